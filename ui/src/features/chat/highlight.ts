// Highlighted HTML of code blocks. The work happens in a worker of its own, started the
// first time a block needs it; where a worker cannot run, highlight.js is fetched as its
// own chunk and runs here. Until its result arrives a block shows its plain text.
import type { HLJSApi } from "highlight.js";
import { LruCache } from "../../lib/lru";
import { HIGHLIGHT_CACHE_LIMIT } from "./drawing";
import { escapeHtml, highlightCode, type HighlightAnswer, type HighlightRequest } from "./highlightCore";

export { escapeHtml };

// Highlighted HTML of each (language, code) pair: long replies re-render often and the same
// block must not be highlighted twice.
const cache = new LruCache<string, string>(HIGHLIGHT_CACHE_LIMIT);

const keyOf = (code: string, language: string | null) => (language ?? "") + "\u0000" + code;

export function cachedHighlight(code: string, language: string | null): string | undefined {
  return cache.get(keyOf(code, language));
}

// Highlights on this thread with the given highlight.js, through the cache.
export function highlightToHtml(hljs: HLJSApi, code: string, language: string | null): string {
  const key = keyOf(code, language);
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  const html = highlightCode(hljs, code, language);
  cache.set(key, html);
  return html;
}

interface Pending {
  code: string;
  language: string | null;
  listeners: Set<() => void>;
}

// Blocks waiting for their HTML, by cache key (two blocks with the same code share a request).
const pending = new Map<string, Pending>();
let worker: Worker | null = null;
let workerFailed = false;
let nextId = 1;
const sent = new Map<number, string>(); // request id -> cache key

function settle(key: string, html: string): void {
  cache.set(key, html);
  const p = pending.get(key);
  pending.delete(key);
  if (p) for (const fn of p.listeners) fn();
}

function startWorker(): Worker | null {
  if (worker || workerFailed) return worker;
  if (typeof Worker === "undefined") {
    workerFailed = true;
    return null;
  }
  try {
    worker = new Worker(new URL("./highlight.worker.ts", import.meta.url), { type: "module" });
  } catch {
    workerFailed = true;
    return null;
  }
  worker.onmessage = (e: MessageEvent<HighlightAnswer>) => {
    const key = sent.get(e.data.id);
    sent.delete(e.data.id);
    if (key !== undefined) settle(key, e.data.html);
  };
  // A worker that cannot load (or dies) hands what it had to this thread.
  worker.onerror = (e) => {
    e.preventDefault();
    worker?.terminate();
    worker = null;
    workerFailed = true;
    sent.clear();
    for (const key of pending.keys()) highlightHere(key);
  };
  return worker;
}

// highlight.js on this thread, fetched once.
let local: Promise<HLJSApi> | null = null;

function highlightHere(key: string): void {
  if (!local) {
    local = import("highlight.js").then((m) => m.default);
    // A failed fetch leaves the blocks plain; the next block that needs it tries again.
    local.catch(() => {
      local = null;
    });
  }
  local.then(
    (hljs) => {
      const p = pending.get(key);
      if (p) settle(key, highlightCode(hljs, p.code, p.language));
    },
    () => pending.delete(key),
  );
}

// Asks for the HTML of a block; onReady runs once it is in the cache (cachedHighlight then
// answers it). Answers a function that cancels the call.
export function requestHighlight(code: string, language: string | null, onReady: () => void): () => void {
  const key = keyOf(code, language);
  if (cache.has(key)) {
    onReady();
    return () => {};
  }
  let p = pending.get(key);
  if (!p) {
    p = { code, language, listeners: new Set() };
    pending.set(key, p);
    const w = startWorker();
    if (w) {
      const id = nextId++;
      sent.set(id, key);
      const request: HighlightRequest = { id, code, language };
      w.postMessage(request);
    } else highlightHere(key);
  }
  const entry = p;
  entry.listeners.add(onReady);
  return () => entry.listeners.delete(onReady);
}
