// A person's click-throughs of the page against the real back-end: the
// headless driver and the fake store from build/release, reached through the
// test-only relay. Each test is one road: a first installation, a resumption,
// a late confirmation, the error banners, and the saved installation's roads
// (rebind, update, rollback, edition upgrade with its checkout, a rollback
// the program's death cut short).
import { createHash, generateKeyPairSync } from "node:crypto";
import {
  chmodSync,
  cpSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { join, relative } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { formatCount, formatMoney } from "../../src/messages/format";
import { errorMessage } from "../../src/messages/messages";
import { backendBuilt, Driver, FakeStore, repoRoot, type DriverOptions, type StoreOptions } from "./support/backend";
import { firedLines, writeObstacles } from "./support/obstacles";
import { banner, button, card, expectInSight, focused, keepScreenshot, progressValue, waitForCard } from "./support/page";
import { DriverRelay } from "./support/relay";
import { pageSuite } from "./support/suite";

const WORK = join(repoRoot, "build/page-e2e");
const BIG = "z/big.bin";
const BIG_SIZE = 3 << 20;

type Files = Record<string, Buffer>;

function pseudoRandom(seed: number): (n: number) => Buffer {
  return (n) => {
    const out = Buffer.alloc(n);
    for (let i = 0; i < n; i += 1) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      out[i] = seed >>> 24;
    }
    return out;
  };
}

/** A small release of our own: a few files, one of them shared in content, and one big object. */
function baseRelease(): Files {
  const bytes = pseudoRandom(12345);
  const files: Files = { "readme.txt": Buffer.from("Kestrune\n"), "empty.dat": Buffer.alloc(0) };
  for (let i = 0; i < 8; i += 1) files[`data/part-${i}.bin`] = bytes(40_000 + 9_000 * i);
  files["data/copy-of-part-0.bin"] = files["data/part-0.bin"]!;
  files["niveles/mapa-ñandú.pak"] = bytes(120_000);
  files[BIG] = bytes(BIG_SIZE);
  return files;
}

/**
 * The next release of the same edition changes two files (one keeping its
 * size), removes one, adds one that copies an installed file and one of new
 * content; the big object stays, so only the differences travel. The upgrade
 * to another edition goes on from the update with an edition file and its
 * own readme.
 */
function laterReleases(base: Files): { update: Files; upgrade: Files } {
  const bytes = pseudoRandom(777);
  const update: Files = { ...base };
  update["data/part-1.bin"] = bytes(base["data/part-1.bin"]!.length);
  update["data/part-2.bin"] = bytes(70_000);
  delete update["data/part-7.bin"];
  update["data/copy-of-part-3.bin"] = base["data/part-3.bin"]!;
  update["nuevo/notas-1.1.txt"] = Buffer.from("Novedades de la versión 1.1\n");
  const upgrade: Files = { ...update };
  upgrade["readme.txt"] = Buffer.from("Kestrune · Edición Deluxe\n");
  upgrade["edicion/extra.bin"] = bytes(90_000);
  return { update, upgrade };
}

function writeFiles(dir: string, files: Files): void {
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(dir, path, ".."), { recursive: true });
    writeFileSync(join(dir, path), content);
  }
}

/** Each regular file below `root` by relative path, as its SHA-256, the program's own folder and log left out. */
function treeOf(root: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      const name = relative(root, path);
      if (name === ".kestrune" || name === "kestrune-install.log") continue;
      if (entry.isDirectory()) walk(path);
      else out[name] = createHash("sha256").update(readFileSync(path)).digest("hex");
    }
  };
  walk(root);
  return out;
}

const digests = (files: Files): Record<string, string> =>
  Object.fromEntries(Object.entries(files).map(([path, bytes]) => [path, createHash("sha256").update(bytes).digest("hex")]));

const suite = pageSuite();
let releaseDir: string;
let updateDir: string;
let upgradeDir: string;
let releases: { base: Files; update: Files; upgrade: Files };

