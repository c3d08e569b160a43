import { formatBytes, formatCount } from "../../messages/format";
import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";
import { ReturnButton } from "../parts/ReturnButton";
import { WarningBanner } from "../parts/WarningBanner";
import { UpdateStats } from "./UpdateStats";

export function UpdateAvailableCard({ state, controller }: CardProps<"UPDATE_AVAILABLE">) {
  const { update } = state;
  return (
    <Card kind="success">
      <Kicker icon="system_update">ACTUALIZACIÓN DISPONIBLE</Kicker>
      <h2>Kestrune {update.version}</h2>
      <p>
        Sólo se descargarán {formatBytes(update.downloadBytes)} de contenido nuevo o modificado. No se vuelve a descargar
        el pack completo: los archivos que ya estén verificados se reutilizan localmente.
      </p>
      <UpdateStats update={update} />
      {update.collisionBackups > 0 ? (
        <WarningBanner>
          {formatCount(update.collisionBackups)} archivo(s) local(es) colisionan con rutas oficiales. Se respaldarán
          antes de aplicar el cambio.
        </WarningBanner>
      ) : null}
      <ErrorBanner code={state.errorCode} />
      <ActionButton kind="primary" icon="download" onClick={controller.prepareUpdate}>
        Descargar y preparar actualización
      </ActionButton>
      <ReturnButton controller={controller} />
    </Card>
  );
}
