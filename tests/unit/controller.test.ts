import { describe, expect, it } from "vitest";
import { DownloaderController } from "../../src/controller/controller";
import { ACTIONS, VIEW_PHASES, type ActionName, type ViewPhase, type ViewState } from "../../src/controller/state";
import { FakeBridge } from "./fakeBridge";
import {
  available,
  installation,
  OFFER,
  offer,
  OTHER_SESSION,
  preflight,
  progress,
  resolved,
  SESSION,
} from "./fixtures";

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function setup(start?: ViewState) {
  const fake = new FakeBridge();
  const controller = new DownloaderController(fake.bridge);
  const seen: ViewState[] = [];
  controller.subscribe(() => seen.push(controller.snapshot()));
  if (start) {
    controller.setState(start);
    seen.length = 0;
  }
  return { fake, controller, seen, phases: () => seen.map((s) => s.phase) };
}

const confirmed = installation("CONFIRMED");
const update = available();
const upgrade = available();
const live = { stage: "downloading", step: "download", receivedBytes: 1, totalBytes: 2, totalObjects: 1 };

/** One state of each phase, with the fields that phase carries. */
const SAMPLES: Record<ViewPhase, ViewState> = {
  BOOTSTRAPPING: { phase: "BOOTSTRAPPING" },
  AUTHENTICATED: { phase: "AUTHENTICATED" },
  RESOLVING_DOWNLOAD: { phase: "RESOLVING_DOWNLOAD" },
  DOWNLOAD_READY: { phase: "DOWNLOAD_READY", download: resolved },
  PREFLIGHTING_INSTALLATION: { phase: "PREFLIGHTING_INSTALLATION", download: resolved, destination: "/g" },
  INSTALLATION_READY: { phase: "INSTALLATION_READY", download: resolved, destination: "/g", preflight },
  TRANSFERRING: { phase: "TRANSFERRING", download: resolved, destination: "/g", live },
  INSTALLATION_COMPLETE: { phase: "INSTALLATION_COMPLETE", progress: progress("COMPLETED") },
  LOCAL_INSTALLATION: { phase: "LOCAL_INSTALLATION", installation: confirmed },
  RESTORING_INSTALLATION: { phase: "RESTORING_INSTALLATION", installation: confirmed },
  FINISHING_ROLLBACK: { phase: "FINISHING_ROLLBACK", installation: installation("INSTALLED_LOCAL") },
  UPDATE_CHECKING: { phase: "UPDATE_CHECKING", installation: confirmed },
  UPDATE_CURRENT: { phase: "UPDATE_CURRENT", installation: confirmed, version: "1.4.2" },
  UPDATE_AVAILABLE: { phase: "UPDATE_AVAILABLE", installation: confirmed, update },
  UPDATE_PREPARING: { phase: "UPDATE_PREPARING", installation: confirmed, update },
  UPDATE_READY: { phase: "UPDATE_READY", installation: confirmed, update, progress: progress("PREPARED_LOCAL") },
  UPDATE_APPLYING: { phase: "UPDATE_APPLYING", installation: confirmed, update },
  UPDATE_RECOVERY: { phase: "UPDATE_RECOVERY", installation: confirmed, update, errorCode: "X" },
  UPGRADE_CHECKING: { phase: "UPGRADE_CHECKING", installation: confirmed },
  UPGRADE_OFFERS: { phase: "UPGRADE_OFFERS", installation: confirmed, offers: [offer()], checkoutOpened: true },
  UPGRADE_OPENING: { phase: "UPGRADE_OPENING", installation: confirmed, offers: [offer()] },
  UPGRADE_PAYMENT_CHECKING: { phase: "UPGRADE_PAYMENT_CHECKING", installation: confirmed, offers: [offer()] },
  UPGRADE_PAYMENT_PENDING: { phase: "UPGRADE_PAYMENT_PENDING", installation: confirmed, offers: [offer()] },
  UPGRADE_AVAILABLE: { phase: "UPGRADE_AVAILABLE", installation: confirmed, upgrade },
  UPGRADE_PREPARING: { phase: "UPGRADE_PREPARING", installation: confirmed, upgrade },
  UPGRADE_READY: { phase: "UPGRADE_READY", installation: confirmed, upgrade },
  UPGRADE_APPLYING: { phase: "UPGRADE_APPLYING", installation: confirmed, upgrade },
  UPGRADE_RECOVERY: { phase: "UPGRADE_RECOVERY", installation: confirmed, upgrade, errorCode: "X" },
};

/** Which actions each sample admits, written out from the phase table. */
const ADMITTED: Partial<Record<ViewPhase, ActionName[]>> = {
  AUTHENTICATED: ["resolveDownload"],
  DOWNLOAD_READY: ["chooseDestination", "prepareInstallation"],
  INSTALLATION_READY: ["startDownload"],
  LOCAL_INSTALLATION: [
    "chooseDestination",
    "rebindInstallation",
    "resumeStoredInstallation",
    "checkUpdate",
    "checkUpgrades",
  ],
  UPDATE_CURRENT: ["checkUpdate", "returnToInstallation"],
  UPDATE_AVAILABLE: ["prepareUpdate", "returnToInstallation"],
  UPDATE_READY: ["applyUpdate"],
  UPDATE_RECOVERY: ["applyUpdate", "rollbackUpdate"],
  UPGRADE_OFFERS: ["openUpgradeCheckout", "refreshUpgrade", "returnToInstallation"],
  UPGRADE_PAYMENT_PENDING: ["refreshUpgrade", "returnToInstallation"],
  UPGRADE_AVAILABLE: ["prepareUpgrade"],
  UPGRADE_READY: ["applyUpgrade"],
  UPGRADE_RECOVERY: ["applyUpgrade", "rollbackUpgrade"],
};