beforeAll(() => {
  if (!backendBuilt()) throw new Error("build/release has no kestrune-cmd or fake-store: build the back-end first");
  rmSync(WORK, { recursive: true, force: true });
  releaseDir = join(WORK, "release");
  updateDir = join(WORK, "release-update");
  upgradeDir = join(WORK, "release-upgrade");
  const base = baseRelease();
  releases = { base, ...laterReleases(base) };
  writeFiles(releaseDir, releases.base);
  writeFiles(updateDir, releases.update);
  writeFiles(upgradeDir, releases.upgrade);
});

/** One test's world: a store, a data directory, the page, and the program's runs. */
class World {
  store!: FakeStore;
  driver: Driver | undefined;
  page!: Page;
  relay!: DriverRelay;
  readonly dir: string;
  readonly games: string;
  /** What every start of the program gets, unless a start says otherwise. */
  programOptions: DriverOptions = {};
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
    this.driver = Driver.start(this.store.info, join(this.dir, "data"), this.driverLog(this.runs), {
      ...this.programOptions,
      ...options,
    });
    if (!this.page) {
      this.page = await suite.browser.context.newPage();
      this.relay = await DriverRelay.attach(this.page);
    }
    this.relay.use(this.driver);
    await this.page.goto(`${suite.server.url}/index.html`);
  }

  driverLog(run: number): string {
    return join(this.dir, `driver-${run}.log`);
  }

  /** Every diagnostic line the program has written in this world. */
  driverLogs(): string {
    let text = "";
    for (let run = 1; run <= this.runs; run += 1) text += readFileSync(this.driverLog(run), "utf8");
    return text;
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

async function world(name: string, store: StoreOptions = {}, program: DriverOptions = {}): Promise<World> {
  const w = new World(name);
  worlds.push(w);
  w.programOptions = program;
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

describe("a transfer cut mid-way", () => {
  it.each([
    { width: 1080, height: 720 },
    { width: 860, height: 620 },
  ])("at $width x $height brings its error banner into sight, with the button to go on", async (size) => {
    const w = await world(`cut-${size.width}x${size.height}`, { stall: `${BIG}:${1 << 20}` });
    await w.page.setViewportSize(size);
    await chooseDestination(w, join(w.games, "Kestrune"));
    await button(w.page, /Iniciar descarga segura/).click();
    await waitForCard(w.page, "ENTREGA EN CURSO");
    await w.store.whenStalled(); // a third of the big object is on disk
    await w.store.stop();
    await waitForCard(w.page, "DESTINO CONFIRMADO");
    // Which code depends on where the cut meets the run; each has its own message.
    const shown = (await banner(w.page).textContent()) ?? "";
    expect(shown).toBe(errorMessage(/\(([A-Z0-9_]+)\)$/.exec(shown)?.[1] ?? "no code"));
    await expectInSight(card(w.page).getByRole("alert"), "the error banner");
    const goOn = button(w.page, /Iniciar descarga segura/);
    await expectInSight(goOn, "the button to go on");
    expect(await focused(w.page)).toBe("Iniciar descarga segura");
    await w.shot("banner");
  });
});

/** A first installation, confirmed by the store, and the program started again on its saved card. */
async function installConfirmed(w: World): Promise<string> {
  const destination = join(w.games, "Kestrune");
  await chooseDestination(w, destination);
  await button(w.page, /Iniciar descarga segura/).click();
  await waitForCard(w.page, "INSTALACIÓN CONFIRMADA");
  await w.startProgram();
  await waitForCard(w.page, "Instalación confirmada.");
  return destination;
}

/** The last answer the program gave to `command`, as the page received it. */
function lastReply(w: World, command: string): unknown {
  const found = w.relay.replies.filter((r) => r.command === command).at(-1);
  if (!found) throw new Error(`${command} was never answered`);
  return found.reply;
}

interface SavedRecord {
  sessionId: string;
  releaseId: string;
  destination: string;
  status: string;
}

function savedRecord(w: World, command: string): SavedRecord {
  const reply = lastReply(w, command) as { ok?: SavedRecord };
  if (!reply.ok) throw new Error(`${command} failed: ${JSON.stringify(reply)}`);
  return reply.ok;
}

/**
 * The desktop settings the program opens web addresses with: here the
 * default program for https addresses writes down what it is given, or, with
 * no browser, there is none at all.
 */
function recordingDesktop(dir: string, withBrowser: boolean): { env: Record<string, string>; opened: string } {
  const opened = join(dir, "opened.txt");
  for (const sub of ["data/applications", "config", "none"]) mkdirSync(join(dir, sub), { recursive: true });
  if (withBrowser) {
    writeFileSync(join(dir, "browser.sh"), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`);
    chmodSync(join(dir, "browser.sh"), 0o700);
    writeFileSync(
      join(dir, "data/applications/recorder.desktop"),
      `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${join(dir, "browser.sh")} %u\nMimeType=x-scheme-handler/https;\n`,
    );
    writeFileSync(join(dir, "config/mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n");
  }
  const env = {
    HOME: dir,
    XDG_DATA_HOME: join(dir, "data"),
    XDG_DATA_DIRS: join(dir, "none"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_CONFIG_DIRS: join(dir, "none"),
  };
  return { env, opened };
}

/** The user's own file inside the installation, which no release names: every road keeps it. */
const USER_FILES: Files = { "partidas/slot-1.sav": Buffer.from("la partida del usuario") };

describe("saved installation and update roads", () => {
  it("rebinds a moved installation to its new folder", async () => {
    const w = await world("rebind");
    const destination = await installConfirmed(w);
    const recorded = savedRecord(w, "downloader_installation_state");

    // The user moves the folder while the program is closed, and keeps a
    // copy beside it with one file changed in place.
    await w.driver!.close();
    const moved = join(w.games, "Otra carpeta", "Kestrune movido");
    mkdirSync(join(moved, ".."), { recursive: true });
    renameSync(destination, moved);
    const changed = join(w.games, "Otra carpeta", "copia cambiada");
    cpSync(moved, changed, { recursive: true });
    const edited = readFileSync(join(changed, "data/part-4.bin"));
    edited[10] = edited[10]! ^ 0x55;
    writeFileSync(join(changed, "data/part-4.bin"), edited);

    await w.startProgram();
    await waitForCard(w.page, "Instalación confirmada.");
    expect(await card(w.page).textContent()).toContain(`Destino: ${destination}.`);

    // The changed copy is refused with its message, and the record stays.
    w.relay.folders.push(changed);
    await button(w.page, /Buscar instalación movida/).click();
    await expect.poll(() => banner(w.page).textContent(), { timeout: 60_000 }).toBe(errorMessage("UPDATE_BASE_CONTENT_INVALID"));
    expect(await card(w.page).textContent()).toContain(`Destino: ${destination}.`);
    await w.shot("refused");

    w.relay.folders.push(moved);
    await button(w.page, /Buscar instalación movida/).click();
    await waitForCard(w.page, `Destino: ${moved}.`);
    expect(await banner(w.page).count()).toBe(0);
    expect(await card(w.page).textContent()).toContain("Instalación confirmada.");
    await w.shot("rebound");
    expect(savedRecord(w, "downloader_rebind_installation")).toEqual({ ...recorded, destination: moved });
    expect(w.relay.commands.filter((c) => c.command === "downloader_rebind_installation").map((c) => c.args)).toEqual([
      { destination: changed },
      { destination: moved },
    ]);

    // The next start finds the installation at its new place.
    await w.startProgram();
    await waitForCard(w.page, `Destino: ${moved}.`);
    expect(treeOf(moved)).toEqual(digests(releases.base));
  });

  it("checks, prepares and applies an update", async () => {
    const w = await world("update", { updateDirectory: updateDir });
    const destination = await installConfirmed(w);
    writeFiles(destination, USER_FILES);

    await button(w.page, /Buscar actualizaciones/).click();
    await waitForCard(w.page, "ACTUALIZACIÓN DISPONIBLE");
    const text = await card(w.page).textContent();
    expect(text).toContain("Kestrune 1.1.0");
    // Two new files (one a copy of an installed file), two changed, one removed.
    expect(text).toMatch(/Nuevos\s*2/);
    expect(text).toMatch(/Modificados\s*2/);
    expect(text).toMatch(/Retirados\s*1/);
    await w.shot("update-available");

    // Not now: back to the installation, and later to the same update.
    await button(w.page, /Volver a la instalación/).click();
    await waitForCard(w.page, "Instalación confirmada.");
    await button(w.page, /Buscar actualizaciones/).click();
    await waitForCard(w.page, "ACTUALIZACIÓN DISPONIBLE");

    await button(w.page, /Descargar y preparar actualización/).click();
    await waitForCard(w.page, "ACTUALIZACIÓN VERIFICADA");
    expect(await card(w.page).textContent()).toContain("Kestrune 1.1.0 está lista.");
    // Nothing is moved before the apply.
    expect(treeOf(destination)).toEqual(digests({ ...releases.base, ...USER_FILES }));
    await w.shot("update-ready");

    await button(w.page, /Aplicar actualización/).click();
    await waitForCard(w.page, "Instalación confirmada.");
    expect(await banner(w.page).count()).toBe(0);
    await w.shot("update-applied");
    const applied = savedRecord(w, "downloader_apply_update");
    expect(applied.status).toBe("CONFIRMED");
    expect(applied.releaseId).toBe(w.store.info.updateReleaseId);
    expect(applied.destination).toBe(destination);
    expect(treeOf(destination)).toEqual(digests({ ...releases.update, ...USER_FILES }));

    // Checked again, the installation is current.
    await button(w.page, /Buscar actualizaciones/).click();
    await waitForCard(w.page, "VERSIÓN ACTUAL");
    expect(await card(w.page).textContent()).toContain("Kestrune 1.1.0 está al día.");
    await w.shot("update-current");
    // From there the installation, and with it the edition upgrades, is one press away.
    await button(w.page, /Volver a la instalación/).click();
    await waitForCard(w.page, "Ver mejoras de edición");
    expect(w.relay.commands.map((c) => c.command).filter((c) => c !== "downloader_installation_state")).toEqual([
      "downloader_resolve_download",
      "downloader_preflight_installation",
      "downloader_start_download",
      "downloader_check_update",
      "downloader_check_update",
      "downloader_prepare_update",
      "downloader_apply_update",
      "downloader_check_update",
    ]);
  });

  it("rolls back an update the store has not confirmed", async () => {
    const w = await world("rollback", { updateDirectory: updateDir });
    const destination = await installConfirmed(w);
    writeFiles(destination, USER_FILES);
    const original = treeOf(destination);
    const recorded = savedRecord(w, "downloader_installation_state");

    await button(w.page, /Buscar actualizaciones/).click();
    await waitForCard(w.page, "ACTUALIZACIÓN DISPONIBLE");
    await button(w.page, /Descargar y preparar actualización/).click();
    await waitForCard(w.page, "ACTUALIZACIÓN VERIFICADA");

    // The store cannot be reached when the apply asks it to confirm.
    await w.store.control("refuse-completion");
    await button(w.page, /Aplicar actualización/).click();
    await waitForCard(w.page, "RECUPERACIÓN SEGURA");
    expect(await banner(w.page).textContent()).toBe(errorMessage("DOWNLOAD_API_UNAVAILABLE"));
    await w.shot("update-recovery");
    // The update is in place, recorded as local only.
    expect(treeOf(destination)).toEqual(digests({ ...releases.update, ...USER_FILES }));
    expect(lastReply(w, "downloader_installation_state")).toMatchObject({
      ok: { status: "INSTALLED_LOCAL", releaseId: w.store.info.updateReleaseId },
    });

    await button(w.page, /Restaurar versión anterior/).click();
    await waitForCard(w.page, "Instalación confirmada.");
    expect(await banner(w.page).count()).toBe(0);
    await w.shot("rolled-back");
    expect(savedRecord(w, "downloader_rollback_update")).toEqual(recorded);
    expect(treeOf(destination)).toEqual(original);
    const staging = join(destination, ".kestrune", "update-staging");
    expect(existsSync(staging) ? readdirSync(staging) : []).toEqual([]);
  });

  it("lists upgrade offers, opens a checkout and installs the new edition", async () => {
    const secret = "handoff=7e3b1c9d2a";
    const desktop = recordingDesktop(join(WORK, "upgrade-desktop"), true);
    const w = await world(
      "upgrade",
      { upgradeDirectory: upgradeDir, checkoutUrl: ` HTTPS://Checkout.Kestrune.test/pagar?${secret} ` },
      { env: desktop.env },
    );
    const destination = await installConfirmed(w);
    writeFiles(destination, USER_FILES);

    await button(w.page, /Ver mejoras de edición/).click();
    await waitForCard(w.page, "MEJORAS DE EDICIÓN");
    const offers = card(w.page).locator(".upgrade-offer");
    expect(await offers.count()).toBe(1);
    expect(await offers.first().textContent()).toContain("Edición Deluxe");
    expect(await offers.first().textContent()).toContain(formatMoney(150_000, "ARS"));
    await w.shot("offers");

    await button(w.page, /Mejorar edición/).click();
    await waitForCard(w.page, "Checkout abierto en tu navegador");
    await w.shot("checkout-opened");
    await expect.poll(() => (existsSync(desktop.opened) ? readFileSync(desktop.opened, "utf8") : ""), { timeout: 60_000 }).toBe(
      `https://checkout.kestrune.test/pagar?${secret}`,
    );
    // The address went to the browser only: not to the page, not to a line of the program.
    expect(lastReply(w, "downloader_open_upgrade_checkout")).toEqual({ ok: null });
    expect(await w.page.content()).not.toContain(secret);
    expect(w.driverLogs()).not.toContain(secret);

    // The payment is not through yet; one check says so, the next finds it.
    await button(w.page, /Ya pagué, verificar una vez/).click();
    await waitForCard(w.page, "PAGO EN CONFIRMACIÓN");
    await w.shot("payment-pending");
    await w.store.control("complete-purchase");
    await button(w.page, /Verificar nuevamente/).click();
    await waitForCard(w.page, "Edición 2.0.0 lista para preparar.");
    await w.shot("upgrade-available");

    await button(w.page, /Descargar y preparar mejora/).click();
    await waitForCard(w.page, "Edición 2.0.0 lista para instalar.");
    await w.shot("upgrade-ready");
    await button(w.page, /Instalar nueva edición/).click();
    await waitForCard(w.page, "Instalación confirmada.");
    expect(await banner(w.page).count()).toBe(0);
    await w.shot("upgraded");
    const upgraded = savedRecord(w, "downloader_apply_upgrade");
    expect(upgraded.status).toBe("CONFIRMED");
    expect(upgraded.releaseId).toBe(w.store.info.upgradeReleaseId);
    expect(treeOf(destination)).toEqual(digests({ ...releases.upgrade, ...USER_FILES }));
    expect(w.driverLogs()).not.toContain(secret);
  });
});

