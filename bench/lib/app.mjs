// What the page benches share: the app in browser mode on a free port and Chromium (both
// through the e2e tests' launcher), the app's command endpoint, and the median of a run's figures.
export { appWithFakeLlama, CHROMIUM_ARGS, findChromium, ggufBytes, startServe, stopServe } from "../../ui/e2e/launcher.mjs";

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