function run(controller: DownloaderController, action: ActionName): Promise<void> | void {
  switch (action) {
    case "prepareInstallation":
    case "rebindInstallation":
      return controller[action]("/games");
    case "openUpgradeCheckout":
      return controller.openUpgradeCheckout(OFFER);
    default:
      return controller[action]();
  }
}

async function expectRefused(state: ViewState, action: ActionName, prepare?: (c: DownloaderController) => void) {
  const { fake, controller, seen } = setup(state);
  prepare?.(controller);
  const before = controller.snapshot();
  await run(controller, action);
  await flush();
  expect(fake.calls, `${state.phase} × ${action}: no bridge call`).toEqual([]);
  expect(seen, `${state.phase} × ${action}: no listener call`).toEqual([]);
  expect(controller.snapshot(), `${state.phase} × ${action}: same snapshot`).toBe(before);
}

describe("guard matrix", () => {
  const refusals = VIEW_PHASES.flatMap((phase) =>
    ACTIONS.filter((action) => !(ADMITTED[phase] ?? []).includes(action)).map((action) => [phase, action] as const),
  );

  it.each(refusals)("%s refuses %s", async (phase, action) => {
    await expectRefused(SAMPLES[phase], action);
  });

  it.each([
    ["TRANSFERRING", "checkUpdate"],
    ["TRANSFERRING", "checkUpgrades"],
    ["INSTALLED_LOCAL", "checkUpdate"],
    ["INSTALLED_LOCAL", "checkUpgrades"],
  ] as const)("a saved installation that is %s refuses %s", async (status, action) => {
    await expectRefused({ phase: "LOCAL_INSTALLATION", installation: installation(status) }, action);
  });

  describe("a saved installation whose rollback was cut short", () => {
    const unfinished = (status: "TRANSFERRING" | "INSTALLED_LOCAL" | "CONFIRMED"): ViewState => ({
      phase: "LOCAL_INSTALLATION",
      installation: installation(status),
      unfinishedRollback: true,
    });
    const admitted: ActionName[] = ["chooseDestination", "rebindInstallation", "finishRollback"];

    it.each(ACTIONS.filter((action) => !admitted.includes(action)))("refuses %s", async (action) => {
      await expectRefused(unfinished("INSTALLED_LOCAL"), action);
    });

    it.each([
      ["an installed record without the mark", { phase: "LOCAL_INSTALLATION", installation: installation("INSTALLED_LOCAL") }],
      ["a transferring record with the mark", unfinished("TRANSFERRING")],
      ["a confirmed record with the mark", unfinished("CONFIRMED")],
    ] as const)("finishRollback is refused on %s", async (_label, state) => {
      await expectRefused(state, "finishRollback");
    });
  });

  it("offers refuse a refresh until a checkout was opened, and a checkout of an offer they do not hold", async () => {
    const offers = { phase: "UPGRADE_OFFERS", installation: confirmed, offers: [offer()] } as const;
    await expectRefused(offers, "refreshUpgrade");
    const { fake, controller } = setup(offers);
    await controller.openUpgradeCheckout(OTHER_SESSION);
    expect(fake.calls).toEqual([]);
  });

  it.each(ACTIONS)("while a rebind waits, %s is refused", async (action) => {
    const { fake, controller, seen } = setup({ phase: "LOCAL_INSTALLATION", installation: confirmed });
    const held = fake.hold("rebindInstallation");
    void controller.rebindInstallation("/moved");
    await flush();
    const before = controller.snapshot();
    await run(controller, action);
    expect(fake.methods()).toEqual(["rebindInstallation"]);
    expect(seen).toEqual([]);
    expect(controller.snapshot()).toBe(before);
    held.resolve(installation("CONFIRMED"));
    await flush();
  });

  it("a second press of a button whose action set its busy phase is refused", async () => {
    const { fake, controller } = setup({ phase: "AUTHENTICATED" });
    const held = fake.hold("resolveDownload");
    void controller.resolveDownload();
    await controller.resolveDownload();
    expect(fake.methods()).toEqual(["resolveDownload"]);
    held.resolve(resolved);
    await flush();
    expect(controller.snapshot()).toEqual({ phase: "DOWNLOAD_READY", download: resolved });
  });
});