/** A change of the saved installation, as the page leads a person through it. */
interface SavedChange {
  kind: "update" | "upgrade";
  store: () => StoreOptions;
  program: () => DriverOptions;
  /** From the confirmed installation's card to the change ready to apply. */
  prepare: (w: World) => Promise<void>;
  apply: RegExp;
  restore: RegExp;
  /** The code the apply answers when the store does not confirm it. */
  unconfirmed: string;
  /** The files the change puts in place. */
  files: () => Files;
  releaseId: (store: FakeStore) => string | undefined;
  /** The rollbacks the page asks, in order, to finish the one cut short. */
  finish: string[];
}

const SAVED_CHANGES: SavedChange[] = [
  {
    kind: "update",
    store: () => ({ updateDirectory: updateDir }),
    program: () => ({}),
    prepare: async (w) => {
      await button(w.page, /Buscar actualizaciones/).click();
      await waitForCard(w.page, "ACTUALIZACIÓN DISPONIBLE");
      await button(w.page, /Descargar y preparar actualización/).click();
      await waitForCard(w.page, "ACTUALIZACIÓN VERIFICADA");
    },
    apply: /Aplicar actualización/,
    restore: /Restaurar versión anterior/,
    unconfirmed: "DOWNLOAD_API_UNAVAILABLE",
    files: () => releases.update,
    releaseId: (store) => store.info.updateReleaseId,
    finish: ["downloader_rollback_update"],
  },
  {
    kind: "upgrade",
    store: () => ({ upgradeDirectory: upgradeDir, purchase: "complete" }),
    program: () => ({ env: recordingDesktop(join(WORK, "cut-rollback-desktop"), true).env }),
    prepare: async (w) => {
      await button(w.page, /Ver mejoras de edición/).click();
      await waitForCard(w.page, "MEJORAS DE EDICIÓN");
      await button(w.page, /Mejorar edición/).click();
      await waitForCard(w.page, "Checkout abierto en tu navegador");
      await button(w.page, /Ya pagué, verificar una vez/).click();
      await waitForCard(w.page, "Edición 2.0.0 lista para preparar.");
      await button(w.page, /Descargar y preparar mejora/).click();
      await waitForCard(w.page, "Edición 2.0.0 lista para instalar.");
    },
    apply: /Instalar nueva edición/,
    restore: /Restaurar edición anterior/,
    unconfirmed: "UPGRADE_REMOTE_CONFIRMATION_FAILED",
    files: () => releases.upgrade,
    releaseId: (store) => store.info.upgradeReleaseId,
    // Which change was cut is not known after a restart: the update's rollback is asked first.
    finish: ["downloader_rollback_update", "downloader_rollback_upgrade"],
  },
];

