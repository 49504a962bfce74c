import { createContext, memo, useContext, useEffect, useReducer } from "react";
import { CopyButton } from "./CopyButton";
import { cachedHighlight, requestHighlight } from "./highlight";

// True inside the part of a streaming reply that is still growing: its code may change with
// the next piece, so it stays plain instead of being highlighted on every piece.
export const GrowingContext = createContext(false);

export interface CodeBlockProps {
  language: string | null;
  code: string;
}

export const CodeBlock = memo(function CodeBlock({ language, code }: CodeBlockProps) {
  const growing = useContext(GrowingContext);
  const [, highlighted] = useReducer((n: number) => n + 1, 0);
  const html = cachedHighlight(code, language);

  useEffect(() => {
    if (growing || html !== undefined) return;
    return requestHighlight(code, language, highlighted);
  }, [growing, html, code, language]);

  return (
    <div
      className="not-prose my-3 overflow-hidden rounded-xl border border-line"
      data-code-block={language ?? ""}
    >
      <div className="flex items-center justify-between bg-code-header px-3 py-1.5 text-xs text-ink-muted">
        <span className="font-mono lowercase">{language || "código"}</span>
        <CopyButton text={code} />
      </div>
      {/* Focusable and named, so that a long line scrolls by keyboard too. */}
      <pre
        tabIndex={0}
        role="region"
        aria-label={`Código ${language || ""}`.trim()}
        className="overflow-x-auto bg-code px-4 py-3 font-mono text-[13px] leading-relaxed"
      >
        {html !== undefined ? (
          // highlight.js escapes the code it wraps, and the fallback escapes it too.
          <code className="hljs" dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <code className="hljs">{code}</code>
        )}
      </pre>
    </div>
  );
});

// The code blocks of stored markup (see storedMessages) are drawn plain: each is highlighted
// as a CodeBlock would be, from the cache at once or when the highlighter answers. Answers
// a function that cancels what is still waiting.
export function highlightMarkup(root: Element): () => void {
  const cancels: (() => void)[] = [];
  for (const block of root.querySelectorAll("[data-code-block]")) {
    const el = block.querySelector("pre > code");
    if (!el) continue;
    const code = el.textContent ?? "";
    const language = block.getAttribute("data-code-block") || null;
    const fill = () => {
      const html = cachedHighlight(code, language);
      if (html !== undefined) el.innerHTML = html;
    };
    if (cachedHighlight(code, language) !== undefined) fill();
    else cancels.push(requestHighlight(code, language, fill));
  }
  return () => cancels.forEach((cancel) => cancel());
}
