import { describe, expect, it, vi } from "vitest";
import { createBridge, errorCodeOf, type DownloaderBridge } from "../../src/bridge/bridge";
import {
  available,
  DIGEST,
  EDITION,
  installation,
  OFFER,
  offer,
  preflight,
  progress,
  RELEASE,
  resolved,
  SESSION,
} from "./fixtures";

const INVALID = "DOWNLOADER_RUNTIME_RESPONSE_INVALID";

/** A bridge whose every command answers `answer`; records the calls. */
function bridgeAnswering(answer: unknown) {
  const invoke = vi.fn(async (_command: string, _args: Record<string, unknown>) => answer);
  const bridge = createBridge({ invoke, openFolderDialog: async () => null });
  return { bridge, invoke };
}

async function outcome(run: (bridge: DownloaderBridge) => Promise<unknown>, answer: unknown) {
  const { bridge } = bridgeAnswering(answer);
  try {
    return { value: await run(bridge) };
  } catch (error) {
    return { code: errorCodeOf(error) };
  }
}

const MAX_SAFE = Number.MAX_SAFE_INTEGER;
const saved = installation("CONFIRMED");
const withField = <T extends object>(record: T, field: string, value: unknown) => ({ ...record, [field]: value });
const without = <T extends object>(record: T, field: string) => {
  const copy: Record<string, unknown> = { ...(record as Record<string, unknown>) };
  delete copy[field];
  return copy;
};

type Row = [label: string, answer: unknown];

describe("saved installation records (installationState, confirm, rebind, apply, rollback)", () => {
  const accepted: Row[] = [
    ["a record", saved],
    ["upper-case identifiers", { ...saved, sessionId: SESSION.toUpperCase(), releaseId: RELEASE.toUpperCase() }],
    ["each status", installation("TRANSFERRING")],
    ["a destination of 1,024 code units", withField(saved, "destination", "/" + "x".repeat(1023))],
    ["a destination of one character", withField(saved, "destination", "/")],
    ["a destination counted in UTF-16 units", withField(saved, "destination", "/" + "😀".repeat(511) + "x")],
    ["extra fields", withField(saved, "extra", 1)],
  ];
  const refused: Row[] = [
    ["a text", "CONFIRMED"],
    ["a number", 1],
    ["an unknown status", withField(saved, "status", "DONE")],
    ["a missing status", without(saved, "status")],
    ["a braced identifier", withField(saved, "sessionId", `{${SESSION}}`)],
    ["a 32-digit identifier", withField(saved, "sessionId", SESSION.replaceAll("-", ""))],
    ["a URN identifier", withField(saved, "sessionId", `urn:uuid:${SESSION}`)],
    ["a version-1 identifier", withField(saved, "releaseId", "9a8b7c6d-5e4f-1a3b-b2c1-d0e9f8a7b6c5")],
    ["a variant digit c", withField(saved, "releaseId", "9a8b7c6d-5e4f-4a3b-c2c1-d0e9f8a7b6c5")],
    ["an upper-case digest digit", withField(saved, "manifestSha256", "A" + DIGEST.slice(1))],
    ["a short digest", withField(saved, "manifestSha256", DIGEST.slice(1))],
    ["an empty destination", withField(saved, "destination", "")],
    ["a destination of 1,025 code units", withField(saved, "destination", "/" + "x".repeat(1024))],
    ["a destination that is no text", withField(saved, "destination", ["/games"])],
  ];

  it.each(accepted)("installationState accepts %s", async (_label, answer) => {
    expect(await outcome((b) => b.installationState(), answer)).toEqual({ value: answer });
  });

  it.each(refused)("installationState refuses %s", async (_label, answer) => {
    expect(await outcome((b) => b.installationState(), answer)).toEqual({ code: INVALID });
  });

  it("installationState takes null as no record; the commands that must answer a record refuse it", async () => {
    expect(await outcome((b) => b.installationState(), null)).toEqual({ value: null });
    for (const run of [
      (b: DownloaderBridge) => b.confirmInstallation(),
      (b: DownloaderBridge) => b.rebindInstallation("/games"),
      (b: DownloaderBridge) => b.applyUpdate(SESSION),
      (b: DownloaderBridge) => b.rollbackUpdate(SESSION),
      (b: DownloaderBridge) => b.applyUpgrade(SESSION),
      (b: DownloaderBridge) => b.rollbackUpgrade(SESSION),
    ]) {
      expect(await outcome(run, null)).toEqual({ code: INVALID });
      expect(await outcome(run, saved)).toEqual({ value: saved });
      expect(await outcome(run, withField(saved, "status", "BOGUS"))).toEqual({ code: INVALID });
    }
  });

  it("a status that matches only through its text form is handed on as the text", async () => {
    const result = await outcome((b) => b.installationState(), withField(saved, "status", ["CONFIRMED"]));
    expect(result).toEqual({ value: saved });
    expect(typeof (result.value as { status: unknown }).status).toBe("string");
  });
});

