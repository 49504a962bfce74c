import { defineConfig } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { accessSync, constants } from "node:fs";

// Debian's Chromium, never a downloaded browser: TESMIRA_CHROMIUM, else chromium on PATH.
function findChromium(): string | undefined {
  const candidates = [process.env.TESMIRA_CHROMIUM, "/usr/bin/chromium"];
  try {
    candidates.push(execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim());
  } catch {
    // not on PATH
  }
  for (const c of candidates) {
    if (!c) continue;
    try {
      accessSync(c, constants.X_OK);
      return c;
    } catch {
      // next
    }
  }
  return undefined;
}

const chromium = findChromium();

export default defineConfig({
  testDir: "e2e",
  outputDir: "test-results",
  fullyParallel: true,
  forbidOnly: !!process.env.CI,
  retries: 0,
  workers: process.env.CI ? 2 : 4,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  reporter: [["list"]],
  use: {
    viewport: { width: 1220, height: 800 },
    locale: "es-ES",
    launchOptions: {
      executablePath: chromium,
      // This machine has no network: Chromium's own background traffic only fails.
      args: [
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
    trace: "off",
  },
});
