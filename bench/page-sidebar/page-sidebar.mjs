#!/usr/bin/env node
// Sidebar with a long history, in Chromium against `tesmira --serve`:
//   - time from the moment list_chats answers to the list being drawn,
//   - main-thread time and long tasks of a scroll from top to bottom,
// with the windowed list and with every row in the page (?sidebarList=full), side by side.
//
// usage: node bench/page-sidebar/page-sidebar.mjs [BUILD_DIR]   (env: CHATS=10000 FOLDERS=100 RUNS=5)
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { invoke, median, startApp, stopApp } from "../lib/app.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = path.resolve(process.argv[2] ?? path.join(root, "build"));
const CHATS = Number(process.env.CHATS ?? 10000);
const FOLDERS = Number(process.env.FOLDERS ?? 100);
const RUNS = Number(process.env.RUNS ?? 5);
const { chromium } = createRequire(path.join(root, "ui", "package.json"))("playwright-core");

async function inParallel(count, width, job) {
  let next = 0;
  await Promise.all(
    Array.from({ length: width }, async () => {
      while (next < count) await job(next++);
    }),
  );
}

async function seed(app) {
  const words = ["receta", "viaje", "factura", "resumen", "código", "poema", "plan", "correo", "idea", "lista"];
  const folders = [];
  await inParallel(FOLDERS, 8, async (i) => {
    folders[i] = await invoke(app, "create_folder", { name: `Carpeta ${String(i).padStart(3, "0")}` });
  });
  await inParallel(CHATS, 16, async (i) => {
    // A third of the chats in folders, one in 500 pinned.
    const folderId = i % 3 === 0 ? folders[i % FOLDERS].id : null;
    const chat = await invoke(app, "create_chat", {
      title: `${words[i % words.length]} ${i}: una conversación de prueba con un título largo`,
      folderId,
      modelId: null,
    });
    if (i % 500 === 0) await invoke(app, "toggle_pin_chat", { chatId: chat.id, isPinned: true });
  });
}

// Runs in the page before its own scripts: notes when the list_chats answer is in hand.
function instrument() {
  const real = window.fetch.bind(window);
  window.__bench = { listAnswered: null, longTasks: [] };
  // The page reads the answer with json(): this one notes the moment the whole body is in
  // and then decodes and parses it as json() does. (Wrapping the text in a new Response
  // would add an encoding of the 2.4 MB answer to what is measured.)
  window.fetch = async (input, init) => {
    const response = await real(input, init);
    if (!String(input).includes("/api/invoke/list_chats")) return response;
    response.json = async () => {
      const body = await response.arrayBuffer();
      window.__bench.listAnswered = performance.now();
      return JSON.parse(new TextDecoder().decode(body));
    };
    return response;
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__bench.longTasks.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
}

// Waits for the chat rows, then for the frame that shows them to be presented. A row counts
// once nothing hides it: the page may build the layout invisible while start-up finishes.
function waitDrawn() {
  return new Promise((resolve) => {
    const check = () => {
      const row = document.querySelector('[data-row-key^="chat:"]');
      const shown = row?.checkVisibility({ visibilityProperty: true, opacityProperty: true, contentVisibilityAuto: true });
      if (window.__bench.listAnswered !== null && shown) {
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now() - window.__bench.listAnswered);
          channel.port2.postMessage(null);
        });
      } else requestAnimationFrame(check);
    };
    check();
  });
}

function scrollToBottom() {
  return new Promise((resolve) => {
    const list = document.querySelector("[data-windowed]");
    window.__bench.longTasks = [];
    const start = performance.now();
    let frames = 0;
    const step = () => {
      frames++;
      list.scrollTop += 600;
      if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) {
        requestAnimationFrame(() =>
          resolve({
            wallMs: performance.now() - start,
            frames,
            longTasks: window.__bench.longTasks.length,
            longestTaskMs: Math.max(0, ...window.__bench.longTasks),
          }),
        );
      } else requestAnimationFrame(step);
    };
    list.scrollTop = 0;
    requestAnimationFrame(step);
  });
}