describe("resolveDownload", () => {
  const accepted: Row[] = [
    ["a resolution", resolved],
    ["an empty version", withField(resolved, "version", "")],
    ["counters at their limits", { ...resolved, totalBytes: MAX_SAFE, verifiedBytes: MAX_SAFE }],
  ];
  const refused: Row[] = [
    ["null", null],
    ["an edition that is no identifier", withField(resolved, "editionId", "deluxe")],
    ["a version that is no text", withField(resolved, "version", 1)],
    ["a count above 2^53 - 1", withField(resolved, "totalBytes", MAX_SAFE + 1)],
    ["a negative count", withField(resolved, "verifiedObjects", -1)],
    ["a fractional count", withField(resolved, "totalObjects", 1.5)],
    ["a count given as text", withField(resolved, "totalObjects", "3120")],
    ["more verified objects than objects", { ...resolved, verifiedObjects: resolved.totalObjects + 1 }],
    ["more verified bytes than bytes", { ...resolved, verifiedBytes: resolved.totalBytes + 1 }],
  ];

  it.each(accepted)("accepts %s", async (_label, answer) => {
    expect(await outcome((b) => b.resolveDownload(), answer)).toHaveProperty("value");
  });

  it.each(refused)("refuses %s", async (_label, answer) => {
    expect(await outcome((b) => b.resolveDownload(), answer)).toEqual({ code: INVALID });
  });

  it("hands on only the identity and the counters", async () => {
    const answer = { ...resolved, manifestSha256: DIGEST, manifestSignature: "sig", files: [], objects: [] };
    expect(await outcome((b) => b.resolveDownload(), answer)).toEqual({ value: resolved });
  });
});

