// A streamed chat completion read as the benches time it.
import { request } from "node:http";

// One streamed reply: ms to the first piece, pieces per second after it.
// Without a key no Authorization header is sent.
export function streamOnce(port, key, body, { abortAfter } = {}) {
  return new Promise((ok, fail) => {
    const started = performance.now();
    let first;
    let last;
    let count = 0;
    let buffer = "";
    const req = request(
      { host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false,
        headers: { ...(key ? { Authorization: `Bearer ${key}` } : {}), "Content-Type": "application/json" } },
      (res) => {
        if (res.statusCode !== 200) fail(new Error(`status ${res.statusCode}`));
        res.setEncoding("utf8");
        res.on("data", (chunk) => {
          buffer += chunk;
          let nl;
          while ((nl = buffer.indexOf("\n")) >= 0) {
            const line = buffer.slice(0, nl);
            buffer = buffer.slice(nl + 1);
            if (!line.startsWith("data: {")) continue;
            if (!JSON.parse(line.slice(6)).choices?.[0]?.delta?.content) continue;
            last = performance.now();
            first ??= last;
            if (++count === abortAfter) {
              req.destroy();
              return ok({ abortedAt: performance.now() });
            }
          }
        });
        res.on("end", () => ok({ firstMs: first - started, perSecond: (count - 1) / ((last - first) / 1000), count }));
      },
    );
    req.on("error", (e) => (abortAfter ? undefined : fail(e)));
    req.end(JSON.stringify(body));
  });
}