async function measure(browser, app, full) {
  const page = await browser.newPage({ viewport: { width: 1220, height: 800 } });
  await page.addInitScript(instrument);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const url = `${app.base}/${full ? "?sidebarList=full" : ""}#token=${app.token}`;
  const draws = [];
  const scrolls = [];
  let rows = 0;
  for (let run = 0; run < RUNS; run++) {
    // A fresh document each run: going to the same address with only a new #token would not reload.
    await page.goto("about:blank");
    await page.goto(url);
    draws.push(await page.evaluate(waitDrawn));
    rows = await page.locator('[data-row-key^="chat:"]').count();
    await page.waitForTimeout(300);
    const before = await metrics();
    const s = await page.evaluate(scrollToBottom);
    const after = await metrics();
    const ms = (name) => (after[name] - before[name]) * 1000;
    s.mainThreadMs = ms("TaskDuration");
    s.scriptMs = ms("ScriptDuration");
    s.layoutMs = ms("LayoutDuration") + ms("RecalcStyleDuration");
    scrolls.push(s);
  }
  await page.close();
  return {
    drawMs: median(draws),
    drawMaxMs: Math.max(...draws),
    scrollMainThreadMs: median(scrolls.map((s) => s.mainThreadMs)),
    scrollScriptMs: median(scrolls.map((s) => s.scriptMs)),
    scrollLayoutMs: median(scrolls.map((s) => s.layoutMs)),
    scrollWallMs: median(scrolls.map((s) => s.wallMs)),
    frames: median(scrolls.map((s) => s.frames)),
    longTasks: median(scrolls.map((s) => s.longTasks)),
    longestTaskMs: Math.max(...scrolls.map((s) => s.longestTaskMs)),
    chatRowsInPage: rows,
  };
}

const dir = mkdtempSync(path.join(tmpdir(), "tesmira-bench-sidebar-"));
let app;
try {
  const models = path.join(dir, "models");
  mkdirSync(models);
  // Any file named .gguf counts as a local model, so the page opens the chat layout.
  writeFileSync(path.join(models, "banco-q4_k_m.gguf"), Buffer.from("GGUF\x03\x00\x00\x00"));
  writeFileSync(
    path.join(dir, "settings.json"),
    JSON.stringify({
      modelsDir: models,
      autoUnloadMinutes: 0,
      activeModelId: null,
      onboardingCompleted: true,
      systemPrompt: "",
      temperature: 0.7,
      contextLength: 4096,
    }),
  );
  app = await startApp(path.join(build, "tesmira"), dir, { env: { ...process.env, HOME: dir } });
  const t0 = performance.now();
  await seed(app);
  const listed = await invoke(app, "list_chats");
  console.log(
    `page-sidebar: ${listed.length} chats, ${FOLDERS} folders seeded by commands in ${((performance.now() - t0) / 1000).toFixed(1)} s; Chromium ${RUNS} runs each, median`,
  );
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium" });
  try {
    const windowed = await measure(browser, app, false);
    const full = await measure(browser, app, true);
    const line = (name, f, unit = "") =>
      console.log(`  ${name.padEnd(34)} ${String(f(windowed)).padStart(10)}${unit}  ${String(f(full)).padStart(12)}${unit}`);
    console.log(`  ${"".padEnd(34)} ${"windowed".padStart(10)}    ${"every row".padStart(12)}`);
    line("list_chats answer -> list drawn", (m) => m.drawMs.toFixed(1), " ms");
    line("  slowest of the runs", (m) => m.drawMaxMs.toFixed(1), " ms");
    line("chat rows in the page", (m) => m.chatRowsInPage);
    line("scroll top->bottom: main thread", (m) => m.scrollMainThreadMs.toFixed(1), " ms");
    line("  of which script", (m) => m.scrollScriptMs.toFixed(1), " ms");
    line("  of which style and layout", (m) => m.scrollLayoutMs.toFixed(1), " ms");
    line("scroll: wall time", (m) => m.scrollWallMs.toFixed(0), " ms");
    line("scroll: frames", (m) => m.frames);
    line("scroll: long tasks (>50 ms)", (m) => m.longTasks);
    line("scroll: longest long task", (m) => m.longestTaskMs.toFixed(0), " ms");
  } finally {
    await browser.close();
  }
} finally {
  if (app) await stopApp(app);
  rmSync(dir, { recursive: true, force: true });
}
