import type {
  DownloadProgress,
  EditionUpgradeOffer,
  InstallationState,
  PreflightReport,
  ResolvedDownload,
  TransferProgress,
  UpdateAvailable,
} from "../bridge/types";

export const VIEW_PHASES = [
  "BOOTSTRAPPING",
  "AUTHENTICATED",
  "RESOLVING_DOWNLOAD",
  "DOWNLOAD_READY",
  "PREFLIGHTING_INSTALLATION",
  "INSTALLATION_READY",
  "TRANSFERRING",
  "INSTALLATION_COMPLETE",
  "LOCAL_INSTALLATION",
  "RESTORING_INSTALLATION",
  "FINISHING_ROLLBACK",
  "UPDATE_CHECKING",
  "UPDATE_CURRENT",
  "UPDATE_AVAILABLE",
  "UPDATE_PREPARING",
  "UPDATE_READY",
  "UPDATE_APPLYING",
  "UPDATE_RECOVERY",
  "UPGRADE_CHECKING",
  "UPGRADE_OFFERS",
  "UPGRADE_OPENING",
  "UPGRADE_PAYMENT_CHECKING",
  "UPGRADE_PAYMENT_PENDING",
  "UPGRADE_AVAILABLE",
  "UPGRADE_PREPARING",
  "UPGRADE_READY",
  "UPGRADE_APPLYING",
  "UPGRADE_RECOVERY",
] as const;

export type ViewPhase = (typeof VIEW_PHASES)[number];

interface Failure {
  readonly errorCode?: string;
}
interface Saved {
  readonly installation: InstallationState;
}
interface WithUpdate extends Saved {
  readonly update: UpdateAvailable;
}
interface WithUpgrade extends Saved {
  readonly upgrade: UpdateAvailable;
}
interface WithOffers extends Saved {
  readonly offers: readonly EditionUpgradeOffer[];
}

/** The page's whole state: one record per change, tagged by its phase. */
export type ViewState =
  | { readonly phase: "BOOTSTRAPPING" }
  | ({ readonly phase: "AUTHENTICATED" } & Failure)
  | { readonly phase: "RESOLVING_DOWNLOAD" }
  | ({ readonly phase: "DOWNLOAD_READY"; readonly download: ResolvedDownload } & Failure)
  | { readonly phase: "PREFLIGHTING_INSTALLATION"; readonly download: ResolvedDownload; readonly destination: string }
  | ({
      readonly phase: "INSTALLATION_READY";
      readonly download: ResolvedDownload;
      readonly destination: string;
      readonly preflight: PreflightReport;
    } & Failure)
  | {
      readonly phase: "TRANSFERRING";
      readonly destination: string;
      readonly live: TransferProgress;
      readonly download?: ResolvedDownload;
    }
  | { readonly phase: "INSTALLATION_COMPLETE"; readonly progress: DownloadProgress }
  // `unfinishedRollback`: a rollback stopped half-way, so the files are of
  // neither release and the record cannot be confirmed until it ends.
  | ({ readonly phase: "LOCAL_INSTALLATION"; readonly unfinishedRollback?: true } & Saved & Failure)
  | ({ readonly phase: "RESTORING_INSTALLATION" } & Saved)
  | ({ readonly phase: "FINISHING_ROLLBACK" } & Saved)
  | ({ readonly phase: "UPDATE_CHECKING" } & Saved)
  | ({ readonly phase: "UPDATE_CURRENT"; readonly version: string } & Saved)
  | ({ readonly phase: "UPDATE_AVAILABLE" } & WithUpdate & Failure)
  | ({ readonly phase: "UPDATE_PREPARING" } & WithUpdate)
  | ({ readonly phase: "UPDATE_READY"; readonly progress?: DownloadProgress } & WithUpdate & Failure)
  | ({ readonly phase: "UPDATE_APPLYING" } & WithUpdate)
  | ({ readonly phase: "UPDATE_RECOVERY"; readonly progress?: DownloadProgress; readonly errorCode: string } & WithUpdate)
  | ({ readonly phase: "UPGRADE_CHECKING" } & Saved)
  | ({ readonly phase: "UPGRADE_OFFERS"; readonly checkoutOpened?: true } & WithOffers & Failure)
  | ({ readonly phase: "UPGRADE_OPENING" } & WithOffers)
  | ({ readonly phase: "UPGRADE_PAYMENT_CHECKING" } & WithOffers)
  | ({ readonly phase: "UPGRADE_PAYMENT_PENDING" } & WithOffers & Failure)
  | ({ readonly phase: "UPGRADE_AVAILABLE" } & WithUpgrade & Failure)
  | ({ readonly phase: "UPGRADE_PREPARING" } & WithUpgrade)
  | ({ readonly phase: "UPGRADE_READY"; readonly progress?: DownloadProgress } & WithUpgrade & Failure)
  | ({ readonly phase: "UPGRADE_APPLYING" } & WithUpgrade)
  | ({ readonly phase: "UPGRADE_RECOVERY"; readonly progress?: DownloadProgress; readonly errorCode: string } & WithUpgrade);