describe("preflightInstallation", () => {
  const big = 2 ** 53 - 1;
  const accepted: Row[] = [
    ["a report", preflight],
    ["a resumption on exFAT", { ...preflight, state: "RESUME", filesystem: "EXFAT" }],
    ["available exactly remaining plus margin", { ...preflight, availableBytes: 288_358_400 + 268_435_456 }],
    ["sums reaching 2^53 - 1 exactly", { ...preflight, requiredBytes: big, reusableBytes: big - 1, remainingBytes: 1, safetyMarginBytes: big - 1, availableBytes: big }],
  ];
  const refused: Row[] = [
    ["an unknown state", withField(preflight, "state", "NEW")],
    ["a state matching only as text", withField(preflight, "state", ["FRESH"])],
    ["an unsupported file system", withField(preflight, "filesystem", "EXT4")],
    ["a lower-case file system", withField(preflight, "filesystem", "ntfs")],
    ["parts that do not add up", withField(preflight, "reusableBytes", 1)],
    ["too little room", { ...preflight, availableBytes: 288_358_400 + 268_435_456 - 1 }],
    ["a negative margin", withField(preflight, "safetyMarginBytes", -1)],
    ["a fraction", withField(preflight, "availableBytes", 1.5e9 + 0.5)],
    ["parts one short of 2^53 - 1", { ...preflight, requiredBytes: big, reusableBytes: big - 2, remainingBytes: 1, safetyMarginBytes: 0, availableBytes: big }],
    ["remainder and margin one past the room at 2^53 - 1", { ...preflight, requiredBytes: big, reusableBytes: big - 1, remainingBytes: 1, safetyMarginBytes: big - 1, availableBytes: big - 1 }],
    // The true sums are 2^53 + 1 here, which Number arithmetic cannot even hold.
    ["parts adding up past 2^53", { ...preflight, requiredBytes: big, reusableBytes: big, remainingBytes: 2, safetyMarginBytes: 0, availableBytes: big }],
    ["remainder and margin past 2^53", { ...preflight, requiredBytes: 2, reusableBytes: 0, remainingBytes: 2, safetyMarginBytes: big - 1, availableBytes: big }],
  ];

  it.each(accepted)("accepts %s", async (_label, answer) => {
    expect(await outcome((b) => b.preflightInstallation("/games"), answer)).toEqual({ value: answer });
  });

  it.each(refused)("refuses %s", async (_label, answer) => {
    expect(await outcome((b) => b.preflightInstallation("/games"), answer)).toEqual({ code: INVALID });
  });

  it("keeps extra fields of the report", async () => {
    const answer = withField(preflight, "note", "x");
    expect(await outcome((b) => b.preflightInstallation("/games"), answer)).toEqual({ value: answer });
  });
});

describe("transfer results (startDownload, prepareUpdate, prepareUpgrade)", () => {
  const accepted: [string, unknown, unknown][] = [
    ["COMPLETED", progress("COMPLETED"), progress("COMPLETED")],
    ["PREPARED_LOCAL", progress("PREPARED_LOCAL"), progress("PREPARED_LOCAL")],
    ["ACTIVE", progress("ACTIVE"), progress("ACTIVE")],
    ["a status in an array, as its text", withField(progress("ACTIVE"), "status", ["ACTIVE"]), progress("ACTIVE")],
    ["extra fields, dropped", { ...progress("TRANSFERRED"), extra: 1 }, progress("TRANSFERRED")],
  ];
  const refused: Row[] = [
    ["an unknown status", withField(progress("ACTIVE"), "status", "DONE")],
    ["a status in lower case", withField(progress("ACTIVE"), "status", "completed")],
    ["a session that is no identifier", withField(progress("ACTIVE"), "sessionId", "s-1")],
    ["more verified bytes than bytes", { ...progress("ACTIVE"), verifiedBytes: 288_358_401 }],
  ];

  for (const [name, run] of [
    ["startDownload", (b: DownloaderBridge) => b.startDownload("/games")],
    ["prepareUpdate", (b: DownloaderBridge) => b.prepareUpdate()],
    ["prepareUpgrade", (b: DownloaderBridge) => b.prepareUpgrade()],
  ] as const) {
    it.each(accepted)(`${name} accepts %s`, async (_label, answer, handedOn) => {
      expect(await outcome(run, answer)).toEqual({ value: handedOn });
    });
    it.each(refused)(`${name} refuses %s`, async (_label, answer) => {
      expect(await outcome(run, answer)).toEqual({ code: INVALID });
    });
  }
});

