import type { DownloaderController } from "../controller/controller";
import type { StateOf, ViewState } from "../controller/state";
import type { UpdateAvailable } from "../bridge/types";
import { formatBytes, formatCount, formatMoney } from "../messages/format";
import { transferStageText } from "../messages/messages";
import { SYSTEM_NAME } from "../platform";
import {
  ActionButton,
  BusyFrame,
  Card,
  ErrorBanner,
  Kicker,
  LabelValue,
  ReadyBar,
  ReturnButton,
  StatusCard,
  SuccessIcon,
  WarningBanner,
} from "./parts";

type Props<P extends ViewState["phase"]> = { state: StateOf<P>; controller: DownloaderController };

const BUSY_CARDS: Partial<Record<ViewState["phase"], { title: string; description?: string }>> = {
  BOOTSTRAPPING: { title: "Restaurando tu sesión" },
  RESOLVING_DOWNLOAD: { title: "Preparando tu entrega", description: "Validando release y manifiesto firmado por SHA-256…" },
  PREFLIGHTING_INSTALLATION: {
    title: "Comprobando el destino",
    description: "Validando espacio libre en disco, sistema de archivos y seguridad de rutas…",
  },
  RESTORING_INSTALLATION: {
    title: "Retomando tu instalación",
    description: "Verificando el journal local. Los archivos ya completos no vuelven a descargarse…",
  },
  UPDATE_CHECKING: {
    title: "Buscando actualizaciones",
    description: "Verificando la versión instalada contra el canal habilitado…",
  },
  UPDATE_PREPARING: {
    title: "Preparando la actualización",
    description: "Descargando sólo las diferencias y verificando cada objeto antes de tocar la instalación…",
  },
  UPDATE_APPLYING: {
    title: "Actualizando la instalación",
    description: "Aplicando el plan durable y verificando la evidencia final. No cierres la aplicación…",
  },
  UPGRADE_CHECKING: { title: "Buscando mejoras disponibles", description: "Validando la instalación confirmada…" },
  UPGRADE_PAYMENT_CHECKING: {
    title: "Verificando el pago",
    description: "Haciendo una única consulta segura. La aplicación no repite solicitudes en segundo plano.",
  },
  UPGRADE_PREPARING: {
    title: "Descargando la mejora",
    description: "Validando objetos, manifiestos y evidencia antes de confirmar el cambio de edición…",
  },
  UPGRADE_APPLYING: {
    title: "Aplicando la nueva edición",
    description: "Validando objetos, manifiestos y evidencia antes de confirmar el cambio de edición…",
  },
};

function AuthenticatedCard({ state, controller }: Props<"AUTHENTICATED">) {
  return (
    <Card kind="success">
      <SuccessIcon icon="verified" />
      <ErrorBanner code={state.errorCode} />
      <ReadyBar>Motor de descarga segura de alta velocidad disponible</ReadyBar>
      <ActionButton kind="primary" icon="cloud_download" onClick={controller.resolveDownload}>
        Preparar descarga
      </ActionButton>
    </Card>
  );
}

