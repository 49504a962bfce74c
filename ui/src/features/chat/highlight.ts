// highlight.js with its whole language set is large, so it is fetched as its own chunk the
// first time a code block asks for it; until then blocks show their plain text.
import type { HLJSApi } from "highlight.js";

let api: HLJSApi | null = null;
let loading: Promise<HLJSApi> | null = null;
const waiting = new Set<() => void>();

export function loadedHighlighter(): HLJSApi | null {
  return api;
}

// Calls onReady once the highlighter is available (at once if it already is). Answers a
// function that cancels the call.
export function whenHighlighterReady(onReady: () => void): () => void {
  if (api) {
    onReady();
    return () => {};
  }
  waiting.add(onReady);
  if (!loading) {
    loading = import("highlight.js").then((m) => {
      api = m.default;
      for (const fn of [...waiting]) fn();
      waiting.clear();
      return api;
    });
    // A failed fetch leaves the blocks plain; the next block that needs it tries again.
    loading.catch(() => {
      loading = null;
    });
  }
  return () => waiting.delete(onReady);
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

// Highlighted HTML of each (language, code) pair: long replies re-render often and the same
// block must not be highlighted twice.
const cache = new Map<string, string>();
const CACHE_LIMIT = 500;

export function highlightToHtml(hljs: HLJSApi, code: string, language: string | null): string {
  const key = (language ?? "") + "\u0000" + code;
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  let html: string;
  try {
    html =
      language && hljs.getLanguage(language)
        ? hljs.highlight(code, { language, ignoreIllegals: true }).value
        : hljs.highlightAuto(code).value;
  } catch {
    html = escapeHtml(code);
  }
  if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string);
  cache.set(key, html);
  return html;
}

export function cachedHighlight(code: string, language: string | null): string | undefined {
  return cache.get((language ?? "") + "\u0000" + code);
}
