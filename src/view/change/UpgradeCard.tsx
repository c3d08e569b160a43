import { formatBytes } from "../../messages/format";
import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";

/** The confirmed edition upgrade, from its availability through its recovery. */
export function UpgradeCard({
  state,
  controller,
}: CardProps<"UPGRADE_AVAILABLE" | "UPGRADE_READY" | "UPGRADE_RECOVERY">) {
  const { upgrade } = state;
  return (
    <Card kind="success">
      <Kicker icon="verified">MEJORA CONFIRMADA</Kicker>
      <h2>
        Edición {upgrade.version} lista para {state.phase === "UPGRADE_READY" ? "instalar" : "preparar"}.
      </h2>
      <p>El Downloader transferirá únicamente el diferencial verificado en el siguiente paso del flujo.</p>
      <div className="update-stats">
        <span>{String(upgrade.newFiles)} nuevos</span>
        <span>{String(upgrade.modifiedFiles)} modificados</span>
        <span>{formatBytes(upgrade.downloadBytes)}</span>
      </div>
      <ErrorBanner code={state.errorCode} />
      {state.phase === "UPGRADE_AVAILABLE" ? (
        <ActionButton kind="primary" icon="download" onClick={controller.prepareUpgrade}>
          Descargar y preparar mejora
        </ActionButton>
      ) : state.phase === "UPGRADE_READY" ? (
        <ActionButton kind="primary" icon="install_desktop" onClick={controller.applyUpgrade}>
          Instalar nueva edición
        </ActionButton>
      ) : (
        <div className="action-row">
          <ActionButton kind="primary" onClick={controller.applyUpgrade}>
            Reintentar confirmación
          </ActionButton>
          <ActionButton kind="secondary" onClick={controller.rollbackUpgrade}>
            Restaurar edición anterior
          </ActionButton>
        </div>
      )}
    </Card>
  );
}
