import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { DownloaderController } from "../../src/controller/controller";
import { VIEW_PHASES, type ViewState } from "../../src/controller/state";
import { errorMessage } from "../../src/messages/messages";
import { DownloaderApp, stageRailIndex } from "../../src/view/App";
import { scrollOffset } from "../../src/view/cardArrival";
import { ICONS } from "../../src/view/icons";
import { FakeBridge } from "./fakeBridge";
import { available, installation, offer, resolved } from "./fixtures";

function render(state: ViewState): string {
  const controller = new DownloaderController(new FakeBridge().bridge);
  controller.setState(state);
  return renderToStaticMarkup(<DownloaderApp controller={controller} />);
}

const text = (html: string) => html.replace(/<[^>]+>/g, "").replace(/&amp;/g, "&");
const card = (html: string) => text(html.slice(html.indexOf('class="action-panel"'), html.indexOf("<footer")));

describe("stage rail", () => {
  it.each(VIEW_PHASES.map((phase) => [phase]))("%s lights the steps the table gives", (phase) => {
    const expected =
      phase === "AUTHENTICATED"
        ? 0
        : ["RESOLVING_DOWNLOAD", "DOWNLOAD_READY", "PREFLIGHTING_INSTALLATION", "INSTALLATION_READY"].includes(phase)
          ? 1
          : ["TRANSFERRING", "RESTORING_INSTALLATION", "FINISHING_ROLLBACK", "LOCAL_INSTALLATION"].includes(phase)
            ? 2
            : phase.startsWith("UPGRADE_")
              ? 3
              : 4;
    expect(stageRailIndex(phase)).toBe(expected);
  });

  it("marks the lit items active", () => {
    const html = render({ phase: "BOOTSTRAPPING" });
    expect(html).toContain('class="stage-rail stage-4"');
    expect(html.match(/<li class="active"/g)?.length).toBe(5);
    expect(render({ phase: "AUTHENTICATED" }).match(/<li class="active"/g)?.length).toBe(1);
  });
});

describe("transfer card", () => {
  const transferring = (live: Record<string, unknown>, download = true): ViewState =>
    ({ phase: "TRANSFERRING", destination: "/g", live, ...(download ? { download: resolved } : {}) }) as unknown as ViewState;

  it.each([
    [{ stage: "downloading", receivedBytes: 1000, totalBytes: 3000, totalObjects: 1 }, "33% escrito"],
    [{ stage: "downloading", receivedBytes: 1500, totalBytes: 3000, totalObjects: 1 }, "50% escrito"],
    [{ stage: "verifying", receivedBytes: 5000, totalBytes: 3000, totalObjects: 1 }, "100% escrito"],
    [{ stage: "downloading", receivedBytes: 5, totalBytes: 0, totalObjects: 1 }, "100% escrito"],
  ])("shows %o as %s", (live, percent) => {
    expect(card(render(transferring(live)))).toContain(percent);
  });

  it("before the first event of a first installation: the starting heading, no bar value, the resolved size", () => {
    const html = render(
      transferring({ stage: "preparing", step: "starting", receivedBytes: 0, totalBytes: resolved.totalBytes, totalObjects: 3120 }),
    );
    expect(card(html)).toContain("Preparando la entrega local.");
    expect(card(html)).toContain("3.120 objetos · 275 MB en total.");
    expect(card(html)).toContain("0 B de 275 MB");
    expect(card(html)).toContain("Preparación: aún no se transfirieron bytes.");
    expect(html).toMatch(/<progress max="288358400"><\/progress>/);
  });

  it("a resumption before its first event measures the package and has no size yet", () => {
    const html = render(
      transferring({ stage: "preparing", step: "starting", receivedBytes: 0, totalBytes: 0, totalObjects: 0 }, false),
    );
    expect(card(html)).toContain("Midiendo el paquete firmado…");
    expect(card(html)).toContain("Tamaño aún no disponible.");
    expect(html).toMatch(/<progress max="1"><\/progress>/);
  });

  it("a download event sets the bar's value", () => {
    const html = render(transferring({ stage: "downloading", step: "download", receivedBytes: 1024, totalBytes: 4096, totalObjects: 2 }));
    expect(html).toContain('<progress max="4096" value="1024"></progress>');
    expect(card(html)).toContain("1 KB de 4 KB");
  });
});

