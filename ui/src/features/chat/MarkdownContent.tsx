import { Children, Fragment, memo, useRef, type ReactElement, type ReactNode } from "react";
import Markdown, { defaultUrlTransform, type Components, type Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import { GrowingContext } from "./CodeBlock";
import { markdownElements } from "./markdownElements";
import type { HastNode } from "./markdownParse";
import { parseInWorkers } from "./markdownPool";

// Link and image targets keep the renderer's rule (http, https, irc, ircs, mailto, xmpp and
// relative targets); any other target is removed rather than left as an empty address.
function safeUrl(url: string): string | undefined {
  return defaultUrlTransform(url) || undefined;
}

interface BlockStart {
  // Offset, in the parsed text, of the first character of the line where a top-level block starts.
  lineStart: number;
}

function captureBlocks(onBlocks: (starts: BlockStart[]) => void) {
  return () => (tree: { children: { position?: { start: { offset?: number } } }[] }, file: { value: unknown }) => {
    const text = String(file.value);
    onBlocks(
      tree.children.map((child) => {
        const offset = child.position?.start.offset ?? 0;
        return { lineStart: text.lastIndexOf("\n", offset - 1) + 1 };
      }),
    );
  };
}

const plugins: Options["remarkPlugins"] = [remarkGfm];

// The whole text through the renderer in one pass.
export function renderMarkdown(text: string): ReactElement {
  return render(text);
}

function render(text: string, onBlocks?: (starts: BlockStart[]) => void): ReactElement {
  return Markdown({
    children: text,
    remarkPlugins: onBlocks ? [remarkGfm, captureBlocks(onBlocks)] : plugins,
    components: markdownElements,
    urlTransform: safeUrl,
  }) as ReactElement;
}

// Elements of trees parsed elsewhere (see markdownParse): the renderer is given the trees in
// place of its own, so its post-processing and the element table apply exactly as to text.
// Several trees go through one pass, each under a wrapper whose children are taken out: the
// renderer's set-up per pass costs more than a short message's elements.
const WRAPPER = "x-stored-message";
const wrapperElements = { ...markdownElements, [WRAPPER]: () => null } as Components;

export function renderTrees(trees: HastNode[]): ReactElement[] {
  const root = { type: "root", children: trees.map((t) => ({ type: "element", tagName: WRAPPER, properties: {}, children: t.children ?? [] })) };
  const out = Markdown({
    children: "",
    rehypePlugins: [() => () => root as never],
    components: wrapperElements,
    urlTransform: safeUrl,
  }) as ReactElement<{ children?: ReactNode }>;
  return Children.toArray(out.props.children).map((wrapped) => (
    <>{(wrapped as ReactElement<{ children?: ReactNode }>).props.children}</>
  ));
}

// Rendered finished blocks by source text. A finished block never changes, so the elements
// built while a reply streams serve again when the stored reply replaces the streaming one.
const blockCache = new Map<string, ReactElement>();
const BLOCK_CACHE_LIMIT = 4000;

function renderCached(text: string): ReactElement {
  let el = blockCache.get(text);
  if (!el) {
    el = render(text);
    cacheElements(text, el);
  }
  return el;
}

function cacheElements(text: string, el: ReactElement): void {
  if (blockCache.size >= BLOCK_CACHE_LIMIT) blockCache.delete(blockCache.keys().next().value as string);
  blockCache.set(text, el);
}

// Stored messages about to be drawn, parsed by the workers into the cache; what has no
// worker (or whose worker failed) is parsed when drawn.
const preparing = new Map<string, Promise<void>>();
const CHUNK = 12;

export function prepareStored(texts: string[]): Promise<void> {
  const waits: Promise<void>[] = [];
  const fresh: string[] = [];
  for (const text of texts) {
    if (blockCache.has(text)) continue;
    const p = preparing.get(text);
    if (p) waits.push(p);
    else if (!fresh.includes(text)) fresh.push(text);
  }
  for (let i = 0; i < fresh.length; i += CHUNK) {
    const chunk = fresh.slice(i, i + CHUNK);
    const done = parseInWorkers(chunk).then((trees) => {
      const parsed = chunk.filter((_, j) => trees?.[j]);
      const elements = renderTrees(trees?.filter((t) => t !== null) ?? []);
      parsed.forEach((text, j) => cacheElements(text, elements[j]));
      for (const text of chunk) preparing.delete(text);
    });
    for (const text of chunk) preparing.set(text, done);
    waits.push(done);
  }
  return Promise.all(waits).then(() => {});
}

const FinishedBlock = memo(function FinishedBlock({ text }: { text: string }) {
  return renderCached(text);
});

// Between pieces of a reply the finished blocks are one unchanged array, so this list is
// skipped as a whole; when a block finishes only the new one renders.
const FinishedBlocks = memo(function FinishedBlocks({ texts }: { texts: string[] }) {
  const out: ReactElement[] = [];
  texts.forEach((text, i) => {
    if (i > 0) out.push(<Fragment key={`n${i}`}>{"\n"}</Fragment>);
    out.push(<FinishedBlock key={`b${i}`} text={text} />);
  });
  return <>{out}</>;
});

// Link reference and footnote definitions tie blocks together (a definition changes how
// earlier text renders), so a text that may hold one is rendered whole. The test errs on the
// side of rendering whole: a line that opens with "[" after list or quote markers, plus "]:"
// anywhere.
const DEFINITION_START = /(?:^|\n)[ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+[ \t>]*)*\[/;

export function mayHoldDefinition(text: string): boolean {
  return text.includes("]:") && DEFINITION_START.test(text);
}

interface SplitState {
  text: string; // the content at the last render
  splits: number[]; // start offsets of the finished blocks, then the start of the growing tail
  parsed: { base: number; text: string; starts: BlockStart[] } | null; // last parse of the tail
  whole: boolean;
  finished: string[]; // texts of the finished blocks: a new array only when a block finishes
  // How far the text was checked for a definition, and what was found so far: a growing
  // reply is checked only where it grew.
  scanned: number;
  colon: boolean;
  opener: boolean;
}

function freshState(): SplitState {
  return { text: "", splits: [0], parsed: null, whole: false, finished: [], scanned: 0, colon: false, opener: false };
}

// mayHoldDefinition of a text that grows by appending, looking only at the part not yet
// checked: "]:" may straddle the old end, and an opening "[" lies on one line with the line
// break before it.
function holdsDefinition(st: SplitState, content: string): boolean {
  if (st.scanned !== content.length) {
    if (!st.colon) st.colon = content.indexOf("]:", Math.max(0, st.scanned - 1)) !== -1;
    if (!st.opener) {
      const from = st.scanned === 0 ? -1 : content.lastIndexOf("\n", st.scanned - 1);
      st.opener = DEFINITION_START.test(from <= 0 ? content : content.slice(from));
    }
    st.scanned = content.length;
  }
  return st.colon && st.opener;
}

// The split of the reply streamed last: the stored reply that takes its place has the same
// text and starts from it instead of parsing everything again.
let lastStreamed: { text: string; splits: number[] } | null = null;

// Moves the tail's start past every block of the last tail parse that can no longer change:
// a top-level block is final once the next one has started on a complete line (Markdown
// blocks, once closed, never reopen; a partial last line could still turn into a setext
// underline or a paragraph continuation).
function advance(st: SplitState): void {
  const p = st.parsed;
  const base = st.splits[st.splits.length - 1];
  if (!p || p.base !== base) return;
  const lastNewline = p.text.lastIndexOf("\n");
  for (let i = 1; i < p.starts.length; i++) {
    const start = p.starts[i].lineStart;
    if (start > lastNewline) break;
    if (base + start > st.splits[st.splits.length - 1]) st.splits.push(base + start);
  }
  st.parsed = null;
}

interface MarkdownContentProps {
  content: string;
  // The content grows by appending while a reply streams.
  streaming?: boolean;
}

// A reply as GitHub-flavoured Markdown. While it streams, only the last, growing top-level
// block is parsed again on each piece; finished blocks are rendered once. The output is the
// same element tree as rendering the whole text at once (blocks are joined by the same line
// breaks the renderer puts between top-level elements).
export const MarkdownContent = memo(function MarkdownContent({ content, streaming = false }: MarkdownContentProps) {
  const ref = useRef<SplitState | null>(null);
  if (import.meta.env.MODE === "bench-whole") return <GrowingContext value={streaming}>{render(content)}</GrowingContext>;

  // A stored message renders whole, once per text; only the reply that just streamed reuses
  // the blocks it was drawn with.
  if (!streaming && !ref.current && !(lastStreamed?.text && content.startsWith(lastStreamed.text))) return renderCached(content);

  if (!ref.current) ref.current = freshState();
  let st = ref.current;
  if (!content.startsWith(st.text)) st = ref.current = freshState();
  if (st.text === "" && !streaming && lastStreamed && content.startsWith(lastStreamed.text)) st.splits = lastStreamed.splits.slice();
  st.text = content;
  if (!st.whole && holdsDefinition(st, content)) st.whole = true;

  if (st.whole) {
    if (!streaming) return renderCached(content);
    return <GrowingContext value>{render(content)}</GrowingContext>;
  }

  advance(st);
  if (streaming) lastStreamed = { text: content, splits: st.splits };
  const tailStart = st.splits[st.splits.length - 1];
  const tail = content.slice(tailStart);
  if (st.finished.length + 1 < st.splits.length) {
    const finished = st.finished.slice();
    for (let i = finished.length; i + 1 < st.splits.length; i++) finished.push(content.slice(st.splits[i], st.splits[i + 1]));
    st.finished = finished;
  }
  const blocks: ReactElement[] = [<FinishedBlocks key="f" texts={st.finished} />];
  if (tail.length > 0) {
    if (st.finished.length > 0) blocks.push(<Fragment key="nt">{"\n"}</Fragment>);
    const state = st;
    blocks.push(
      <GrowingContext key={`t${tailStart}`} value={streaming}>
        {render(tail, (starts) => {
          state.parsed = { base: tailStart, text: tail, starts };
        })}
      </GrowingContext>,
    );
  }
  return <>{blocks}</>;
});
