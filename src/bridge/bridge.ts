import type { FolderDialogOptions, HostEventRecord } from "../host/transport";
import {
  isRecord,
  isUuidV4,
  pageError,
  parseDownloadProgress,
  parseInstallationState,
  parsePreflightReport,
  parseResolvedDownload,
  parseTransferProgress,
  parseUpdateCheck,
  parseUpgradeCheck,
  parseUpgradeOffers,
  requireInstallationState,
} from "./checks";
import type {
  DownloadProgress,
  EditionUpgradeOffer,
  InstallationState,
  PreflightReport,
  ResolvedDownload,
  TransferProgress,
  UpdateCheckResult,
  UpgradeCheckResult,
} from "./types";

export const TRANSFER_PROGRESS_EVENT = "downloader-transfer-progress";
export const DIRECTORY_PICKER_UNAVAILABLE = "DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE";
export const UPGRADE_OFFER_INVALID = "DOWNLOADER_UPGRADE_OFFER_INVALID";
export const UNAVAILABLE = "DOWNLOADER_UNAVAILABLE";
export const FOLDER_DIALOG_TITLE = "Elegí la carpeta de Kestrune";

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
export type ListenEvent = (event: string, handler: (record: HostEventRecord) => void) => Promise<() => void>;
export type OpenFolderDialog = (options: FolderDialogOptions) => Promise<unknown>;

/** The page's only door to the back-end: one method per command, each answer checked. */
export interface DownloaderBridge {
  installationState(): Promise<InstallationState | null>;
  confirmInstallation(): Promise<InstallationState>;
  rebindInstallation(destination: string): Promise<InstallationState>;
  pickDirectory(): Promise<string | null>;
  resolveDownload(): Promise<ResolvedDownload>;
  preflightInstallation(destination: string): Promise<PreflightReport>;
  startDownload(destination: string): Promise<DownloadProgress>;
  subscribeTransferProgress(handler: (progress: TransferProgress) => void): Promise<() => void>;
  checkUpdate(): Promise<UpdateCheckResult>;
  prepareUpdate(): Promise<DownloadProgress>;
  applyUpdate(sessionId: string): Promise<InstallationState>;
  rollbackUpdate(sessionId: string): Promise<InstallationState>;
  listUpgradeOffers(): Promise<EditionUpgradeOffer[]>;
  openUpgradeCheckout(offerId: string): Promise<void>;
  checkUpgrade(): Promise<UpgradeCheckResult>;
  prepareUpgrade(): Promise<DownloadProgress>;
  applyUpgrade(sessionId: string): Promise<InstallationState>;
  rollbackUpgrade(sessionId: string): Promise<InstallationState>;
}

export interface BridgeHost {
  invoke: Invoke;
  listenEvent?: ListenEvent;
  openFolderDialog: OpenFolderDialog;
}

export function createBridge({ invoke, listenEvent, openFolderDialog }: BridgeHost): DownloaderBridge {
  const call = async <T>(command: string, args: Record<string, unknown>, check: (value: unknown) => T) =>
    check(await invoke(command, args));

  return {
    installationState: () => call("downloader_installation_state", {}, parseInstallationState),
    confirmInstallation: () => call("downloader_confirm_installation", {}, requireInstallationState),
    rebindInstallation: (destination) =>
      call("downloader_rebind_installation", { destination }, requireInstallationState),

    async pickDirectory() {
      let picked: unknown;
      try {
        picked = await openFolderDialog({ directory: true, multiple: false, title: FOLDER_DIALOG_TITLE });
      } catch {
        throw pageError(DIRECTORY_PICKER_UNAVAILABLE);
      }
      if (picked === null) return null;
      if (typeof picked !== "string" || picked.trim() === "") throw pageError(DIRECTORY_PICKER_UNAVAILABLE);
      return picked;
    },

    resolveDownload: () => call("downloader_resolve_download", {}, parseResolvedDownload),
    preflightInstallation: (destination) =>
      call("downloader_preflight_installation", { destination }, parsePreflightReport),
    startDownload: (destination) => call("downloader_start_download", { destination }, parseDownloadProgress),

    async subscribeTransferProgress(handler) {
      if (!listenEvent) return () => {};
      return listenEvent(TRANSFER_PROGRESS_EVENT, (record) => {
        let progress: TransferProgress;
        try {
          progress = parseTransferProgress(isRecord(record) ? record.payload : undefined);
        } catch {
          return; // a payload of another shape is dropped, and only that one
        }
        handler(progress);
      });
    },

    checkUpdate: () => call("downloader_check_update", {}, parseUpdateCheck),
    prepareUpdate: () => call("downloader_prepare_update", {}, parseDownloadProgress),
    applyUpdate: (sessionId) => call("downloader_apply_update", { sessionId }, requireInstallationState),
    rollbackUpdate: (sessionId) => call("downloader_rollback_update", { sessionId }, requireInstallationState),
    listUpgradeOffers: () => call("downloader_list_upgrade_offers", {}, parseUpgradeOffers),

    async openUpgradeCheckout(offerId) {
      if (!isUuidV4(offerId)) throw pageError(UPGRADE_OFFER_INVALID);
      await invoke("downloader_open_upgrade_checkout", { offerId });
    },

    checkUpgrade: () => call("downloader_check_upgrade", {}, parseUpgradeCheck),
    prepareUpgrade: () => call("downloader_prepare_upgrade", {}, parseDownloadProgress),
    applyUpgrade: (sessionId) => call("downloader_apply_upgrade", { sessionId }, requireInstallationState),
    rollbackUpgrade: (sessionId) => call("downloader_rollback_upgrade", { sessionId }, requireInstallationState),
  };
}

const MAX_CODE_LENGTH = 80;

/** Turns any failure that reaches the controller into one error-code text. */
export function errorCodeOf(failure: unknown): string {
  if (typeof failure === "string" && failure.length <= MAX_CODE_LENGTH) return failure;
  if (failure instanceof Error && typeof failure.message === "string" && failure.message.length <= MAX_CODE_LENGTH) {
    return failure.message;
  }
  return UNAVAILABLE;
}
