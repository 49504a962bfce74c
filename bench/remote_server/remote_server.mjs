// Pieces per second of a llama-server on "another machine" (loopback) streamed through
// Tesmira's chat turn against the same server driven directly with the same request,
// alternating, medians.
//   node bench/remote_server/remote_server.mjs [BUILD]
import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

if (process.argv[2]) process.env.TESMIRA_BUILD_DIR = resolve(process.argv[2]);
const { buildDir, freePort, modelFile, sourceDir, startApp } = await import("../../tests/openai/app.mjs");
const { streamOnce } = await import("../lib/stream.mjs");

const rounds = Number(process.env.BENCH_ROUNDS ?? 15);
const context = 4096;
const prompt = "Once upon a time";
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The other machine: this build's llama-server with the test model.
const dir = mkdtempSync(join(tmpdir(), "tesmira-bench-remote-"));
copyFileSync(join(sourceDir, "tests/fixtures", modelFile), join(dir, modelFile));
const port = await freePort();
const server = spawn(join(buildDir, "llama-server"),
  ["-m", join(dir, modelFile), "--host", "127.0.0.1", "--port", String(port), "-c", String(context), "-np", "1",
    "-t", "2", "--poll", "0", "--device", "none", "-ngl", "0"], { stdio: "ignore" });
const base = `http://127.0.0.1:${port}`;
for (;;) {
  if (await fetch(`${base}/health`).then((r) => r.ok, () => false)) break;
  await new Promise((r) => setTimeout(r, 100));
}

// The request Tesmira sends for a first message (temperature 0: the same reply each time).
const body = { messages: [{ role: "user", content: prompt }], stream: true, stream_options: { include_usage: true }, temperature: 0 };

// Pieces per second after the first, straight from the server.
const direct = () => streamOnce(port, null, body);

const app = await startApp();
// The page's events: each chat-stream piece as the page would get it.
const events = new AbortController();
let onPiece = () => {};
const stream = await fetch(`http://127.0.0.1:${app.port}/api/events?token=${app.token}`, { signal: events.signal });
(async () => {
  const reader = stream.body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      text += decoder.decode(value, { stream: true });
      let end;
      while ((end = text.indexOf("\n\n")) >= 0) {
        const block = text.slice(0, end);
        text = text.slice(end + 2);
        if (!block.includes("event: chat-stream")) continue;
        const data = JSON.parse(block.slice(block.indexOf("data: ") + 6));
        if (data.delta) onPiece(performance.now());
      }
    }
  } catch {}
})();

async function throughTesmira(model) {
  const chat = (await app.invoke("create_chat", {})).body;
  let first, last, count = 0;
  onPiece = (t) => { last = t; first ??= t; count++; };
  const r = await app.invoke("send_chat_message", { chatId: chat.id, content: prompt, modelId: model });
  if (r.status !== 200) throw new Error(`send_chat_message: ${JSON.stringify(r.body)}`);
  return { perSecond: (count - 1) / ((last - first) / 1000), count };
}

try {
  const s = (await app.invoke("get_settings")).body;
  Object.assign(s, { remoteServerUrl: base, temperature: 0 });
  await app.invoke("update_settings", { newSettings: s });
  const model = (await app.invoke("list_remote_models")).body.models[0].id;
  await throughTesmira(model); // warms both paths
  await direct();
  const results = { direct: [], tesmira: [] };
  for (let i = 0; i < rounds; i++) {
    results.direct.push(await direct());
    results.tesmira.push(await throughTesmira(model));
  }
  const rate = (xs) => median(xs.map((r) => r.perSecond));
  const paired = median(results.tesmira.map((r, i) => r.perSecond / results.direct[i].perSecond));
  console.log(`${rounds} rounds of about ${results.direct[0].count} pieces each way, alternating, medians:`);
  console.log(`  llama-server directly: ${rate(results.direct).toFixed(0)} pieces/s`);
  console.log(`  through Tesmira:       ${rate(results.tesmira).toFixed(0)} pieces/s (${results.tesmira[0].count} pieces)`);
  console.log(`  through Tesmira: ${((100 * rate(results.tesmira)) / rate(results.direct)).toFixed(1)} % of direct (target ≥ 98 %); median of the rounds' pairs ${(100 * paired).toFixed(1)} %`);
} finally {
  events.abort();
  await app.stop();
  server.kill("SIGKILL");
  rmSync(dir, { recursive: true, force: true });
}