describe("first installation", () => {
  it("goes from no saved record to a confirmed installation, listening before it starts", async () => {
    const { fake, controller, phases, seen } = setup();
    fake
      .answer("installationState", null)
      .answer("resolveDownload", resolved)
      .answer("pickDirectory", "  /home/player/Games  ")
      .answer("preflightInstallation", preflight)
      .answer("subscribeTransferProgress", null);
    const started = fake.hold("startDownload");

    await controller.bootstrap();
    await controller.resolveDownload();
    await controller.chooseDestination();
    expect(controller.snapshot()).toEqual({
      phase: "INSTALLATION_READY",
      download: resolved,
      destination: "/home/player/Games",
      preflight,
    });

    void controller.startDownload();
    await flush();
    expect(fake.methods().slice(-2)).toEqual(["subscribeTransferProgress", "startDownload"]);
    expect(fake.calls.at(-1)).toEqual(["startDownload", "/home/player/Games"]);
    expect(controller.snapshot()).toEqual({
      phase: "TRANSFERRING",
      download: resolved,
      destination: "/home/player/Games",
      live: { stage: "preparing", step: "starting", receivedBytes: 0, totalBytes: 288_358_400, totalObjects: 3120 },
    });

    fake.emit(live);
    expect(controller.snapshot()).toEqual({ phase: "TRANSFERRING", download: resolved, destination: "/home/player/Games", live });

    started.resolve(progress("COMPLETED"));
    await flush();
    expect(controller.snapshot()).toEqual({ phase: "INSTALLATION_COMPLETE", progress: progress("COMPLETED") });
    expect(fake.unsubscribed).toBe(1);
    expect(phases()).toEqual([
      "BOOTSTRAPPING",
      "AUTHENTICATED",
      "RESOLVING_DOWNLOAD",
      "DOWNLOAD_READY",
      "PREFLIGHTING_INSTALLATION",
      "INSTALLATION_READY",
      "TRANSFERRING",
      "TRANSFERRING",
      "INSTALLATION_COMPLETE",
    ]);
    const count = seen.length;
    fake.emit(live); // a late event after the answer
    expect(seen.length).toBe(count);
    expect(fake.unscripted).toEqual([]);
  });

  it.each(["COMPLETED", "INSTALLED_LOCAL"] as const)("a %s result completes the installation", async (status) => {
    const { fake, controller } = setup(SAMPLES.INSTALLATION_READY);
    fake.answer("subscribeTransferProgress", null).answer("startDownload", progress(status));
    await controller.startDownload();
    expect(controller.snapshot()).toEqual({ phase: "INSTALLATION_COMPLETE", progress: progress(status) });
  });

  it.each(["ACTIVE", "TRANSFERRED", "PREPARED_LOCAL"] as const)(
    "a %s result is an interrupted transfer, resumed by the same button",
    async (status) => {
      const { fake, controller } = setup(SAMPLES.INSTALLATION_READY);
      fake.answer("subscribeTransferProgress", null).answer("startDownload", progress(status));
      await controller.startDownload();
      expect(controller.snapshot()).toEqual({ ...SAMPLES.INSTALLATION_READY, errorCode: "DOWNLOAD_TRANSFER_INTERRUPTED" });
      expect(fake.unsubscribed).toBe(1);
      fake.answer("subscribeTransferProgress", null).answer("startDownload", progress("COMPLETED"));
      await controller.startDownload();
      expect(controller.snapshot().phase).toBe("INSTALLATION_COMPLETE");
    },
  );

  it("a failed subscription fails the start without calling the command", async () => {
    const { fake, controller } = setup(SAMPLES.INSTALLATION_READY);
    fake.fail("subscribeTransferProgress", "DOWNLOADER_UNAVAILABLE");
    await controller.startDownload();
    expect(fake.methods()).toEqual(["subscribeTransferProgress"]);
    expect(controller.snapshot()).toEqual({ ...SAMPLES.INSTALLATION_READY, errorCode: "DOWNLOADER_UNAVAILABLE" });
  });

  it("a failed command returns to the ready destination with the code and ends the subscription", async () => {
    const { fake, controller } = setup(SAMPLES.INSTALLATION_READY);
    fake.answer("subscribeTransferProgress", null).fail("startDownload", "DOWNLOAD_HASH_MISMATCH");
    await controller.startDownload();
    expect(controller.snapshot()).toEqual({ ...SAMPLES.INSTALLATION_READY, errorCode: "DOWNLOAD_HASH_MISMATCH" });
    expect(fake.unsubscribed).toBe(1);
  });

  it.each([
    ["a failed resolution", "resolveDownload", { phase: "AUTHENTICATED" }, { phase: "AUTHENTICATED", errorCode: "DOWNLOAD_API_UNAVAILABLE" }],
    [
      "a failed preflight, dropping the destination",
      "preflightInstallation",
      SAMPLES.DOWNLOAD_READY,
      { ...SAMPLES.DOWNLOAD_READY, errorCode: "DOWNLOAD_API_UNAVAILABLE" },
    ],
  ] as const)("%s returns to where it began, with the code", async (_label, method, start, end) => {
    const { fake, controller } = setup(start);
    fake.answer("pickDirectory", "/g").fail(method, "DOWNLOAD_API_UNAVAILABLE");
    if (method === "resolveDownload") await controller.resolveDownload();
    else await controller.chooseDestination();
    expect(controller.snapshot()).toEqual(end);
  });

  it.each([
    ["only white space", " \t ", undefined],
    ["1,025 code units after trimming", ` /${"x".repeat(1024)} `, undefined],
    ["exactly 1,024 code units after trimming", ` /${"x".repeat(1023)} `, `/${"x".repeat(1023)}`],
  ])("a destination of %s", async (_label, path, sent) => {
    const { fake, controller } = setup({ phase: "DOWNLOAD_READY", download: resolved, errorCode: "OLD" });
    fake.answer("preflightInstallation", preflight);
    await controller.prepareInstallation(path);
    if (sent === undefined) {
      expect(fake.calls).toEqual([]);
      expect(controller.snapshot()).toEqual({ ...SAMPLES.DOWNLOAD_READY, errorCode: "INSTALLATION_ROOT_INVALID" });
    } else {
      expect(fake.calls).toEqual([["preflightInstallation", sent]]);
      expect(controller.snapshot()).toEqual({ phase: "INSTALLATION_READY", download: resolved, destination: sent, preflight });
    }
  });

  it("a cancelled folder dialog changes nothing, not even a shown error", async () => {
    const start: ViewState = { phase: "DOWNLOAD_READY", download: resolved, errorCode: "DOWNLOAD_API_UNAVAILABLE" };
    const { fake, controller, seen } = setup(start);
    fake.answer("pickDirectory", null);
    await controller.chooseDestination();
    expect(seen).toEqual([]);
    expect(controller.snapshot()).toBe(controller.snapshot());
    expect(controller.snapshot()).toEqual(start);
  });

  it.each([
    ["DOWNLOAD_READY", SAMPLES.DOWNLOAD_READY],
    ["LOCAL_INSTALLATION", SAMPLES.LOCAL_INSTALLATION],
  ] as const)("a failing folder dialog returns to %s with the code", async (_label, start) => {
    const { fake, controller } = setup(start);
    fake.fail("pickDirectory", new Error("DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE"));
    await controller.chooseDestination();
    expect(controller.snapshot()).toEqual({ ...start, errorCode: "DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE" });
  });
});

