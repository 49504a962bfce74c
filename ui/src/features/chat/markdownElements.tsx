import type { Components } from "react-markdown";
import { CodeBlock } from "./CodeBlock";

const LANGUAGE_CLASS = /(?:^|\s)language-([A-Za-z0-9_+-]+)(?=\s|$)/;

function textOf(children: unknown): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(textOf).join("");
  return children == null ? "" : String(children);
}

// The element used for each Markdown construct of an assistant reply. Every construct not
// listed keeps the renderer's default element.
export const markdownElements: Components = {
  // A code block's <code> becomes a CodeBlock, which brings its own box.
  pre: ({ children }) => <>{children}</>,
  code({ className, children, node: _node, ...rest }) {
    const text = textOf(children);
    const language = LANGUAGE_CLASS.exec(className ?? "");
    if (language || text.includes("\n")) {
      return <CodeBlock language={language ? language[1] : null} code={text.replace(/\n$/, "")} />;
    }
    return (
      <code
        className="rounded-md bg-code-header px-1.5 py-0.5 font-mono text-[0.86em] [overflow-wrap:anywhere]"
        {...rest}
      >
        {children}
      </code>
    );
  },
  p: ({ node: _node, ...props }) => <p className="mb-3 leading-relaxed last:mb-0" {...props} />,
  h1: ({ node: _node, ...props }) => (
    <h1 className="mt-5 mb-2 text-[20px] font-semibold first:mt-0" {...props} />
  ),
  h2: ({ node: _node, ...props }) => (
    <h2 className="mt-5 mb-2 text-[18px] font-semibold first:mt-0" {...props} />
  ),
  h3: ({ node: _node, ...props }) => (
    <h3 className="mt-4 mb-2 text-[16px] font-semibold first:mt-0" {...props} />
  ),
  ul: ({ node: _node, ...props }) => <ul className="mb-3 list-disc space-y-1 pl-6 last:mb-0" {...props} />,
  ol: ({ node: _node, ...props }) => <ol className="mb-3 list-decimal space-y-1 pl-6 last:mb-0" {...props} />,
  li: ({ node: _node, ...props }) => <li className="pl-1" {...props} />,
  blockquote: ({ node: _node, ...props }) => (
    <blockquote className="my-3 border-l-4 border-accent-400 pl-4 text-ink-muted italic" {...props} />
  ),
  a: ({ node: _node, ...props }) => (
    <a
      {...props}
      target="_blank"
      rel="noreferrer noopener"
      className="text-accent-fg underline underline-offset-2 hover:text-accent-700 dark:hover:text-accent-200"
    />
  ),
  table: ({ node: _node, ...props }) => (
    <div className="my-3 overflow-x-auto rounded-xl border border-line">
      <table className="w-full border-collapse text-sm" {...props} />
    </div>
  ),
  thead: ({ node: _node, ...props }) => <thead className="bg-code-header" {...props} />,
  th: ({ node: _node, ...props }) => (
    <th className="border-b border-line px-3 py-2 text-left font-semibold" {...props} />
  ),
  td: ({ node: _node, ...props }) => <td className="border-b border-line px-3 py-2" {...props} />,
};
