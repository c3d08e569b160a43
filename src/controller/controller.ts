import { errorCodeOf, type DownloaderBridge } from "../bridge/bridge";
import type { DownloadProgress, InstallationState, TransferProgress, UpdateAvailable } from "../bridge/types";
import { admits, type ActionName, type StateOf, type ViewState } from "./state";

const ROOT_INVALID = "INSTALLATION_ROOT_INVALID";
const TRANSFER_INTERRUPTED = "DOWNLOAD_TRANSFER_INTERRUPTED";
const MAX_DESTINATION = 1024;

/** Only these results mean the installation is in place; any other status still has objects to fetch. */
const FINISHED_TRANSFER = new Set(["COMPLETED", "INSTALLED_LOCAL"]);

type Listener = () => void;

/** An error field only when there is an error: absent fields are absent, not undefined. */
const failed = (errorCode: string | undefined) => (errorCode === undefined ? {} : { errorCode });
const held = (progress: DownloadProgress | undefined) => (progress === undefined ? {} : { progress });

function trimDestination(path: string): string | undefined {
  const trimmed = path.trim();
  return trimmed.length === 0 || trimmed.length > MAX_DESTINATION ? undefined : trimmed;
}

function endSubscription(unsubscribe: (() => unknown) | undefined): void {
  if (!unsubscribe) return;
  try {
    // Not waited for; its failure has nobody to tell.
    Promise.resolve(unsubscribe()).catch(() => {});
  } catch {
    // ditto
  }
}

/** The update and the edition-upgrade roads are twins; this names what differs. */
interface ChangeRoad {
  key: "update" | "upgrade";
  available: "UPDATE_AVAILABLE" | "UPGRADE_AVAILABLE";
  preparing: "UPDATE_PREPARING" | "UPGRADE_PREPARING";
  ready: "UPDATE_READY" | "UPGRADE_READY";
  applying: "UPDATE_APPLYING" | "UPGRADE_APPLYING";
  recovery: "UPDATE_RECOVERY" | "UPGRADE_RECOVERY";
  mismatch: string;
  prepare(bridge: DownloaderBridge): Promise<DownloadProgress>;
  apply(bridge: DownloaderBridge, sessionId: string): Promise<InstallationState>;
  rollback(bridge: DownloaderBridge, sessionId: string): Promise<InstallationState>;
}

const UPDATE_ROAD: ChangeRoad = {
  key: "update",
  available: "UPDATE_AVAILABLE",
  preparing: "UPDATE_PREPARING",
  ready: "UPDATE_READY",
  applying: "UPDATE_APPLYING",
  recovery: "UPDATE_RECOVERY",
  mismatch: "UPDATE_SESSION_MISMATCH",
  prepare: (bridge) => bridge.prepareUpdate(),
  apply: (bridge, id) => bridge.applyUpdate(id),
  rollback: (bridge, id) => bridge.rollbackUpdate(id),
};

const UPGRADE_ROAD: ChangeRoad = {
  key: "upgrade",
  available: "UPGRADE_AVAILABLE",
  preparing: "UPGRADE_PREPARING",
  ready: "UPGRADE_READY",
  applying: "UPGRADE_APPLYING",
  recovery: "UPGRADE_RECOVERY",
  mismatch: "UPGRADE_SESSION_MISMATCH",
  prepare: (bridge) => bridge.prepareUpgrade(),
  apply: (bridge, id) => bridge.applyUpgrade(id),
  rollback: (bridge, id) => bridge.rollbackUpgrade(id),
};

/** The change record a state of either road carries, and the matching state builder. */
interface ChangeState {
  installation: InstallationState;
  change: UpdateAvailable;
  progress?: DownloadProgress;
}

function changeState(road: ChangeRoad, phase: string, fields: ChangeState & { errorCode?: string }): ViewState {
  const { installation, change, progress, errorCode } = fields;
  return {
    phase,
    installation,
    [road.key]: change,
    ...held(progress),
    ...failed(errorCode),
  } as unknown as ViewState;
}

function readChange(road: ChangeRoad, state: ViewState): ChangeState {
  const s = state as unknown as { installation: InstallationState; progress?: DownloadProgress } & Record<string, unknown>;
  return { installation: s.installation, change: s[road.key] as UpdateAvailable, progress: s.progress };
}