describe("saved installation", () => {
  it.each(["TRANSFERRING", "INSTALLED_LOCAL", "CONFIRMED"] as const)("a %s record starts in LOCAL_INSTALLATION", async (status) => {
    const { fake, controller } = setup();
    fake.answer("installationState", installation(status));
    await controller.bootstrap();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: installation(status) });
  });

  it("a record that cannot be read leaves the start for the first screen with the code", async () => {
    const { fake, controller } = setup();
    fake.fail("installationState", "DOWNLOADER_STATE_UNAVAILABLE");
    await controller.bootstrap();
    expect(controller.snapshot()).toEqual({ phase: "AUTHENTICATED", errorCode: "DOWNLOADER_STATE_UNAVAILABLE" });
  });

  it("a transferring record resumes into its destination without a size until the first event", async () => {
    const saved = installation("TRANSFERRING");
    const { fake, controller, phases } = setup({ phase: "LOCAL_INSTALLATION", installation: saved });
    fake.answer("subscribeTransferProgress", null);
    const started = fake.hold("startDownload");
    void controller.resumeStoredInstallation();
    await flush();
    expect(fake.calls.at(-1)).toEqual(["startDownload", saved.destination]);
    expect(controller.snapshot()).toEqual({
      phase: "TRANSFERRING",
      destination: saved.destination,
      live: { stage: "preparing", step: "starting", receivedBytes: 0, totalBytes: 0, totalObjects: 0 },
    });
    fake.emit(live);
    expect(controller.snapshot()).toEqual({ phase: "TRANSFERRING", destination: saved.destination, live });
    started.resolve(progress("INSTALLED_LOCAL"));
    await flush();
    expect(phases()).toEqual(["TRANSFERRING", "TRANSFERRING", "INSTALLATION_COMPLETE"]);
  });

  it.each([
    ["a failure", (f: FakeBridge) => f.fail("startDownload", "DOWNLOAD_API_UNAVAILABLE"), "DOWNLOAD_API_UNAVAILABLE"],
    ["an unfinished result", (f: FakeBridge) => f.answer("startDownload", progress("TRANSFERRED")), "DOWNLOAD_TRANSFER_INTERRUPTED"],
  ])("a resumption ending in %s returns to the saved record", async (_label, script, code) => {
    const saved = installation("TRANSFERRING");
    const { fake, controller } = setup({ phase: "LOCAL_INSTALLATION", installation: saved });
    fake.answer("subscribeTransferProgress", null);
    script(fake);
    await controller.resumeStoredInstallation();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: saved, errorCode: code });
  });

  it("an installed record is confirmed through RESTORING_INSTALLATION", async () => {
    const saved = installation("INSTALLED_LOCAL");
    const { fake, controller, phases } = setup({ phase: "LOCAL_INSTALLATION", installation: saved });
    fake.fail("confirmInstallation", "DOWNLOAD_API_UNAVAILABLE").answer("confirmInstallation", confirmed);
    await controller.resumeStoredInstallation();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: saved, errorCode: "DOWNLOAD_API_UNAVAILABLE" });
    await controller.resumeStoredInstallation();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: confirmed });
    expect(phases()).toEqual(["RESTORING_INSTALLATION", "LOCAL_INSTALLATION", "RESTORING_INSTALLATION", "LOCAL_INSTALLATION"]);
  });

  it("a confirmed record does not resume", async () => {
    const { fake, controller, seen } = setup(SAMPLES.LOCAL_INSTALLATION);
    await controller.resumeStoredInstallation();
    expect(fake.calls).toEqual([]);
    expect(seen).toEqual([]);
  });

  it("a moved installation is bound to the trimmed folder from the dialog, without a busy phase", async () => {
    const moved = { ...confirmed, destination: "/mnt/games/Kestrune" };
    const { fake, controller, seen } = setup({ phase: "LOCAL_INSTALLATION", installation: confirmed, errorCode: "OLD" });
    fake.answer("pickDirectory", " /mnt/games/Kestrune ");
    const held = fake.hold("rebindInstallation");
    void controller.chooseDestination();
    await flush();
    expect(seen).toEqual([]);
    expect(fake.calls.at(-1)).toEqual(["rebindInstallation", "/mnt/games/Kestrune"]);
    held.resolve(moved);
    await flush();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: moved });
  });

  it("a refused rebind keeps the record as held, with the code", async () => {
    const { fake, controller } = setup(SAMPLES.LOCAL_INSTALLATION);
    fake.fail("rebindInstallation", "INSTALLATION_REBIND_NOT_ALLOWED");
    await controller.rebindInstallation("/elsewhere");
    expect(controller.snapshot()).toEqual({ ...SAMPLES.LOCAL_INSTALLATION, errorCode: "INSTALLATION_REBIND_NOT_ALLOWED" });
    await controller.rebindInstallation("   ");
    expect(controller.snapshot()).toEqual({ ...SAMPLES.LOCAL_INSTALLATION, errorCode: "INSTALLATION_ROOT_INVALID" });
    expect(fake.calls.length).toBe(1);
  });
});

