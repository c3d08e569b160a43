// Serves the built dist/ the way the desktop window does: the six files by
// exact path, their MIME types and the page's content security policy with
// the bundle's hash.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../../", import.meta.url));
export const SCRIPT_PATH = "/assets/index-CUYqo-Ea.js";

const TYPES: Record<string, string> = {
  "/index.html": "text/html",
  [SCRIPT_PATH]: "text/javascript",
  "/assets/index-Ch5dyQgS.css": "text/css",
  "/favicon.ico": "image/vnd.microsoft.icon",
  "/brand/kestrune-logo.png": "image/png",
  "/brand/kestrune-manager-icon.png": "image/png",
};

interface WebFonts {
  stylesheetOrigin: string;
  fontFileOrigin: string;
}

export const webFonts = JSON.parse(readFileSync(root + "web-fonts.json", "utf8")) as WebFonts;

export function scriptHash(): string {
  const digest = createHash("sha256").update(readFileSync(root + "dist" + SCRIPT_PATH)).digest("base64");
  return `'sha256-${digest}'`;
}

export function contentSecurityPolicy(hash: string): string {
  return [
    "base-uri 'none'",
    "connect-src 'self'",
    "default-src 'self'",
    `font-src 'self' data: ${webFonts.fontFileOrigin}`,
    "form-action 'none'",
    "frame-src 'none'",
    "img-src 'self' data: blob:",
    "object-src 'none'",
    `script-src 'self' ${hash}`,
    `style-src 'self' 'unsafe-inline' ${webFonts.stylesheetOrigin}`,
  ].join("; ");
}

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

export async function servePage(): Promise<PageServer> {
  const files = new Map(Object.keys(TYPES).map((path) => [path, readFileSync(root + "dist" + path)]));
  const policy = contentSecurityPolicy(scriptHash());
  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://page").pathname;
    const key = path === "/" ? "/index.html" : path;
    const body = files.get(key);
    if (!body) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": TYPES[key]!,
      "Content-Security-Policy": policy,
      "Cache-Control": "no-store",
    });
    response.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
