import { afterAll, beforeAll } from "vitest";
import { launchBrowser, type Launched } from "./browser";
import { servePage, type PageServer } from "./server";

/** The built page served like the window serves it, and a browser, for the tests of one file. */
export function pageSuite(): { readonly server: PageServer; readonly browser: Launched } {
  let server: PageServer | undefined;
  let browser: Launched | undefined;
  beforeAll(async () => {
    server = await servePage();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get server() {
      return server!;
    },
    get browser() {
      return browser!;
    },
  };
}