describe("a rollback cut short by a restart", () => {
  // The record's session is not the fixtures' default, so each call shows it took the record's.
  const saved = installation("INSTALLED_LOCAL", OTHER_SESSION);
  const unfinished: ViewState = { phase: "LOCAL_INSTALLATION", installation: saved, unfinishedRollback: true };
  const previous = { ...installation("CONFIRMED", OTHER_SESSION), releaseId: "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e" };

  it.each([
    ["INSTALLATION_PAYLOAD_INCOMPLETE", { unfinishedRollback: true }],
    ["INSTALLATION_JOURNAL_MISMATCH", {}],
    ["DOWNLOAD_API_UNAVAILABLE", {}],
  ] as const)("a confirmation refused with %s returns to the record, marked %o", async (code, mark) => {
    const { fake, controller, phases } = setup({ phase: "LOCAL_INSTALLATION", installation: saved });
    fake.fail("confirmInstallation", code);
    await controller.resumeStoredInstallation();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: saved, ...mark, errorCode: code });
    expect(phases()).toEqual(["RESTORING_INSTALLATION", "LOCAL_INSTALLATION"]);
  });

  it("a resumed transfer refused with INSTALLATION_PAYLOAD_INCOMPLETE is no rollback to finish", async () => {
    const record = installation("TRANSFERRING", OTHER_SESSION);
    const { fake, controller } = setup({ phase: "LOCAL_INSTALLATION", installation: record });
    fake.answer("subscribeTransferProgress", null).fail("startDownload", "INSTALLATION_PAYLOAD_INCOMPLETE");
    await controller.resumeStoredInstallation();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: record, errorCode: "INSTALLATION_PAYLOAD_INCOMPLETE" });
  });

  type Answer = { ok: true } | { code: unknown };
  const ok: Answer = { ok: true };
  const refused = (code: unknown): Answer => ({ code });

  // What the update's rollback answers, what the upgrade's answers (none: it is not asked), and the outcome.
  it.each<[string, Answer, Answer | undefined, string | undefined]>([
    ["the update's rollback finishes it", ok, undefined, undefined],
    ["no update (not allowed), the upgrade's rollback finishes it", refused("UPDATE_ROLLBACK_NOT_ALLOWED"), ok, undefined],
    ["no update (session mismatch), the upgrade's rollback finishes it", refused("UPDATE_SESSION_MISMATCH"), ok, undefined],
    ["both not allowed: the update's code", refused("UPDATE_ROLLBACK_NOT_ALLOWED"), refused("UPGRADE_ROLLBACK_NOT_ALLOWED"), "UPDATE_ROLLBACK_NOT_ALLOWED"],
    ["both session mismatches: the update's code", refused("UPDATE_SESSION_MISMATCH"), refused("UPGRADE_SESSION_MISMATCH"), "UPDATE_SESSION_MISMATCH"],
    ["not allowed, then a session mismatch: the update's code", refused("UPDATE_ROLLBACK_NOT_ALLOWED"), refused("UPGRADE_SESSION_MISMATCH"), "UPDATE_ROLLBACK_NOT_ALLOWED"],
    ["no update, the upgrade's rollback fails: its code", refused("UPDATE_SESSION_MISMATCH"), refused("DOWNLOAD_LOCAL_IO_FAILED"), "DOWNLOAD_LOCAL_IO_FAILED"],
    ["no update, the upgrade's rollback unsafe: its code", refused("UPDATE_ROLLBACK_NOT_ALLOWED"), refused("UPDATE_ROLLBACK_UNSAFE"), "UPDATE_ROLLBACK_UNSAFE"],
    ["no update, the upgrade's fails without a code", refused("UPDATE_ROLLBACK_NOT_ALLOWED"), refused({ code: "X" }), "DOWNLOADER_UNAVAILABLE"],
    ["the update's rollback fails: no upgrade asked", refused("DOWNLOAD_API_UNAVAILABLE"), undefined, "DOWNLOAD_API_UNAVAILABLE"],
    ["the update's rollback unsafe: no upgrade asked", refused("UPDATE_ROLLBACK_UNSAFE"), undefined, "UPDATE_ROLLBACK_UNSAFE"],
    ["an upgrade's refusal from the update's command: no upgrade asked", refused("UPGRADE_ROLLBACK_NOT_ALLOWED"), undefined, "UPGRADE_ROLLBACK_NOT_ALLOWED"],
    ["the update's fails without a code: no upgrade asked", refused(undefined), undefined, "DOWNLOADER_UNAVAILABLE"],
  ])("%s", async (_label, asUpdate, asUpgrade, errorCode) => {
    const { fake, controller, phases } = setup(unfinished);
    const script = (method: "rollbackUpdate" | "rollbackUpgrade", answer: Answer) =>
      "ok" in answer ? fake.answer(method, previous) : fake.fail(method, answer.code);
    script("rollbackUpdate", asUpdate);
    if (asUpgrade) script("rollbackUpgrade", asUpgrade);
    await controller.finishRollback();
    expect(fake.calls).toEqual([
      ["rollbackUpdate", OTHER_SESSION],
      ...(asUpgrade ? [["rollbackUpgrade", OTHER_SESSION]] : []),
    ]);
    expect(fake.unscripted).toEqual([]);
    expect(controller.snapshot()).toEqual(
      errorCode === undefined
        ? { phase: "LOCAL_INSTALLATION", installation: previous }
        : { phase: "LOCAL_INSTALLATION", installation: saved, unfinishedRollback: true, errorCode },
    );
    expect(phases()).toEqual(["FINISHING_ROLLBACK", "LOCAL_INSTALLATION"]);
  });

  it("from the start: the refused confirmation leads to the rollback, which keeps its mark until it finishes", async () => {
    const { fake, controller, phases } = setup();
    fake
      .answer("installationState", saved)
      .fail("confirmInstallation", "INSTALLATION_PAYLOAD_INCOMPLETE")
      .fail("rollbackUpdate", "DOWNLOAD_LOCAL_IO_FAILED")
      .fail("rollbackUpdate", "UPDATE_SESSION_MISMATCH")
      .answer("rollbackUpgrade", previous);
    await controller.bootstrap();
    await controller.finishRollback(); // refused: nothing says yet that a rollback was cut
    await controller.resumeStoredInstallation();
    expect(controller.snapshot()).toEqual({ ...unfinished, errorCode: "INSTALLATION_PAYLOAD_INCOMPLETE" });
    await controller.resumeStoredInstallation(); // refused: a confirmation could only be refused again
    await controller.finishRollback();
    expect(controller.snapshot()).toEqual({ ...unfinished, errorCode: "DOWNLOAD_LOCAL_IO_FAILED" });
    await controller.finishRollback();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: previous });
    await controller.finishRollback(); // refused: nothing is left to finish
    expect(fake.methods()).toEqual([
      "installationState",
      "confirmInstallation",
      "rollbackUpdate",
      "rollbackUpdate",
      "rollbackUpgrade",
    ]);
    expect(fake.unscripted).toEqual([]);
    expect(phases()).toEqual([
      "BOOTSTRAPPING",
      "LOCAL_INSTALLATION",
      "RESTORING_INSTALLATION",
      "LOCAL_INSTALLATION",
      "FINISHING_ROLLBACK",
      "LOCAL_INSTALLATION",
      "FINISHING_ROLLBACK",
      "LOCAL_INSTALLATION",
    ]);
  });

  it("a second press while the rollback finishes is refused", async () => {
    const { fake, controller } = setup(unfinished);
    const held = fake.hold("rollbackUpdate");
    void controller.finishRollback();
    await controller.finishRollback();
    expect(controller.snapshot()).toEqual({ phase: "FINISHING_ROLLBACK", installation: saved });
    expect(fake.methods()).toEqual(["rollbackUpdate"]);
    held.resolve(previous);
    await flush();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: previous });
  });

  it.each<[string, (fake: FakeBridge) => void, ViewState]>([
    [
      "a failed folder dialog keeps the mark",
      (fake) => fake.fail("pickDirectory", "DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE"),
      { ...unfinished, errorCode: "DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE" },
    ],
    [
      "a refused rebind keeps the mark",
      (fake) => fake.answer("pickDirectory", "/mnt/otra").fail("rebindInstallation", "UPDATE_BASE_CONTENT_INVALID"),
      { ...unfinished, errorCode: "UPDATE_BASE_CONTENT_INVALID" },
    ],
    [
      "a rebind the back-end accepts shows its record alone",
      (fake) => fake.answer("pickDirectory", "/mnt/otra").answer("rebindInstallation", { ...saved, destination: "/mnt/otra" }),
      { phase: "LOCAL_INSTALLATION", installation: { ...saved, destination: "/mnt/otra" } },
    ],
  ])("looking for a moved installation: %s", async (_label, script, after) => {
    const { fake, controller } = setup({ ...unfinished, errorCode: "INSTALLATION_PAYLOAD_INCOMPLETE" });
    script(fake);
    await controller.chooseDestination();
    expect(controller.snapshot()).toEqual(after);
  });
});

