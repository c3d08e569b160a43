import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import license from "rollup-plugin-license";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const root = fileURLToPath(new URL(".", import.meta.url));

// The desktop program serves the page from a table built out of `dist/`, keyed
// by these exact paths, so the bundle and style sheet keep fixed names instead
// of content hashes, and the build fails when anything else appears.
export const SCRIPT_ASSET = "assets/index-CUYqo-Ea.js";
export const STYLE_ASSET = "assets/index-Ch5dyQgS.css";
export const DIST_FILES = [
  "index.html",
  SCRIPT_ASSET,
  STYLE_ASSET,
  "favicon.ico",
  "brand/kestrune-logo.png",
  "brand/kestrune-manager-icon.png",
].sort();

interface WebFonts {
  stylesheetOrigin: string;
  fontFileOrigin: string;
}

function readWebFonts(): WebFonts {
  const parsed = JSON.parse(readFileSync(join(root, "web-fonts.json"), "utf8")) as WebFonts;
  for (const origin of [parsed.stylesheetOrigin, parsed.fontFileOrigin]) {
    if (new URL(origin).origin !== origin || !origin.startsWith("https://")) {
      throw new Error(`web-fonts.json: ${origin} is not an https origin`);
    }
  }
  return parsed;
}

/** Writes the web-font origins (one setting, shared with the desktop build's policy) into the page. */
function webFontOrigins(): Plugin {
  const fonts = readWebFonts();
  return {
    name: "kestrune-web-font-origins",
    transformIndexHtml(html) {
      return html
        .replaceAll("__WEB_FONT_STYLESHEET_ORIGIN__", fonts.stylesheetOrigin)
        .replaceAll("__WEB_FONT_FILE_ORIGIN__", fonts.fontFileOrigin);
    },
  };
}

function listFiles(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...listFiles(path));
    else out.push(relative(join(root, "dist"), path).split(sep).join("/"));
  }
  return out;
}

/** Refuses a build whose output is not exactly the six files the program embeds. */
function exactDist(): Plugin {
  return {
    name: "kestrune-exact-dist",
    apply: "build",
    closeBundle() {
      const found = listFiles(join(root, "dist")).sort();
      if (JSON.stringify(found) !== JSON.stringify(DIST_FILES)) {
        throw new Error(`dist/ must hold exactly ${DIST_FILES.join(", ")}; found ${found.join(", ")}`);
      }
    },
  };
}

/**
 * Puts the licence of every package whose code the script bundle carries
 * (name, version, licence, its licence file and any notice file) at the top
 * of the bundle, as a comment the minifier keeps: the page ships its
 * third-party notices inside the one script it has.
 */
function thirdPartyNotices(): Plugin {
  return license({
    sourcemap: false,
    banner: {
      commentStyle: "ignored",
      content: [
        "Kestrune Downloader page. Third-party software in this script, with its licence:",
        "<% _.forEach(dependencies, function (dependency) { %>",
        "-----",
        "<%= dependency.text() %>",
        "<% }) %>",
      ].join("\n"),
    },
  });
}

export default defineConfig({
  root,
  publicDir: "public",
  plugins: [webFontOrigins(), thirdPartyNotices(), exactDist()],
  // Legal comments (the notices above, and the licence headers in the
  // packages' own files) stay where they stand when the bundle is minified.
  esbuild: { jsx: "automatic", legalComments: "inline" },
  server: { host: "127.0.0.1", port: 1421, strictPort: true },
  preview: { host: "127.0.0.1", port: 1421, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    target: "es2022",
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: SCRIPT_ASSET,
        chunkFileNames: SCRIPT_ASSET,
        inlineDynamicImports: true,
        assetFileNames: (asset) => {
          const names = asset.names ?? [];
          if (names.some((n) => n.endsWith(".css"))) return STYLE_ASSET;
          throw new Error(`unexpected asset in the bundle: ${names.join(", ")}`);
        },
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
  },
});
