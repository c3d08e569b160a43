export const INSTALLATION_STATUSES = ["TRANSFERRING", "INSTALLED_LOCAL", "CONFIRMED"] as const;
export type InstallationStatus = (typeof INSTALLATION_STATUSES)[number];

export const PROGRESS_STATUSES = ["ACTIVE", "TRANSFERRED", "PREPARED_LOCAL", "INSTALLED_LOCAL", "COMPLETED"] as const;
export type ProgressStatus = (typeof PROGRESS_STATUSES)[number];

export const TRANSFER_STAGES = ["preparing", "downloading", "verifying", "finalizing"] as const;
export type TransferStage = (typeof TRANSFER_STAGES)[number];

/** The saved download installation record; any further fields the host sent stay in it. */
export interface InstallationState {
  readonly sessionId: string;
  readonly releaseId: string;
  readonly manifestSha256: string;
  readonly destination: string;
  readonly status: InstallationStatus;
}

/** How far a delivery has come: objects and bytes, in all and verified. */
export interface Counters {
  readonly totalObjects: number;
  readonly totalBytes: number;
  readonly verifiedObjects: number;
  readonly verifiedBytes: number;
}

export interface ResolvedDownload extends Counters {
  readonly sessionId: string;
  readonly releaseId: string;
  readonly editionId: string;
  readonly version: string;
}

export const PREFLIGHT_STATES = ["FRESH", "RESUME"] as const;
export const FILE_SYSTEMS = ["NTFS", "EXFAT"] as const;
export const CURRENCIES = ["ARS", "USD"] as const;

export interface PreflightReport {
  readonly state: (typeof PREFLIGHT_STATES)[number];
  readonly requiredBytes: number;
  readonly reusableBytes: number;
  readonly remainingBytes: number;
  readonly safetyMarginBytes: number;
  readonly availableBytes: number;
  readonly filesystem: (typeof FILE_SYSTEMS)[number];
}

export interface DownloadProgress extends Counters {
  readonly sessionId: string;
  readonly status: ProgressStatus;
}

export interface TransferProgress {
  readonly stage: string;
  readonly step?: string;
  readonly receivedBytes: number;
  readonly totalBytes: number;
  readonly totalObjects: number;
}

export interface UpdateAvailable {
  readonly status: "AVAILABLE";
  readonly sessionId: string;
  readonly version: string;
  readonly newFiles: number;
  readonly modifiedFiles: number;
  readonly deletedFiles: number;
  readonly downloadBytes: number;
  readonly collisionBackups: number;
}

export interface UpToDate {
  readonly status: "UP_TO_DATE";
  readonly version: string;
}

export type UpdateCheckResult = UpToDate | UpdateAvailable;
export type UpgradeCheckResult = { readonly status: "PENDING" } | UpdateAvailable;

export interface EditionUpgradeOffer {
  readonly offerId: string;
  readonly targetEditionId: string;
  readonly targetEditionName: string;
  readonly amountMinor: number;
  readonly currencyCode: (typeof CURRENCIES)[number];
  readonly regionCode: string;
}