describe("cards", () => {
  it("an empty code shows no banner; a code shows its message", () => {
    expect(render({ phase: "AUTHENTICATED", errorCode: "" })).not.toContain("error-banner");
    expect(card(render({ phase: "AUTHENTICATED", errorCode: "DOWNLOAD_HASH_MISMATCH" }))).toContain("(DOWNLOAD_HASH_MISMATCH)");
  });

  it.each([
    ["TRANSFERRING", "Reanudar descarga", false],
    ["INSTALLED_LOCAL", "Reintentar confirmación", false],
    ["CONFIRMED", "Buscar actualizaciones", true],
  ] as const)("a saved %s installation offers %s (edition upgrades only when confirmed)", (status, label, upgrades) => {
    const html = card(render({ phase: "LOCAL_INSTALLATION", installation: installation(status) }));
    expect(html).toContain(label);
    expect(html).toContain("Buscar instalación movida");
    expect(html.includes("Ver mejoras de edición")).toBe(upgrades);
  });

  it("an installed record whose rollback was cut offers to finish it, with the banner, instead of the confirmation", () => {
    const markup = render({
      phase: "LOCAL_INSTALLATION",
      installation: installation("INSTALLED_LOCAL"),
      unfinishedRollback: true,
      errorCode: "INSTALLATION_PAYLOAD_INCOMPLETE",
    });
    expect(markup).toMatch(/<button type="button" class="primary-action">(?:(?!<\/button>).)*Terminar la reversión/);
    const html = card(markup);
    expect(html).toContain("La reversión quedó a medias.");
    expect(html).toContain(
      "Destino: /home/player/Games/Kestrune. Terminá la reversión para volver a la versión anterior; tus archivos se conservan.",
    );
    expect(html).toContain(errorMessage("INSTALLATION_PAYLOAD_INCOMPLETE"));
    expect(html).toContain("Terminar la reversión");
    expect(html).toContain("Buscar instalación movida");
    for (const gone of ["Reintentar confirmación", "El contenido ya está instalado.", "Buscar actualizaciones"]) {
      expect(html).not.toContain(gone);
    }
  });

  it("finishing a rollback shows its busy card", () => {
    const html = card(render({ phase: "FINISHING_ROLLBACK", installation: installation("INSTALLED_LOCAL") }));
    expect(html).toContain("Terminando la reversión");
    expect(html).toContain("No cierres la aplicación");
  });

  it("an available update warns of collisions only when there are some, with es-AR counts", () => {
    const update = { ...available(), newFiles: 12_345 };
    const none = card(render({ phase: "UPDATE_AVAILABLE", installation: installation("CONFIRMED"), update }));
    expect(none).not.toContain("colisionan");
    expect(none).toContain("12.345");
    const two = card(
      render({ phase: "UPDATE_AVAILABLE", installation: installation("CONFIRMED"), update: { ...update, collisionBackups: 2 } }),
    );
    expect(two).toContain("2 archivo(s) local(es) colisionan con rutas oficiales.");
  });

  it("an update ready after 12,345 objects writes the count for es-AR; the ready bar names this system", () => {
    const html = card(
      render({
        phase: "UPDATE_READY",
        installation: installation("CONFIRMED"),
        update: available(),
        progress: { sessionId: available().sessionId, status: "PREPARED_LOCAL", totalObjects: 12_345, totalBytes: 1, verifiedObjects: 12_345, verifiedBytes: 1 },
      }),
    );
    expect(html).toContain("Se verificaron 12.345 objetos.");
    expect(html).toContain("Si Linux interrumpe la operación");
  });

  it("an upgrade card writes its counts as plain digits", () => {
    const html = card(render({ phase: "UPGRADE_AVAILABLE", installation: installation("CONFIRMED"), upgrade: available() }));
    expect(html).toContain("1234 modificados");
    expect(html).toContain("Edición 1.5.0 lista para preparar.");
  });

  it("offers read Abriendo… and are disabled while a checkout opens; an empty list offers only the return", () => {
    const opening = render({ phase: "UPGRADE_OPENING", installation: installation("CONFIRMED"), offers: [offer()] });
    expect(opening).toMatch(/<button type="button" class="primary-action" disabled="">.*Abriendo…/);
    const empty = card(render({ phase: "UPGRADE_OFFERS", installation: installation("CONFIRMED"), offers: [] }));
    expect(empty).toContain("No hay mejoras disponibles.");
    expect(empty).toContain("Volver a la instalación");
    expect(empty).not.toContain("Mejorar edición");
  });

  it.each([
    ["UPDATE_CURRENT", { phase: "UPDATE_CURRENT", installation: installation("CONFIRMED"), version: "1.4.2" }],
    ["UPDATE_AVAILABLE", { phase: "UPDATE_AVAILABLE", installation: installation("CONFIRMED"), update: available() }],
  ] as const)("%s offers the way back to the installation", (_phase, state) => {
    expect(card(render(state))).toContain("Volver a la instalación");
  });

  it("the footer names this system", () => {
    expect(text(render({ phase: "AUTHENTICATED" }))).toContain("Linux 64-bit");
  });
});

