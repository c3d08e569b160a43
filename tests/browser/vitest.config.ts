import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The browser tests: Debian's chromium against the built dist/, one file at a
// time (each starts its own browser, and some their own back-end processes).
export default defineConfig({
  root: fileURLToPath(new URL("../../", import.meta.url)),
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 120_000,
    globalSetup: ["tests/browser/support/global-setup.ts"],
  },
});
