import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { waitForCard } from "./support/page";
import { attachHost } from "./support/relay";
import { contentSecurityPolicy, scriptHash } from "./support/server";
import { pageSuite } from "./support/suite";

const suite = pageSuite();

async function openPage(): Promise<{ page: Page; violations: () => Promise<string[]> }> {
  const page = await suite.browser.context.newPage();
  await attachHost(page, () => async () => ({ ok: null }));
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __violations: string[] }).__violations = seen;
    document.addEventListener("securitypolicyviolation", (event) => seen.push(event.violatedDirective));
  });
  const response = await page.goto(`${suite.server.url}/index.html`);
  expect(response?.headers()["content-security-policy"]).toBe(contentSecurityPolicy(scriptHash()));
  await waitForCard(page, "Preparar descarga");
  return {
    page,
    violations: () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations),
  };
}

describe("content security policy", () => {
  it("the page runs under the window's policy without a single violation", async () => {
    const { page, violations } = await openPage();
    expect(await violations()).toEqual([]);
    expect(await page.locator("script").evaluateAll((scripts) => scripts.map((s) => (s as HTMLScriptElement).src))).toEqual([
      `${suite.server.url}/assets/index-CUYqo-Ea.js`,
    ]);
    await page.close();
  });

  // (Whether the bundle itself needs eval shows in the test above: it would be a violation.)
  it("refuses an inline script injected into the page", async () => {
    const { page, violations } = await openPage();
    const outcome = await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.head.appendChild(script);
      return (window as unknown as { __inlineRan?: boolean }).__inlineRan === true;
    });
    expect(outcome).toBe(false);
    await expect.poll(violations).toEqual(["script-src-elem"]);
    await page.close();
  });
});
