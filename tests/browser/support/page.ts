import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expect } from "vitest";
import type { Locator, Page } from "playwright-core";
import { repoRoot } from "./backend";

export const SCREENSHOTS = join(repoRoot, "build/page-screenshots");

export const panel = (page: Page): Locator => page.locator(".action-panel");
export const card = (page: Page): Locator => page.locator(".action-panel > .activation-card");
/** The error banner's message (its icon left out). */
export const banner = (page: Page): Locator =>
  page.locator(".action-panel .error-banner > span:not(.material-symbols-outlined)");
export const button = (page: Page, name: string | RegExp): Locator =>
  page.locator(".action-panel").getByRole("button", { name });

/** Waits until the card shows `text` (a person reading the screen). */
export async function waitForCard(page: Page, text: string | RegExp, timeout = 60_000): Promise<void> {
  await card(page).filter({ hasText: text }).first().waitFor({ state: "visible", timeout });
}

export async function keepScreenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

/** The bar's value as the page shows it, or null while it shows activity without an amount. */
export async function progressValue(page: Page): Promise<number | null> {
  return page.locator(".transfer-progress progress").evaluate((bar: HTMLProgressElement) =>
    bar.hasAttribute("value") ? bar.value : null,
  );
}

/**
 * Every button of the card can be brought into view by scrolling the page's
 * own scroll areas, is inside the window there, and is what a click at its
 * centre would hit; nothing overflows sideways.
 */
export async function expectLayoutReachable(page: Page, label: string): Promise<void> {
  const report = await page.evaluate(() => {
    const problems: string[] = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) problems.push(`page is ${root.scrollWidth}px wide in ${root.clientWidth}px`);
    for (const element of document.querySelectorAll<HTMLElement>(".action-panel, .activation-card, .hero-copy")) {
      if (element.scrollWidth > element.clientWidth + 1) {
        problems.push(`${element.className} overflows sideways (${element.scrollWidth} > ${element.clientWidth})`);
      }
    }
    const buttons = [...document.querySelectorAll<HTMLButtonElement>(".action-panel button")];
    for (const b of buttons) {
      b.scrollIntoView({ block: "nearest", inline: "nearest" });
      const box = b.getBoundingClientRect();
      const name = b.textContent?.trim() ?? "?";
      if (box.width === 0 || box.height === 0) problems.push(`${name}: not drawn`);
      if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) {
        problems.push(`${name}: outside the window at ${JSON.stringify(box)}`);
      }
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!hit || !b.contains(hit)) problems.push(`${name}: covered by ${hit?.className ?? "nothing"}`);
    }
    const frame = [".app-shell", ".content-grid", ".action-panel"].map((selector) => {
      const element = document.querySelector(selector)!;
      const box = element.getBoundingClientRect();
      return `${selector} top ${box.top} bottom ${box.bottom} scrollTop ${element.scrollTop}`;
    });
    if (problems.length) problems.push(...frame, `scrollY ${scrollY} body ${document.body.scrollTop}`);
    return { problems, buttons: buttons.length };
  });
  expect(report.problems, label).toEqual([]);
}

/**
 * `target` is wholly in sight as the page stands, without any scrolling:
 * inside the window and inside every box that clips it (the action panel's
 * scroll area), and what a click at its centre would hit.
 */
export async function expectInSight(target: Locator, label: string): Promise<void> {
  const problem = await target.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const outside = (clip: { top: number; bottom: number; left: number; right: number }) =>
      box.top < clip.top - 0.5 || box.bottom > clip.bottom + 0.5 || box.left < clip.left - 0.5 || box.right > clip.right + 0.5;
    if (box.width === 0 || box.height === 0) return "not drawn";
    if (outside({ top: 0, left: 0, bottom: innerHeight, right: innerWidth })) {
      return `outside the ${innerWidth}x${innerHeight} window at ${JSON.stringify(box)}`;
    }
    for (let clip = element.parentElement; clip; clip = clip.parentElement) {
      if (getComputedStyle(clip).overflowY !== "visible" && outside(clip.getBoundingClientRect())) {
        return `cut off by .${clip.className} (scrolled ${clip.scrollTop}px) at ${JSON.stringify(box)}`;
      }
    }
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit && element.contains(hit) ? "" : `covered by ${hit?.className ?? "nothing"}`;
  });
  expect(problem, label).toBe("");
}

/** The accessible name of the focused element, or the tag of what holds the focus when it has none. */
export async function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return "the page itself";
    return element.textContent?.trim() || element.tagName;
  });
}

/** The pixels of `target` and a margin around it, where a focus ring or a glyph would show. */
export async function pixelsAround(page: Page, target: Locator, margin = 8): Promise<Buffer> {
  const box = await target.boundingBox();
  if (!box) throw new Error("the element is not drawn");
  return page.screenshot({
    clip: { x: box.x - margin, y: box.y - margin, width: box.width + 2 * margin, height: box.height + 2 * margin },
    animations: "disabled",
  });
}
