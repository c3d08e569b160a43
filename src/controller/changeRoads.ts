import type { DownloaderBridge } from "../bridge/bridge";
import type { DownloadProgress, InstallationState, UpdateAvailable } from "../bridge/types";
import type { ViewState } from "./state";

/** An error field only when there is an error: absent fields are absent, not undefined. */
const failed = (errorCode: string | undefined) => (errorCode === undefined ? {} : { errorCode });
const held = (progress: DownloadProgress | undefined) => (progress === undefined ? {} : { progress });

/** What a state of a change road carries: the installation it started from, the change, its preparation. */
export interface Change {
  installation: InstallationState;
  change: UpdateAvailable;
  progress?: DownloadProgress;
}

/**
 * The update and the edition-upgrade roads are twins; a road names what
 * differs: its phases and the field its change travels in, its mismatch
 * codes and its three commands.
 */
export interface ChangeRoad {
  mismatch: string;
  /** The codes with which this road's rollback answers that the saved change did not come by this road. */
  notItsChange: readonly string[];
  /** The change a state of this road carries; nothing in a state of another road. */
  read(state: ViewState): Change | undefined;
  available(change: Change, errorCode?: string): ViewState;
  preparing(change: Change): ViewState;
  ready(change: Change, errorCode?: string): ViewState;
  applying(change: Change): ViewState;
  recovery(change: Change, errorCode: string): ViewState;
  prepare(bridge: DownloaderBridge): Promise<DownloadProgress>;
  apply(bridge: DownloaderBridge, sessionId: string): Promise<InstallationState>;
  rollback(bridge: DownloaderBridge, sessionId: string): Promise<InstallationState>;
}

const progressOf = (state: ViewState) => ("progress" in state ? state.progress : undefined);

const withUpdate = (c: Change) => ({ installation: c.installation, update: c.change });
const withUpgrade = (c: Change) => ({ installation: c.installation, upgrade: c.change });

export const UPDATE_ROAD: ChangeRoad = {
  mismatch: "UPDATE_SESSION_MISMATCH",
  notItsChange: ["UPDATE_ROLLBACK_NOT_ALLOWED", "UPDATE_SESSION_MISMATCH"],
  read: (s) => ("update" in s ? { installation: s.installation, change: s.update, ...held(progressOf(s)) } : undefined),
  available: (c, errorCode) => ({ phase: "UPDATE_AVAILABLE", ...withUpdate(c), ...failed(errorCode) }),
  preparing: (c) => ({ phase: "UPDATE_PREPARING", ...withUpdate(c) }),
  ready: (c, errorCode) => ({ phase: "UPDATE_READY", ...withUpdate(c), ...held(c.progress), ...failed(errorCode) }),
  applying: (c) => ({ phase: "UPDATE_APPLYING", ...withUpdate(c) }),
  recovery: (c, errorCode) => ({ phase: "UPDATE_RECOVERY", ...withUpdate(c), ...held(c.progress), errorCode }),
  prepare: (bridge) => bridge.prepareUpdate(),
  apply: (bridge, id) => bridge.applyUpdate(id),
  rollback: (bridge, id) => bridge.rollbackUpdate(id),
};

export const UPGRADE_ROAD: ChangeRoad = {
  mismatch: "UPGRADE_SESSION_MISMATCH",
  notItsChange: ["UPGRADE_ROLLBACK_NOT_ALLOWED", "UPGRADE_SESSION_MISMATCH"],
  read: (s) => ("upgrade" in s ? { installation: s.installation, change: s.upgrade, ...held(progressOf(s)) } : undefined),
  available: (c, errorCode) => ({ phase: "UPGRADE_AVAILABLE", ...withUpgrade(c), ...failed(errorCode) }),
  preparing: (c) => ({ phase: "UPGRADE_PREPARING", ...withUpgrade(c) }),
  ready: (c, errorCode) => ({ phase: "UPGRADE_READY", ...withUpgrade(c), ...held(c.progress), ...failed(errorCode) }),
  applying: (c) => ({ phase: "UPGRADE_APPLYING", ...withUpgrade(c) }),
  recovery: (c, errorCode) => ({ phase: "UPGRADE_RECOVERY", ...withUpgrade(c), ...held(c.progress), errorCode }),
  prepare: (bridge) => bridge.prepareUpgrade(),
  apply: (bridge, id) => bridge.applyUpgrade(id),
  rollback: (bridge, id) => bridge.rollbackUpgrade(id),
};
