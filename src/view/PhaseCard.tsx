import type { DownloaderController } from "../controller/controller";
import type { ViewState } from "../controller/state";
import { BUSY_CARDS } from "./busyCards";
import { UpdateAvailableCard } from "./change/UpdateAvailableCard";
import { UpdateCurrentCard } from "./change/UpdateCurrentCard";
import { UpdateReadyCard } from "./change/UpdateReadyCard";
import { UpdateRecoveryCard } from "./change/UpdateRecoveryCard";
import { UpgradeCard } from "./change/UpgradeCard";
import { AuthenticatedCard } from "./installation/AuthenticatedCard";
import { CompleteCard } from "./installation/CompleteCard";
import { DownloadReadyCard } from "./installation/DownloadReadyCard";
import { InstallationReadyCard } from "./installation/InstallationReadyCard";
import { LocalInstallationCard } from "./installation/LocalInstallationCard";
import { TransferCard } from "./installation/TransferCard";
import { PaymentPendingCard } from "./offers/PaymentPendingCard";
import { UpgradeOffersCard } from "./offers/UpgradeOffersCard";
import { StatusCard } from "./parts/StatusCard";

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
      return <TransferCard live={state.live} download={state.download} />;
    case "INSTALLATION_COMPLETE":
      return <CompleteCard progress={state.progress} />;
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
