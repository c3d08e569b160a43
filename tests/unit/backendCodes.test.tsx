// The error codes the back-end can answer, read from its own catalogue
// (desktop/src/common/errors.cpp), and what the page shows for each: the
// message of its row, or the generic sentence for the codes the page's table
// has no row for. Then every command of the saved installation's roads fails
// with each code it can give, and its card shows that banner.
import { readFileSync } from "node:fs";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { DownloaderController } from "../../src/controller/controller";
import type { ActionName, ViewState } from "../../src/controller/state";
import { ERROR_MESSAGES, GENERIC_MESSAGE } from "../../src/messages/messages";
import { DownloaderApp } from "../../src/view/App";
import { FakeBridge } from "./fakeBridge";
import { available, installation, OFFER, offer, progress } from "./fixtures";

const catalogue = readFileSync(new URL("../../desktop/src/common/errors.cpp", import.meta.url), "utf8");
/** Every code text of the back-end's tables: the quoted all-capital texts. */
const BACKEND_CODES = new Set([...catalogue.matchAll(/"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"/g)].map((m) => m[1]!));

/** The back-end's codes that the page's table has no row for: they show the generic sentence. */
const WITHOUT_ROW = [
  "DOWNLOADER_API_URL_REQUIRED",
  "DOWNLOADER_BROWSER_UNAVAILABLE",
  "DOWNLOADER_LOCAL_DATA_UNAVAILABLE",
  "DOWNLOADER_SESSION_INVALID",
  "DOWNLOADER_STATE_INVALID",
  "DOWNLOADER_UPGRADE_CURRENCY_INVALID",
  "DOWNLOADER_UPGRADE_REGION_INVALID",
  "DOWNLOAD_HEADER_FORBIDDEN",
  "DOWNLOAD_SESSION_STATE_INVALID",
  "DOWNLOAD_SIZE_MISMATCH",
  "DOWNLOAD_URL_FORBIDDEN",
  "INSTALLATION_MANIFEST_PATH_COLLISION",
  "INSTALLATION_MANIFEST_PATH_INVALID",
  "INSTALLATION_SIZE_OVERFLOW",
  "UPDATE_ALREADY_ROLLED_BACK",
  "UPDATE_BASE_EVIDENCE_INVALID",
  "UPDATE_CONFIRMED_INSTALLATION_REQUIRED",
  "UPDATE_EDITION_MISMATCH",
  "UPDATE_JOURNAL_MISMATCH",
  "UPDATE_MANIFEST_INVALID",
  "UPDATE_MANIFEST_PATH_COLLISION",
  "UPDATE_NOT_AVAILABLE",
  "UPDATE_ROLLBACK_UNSAFE",
  "UPGRADE_CONFIRMED_INSTALLATION_REQUIRED",
  "UPGRADE_EDITION_MISMATCH",
  "UPGRADE_NOT_AVAILABLE",
];

const expectedBanner = (code: string) => {
  const row = ERROR_MESSAGES.get(code);
  return WITHOUT_ROW.includes(code) ? GENERIC_MESSAGE : `${row} (${code})`;
};

describe("the back-end's error codes", () => {
  it("are read from its catalogue", () => {
    expect(BACKEND_CODES.size).toBe(61);
    for (const code of ["INSTALLATION_ROOT_INVALID", "DOWNLOAD_SESSION_STATE_INVALID", "UPGRADE_REMOTE_CONFIRMATION_FAILED"]) {
      expect(BACKEND_CODES.has(code)).toBe(true);
    }
  });

  it("each have a row in the page's table, except the listed ones, which have none", () => {
    const withRow = [...BACKEND_CODES].filter((code) => ERROR_MESSAGES.has(code)).sort();
    const withoutRow = [...BACKEND_CODES].filter((code) => !ERROR_MESSAGES.has(code)).sort();
    expect(withoutRow).toEqual([...WITHOUT_ROW].sort());
    expect(withRow.length).toBe(35);
  });
});

const confirmed = installation("CONFIRMED");
const update = available();
const prepared = progress("PREPARED_LOCAL");

