// Every card of the page at the window's default and minimum sizes, driven by
// a scripted host: each card arrives with its error banner and its primary
// action in sight, its buttons are reachable and nothing overflows sideways.
// A screenshot of each card at each size is kept under build/.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { button, card, expectInSight, expectLayoutReachable, keepScreenshot, waitForCard } from "./support/page";
import { attachHost, dispatchHostEvent } from "./support/relay";
import { ScriptedHost } from "./support/scripted";
import { pageSuite } from "./support/suite";

const SESSION = "3f2a6c1e-8b4d-4c7a-9e1f-2a3b4c5d6e7f";
const ID = "9a8b7c6d-5e4f-4a3b-b2c1-d0e9f8a7b6c5";
// Long enough to wrap several times in the card: a path must never push a button out of reach.
const LONG_PATH = `/home/player/${"Una carpeta con un nombre muy largo/".repeat(5)}Kestrune-${"x".repeat(90)}`;

const saved = (status: string, destination = LONG_PATH) => ({
  sessionId: SESSION,
  releaseId: ID,
  manifestSha256: "b".repeat(64),
  destination,
  status,
});
const resolved = { sessionId: SESSION, releaseId: ID, editionId: ID, version: "1.4.2", totalObjects: 3120, totalBytes: 288_358_400, verifiedObjects: 0, verifiedBytes: 0 };
const preflight = { state: "RESUME", requiredBytes: 288_358_400, reusableBytes: 100_000_000, remainingBytes: 188_358_400, safetyMarginBytes: 268_435_456, availableBytes: 987_654_321_000, filesystem: "NTFS" };
const change = { status: "AVAILABLE", sessionId: SESSION, version: "1.5.0", newFiles: 12_345, modifiedFiles: 1234, deletedFiles: 3, downloadBytes: 52_428_800, collisionBackups: 2 };
const prepared = { sessionId: SESSION, status: "PREPARED_LOCAL", totalObjects: 12_345, totalBytes: 52_428_800, verifiedObjects: 12_345, verifiedBytes: 52_428_800 };
const offers = Array.from({ length: 8 }, (_, i) => ({
  offerId: `5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b${i}`,
  targetEditionId: ID,
  targetEditionName: `Edición ${["Deluxe", "Coleccionista", "Definitiva", "Oro"][i % 4]} con un nombre largo ${i}`,
  amountMinor: 150_000 + i * 99_999,
  currencyCode: i % 2 ? "USD" : "ARS",
  regionCode: "AR",
}));

const CODE = "DOWNLOAD_API_UNAVAILABLE";

interface Scene {
  name: string;
  script: (host: ScriptedHost) => void;
  steps?: (page: Page, host: ScriptedHost) => Promise<void>;
  shows: string | RegExp;
}

const click = (name: string | RegExp) => async (page: Page) => {
  await button(page, name).click();
};
const chain =
  (...steps: ((page: Page, host: ScriptedHost) => Promise<void>)[]) =>
  async (page: Page, host: ScriptedHost) => {
    for (const step of steps) await step(page, host);
  };
const folder = (answer: string | null | { fails: true }) => async (_page: Page, host: ScriptedHost) => {
  host.folders.push(answer);
};

const confirmedStart = (host: ScriptedHost) => host.ok("downloader_installation_state", saved("CONFIRMED"));
// A saved installation whose rollback a restart cut: its confirmation is refused.
const rollbackCut = (host: ScriptedHost) =>
  host.ok("downloader_installation_state", saved("INSTALLED_LOCAL")).fail("downloader_confirm_installation", "INSTALLATION_PAYLOAD_INCOMPLETE");
const toOffers = (host: ScriptedHost) => confirmedStart(host.ok("downloader_list_upgrade_offers", offers));

