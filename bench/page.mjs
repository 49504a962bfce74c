#!/usr/bin/env node
// The page's start-up with 1,000 chats in the store:
//   - browser mode: navigation to the main layout drawn with its chats, from the browser's
//     own timeline (Chromium against tesmira --serve);
//   - desktop window: process start to the layout drawn, read back from a private Xvfb,
//     and the PSS of tesmira and its WebKit processes (bench_page_window);
//   - the initial JavaScript and CSS of the built page, gzip-compressed, and what loads later.
//
// usage: node bench/page.mjs [BUILD_DIR]   (env: CHATS=1000 RUNS=5)
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { CHROMIUM_ARGS, findChromium, ggufBytes, invoke, median, startServe, stopServe } from "./lib/app.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const build = path.resolve(process.argv[2] ?? path.join(root, "build"));
const CHATS = Number(process.env.CHATS ?? 1000);
const RUNS = Number(process.env.RUNS ?? 5);
const require = createRequire(path.join(root, "ui", "package.json"));

const startApp = (dataDir, home) =>
  startServe(path.join(build, "tesmira"), dataDir, { env: { PATH: process.env.PATH, HOME: home, DISPLAY: "", WAYLAND_DISPLAY: "" } });
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

function pageSizes() {
  const dist = path.join(root, "ui", "dist");
  const html = readFileSync(path.join(dist, "index.html"), "utf8");
  const initial = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  const gz = (f) => gzipSync(readFileSync(path.join(dist, f)), { level: 9 }).length;
  const all = readdirSync(path.join(dist, "assets"))
    .filter((f) => /\.(js|css)$/.test(f))
    .map((f) => `assets/${f}`);
  const later = all.filter((f) => !initial.includes(f));
  const initialGz = initial.reduce((s, f) => s + gz(f), 0);
  console.log(`page, initial JavaScript and CSS (gzip -9): ${kb(initialGz)}`);
  for (const f of initial) console.log(`  ${f.padEnd(44)} ${kb(gz(f))}`);
  const laterGz = later.reduce((s, f) => s + gz(f), 0);
  console.log(`page, loaded later by the screens that need them (${later.length} files): ${kb(laterGz)}`);
  for (const f of later.sort((a, b) => gz(b) - gz(a)).slice(0, 5)) console.log(`  ${f.padEnd(44)} ${kb(gz(f))}`);
}

async function browserStartup(dataDir, home, lastTitle) {
  const { chromium } = require("playwright-core");
  const executablePath = findChromium();
  if (!executablePath) {
    console.log("browser mode: skipped (no chromium)");
    return;
  }
  const browser = await chromium.launch({
    executablePath,
    args: CHROMIUM_ARGS,
  });
  const app = await startApp(dataDir, home);
  const times = [];
  try {
    for (let i = 0; i < RUNS + 1; i++) {
      const context = await browser.newContext({ viewport: { width: 1220, height: 800 } });
      const page = await context.newPage();
      // Stamps the first frame painted after the newest chat's row is in the document.
      await page.addInitScript((title) => {
        const look = () => {
          const side = document.querySelector('[aria-label="Barra lateral"]');
          if (side && side.textContent && side.textContent.includes(title)) {
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => (window.__drawnAt = performance.now()), 0));
          }
        };
        const observer = new MutationObserver(look);
        observer.observe(document, { childList: true, subtree: true, characterData: true });
      }, lastTitle);
      await page.goto(app.url);
      await page.waitForFunction(() => window.__drawnAt !== undefined, null, { timeout: 30_000 });
      const drawn = await page.evaluate(() => window.__drawnAt);
      if (i > 0) times.push(drawn); // the first load warms the server's caches
      await context.close();
    }
  } finally {
    await browser.close();
    await stopServe(app);
  }
  console.log(
    `browser mode, navigation to layout drawn with ${CHATS} chats: median ${median(times).toFixed(0)} ms over ${times.length} loads (${times.map((t) => t.toFixed(0)).join(", ")})`,
  );
}

async function main() {
  const tmp = mkdtempSync(path.join(tmpdir(), "tesmira-bench-page-"));
  const home = path.join(tmp, "home");
  const dataDir = path.join(tmp, "data");
  mkdirSync(path.join(home, "Modelos"), { recursive: true });
  writeFileSync(path.join(home, "Modelos", "modelo-prueba.gguf"), ggufBytes());
  try {
    pageSizes();
    const seed = await startApp(dataDir, home);
    let lastTitle = "";
    for (let i = 0; i < CHATS; i++) {
      lastTitle = `Conversación de prueba número ${i + 1}`;
      await invoke(seed, "create_chat", { title: lastTitle, folderId: null, modelId: null });
    }
    await stopServe(seed);

    await browserStartup(dataDir, home, lastTitle);

    const windowBench = path.join(build, "bench", "bench_page_window");
    if (existsSync(windowBench) && spawnSync("sh", ["-c", "command -v Xvfb"]).status === 0) {
      const r = spawnSync(windowBench, [path.join(build, "tesmira"), dataDir, home, String(RUNS)], {
        stdio: "inherit",
      });
      if (r.status !== 0) process.exitCode = 1;
    } else {
      console.log("desktop window: skipped (no Xvfb or no bench_page_window)");
    }
  } finally {
    if (!process.env.BENCH_KEEP) rmSync(tmp, { recursive: true, force: true });
    else console.log(`kept ${tmp}`);
  }
}

await main();
