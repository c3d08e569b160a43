// Test-only stand-in for the desktop window's host side: the page's messages
// (see src/host/transport.ts) reach a handler in the test process through a
// Playwright binding, and events are dispatched into the page the way the
// window dispatches them.
import type { Page } from "playwright-core";
import type { Driver, DriverLine } from "./backend";

export type HostRequest =
  | { type: "invoke"; command: string; args: Record<string, unknown> }
  | { type: "pickFolder"; title: string };
export type HostReply = { ok: unknown } | { error: unknown };
export type HostHandler = (request: HostRequest) => Promise<HostReply>;

const BINDING = "__kestruneTestHost";

/** Gives `page` a host whose requests go to `handler`; call before the page loads. */
export async function attachHost(page: Page, handler: () => HostHandler): Promise<void> {
  await page.exposeBinding(BINDING, async (_source, message: string) =>
    JSON.stringify(await handler()(JSON.parse(message) as HostRequest)),
  );
  await page.addInitScript((binding) => {
    const call = (window as unknown as Record<string, (message: string) => Promise<string>>)[binding]!;
    Object.defineProperty(window, "webkit", {
      value: { messageHandlers: { kestrune: { postMessage: (message: string) => call(message) } } },
    });
  }, BINDING);
}

export async function dispatchHostEvent(page: Page, event: string, payload: unknown): Promise<void> {
  const message = JSON.stringify({ event, payload });
  await page.evaluate((detail) => {
    document.dispatchEvent(new CustomEvent("kestrune:host-event", { detail }));
  }, message);
}

/** What the folder dialog answers next: a path, null (cancelled) or a failure. */
export type FolderAnswer = string | null | { fails: true };

/**
 * Relays the page's calls to a real driver process, and its answers and
 * events back in the driver's order. The folder dialog is the test's: it
 * answers from `folders`.
 */
export class DriverRelay {
  readonly commands: { command: string; args: Record<string, unknown> }[] = [];
  readonly replies: { command: string; reply: HostReply }[] = [];
  readonly folders: FolderAnswer[] = [];
  private driver: Driver | undefined;
  private pending = new Map<number, (reply: HostReply) => void>();

  constructor(private readonly page: Page) {}

  static async attach(page: Page): Promise<DriverRelay> {
    const relay = new DriverRelay(page);
    await attachHost(page, () => (request) => relay.handle(request));
    return relay;
  }

  /** Connects a (new) driver: a start of the program. Calls left with an earlier driver never answer. */
  use(driver: Driver): void {
    this.driver = driver;
    this.pending = new Map();
    const pending = this.pending;
    void driver.pump(async (line) => this.deliver(line, pending));
  }

  private async deliver(line: DriverLine, pending: Map<number, (reply: HostReply) => void>): Promise<void> {
    if ("event" in line) {
      try {
        await dispatchHostEvent(this.page, line.event, line.payload);
      } catch {
        // the page is gone or reloading; so is its subscription
      }
      return;
    }
    const resolve = pending.get(line.id);
    pending.delete(line.id);
    resolve?.("ok" in line ? { ok: line.ok } : { error: line.error });
  }

  private async handle(request: HostRequest): Promise<HostReply> {
    if (request.type === "pickFolder") {
      const answer = this.folders.shift();
      if (answer === undefined) throw new Error("the test gave the folder dialog no answer");
      return answer !== null && typeof answer === "object" ? { error: "dialog failed" } : { ok: answer };
    }
    this.commands.push({ command: request.command, args: request.args });
    const driver = this.driver;
    if (!driver) throw new Error("no driver is connected");
    const pending = this.pending;
    const reply = await new Promise<HostReply>((resolve) =>
      pending.set(driver.send(request.command, request.args), resolve),
    );
    this.replies.push({ command: request.command, reply });
    return reply;
  }
}
