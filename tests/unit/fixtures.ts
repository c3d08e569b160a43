import type {
  DownloadProgress,
  EditionUpgradeOffer,
  InstallationState,
  PreflightReport,
  ResolvedDownload,
  UpdateAvailable,
} from "../../src/bridge/types";

export const SESSION = "3f2a6c1e-8b4d-4c7a-9e1f-2a3b4c5d6e7f";
export const OTHER_SESSION = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
export const RELEASE = "9a8b7c6d-5e4f-4a3b-b2c1-d0e9f8a7b6c5";
export const EDITION = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
export const OFFER = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
export const DIGEST = "a".repeat(64);

export const installation = (status: InstallationState["status"], sessionId = SESSION): InstallationState => ({
  sessionId,
  releaseId: RELEASE,
  manifestSha256: DIGEST,
  destination: "/home/player/Games/Kestrune",
  status,
});

export const resolved: ResolvedDownload = {
  sessionId: SESSION,
  releaseId: RELEASE,
  editionId: EDITION,
  version: "1.4.2",
  totalObjects: 3120,
  totalBytes: 288_358_400,
  verifiedObjects: 0,
  verifiedBytes: 0,
};

export const preflight: PreflightReport = {
  state: "FRESH",
  requiredBytes: 288_358_400,
  reusableBytes: 0,
  remainingBytes: 288_358_400,
  safetyMarginBytes: 268_435_456,
  availableBytes: 10_000_000_000,
  filesystem: "NTFS",
};

export const progress = (status: DownloadProgress["status"], sessionId = SESSION): DownloadProgress => ({
  sessionId,
  status,
  totalObjects: 3120,
  totalBytes: 288_358_400,
  verifiedObjects: 3120,
  verifiedBytes: 288_358_400,
});

export const available = (sessionId = SESSION): UpdateAvailable => ({
  status: "AVAILABLE",
  sessionId,
  version: "1.5.0",
  newFiles: 12,
  modifiedFiles: 1234,
  deletedFiles: 3,
  downloadBytes: 52_428_800,
  collisionBackups: 0,
});

export const offer = (offerId = OFFER): EditionUpgradeOffer => ({
  offerId,
  targetEditionId: EDITION,
  targetEditionName: "Edición Deluxe",
  amountMinor: 150000,
  currencyCode: "ARS",
  regionCode: "AR",
});