const SCENES: Scene[] = [
  { name: "bootstrapping", script: (h) => h.hold("downloader_installation_state"), shows: "Restaurando tu sesión" },
  { name: "authenticated-error", script: (h) => h.fail("downloader_installation_state", "DOWNLOADER_STATE_UNAVAILABLE"), shows: "Preparar descarga" },
  { name: "resolving", script: (h) => h.ok("downloader_installation_state", null).hold("downloader_resolve_download"), steps: click(/Preparar descarga/), shows: "Preparando tu entrega" },
  {
    name: "download-ready-error",
    script: (h) => h.ok("downloader_installation_state", null).ok("downloader_resolve_download", resolved),
    steps: chain(click(/Preparar descarga/), folder({ fails: true }), click(/Elegir carpeta/)),
    shows: /DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE/,
  },
  {
    name: "preflighting",
    script: (h) => h.ok("downloader_installation_state", null).ok("downloader_resolve_download", resolved).hold("downloader_preflight_installation"),
    steps: chain(click(/Preparar descarga/), folder(LONG_PATH), click(/Elegir carpeta/)),
    shows: "Comprobando el destino",
  },
  {
    name: "installation-ready-error",
    script: (h) =>
      h.ok("downloader_installation_state", null).ok("downloader_resolve_download", resolved).ok("downloader_preflight_installation", preflight).fail("downloader_start_download", "INSTALLATION_DESTINATION_NOT_EMPTY"),
    steps: chain(click(/Preparar descarga/), folder(LONG_PATH), click(/Elegir carpeta/), click(/Iniciar descarga segura/)),
    shows: /INSTALLATION_DESTINATION_NOT_EMPTY/,
  },
  {
    name: "transferring",
    script: (h) =>
      h.ok("downloader_installation_state", null).ok("downloader_resolve_download", resolved).ok("downloader_preflight_installation", preflight).hold("downloader_start_download"),
    steps: chain(click(/Preparar descarga/), folder(LONG_PATH), click(/Elegir carpeta/), click(/Iniciar descarga segura/), async (page) => {
      await waitForCard(page, "ENTREGA EN CURSO");
      await dispatchHostEvent(page, "downloader-transfer-progress", { stage: "downloading", step: "download", receivedBytes: 115_343_360, totalBytes: 288_358_400, totalObjects: 3120 });
    }),
    shows: "40% escrito",
  },
  {
    name: "complete-local",
    script: (h) =>
      h.ok("downloader_installation_state", null).ok("downloader_resolve_download", resolved).ok("downloader_preflight_installation", preflight)
        .ok("downloader_start_download", { sessionId: SESSION, status: "INSTALLED_LOCAL", totalObjects: 3120, totalBytes: 288_358_400, verifiedObjects: 3120, verifiedBytes: 288_358_400 }),
    steps: chain(click(/Preparar descarga/), folder("/home/player/Games"), click(/Elegir carpeta/), click(/Iniciar descarga segura/)),
    shows: "INSTALACIÓN LOCAL COMPLETA",
  },
  { name: "local-transferring-error", script: (h) => h.ok("downloader_installation_state", saved("TRANSFERRING")).fail("downloader_rebind_installation", "INSTALLATION_JOURNAL_MISMATCH"), steps: chain(folder("/mnt/otra"), click(/Buscar instalación movida/)), shows: /INSTALLATION_JOURNAL_MISMATCH/ },
  { name: "local-installed", script: (h) => h.ok("downloader_installation_state", saved("INSTALLED_LOCAL")), shows: "Reintentar confirmación" },
  { name: "local-confirmed-error", script: (h) => confirmedStart(h.fail("downloader_check_update", CODE)), steps: click(/Buscar actualizaciones/), shows: CODE },
  { name: "restoring", script: (h) => h.ok("downloader_installation_state", saved("INSTALLED_LOCAL")).hold("downloader_confirm_installation"), steps: click(/Reintentar confirmación/), shows: "Retomando tu instalación" },
  { name: "local-rollback-unfinished", script: (h) => rollbackCut(h), steps: click(/Reintentar confirmación/), shows: /INSTALLATION_PAYLOAD_INCOMPLETE/ },
  { name: "finishing-rollback", script: (h) => rollbackCut(h).hold("downloader_rollback_update"), steps: chain(click(/Reintentar confirmación/), click(/Terminar la reversión/)), shows: "Terminando la reversión" },
  {
    // The upgrade's code shows only if both commands were sent: the update's first, refused as no update of this record.
    name: "local-rollback-unfinished-error",
    script: (h) => rollbackCut(h).fail("downloader_rollback_update", "UPDATE_SESSION_MISMATCH").fail("downloader_rollback_upgrade", "DOWNLOAD_LOCAL_IO_FAILED"),
    steps: chain(click(/Reintentar confirmación/), click(/Terminar la reversión/)),
    shows: /DOWNLOAD_LOCAL_IO_FAILED/,
  },
  { name: "update-checking", script: (h) => confirmedStart(h.hold("downloader_check_update")), steps: click(/Buscar actualizaciones/), shows: "Buscando actualizaciones" },
  { name: "update-current", script: (h) => confirmedStart(h.ok("downloader_check_update", { status: "UP_TO_DATE", version: "1.4.2" })), steps: click(/Buscar actualizaciones/), shows: "está al día" },
  {
    name: "update-available-error",
    script: (h) => confirmedStart(h.ok("downloader_check_update", change).fail("downloader_prepare_update", "UPDATE_BASE_CONTENT_INVALID")),
    steps: chain(click(/Buscar actualizaciones/), click(/Descargar y preparar actualización/)),
    shows: /UPDATE_BASE_CONTENT_INVALID/,
  },
  { name: "update-preparing", script: (h) => confirmedStart(h.ok("downloader_check_update", change).hold("downloader_prepare_update")), steps: chain(click(/Buscar actualizaciones/), click(/Descargar y preparar actualización/)), shows: "Preparando la actualización" },
  {
    name: "update-ready-error",
    script: (h) => confirmedStart(h).ok("downloader_check_update", change).ok("downloader_prepare_update", prepared).fail("downloader_apply_update", CODE).ok("downloader_installation_state", saved("CONFIRMED")),
    steps: chain(click(/Buscar actualizaciones/), click(/Descargar y preparar actualización/), click(/Aplicar actualización/)),
    shows: CODE,
  },
  { name: "update-applying", script: (h) => confirmedStart(h.ok("downloader_check_update", change).ok("downloader_prepare_update", prepared).hold("downloader_apply_update")), steps: chain(click(/Buscar actualizaciones/), click(/Descargar y preparar actualización/), click(/Aplicar actualización/)), shows: "Actualizando la instalación" },
  {
    name: "update-recovery",
    script: (h) => confirmedStart(h).ok("downloader_check_update", change).ok("downloader_prepare_update", prepared).fail("downloader_apply_update", "UPDATE_REMOTE_CONFIRMATION_FAILED").ok("downloader_installation_state", saved("INSTALLED_LOCAL")),
    steps: chain(click(/Buscar actualizaciones/), click(/Descargar y preparar actualización/), click(/Aplicar actualización/)),
    shows: "RECUPERACIÓN SEGURA",
  },
  { name: "upgrade-checking", script: (h) => confirmedStart(h.hold("downloader_list_upgrade_offers")), steps: click(/Ver mejoras de edición/), shows: "Buscando mejoras disponibles" },
  { name: "upgrade-offers-empty", script: (h) => confirmedStart(h.ok("downloader_list_upgrade_offers", [])), steps: click(/Ver mejoras de edición/), shows: "No hay mejoras disponibles." },
  {
    name: "upgrade-offers-opened-error",
    script: (h) => toOffers(h.ok("downloader_open_upgrade_checkout", null).fail("downloader_check_upgrade", CODE).ok("downloader_list_upgrade_offers", offers)),
    steps: chain(click(/Ver mejoras de edición/), async (page) => button(page, /Mejorar edición/).nth(7).click()),
    shows: "Checkout abierto en tu navegador",
  },
  { name: "upgrade-opening", script: (h) => toOffers(h.hold("downloader_open_upgrade_checkout")), steps: chain(click(/Ver mejoras de edición/), async (page) => button(page, /Mejorar edición/).first().click()), shows: "Abriendo…" },
  {
    name: "upgrade-payment-checking",
    script: (h) => toOffers(h.ok("downloader_open_upgrade_checkout", null).hold("downloader_check_upgrade")),
    steps: chain(click(/Ver mejoras de edición/), async (page) => button(page, /Mejorar edición/).first().click(), click(/Ya pagué/)),
    shows: "Verificando el pago",
  },
  {
    name: "upgrade-payment-pending-error",
    script: (h) => toOffers(h.ok("downloader_open_upgrade_checkout", null).ok("downloader_check_upgrade", { status: "PENDING" }).fail("downloader_check_upgrade", CODE)),
    steps: chain(click(/Ver mejoras de edición/), async (page) => button(page, /Mejorar edición/).first().click(), click(/Ya pagué/), click(/Verificar nuevamente/)),
    shows: CODE,
  },
  ...(["available", "preparing", "ready", "applying", "recovery"] as const).map((stage): Scene => {
    const host = (h: ScriptedHost) => {
      toOffers(h.ok("downloader_open_upgrade_checkout", null).ok("downloader_check_upgrade", change));
      if (stage === "preparing") h.hold("downloader_prepare_upgrade");
      else h.ok("downloader_prepare_upgrade", prepared);
      if (stage === "applying") h.hold("downloader_apply_upgrade");
      else h.fail("downloader_apply_upgrade", "UPGRADE_REMOTE_CONFIRMATION_FAILED");
      h.ok("downloader_installation_state", saved(stage === "recovery" ? "INSTALLED_LOCAL" : "CONFIRMED"));
    };
    const steps = [click(/Ver mejoras de edición/), async (page: Page) => button(page, /Mejorar edición/).first().click(), click(/Ya pagué/)];
    if (stage !== "available") steps.push(click(/Descargar y preparar mejora/));
    if (stage === "applying" || stage === "recovery") steps.push(click(/Instalar nueva edición/));
    const shows = { available: "lista para preparar", preparing: "Descargando la mejora", ready: "lista para instalar", applying: "Aplicando la nueva edición", recovery: "Restaurar edición anterior" }[stage];
    return { name: `upgrade-${stage}`, script: host, steps: chain(...steps), shows };
  }),
];

