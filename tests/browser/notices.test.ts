// The script bundle ships third-party code; the licence of each package it
// carries heads the script, whole, so that it travels with the page.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { repoRoot } from "./support/backend";
import { SCRIPT_PATH } from "./support/server";

const script = readFileSync(join(repoRoot, "dist", SCRIPT_PATH), "utf8");
// The leading comment, its " * " margins taken away.
const notices = script.startsWith("/*!") ? script.slice(0, script.indexOf("*/")).replace(/^ \* ?/gm, "") : "";

/** The notice of one package: from its name to the next notice. */
function noticeOf(name: string): string {
  const start = notices.indexOf(`Name: ${name}\n`);
  if (start < 0) return "";
  const end = notices.indexOf("\n-----\n", start);
  return notices.slice(start, end < 0 ? undefined : end);
}

/** Text with every run of white space as one blank: the comment re-indents the licence files. */
const flat = (text: string) => text.replace(/\s+/g, " ");

const MIT_CONDITION =
  "The above copyright notice and this permission notice shall be included in all copies or substantial portions of the Software.";
const APACHE_REDISTRIBUTION = "You must give any other recipients of the Work or Derivative Works a copy of this License";

describe("third-party notices", () => {
  it.each([
    ["react", "MIT", MIT_CONDITION],
    ["react-dom", "MIT", MIT_CONDITION],
    ["scheduler", "MIT", MIT_CONDITION],
    ["@material-symbols/svg-400", "Apache-2.0", APACHE_REDISTRIBUTION],
  ])("%s: its licence (%s) heads the script, with its whole text", (name, licence, text) => {
    const notice = noticeOf(name);
    expect(notice, `no notice of ${name}`).toContain(`License: ${licence}\n`);
    expect(flat(notice)).toContain(text);
  });
});
