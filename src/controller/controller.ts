import { errorCodeOf, type DownloaderBridge } from "../bridge/bridge";
import type { InstallationState, ResolvedDownload, TransferProgress } from "../bridge/types";
import { UPDATE_ROAD, UPGRADE_ROAD, type Change, type ChangeRoad } from "./changeRoads";
import { admits, type ActionName, type AdmittedState, type StateOf, type ViewState } from "./state";

const ROOT_INVALID = "INSTALLATION_ROOT_INVALID";
const TRANSFER_INTERRUPTED = "DOWNLOAD_TRANSFER_INTERRUPTED";
/** A confirmation's refusal of files that are not one whole release: on an installed record, a rollback cut short. */
const PAYLOAD_INCOMPLETE = "INSTALLATION_PAYLOAD_INCOMPLETE";
const MAX_DESTINATION = 1024;

/** Only these results mean the installation is in place; any other status still has objects to fetch. */
const FINISHED_TRANSFER = new Set(["COMPLETED", "INSTALLED_LOCAL"]);

type Listener = () => void;

/** The destination to send: the path without surrounding white space; an empty or overlong one fails. */
function destinationOf(path: string): string {
  const trimmed = String(path).trim();
  if (trimmed.length === 0 || trimmed.length > MAX_DESTINATION) throw new Error(ROOT_INVALID);
  return trimmed;
}

/** The saved installation's mark of a rollback still to finish, carried over to the next state of that screen. */
const unfinished = (state: StateOf<"LOCAL_INSTALLATION">): { unfinishedRollback?: true } =>
  state.unfinishedRollback ? { unfinishedRollback: true } : {};