describe("checkUpdate and checkUpgrade", () => {
  const upToDate = { status: "UP_TO_DATE", version: "1.4.2", sessionId: SESSION };

  it.each<[string, unknown, unknown]>([
    ["UP_TO_DATE, keeping status and version only", upToDate, { status: "UP_TO_DATE", version: "1.4.2" }],
    ["AVAILABLE, as received", { ...available(), extra: true }, { ...available(), extra: true }],
    ["AVAILABLE with a status in an array", withField(available(), "status", ["AVAILABLE"]), available()],
  ])("checkUpdate accepts %s", async (_label, answer, handedOn) => {
    expect(await outcome((b) => b.checkUpdate(), answer)).toEqual({ value: handedOn });
  });

  it.each<Row>([
    ["a blank version with AVAILABLE", withField(available(), "version", "  ")],
    ["a missing version", without(upToDate, "version")],
    ["PENDING", { status: "PENDING", version: "1" }],
    ["AVAILABLE without a session", without(available(), "sessionId")],
    ["a negative file count", withField(available(), "deletedFiles", -1)],
    ["collision backups as text", withField(available(), "collisionBackups", "0")],
  ])("checkUpdate refuses %s", async (_label, answer) => {
    expect(await outcome((b) => b.checkUpdate(), answer)).toEqual({ code: INVALID });
  });

  it.each<[string, unknown, unknown]>([
    ["PENDING without a version, keeping the status only", { status: "PENDING", other: 1 }, { status: "PENDING" }],
    ["AVAILABLE", available(), available()],
  ])("checkUpgrade accepts %s", async (_label, answer, handedOn) => {
    expect(await outcome((b) => b.checkUpgrade(), answer)).toEqual({ value: handedOn });
  });

  it.each<Row>([
    ["UP_TO_DATE", upToDate],
    ["null", null],
    ["an unknown status", { status: "WAITING", version: "1" }],
  ])("checkUpgrade refuses %s", async (_label, answer) => {
    expect(await outcome((b) => b.checkUpgrade(), answer)).toEqual({ code: INVALID });
  });
});

describe("listUpgradeOffers", () => {
  it.each<Row>([
    ["an empty list", []],
    ["two offers", [offer(), { ...offer("6e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"), currencyCode: "USD", note: 1 }]],
  ])("accepts %s as received", async (_label, answer) => {
    expect(await outcome((b) => b.listUpgradeOffers(), answer)).toEqual({ value: answer });
  });

  it.each<Row>([
    ["a record instead of a list", { offers: [] }],
    ["an offer in EUR", [offer(), withField(offer(), "currencyCode", "EUR")]],
    ["a region in lower case", [withField(offer(), "regionCode", "ar")]],
    ["an offer id that is no identifier", [withField(offer(), "offerId", "deluxe-upgrade")]],
    ["a blank edition name", [withField(offer(), "targetEditionName", " ")]],
    ["a fractional amount", [withField(offer(), "amountMinor", 1.5)]],
    ["an element that is no record", [offer(), "offer"]],
  ])("refuses %s, whole", async (_label, answer) => {
    expect(await outcome((b) => b.listUpgradeOffers(), answer)).toEqual({ code: INVALID });
  });
});

