// A person's click-throughs of the page against the real back-end: the
// headless driver and the fake store from build/release, reached through the
// test-only relay. Each test is one road; the roads of commands that the
// back-end does not serve yet are listed at the end, to be filled in as they land.
import { generateKeyPairSync } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { formatCount } from "../../src/messages/format";
import { errorMessage } from "../../src/messages/messages";
import { backendBuilt, Driver, FakeStore, repoRoot, type DriverOptions, type StoreOptions } from "./support/backend";
import { banner, button, card, keepScreenshot, progressValue, waitForCard } from "./support/page";
import { DriverRelay } from "./support/relay";
import { pageSuite } from "./support/suite";

const WORK = join(repoRoot, "build/page-e2e");
const BIG = "z/big.bin";
const BIG_SIZE = 3 << 20;

/** A small release of our own: a few files, one of them shared in content, and one big object. */
function writeRelease(dir: string): void {
  let seed = 12345;
  const bytes = (n: number) => {
    const out = Buffer.alloc(n);
    for (let i = 0; i < n; i += 1) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      out[i] = seed >>> 24;
    }
    return out;
  };
  const files: Record<string, Buffer> = { "readme.txt": Buffer.from("Kestrune\n"), "empty.dat": Buffer.alloc(0) };
  for (let i = 0; i < 8; i += 1) files[`data/part-${i}.bin`] = bytes(40_000 + 9_000 * i);
  files["data/copy-of-part-0.bin"] = files["data/part-0.bin"]!;
  files["niveles/mapa-ñandú.pak"] = bytes(120_000);
  files[BIG] = bytes(BIG_SIZE);
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(dir, path, ".."), { recursive: true });
    writeFileSync(join(dir, path), content);
  }
}

const suite = pageSuite();
let releaseDir: string;

beforeAll(() => {
  if (!backendBuilt()) throw new Error("build/release has no kestrune-cmd or fake-store: build the back-end first");
  rmSync(WORK, { recursive: true, force: true });
  releaseDir = join(WORK, "release");
  writeRelease(releaseDir);
});

/** One test's world: a store, a data directory, the page, and the program's runs. */
class World {
  store!: FakeStore;
  driver: Driver | undefined;
  page!: Page;
  relay!: DriverRelay;
  readonly dir: string;
  readonly games: string;
  private runs = 0;

  constructor(readonly name: string) {
    this.dir = join(WORK, name);
    this.games = join(this.dir, "games");
    mkdirSync(this.games, { recursive: true });
  }

  async startStore(options: StoreOptions = {}): Promise<void> {
    this.store = await FakeStore.start(join(this.dir, "store"), { seed: 11, ...options, directory: releaseDir });
  }

  /** A start of the program: a fresh driver on the same data directory, and the page loaded anew. */
  async startProgram(options: DriverOptions = {}): Promise<void> {
    await this.driver?.kill();
    this.runs += 1;
    this.driver = Driver.start(this.store.info, join(this.dir, "data"), join(this.dir, `driver-${this.runs}.log`), options);
    if (!this.page) {
      this.page = await suite.browser.context.newPage();
      this.relay = await DriverRelay.attach(this.page);
    }
    this.relay.use(this.driver);
    await this.page.goto(`${suite.server.url}/index.html`);
  }

  async shot(name: string): Promise<void> {
    await keepScreenshot(this.page, `e2e-${this.name}-${name}`);
  }

  async end(): Promise<void> {
    await this.page?.close();
    await this.driver?.close();
    await this.store?.stop();
  }
}

const worlds: World[] = [];
afterEach(async () => {
  for (const world of worlds.splice(0)) await world.end();
});

async function world(name: string, store: StoreOptions = {}): Promise<World> {
  const w = new World(name);
  worlds.push(w);
  await w.startStore(store);
  await w.startProgram();
  return w;
}