describe("icons", () => {
  it("are the page's own outlines, every one hidden from assistive technology, with no name of a glyph as text", () => {
    const states: ViewState[] = [
      { phase: "AUTHENTICATED", errorCode: "DOWNLOAD_HASH_MISMATCH" },
      { phase: "LOCAL_INSTALLATION", installation: installation("CONFIRMED") },
      { phase: "UPDATE_AVAILABLE", installation: installation("CONFIRMED"), update: { ...available(), collisionBackups: 1 } },
      { phase: "UPDATE_CHECKING", installation: installation("CONFIRMED") },
    ];
    for (const state of states) {
      const html = render(state);
      const icons = html.match(/<span class="material-symbols-outlined[^"]*"[^>]*>.*?<\/span>/g) ?? [];
      expect(icons.length, state.phase).toBeGreaterThan(8);
      for (const icon of icons) {
        expect(icon, state.phase).toMatch(/^<span [^>]*aria-hidden="true"><svg [^>]*><path d="[Mm][^"]+"><\/path><\/svg><\/span>$/);
      }
      for (const name of Object.keys(ICONS)) expect(text(html), `${state.phase} spells ${name}`).not.toContain(name);
    }
  });
});

describe("scrolling a card into sight", () => {
  const view = { top: 100, bottom: 500 };
  it.each([
    ["already in sight", { top: 120, bottom: 480 }, "top", 0],
    ["below the view", { top: 300, bottom: 650 }, "top", 150],
    ["above the view", { top: 40, bottom: 200 }, "bottom", -60],
    ["taller than the view, its top kept", { top: 300, bottom: 900 }, "top", 200],
    ["taller than the view, its bottom kept", { top: 300, bottom: 900 }, "bottom", 400],
    // A fraction left over would leave the edge cut by part of a pixel.
    ["below the view by a fraction", { top: 300, bottom: 650.4 }, "top", 151],
    ["above the view by a fraction", { top: 39.6, bottom: 200 }, "bottom", -61],
    ["taller than the view by a fraction, its top kept", { top: 300.7, bottom: 900 }, "top", 200],
  ] as const)("%s", (_label, wanted, keep, offset) => {
    expect(scrollOffset(view, wanted, keep)).toBe(offset);
  });
});
