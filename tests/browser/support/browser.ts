// Debian's chromium driven by playwright-core; no browser is ever downloaded.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext } from "playwright-core";
import { webFonts } from "./server";

export const CHROMIUM = "/usr/bin/chromium";

export interface Launched {
  context: BrowserContext;
  close(): Promise<void>;
}

/** A fresh profile each time, so no test sees another's state. */
export async function launchBrowser(): Promise<Launched> {
  const profile = mkdtempSync(join(tmpdir(), "kestrune-page-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1080, height: 720 },
    // Idle pages render far faster without a GPU; the style sheet honours this setting.
    reducedMotion: "reduce",
  });
  await blockWebFonts(context);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** No test reaches the internet: the web-font requests are refused, so the page uses its local fallbacks. */
export async function blockWebFonts(context: BrowserContext): Promise<void> {
  for (const origin of [webFonts.stylesheetOrigin, webFonts.fontFileOrigin]) {
    await context.route(`${origin}/**`, (route) => route.abort("internetdisconnected"));
  }
}
