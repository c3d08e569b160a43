// Every answer of the host is checked against a fixed shape before the
// controller sees it; an answer of any other shape is the page's own failure.
import {
  INSTALLATION_STATUSES,
  PROGRESS_STATUSES,
  TRANSFER_STAGES,
  type DownloadProgress,
  type EditionUpgradeOffer,
  type InstallationState,
  type PreflightReport,
  type ResolvedDownload,
  type TransferProgress,
  type UpdateAvailable,
  type UpdateCheckResult,
  type UpgradeCheckResult,
} from "./types";

export const RESPONSE_INVALID = "DOWNLOADER_RUNTIME_RESPONSE_INVALID";

/** A failure the page raises itself: an error value whose message is the code. */
export function pageError(code: string): Error {
  return new Error(code);
}

type Fields = Record<string, unknown>;

/** JSON objects and arrays: anything but null, a text, a number or a truth value. */
export function isRecord(value: unknown): value is Fields {
  return typeof value === "object" && value !== null;
}

const isText = (value: unknown): value is string => typeof value === "string";
const isBlank = (value: string) => value.trim() === "";

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const DIGEST = /^[a-f0-9]{64}$/;
const REGION = /^[A-Z]{2}$/;

export function isUuidV4(value: unknown): value is string {
  return isText(value) && UUID_V4.test(value);
}

const isDigest = (value: unknown): value is string => isText(value) && DIGEST.test(value);

export function isCount(value: unknown): value is number {
  return Number.isSafeInteger(value) && (value as number) >= 0;
}

function hasValidCounters(record: Fields): boolean {
  const { totalObjects, totalBytes, verifiedObjects, verifiedBytes } = record;
  return (
    isCount(totalObjects) &&
    isCount(totalBytes) &&
    isCount(verifiedObjects) &&
    isCount(verifiedBytes) &&
    verifiedObjects <= totalObjects &&
    verifiedBytes <= totalBytes
  );
}

/**
 * Status and stage values are compared by their text form, so the host's
 * serialisation details do not matter; the value handed on is always the
 * matched text itself, never the raw value (an array such as ["ACTIVE"] has
 * the text form "ACTIVE" but must not travel further as an array).
 */
function matchText<T extends string>(value: unknown, allowed: readonly T[]): T | undefined {
  if (value === undefined) return undefined;
  let text: string;
  try {
    text = String(value);
  } catch {
    return undefined;
  }
  return allowed.find((candidate) => candidate === text);
}

function refuse(): never {
  throw pageError(RESPONSE_INVALID);
}

function checkInstallationState(value: Fields): InstallationState {
  const status = matchText(value.status, INSTALLATION_STATUSES);
  const { sessionId, releaseId, manifestSha256, destination } = value;
  if (
    !status ||
    !isUuidV4(sessionId) ||
    !isUuidV4(releaseId) ||
    !isDigest(manifestSha256) ||
    !isText(destination) ||
    destination.length < 1 ||
    destination.length > 1024
  ) {
    refuse();
  }
  return { ...value, status } as unknown as InstallationState;
}

export function parseInstallationState(value: unknown): InstallationState | null {
  if (value === null) return null;
  if (!isRecord(value)) refuse();
  return checkInstallationState(value);
}

export function requireInstallationState(value: unknown): InstallationState {
  if (!isRecord(value)) refuse();
  return checkInstallationState(value);
}

export function parseResolvedDownload(value: unknown): ResolvedDownload {
  if (!isRecord(value)) refuse();
  const { sessionId, releaseId, editionId, version } = value;
  if (!isUuidV4(sessionId) || !isUuidV4(releaseId) || !isUuidV4(editionId) || !isText(version) || !hasValidCounters(value)) {
    refuse();
  }
  const v = value as unknown as ResolvedDownload;
  return {
    sessionId: v.sessionId,
    releaseId: v.releaseId,
    editionId: v.editionId,
    version: v.version,
    totalObjects: v.totalObjects,
    totalBytes: v.totalBytes,
    verifiedObjects: v.verifiedObjects,
    verifiedBytes: v.verifiedBytes,
  };
}

