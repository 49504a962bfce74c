import type { ChildProcess } from "node:child_process";

export function findChromium(): string | undefined;
export const CHROMIUM_ARGS: string[];
export function ggufBytes(size?: number): Buffer;

export function appWithFakeLlama(
  buildDir: string,
  dir: string,
  options?: { script?: Record<string, unknown>; behaviour?: string },
): string;

export interface ServingApp {
  child: ChildProcess;
  url: string; // http://127.0.0.1:PORT/#token=TOKEN
  base: string; // http://127.0.0.1:PORT
  token: string;
  exited: Promise<number | null>;
  output(): string;
}

export function startServe(
  binary: string,
  dataDir: string,
  options?: { env?: NodeJS.ProcessEnv; stderr?: "pipe" | "inherit"; timeoutMs?: number; port?: number },
): Promise<ServingApp>;

export function stopServe(app: ServingApp, options?: { killAfterMs?: number }): Promise<number | null>;
