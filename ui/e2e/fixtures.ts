// Playwright fixtures: the real `build/tesmira --serve` on a fresh temporary data folder,
// opened in Debian's Chromium. A test fails on any uncaught page error and on any console
// error except the expected ones.
import { test as base, expect, type ConsoleMessage, type Page } from "@playwright/test";
import { spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { appWithFakeLlama, ggufBytes, startServe, stopServe } from "./launcher.mjs";

export { ggufBytes };

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, "..", "..");
export const buildDir = process.env.TESMIRA_BUILD_DIR ?? join(sourceDir, "build");
export const testModelPath = join(sourceDir, "tests", "fixtures", "stories260K.gguf");
export const screenshotDir = join(buildDir, "screenshots");

// Console errors every test may see: a command that answers 400 (every command error does)
// and the content policy refusing an image on purpose.
const EXPECTED_CONSOLE_ERRORS = [
  /Failed to load resource: the server responded with a status of 400/,
  /Refused to load the image .* because it violates the following Content Security Policy directive/,
];

export type LlamaServer =
  // The scripted double of tests/support (build/test-programs/fake_llama_server).
  | { kind: "fake"; script?: Record<string, unknown>; behaviour?: string }
  // The real inference path: build/llama-server with the test model.
  | { kind: "real" };

export interface AppOptions {
  // settings.json of the data folder (keys of AppSettings); modelsDir defaults to
  // HOME/Modelos as the app's own default does.
  settings?: Record<string, unknown>;
  // model_catalog.json of the data folder (the catalog override).
  catalog?: unknown;
  // Files put into the models folder: name -> content ("gguf" for a small file with the
  // GGUF magic; "test-model" for a copy of stories260K.gguf).
  models?: Record<string, "gguf" | "test-model" | Buffer | string>;
  llama?: LlamaServer;
  // More console errors this test expects.
  expectedConsoleErrors?: RegExp[];
  // The port to serve on (default: any free one).
  port?: number;
  // More variables for the app's environment (which its llama-server inherits).
  env?: Record<string, string>;
  // tesmira.db of the data folder, as bytes (a store made by an earlier run, then damaged).
  store?: Buffer;
}

export interface RunningApp {
  url: string; // http://127.0.0.1:PORT/#token=TOKEN
  origin: string; // http://127.0.0.1:PORT
  token: string;
  root: string;
  home: string;
  dataDir: string;
  modelsDir: string;
  process: ChildProcess;
  // Calls a command as the page does; answers the status and the JSON body.
  invoke(command: string, args?: Record<string, unknown>): Promise<{ status: number; body: unknown }>;
  output(): string;
  stop(): Promise<number | null>;
}

// Why the real inference path cannot run here, if it cannot.
export function testModelAvailable(): string | null {
  if (!existsSync(testModelPath)) return `the test model is missing (${testModelPath})`;
  const server = join(buildDir, "llama-server");
  if (!existsSync(server)) return "build/llama-server is missing";
  return null;
}

// A missing part skips the tests that need it on a developer's machine; under CI=true, where
// scripts/setup.sh installs every part, it fails them, so a green run means every test ran.
function missingPartsFail(): boolean {
  const ci = process.env.CI ?? "";
  return ci !== "" && ci !== "0" && ci !== "false";
}

// In a file or describe block whose tests drive build/llama-server with the test model.
export function needsTestModel() {
  const missing = testModelAvailable();
  if (missing !== null && missingPartsFail()) {
    test.beforeEach(() => {
      throw new Error(`under CI=true every part must be installed, but: ${missing}`);
    });
  } else {
    test.skip(missing !== null, missing ?? "");
  }
}

