#!/usr/bin/env node
// Sidebar with a long history, in Chromium against `tesmira --serve`:
//   - time from the moment list_chats answers to the list being drawn,
//   - main-thread time and long tasks of a scroll from top to bottom,
// with the windowed list and with every row in the page (?sidebarList=full), side by side.
//
// usage: node bench/page-sidebar/page-sidebar.mjs [BUILD_DIR]   (env: CHATS=10000 FOLDERS=100 RUNS=5)
//   TRACE=N (2 or more): also N traced loads of the windowed list, and where the main thread's time went
//   from the answer to the drawn list (medians by kind of work, and the commands in flight);
//   FULL=0: without the every-row figures (their scroll takes about a minute a run);
//   PROFILE=N: the N functions with the most own time there in the last traced reload.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findChromium, invoke, median, readTrace, startServe, stopServe } from "../lib/app.mjs";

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
      performance.mark("bench:answered");
      const parsed = JSON.parse(new TextDecoder().decode(body));
      performance.mark("bench:parsed");
      return parsed;
    };
    return response;
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__bench.longTasks.push(e.duration);
  }).observe({ type: "longtask", buffered: true });
}

// Waits for the chat rows, then for the frame that shows them to be drawn. The check runs at
// the start of each frame: a row it finds is in the page before that frame's style, layout
// and paint, so that frame draws it, and a message posted there is taken once the frame is
// done. A row counts once nothing hides it: the page may build the layout invisible while
// start-up finishes.
function waitDrawn() {
  return new Promise((resolve) => {
    const check = () => {
      const row = document.querySelector('[data-row-key^="chat:"]');
      const shown = row?.checkVisibility({ visibilityProperty: true, opacityProperty: true, contentVisibilityAuto: true });
      if (window.__bench.listAnswered !== null && shown) {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          performance.mark("bench:drawn");
          resolve(performance.now() - window.__bench.listAnswered);
        };
        channel.port2.postMessage(null);
      } else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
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

// Trace event names by the kind of work they are.
function kindOf(name) {
  // Font matching and render-style look-ups (synchronous calls to the browser process on Linux);
  // they happen inside the first layout of a fresh renderer.
  if (/^(FontDataManager|WebSandboxSupportLinux|FontCache)/.test(name)) return "fonts";
  if (/GC|Sweep|Mark|Scaveng|Compact/i.test(name)) return "gc";
  if (/^(UpdateLayoutTree|RecalculateStyles|ParseAuthorStyleSheet|ScheduleStyleRecalculation)$/.test(name)) return "style";
  if (/^(Layout|UpdateLayout)$/.test(name)) return "layout";
  if (/Paint|Layerize|Composite|UpdateLayer|Commit|Raster|Image/.test(name)) return "paint";
  if (name === "ParseHTML") return "html";
  if (/^(FunctionCall|EvaluateScript|RunMicrotasks|TimerFire|FireAnimationFrame|FireIdleCallback|EventDispatch|XHRLoad|v8\.|V8\.|CpuProfiler)/.test(name) || name.startsWith("v8"))
    return "script";
  return "other";
}

// The page's main thread from the answer to the drawn list: its busy time by kind (an event's
// own time is its duration less that of the events nested in it), the style and layout passes,
// and the commands in flight.
function analyseTrace(events) {
  const mark = (name) => events.find((e) => e.name === name && e.cat?.includes("user_timing"));
  const answered = mark("bench:answered");
  const parsed = mark("bench:parsed");
  const drawn = mark("bench:drawn");
  if (!answered || !drawn) throw new Error("the trace holds no bench marks");
  const { pid, tid } = answered;
  const from = answered.ts;
  const to = drawn.ts;
  const own = events
    .filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && e.dur > 0 && e.ts < to && e.ts + e.dur > from)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const byKind = { script: 0, gc: 0, style: 0, layout: 0, fonts: 0, paint: 0, html: 0, other: 0 };
  const stack = [];
  let busy = 0;
  const clip = (e) => Math.max(0, Math.min(to, e.ts + e.dur) - Math.max(from, e.ts));
  for (const e of own) {
    while (stack.length && stack[stack.length - 1].end <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    const d = clip(e);
    byKind[kindOf(e.name)] += d;
    if (parent) byKind[parent.kind] -= d;
    else busy += d;
    stack.push({ end: e.ts + e.dur, kind: kindOf(e.name) });
  }
  // The commands asked and answered inside the window, in milliseconds from the answer.
  const sent = new Map();
  const commands = [];
  for (const e of events) {
    const d = e.args?.data;
    if (e.name === "ResourceSendRequest" && d?.url?.includes("/api/invoke/")) sent.set(d.requestId, { name: d.url.split("/").pop(), ts: e.ts });
    if (e.name === "ResourceFinish" && sent.has(d?.requestId)) {
      const s = sent.get(d.requestId);
      if (e.ts > from && s.ts < to) commands.push(`${s.name} ${((s.ts - from) / 1000).toFixed(1)}..${((e.ts - from) / 1000).toFixed(1)}`);
    }
  }
  const ms = (us) => us / 1000;
  // The page's own marks, where a build of it sets some.
  const marks = events.filter((e) => e.cat?.includes("user_timing") && !e.name.startsWith("bench:") && e.ph !== "M" && e.ts >= from && e.ts <= to).map((e) => `${e.name} ${ms(e.ts - from).toFixed(1)}`);
  const layouts = own
    .filter((e) => e.name === "Layout" || e.name === "UpdateLayoutTree")
    .map((e) => `${e.name === "Layout" ? "layout" : "style"} ${ms(e.dur).toFixed(1)}${e.args?.beginData?.totalObjects ? ` (${e.args.beginData.dirtyObjects}/${e.args.beginData.totalObjects} objects)` : e.args?.elementCount ? ` (${e.args.elementCount} elements)` : ""}`);
  return {
    marks,
    span: { from, to },
    layouts,
    totalMs: ms(to - from),
    parseMs: parsed ? ms(parsed.ts - from) : NaN,
    busyMs: ms(busy),
    idleMs: ms(to - from - busy),
    ...Object.fromEntries(Object.entries(byKind).map(([k, v]) => [`${k}Ms`, ms(v)])),
    commands,
  };
}

// The functions with the most own time inside the window (the profile's clock is the trace's).
function ownTime(profile, { from, to }, count) {
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  let t = profile.startTime;
  profile.samples.forEach((id, i) => {
    t += profile.timeDeltas[i] ?? 0;
    const next = t + (profile.timeDeltas[i + 1] ?? 0);
    if (t < from || t > to) return;
    const { functionName, url, lineNumber, columnNumber } = nodes.get(id).callFrame;
    const key = `${functionName || "(anonymous)"} ${path.basename(url)}:${lineNumber + 1}:${columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (next - t));
  });
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, count).map(([key, us]) => `${(us / 1000).toFixed(1).padStart(8)}  ${key}`);
}

// The first load of a fresh page is cold (no compiled code, no font caches); the later ones
// are reloads of the same page, as measure() does them.
async function traced(browser, app, count) {
  const page = await browser.newPage({ viewport: { width: 1220, height: 800 } });
  await page.addInitScript(instrument);
  const cdp = await page.context().newCDPSession(page);
  const results = [];
  const top = Number(process.env.PROFILE ?? 0);
  if (top > 0) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  }
  for (let run = 0; run < count; run++) {
    await page.goto("about:blank");
    if (top > 0 && run === count - 1) await cdp.send("Profiler.start");
    await cdp.send("Tracing.start", {
      transferMode: "ReturnAsStream",
      traceConfig: { recordMode: "recordAsMuchAsPossible", includedCategories: ["toplevel", "devtools.timeline", "v8.execute", "blink.user_timing", "fonts"] },
    });
    await page.goto(`${app.base}/#token=${app.token}`);
    await page.evaluate(waitDrawn);
    results.push(analyseTrace(await readTrace(cdp)));
    if (top > 0 && run === count - 1) {
      const { profile } = await cdp.send("Profiler.stop");
      results[run].profile = ownTime(profile, results[run].span, top);
    }
  }
  await page.close();
  return results;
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
  app = await startServe(path.join(build, "tesmira"), dir, { env: { ...process.env, HOME: dir } });
  const t0 = performance.now();
  await seed(app);
  const listed = await invoke(app, "list_chats");
  console.log(
    `page-sidebar: ${listed.length} chats, ${FOLDERS} folders seeded by commands in ${((performance.now() - t0) / 1000).toFixed(1)} s; Chromium ${RUNS} runs each, median`,
  );
  const browser = await chromium.launch({ executablePath: findChromium() });
  try {
    const windowed = await measure(browser, app, false);
    const full = process.env.FULL === "0" ? null : await measure(browser, app, true);
    const line = (name, f, unit = "") =>
      console.log(`  ${name.padEnd(34)} ${String(f(windowed)).padStart(10)}${unit}  ${full ? `${String(f(full)).padStart(12)}${unit}` : ""}`);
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
    const traces = Number(process.env.TRACE ?? 0);
    if (traces > 1) {
      const [cold, ...warm] = await traced(browser, app, traces);
      console.log(`  windowed, answer -> drawn, from traces (ms; tracing slows the page): first load, median of ${warm.length} reloads, the reloads`);
      for (const key of ["totalMs", "parseMs", "busyMs", "idleMs", "scriptMs", "gcMs", "styleMs", "layoutMs", "fontsMs", "paintMs", "htmlMs", "otherMs"])
        console.log(`    ${key.replace(/Ms$/, "").padEnd(8)} ${cold[key].toFixed(1).padStart(8)} ${median(warm.map((r) => r[key])).toFixed(1).padStart(8)}   ${warm.map((r) => r[key].toFixed(1)).join(" ")}`);
      for (const [name, r] of [["first load", cold], ["last reload", warm[warm.length - 1]]]) {
        console.log(`    ${name}: style and layout passes: ${r.layouts.join(", ")}`);
        console.log(`    ${name}: commands in flight (ms from the answer): ${r.commands.join(", ")}`);
        if (r.marks.length > 0) console.log(`    ${name}: page marks: ${r.marks.join(", ")}`);
      }
      if (warm[warm.length - 1].profile) console.log(`    last reload, own time by function (ms):\n${warm[warm.length - 1].profile.join("\n")}`);
    }
  } finally {
    await browser.close();
  }
} finally {
  if (app) await stopServe(app);
  rmSync(dir, { recursive: true, force: true });
}
