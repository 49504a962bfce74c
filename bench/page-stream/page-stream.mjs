// Streams a long Markdown reply into a chat of 200 messages through the real back end in
// browser mode and a scripted llama-server, and prints the page's main-thread time per
// piece (from a Chromium trace), the long tasks, and the time to open a chat of 1,000
// messages; once for the page as shipped and once for a build that re-renders the whole
// reply on every piece.
//
//   node bench/page-stream/page-stream.mjs [BUILD_DIR] [--chars N] [--rate N] [--only incremental|whole] [--detail 1]
//     [--long MS]  (what each task longer than MS ms is made of; default 50)
//     [--profile N]  (the N page functions with the most time while streaming, own and with callees; unminified build)
//     [--save-trace PREFIX]  (the streaming trace to PREFIX-VARIANT.json, for Chromium's trace viewer;
//                             with --open-trace also the opening's to PREFIX-VARIANT-open.json)
//     [--open-trace 1]  (where the main thread's time goes while the chat of 1,000 messages opens, and
//                        how busy each worker was; with --profile also the functions; tracing slows the
//                        opening, so its times are not figures)
// (scripts/bench.sh passes the build folder as the first argument; default build/)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { appWithFakeLlama, findChromium, ggufBytes, invoke, readTrace, startServe, stopServe } from "../lib/app.mjs";
import { lastAnswer, longReply, pieces, storedMessages } from "./content.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith("--") ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
const positional = process.argv[2] && !process.argv[2].startsWith("--") ? process.argv[2] : undefined;
const buildDir = path.resolve(positional ?? args.build ?? path.join(root, "build"));
const chars = Number(args.chars ?? 40000);
const rate = Number(args.rate ?? 100);
const variants = args.only ? [args.only] : ["incremental", "whole"];
const chromiumPath = findChromium();

const uiRequire = createRequire(path.join(root, "ui", "package.json"));
const { chromium } = uiRequire("playwright-core");

const STORED = 200;
const OPENED = 1000;
const BIG_TITLE = "Chat de mil mensajes";

// The page of each variant, built by Vite from ui/. The "bench-whole" mode exists only here.
function buildPage(variant) {
  const out = path.join(buildDir, "bench", "page-stream", variant);
  const mode = variant === "whole" ? "bench-whole" : "production";
  // A profile names the page's functions only in a build that keeps their names.
  const minify = args.profile ? ["--minify", "false"] : [];
  execFileSync("npx", ["vite", "build", "--mode", mode, ...minify, "--outDir", out, "--emptyOutDir", "--logLevel", "error"], {
    cwd: path.join(root, "ui"),
    stdio: "inherit",
  });
  return out;
}

function sse(obj) {
  return `data: ${JSON.stringify(obj)}\n\n`;
}

function fakeScript(reply) {
  const delay = Math.max(0, Math.round(1000 / rate));
  const chunk = (content) => ({
    data: sse({ choices: [{ finish_reason: null, index: 0, delta: { content } }], object: "chat.completion.chunk" }),
    delay_ms: delay,
  });
  const parts = pieces(reply);
  const chunks = parts.map(chunk);
  chunks.push({
    data: sse({
      choices: [{ finish_reason: "stop", index: 0, delta: {} }],
      usage: { completion_tokens: parts.length, prompt_tokens: 5, total_tokens: parts.length + 5 },
      timings: { predicted_n: parts.length, predicted_per_second: rate },
    }),
  });
  chunks.push("data: [DONE]\n\n");
  return { quiet: true, chat: { chunks }, _pieces: parts.length };
}

// A copy of the app whose llama-server is the scripted double, a models folder with one
// GGUF file, and a data directory pointing at it.
function prepare(tmp, reply) {
  const models = path.join(tmp, "models");
  const data = path.join(tmp, "data");
  for (const d of [models, data]) fs.mkdirSync(d, { recursive: true });
  const script = fakeScript(reply);
  const count = script._pieces;
  delete script._pieces;
  const app = appWithFakeLlama(buildDir, path.join(tmp, "bin"), { script });
  fs.writeFileSync(path.join(models, "bench-model.gguf"), ggufBytes());
  fs.writeFileSync(path.join(data, "settings.json"), JSON.stringify({ modelsDir: models, onboardingCompleted: true }));
  return { app, data, pieceCount: count };
}

