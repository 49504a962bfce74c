// Pieces per second and the first piece's delay, streamed through the server for other
// programs against the same llama-server driven directly, alternating, medians; and how
// soon a client that goes away mid-stream frees the model.
//   node bench/api_server/api_server.mjs [BUILD]
import { readFileSync, readdirSync } from "node:fs";
import { resolve } from "node:path";

// The build to measure, as scripts/bench.sh names it.
if (process.argv[2]) process.env.TESMIRA_BUILD_DIR = resolve(process.argv[2]);
const { enableApi, modelFile, startApp } = await import("../../tests/openai/app.mjs");
const { streamOnce } = await import("../lib/stream.mjs");

const rounds = Number(process.env.BENCH_ROUNDS ?? 21);
const pieces = 1000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The running llama-server's port and key, as the app started it.
function directServer(status) {
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    let cmd;
    try {
      cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    } catch {
      continue;
    }
    if (!cmd[0]?.endsWith("llama-server") || cmd[cmd.indexOf("--port") + 1] !== String(status.port)) continue;
    const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
    const key = env.find((e) => e.startsWith("LLAMA_API_KEY="))?.slice("LLAMA_API_KEY=".length);
    return { port: status.port, key };
  }
  throw new Error("llama-server not found");
}

const app = await startApp();
try {
  const s = (await app.invoke("get_settings")).body;
  s.contextLength = 4096;
  await app.invoke("update_settings", { newSettings: s });
  const api = await enableApi(app);
  const apiPort = Number(new URL(api.address).port);
  const body = (model) => ({
    model, messages: [{ role: "user", content: "Once upon a time" }], stream: true,
    max_tokens: pieces, ignore_eos: true, temperature: 0,
  });
  await streamOnce(apiPort, api.key, body(modelFile)); // loads the model
  const direct = directServer((await app.invoke("get_engine_status")).body);

  const results = { direct: [], api: [] };
  for (let i = 0; i < rounds; i++) {
    results.direct.push(await streamOnce(direct.port, direct.key, body(modelFile)));
    results.api.push(await streamOnce(apiPort, api.key, body(modelFile)));
  }
  const rate = { direct: median(results.direct.map((r) => r.perSecond)), api: median(results.api.map((r) => r.perSecond)) };
  const first = { direct: median(results.direct.map((r) => r.firstMs)), api: median(results.api.map((r) => r.firstMs)) };
  console.log(`${rounds} rounds of ${pieces} pieces each way, alternating, medians:`);
  console.log(`  llama-server directly:  ${rate.direct.toFixed(0)} pieces/s, first piece after ${first.direct.toFixed(2)} ms`);
  console.log(`  through the API server: ${rate.api.toFixed(0)} pieces/s, first piece after ${first.api.toFixed(2)} ms`);
  // Each round's pair ran back to back, so its ratio is free of the machine's drift between rounds.
  const paired = median(results.api.map((r, i) => r.perSecond / results.direct[i].perSecond));
  const firstLater = median(results.api.map((r, i) => r.firstMs - results.direct[i].firstMs));
  console.log(`  pieces/s through the server: ${((100 * rate.api) / rate.direct).toFixed(1)} % of direct (target ≥ 98 %)`);
  console.log(`  the same, median of the rounds' pairs: ${(100 * paired).toFixed(1)} %; first piece later by ${firstLater.toFixed(2)} ms`);
  console.log(`  first piece later by ${(first.api - first.direct).toFixed(2)} ms (target ≤ 2 ms)`);

  // A client that goes away after 5 pieces: until the model is free again.
  const freed = [];
  for (let i = 0; i < 10; i++) {
    const { abortedAt } = await streamOnce(apiPort, api.key, { ...body(modelFile), max_tokens: 100000 }, { abortAfter: 5 });
    for (;;) {
      const st = (await app.invoke("get_engine_status")).body;
      if (!st.servingOtherApp) break;
    }
    freed.push(performance.now() - abortedAt);
  }
  console.log(`  a client gone mid-stream: the model free again after ${median(freed).toFixed(1)} ms (median of 10; target ≤ 100 ms)`);
} finally {
  await app.stop();
}
