// What the highlighter does with one block, the same in the worker and on the page's own
// thread: highlight.js output (which escapes the code it wraps) or, if it throws, the code
// escaped without colours.
import type { HLJSApi } from "highlight.js";

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export function highlightCode(hljs: HLJSApi, code: string, language: string | null): string {
  try {
    return language && hljs.getLanguage(language)
      ? hljs.highlight(code, { language, ignoreIllegals: true }).value
      : hljs.highlightAuto(code).value;
  } catch {
    return escapeHtml(code);
  }
}

export interface HighlightRequest {
  id: number;
  code: string;
  language: string | null;
}

export interface HighlightAnswer {
  id: number;
  html: string;
}