const API = [
  "DOWNLOADER_AUTH_REQUIRED",
  "DOWNLOAD_ENTITLEMENT_UNAVAILABLE",
  "DOWNLOAD_RENEWAL_LIMIT_REACHED",
  "DOWNLOAD_API_UNAVAILABLE",
  "DOWNLOAD_API_RESPONSE_INVALID",
  "DOWNLOADER_MANIFEST_PUBLIC_KEY_INVALID",
  "DOWNLOAD_RELEASE_UNAVAILABLE",
];
const ANY = ["DOWNLOADER_RUNTIME_UNAVAILABLE", "DOWNLOADER_STATE_UNAVAILABLE", "DOWNLOADER_STATE_INVALID"];
const INSTALLED_MANIFEST = [
  "INSTALLATION_ROOT_INVALID",
  "INSTALLATION_MANIFEST_PATH_INVALID",
  "INSTALLATION_FILESYSTEM_UNSUPPORTED",
  "INSTALLATION_FILESYSTEM_UNAVAILABLE",
  "UPDATE_MANIFEST_INVALID",
  "UPDATE_MANIFEST_PATH_COLLISION",
  "UPDATE_BASE_EVIDENCE_INVALID",
  "UPDATE_BASE_CONTENT_INVALID",
  "UPDATE_JOURNAL_MISMATCH",
];
const TRANSFER = [
  "DOWNLOAD_GRANT_RENEWAL_LIMIT",
  "DOWNLOAD_URL_FORBIDDEN",
  "DOWNLOAD_HEADER_FORBIDDEN",
  "DOWNLOAD_OBJECT_FORBIDDEN",
  "DOWNLOAD_OBJECT_NOT_FOUND",
  "DOWNLOAD_RANGE_REJECTED",
  "DOWNLOAD_SIZE_MISMATCH",
  "DOWNLOAD_HASH_MISMATCH",
  "DOWNLOAD_TRANSFER_INTERRUPTED",
  "DOWNLOAD_LOCAL_IO_FAILED",
  "DOWNLOAD_CONTROL_PLANE_REJECTED",
  "DOWNLOAD_SESSION_STATE_INVALID",
];
const ROLLBACK = ["UPDATE_ROLLBACK_UNSAFE", "UPDATE_ALREADY_ROLLED_BACK", "UPDATE_JOURNAL_MISMATCH", "DOWNLOAD_LOCAL_IO_FAILED"];
const MARKET = ["DOWNLOADER_UPGRADE_REGION_INVALID", "DOWNLOADER_UPGRADE_CURRENCY_INVALID"];

type BridgeMethod = Parameters<FakeBridge["fail"]>[0];

interface Road {
  action: ActionName;
  /** How the test names the road, when its action has more than one. */
  name?: string;
  method: BridgeMethod;
  start: ViewState;
  codes: string[];
  /** Answers the road needs besides the failing call. */
  script?: (fake: FakeBridge) => void;
}

// A failed apply reads the record again; none is saved here, so the ready card shows the code.
const noRecord = (fake: FakeBridge) => fake.answer("installationState", null);

const unfinishedRollback: ViewState = {
  phase: "LOCAL_INSTALLATION",
  installation: installation("INSTALLED_LOCAL"),
  unfinishedRollback: true,
  errorCode: "INSTALLATION_PAYLOAD_INCOMPLETE",
};

