import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";
import { SAVED_TEXT, UNFINISHED_ROLLBACK_TEXT } from "./savedText";

export function LocalInstallationCard({ state, controller }: CardProps<"LOCAL_INSTALLATION">) {
  const { installation } = state;
  const rollback = state.unfinishedRollback === true;
  const saved = SAVED_TEXT[installation.status];
  const text = rollback ? UNFINISHED_ROLLBACK_TEXT : saved;
  return (
    <Card kind={rollback ? "recovery" : "success"}>
      <Kicker icon="folder_special">ESTADO LOCAL RESTAURADO</Kicker>
      <h2>{text.heading}</h2>
      <p>
        Destino: {installation.destination}. {text.paragraph}
      </p>
      <ErrorBanner code={state.errorCode} />
      <p className="destination-help">
        Si moviste la carpeta, buscá su nueva ubicación. El Downloader validará el manifiesto firmado y todos los
        archivos antes de vincularla.
      </p>
      <ActionButton kind="secondary" icon="folder_open" onClick={controller.chooseDestination}>
        Buscar instalación movida
      </ActionButton>
      {rollback ? (
        <ActionButton kind="primary" icon="history" onClick={controller.finishRollback}>
          {UNFINISHED_ROLLBACK_TEXT.action}
        </ActionButton>
      ) : saved.resume ? (
        <ActionButton kind="primary" icon="play_arrow" onClick={controller.resumeStoredInstallation}>
          {saved.resume}
        </ActionButton>
      ) : (
        <div className="action-stack">
          <ActionButton kind="primary" icon="update" onClick={controller.checkUpdate}>
            Buscar actualizaciones
          </ActionButton>
          <ActionButton kind="secondary" icon="workspace_premium" onClick={controller.checkUpgrades}>
            Ver mejoras de edición
          </ActionButton>
        </div>
      )}
    </Card>
  );
}