function endSubscription(unsubscribe: (() => unknown) | undefined): void {
  if (!unsubscribe) return;
  try {
    // Not waited for; its failure has nobody to tell.
    Promise.resolve(unsubscribe()).catch(() => {});
  } catch {
    // ditto
  }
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

  /** The current state when it admits `action`, else nothing. */
  private entry<A extends ActionName>(action: A, argument?: string): AdmittedState<A> | undefined {
    const state = this.state;
    return !this.rebindPending && admits(action, state, argument) ? state : undefined;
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

  /** Runs `action` on the state that admits it; in any other state it does nothing. */
  private act<A extends ActionName>(
    action: A,
    body: (entry: AdmittedState<A>) => Promise<void>,
    argument?: string,
  ): Promise<void> {
    return this.guarded(async () => {
      const entry = this.entry(action, argument);
      if (entry) await body(entry);
    });
  }

  /** Runs a step of a change road on the change that the admitting state holds. */
  private actOnChange(road: ChangeRoad, action: ActionName, body: (held: Change) => Promise<void>): Promise<void> {
    return this.act(action, async (entry) => {
      const held = road.read(entry);
      if (held) await body(held);
    });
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
    this.act("resolveDownload", async () => {
      this.setState({ phase: "RESOLVING_DOWNLOAD" });
      try {
        this.setState({ phase: "DOWNLOAD_READY", download: await this.bridge.resolveDownload() });
      } catch (failure) {
        this.setState({ phase: "AUTHENTICATED", errorCode: errorCodeOf(failure) });
      }
    });

  readonly chooseDestination = (): Promise<void> =>
    this.act("chooseDestination", async (entry) => {
      let path: string | null;
      try {
        path = await this.bridge.pickDirectory();
      } catch (failure) {
        const errorCode = errorCodeOf(failure);
        this.setState(
          entry.phase === "DOWNLOAD_READY"
            ? { phase: "DOWNLOAD_READY", download: entry.download, errorCode }
            : { phase: "LOCAL_INSTALLATION", installation: entry.installation, ...unfinished(entry), errorCode },
        );
        return;
      }
      if (path === null) return;
      if (entry.phase === "DOWNLOAD_READY") await this.prepareInstallation(path);
      else await this.rebindInstallation(path);
    });

  readonly prepareInstallation = (path: string): Promise<void> =>
    this.act("prepareInstallation", async ({ download }) => {
      try {
        const destination = destinationOf(path); // no call is made for a path that cannot be one
        this.setState({ phase: "PREFLIGHTING_INSTALLATION", download, destination });
        const preflight = await this.bridge.preflightInstallation(destination);
        this.setState({ phase: "INSTALLATION_READY", download, destination, preflight });
      } catch (failure) {
        this.setState({ phase: "DOWNLOAD_READY", download, errorCode: errorCodeOf(failure) });
      }
    });

  readonly startDownload = (): Promise<void> =>
    this.act("startDownload", async ({ download, destination, preflight }) => {
      await this.transfer(destination, download, (errorCode) =>
        this.setState({ phase: "INSTALLATION_READY", download, destination, preflight, errorCode }),
      );
    });

  readonly resumeStoredInstallation = (): Promise<void> =>
    this.act("resumeStoredInstallation", async ({ installation }) => {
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
            const errorCode = errorCodeOf(failure);
            if (errorCode === PAYLOAD_INCOMPLETE) {
              this.setState({ phase: "LOCAL_INSTALLATION", installation, unfinishedRollback: true, errorCode });
            } else {
              backToSaved(errorCode);
            }
          }
          return;
        case "TRANSFERRING":
          await this.transfer(installation.destination, undefined, backToSaved);
          return;
      }
    });

  /**
   * Ends a rollback that a restart cut short. Which change it undid is not
   * known here: the update's rollback is asked first and, when it answers
   * that the saved change was no update, the upgrade's. When that one answers
   * likewise, the update's answer is the one shown.
   */
  readonly finishRollback = (): Promise<void> =>
    this.act("finishRollback", async ({ installation }) => {
      const finished = (record: InstallationState) => this.setState({ phase: "LOCAL_INSTALLATION", installation: record });
      const stillUnfinished = (errorCode: string) =>
        this.setState({ phase: "LOCAL_INSTALLATION", installation, unfinishedRollback: true, errorCode });
      this.setState({ phase: "FINISHING_ROLLBACK", installation });
      let asUpdate: string;
      try {
        finished(await UPDATE_ROAD.rollback(this.bridge, installation.sessionId));
        return;
      } catch (failure) {
        asUpdate = errorCodeOf(failure);
      }
      if (!UPDATE_ROAD.notItsChange.includes(asUpdate)) {
        stillUnfinished(asUpdate);
        return;
      }
      try {
        finished(await UPGRADE_ROAD.rollback(this.bridge, installation.sessionId));
      } catch (failure) {
        const asUpgrade = errorCodeOf(failure);
        stillUnfinished(UPGRADE_ROAD.notItsChange.includes(asUpgrade) ? asUpdate : asUpgrade);
      }
    });

  /** The transfer of a first installation or of its resumption: listen first, then start. */
  private async transfer(
    destination: string,
    download: ResolvedDownload | undefined,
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
    this.act("rebindInstallation", async (entry) => {
      let next: ViewState;
      try {
        const destination = destinationOf(path);
        this.rebindPending = true;
        next = { phase: "LOCAL_INSTALLATION", installation: await this.bridge.rebindInstallation(destination) };
      } catch (failure) {
        // A refused rebind changed nothing: a rollback still to finish still is.
        next = { phase: "LOCAL_INSTALLATION", installation: entry.installation, ...unfinished(entry), errorCode: errorCodeOf(failure) };
      } finally {
        this.rebindPending = false;
      }
      this.setState(next);
    });

  readonly checkUpdate = (): Promise<void> =>
    this.act("checkUpdate", async ({ installation }) => {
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
    return this.actOnChange(road, action, async ({ installation, change }) => {
      this.setState(road.preparing({ installation, change }));
      try {
        const progress = await road.prepare(this.bridge);
        if (progress.sessionId !== change.sessionId || progress.status !== "PREPARED_LOCAL") throw new Error(road.mismatch);
        this.setState(road.ready({ installation, change, progress }));
      } catch (failure) {
        this.setState(road.available({ installation, change }, errorCodeOf(failure)));
      }
    });
  }

  private applyChange(road: ChangeRoad, action: ActionName): Promise<void> {
    return this.actOnChange(road, action, async ({ installation, change, progress }) => {
      this.setState(road.applying({ installation, change }));
      try {
        this.setState({ phase: "LOCAL_INSTALLATION", installation: await road.apply(this.bridge, change.sessionId) });
        return;
      } catch (failure) {
        const errorCode = errorCodeOf(failure);
        // A failed read counts as no record; only the apply's code is shown.
        const saved = await this.bridge.installationState().catch(() => null);
        if (saved && saved.status === "INSTALLED_LOCAL" && saved.sessionId === change.sessionId) {
          this.setState(road.recovery({ installation: saved, change, progress }, errorCode));
        } else {
          this.setState(road.ready({ installation, change, progress }, errorCode));
        }
      }
    });
  }

  private rollbackChange(road: ChangeRoad, action: ActionName): Promise<void> {
    return this.actOnChange(road, action, async ({ installation, change, progress }) => {
      this.setState(road.applying({ installation, change }));
      try {
        this.setState({ phase: "LOCAL_INSTALLATION", installation: await road.rollback(this.bridge, change.sessionId) });
      } catch (failure) {
        this.setState(road.recovery({ installation, change, progress }, errorCodeOf(failure)));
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
    this.act("checkUpgrades", async ({ installation }) => {
      this.setState({ phase: "UPGRADE_CHECKING", installation });
      try {
        this.setState({ phase: "UPGRADE_OFFERS", installation, offers: await this.bridge.listUpgradeOffers() });
      } catch (failure) {
        this.setState({ phase: "LOCAL_INSTALLATION", installation, errorCode: errorCodeOf(failure) });
      }
    });

  readonly openUpgradeCheckout = (offerId: string): Promise<void> =>
    this.act("openUpgradeCheckout", async ({ installation, offers }) => {
      this.setState({ phase: "UPGRADE_OPENING", installation, offers });
      try {
        await this.bridge.openUpgradeCheckout(offerId);
        this.setState({ phase: "UPGRADE_OFFERS", installation, offers, checkoutOpened: true });
      } catch (failure) {
        this.setState({ phase: "UPGRADE_OFFERS", installation, offers, errorCode: errorCodeOf(failure) });
      }
    }, offerId);

  readonly refreshUpgrade = (): Promise<void> =>
    this.act("refreshUpgrade", async ({ installation, offers }) => {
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
    const entry = this.entry("returnToInstallation");
    if (entry) this.setState({ phase: "LOCAL_INSTALLATION", installation: entry.installation });
  };
}
