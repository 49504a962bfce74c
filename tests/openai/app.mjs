// Starts the real `tesmira --serve` on a fresh data folder with the test model in its
// library, and speaks the page's command channel to it.
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createServer } from "node:net";

const here = new URL(".", import.meta.url).pathname;
export const sourceDir = resolve(here, "../..");
export const buildDir = process.env.TESMIRA_BUILD_DIR ?? join(sourceDir, "build");
export const modelFile = "stories260K.gguf";

export async function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export async function startApp() {
  const dir = mkdtempSync(join(tmpdir(), "tesmira-api-"));
  mkdirSync(join(dir, "models"));
  copyFileSync(join(sourceDir, "tests/fixtures", modelFile), join(dir, "models", modelFile));
  const child = spawn(join(buildDir, "tesmira"), ["--serve", "--data-dir", join(dir, "data")], {
    env: { ...process.env, LLAMA_ARG_THREADS: process.env.LLAMA_ARG_THREADS ?? "2" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const ready = await new Promise((ok, fail) => {
    let out = "";
    child.stdout.on("data", (b) => {
      out += b;
      const m = /127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+)/.exec(out);
      if (m) ok({ port: Number(m[1]), token: m[2] });
    });
    child.once("exit", (code) => fail(new Error(`tesmira ended early (${code})`)));
  });
  const app = {
    dir,
    ...ready,
    async invoke(name, args = {}) {
      const r = await fetch(`http://127.0.0.1:${ready.port}/api/invoke/${name}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${ready.token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: r.status, body: await r.json() };
    },
    async stop() {
      const ended = new Promise((ok) => child.once("exit", ok));
      child.kill("SIGTERM");
      await ended;
      rmSync(dir, { recursive: true, force: true });
    },
  };
  const s = (await app.invoke("get_settings")).body;
  s.modelsDir = join(dir, "models");
  s.contextLength = 512;
  await app.invoke("update_settings", { newSettings: s });
  return app;
}

// The server for other programs turned on at a free port; answers its status.
export async function enableApi(app) {
  const r = await app.invoke("set_api_server", { enabled: true, port: await freePort() });
  if (r.status !== 200) throw new Error(`set_api_server: ${JSON.stringify(r.body)}`);
  return r.body;
}