describe("calls", () => {
  it.each<[string, (b: DownloaderBridge) => Promise<unknown>, string, Record<string, unknown>]>([
    ["installationState", (b) => b.installationState(), "downloader_installation_state", {}],
    ["confirmInstallation", (b) => b.confirmInstallation(), "downloader_confirm_installation", {}],
    ["rebindInstallation", (b) => b.rebindInstallation(" /g "), "downloader_rebind_installation", { destination: " /g " }],
    ["resolveDownload", (b) => b.resolveDownload(), "downloader_resolve_download", {}],
    ["preflightInstallation", (b) => b.preflightInstallation("/g"), "downloader_preflight_installation", { destination: "/g" }],
    ["startDownload", (b) => b.startDownload("/g"), "downloader_start_download", { destination: "/g" }],
    ["checkUpdate", (b) => b.checkUpdate(), "downloader_check_update", {}],
    ["prepareUpdate", (b) => b.prepareUpdate(), "downloader_prepare_update", {}],
    ["applyUpdate", (b) => b.applyUpdate(SESSION), "downloader_apply_update", { sessionId: SESSION }],
    ["rollbackUpdate", (b) => b.rollbackUpdate(SESSION), "downloader_rollback_update", { sessionId: SESSION }],
    ["listUpgradeOffers", (b) => b.listUpgradeOffers(), "downloader_list_upgrade_offers", {}],
    ["openUpgradeCheckout", (b) => b.openUpgradeCheckout(OFFER), "downloader_open_upgrade_checkout", { offerId: OFFER }],
    ["checkUpgrade", (b) => b.checkUpgrade(), "downloader_check_upgrade", {}],
    ["prepareUpgrade", (b) => b.prepareUpgrade(), "downloader_prepare_upgrade", {}],
    ["applyUpgrade", (b) => b.applyUpgrade(SESSION), "downloader_apply_upgrade", { sessionId: SESSION }],
    ["rollbackUpgrade", (b) => b.rollbackUpgrade(SESSION), "downloader_rollback_upgrade", { sessionId: SESSION }],
  ])("%s calls its command with its arguments, unchanged", async (_label, run, command, args) => {
    const { bridge, invoke } = bridgeAnswering(null);
    await run(bridge).catch(() => {});
    expect(invoke.mock.calls).toEqual([[command, args]]);
  });

  it("hands a command's rejection on unchanged", async () => {
    const invoke = vi.fn(async () => Promise.reject("DOWNLOAD_API_UNAVAILABLE"));
    const bridge = createBridge({ invoke, openFolderDialog: async () => null });
    await expect(bridge.resolveDownload()).rejects.toBe("DOWNLOAD_API_UNAVAILABLE");
  });

  it("openUpgradeCheckout refuses an offer id that is no identifier without calling, and ignores the answer", async () => {
    const { bridge, invoke } = bridgeAnswering({ whatever: true });
    await expect(bridge.openUpgradeCheckout("deluxe")).rejects.toThrow("DOWNLOADER_UPGRADE_OFFER_INVALID");
    expect(invoke).not.toHaveBeenCalled();
    await expect(bridge.openUpgradeCheckout(OFFER.toUpperCase())).resolves.toBeUndefined();
  });
});

describe("pickDirectory", () => {
  it.each<[string, () => Promise<unknown>, { value: unknown } | { code: string }]>([
    ["a path, untrimmed", async () => " /home/player/Games ", { value: " /home/player/Games " }],
    ["a cancelled dialog", async () => null, { value: null }],
    ["a blank path", async () => "   ", { code: "DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE" }],
    ["a list of paths", async () => ["/a"], { code: "DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE" }],
    ["a failing dialog", async () => Promise.reject(new Error("no portal")), { code: "DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE" }],
  ])("answers %s", async (_label, dialog, expected) => {
    const openFolderDialog = vi.fn(dialog);
    const bridge = createBridge({ invoke: async () => null, openFolderDialog });
    const result = await bridge.pickDirectory().then(
      (value) => ({ value }),
      (error) => ({ code: errorCodeOf(error) }),
    );
    expect(result).toEqual(expected);
    expect(openFolderDialog).toHaveBeenCalledWith({ directory: true, multiple: false, title: "Elegí la carpeta de Kestrune" });
  });
});