const ROADS: Road[] = [
  {
    action: "resumeStoredInstallation",
    method: "confirmInstallation",
    start: { phase: "LOCAL_INSTALLATION", installation: installation("INSTALLED_LOCAL") },
    codes: [...ANY, "INSTALLATION_PAYLOAD_INCOMPLETE", "INSTALLATION_JOURNAL_MISMATCH", ...API],
  },
  {
    action: "finishRollback",
    name: "finishRollback (as an update)",
    method: "rollbackUpdate",
    start: unfinishedRollback,
    codes: [...ANY, ...ROLLBACK, ...API],
  },
  {
    action: "finishRollback",
    name: "finishRollback (as an upgrade)",
    method: "rollbackUpgrade",
    start: unfinishedRollback,
    codes: [...ANY, ...ROLLBACK, ...API],
    // The update's rollback finds no update of this record, so the upgrade's is asked.
    script: (fake) => fake.fail("rollbackUpdate", new Error("UPDATE_SESSION_MISMATCH")),
  },
  {
    action: "rebindInstallation",
    method: "rebindInstallation",
    start: { phase: "LOCAL_INSTALLATION", installation: installation("INSTALLED_LOCAL") },
    codes: [...ANY, "INSTALLATION_REBIND_NOT_ALLOWED", "INSTALLATION_JOURNAL_MISMATCH", ...INSTALLED_MANIFEST],
  },
  {
    action: "checkUpdate",
    method: "checkUpdate",
    start: { phase: "LOCAL_INSTALLATION", installation: confirmed },
    codes: [...ANY, "UPDATE_CONFIRMED_INSTALLATION_REQUIRED", "UPDATE_EDITION_MISMATCH", ...INSTALLED_MANIFEST, ...API],
  },
  {
    action: "prepareUpdate",
    method: "prepareUpdate",
    start: { phase: "UPDATE_AVAILABLE", installation: confirmed, update },
    codes: [...ANY, "UPDATE_NOT_AVAILABLE", "UPDATE_EDITION_MISMATCH", ...INSTALLED_MANIFEST, ...API, ...TRANSFER],
  },
  {
    action: "applyUpdate",
    method: "applyUpdate",
    start: { phase: "UPDATE_READY", installation: confirmed, update, progress: prepared },
    codes: [...ANY, "UPDATE_NOT_AVAILABLE", "UPDATE_SESSION_MISMATCH", ...INSTALLED_MANIFEST, ...API, "DOWNLOAD_LOCAL_IO_FAILED"],
    script: noRecord,
  },
  {
    action: "rollbackUpdate",
    method: "rollbackUpdate",
    start: { phase: "UPDATE_RECOVERY", installation: installation("INSTALLED_LOCAL"), update, errorCode: "DOWNLOAD_API_UNAVAILABLE" },
    codes: [...ANY, "UPDATE_ROLLBACK_NOT_ALLOWED", ...ROLLBACK, ...API],
  },
  {
    action: "checkUpgrades",
    method: "listUpgradeOffers",
    start: { phase: "LOCAL_INSTALLATION", installation: confirmed },
    codes: ["DOWNLOADER_RUNTIME_UNAVAILABLE", ...MARKET, ...API],
  },
  {
    action: "openUpgradeCheckout",
    method: "openUpgradeCheckout",
    start: { phase: "UPGRADE_OFFERS", installation: confirmed, offers: [offer()] },
    codes: ["DOWNLOADER_RUNTIME_UNAVAILABLE", ...MARKET, ...API, "DOWNLOADER_BROWSER_UNAVAILABLE"],
  },
  {
    action: "refreshUpgrade",
    method: "checkUpgrade",
    start: { phase: "UPGRADE_PAYMENT_PENDING", installation: confirmed, offers: [offer()] },
    codes: [...ANY, "UPGRADE_CONFIRMED_INSTALLATION_REQUIRED", "UPGRADE_EDITION_MISMATCH", ...INSTALLED_MANIFEST, ...API],
  },
  {
    action: "prepareUpgrade",
    method: "prepareUpgrade",
    start: { phase: "UPGRADE_AVAILABLE", installation: confirmed, upgrade: update },
    codes: [...ANY, "UPGRADE_NOT_AVAILABLE", "UPGRADE_EDITION_MISMATCH", ...INSTALLED_MANIFEST, ...API, ...TRANSFER],
  },
  {
    action: "applyUpgrade",
    method: "applyUpgrade",
    start: { phase: "UPGRADE_READY", installation: confirmed, upgrade: update, progress: prepared },
    codes: [...ANY, "UPGRADE_NOT_AVAILABLE", "UPGRADE_SESSION_MISMATCH", "UPGRADE_REMOTE_CONFIRMATION_FAILED", ...INSTALLED_MANIFEST, ...API],
    script: noRecord,
  },
  {
    action: "rollbackUpgrade",
    method: "rollbackUpgrade",
    start: { phase: "UPGRADE_RECOVERY", installation: installation("INSTALLED_LOCAL"), upgrade: update, errorCode: "UPGRADE_REMOTE_CONFIRMATION_FAILED" },
    codes: [...ANY, "UPGRADE_ROLLBACK_NOT_ALLOWED", ...ROLLBACK, ...API],
  },
];

const CASES = ROADS.flatMap((road) => road.codes.map((code) => [road.name ?? road.action, code, road] as const));

/** The banner's text in the rendered card: the message without its icon, entities decoded. */
function bannerText(state: ViewState): string | undefined {
  const controller = new DownloaderController(new FakeBridge().bridge);
  controller.setState(state);
  const html = renderToStaticMarkup(<DownloaderApp controller={controller} />);
  const found = /<div class="error-banner"[^>]*>.*?<span>(.*?)<\/span><\/div>/.exec(html);
  return found?.[1]?.replace(/&amp;/g, "&").replace(/&quot;/g, '"').replace(/&#x27;/g, "'");
}

describe("a failed command of the saved installation's roads", () => {
  it("names only codes the back-end has", () => {
    for (const road of ROADS) for (const code of road.codes) expect(BACKEND_CODES, `${road.name ?? road.action}: ${code}`).toContain(code);
  });

  it.each(CASES)("%s failing with %s shows its banner", async (_name, code, { action, ...road }) => {
    const fake = new FakeBridge();
    const controller = new DownloaderController(fake.bridge);
    controller.setState(road.start);
    fake.fail(road.method, new Error(code));
    road.script?.(fake);
    await (action === "rebindInstallation"
      ? controller.rebindInstallation("/games/Kestrune")
      : action === "openUpgradeCheckout"
        ? controller.openUpgradeCheckout(OFFER)
        : (controller[action] as () => Promise<void>)());
    expect(fake.unscripted).toEqual([]);
    const after = controller.snapshot();
    expect("errorCode" in after && after.errorCode).toBe(code);
    expect(bannerText(after)).toBe(expectedBanner(code));
  });
});
