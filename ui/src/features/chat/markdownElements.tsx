import { Children, isValidElement, type ReactNode } from "react";
import type { Components } from "react-markdown";
import { CodeBlock } from "./CodeBlock";

const LANGUAGE_CLASS = /(?:^|\s)language-([A-Za-z0-9_+-]+)(?=\s|$)/;

function textOf(children: unknown): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(textOf).join("");
  return children == null ? "" : String(children);
}

// A task item's box is labelled by its text: the item's content up to a nested list.
function taskItem(children: ReactNode) {
  const all = Children.toArray(children);
  const nested = all.findIndex(
    (c) =>
      isValidElement<{ node?: { tagName?: string } }>(c) && /^(ul|ol)$/.test(c.props.node?.tagName ?? ""),
  );
  const cut = nested < 0 ? all.length : nested;
  return (
    <>
      <label>{all.slice(0, cut)}</label>
      {all.slice(cut)}
    </>
  );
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
  // The renderer's class (contains-task-list, task-list-item) joins ours rather than
  // replacing it, so a list that runs into task items keeps its bullets.
  ul: ({ node: _node, className, ...props }) => (
    <ul className={`mb-3 list-disc space-y-1 pl-6 last:mb-0 ${className ?? ""}`} {...props} />
  ),
  ol: ({ node: _node, className, ...props }) => (
    <ol className={`mb-3 list-decimal space-y-1 pl-6 last:mb-0 ${className ?? ""}`} {...props} />
  ),
  li: ({ node: _node, className, children, ...props }) =>
    className?.includes("task-list-item") ? (
      <li className={`-ml-5 list-none pl-1 ${className}`} {...props}>
        {taskItem(children)}
      </li>
    ) : (
      <li className="pl-1" {...props}>
        {children}
      </li>
    ),
  blockquote: ({ node: _node, ...props }) => (
    <blockquote className="my-3 border-l-4 border-accent-400 pl-4 text-ink-muted italic" {...props} />
  ),
  // A link whose target was dropped (a script, a local file) is plain text, not a link.
  a: ({ node: _node, ...props }) =>
    props.href === undefined ? (
      <span>{props.children}</span>
    ) : (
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