describe("update", () => {
  it("checks, finds the installation current, checks again and falls back on a failure", async () => {
    const { fake, controller, phases } = setup(SAMPLES.LOCAL_INSTALLATION);
    fake.answer("checkUpdate", { status: "UP_TO_DATE", version: "1.4.2" }).fail("checkUpdate", "DOWNLOAD_API_UNAVAILABLE");
    await controller.checkUpdate();
    expect(controller.snapshot()).toEqual({ phase: "UPDATE_CURRENT", installation: confirmed, version: "1.4.2" });
    await controller.checkUpdate();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: confirmed, errorCode: "DOWNLOAD_API_UNAVAILABLE" });
    expect(phases()).toEqual(["UPDATE_CHECKING", "UPDATE_CURRENT", "UPDATE_CHECKING", "LOCAL_INSTALLATION"]);
  });

  it("checks, prepares and applies an available update", async () => {
    const { fake, controller, phases } = setup(SAMPLES.LOCAL_INSTALLATION);
    const applied = installation("CONFIRMED", SESSION);
    fake
      .answer("checkUpdate", update)
      .answer("prepareUpdate", progress("PREPARED_LOCAL"))
      .answer("applyUpdate", applied);
    await controller.checkUpdate();
    await controller.prepareUpdate();
    expect(controller.snapshot()).toEqual({
      phase: "UPDATE_READY",
      installation: confirmed,
      update,
      progress: progress("PREPARED_LOCAL"),
    });
    await controller.applyUpdate();
    expect(fake.calls.at(-1)).toEqual(["applyUpdate", SESSION]);
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: applied });
    expect(phases()).toEqual([
      "UPDATE_CHECKING",
      "UPDATE_AVAILABLE",
      "UPDATE_PREPARING",
      "UPDATE_READY",
      "UPDATE_APPLYING",
      "LOCAL_INSTALLATION",
    ]);
  });

  it.each([
    ["another session", progress("PREPARED_LOCAL", OTHER_SESSION)],
    ["an ACTIVE status", progress("ACTIVE")],
    ["a TRANSFERRED status", progress("TRANSFERRED")],
  ])("a preparation answering %s is a session mismatch", async (_label, answer) => {
    const { fake, controller } = setup(SAMPLES.UPDATE_AVAILABLE);
    fake.answer("prepareUpdate", answer);
    await controller.prepareUpdate();
    expect(controller.snapshot()).toEqual({ ...SAMPLES.UPDATE_AVAILABLE, errorCode: "UPDATE_SESSION_MISMATCH" });
  });

  it.each([
    ["an installed record of this session leads to recovery", installation("INSTALLED_LOCAL", SESSION), "UPDATE_RECOVERY"],
    ["an installed record of another session stays ready", installation("INSTALLED_LOCAL", OTHER_SESSION), "UPDATE_READY"],
    ["a confirmed record stays ready", installation("CONFIRMED", SESSION), "UPDATE_READY"],
    ["no record stays ready", null, "UPDATE_READY"],
    ["a failed read stays ready", new Error("DOWNLOADER_STATE_UNAVAILABLE"), "UPDATE_READY"],
  ] as const)("after a failed apply, %s", async (_label, reread, phase) => {
    const start = SAMPLES.UPDATE_READY;
    const { fake, controller } = setup(start);
    fake.fail("applyUpdate", "DOWNLOAD_API_UNAVAILABLE");
    if (reread instanceof Error) fake.fail("installationState", reread);
    else fake.answer("installationState", reread);
    await controller.applyUpdate();
    expect(controller.snapshot()).toEqual({
      phase,
      installation: phase === "UPDATE_RECOVERY" ? reread : confirmed,
      update,
      progress: progress("PREPARED_LOCAL"),
      errorCode: "DOWNLOAD_API_UNAVAILABLE",
    });
  });

  it.each([
    ["a current installation", SAMPLES.UPDATE_CURRENT],
    ["an available update", SAMPLES.UPDATE_AVAILABLE],
    ["an available update whose preparation failed", { ...SAMPLES.UPDATE_AVAILABLE, errorCode: "UPDATE_BASE_CONTENT_INVALID" }],
  ] as const)("the user leaves %s for the installation it was checked from", (_label, start) => {
    const { fake, controller, phases } = setup(start);
    controller.returnToInstallation();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: confirmed });
    expect(phases()).toEqual(["LOCAL_INSTALLATION"]);
    expect(fake.calls).toEqual([]);
  });

  it("recovers: a failed rollback stays in recovery, a finished one returns to the installation", async () => {
    const recovering = installation("INSTALLED_LOCAL", SESSION);
    const start: ViewState = { phase: "UPDATE_RECOVERY", installation: recovering, update, errorCode: "DOWNLOAD_API_UNAVAILABLE" };
    const { fake, controller, phases } = setup(start);
    fake.fail("rollbackUpdate", "UPDATE_ROLLBACK_UNSAFE").answer("rollbackUpdate", confirmed);
    await controller.rollbackUpdate();
    expect(controller.snapshot()).toEqual({ ...start, errorCode: "UPDATE_ROLLBACK_UNSAFE" });
    await controller.rollbackUpdate();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: confirmed });
    expect(fake.calls).toEqual([
      ["rollbackUpdate", SESSION],
      ["rollbackUpdate", SESSION],
    ]);
    expect(phases()).toEqual(["UPDATE_APPLYING", "UPDATE_RECOVERY", "UPDATE_APPLYING", "LOCAL_INSTALLATION"]);
  });
});

