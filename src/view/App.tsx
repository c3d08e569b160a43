import { useEffect, useRef, useSyncExternalStore } from "react";
import type { DownloaderController } from "../controller/controller";
import type { ViewPhase } from "../controller/state";
import { SYSTEM_LABEL } from "../platform";
import { useCardArrival } from "./cardArrival";
import { Icon } from "./parts/Icon";
import { PhaseCard } from "./PhaseCard";
import { TrustItem } from "./TrustItem";

const RAIL = [
  ["key", "Preparar"],
  ["cloud_download", "Descargar"],
  ["save", "Escribir"],
  ["task_alt", "Verificar"],
  ["sports_esports", "Finalizar"],
] as const;

/** The number of lit steps of the stage rail, less one. */
export function stageRailIndex(phase: ViewPhase): number {
  if (phase === "AUTHENTICATED") return 0;
  if (
    phase === "RESOLVING_DOWNLOAD" ||
    phase === "DOWNLOAD_READY" ||
    phase === "PREFLIGHTING_INSTALLATION" ||
    phase === "INSTALLATION_READY"
  ) {
    return 1;
  }
  if (
    phase === "TRANSFERRING" ||
    phase === "RESTORING_INSTALLATION" ||
    phase === "FINISHING_ROLLBACK" ||
    phase === "LOCAL_INSTALLATION"
  ) {
    return 2;
  }
  if (phase.startsWith("UPGRADE_")) return 3;
  return 4;
}

const TRUST = [
  [
    "01",
    "speed",
    "Transferencia Directa de Alta Velocidad",
    "Descarga reanudable por bloques directamente desde servidores cloud dedicados.",
  ],
  [
    "02",
    "offline_bolt",
    "Uso 100% Offline",
    "Una vez instalado, el ecosistema de juegos y el Manager son tuyos sin conexión.",
  ],
  [
    "03",
    "verified_user",
    "Validación Criptográfica SHA-256",
    "Garantía total de integridad de archivos y cero corrupción en tu disco interno o pendrive.",
  ],
] as const;

export function DownloaderApp({ controller }: { controller: DownloaderController }) {
  const state = useSyncExternalStore(controller.subscribe, controller.snapshot, controller.snapshot);
  useEffect(() => {
    void controller.bootstrap();
  }, [controller]);
  const panel = useRef<HTMLDivElement>(null);
  useCardArrival(panel, state);
  const lit = stageRailIndex(state.phase);
  return (
    <main className="app-shell">
      <div className="ambient ambient-one" />
      <div className="ambient ambient-two" />
      <header className="brand-bar">
        <div className="brand-logo-frame">
          <img src="/brand/kestrune-logo.png" alt="Kestrune" width={148} height={38} className="brand-logo-img" />
        </div>
        <div className="brand-meta">
          <span className="brand-pill">
            <span className="pulse-dot" />
            Downloader Core
          </span>
          <span className="brand-sub">Red Privada de Alta Velocidad</span>
        </div>
        <div className="connection-badge">
          <Icon name="security" className="icon-sm" />
          Canal Protegido SHA-256
        </div>
      </header>
      <ol className={`stage-rail stage-${lit}`} aria-label="Etapas de la entrega">
        {RAIL.map(([icon, name], k) => (
          <li key={name} className={lit >= k ? "active" : undefined}>
            <Icon name={icon} className="stage-icon" />
            <span className="stage-name">{name}</span>
          </li>
        ))}
      </ol>
      <section className="content-grid">
        <div className="hero-copy">
          <span className="section-pill">
            <Icon name="sports_esports" className="section-pill-icon" />
            ECOSISTEMA OFICIAL · PORTABLE WINDOWS
          </span>
          <h1>
            Todo listo para llevar <span className="gradient-text">Kestrune</span> a tu PC.
          </h1>
          <p className="lead">
            El Downloader prepara la entrega directa y segura a máxima velocidad, con reanudación inteligente garantizada
            y verificación SHA-256 por bloques.
          </p>
          <ul className="trust-list">
            {TRUST.map(([number, icon, title, text]) => (
              <TrustItem key={number} number={number} icon={icon} title={title} text={text} />
            ))}
          </ul>
        </div>
        <div className="action-panel" ref={panel}>
          <PhaseCard state={state} controller={controller} />
        </div>
      </section>
      <footer>
        <div className="footer-left">
          <span>Kestrune Downloader Core</span>
          <span className="footer-dot">·</span>
          <span>{SYSTEM_LABEL}</span>
        </div>
        <div className="footer-right">
          <span className="hud-chip-sm">SHA-256 Validated</span>
          <span className="hud-chip-sm accent">Direct Cloud Sync</span>
        </div>
      </footer>
    </main>
  );
}
