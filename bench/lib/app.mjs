// What the page benches share: the app in browser mode on a free port, its command
// endpoint, and the median of a run's figures.
import { spawn } from "node:child_process";

// Starts `tesmira --serve` on a free loopback port and resolves once it prints its address.
// `env` replaces the child's environment when given (the start-up bench keeps it minimal).
export function startApp(binary, dataDir, { env } = {}) {
  const child = spawn(binary, ["--serve", "--port", "0", "--data-dir", dataDir], {
    env: env ?? process.env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    child.on("exit", (code) => reject(new Error(`tesmira ended (${code}) before it was ready: ${out}`)));
    child.stdout.on("data", (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)/.exec(out);
      if (m) resolve({ child, url: m[0], base: m[1], token: m[2] });
    });
  });
}

export async function stopApp(app) {
  if (app.child.exitCode !== null || app.child.signalCode !== null) return;
  const gone = new Promise((r) => app.child.once("exit", r));
  app.child.kill("SIGTERM");
  await gone;
}

// One command over HTTP; an error answer rejects with the app's own text.
export async function invoke(app, command, args = {}) {
  const r = await fetch(`${app.base}/api/invoke/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${app.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const body = await r.text();
  if (r.status !== 200) throw new Error(`${command}: ${r.status} ${body}`);
  return JSON.parse(body);
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Ends a Chromium trace started with Tracing.start (transferMode ReturnAsStream) and returns its events.
export async function readTrace(cdp) {
  const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.end");
  const { stream } = await done;
  let text = "";
  for (;;) {
    const chunk = await cdp.send("IO.read", { handle: stream, size: 1 << 20 });
    text += chunk.base64Encoded ? Buffer.from(chunk.data, "base64").toString("utf8") : chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}