describe("edition upgrade", () => {
  it("lists offers, opens a checkout, waits for the payment and installs the new edition", async () => {
    const { fake, controller, phases } = setup(SAMPLES.LOCAL_INSTALLATION);
    const upgraded = installation("CONFIRMED", SESSION);
    fake
      .answer("listUpgradeOffers", [offer()])
      .fail("openUpgradeCheckout", "DOWNLOADER_BROWSER_UNAVAILABLE")
      .answer("openUpgradeCheckout", undefined)
      .answer("checkUpgrade", { status: "PENDING" })
      .fail("checkUpgrade", "DOWNLOAD_API_UNAVAILABLE")
      .answer("checkUpgrade", upgrade)
      .answer("prepareUpgrade", progress("PREPARED_LOCAL"))
      .fail("applyUpgrade", "UPGRADE_REMOTE_CONFIRMATION_FAILED")
      .answer("installationState", installation("INSTALLED_LOCAL", SESSION))
      .answer("applyUpgrade", upgraded);

    await controller.checkUpgrades();
    await controller.openUpgradeCheckout(OFFER);
    expect(controller.snapshot()).toEqual({
      phase: "UPGRADE_OFFERS",
      installation: confirmed,
      offers: [offer()],
      errorCode: "DOWNLOADER_BROWSER_UNAVAILABLE",
    });
    await controller.refreshUpgrade(); // refused: no checkout opened yet
    await controller.openUpgradeCheckout(OFFER);
    expect(controller.snapshot()).toEqual({ phase: "UPGRADE_OFFERS", installation: confirmed, offers: [offer()], checkoutOpened: true });
    await controller.refreshUpgrade();
    expect(controller.snapshot()).toEqual({ phase: "UPGRADE_PAYMENT_PENDING", installation: confirmed, offers: [offer()] });
    await controller.refreshUpgrade();
    expect(controller.snapshot()).toEqual({
      phase: "UPGRADE_PAYMENT_PENDING",
      installation: confirmed,
      offers: [offer()],
      errorCode: "DOWNLOAD_API_UNAVAILABLE",
    });
    await controller.refreshUpgrade();
    expect(controller.snapshot()).toEqual({ phase: "UPGRADE_AVAILABLE", installation: confirmed, upgrade });
    await controller.prepareUpgrade();
    await controller.applyUpgrade();
    expect(controller.snapshot()).toEqual({
      phase: "UPGRADE_RECOVERY",
      installation: installation("INSTALLED_LOCAL", SESSION),
      upgrade,
      progress: progress("PREPARED_LOCAL"),
      errorCode: "UPGRADE_REMOTE_CONFIRMATION_FAILED",
    });
    await controller.applyUpgrade();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: upgraded });
    expect(phases()).toEqual([
      "UPGRADE_CHECKING",
      "UPGRADE_OFFERS",
      "UPGRADE_OPENING",
      "UPGRADE_OFFERS",
      "UPGRADE_OPENING",
      "UPGRADE_OFFERS",
      "UPGRADE_PAYMENT_CHECKING",
      "UPGRADE_PAYMENT_PENDING",
      "UPGRADE_PAYMENT_CHECKING",
      "UPGRADE_PAYMENT_PENDING",
      "UPGRADE_PAYMENT_CHECKING",
      "UPGRADE_AVAILABLE",
      "UPGRADE_PREPARING",
      "UPGRADE_READY",
      "UPGRADE_APPLYING",
      "UPGRADE_RECOVERY",
      "UPGRADE_APPLYING",
      "LOCAL_INSTALLATION",
    ]);
    expect(fake.unscripted).toEqual([]);
  });

  it("a failed opening drops an earlier checkoutOpened", async () => {
    const { fake, controller } = setup(SAMPLES.UPGRADE_OFFERS);
    fake.fail("openUpgradeCheckout", "DOWNLOAD_ENTITLEMENT_UNAVAILABLE");
    await controller.openUpgradeCheckout(OFFER);
    expect(controller.snapshot()).toEqual({
      phase: "UPGRADE_OFFERS",
      installation: confirmed,
      offers: [offer()],
      errorCode: "DOWNLOAD_ENTITLEMENT_UNAVAILABLE",
    });
  });

  it("an empty offer list still leads to the offers, and the user can return", async () => {
    const { fake, controller } = setup(SAMPLES.LOCAL_INSTALLATION);
    fake.answer("listUpgradeOffers", []);
    await controller.checkUpgrades();
    expect(controller.snapshot()).toEqual({ phase: "UPGRADE_OFFERS", installation: confirmed, offers: [] });
    controller.returnToInstallation();
    expect(controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: confirmed });
  });

  it("an upgrade preparation for another session is an upgrade session mismatch; a failed rollback stays in recovery", async () => {
    const { fake, controller } = setup(SAMPLES.UPGRADE_AVAILABLE);
    fake.answer("prepareUpgrade", progress("PREPARED_LOCAL", OTHER_SESSION));
    await controller.prepareUpgrade();
    expect(controller.snapshot()).toEqual({ ...SAMPLES.UPGRADE_AVAILABLE, errorCode: "UPGRADE_SESSION_MISMATCH" });

    const recovery = setup(SAMPLES.UPGRADE_RECOVERY);
    recovery.fake.fail("rollbackUpgrade", "UPGRADE_ROLLBACK_NOT_ALLOWED").answer("rollbackUpgrade", confirmed);
    await recovery.controller.rollbackUpgrade();
    expect(recovery.controller.snapshot()).toEqual({ ...SAMPLES.UPGRADE_RECOVERY, errorCode: "UPGRADE_ROLLBACK_NOT_ALLOWED" });
    await recovery.controller.rollbackUpgrade();
    expect(recovery.controller.snapshot()).toEqual({ phase: "LOCAL_INSTALLATION", installation: confirmed });
  });
});

