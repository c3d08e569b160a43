import { formatBytes } from "../../messages/format";
import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";
import { LabelValue } from "../parts/LabelValue";
import { ReadyBar } from "../parts/ReadyBar";

export function InstallationReadyCard({ state, controller }: CardProps<"INSTALLATION_READY">) {
  const { preflight, destination } = state;
  return (
    <Card kind="success">
      <Kicker icon="storage">DESTINO CONFIRMADO</Kicker>
      <h2>No necesitás el doble de espacio.</h2>
      <p>
        KestDownloader escribe una sola copia en el destino elegido. Reservamos un margen pequeño para verificar y
        finalizar la entrega de forma segura.
      </p>
      <LabelValue
        className="rights-grid space-summary"
        items={[
          ["Tamaño final del pack", formatBytes(preflight.requiredBytes)],
          ["Margen para verificar", formatBytes(preflight.safetyMarginBytes)],
          ["Espacio disponible", formatBytes(preflight.availableBytes)],
        ]}
      />
      <ReadyBar>
        Destino: {destination} · {preflight.filesystem}. Para continuar se necesitan{" "}
        {formatBytes(preflight.remainingBytes)} adicionales más el margen.
      </ReadyBar>
      <ErrorBanner code={state.errorCode} />
      <ActionButton kind="primary" icon="play_arrow" onClick={controller.startDownload}>
        Iniciar descarga segura
      </ActionButton>
    </Card>
  );
}