export type StateOf<P extends ViewPhase> = Extract<ViewState, { phase: P }>;

export const ACTIONS = [
  "resolveDownload",
  "chooseDestination",
  "prepareInstallation",
  "startDownload",
  "resumeStoredInstallation",
  "finishRollback",
  "rebindInstallation",
  "checkUpdate",
  "prepareUpdate",
  "applyUpdate",
  "rollbackUpdate",
  "checkUpgrades",
  "openUpgradeCheckout",
  "refreshUpgrade",
  "prepareUpgrade",
  "applyUpgrade",
  "rollbackUpgrade",
  "returnToInstallation",
] as const;

export type ActionName = (typeof ACTIONS)[number];

/** `true`, or a further condition on the state (and the action's argument). */
type Admission = true | ((state: ViewState, argument?: string) => boolean);

const confirmed = (state: ViewState) => "installation" in state && state.installation.status === "CONFIRMED";
const rollbackUnfinished = (state: ViewState) => "unfinishedRollback" in state && state.unfinishedRollback === true;

/** Which phases admit each action. Busy phases admit none. */
export const GUARDS = {
  resolveDownload: { AUTHENTICATED: true },
  chooseDestination: { DOWNLOAD_READY: true, LOCAL_INSTALLATION: true },
  prepareInstallation: { DOWNLOAD_READY: true },
  startDownload: { INSTALLATION_READY: true },
  // Until the cut rollback ends, a confirmation could only be refused again.
  resumeStoredInstallation: { LOCAL_INSTALLATION: (state) => !rollbackUnfinished(state) },
  finishRollback: {
    LOCAL_INSTALLATION: (state) =>
      rollbackUnfinished(state) && "installation" in state && state.installation.status === "INSTALLED_LOCAL",
  },
  rebindInstallation: { LOCAL_INSTALLATION: true },
  checkUpdate: { LOCAL_INSTALLATION: confirmed, UPDATE_CURRENT: true },
  prepareUpdate: { UPDATE_AVAILABLE: true },
  applyUpdate: { UPDATE_READY: true, UPDATE_RECOVERY: true },
  rollbackUpdate: { UPDATE_RECOVERY: true },
  checkUpgrades: { LOCAL_INSTALLATION: confirmed },
  openUpgradeCheckout: {
    UPGRADE_OFFERS: (state, offerId) => "offers" in state && state.offers.some((offer) => offer.offerId === offerId),
  },
  refreshUpgrade: {
    UPGRADE_OFFERS: (state) => "checkoutOpened" in state && state.checkoutOpened === true,
    UPGRADE_PAYMENT_PENDING: true,
  },
  prepareUpgrade: { UPGRADE_AVAILABLE: true },
  applyUpgrade: { UPGRADE_READY: true, UPGRADE_RECOVERY: true },
  rollbackUpgrade: { UPGRADE_RECOVERY: true },
  // Also from an update the user does not want now, so that the installation
  // card, and with it the edition upgrades, stays within reach.
  returnToInstallation: {
    UPDATE_CURRENT: true,
    UPDATE_AVAILABLE: true,
    UPGRADE_OFFERS: true,
    UPGRADE_PAYMENT_PENDING: true,
  },
} as const satisfies { readonly [A in ActionName]: Partial<Record<ViewPhase, Admission>> };

/** The states in which an action may start: those of the phases its guard names (of each action named). */
export type AdmittedState<A extends ActionName> = A extends ActionName
  ? StateOf<Extract<keyof (typeof GUARDS)[A], ViewPhase>>
  : never;

export function admits<A extends ActionName>(action: A, state: ViewState, argument?: string): state is AdmittedState<A> {
  const guard: Partial<Record<ViewPhase, Admission>> = GUARDS[action];
  const admission = guard[state.phase];
  return admission === true || (admission !== undefined && admission(state, argument));
}