export async function startApp(options: AppOptions = {}): Promise<RunningApp> {
  const root = mkdtempSync(join(tmpdir(), "tesmira-e2e-"));
  const home = join(root, "home");
  const dataDir = join(root, "data");
  const modelsDir = (options.settings?.modelsDir as string | undefined) ?? join(home, "Modelos");
  mkdirSync(home, { recursive: true });
  mkdirSync(dataDir, { recursive: true });
  if (options.settings)
    writeFileSync(
      join(dataDir, "settings.json"),
      JSON.stringify({ modelsDir, ...options.settings }, null, 2),
    );
  if (options.store) writeFileSync(join(dataDir, "tesmira.db"), options.store);
  if (options.catalog)
    writeFileSync(join(dataDir, "model_catalog.json"), JSON.stringify(options.catalog, null, 2));
  if (options.models) {
    mkdirSync(modelsDir, { recursive: true });
    for (const [name, content] of Object.entries(options.models)) {
      const path = join(modelsDir, name);
      if (content === "test-model") copyFileSync(testModelPath, path);
      else writeFileSync(path, content === "gguf" ? ggufBytes() : content);
    }
  }

  const llama = options.llama ?? { kind: "fake" };
  const binary =
    llama.kind === "fake"
      ? appWithFakeLlama(buildDir, join(root, "bin"), { script: llama.script, behaviour: llama.behaviour })
      : join(buildDir, "tesmira");

  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local", "state"),
    LANG: "C.UTF-8",
    // A llama-server left to choose its thread count on a many-core shared machine runs the
    // test model many times slower; one thread each, because two workers' servers spinning two
    // threads each on a two-core machine stalled each other for minutes.
    LLAMA_ARG_THREADS: "1",
    TZ: "America/Bogota",
    // No display: the folder picker has no dialog to show.
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
    ...options.env,
  };
  const served = await startServe(binary, dataDir, { env, stderr: "pipe", port: options.port });
  const { url, base: origin, token, child } = served;

  return {
    url,
    origin,
    token,
    root,
    home,
    dataDir,
    modelsDir,
    process: child,
    output: served.output,
    async invoke(command, args = {}) {
      const res = await fetch(`${origin}/api/invoke/${command}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: res.status, body: await res.json() };
    },
    async stop() {
      const code = await stopServe(served);
      rmSync(root, { recursive: true, force: true });
      return code;
    },
  };
}

export interface DownloadServerOptions {
  // What it serves: generated GGUF-looking bytes of this size, or a copy of this file.
  size?: number;
  file?: string;
  path?: string;
  // A slow link: this many bytes per interval.
  trickleBytes?: number;
  trickleMs?: number;
  // Answer `path` as a model hub's resolve URL does: a redirect to this path, where the
  // file is, with its SHA-256 and size in X-Linked-Etag and X-Linked-Size.
  hub?: string;
  // Close every connection once the bytes before this file offset have been sent.
  dropAt?: number;
}

// The loopback download server of tests/support (build/test-programs/download_server_main).
export async function startDownloadServer(source: number | DownloadServerOptions, path = "/model.gguf") {
  const o: DownloadServerOptions = typeof source === "number" ? { size: source, path } : { path, ...source };
  const args = o.file !== undefined ? ["--file", o.file] : ["--size", String(o.size ?? 0)];
  args.push("--path", o.path ?? path);
  if (o.trickleBytes)
    args.push("--trickle-bytes", String(o.trickleBytes), "--trickle-ms", String(o.trickleMs ?? 0));
  if (o.hub) args.push("--hub", o.hub);
  if (o.dropAt !== undefined) args.push("--drop-at", String(o.dropAt));
  path = o.path ?? path;
  const child = spawn(join(buildDir, "test-programs", "download_server_main"), args, {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise<number>((resolvePort, reject) => {
    let text = "";
    child.stdout!.setEncoding("utf8");
    child.stdout!.on("data", (d: string) => {
      text += d;
      const m = /^(\d+)\n/.exec(text);
      if (m) resolvePort(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`download server exited with ${code}`)));
  });
  return {
    url: `http://127.0.0.1:${port}${path}`,
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.on("exit", r));
        child.kill("SIGTERM");
        await gone;
      }
    },
  };
}

// `name`-light.png and `name`-dark.png in the screenshots folder, transitions finished at
// once so that no colour is caught halfway between the two looks.
export async function shootBoth(page: Page, name: string) {
  mkdirSync(screenshotDir, { recursive: true });
  for (const colorScheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({
      path: join(screenshotDir, `${name}-${colorScheme}.png`),
      animations: "disabled",
    });
  }
  await page.emulateMedia({ colorScheme: null });
}

// A catalog document with one entry per given model (fields as the built-in catalog).
export function catalogWith(models: Array<Record<string, unknown>>) {
  return { version: "1.0.0", updatedAt: "2026-12-18", models };
}

export function watchConsole(page: Page, expected: RegExp[] = []) {
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(`uncaught: ${e.message}`));
  page.on("console", (m: ConsoleMessage) => {
    if (m.type() !== "error") return;
    const text = m.text();
    if ([...EXPECTED_CONSOLE_ERRORS, ...expected].some((re) => re.test(text))) return;
    problems.push(`console: ${text}`);
  });
  return problems;
}

interface Fixtures {
  appOptions: AppOptions;
  app: RunningApp;
  // The page opened at the app's address, with the main screen or the first-run screen up.
  appPage: Page;
}

export const test = base.extend<Fixtures>({
  appOptions: [{}, { option: true }],
  app: async ({ appOptions }, use) => {
    const app = await startApp(appOptions);
    try {
      await use(app);
    } finally {
      await app.stop();
    }
  },
  appPage: async ({ page, app, appOptions }, use) => {
    const problems = watchConsole(page, appOptions.expectedConsoleErrors ?? []);
    await page.goto(app.url);
    await use(page);
    expect(problems, "errors in the page").toEqual([]);
  },
});

export { expect };

// One streamed piece as llama-server writes it.
export function piece(content: string, delayMs = 0) {
  const json = {
    choices: [{ finish_reason: null, index: 0, delta: { content } }],
    object: "chat.completion.chunk",
  };
  return { data: `data: ${JSON.stringify(json)}\n\n`, delay_ms: delayMs };
}

// The scripted llama-server's answer to a chat request: `parts` streamed `delayMs` apart.
export function replyScript(parts: string[], delayMs: number, speed = 42.25) {
  return {
    chat: {
      chunks: [
        ...parts.map((p) => piece(p, delayMs)),
        {
          data: `data: ${JSON.stringify({
            choices: [{ finish_reason: "stop", index: 0, delta: {} }],
            timings: { predicted_n: parts.length, predicted_per_second: speed },
          })}\n\n`,
        },
        "data: [DONE]\n\n",
      ],
    },
  };
}