// The minimum first: each card arrives at the size with the least room.
const SIZES = [
  { width: 860, height: 620 },
  { width: 1080, height: 720 },
];

/**
 * As the card arrives, before anything scrolls: its error banner, when it has
 * one, and its first primary action that can be pressed are in sight.
 */
async function expectArrivedInSight(page: Page, label: string): Promise<void> {
  const banner = card(page).locator(".error-banner");
  if ((await banner.count()) > 0) await expectInSight(banner, `${label}: the error banner`);
  const primary = card(page).locator(".primary-action:enabled").first();
  if ((await primary.count()) > 0) await expectInSight(primary, `${label}: the primary action`);
}

const suite = pageSuite();

describe("every card at the window's sizes", () => {
  it.each(SCENES.map((scene) => [scene.name, scene] as const))("%s", async (name, scene) => {
    const host = new ScriptedHost();
    scene.script(host);
    const page = await suite.browser.context.newPage();
    try {
      await attachHost(page, () => host.handle);
      await page.setViewportSize(SIZES[0]!);
      await page.goto(`${suite.server.url}/index.html`);
      await scene.steps?.(page, host);
      await waitForCard(page, scene.shows);
      await expectArrivedInSight(page, `${name} at ${SIZES[0]!.width}x${SIZES[0]!.height}`);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await expectLayoutReachable(page, `${name} at ${size.width}x${size.height}`);
        await keepScreenshot(page, `${name}-${size.width}x${size.height}`);
      }
    } finally {
      await page.close();
    }
  });
});

const transformOf = (target: Locator) => target.evaluate((element) => getComputedStyle(element).transform);

describe("an error arriving under the pointer", () => {
  // The primary action lifts while the pointer rests on it. Scrolling the card
  // moves it away from the pointer, so it must end in sight where it rests.
  it("leaves the primary action in sight once the pointer is off it", async () => {
    const host = new ScriptedHost().ok("downloader_installation_state", null).ok("downloader_resolve_download", resolved);
    const page = await suite.browser.context.newPage();
    try {
      await attachHost(page, () => host.handle);
      await page.setViewportSize(SIZES[0]!);
      await page.goto(`${suite.server.url}/index.html`);
      await button(page, /Preparar descarga/).click();
      const choose = button(page, /Elegir carpeta/);
      await choose.hover();
      await expect.poll(() => transformOf(choose)).not.toBe("none");
      host.folders.push({ fails: true });
      await choose.click();
      await waitForCard(page, /DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE/);
      await page.mouse.move(1, 1);
      await expect.poll(() => transformOf(choose)).toBe("none");
      await expectArrivedInSight(page, "the card showing the picker's error");
    } finally {
      await page.close();
    }
  });
});