async function seedChat(app, title, messages) {
  const chat = await invoke(app, "create_chat", { title, folderId: null, modelId: "local:bench-model.gguf" });
  for (const m of messages)
    await invoke(app, "add_message", { chatId: chat.id, role: m.role, content: m.content, tokensPerSec: m.tokensPerSec ?? null });
  return chat;
}

// Serves the variant's own build for every page file; the document keeps the app's headers
// (its content policy among them).
async function routePage(page, app, dir) {
  const types = { ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".html": "text/html; charset=utf-8", ".svg": "image/svg+xml" };
  await page.route(`${app.base}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith("/api/")) return route.continue();
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const file = path.join(dir, rel);
    if (!file.startsWith(dir) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
    const headers = rel === "index.html" ? (await route.fetch()).headers() : {};
    headers["content-type"] = types[path.extname(file)] ?? "application/octet-stream";
    delete headers["content-length"];
    return route.fulfill({ status: 200, headers, body: fs.readFileSync(file) });
  });
}

// --profile N: the N functions of the page with the most own time while the reply streams.
function printProfile(profile, count, when = "while streaming") {
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const keyOf = (n) => `${n.callFrame.functionName || "(anonymous)"} ${path.basename(n.callFrame.url)}:${n.callFrame.lineNumber + 1}`;
  const self = new Map();
  const total = new Map();
  profile.samples.forEach((id, i) => {
    const dt = profile.timeDeltas[i] ?? 0;
    const key = keyOf(nodes.get(id));
    self.set(key, (self.get(key) ?? 0) + dt);
    // Time with the function anywhere on the stack, once per sample.
    const seen = new Set();
    for (let n = id; n !== undefined; n = parent.get(n)) seen.add(keyOf(nodes.get(n)));
    for (const k of seen) total.set(k, (total.get(k) ?? 0) + dt);
  });
  for (const [title, m] of [["own time", self], ["time with callees", total]]) {
    console.log(`  ${title} ${when}, top ${count} (ms):`);
    for (const [key, us] of [...m].sort((a, b) => b[1] - a[1]).slice(0, count))
      console.log(`  ${(us / 1000).toFixed(1).padStart(9)}  ${key}`);
  }
}

// What a long task is made of: the events inside it by their own time (an event's duration
// less that of the events nested in it), scripts named by url:line, and the piece it came
// after (with the text that piece ended, to tell which block had just closed).
function breakdown(task, events, pid, tid, dispatches) {
  const end = task.ts + task.dur;
  const inner = events
    .filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && e.ts >= task.ts && e.ts + (e.dur ?? 0) <= end && e !== task)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  const label = (e) => {
    const d = e.args?.data ?? e.args?.beginData ?? {};
    const where = d.url ? ` ${path.basename(d.url)}:${(d.lineNumber ?? 0) + 1}` : d.functionName ? ` ${d.functionName}` : "";
    return e.name + where;
  };
  const close = (upTo) => {
    while (stack.length && stack[stack.length - 1].end <= upTo) stack.pop();
  };
  for (const e of inner) {
    close(e.ts);
    const entry = { key: label(e), end: e.ts + e.dur };
    self.set(entry.key, (self.get(entry.key) ?? 0) + e.dur);
    const parent = stack[stack.length - 1];
    if (parent) self.set(parent.key, self.get(parent.key) - e.dur);
    stack.push(entry);
  }
  const piece = dispatches.filter((d) => d.ts <= task.ts).length;
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, us]) => `${(us / 1000).toFixed(1)} ${k}`);
  return { ms: task.dur / 1000, cpu: (task.tdur ?? task.dur) / 1000, piece, top };
}

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

// Chromium's trace does not show EventSource dispatches, so the benchmark marks each
// "chat-stream" event as the page receives it (a wrapper installed before the page runs).
// console.timeStamp only writes a trace event; performance.mark would also build an entry
// for the page's timeline on every piece, and that time would count as the page's.
const PIECE_MARK = "tesmira-piece";
function markPieces(mark) {
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, options) {
    if (type !== "chat-stream" || typeof listener !== "function") return add.call(this, type, listener, options);
    return add.call(
      this,
      type,
      function (e) {
        console.timeStamp(mark);
        return listener.call(this, e);
      },
      options,
    );
  };
}

// Main-thread work per piece: the top-level tasks of the page's main thread between one
// piece's event and the next (several pieces handled in one task count as one update).
function analyse(events) {
  const dispatches = events.filter((e) => e.name === "TimeStamp" && e.args?.data?.message === PIECE_MARK);
  if (dispatches.length === 0) throw new Error("the trace holds no piece marks");
  const { pid, tid } = dispatches[0];
  const tasks = events
    .filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask"))
    .sort((a, b) => a.ts - b.ts);
  const top = [];
  for (const t of tasks) {
    const last = top[top.length - 1];
    if (last && t.ts < last.ts + last.dur) continue; // nested
    top.push(t);
  }
  const starts = [...new Set(dispatches.map((d) => top.findLast((t) => t.ts <= d.ts)?.ts ?? d.ts))].sort((a, b) => a - b);
  const end = starts[starts.length - 1] + 1_000_000;
  // Wall time and the thread's own CPU time (tdur): on a loaded machine the first also
  // counts the time the thread waited for a core.
  const perUpdate = [];
  const cpuPerUpdate = [];
  let j = 0;
  for (let i = 0; i < starts.length; i++) {
    const to = i + 1 < starts.length ? starts[i + 1] : end;
    let sum = 0;
    let cpu = 0;
    while (j < top.length && top[j].ts < starts[i]) j++;
    for (let k = j; k < top.length && top[k].ts < to; k++) {
      sum += top[k].dur;
      cpu += top[k].tdur ?? top[k].dur;
    }
    perUpdate.push(sum / 1000);
    cpuPerUpdate.push(cpu / 1000);
  }
  const during = top.filter((t) => t.ts >= starts[0] && t.ts < end);
  const long = during.filter((t) => t.dur > Number(args.long ?? 50) * 1000).map((t) => breakdown(t, events, pid, tid, dispatches));
  if (args.detail) {
    // Where the main thread's time goes while the reply streams, by trace event name.
    const by = {};
    for (const e of events)
      if (e.pid === pid && e.tid === tid && e.ph === "X" && e.ts >= starts[0] && e.ts < end && e.dur)
        by[e.name] = (by[e.name] ?? 0) + e.dur / 1000;
    const lines = Object.entries(by).sort((a, b) => b[1] - a[1]).slice(0, 15);
    for (const [name, ms] of lines) console.log(`  ${name.padEnd(48)} ${(ms / dispatches.length).toFixed(3)} ms per piece`);
    const layouts = events.filter((e) => e.name === "Layout" && e.pid === pid && e.ts >= starts[0] && e.ts < end && e.args?.beginData);
    const avg = (f) => (layouts.reduce((s, e) => s + (f(e) ?? 0), 0) / Math.max(1, layouts.length)).toFixed(0);
    console.log(`  layouts ${layouts.length}: objects dirty ${avg((e) => e.args.beginData.dirtyObjects)} of ${avg((e) => e.args.beginData.totalObjects)}`);
  }
  const busy = during.reduce((s, t) => s + t.dur, 0) / 1000;
  const sorted = [...perUpdate].sort((a, b) => a - b);
  const cpuSorted = [...cpuPerUpdate].sort((a, b) => a - b);
  return {
    pieces: dispatches.length,
    updates: starts.length,
    median: quantile(sorted, 0.5),
    p95: quantile(sorted, 0.95),
    max: sorted[sorted.length - 1],
    cpuMedian: quantile(cpuSorted, 0.5),
    cpuP95: quantile(cpuSorted, 0.95),
    meanPerPiece: busy / dispatches.length,
    longTasks: during.filter((t) => t.dur > 50_000).length,
    long,
    longest: Math.max(...during.map((t) => t.dur)) / 1000,
    seconds: (starts[starts.length - 1] - starts[0]) / 1e6,
  };
}

// From the click on the chat's row to its newest message drawn (the conversation opens at
// its end), and to every message in the page.
async function timeOpen(page, title, count, lastText) {
  await page.evaluate(
    ({ count, lastText }) => {
      window.__opened = new Promise((resolve) => {
        document.addEventListener(
          "click",
          () => {
            performance.mark("tesmira-open");
            const t0 = performance.now();
            let newest = null;
            // The stored messages are the children of one box, or of the groups in it: counting
            // them there costs little, where a query over the whole page each frame would slow
            // what it measures.
            const tick = () => {
              let list = document.querySelector("[data-role]")?.parentElement;
              if (list?.classList.contains("message-group")) list = list.parentElement;
              let shown = 0;
              let last = null;
              for (const child of list?.children ?? []) {
                const grouped = !child.hasAttribute("data-role");
                shown += grouped ? child.childElementCount : 1;
                last = grouped ? child.lastElementChild : child;
              }
              // tick runs at the start of a frame: what it finds in the page is drawn by that
              // frame, and a task posted here runs once the frame is done.
              if (newest === null && last && last.textContent.includes(lastText))
                newest = new Promise((r) => setTimeout(() => r(performance.now() - t0)));
              if (shown === count && newest)
                setTimeout(async () => resolve({ newest: await newest, all: performance.now() - t0 }));
              else requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
          },
          { capture: true, once: true },
        );
      });
    },
    { count, lastText },
  );
  await page.getByText(title, { exact: true }).first().click();
  return page.evaluate(() => window.__opened);
}

// --open-trace: the main thread from the click to the whole list drawn, by own time of each
// kind of event (scripts by url:line), and its tasks over 8 ms with their start after the click.
function printOpenTrace(events, allMs) {
  const mark = events.find((e) => e.name === "tesmira-open" && e.ph !== "M");
  if (!mark) return console.log("  open trace: no click mark");
  const { pid, tid } = mark;
  const end = mark.ts + allMs * 1000;
  const mine = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && e.dur && e.ts + e.dur >= mark.ts && e.ts <= end);
  const tasks = mine.filter((e) => e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask").sort((a, b) => a.ts - b.ts);
  const top = [];
  for (const t of tasks) if (!top.length || t.ts >= top[top.length - 1].ts + top[top.length - 1].dur) top.push(t);
  const busy = top.reduce((s, t) => s + t.dur, 0) / 1000;
  console.log(`  open trace: ${allMs.toFixed(0)} ms, main thread busy ${busy.toFixed(1)} ms in ${top.length} tasks`);
  for (const t of top.filter((t) => t.dur > 8000)) {
    const b = breakdown(t, events, pid, tid, []);
    console.log(`    task at +${((t.ts - mark.ts) / 1000).toFixed(0)} ms: ${b.ms.toFixed(1)} ms: ${b.top.slice(0, 6).join(", ")}`);
  }
  // The workers of the page's process: how busy each was, and when its last task ended.
  const names = new Map(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.pid === pid).map((e) => [e.tid, e.args?.name ?? ""]));
  for (const [wtid, name] of names) {
    if (!/Worker/.test(name)) continue;
    const runs = events.filter((e) => e.pid === pid && e.tid === wtid && e.ph === "X" && e.dur && (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask") && e.ts + e.dur >= mark.ts && e.ts <= end);
    const outer = [];
    for (const t of runs.sort((a, b) => a.ts - b.ts)) if (!outer.length || t.ts >= outer[outer.length - 1].ts + outer[outer.length - 1].dur) outer.push(t);
    if (!outer.length) continue;
    const wbusy = outer.reduce((s, t) => s + t.dur, 0) / 1000;
    const last = outer[outer.length - 1];
    console.log(`    ${name} ${wtid}: busy ${wbusy.toFixed(1)} ms in ${outer.length} tasks, first at +${((outer[0].ts - mark.ts) / 1000).toFixed(0)}, last ends at +${((last.ts + last.dur - mark.ts) / 1000).toFixed(0)} ms`);
  }
  const all = { ts: mark.ts, dur: end - mark.ts, name: "window" };
  const b = breakdown(all, events, pid, tid, []);
  console.log(`    whole window by own time: ${b.top.join(", ")}`);
}

async function runVariant(variant, browser, reply) {
  const dist = buildPage(variant);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tesmira-page-stream-"));
  const { app: appPath, data, pieceCount } = prepare(tmp, reply);
  const app = await startServe(appPath, data);
  const context = await browser.newContext({ viewport: { width: 1220, height: 800 } });
  try {
    await seedChat(app, BIG_TITLE, storedMessages(OPENED));
    await seedChat(app, "Chat de doscientos mensajes", storedMessages(STORED));
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.addInitScript(markPieces, PIECE_MARK);
    await routePage(page, app, dist);
    await page.goto(app.url);
    await page.waitForFunction((n) => document.querySelectorAll("[data-role]").length === n, STORED, { timeout: 60_000 });

    const cdp = await context.newCDPSession(page);
    await cdp.send("Tracing.start", {
      transferMode: "ReturnAsStream",
      traceConfig: { recordMode: "recordAsMuchAsPossible", includedCategories: ["toplevel", "devtools.timeline", "v8.execute", ...(args.v8 ? ["v8"] : []), "blink.user_timing"] },
    });
    if (args.profile) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    const box = page.getByRole("textbox", { name: /^Escribe un mensaje para/ });
    await box.fill("Escribe una guía larga");
    await box.press("Enter");
    await page.waitForFunction(
      (n) => document.querySelectorAll("[data-role]").length === n && !document.querySelector("[data-streaming]"),
      STORED + 2,
      { timeout: 900_000, polling: 500 },
    );
    if (args.profile) printProfile((await cdp.send("Profiler.stop")).profile, Number(args.profile));
    const streamTrace = await readTrace(cdp);
    if (args["save-trace"]) fs.writeFileSync(`${args["save-trace"]}-${variant}.json`, JSON.stringify(streamTrace));
    const stream = analyse(streamTrace);

    if (args["open-trace"])
      await cdp.send("Tracing.start", {
        transferMode: "ReturnAsStream",
        traceConfig: { recordMode: "recordAsMuchAsPossible", includedCategories: ["toplevel", "devtools.timeline", "v8.execute", "blink.user_timing"] },
      });
    if (args["open-trace"] && args.profile) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
      await cdp.send("Profiler.start");
    }
    const firstOpen = await timeOpen(page, BIG_TITLE, OPENED, lastAnswer(OPENED));
    if (args["open-trace"] && args.profile) printProfile((await cdp.send("Profiler.stop")).profile, Number(args.profile), "while opening");
    if (args["open-trace"]) {
      const openTrace = await readTrace(cdp);
      if (args["save-trace"]) fs.writeFileSync(`${args["save-trace"]}-${variant}-open.json`, JSON.stringify(openTrace));
      printOpenTrace(openTrace, firstOpen.all);
    }
    await timeOpen(page, "Chat de doscientos mensajes", STORED + 2, "");
    const secondOpen = await timeOpen(page, BIG_TITLE, OPENED, lastAnswer(OPENED));
    if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
    return { ...stream, expectedPieces: pieceCount, firstOpen, secondOpen };
  } finally {
    await context.close();
    await stopServe(app);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

const reply = longReply(chars);
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
const results = {};
try {
  for (const v of variants) results[v] = await runVariant(v, browser, reply);
} finally {
  await browser.close();
}

const f = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : "-");
const names = { incremental: "block by block (shipped)", whole: "whole re-render" };
const rows = [
  ["pieces received", (r) => `${r.pieces} of ${r.expectedPieces}`],
  ["page updates", (r) => String(r.updates)],
  ["stream seconds", (r) => f(r.seconds, 1)],
  ["ms per update, median", (r) => f(r.median)],
  ["ms per update, p95", (r) => f(r.p95)],
  ["ms per update, max", (r) => f(r.max)],
  ["CPU ms per update, median", (r) => f(r.cpuMedian)],
  ["CPU ms per update, p95", (r) => f(r.cpuP95)],
  ["ms per piece, mean", (r) => f(r.meanPerPiece)],
  ["tasks over 50 ms", (r) => String(r.longTasks)],
  ["longest task ms", (r) => f(r.longest, 1)],
  [`open ${OPENED}: newest drawn ms`, (r) => f(r.firstOpen.newest, 0)],
  [`open ${OPENED}: all in page ms`, (r) => f(r.firstOpen.all, 0)],
  [`open again: newest drawn ms`, (r) => f(r.secondOpen.newest, 0)],
  [`open again: all in page ms`, (r) => f(r.secondOpen.all, 0)],
];
console.log(`page-stream: ${reply.length}-character reply at ${rate} pieces/s into a chat of ${STORED} messages (Chromium trace)`);
console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")} on ${os.cpus().length} cores; CPU = the main thread's own time`);
console.log(["".padEnd(34), ...variants.map((v) => names[v].padStart(26))].join(""));
for (const [label, fmt] of rows) console.log([label.padEnd(34), ...variants.map((v) => fmt(results[v]).padStart(26))].join(""));
const replyPieces = pieces(reply);
// The longest tasks of each variant (the whole re-render has hundreds).
const LONG_SHOWN = 8;
for (const v of variants) {
  const long = [...results[v].long].sort((a, b) => b.ms - a.ms);
  if (long.length > LONG_SHOWN) console.log(`${names[v]}: the ${LONG_SHOWN} longest of ${long.length} tasks over ${args.long ?? 50} ms`);
  for (const t of long.slice(0, LONG_SHOWN)) {
    const upTo = replyPieces.slice(0, t.piece).join("");
    console.log(`long task (${names[v]}): ${f(t.ms, 1)} ms (CPU ${f(t.cpu, 1)}) after piece ${t.piece}, text ending ${JSON.stringify(upTo.slice(-60))}`);
    for (const line of t.top) console.log(`    ${line}`);
  }
}
