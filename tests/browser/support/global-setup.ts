import { existsSync } from "node:fs";
import { join } from "node:path";
import { repoRoot } from "./backend";
import { CHROMIUM } from "./browser";

export default function setup(): void {
  if (!existsSync(join(repoRoot, "dist/index.html"))) throw new Error("dist/ is missing: run `npm run build` first");
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup.sh (Debian package chromium)`);
}