export function parsePreflightReport(value: unknown): PreflightReport {
  if (!isRecord(value)) refuse();
  const { state, filesystem, requiredBytes, reusableBytes, remainingBytes, safetyMarginBytes, availableBytes } = value;
  if (
    (state !== "FRESH" && state !== "RESUME") ||
    (filesystem !== "NTFS" && filesystem !== "EXFAT") ||
    !isCount(requiredBytes) ||
    !isCount(reusableBytes) ||
    !isCount(remainingBytes) ||
    !isCount(safetyMarginBytes) ||
    !Number.isSafeInteger(availableBytes)
  ) {
    refuse();
  }
  // Sums of safe integers can pass 2^53, where Number addition rounds; BigInt keeps them exact.
  const big = BigInt;
  if (big(reusableBytes) + big(remainingBytes) !== big(requiredBytes)) refuse();
  if (big(availableBytes as number) < big(remainingBytes) + big(safetyMarginBytes)) refuse();
  return value as unknown as PreflightReport;
}

export function parseDownloadProgress(value: unknown): DownloadProgress {
  if (!isRecord(value)) refuse();
  const status = matchText(value.status, PROGRESS_STATUSES);
  if (!status || !isUuidV4(value.sessionId) || !hasValidCounters(value)) refuse();
  const v = value as unknown as DownloadProgress;
  return {
    sessionId: v.sessionId,
    status,
    totalObjects: v.totalObjects,
    totalBytes: v.totalBytes,
    verifiedObjects: v.verifiedObjects,
    verifiedBytes: v.verifiedBytes,
  };
}

const isAmount = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0;

export function parseTransferProgress(value: unknown): TransferProgress {
  if (!isRecord(value)) refuse();
  const stage = matchText(value.stage, TRANSFER_STAGES);
  const { step, receivedBytes, totalBytes, totalObjects } = value;
  if (!stage || !isAmount(receivedBytes) || !isAmount(totalBytes) || !isAmount(totalObjects)) refuse();
  if (step !== undefined && !isText(step)) refuse();
  return step === undefined
    ? { stage, receivedBytes, totalBytes, totalObjects }
    : { stage, step, receivedBytes, totalBytes, totalObjects };
}

export function parseUpdateCheck(value: unknown): UpdateCheckResult {
  if (!isRecord(value)) refuse();
  const { version } = value;
  if (!isText(version) || isBlank(version)) refuse();
  const status = matchText(value.status, ["UP_TO_DATE", "AVAILABLE"] as const);
  if (status === "UP_TO_DATE") return { status, version };
  if (status !== "AVAILABLE") refuse();
  const { sessionId, newFiles, modifiedFiles, deletedFiles, downloadBytes, collisionBackups } = value;
  if (
    !isUuidV4(sessionId) ||
    !isCount(newFiles) ||
    !isCount(modifiedFiles) ||
    !isCount(deletedFiles) ||
    !isCount(downloadBytes) ||
    !isCount(collisionBackups)
  ) {
    refuse();
  }
  return { ...value, status } as unknown as UpdateAvailable;
}

export function parseUpgradeCheck(value: unknown): UpgradeCheckResult {
  if (isRecord(value) && matchText(value.status, ["PENDING"] as const)) return { status: "PENDING" };
  const result = parseUpdateCheck(value);
  if (result.status !== "AVAILABLE") refuse();
  return result;
}

export function parseUpgradeOffers(value: unknown): EditionUpgradeOffer[] {
  if (!Array.isArray(value)) refuse();
  for (const offer of value) {
    if (!isRecord(offer)) refuse();
    const { offerId, targetEditionId, targetEditionName, amountMinor, currencyCode, regionCode } = offer;
    if (
      !isUuidV4(offerId) ||
      !isUuidV4(targetEditionId) ||
      !isText(targetEditionName) ||
      isBlank(targetEditionName) ||
      !isCount(amountMinor) ||
      (currencyCode !== "ARS" && currencyCode !== "USD") ||
      !isText(regionCode) ||
      !REGION.test(regionCode)
    ) {
      refuse();
    }
  }
  return value as EditionUpgradeOffer[];
}
