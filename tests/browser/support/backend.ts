// The real back-end for the browser tests: the fake store and the headless
// driver from build/release, started the way the demo starts them.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, openSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const repoRoot = fileURLToPath(new URL("../../../", import.meta.url));
const binaries = join(repoRoot, "build/release");
export const FAKE_STORE = join(binaries, "fake-store");
export const DRIVER = join(binaries, "kestrune-cmd");
/** The same driver with its file calls judged as an ordinary account's, and the obstacles of a file added. */
export const UNPRIVILEGED_DRIVER = join(binaries, "kestrune-cmd-unprivileged");
const TOKEN = "test-access-token";

export function backendBuilt(): boolean {
  return existsSync(FAKE_STORE) && existsSync(DRIVER);
}

/** Waits for the first line of `child`'s standard output that `accept` takes. */
function firstLine<T>(child: ChildProcess, accept: (line: string) => T | undefined, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    const onExit = (code: number | null) => reject(new Error(`${what} ended (${code}) before it was ready`));
    child.once("exit", onExit);
    lines.on("line", (line) => {
      const value = accept(line);
      if (value !== undefined) {
        child.off("exit", onExit);
        resolve(value);
      }
    });
  });
}

export interface StoreInfo {
  port: number;
  baseUrl: string;
  caCertificate: string;
  manifestPublicKey: string;
  releaseId: string;
  files: number;
  objects: number;
  totalBytes: number;
  editionId: string;
  /** Present when the store publishes an update or an upgrade. */
  updateReleaseId?: string;
  upgradeReleaseId?: string;
  upgradeEditionId?: string;
  connectTo: string[];
}

export interface StoreOptions {
  files?: number;
  totalSize?: number;
  seed?: number;
  port?: number;
  rateLimit?: number;
  stall?: string;
  completeStatus?: number;
  stateFile?: string;
  /** Publish this directory's files instead of generated ones. */
  directory?: string;
  /** The next release of the same edition: this directory's files. */
  updateDirectory?: string;
  /** A release of another edition offered for purchase: this directory's files. */
  upgradeDirectory?: string;
  purchase?: "pending" | "complete" | "on-handoff";
  /** What a checkout handoff answers. */
  checkoutUrl?: string;
}

export class FakeStore {
  private stalled: Promise<string>;
  private readonly answered: ((line: { done?: string; refused?: string }) => void)[] = [];

  private constructor(
    private readonly child: ChildProcess,
    readonly info: StoreInfo,
    stalled: Promise<string>,
  ) {
    this.stalled = stalled;
  }

  static async start(work: string, options: StoreOptions = {}): Promise<FakeStore> {
    mkdirSync(work, { recursive: true });
    const args = [
      "--ca-out", join(work, "ca.pem"),
      "--key-out", join(work, "manifest-key.pem"),
      "--files", String(options.files ?? 24),
      "--total-size", String(options.totalSize ?? 4 << 20),
      "--seed", String(options.seed ?? 7),
    ];
    if (options.port) args.push("--port", String(options.port));
    if (options.rateLimit) args.push("--rate-limit", String(options.rateLimit));
    if (options.stall) args.push("--stall", options.stall);
    if (options.completeStatus) args.push("--complete-status", String(options.completeStatus));
    if (options.stateFile) args.push("--state-file", options.stateFile);
    if (options.updateDirectory) args.push("--update-dir", options.updateDirectory);
    if (options.upgradeDirectory) args.push("--upgrade-dir", options.upgradeDirectory);
    if (options.purchase) args.push("--purchase", options.purchase);
    if (options.checkoutUrl) args.push("--checkout-url", options.checkoutUrl);
    if (options.directory) args.push(options.directory);
    const child = spawn(FAKE_STORE, args, {
      stdio: ["pipe", "pipe", openSync(join(work, "fake-store.log"), "a")],
    });
    let noteStall: (id: string) => void = () => {};
    const stalled = new Promise<string>((resolve) => (noteStall = resolve));
    const info = await firstLine(child, (line) => {
      const parsed = JSON.parse(line) as StoreInfo & { stalled?: string };
      return parsed.baseUrl ? parsed : undefined;
    }, "fake-store");
    const store = new FakeStore(child, info, stalled);
    createInterface({ input: child.stdout! }).on("line", (line) => {
      const parsed = JSON.parse(line) as { stalled?: string; done?: string; refused?: string };
      if (parsed.stalled) noteStall(parsed.stalled);
      if (parsed.done !== undefined || parsed.refused !== undefined) store.answered.shift()?.(parsed);
    });
    return store;
  }

