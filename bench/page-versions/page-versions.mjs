#!/usr/bin/env node
// A version switch in a chat of 1,000 messages, in Chromium against the real back end in
// browser mode (its llama-server the scripted double, for the turns that make the versions):
//   - the last reply, which has two versions: from the click on its arrow to the frame that
//     shows the other version;
//   - the question in the middle of the chat, whose other version is followed by another
//     500 messages: to the frame that shows it, and to the whole new path in the page.
// Medians over RUNS switches each way, and the first switch in the middle on its own.
//
//   node bench/page-versions/page-versions.mjs [BUILD_DIR]   (env: RUNS=7)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { appWithFakeLlama, CHROMIUM_ARGS, findChromium, ggufBytes, invoke, median, startServe, stopServe } from "../lib/app.mjs";
import { storedMessages } from "../page-stream/content.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const buildDir = path.resolve(process.argv[2] ?? path.join(root, "build"));
const RUNS = Number(process.env.RUNS ?? 7);
const COUNT = 1000;
const MIDDLE = COUNT / 2; // a question: messages alternate from a question
const TITLE = "Chat de mil mensajes con versiones";
const { chromium } = createRequire(path.join(root, "ui", "package.json"))("playwright-core");

const sse = (obj) => `data: ${JSON.stringify(obj)}\n\n`;
const script = {
  quiet: true,
  chat: {
    chunks: [
      sse({ choices: [{ finish_reason: null, index: 0, delta: { content: "Otra respuesta, con **otra** forma." } }] }),
      sse({ choices: [{ finish_reason: "stop", index: 0, delta: {} }], timings: { predicted_n: 8, predicted_per_second: 40 } }),
      "data: [DONE]\n\n",
    ],
  },
};

// The chat: 1,000 messages; the question at MIDDLE edited (its new version followed by
// another 500 messages, so both paths hold 1,000), and the last reply regenerated.
async function seed(app) {
  const chat = await invoke(app, "create_chat", { title: TITLE, folderId: null, modelId: "local:bench-model.gguf" });
  const add = (m) => invoke(app, "add_message", { chatId: chat.id, role: m.role, content: m.content, tokensPerSec: m.tokensPerSec ?? null });
  const all = storedMessages(COUNT);
  for (const m of all) await add(m);
  let path = await invoke(app, "get_chat_messages", { chatId: chat.id });
  await invoke(app, "edit_message", { messageId: path[MIDDLE].id, content: "Pregunta nueva: ¿y la memoria de la GPU?", modelId: null });
  for (const m of all.slice(MIDDLE + 2)) await add({ ...m, content: `${m.content} (rama nueva)` });
  path = await invoke(app, "get_chat_messages", { chatId: chat.id });
  await invoke(app, "regenerate_reply", { messageId: path[COUNT - 1].id, modelId: null });
  path = await invoke(app, "get_chat_messages", { chatId: chat.id });
  if (path.length !== COUNT || path[MIDDLE].versionCount !== 2 || path[COUNT - 1].versionCount !== 2)
    throw new Error(`the chat is not as meant: ${path.length} messages, ${path[MIDDLE].versionCount} and ${path[COUNT - 1].versionCount} versions`);
}

// Clicks the arrow of the message at `index` (counted in the page) and answers, in ms from
// the click, the frame that shows `counter` on it, and the one with `count` messages drawn.
function timeSwitch(page, index, arrow, counter, count) {
  return page.evaluate(
    ({ index, arrow, counter, count }) =>
      new Promise((resolve) => {
        const bubbles = () => document.querySelectorAll("[data-role]");
        const button = bubbles()[index].querySelector(`button[aria-label="${arrow}"]`);
        const t0 = performance.now();
        let shown = null;
        // tick runs at the start of a frame: what it finds was drawn by the frame before.
        const tick = () => {
          const all = bubbles();
          if (shown === null && all[index]?.querySelector("[data-versions] > span")?.textContent === counter)
            shown = new Promise((r) => setTimeout(() => r(performance.now() - t0)));
          if (shown && all.length === count) setTimeout(async () => resolve({ shown: await shown, all: performance.now() - t0 }));
          else requestAnimationFrame(tick);
        };
        button.click();
        requestAnimationFrame(tick);
      }),
    { index, arrow, counter, count },
  );
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tesmira-page-versions-"));
const models = path.join(tmp, "models");
const data = path.join(tmp, "data");
for (const d of [models, data]) fs.mkdirSync(d, { recursive: true });
fs.writeFileSync(path.join(models, "bench-model.gguf"), ggufBytes());
fs.writeFileSync(path.join(data, "settings.json"), JSON.stringify({ modelsDir: models, onboardingCompleted: true }));
const app = await startServe(appWithFakeLlama(buildDir, path.join(tmp, "bin"), { script }), data);
const executablePath = findChromium();
if (!executablePath) {
  console.log("page versions: skipped (no chromium)");
  process.exit(0);
}
const browser = await chromium.launch({ executablePath, args: CHROMIUM_ARGS });
try {
  await seed(app);
  const page = await browser.newPage({ viewport: { width: 1220, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(app.url);
  await page.getByText(TITLE, { exact: true }).first().click();
  const whole = (n) => page.waitForFunction((n) => document.querySelectorAll("[data-role]").length === n, n, { timeout: 60_000 });
  await whole(COUNT);

  const last = { previous: [], next: [] };
  for (let i = 0; i < RUNS; i++) {
    last.previous.push((await timeSwitch(page, COUNT - 1, "Versión anterior", "1 / 2", COUNT)).shown);
    last.next.push((await timeSwitch(page, COUNT - 1, "Versión siguiente", "2 / 2", COUNT)).shown);
  }
  const middle = { shown: [], all: [] };
  await page.evaluate((i) => document.querySelectorAll("[data-role]")[i].scrollIntoView({ block: "center" }), MIDDLE);
  for (let i = 0; i < RUNS; i++)
    for (const [arrow, counter] of [["Versión anterior", "1 / 2"], ["Versión siguiente", "2 / 2"]]) {
      const r = await timeSwitch(page, MIDDLE, arrow, counter, COUNT);
      middle.shown.push(r.shown);
      middle.all.push(r.all);
    }
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  const ms = (xs) => `${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
  console.log(`page versions, ${COUNT}-message chat, medians of ${RUNS} switches each way:`);
  console.log(`  last reply, other version drawn:                 ${ms([...last.previous, ...last.next])}`);
  // The first switch there finds none of the other path's markup made yet.
  console.log(`  middle question, its version and what follows:   ${ms(middle.shown)}; the first: ${middle.shown[0].toFixed(1)} ms`);
  console.log(`  middle question, the whole new path in the page: ${ms(middle.all)}; the first: ${middle.all[0].toFixed(1)} ms`);
} finally {
  await browser.close();
  await stopServe(app);
  fs.rmSync(tmp, { recursive: true, force: true });
}