/** From the first screen to the ready destination, as a person clicks it. */
async function chooseDestination(w: World, destination: string): Promise<void> {
  await button(w.page, /Preparar descarga/).click();
  await waitForCard(w.page, "DESCARGA PREPARADA");
  w.relay.folders.push(destination);
  await button(w.page, /Elegir carpeta de instalación/).click();
  await waitForCard(w.page, "DESTINO CONFIRMADO");
}

function expectInstalled(destination: string, confirmed = true): void {
  expect(statSync(join(destination, BIG)).size).toBe(BIG_SIZE);
  expect(readFileSync(join(destination, "data/copy-of-part-0.bin")).equals(readFileSync(join(destination, "data/part-0.bin")))).toBe(true);
  expect(existsSync(join(destination, ".kestrune/installed-manifest.json"))).toBe(true);
  // The staging root goes once the store has confirmed the installation.
  const staging = readdirSync(join(destination, "..")).filter((name) => name.startsWith(".kestrune-staging-"));
  expect(staging.length).toBe(confirmed ? 0 : 1);
}

/** Waits until the bar shows an amount, then until it shows a larger one: the bar moves. */
async function expectBarMoving(page: Page): Promise<void> {
  let first = 0;
  await expect
    .poll(async () => {
      first = (await progressValue(page)) ?? 0;
      return first;
    }, { timeout: 60_000, interval: 50 })
    .toBeGreaterThan(0);
  await expect.poll(async () => (await progressValue(page)) ?? 0, { timeout: 60_000, interval: 50 }).toBeGreaterThan(first);
}

describe("first installation", () => {
  it("installs a fresh release with the progress bar moving, and shows it confirmed on the next start", async () => {
    const w = await world("fresh", { rateLimit: 768 << 10 });
    await waitForCard(w.page, "Preparar descarga");
    await w.shot("authenticated");
    const destination = join(w.games, "Kestrune");
    await chooseDestination(w, `  ${destination}  `);
    expect(await card(w.page).textContent()).toContain(`Destino: ${destination} · NTFS.`);
    await w.shot("installation-ready");

    await button(w.page, /Iniciar descarga segura/).click();
    await waitForCard(w.page, "ENTREGA EN CURSO");
    await expectBarMoving(w.page);
    await w.shot("transferring");
    await waitForCard(w.page, "INSTALACIÓN CONFIRMADA");
    expect(await card(w.page).textContent()).toContain(`Verificamos ${formatCount(w.store.info.objects)} objetos`);
    await w.shot("complete");
    expectInstalled(destination);
    const listens = w.relay.commands.map((c) => c.command);
    expect(listens).toEqual([
      "downloader_installation_state",
      "downloader_resolve_download",
      "downloader_preflight_installation",
      "downloader_start_download",
    ]);
    expect(w.relay.commands[2]!.args).toEqual({ destination });

    await w.startProgram();
    await waitForCard(w.page, "Instalación confirmada.");
    expect(await card(w.page).textContent()).toContain(`Destino: ${destination}.`);
    await w.shot("saved-confirmed");
  });

  it("resumes after the driver was killed in mid-download, keeping what reached the disk", async () => {
    const w = await world("resume", { stall: `${BIG}:${256 << 10}` });
    const destination = join(w.games, "Kestrune");
    await chooseDestination(w, destination);
    await button(w.page, /Iniciar descarga segura/).click();
    await waitForCard(w.page, "ENTREGA EN CURSO");
    await w.store.whenStalled();
    await w.driver!.kill(); // the program dies with the big object half-written

    await w.startProgram();
    await waitForCard(w.page, "Tu descarga puede continuar.");
    expect(await card(w.page).textContent()).toContain(`Destino: ${destination}.`);
    await w.shot("saved-transferring");
    await button(w.page, /Reanudar descarga/).click();
    await waitForCard(w.page, "INSTALACIÓN CONFIRMADA");
    expectInstalled(destination);
  });

  it("finishes locally while the store is down, and confirms on a later start", async () => {
    // The store keeps its sessions in a file over a restart, as the real store would.
    const stateFile = join(WORK, "confirm-store-state.json");
    const w = await world("confirm", { completeStatus: 503, stateFile });
    const destination = join(w.games, "Kestrune");
    await chooseDestination(w, destination);
    await button(w.page, /Iniciar descarga segura/).click();
    await waitForCard(w.page, "INSTALACIÓN LOCAL COMPLETA");
    expect(await card(w.page).textContent()).toContain("La API no respondió");
    await w.shot("complete-local");
    expectInstalled(destination, false);

    // The store is down altogether: the retry says so and keeps the installation.
    const port = w.store.info.port;
    await w.store.stop();
    await w.startProgram();
    await waitForCard(w.page, "El contenido ya está instalado.");
    await button(w.page, /Reintentar confirmación/).click();
    await expect.poll(() => banner(w.page).textContent(), { timeout: 60_000 }).toBe(errorMessage("DOWNLOAD_API_UNAVAILABLE"));
    await w.shot("saved-installed-error");

    // Back up (new certificates: the program is started again too), the retry confirms.
    await w.startStore({ port, stateFile });
    await w.startProgram();
    await waitForCard(w.page, "El contenido ya está instalado.");
    await button(w.page, /Reintentar confirmación/).click();
    await waitForCard(w.page, "Instalación confirmada.");
    expectInstalled(destination);
  });
});

