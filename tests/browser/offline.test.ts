// The page without a network: the web-font hosts are refused (as in every
// browser test), and every icon is still drawn, from the page itself.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { card, waitForCard } from "./support/page";
import { attachHost } from "./support/relay";
import { ScriptedHost } from "./support/scripted";
import { webFonts } from "./support/server";
import { pageSuite } from "./support/suite";

const suite = pageSuite();

/** Lets the page draw what a script just changed, so that a screenshot shows it. */
async function painted(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
}

/** Sets `icon`'s visibility and waits until the page has drawn it that way. */
async function showIcon(page: Page, icon: Locator, shown: boolean): Promise<void> {
  await icon.evaluate((element: HTMLElement, value) => (element.style.visibility = value), shown ? "" : "hidden");
  await painted(page);
}

/**
 * Whether `icon` draws anything: its pixels change when its glyph is taken
 * away. Both pictures are of one place, each taken once the page has drawn
 * the change; a glyph that is there shows in one of three tries, a glyph
 * that is not in none.
 */
async function drawsItsGlyph(page: Page, icon: Locator): Promise<boolean> {
  await painted(page);
  for (let attempt = 0; attempt < 3; attempt++) {
    const box = await icon.boundingBox();
    if (!box) throw new Error("the icon is not drawn");
    const drawn = await page.screenshot({ clip: box, animations: "disabled" });
    await showIcon(page, icon, false);
    const bare = await page.screenshot({ clip: box, animations: "disabled" });
    await showIcon(page, icon, true);
    if (!drawn.equals(bare)) return true;
  }
  return false;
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
