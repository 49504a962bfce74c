// How the page's e2e tests and benches start the app: where Debian's Chromium is, a copy of
// the app beside the scripted llama-server, and `tesmira --serve` on a free loopback port.
// Plain JavaScript so that the benches (node) and the fixtures (Playwright) share it.
import { execFileSync, spawn } from "node:child_process";
import { accessSync, chmodSync, constants, copyFileSync, linkSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

// Debian's Chromium, never a downloaded browser: TESMIRA_CHROMIUM, else /usr/bin/chromium,
// else chromium on PATH; undefined when none can run.
export function findChromium() {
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

// This machine has no network: Chromium's own background traffic only fails.
export const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A small file that passes for a model: the GGUF magic and version 3.
export function ggufBytes(size = 4096) {
  const b = Buffer.alloc(size);
  b.write("GGUF", 0, "latin1");
  b.writeUInt32LE(3, 4);
  return b;
}

const shellQuote = (s) => `'${s.replace(/'/g, `'\\''`)}'`;

// The engine looks for llama-server beside the executable: DIR/tesmira is build/tesmira
// (linked, or copied where it cannot be), DIR/llama-server runs the scripted double of
// tests/support with `script` (and `behaviour`, when given). Answers DIR/tesmira.
export function appWithFakeLlama(buildDir, dir, { script = {}, behaviour } = {}) {
  mkdirSync(dir, { recursive: true });
  const binary = path.join(buildDir, "tesmira");
  const linked = path.join(dir, "tesmira");
  try {
    linkSync(binary, linked);
  } catch {
    copyFileSync(binary, linked);
    chmodSync(linked, 0o755);
  }
  const scriptPath = path.join(dir, "fake-script.json");
  writeFileSync(scriptPath, JSON.stringify(script, null, 2));
  const fake = path.join(buildDir, "test-programs", "fake_llama_server");
  let text = `#!/bin/sh\nFAKE_LLAMA_SCRIPT=${shellQuote(scriptPath)} `;
  if (behaviour) text += `FAKE_LLAMA_BEHAVIOUR=${shellQuote(behaviour)} `;
  text += `exec ${shellQuote(fake)} "$@"\n`;
  writeFileSync(path.join(dir, "llama-server"), text, { mode: 0o755 });
  return linked;
}

const READY = /Tesmira está lista en ((http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+))/;

// Starts `binary --serve` on a free loopback port (or on `port`) and resolves once it prints
// its address. `env` replaces the child's environment when given; `stderr: "pipe"` keeps the
// child's errors in output() instead of passing them on.
export function startServe(binary, dataDir, { env, stderr = "inherit", timeoutMs = 30_000, port = 0 } = {}) {
  const child = spawn(binary, ["--serve", "--port", String(port), "--data-dir", dataDir], {
    env: env ?? process.env,
    stdio: ["ignore", "pipe", stderr],
  });
  let out = "";
  child.stdout.setEncoding("utf8");
  if (child.stderr) {
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (d) => (out += d));
  }
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`tesmira did not start:\n${out}`)), timeoutMs);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`tesmira exited with ${code} before it was ready:\n${out}`));
    });
    child.stdout.on("data", (d) => {
      out += d;
      const m = READY.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], base: m[2], token: m[3], exited, output: () => out });
      }
    });
  });
}

// Ends the app with SIGTERM (SIGKILL if it has not ended after `killAfterMs`); answers its exit code.
export async function stopServe(app, { killAfterMs = 20_000 } = {}) {
  const { child } = app;
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), killAfterMs);
  const code = await app.exited;
  clearTimeout(timer);
  return code;
}