describe("subscribeTransferProgress", () => {
  function withEvents() {
    let deliver: (record: unknown) => void = () => {};
    const unlisten = vi.fn();
    const listenEvent = vi.fn(async (_name: string, handler: (record: { payload: unknown }) => void) => {
      deliver = (record) => handler(record as { payload: unknown });
      return unlisten;
    });
    const bridge = createBridge({ invoke: async () => null, listenEvent, openFolderDialog: async () => null });
    return { bridge, listenEvent, unlisten, deliver: (record: unknown) => deliver(record) };
  }
  const good = { stage: "downloading", step: "download", receivedBytes: 10, totalBytes: 100, totalObjects: 2 };

  it.each<[string, unknown, unknown]>([
    ["a payload", good, good],
    ["a payload without step", without(good, "step"), without(good, "step")],
    ["a fractional byte count", { ...good, receivedBytes: 10.5 }, { ...good, receivedBytes: 10.5 }],
    ["a step outside any list", { ...good, step: "anything" }, { ...good, step: "anything" }],
    ["a stage in an array, as its text", { ...good, stage: ["verifying"] }, { ...good, stage: "verifying" }],
    ["counts past 2^53", { ...good, receivedBytes: 2 ** 60, totalBytes: 2 ** 60 }, { ...good, receivedBytes: 2 ** 60, totalBytes: 2 ** 60 }],
    ["extra fields, dropped", { ...good, extra: 1 }, good],
  ])("delivers %s", async (_label, payload, delivered) => {
    const { bridge, deliver } = withEvents();
    const handler = vi.fn();
    await bridge.subscribeTransferProgress(handler);
    deliver({ payload });
    expect(handler.mock.calls).toEqual([[delivered]]);
  });

  it.each<Row>([
    ["a null step", { ...good, step: null }],
    ["a stage outside the four", { ...good, stage: "waiting" }],
    ["a negative number", { ...good, receivedBytes: -1 }],
    ["a number given as text", { ...good, totalBytes: "100" }],
    ["an infinite number", { ...good, totalBytes: Infinity }],
    ["no payload", undefined],
  ])("drops %s and keeps delivering later events", async (_label, payload) => {
    const { bridge, deliver } = withEvents();
    const handler = vi.fn();
    await bridge.subscribeTransferProgress(handler);
    deliver({ payload });
    deliver(null);
    deliver({ payload: good });
    expect(handler.mock.calls).toEqual([[good]]);
  });

  it("subscribes to the progress event and answers its end", async () => {
    const { bridge, listenEvent, unlisten } = withEvents();
    const end = await bridge.subscribeTransferProgress(() => {});
    expect(listenEvent.mock.calls[0]![0]).toBe("downloader-transfer-progress");
    end();
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it("without an event subscription delivers nothing and ends quietly", async () => {
    const bridge = createBridge({ invoke: async () => null, openFolderDialog: async () => null });
    const end = await bridge.subscribeTransferProgress(() => {});
    expect(() => end()).not.toThrow();
  });

  it("a failure to subscribe fails the method", async () => {
    const bridge = createBridge({
      invoke: async () => null,
      listenEvent: async () => Promise.reject("DOWNLOADER_UNAVAILABLE"),
      openFolderDialog: async () => null,
    });
    await expect(bridge.subscribeTransferProgress(() => {})).rejects.toBe("DOWNLOADER_UNAVAILABLE");
  });
});

describe("errorCodeOf", () => {
  it.each<[string, unknown, string]>([
    ["a code", "DOWNLOAD_HASH_MISMATCH", "DOWNLOAD_HASH_MISMATCH"],
    ["a text of exactly 80 code units", "X".repeat(80), "X".repeat(80)],
    ["a text of 81", "X".repeat(81), "DOWNLOADER_UNAVAILABLE"],
    ["the empty text", "", ""],
    ["a short text that is no code", "boom", "boom"],
    ["an error value with a short message", new Error("DOWNLOADER_RUNTIME_RESPONSE_INVALID"), "DOWNLOADER_RUNTIME_RESPONSE_INVALID"],
    ["an error value with a long message", new TypeError("y".repeat(81)), "DOWNLOADER_UNAVAILABLE"],
    ["a record", { code: "X" }, "DOWNLOADER_UNAVAILABLE"],
    ["null", null, "DOWNLOADER_UNAVAILABLE"],
    ["a number", 42, "DOWNLOADER_UNAVAILABLE"],
  ])("%s", (_label, failure, code) => {
    expect(errorCodeOf(failure)).toBe(code);
  });
});

// The identifiers used by the fixtures are themselves valid; keep that true.
it("fixtures use version-4 identifiers", () => {
  for (const id of [SESSION, RELEASE, EDITION, OFFER]) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]/);
});