describe("a rollback cut short by the program's death", () => {
  it.each(SAVED_CHANGES)("of an applied $kind is finished from the saved installation after a restart", async (road) => {
    const w = await world(`cut-rollback-${road.kind}`, road.store(), road.program());
    const destination = await installConfirmed(w);
    writeFiles(destination, USER_FILES);
    const original = treeOf(destination);

    // From here the program's file calls go through the test file system,
    // whose obstacles file is missing for now: no obstacles.
    const obstacles = join(w.dir, "obstacles.json");
    await w.startProgram({ obstacles });
    await waitForCard(w.page, "Instalación confirmada.");
    const recorded = savedRecord(w, "downloader_installation_state");

    await road.prepare(w);
    await w.store.control("refuse-completion");
    await button(w.page, road.apply).click();
    await button(w.page, road.restore).waitFor({ state: "visible", timeout: 60_000 });
    expect(await banner(w.page).textContent()).toBe(errorMessage(road.unconfirmed));
    await w.shot("recovery");
    const applied = digests({ ...road.files(), ...USER_FILES });
    expect(treeOf(destination)).toEqual(applied);
    expect(lastReply(w, "downloader_installation_state")).toMatchObject({
      ok: { status: "INSTALLED_LOCAL", releaseId: road.releaseId(w.store) },
    });

    // The program dies right after the rollback has set aside the third file the change placed.
    writeObstacles(obstacles, {
      rewrites: [
        {
          path: join(destination, "readme.txt"),
          content: "",
          how: "die",
          trigger: { op: "rename_no_replace", pathContains: "placed-aside", nth: 3, when: "after" },
        },
      ],
    });
    const dying = w.driver!;
    await button(w.page, road.restore).click();
    expect(await dying.exited).toBe(137);
    expect(firedLines(obstacles)).toEqual([expect.stringMatching(/^died .*: after rename_no_replace .* -> .*\/placed-aside\//)]);
    const cut = treeOf(destination);
    expect(cut).not.toEqual(original);
    expect(cut).not.toEqual(applied);

    // Started again (the ordinary program), the page offers the confirmation
    // of the saved record, which the files cannot back.
    const sentBefore = w.relay.commands.length;
    await w.startProgram();
    await waitForCard(w.page, "El contenido ya está instalado.");
    const saved = savedRecord(w, "downloader_installation_state");
    expect(saved).toMatchObject({ status: "INSTALLED_LOCAL", releaseId: road.releaseId(w.store), destination });
    await button(w.page, /Reintentar confirmación/).click();
    await waitForCard(w.page, "La reversión quedó a medias.");
    expect(await banner(w.page).textContent()).toBe(errorMessage("INSTALLATION_PAYLOAD_INCOMPLETE"));
    const finish = button(w.page, "Terminar la reversión");
    expect(await finish.isVisible()).toBe(true);
    await expect.poll(() => focused(w.page), { timeout: 10_000 }).toBe("Terminar la reversión");
    expect(await button(w.page, /Reintentar confirmación|Buscar actualizaciones|Ver mejoras de edición/).count()).toBe(0);
    await w.shot("unfinished");
    expect(lastReply(w, "downloader_confirm_installation")).toEqual({ error: "INSTALLATION_PAYLOAD_INCOMPLETE" });
    expect(treeOf(destination)).toEqual(cut);

    await finish.click();
    await waitForCard(w.page, "Instalación confirmada.");
    expect(await banner(w.page).count()).toBe(0);
    await w.shot("finished");
    const sent = w.relay.commands.slice(sentBefore);
    expect(sent.map((c) => c.command)).toEqual([
      "downloader_installation_state",
      "downloader_confirm_installation",
      ...road.finish,
    ]);
    for (const rollback of sent.slice(2)) expect(rollback.args).toEqual({ sessionId: saved.sessionId });
    if (road.kind === "upgrade") {
      const asUpdate = lastReply(w, "downloader_rollback_update");
      expect(["UPDATE_ROLLBACK_NOT_ALLOWED", "UPDATE_SESSION_MISMATCH"].map((error) => ({ error }))).toContainEqual(asUpdate);
    }
    expect(savedRecord(w, road.finish.at(-1)!)).toEqual(recorded);
    expect(treeOf(destination)).toEqual(original);
    const staging = join(destination, ".kestrune", "update-staging");
    expect(existsSync(staging) ? readdirSync(staging) : []).toEqual([]);

    // The next start finds the release from before the change, confirmed.
    await w.startProgram();
    await waitForCard(w.page, "Instalación confirmada.");
    expect(savedRecord(w, "downloader_installation_state")).toEqual(recorded);
  });
});

describe("error codes of the saved installation's commands, shown with their messages", () => {
  type Setup = () => { store: StoreOptions; program?: DriverOptions };
  it.each<[string, string, Setup, (w: World) => Promise<void>]>([
    [
      "an update check while the store is down",
      "DOWNLOAD_API_UNAVAILABLE",
      () => ({ store: { updateDirectory: updateDir } }),
      async (w) => {
        await w.store.stop();
        await button(w.page, /Buscar actualizaciones/).click();
      },
    ],
    [
      "offers for a market setting the store would not know",
      "DOWNLOADER_UPGRADE_REGION_INVALID",
      () => ({ store: { upgradeDirectory: upgradeDir }, program: { env: { KESTRUNE_UPGRADE_REGION_CODE: "ar" } } }),
      async (w) => {
        await button(w.page, /Ver mejoras de edición/).click();
      },
    ],
    [
      "a checkout on a desktop without a browser",
      "DOWNLOADER_BROWSER_UNAVAILABLE",
      () => ({
        store: { upgradeDirectory: upgradeDir },
        program: { env: recordingDesktop(join(WORK, "bare-desktop"), false).env },
      }),
      async (w) => {
        await button(w.page, /Ver mejoras de edición/).click();
        await waitForCard(w.page, "MEJORAS DE EDICIÓN");
        await button(w.page, /Mejorar edición/).click();
      },
    ],
  ])("%s shows %s", async (_label, code, setup, provoke) => {
    const { store, program } = setup();
    const w = await world(`saved-error-${code.toLowerCase()}`, store, program);
    await installConfirmed(w);
    await provoke(w);
    await expect.poll(() => banner(w.page).textContent(), { timeout: 60_000 }).toBe(errorMessage(code));
    await w.shot("banner");
  });
});