describe("error codes the back-end gives, shown with their messages", () => {
  const otherKey = () =>
    generateKeyPairSync("ed25519").publicKey.export({ type: "spki", format: "pem" }).toString();

  it.each<[string, string, (w: World) => Promise<void>]>([
    [
      "an expired session",
      "DOWNLOADER_AUTH_REQUIRED",
      async (w) => {
        await w.startProgram({ token: "not-the-session" });
        await button(w.page, /Preparar descarga/).click();
      },
    ],
    [
      "a store that cannot be reached",
      "DOWNLOAD_API_UNAVAILABLE",
      async (w) => {
        await w.store.stop();
        await button(w.page, /Preparar descarga/).click();
      },
    ],
    [
      "a manifest signed with another key",
      "DOWNLOAD_API_RESPONSE_INVALID",
      async (w) => {
        await w.startProgram({ manifestPublicKey: otherKey() });
        await button(w.page, /Preparar descarga/).click();
      },
    ],
    [
      "a destination below a file",
      "INSTALLATION_ROOT_INVALID",
      async (w) => {
        writeFileSync(join(w.games, "a-file"), "x");
        await button(w.page, /Preparar descarga/).click();
        await waitForCard(w.page, "DESCARGA PREPARADA");
        w.relay.folders.push(join(w.games, "a-file", "Kestrune"));
        await button(w.page, /Elegir carpeta de instalación/).click();
      },
    ],
    [
      "a staging folder left by another download",
      "INSTALLATION_JOURNAL_MISMATCH",
      async (w) => {
        await button(w.page, /Preparar descarga/).click();
        await waitForCard(w.page, "DESCARGA PREPARADA");
        const resolved = w.relay.replies.find((r) => r.command === "downloader_resolve_download")!.reply;
        const sessionId = (resolved as { ok: { sessionId: string } }).ok.sessionId;
        const staging = join(w.games, `.kestrune-staging-${sessionId}`);
        mkdirSync(staging);
        writeFileSync(join(staging, "install-journal.json"), "{}");
        w.relay.folders.push(join(w.games, "Kestrune"));
        await button(w.page, /Elegir carpeta de instalación/).click();
      },
    ],
  ])("%s shows %s", async (label, code, provoke) => {
    const w = await world(`error-${code.toLowerCase()}`);
    await waitForCard(w.page, "Preparar descarga");
    await provoke(w);
    await expect.poll(() => banner(w.page).textContent(), { timeout: 60_000 }).toBe(errorMessage(code));
    await w.shot("banner");
  });
});

// Roads whose commands arrive with the update work: add each as its commands land.
describe("saved installation and update roads", () => {
  it.todo("rebinds a moved installation to its new folder");
  it.todo("checks, prepares and applies an update");
  it.todo("rolls back an update the store has not confirmed");
  it.todo("lists upgrade offers, opens a checkout and installs the new edition");
});
