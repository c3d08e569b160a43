import { formatBytes, formatCount } from "../../messages/format";
import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";
import { ReadyBar } from "../parts/ReadyBar";

export function DownloadReadyCard({ state, controller }: CardProps<"DOWNLOAD_READY">) {
  const { download } = state;
  return (
    <Card kind="success">
      <Kicker icon="download_for_offline">DESCARGA PREPARADA</Kicker>
      <h2>Kestrune {download.version}</h2>
      <p>
        {formatCount(download.totalObjects)} objetos · {formatBytes(download.totalBytes)}. Se descargan directamente
        desde la red privada de alta velocidad.
      </p>
      <ReadyBar>Reanudación inteligente y verificación criptográfica SHA-256 activas</ReadyBar>
      <ErrorBanner code={state.errorCode} />
      <p id="installation-destination-help" className="destination-help">
        Elegí una carpeta nueva o vacía para el contenido. No selecciones la carpeta desde la que ejecutás Downloader.
      </p>
      <ActionButton
        kind="primary"
        icon="folder_open"
        describedBy="installation-destination-help"
        onClick={controller.chooseDestination}
      >
        Elegir carpeta de instalación
      </ActionButton>
    </Card>
  );
}
