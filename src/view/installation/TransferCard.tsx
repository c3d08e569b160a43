import type { ResolvedDownload, TransferProgress } from "../../bridge/types";
import { formatBytes, formatCount } from "../../messages/format";
import { transferStageText } from "../../messages/messages";
import { BusyFrame } from "../parts/BusyFrame";

/**
 * The live card of a transfer. `live` is the last progress record (the card
 * also reads well before there is one); `download` is there only in a first
 * installation, where the resolved size is known before any event.
 */
export function TransferCard({ live, download }: { live?: TransferProgress; download?: ResolvedDownload }) {
  const liveTotal = live?.totalBytes ?? 0;
  const downloadTotal = download?.totalBytes ?? 0;
  const barMax = liveTotal !== 0 ? liveTotal : downloadTotal !== 0 ? downloadTotal : 1;
  const preparing = live?.stage === "preparing";
  const received = live?.receivedBytes ?? 0;
  const percent = Math.min(100, Math.round((received * 100) / (liveTotal === 0 ? 1 : liveTotal)));
  return (
    <BusyFrame variant="transfer-card" icon="cloud_download" kicker="ENTREGA EN CURSO" copyClass="transfer-copy">
      <h2>{live ? transferStageText(live.stage, live.step) : "Preparando la transferencia"}</h2>
      <p>
        {download
          ? `${formatCount(download.totalObjects)} objetos · ${formatBytes(download.totalBytes)} en total.`
          : "Midiendo el paquete firmado…"}
      </p>
      <div className="transfer-progress" role="group" aria-label="Progreso de descarga">
        <progress max={barMax} value={preparing || !live ? undefined : received} />
        <div className="transfer-progress-detail">
          <span>
            {liveTotal === 0 && downloadTotal === 0
              ? "Tamaño aún no disponible."
              : `${formatBytes(received)} de ${formatBytes(barMax)}`}
          </span>
          <span>
            {!live
              ? "Esperando el primer bloque…"
              : preparing
                ? "Preparación: aún no se transfirieron bytes."
                : `${percent}% escrito`}
          </span>
        </div>
      </div>
      <p className="transfer-hint">
        Lo descargado todavía no está verificado. Podés reanudar si se interrumpe; no cierres la app mientras haya
        actividad de disco.
      </p>
    </BusyFrame>
  );
}
