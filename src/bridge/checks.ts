// Every answer of the host is checked against a fixed shape before the
// controller sees it; an answer of any other shape is the page's own failure.
// Each check builds the record it hands on from the fields it has checked,
// so what leaves here has the type it claims.
import {
  CURRENCIES,
  FILE_SYSTEMS,
  INSTALLATION_STATUSES,
  PREFLIGHT_STATES,
  PROGRESS_STATUSES,
  TRANSFER_STAGES,
  type Counters,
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
const MAX_DESTINATION = 1024;

export function isUuidV4(value: unknown): value is string {
  return isText(value) && UUID_V4.test(value);
}

const isDigest = (value: unknown): value is string => isText(value) && DIGEST.test(value);

const isSafeInteger = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value);

export function isCount(value: unknown): value is number {
  return isSafeInteger(value) && value >= 0;
}

/** A byte or object amount of a progress event: any finite number that is not negative. */
const isAmount = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0;

/** The value itself when it is one of the allowed texts, compared exactly. */
function exactly<T extends string>(value: unknown, allowed: readonly T[]): T | undefined {
  return allowed.find((candidate) => candidate === value);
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
    // eslint-disable-next-line @typescript-eslint/no-base-to-string -- the text form is what is compared
    text = String(value);
  } catch {
    return undefined;
  }
  return exactly(text, allowed);
}

function refuse(): never {
  throw pageError(RESPONSE_INVALID);
}

/** The four counters, whole and not negative, none verified beyond its total. */
function countersOf(record: Fields): Counters {
  const { totalObjects, totalBytes, verifiedObjects, verifiedBytes } = record;
  if (
    !isCount(totalObjects) ||
    !isCount(totalBytes) ||
    !isCount(verifiedObjects) ||
    !isCount(verifiedBytes) ||
    verifiedObjects > totalObjects ||
    verifiedBytes > totalBytes
  ) {
    refuse();
  }
  return { totalObjects, totalBytes, verifiedObjects, verifiedBytes };
}

/** The saved record; any further fields the host sent stay in it. */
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
    destination.length > MAX_DESTINATION
  ) {
    refuse();
  }
  return { ...value, sessionId, releaseId, manifestSha256, destination, status };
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

/** The identity and the counters; the manifest, its signature and the object list stay behind. */
export function parseResolvedDownload(value: unknown): ResolvedDownload {
  if (!isRecord(value)) refuse();
  const { sessionId, releaseId, editionId, version } = value;
  if (!isUuidV4(sessionId) || !isUuidV4(releaseId) || !isUuidV4(editionId) || !isText(version)) refuse();
  return { sessionId, releaseId, editionId, version, ...countersOf(value) };
}

export function parsePreflightReport(value: unknown): PreflightReport {
  if (!isRecord(value)) refuse();
  const state = exactly(value.state, PREFLIGHT_STATES);
  const filesystem = exactly(value.filesystem, FILE_SYSTEMS);
  const { requiredBytes, reusableBytes, remainingBytes, safetyMarginBytes, availableBytes } = value;
  if (
    !state ||
    !filesystem ||
    !isCount(requiredBytes) ||
    !isCount(reusableBytes) ||
    !isCount(remainingBytes) ||
    !isCount(safetyMarginBytes) ||
    !isSafeInteger(availableBytes)
  ) {
    refuse();
  }
  // Sums of safe integers can pass 2^53, where Number addition rounds; BigInt keeps them exact.
  const big = BigInt;
  if (big(reusableBytes) + big(remainingBytes) !== big(requiredBytes)) refuse();
  if (big(availableBytes) < big(remainingBytes) + big(safetyMarginBytes)) refuse();
  return {
    ...value,
    state,
    filesystem,
    requiredBytes,
    reusableBytes,
    remainingBytes,
    safetyMarginBytes,
    availableBytes,
  };
}

export function parseDownloadProgress(value: unknown): DownloadProgress {
  if (!isRecord(value)) refuse();
  const status = matchText(value.status, PROGRESS_STATUSES);
  const { sessionId } = value;
  if (!status || !isUuidV4(sessionId)) refuse();
  return { sessionId, status, ...countersOf(value) };
}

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
  return checkUpdateAvailable(value, version);
}

/** An available change, as received; any further fields stay in it. */
function checkUpdateAvailable(value: Fields, version: string): UpdateAvailable {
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
  return {
    ...value,
    status: "AVAILABLE",
    sessionId,
    version,
    newFiles,
    modifiedFiles,
    deletedFiles,
    downloadBytes,
    collisionBackups,
  };
}

export function parseUpgradeCheck(value: unknown): UpgradeCheckResult {
  if (isRecord(value) && matchText(value.status, ["PENDING"] as const)) return { status: "PENDING" };
  const result = parseUpdateCheck(value);
  if (result.status !== "AVAILABLE") refuse();
  return result;
}

/** One offer, as received; any further fields stay in it. */
function checkOffer(offer: unknown): EditionUpgradeOffer {
  if (!isRecord(offer)) refuse();
  const currencyCode = exactly(offer.currencyCode, CURRENCIES);
  const { offerId, targetEditionId, targetEditionName, amountMinor, regionCode } = offer;
  if (
    !isUuidV4(offerId) ||
    !isUuidV4(targetEditionId) ||
    !isText(targetEditionName) ||
    isBlank(targetEditionName) ||
    !isCount(amountMinor) ||
    !currencyCode ||
    !isText(regionCode) ||
    !REGION.test(regionCode)
  ) {
    refuse();
  }
  return { ...offer, offerId, targetEditionId, targetEditionName, amountMinor, currencyCode, regionCode };
}

/** The offers in the order received; one offer of another shape refuses the whole list. */
export function parseUpgradeOffers(value: unknown): EditionUpgradeOffer[] {
  if (!Array.isArray(value)) refuse();
  return value.map(checkOffer);
}