describe("no action fails towards its caller", () => {
  const strange: [string, unknown][] = [
    ["a record", { code: "X" }],
    ["a long text", "E".repeat(200)],
    ["undefined", undefined],
    ["an error with a long message", new Error("m".repeat(100))],
  ];

  it.each(strange)("a bridge failing with %s leaves every waiting phase with DOWNLOADER_UNAVAILABLE", async (_label, failure) => {
    for (const phase of Object.keys(ADMITTED) as ViewPhase[]) {
      for (const action of ADMITTED[phase]!) {
        const fake = new FakeBridge();
        const controller = new DownloaderController(
          new Proxy(fake.bridge, {
            get: () => () => Promise.reject(failure),
          }),
        );
        controller.setState(SAMPLES[phase]);
        await expect(Promise.resolve(run(controller, action))).resolves.toBeUndefined();
        const state = controller.snapshot() as { errorCode?: string };
        if (action !== "returnToInstallation" && !(phase === "LOCAL_INSTALLATION" && action === "resumeStoredInstallation")) {
          expect(state.errorCode, `${phase} × ${action}`).toBe("DOWNLOADER_UNAVAILABLE");
        }
      }
    }
  });

  it("a bridge that throws before it answers, and a listener that throws, still end in a state", async () => {
    const thrower = new Proxy({} as DownloaderController["snapshot"] & object, {
      get: () => () => {
        throw new Error("DOWNLOAD_LOCAL_IO_FAILED");
      },
    });
    const controller = new DownloaderController(thrower as never);
    controller.subscribe(() => {
      throw new Error("view fault");
    });
    await expect(controller.bootstrap()).resolves.toBeUndefined();
    expect(controller.snapshot()).toEqual({ phase: "AUTHENTICATED", errorCode: "DOWNLOAD_LOCAL_IO_FAILED" });
    await expect(controller.resolveDownload()).resolves.toBeUndefined();
    expect(controller.snapshot()).toEqual({ phase: "AUTHENTICATED", errorCode: "DOWNLOAD_LOCAL_IO_FAILED" });
  });
});

describe("state records", () => {
  it("are never changed in place, and a listener added twice is called once", async () => {
    const { fake, controller } = setup({ phase: "AUTHENTICATED", errorCode: "OLD" });
    let calls = 0;
    const listener = () => (calls += 1);
    controller.subscribe(listener);
    const end = controller.subscribe(listener);
    const before = controller.snapshot();
    fake.answer("resolveDownload", resolved);
    await controller.resolveDownload();
    expect(before).toEqual({ phase: "AUTHENTICATED", errorCode: "OLD" });
    expect(calls).toBe(2); // RESOLVING_DOWNLOAD, DOWNLOAD_READY
    expect(controller.snapshot()).toEqual({ phase: "DOWNLOAD_READY", download: resolved });
    end();
    controller.setState({ phase: "AUTHENTICATED" });
    expect(calls).toBe(2);
  });
});
