// The page without a network: the web-font hosts are refused (as in every
// browser test), and every icon is still drawn, from the page itself.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { card, pixelsAround, waitForCard } from "./support/page";
import { attachHost } from "./support/relay";
import { ScriptedHost } from "./support/scripted";
import { webFonts } from "./support/server";
import { pageSuite } from "./support/suite";

const suite = pageSuite();

/** Whether `icon` draws anything: its pixels change when its glyph is taken away. */
async function drawsItsGlyph(page: Page, icon: Locator): Promise<boolean> {
  const drawn = await pixelsAround(page, icon, 0);
  await icon.evaluate((element: HTMLElement) => (element.style.visibility = "hidden"));
  const bare = await pixelsAround(page, icon, 0);
  await icon.evaluate((element: HTMLElement) => (element.style.visibility = ""));
  return !drawn.equals(bare);
}

describe("offline", () => {
  it("every icon of the first card and of the stage rail is drawn while the web-font hosts are refused", async () => {
    const page = await suite.browser.context.newPage();
    const refused: string[] = [];
    page.on("requestfailed", (request) => refused.push(new URL(request.url()).origin));
    try {
      await attachHost(page, () => new ScriptedHost().ok("downloader_installation_state", null).handle);
      await page.goto(`${suite.server.url}/index.html`);
      await waitForCard(page, "Preparar descarga");
      await page.evaluate(() => document.fonts.ready);
      expect(refused, "the page asked for its web fonts and was refused").toContain(webFonts.stylesheetOrigin);

      const icons = [
        ...(await card(page).locator(".material-symbols-outlined").all()),
        ...(await page.locator(".stage-rail .material-symbols-outlined").all()),
      ];
      expect(icons.length, "the success icon, the button's icon and the rail's five").toBe(7);
      const blank: number[] = [];
      for (const [index, icon] of icons.entries()) if (!(await drawsItsGlyph(page, icon))) blank.push(index);
      expect(blank, "icons drawn as empty tiles").toEqual([]);
    } finally {
      await page.close();
    }
  });
});