function DownloadReadyCard({ state, controller }: Props<"DOWNLOAD_READY">) {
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

function InstallationReadyCard({ state, controller }: Props<"INSTALLATION_READY">) {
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

export function TransferCard({ state }: { state: StateOf<"TRANSFERRING"> }) {
  const live = state.live as StateOf<"TRANSFERRING">["live"] | undefined;
  const download = state.download;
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

function CompleteCard({ state }: Props<"INSTALLATION_COMPLETE">) {
  const { progress } = state;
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

const SAVED_TEXT = {
  TRANSFERRING: {
    heading: "Tu descarga puede continuar.",
    paragraph: "Se reutilizarán los bytes verificados del staging seguro.",
    resume: "Reanudar descarga",
  },
  INSTALLED_LOCAL: {
    heading: "El contenido ya está instalado.",
    paragraph: "Sólo falta confirmar la evidencia con Kestrune; no se volverán a descargar archivos.",
    resume: "Reintentar confirmación",
  },
  CONFIRMED: {
    heading: "Instalación confirmada.",
    paragraph: "La entrega inicial quedó cerrada correctamente.",
    resume: undefined,
  },
} as const;

function LocalInstallationCard({ state, controller }: Props<"LOCAL_INSTALLATION">) {
  const { installation } = state;
  const text = SAVED_TEXT[installation.status];
  return (
    <Card kind="success">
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
      {text.resume ? (
        <ActionButton kind="primary" icon="play_arrow" onClick={controller.resumeStoredInstallation}>
          {text.resume}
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

function UpdateCurrentCard({ state, controller }: Props<"UPDATE_CURRENT">) {
  return (
    <Card kind="success">
      <SuccessIcon icon="check_circle" />
      <Kicker icon="verified">VERSIÓN ACTUAL</Kicker>
      <h2>Kestrune {state.version} está al día.</h2>
      <p>No hay archivos nuevos para descargar en este momento.</p>
      <ActionButton kind="primary" icon="refresh" onClick={controller.checkUpdate}>
        Volver a comprobar
      </ActionButton>
      <ReturnButton controller={controller} />
    </Card>
  );
}

function UpdateStats({ update }: { update: UpdateAvailable }) {
  return (
    <LabelValue
      className="rights-grid update-stats"
      items={[
        ["Nuevos", formatCount(update.newFiles)],
        ["Modificados", formatCount(update.modifiedFiles)],
        ["Retirados", formatCount(update.deletedFiles)],
      ]}
    />
  );
}

function UpdateAvailableCard({ state, controller }: Props<"UPDATE_AVAILABLE">) {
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

function UpdateReadyCard({ state, controller }: Props<"UPDATE_READY">) {
  return (
    <Card kind="success">
      <Kicker icon="task_alt">ACTUALIZACIÓN VERIFICADA</Kicker>
      <h2>Kestrune {state.update.version} está lista.</h2>
      <p>
        Se verificaron {formatCount(state.progress?.verifiedObjects ?? 0)} objetos. El siguiente paso aplica el cambio
        mediante un journal recuperable.
      </p>
      <ReadyBar>Si {SYSTEM_NAME} interrumpe la operación, el Downloader puede retomarla</ReadyBar>
      <ErrorBanner code={state.errorCode} />
      <ActionButton kind="primary" icon="install_desktop" onClick={controller.applyUpdate}>
        Aplicar actualización
      </ActionButton>
    </Card>
  );
}

function UpdateRecoveryCard({ state, controller }: Props<"UPDATE_RECOVERY">) {
  return (
    <Card kind="recovery">
      <Kicker icon="healing">RECUPERACIÓN SEGURA</Kicker>
      <h2>El contenido local cambió, pero falta cerrar la operación.</h2>
      <p>
        Tus archivos están protegidos por el journal local. Podés reintentar la aplicación sin volver a descargar, o
        restaurar la versión anterior mientras el servidor lo permita.
      </p>
      <ErrorBanner code={state.errorCode} />
      <div className="action-stack">
        <ActionButton kind="primary" icon="refresh" onClick={controller.applyUpdate}>
          Reintentar sin descargar
        </ActionButton>
        <ActionButton kind="secondary" icon="history" onClick={controller.rollbackUpdate}>
          Restaurar versión anterior
        </ActionButton>
      </div>
    </Card>
  );
}

function UpgradeOffersCard({
  state,
  controller,
}: {
  state: StateOf<"UPGRADE_OFFERS"> | StateOf<"UPGRADE_OPENING">;
  controller: DownloaderController;
}) {
  const opening = state.phase === "UPGRADE_OPENING";
  const hasOffers = state.offers.length > 0;
  const checkoutOpened = state.phase === "UPGRADE_OFFERS" && state.checkoutOpened === true;
  const errorCode = state.phase === "UPGRADE_OFFERS" ? state.errorCode : undefined;
  return (
    <Card kind="success">
      <Kicker icon="workspace_premium">MEJORAS DE EDICIÓN</Kicker>
      <h2>{hasOffers ? "Elegí cómo ampliar Kestrune." : "No hay mejoras disponibles."}</h2>
      <p>
        {hasOffers
          ? "El pago se completa en el navegador oficial."
          : "Tu edición ya está al máximo disponible para este mercado o todavía no hay una oferta publicada."}
      </p>
      {checkoutOpened ? (
        <>
          <ReadyBar>Checkout abierto en tu navegador</ReadyBar>
          <ActionButton kind="primary" icon="refresh" onClick={controller.refreshUpgrade}>
            Ya pagué, verificar una vez
          </ActionButton>
        </>
      ) : null}
      <ErrorBanner code={errorCode} />
      {hasOffers ? (
        <div className="upgrade-list">
          {state.offers.map((offer) => (
            <div className="upgrade-offer" key={offer.offerId}>
              <div className="upgrade-offer-name">
                <span className="upgrade-offer-caption">EDICIÓN DISPONIBLE</span>
                <strong>{offer.targetEditionName}</strong>
              </div>
              <span className="upgrade-offer-price">{formatMoney(offer.amountMinor, offer.currencyCode)}</span>
              <ActionButton
                kind="primary"
                icon="shopping_cart"
                disabled={opening}
                onClick={() => controller.openUpgradeCheckout(offer.offerId)}
              >
                {opening ? "Abriendo…" : "Mejorar edición"}
              </ActionButton>
            </div>
          ))}
        </div>
      ) : null}
      <ReturnButton controller={controller} />
    </Card>
  );
}

function PaymentPendingCard({ state, controller }: Props<"UPGRADE_PAYMENT_PENDING">) {
  return (
    <Card kind="success">
      <Kicker icon="schedule">PAGO EN CONFIRMACIÓN</Kicker>
      <h2>Todavía estamos esperando al proveedor.</h2>
      <p>
        No se concedió acceso anticipado. Esperá unos segundos y verificá manualmente; cada pulsación realiza una sola
        consulta.
      </p>
      <ErrorBanner code={state.errorCode} />
      <div className="action-row">
        <ActionButton kind="primary" icon="refresh" onClick={controller.refreshUpgrade}>
          Verificar nuevamente
        </ActionButton>
        <ReturnButton controller={controller} />
      </div>
    </Card>
  );
}

function UpgradeCard({
  state,
  controller,
}: {
  state: StateOf<"UPGRADE_AVAILABLE"> | StateOf<"UPGRADE_READY"> | StateOf<"UPGRADE_RECOVERY">;
  controller: DownloaderController;
}) {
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

/** Exactly one card for each phase. */
export function PhaseCard({ state, controller }: { state: ViewState; controller: DownloaderController }) {
  const busy = BUSY_CARDS[state.phase];
  if (busy) return <StatusCard title={busy.title} description={busy.description} />;
  switch (state.phase) {
    case "AUTHENTICATED":
      return <AuthenticatedCard state={state} controller={controller} />;
    case "DOWNLOAD_READY":
      return <DownloadReadyCard state={state} controller={controller} />;
    case "INSTALLATION_READY":
      return <InstallationReadyCard state={state} controller={controller} />;
    case "TRANSFERRING":
      return <TransferCard state={state} />;
    case "INSTALLATION_COMPLETE":
      return <CompleteCard state={state} controller={controller} />;
    case "LOCAL_INSTALLATION":
      return <LocalInstallationCard state={state} controller={controller} />;
    case "UPDATE_CURRENT":
      return <UpdateCurrentCard state={state} controller={controller} />;
    case "UPDATE_AVAILABLE":
      return <UpdateAvailableCard state={state} controller={controller} />;
    case "UPDATE_READY":
      return <UpdateReadyCard state={state} controller={controller} />;
    case "UPDATE_RECOVERY":
      return <UpdateRecoveryCard state={state} controller={controller} />;
    case "UPGRADE_OFFERS":
    case "UPGRADE_OPENING":
      return <UpgradeOffersCard state={state} controller={controller} />;
    case "UPGRADE_PAYMENT_PENDING":
      return <PaymentPendingCard state={state} controller={controller} />;
    case "UPGRADE_AVAILABLE":
    case "UPGRADE_READY":
    case "UPGRADE_RECOVERY":
      return <UpgradeCard state={state} controller={controller} />;
    default:
      return null;
  }
}
