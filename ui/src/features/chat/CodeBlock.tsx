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
    <div className="not-prose my-3 overflow-hidden rounded-xl border border-line">
      <div className="flex items-center justify-between bg-code-header px-3 py-1.5 text-xs text-ink-muted">
        <span className="font-mono lowercase">{language || "código"}</span>
        <CopyButton text={code} />
      </div>
      <pre className="overflow-x-auto bg-code px-4 py-3 font-mono text-[13px] leading-relaxed">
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