  /**
   * Sends one control line (e.g. "refuse-completion", "complete-purchase")
   * and waits until the store has acted on it.
   */
  async control(line: string): Promise<void> {
    const answer = new Promise<{ done?: string; refused?: string }>((resolve) => this.answered.push(resolve));
    this.child.stdin!.write(`${line}\n`);
    const { done } = await answer;
    if (done !== line) throw new Error(`the store refused "${line}"`);
  }

  /** Settles once the store holds the stalled object's connection. */
  whenStalled(): Promise<string> {
    return this.stalled;
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGTERM");
    await exited;
  }
}

export type DriverLine =
  | { id: number; ok: unknown }
  | { id: number; error: unknown }
  | { event: string; payload: unknown };

export interface DriverOptions {
  token?: string;
  manifestPublicKey?: string;
  /** More of the driver's environment (e.g. the desktop's settings for opening web addresses). */
  env?: Record<string, string>;
  /**
   * Runs the unprivileged driver instead, reading its obstacles from this
   * file (see support/obstacles.ts); none while the file is missing.
   */
  obstacles?: string;
}

/** The headless driver: one JSON request per line in, answers and events out, in order. */
export class Driver {
  private nextId = 1;
  private readonly queue: DriverLine[] = [];
  private wake: (() => void) | undefined;
  readonly exited: Promise<number | null>;

  private constructor(private readonly child: ChildProcess) {
    this.exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
    createInterface({ input: child.stdout! }).on("line", (text) => {
      this.queue.push(JSON.parse(text) as DriverLine);
      this.wake?.();
    });
  }

  static start(store: StoreInfo, dataDirectory: string, log: string, options: DriverOptions = {}): Driver {
    const args = ["--trust-ca", store.caCertificate];
    for (const mapping of store.connectTo) args.push("--connect-to", mapping);
    const env: Record<string, string> = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      LOCALAPPDATA: dataDirectory,
      TMPDIR: dataDirectory,
      KESTRUNE_API_BASE_URL: store.baseUrl,
      KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY: options.manifestPublicKey ?? readFileSync(store.manifestPublicKey, "utf8"),
      KESTRUNE_ACCESS_TOKEN: options.token ?? TOKEN,
      ...options.env,
    };
    let program = DRIVER;
    if (options.obstacles !== undefined) {
      // Only the test build has it; missing, it would only show as an "error" event nobody listens to.
      if (!existsSync(UNPRIVILEGED_DRIVER)) throw new Error(`${UNPRIVILEGED_DRIVER} is missing: build the back-end's tests`);
      program = UNPRIVILEGED_DRIVER;
      env.KESTRUNE_TEST_OBSTACLES = options.obstacles;
    }
    mkdirSync(dataDirectory, { recursive: true });
    const child = spawn(program, args, { env, stdio: ["pipe", "pipe", openSync(log, "a")] });
    return new Driver(child);
  }

  /**
   * Hands every output line, in the driver's order, to `deliver`, one at a
   * time: an event is fully delivered before a later answer is.
   */
  async pump(deliver: (line: DriverLine) => Promise<void>): Promise<void> {
    for (;;) {
      const line = this.queue.shift();
      if (line) {
        await deliver(line);
        continue;
      }
      if (this.child.exitCode !== null || this.child.signalCode !== null) return;
      await new Promise<void>((resolve) => {
        this.wake = resolve;
        void this.exited.then(() => resolve());
      });
      this.wake = undefined;
    }
  }

  send(command: string, args: Record<string, unknown>): number {
    const id = this.nextId++;
    this.child.stdin!.write(`${JSON.stringify({ id, command, args })}\n`);
    return id;
  }

  /** Ends the driver at once, as a crash or a killed process would. */
  async kill(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
    await this.exited;
  }

  /** Closes its input, so it finishes what runs and exits. */
  async close(): Promise<void> {
    this.child.stdin!.end();
    await this.exited;
  }
}
