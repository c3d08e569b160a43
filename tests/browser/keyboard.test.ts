// The page by keyboard alone, driven by a scripted host: the focused button
// shows a ring, buttons are named by their text alone, and every new card
// takes the focus, so that a person never has to look for it.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { card, expectInSight, focused, pixelsAround, waitForCard } from "./support/page";
import { attachHost } from "./support/relay";
import { ScriptedHost } from "./support/scripted";
import { pageSuite } from "./support/suite";

const SESSION = "3f2a6c1e-8b4d-4c7a-9e1f-2a3b4c5d6e7f";
const ID = "9a8b7c6d-5e4f-4a3b-b2c1-d0e9f8a7b6c5";
const resolved = { sessionId: SESSION, releaseId: ID, editionId: ID, version: "1.4.2", totalObjects: 3120, totalBytes: 288_358_400, verifiedObjects: 0, verifiedBytes: 0 };
const preflight = { state: "FRESH", requiredBytes: 288_358_400, reusableBytes: 0, remainingBytes: 288_358_400, safetyMarginBytes: 268_435_456, availableBytes: 987_654_321_000, filesystem: "NTFS" };

const suite = pageSuite();

async function open(host: ScriptedHost, size = { width: 1080, height: 720 }): Promise<Page> {
  const page = await suite.browser.context.newPage();
  await attachHost(page, () => host.handle);
  await page.setViewportSize(size);
  await page.goto(`${suite.server.url}/index.html`);
  return page;
}

/** Presses Tab until `name` has the focus, as a person would (a scrolling text on the way takes one press too). */
async function tabTo(page: Page, name: string): Promise<void> {
  for (let presses = 0; presses < 5 && (await focused(page)) !== name; presses += 1) await page.keyboard.press("Tab");
  expect(await focused(page)).toBe(name);
}

const exactly = (page: Page, name: string) => card(page).getByRole("button", { name, exact: true });
const ringShown = (page: Page) => page.evaluate(() => document.activeElement?.matches(":focus-visible") ?? false);

describe("by keyboard", () => {
  it("a button reached with Tab shows a ring, and is named by its text alone", async () => {
    const page = await open(new ScriptedHost().ok("downloader_installation_state", null));
    try {
      await waitForCard(page, "Preparar descarga");
      const prepare = exactly(page, "Preparar descarga");
      expect(await prepare.count(), "the icon adds nothing to the button's name").toBe(1);
      expect(await focused(page)).toBe("the page itself");
      const unfocused = await pixelsAround(page, prepare);
      expect((await pixelsAround(page, prepare)).equals(unfocused), "the same pixels twice while nothing changes").toBe(true);

      await tabTo(page, "Preparar descarga");
      expect((await pixelsAround(page, prepare)).equals(unfocused), "the focus changes what the button looks like").toBe(false);
    } finally {
      await page.close();
    }
  });

  it.each([
    { width: 1080, height: 720 },
    { width: 860, height: 620 },
  ])("each new card at $width x $height takes the focus: its primary action, or a busy card's heading", async (size) => {
    const host = new ScriptedHost()
      .ok("downloader_installation_state", null)
      .ok("downloader_resolve_download", resolved)
      .ok("downloader_preflight_installation", preflight)
      .fail("downloader_start_download", "DOWNLOAD_TRANSFER_INTERRUPTED")
      .hold("downloader_start_download");
    host.folders.push("/home/player/Games/Kestrune");
    const page = await open(host, size);
    try {
      await waitForCard(page, "Preparar descarga");
      await tabTo(page, "Preparar descarga");
      await page.keyboard.press("Enter");
      await waitForCard(page, "DESCARGA PREPARADA");
      expect(await focused(page)).toBe("Elegir carpeta de instalación");
      expect(await ringShown(page), "the ring follows the focus").toBe(true);

      await page.keyboard.press("Enter");
      await waitForCard(page, "DESTINO CONFIRMADO");
      expect(await focused(page)).toBe("Iniciar descarga segura");

      // The transfer fails: the same card again, with the failure's banner
      // in sight and the button to go on focused.
      await page.keyboard.press("Enter");
      await waitForCard(page, /DOWNLOAD_TRANSFER_INTERRUPTED/);
      expect(await focused(page)).toBe("Iniciar descarga segura");
      expect(await ringShown(page)).toBe(true);
      await expectInSight(card(page).getByRole("alert"), "the error banner, an alert for screen readers");
      await expectInSight(exactly(page, "Iniciar descarga segura"), "the button to go on");

      await page.keyboard.press("Enter");
      await waitForCard(page, "ENTREGA EN CURSO");
      expect(await focused(page)).toBe("Preparando la entrega local.");
    } finally {
      await page.close();
    }
  });
});
