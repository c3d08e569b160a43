// The obstacles file of the unprivileged driver (UNPRIVILEGED_DRIVER): what
// another program or the system does to its file calls at a chosen call,
// which a test cannot arrange on the real disk. The driver reads the file
// again at its first call after it changed, and appends a line to
// `<file>.fired` each time a rule fires.
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";

export interface Trigger {
  /** The file call, as the back-end names it (e.g. "rename_no_replace"). */
  op: string;
  /** A piece of the path the call is given ("from -> to" for a rename); every path when left out. */
  pathContains?: string;
  /** Which matching call, counted from when the rule was read; the first when left out. */
  nth?: number;
  when?: "before" | "after";
}

/**
 * Another program writes `content` into the file at `path` when the trigger
 * comes ("held", "replace"), or the driver dies there at once with status
 * 137, writing nothing more ("die").
 */
export interface Rewrite {
  path: string;
  content: string;
  how: "held" | "replace" | "die";
  trigger: Trigger;
}

export interface Obstacles {
  rewrites?: Rewrite[];
}

/** Writes the file whole under another name and renames it into place: the driver never reads half of it. */
export function writeObstacles(file: string, obstacles: Obstacles): void {
  const next = `${file}.next`;
  writeFileSync(next, `${JSON.stringify(obstacles)}\n`);
  renameSync(next, file);
}

/** The lines the driver wrote for the rules that fired, oldest first. */
export function firedLines(file: string): string[] {
  const log = `${file}.fired`;
  return existsSync(log) ? readFileSync(log, "utf8").split("\n").filter((line) => line !== "") : [];
}
