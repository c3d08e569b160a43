import type { DownloadProgress } from "../../bridge/types";
import { formatBytes, formatCount } from "../../messages/format";
import { Card } from "../parts/Card";
import { Kicker } from "../parts/Kicker";
import { SuccessIcon } from "../parts/SuccessIcon";

export function CompleteCard({ progress }: { progress: DownloadProgress }) {
  const confirmed = progress.status === "COMPLETED";
  return (
    <Card kind="success">
      <SuccessIcon icon="celebration" />
      <Kicker icon="done_all">{confirmed ? "INSTALACIÓN CONFIRMADA" : "INSTALACIÓN LOCAL COMPLETA"}</Kicker>
      <h2>Contenido íntegro y listo.</h2>
      <p>
        Verificamos {formatCount(progress.verifiedObjects)} objetos y {formatBytes(progress.verifiedBytes)}.{" "}
        {confirmed
          ? "La entrega inicial quedó confirmada por Kestrune. ¡Que disfrutes la experiencia!"
          : "La API no respondió; la instalación está segura y la confirmación puede reintentarse sin descargar nuevamente."}
      </p>
    </Card>
  );
}