/**
 * Holds the page's one state and carries out every user action. An action
 * checks the current phase, moves to a busy phase, calls the bridge and
 * lands in the phase that shows the result or the failure's code. No action
 * ever fails towards its caller.
 */
export class DownloaderController {
  private state: ViewState = { phase: "BOOTSTRAPPING" };
  private readonly listeners = new Set<Listener>();
  // A rebind hashes every installed file and can take minutes without a busy
  // phase of its own; meanwhile every other action is kept out, as a busy
  // phase would, so its answer lands on the state it started from.
  private rebindPending = false;

  constructor(private readonly bridge: DownloaderBridge) {}

  readonly snapshot = (): ViewState => this.state;

  readonly subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  setState(next: ViewState): void {
    this.state = next;
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // A listener's fault never stops the others or the action.
      }
    }
  }

  private admitted(action: ActionName, argument?: string): boolean {
    return !this.rebindPending && admits(action, this.state, argument);
  }

  /** Runs an action body so that nothing it throws reaches the caller. */
  private async guarded(body: () => Promise<void>): Promise<void> {
    try {
      await body();
    } catch {
      // Every bridge failure is handled where it happens; this only keeps a
      // fault of the page itself from escaping to the button that started it.
    }
  }

  readonly bootstrap = (): Promise<void> =>
    this.guarded(async () => {
      this.setState({ phase: "BOOTSTRAPPING" });
      try {
        const installation = await this.bridge.installationState();
        this.setState(installation ? { phase: "LOCAL_INSTALLATION", installation } : { phase: "AUTHENTICATED" });
      } catch (failure) {
        // The saved record could not be read: the first screen, with the code.
        this.setState({ phase: "AUTHENTICATED", errorCode: errorCodeOf(failure) });
      }
    });

  readonly resolveDownload = (): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("resolveDownload")) return;
      this.setState({ phase: "RESOLVING_DOWNLOAD" });
      try {
        this.setState({ phase: "DOWNLOAD_READY", download: await this.bridge.resolveDownload() });
      } catch (failure) {
        this.setState({ phase: "AUTHENTICATED", errorCode: errorCodeOf(failure) });
      }
    });

  readonly chooseDestination = (): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("chooseDestination")) return;
      const entry = this.state as StateOf<"DOWNLOAD_READY"> | StateOf<"LOCAL_INSTALLATION">;
      let path: string | null;
      try {
        path = await this.bridge.pickDirectory();
      } catch (failure) {
        const errorCode = errorCodeOf(failure);
        this.setState(
          entry.phase === "DOWNLOAD_READY"
            ? { phase: "DOWNLOAD_READY", download: entry.download, errorCode }
            : { phase: "LOCAL_INSTALLATION", installation: entry.installation, errorCode },
        );
        return;
      }
      if (path === null) return;
      if (entry.phase === "DOWNLOAD_READY") await this.prepareInstallation(path);
      else await this.rebindInstallation(path);
    });

  readonly prepareInstallation = (path: string): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("prepareInstallation")) return;
      const { download } = this.state as StateOf<"DOWNLOAD_READY">;
      const destination = trimDestination(String(path));
      if (destination === undefined) {
        this.setState({ phase: "DOWNLOAD_READY", download, errorCode: ROOT_INVALID });
        return;
      }
      this.setState({ phase: "PREFLIGHTING_INSTALLATION", download, destination });
      try {
        const preflight = await this.bridge.preflightInstallation(destination);
        this.setState({ phase: "INSTALLATION_READY", download, destination, preflight });
      } catch (failure) {
        this.setState({ phase: "DOWNLOAD_READY", download, errorCode: errorCodeOf(failure) });
      }
    });

  readonly startDownload = (): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("startDownload")) return;
      const entry = this.state as StateOf<"INSTALLATION_READY">;
      const { download, destination, preflight } = entry;
      await this.transfer(destination, download, (errorCode) =>
        this.setState({ phase: "INSTALLATION_READY", download, destination, preflight, errorCode }),
      );
    });

  readonly resumeStoredInstallation = (): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("resumeStoredInstallation")) return;
      const { installation } = this.state as StateOf<"LOCAL_INSTALLATION">;
      const backToSaved = (errorCode: string) =>
        this.setState({ phase: "LOCAL_INSTALLATION", installation, errorCode });
      switch (installation.status) {
        case "CONFIRMED":
          return;
        case "INSTALLED_LOCAL":
          this.setState({ phase: "RESTORING_INSTALLATION", installation });
          try {
            this.setState({ phase: "LOCAL_INSTALLATION", installation: await this.bridge.confirmInstallation() });
          } catch (failure) {
            backToSaved(errorCodeOf(failure));
          }
          return;
        case "TRANSFERRING":
          await this.transfer(installation.destination, undefined, backToSaved);
          return;
      }
    });

  /** The transfer of a first installation or of its resumption: listen first, then start. */
  private async transfer(
    destination: string,
    download: StateOf<"INSTALLATION_READY">["download"] | undefined,
    fail: (errorCode: string) => void,
  ): Promise<void> {
    const transferring = (live: TransferProgress): ViewState =>
      download ? { phase: "TRANSFERRING", download, destination, live } : { phase: "TRANSFERRING", destination, live };
    this.setState(
      transferring({
        stage: "preparing",
        step: "starting",
        receivedBytes: 0,
        totalBytes: download?.totalBytes ?? 0,
        totalObjects: download?.totalObjects ?? 0,
      }),
    );
    let unsubscribe: (() => unknown) | undefined;
    try {
      unsubscribe = await this.bridge.subscribeTransferProgress((live) => {
        if (this.state.phase === "TRANSFERRING") this.setState(transferring(live));
      });
      const progress = await this.bridge.startDownload(destination);
      if (FINISHED_TRANSFER.has(progress.status)) this.setState({ phase: "INSTALLATION_COMPLETE", progress });
      else fail(TRANSFER_INTERRUPTED); // objects left unverified: the same button resumes
    } catch (failure) {
      fail(errorCodeOf(failure));
    } finally {
      endSubscription(unsubscribe);
    }
  }

  readonly rebindInstallation = (path: string): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("rebindInstallation")) return;
      const { installation } = this.state as StateOf<"LOCAL_INSTALLATION">;
      const destination = trimDestination(String(path));
      if (destination === undefined) {
        this.setState({ phase: "LOCAL_INSTALLATION", installation, errorCode: ROOT_INVALID });
        return;
      }
      this.rebindPending = true;
      let next: ViewState;
      try {
        next = { phase: "LOCAL_INSTALLATION", installation: await this.bridge.rebindInstallation(destination) };
      } catch (failure) {
        next = { phase: "LOCAL_INSTALLATION", installation, errorCode: errorCodeOf(failure) };
      } finally {
        this.rebindPending = false;
      }
      this.setState(next);
    });

  readonly checkUpdate = (): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("checkUpdate")) return;
      const { installation } = this.state as StateOf<"LOCAL_INSTALLATION"> | StateOf<"UPDATE_CURRENT">;
      this.setState({ phase: "UPDATE_CHECKING", installation });
      try {
        const result = await this.bridge.checkUpdate();
        this.setState(
          result.status === "UP_TO_DATE"
            ? { phase: "UPDATE_CURRENT", installation, version: result.version }
            : { phase: "UPDATE_AVAILABLE", installation, update: result },
        );
      } catch (failure) {
        this.setState({ phase: "LOCAL_INSTALLATION", installation, errorCode: errorCodeOf(failure) });
      }
    });

  private prepareChange(road: ChangeRoad, action: ActionName): Promise<void> {
    return this.guarded(async () => {
      if (!this.admitted(action)) return;
      const { installation, change } = readChange(road, this.state);
      this.setState(changeState(road, road.preparing, { installation, change }));
      try {
        const progress = await road.prepare(this.bridge);
        if (progress.sessionId !== change.sessionId || progress.status !== "PREPARED_LOCAL") throw new Error(road.mismatch);
        this.setState(changeState(road, road.ready, { installation, change, progress }));
      } catch (failure) {
        this.setState(changeState(road, road.available, { installation, change, errorCode: errorCodeOf(failure) }));
      }
    });
  }

  private applyChange(road: ChangeRoad, action: ActionName): Promise<void> {
    return this.guarded(async () => {
      if (!this.admitted(action)) return;
      const { installation, change, progress } = readChange(road, this.state);
      this.setState(changeState(road, road.applying, { installation, change }));
      try {
        this.setState({ phase: "LOCAL_INSTALLATION", installation: await road.apply(this.bridge, change.sessionId) });
        return;
      } catch (failure) {
        const errorCode = errorCodeOf(failure);
        let saved: InstallationState | null = null;
        try {
          saved = await this.bridge.installationState();
        } catch {
          saved = null; // a failed read counts as no record; only the apply's code is shown
        }
        if (saved && saved.status === "INSTALLED_LOCAL" && saved.sessionId === change.sessionId) {
          this.setState(changeState(road, road.recovery, { installation: saved, change, progress, errorCode }));
        } else {
          this.setState(changeState(road, road.ready, { installation, change, progress, errorCode }));
        }
      }
    });
  }

  private rollbackChange(road: ChangeRoad, action: ActionName): Promise<void> {
    return this.guarded(async () => {
      if (!this.admitted(action)) return;
      const { installation, change, progress } = readChange(road, this.state);
      this.setState(changeState(road, road.applying, { installation, change }));
      try {
        this.setState({ phase: "LOCAL_INSTALLATION", installation: await road.rollback(this.bridge, change.sessionId) });
      } catch (failure) {
        this.setState(
          changeState(road, road.recovery, { installation, change, progress, errorCode: errorCodeOf(failure) }),
        );
      }
    });
  }

  readonly prepareUpdate = (): Promise<void> => this.prepareChange(UPDATE_ROAD, "prepareUpdate");
  readonly applyUpdate = (): Promise<void> => this.applyChange(UPDATE_ROAD, "applyUpdate");
  readonly rollbackUpdate = (): Promise<void> => this.rollbackChange(UPDATE_ROAD, "rollbackUpdate");
  readonly prepareUpgrade = (): Promise<void> => this.prepareChange(UPGRADE_ROAD, "prepareUpgrade");
  readonly applyUpgrade = (): Promise<void> => this.applyChange(UPGRADE_ROAD, "applyUpgrade");
  readonly rollbackUpgrade = (): Promise<void> => this.rollbackChange(UPGRADE_ROAD, "rollbackUpgrade");

  readonly checkUpgrades = (): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("checkUpgrades")) return;
      const { installation } = this.state as StateOf<"LOCAL_INSTALLATION">;
      this.setState({ phase: "UPGRADE_CHECKING", installation });
      try {
        this.setState({ phase: "UPGRADE_OFFERS", installation, offers: await this.bridge.listUpgradeOffers() });
      } catch (failure) {
        this.setState({ phase: "LOCAL_INSTALLATION", installation, errorCode: errorCodeOf(failure) });
      }
    });

  readonly openUpgradeCheckout = (offerId: string): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("openUpgradeCheckout", offerId)) return;
      const { installation, offers } = this.state as StateOf<"UPGRADE_OFFERS">;
      this.setState({ phase: "UPGRADE_OPENING", installation, offers });
      try {
        await this.bridge.openUpgradeCheckout(offerId);
        this.setState({ phase: "UPGRADE_OFFERS", installation, offers, checkoutOpened: true });
      } catch (failure) {
        this.setState({ phase: "UPGRADE_OFFERS", installation, offers, errorCode: errorCodeOf(failure) });
      }
    });

  readonly refreshUpgrade = (): Promise<void> =>
    this.guarded(async () => {
      if (!this.admitted("refreshUpgrade")) return;
      const { installation, offers } = this.state as StateOf<"UPGRADE_OFFERS"> | StateOf<"UPGRADE_PAYMENT_PENDING">;
      this.setState({ phase: "UPGRADE_PAYMENT_CHECKING", installation, offers });
      try {
        const result = await this.bridge.checkUpgrade();
        this.setState(
          result.status === "PENDING"
            ? { phase: "UPGRADE_PAYMENT_PENDING", installation, offers }
            : { phase: "UPGRADE_AVAILABLE", installation, upgrade: result },
        );
      } catch (failure) {
        this.setState({ phase: "UPGRADE_PAYMENT_PENDING", installation, offers, errorCode: errorCodeOf(failure) });
      }
    });

  readonly returnToInstallation = (): void => {
    const state = this.state;
    if (!this.admitted("returnToInstallation") || !("installation" in state)) return;
    this.setState({ phase: "LOCAL_INSTALLATION", installation: state.installation });
  };
}
