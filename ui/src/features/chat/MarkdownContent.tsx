import { Fragment, memo, useRef, type ReactElement, type ReactNode } from "react";
import Markdown, { defaultUrlTransform, type Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import { LruCache } from "../../lib/lru";
import { GrowingContext } from "./CodeBlock";
import { BLOCK_CACHE_LIMIT, BLOCK_GROUP as GROUP } from "./drawing";
import { markdownElements } from "./markdownElements";

// Link and image targets keep the renderer's rule (http, https, irc, ircs, mailto, xmpp and
// relative targets); any other target is removed rather than left as an empty address.
function safeUrl(url: string): string | undefined {
  return defaultUrlTransform(url) || undefined;
}

interface BlockStart {
  // Offset, in the parsed text, of the first character of the line where a top-level block starts.
  lineStart: number;
  // Offset of the block's own first character: its element carries the same position.
  offset: number;
}

type Offset = { position?: { start: { offset?: number } } };

function captureBlocks(onBlocks: (starts: BlockStart[]) => void) {
  return () => (tree: { children: Offset[] }, file: { value: unknown }) => {
    const text = String(file.value);
    onBlocks(
      tree.children.map((child) => {
        const offset = child.position?.start.offset ?? 0;
        return { lineStart: text.lastIndexOf("\n", offset - 1) + 1, offset };
      }),
    );
  };
}

// The source offset of each child of the HTML tree's root (null for the line breaks the
// renderer puts between blocks), read before the renderer turns the tree into elements.
function captureRoot(onRoot: (offsets: (number | null)[]) => void) {
  return () => (tree: { children: Offset[] }) => {
    onRoot(tree.children.map((child) => child.position?.start.offset ?? null));
  };
}

const plugins: Options["remarkPlugins"] = [remarkGfm];

// The whole text through the renderer in one pass.
export function renderMarkdown(text: string): ReactElement {
  return render(text);
}

function render(text: string): ReactElement {
  return Markdown({
    children: text,
    remarkPlugins: plugins,
    components: markdownElements,
    urlTransform: safeUrl,
  }) as ReactElement;
}

interface TailParse {
  text: string;
  starts: BlockStart[];
  // The element of each top-level block, in the order of starts; null when the renderer's
  // output could not be told apart block by block.
  elements: ReactNode[] | null;
  whole: ReactElement;
}

// One pass over a text that also answers where each top-level block starts and which of
// the output's elements is that block's.
function renderBlocks(text: string): TailParse {
  let starts: BlockStart[] = [];
  let offsets: (number | null)[] = [];
  const whole = Markdown({
    children: text,
    remarkPlugins: [remarkGfm, captureBlocks((s) => (starts = s))],
    rehypePlugins: [captureRoot((o) => (offsets = o))],
    components: markdownElements,
    urlTransform: safeUrl,
  }) as ReactElement<{ children?: ReactNode }>;
  const out = whole.props.children;
  const kids = Array.isArray(out) ? out : out === undefined || out === null ? [] : [out];
  let elements: ReactNode[] | null = null;
  if (kids.length === offsets.length) {
    const byOffset = new Map<number, ReactNode>();
    offsets.forEach((o, i) => {
      if (o !== null) byOffset.set(o, kids[i]);
    });
    const found = starts.map((b) => byOffset.get(b.offset));
    const separatorsOnly = offsets.every((o, i) => o !== null || kids[i] === "\n");
    if (separatorsOnly && byOffset.size === starts.length && found.every((el) => el !== undefined))
      elements = found;
  }
  return { text, starts, elements, whole };
}

// Rendered finished blocks by source text. A finished block never changes, so the elements
// built while a reply streams serve again when the stored reply replaces the streaming one.
const blockCache = new LruCache<string, ReactElement>(BLOCK_CACHE_LIMIT);

function renderCached(text: string): ReactElement {
  let el = blockCache.get(text);
  if (!el) {
    el = render(text);
    blockCache.set(text, el);
  }
  return el;
}

// Link reference and footnote definitions tie blocks together (a definition changes how
// earlier text renders), so a text that may hold one is rendered whole. The test errs on the
// side of rendering whole: a line that opens with "[" after list or quote markers, plus "]:"
// anywhere.
const DEFINITION_START = /(?:^|\n)[ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+[ \t>]*)*\[/;

export function mayHoldDefinition(text: string): boolean {
  return text.includes("]:") && DEFINITION_START.test(text);
}

// A top-level block as drawn: its element, and whether it may still change (its code then
// stays plain). Keyed by where it starts, so a block keeps its elements when it finishes.
interface Block {
  start: number;
  el: ReactNode;
  growing: boolean;
}

const BlockView = memo(function BlockView({ el, growing }: { el: ReactNode; growing: boolean }) {
  return <GrowingContext value={growing}>{el}</GrowingContext>;
});

// Blocks go in groups of a fixed size counted from the first block, so a block stays in one
// group for good and a piece of a reply renders only the last group or two; a full group of
// finished blocks is skipped whole.
function sameBlocks(a: { blocks: Block[]; first: boolean }, b: { blocks: Block[]; first: boolean }): boolean {
  if (a.first !== b.first || a.blocks.length !== b.blocks.length) return false;
  return a.blocks.every(
    (x, i) => x.start === b.blocks[i].start && x.el === b.blocks[i].el && x.growing === b.blocks[i].growing,
  );
}

// Blocks are joined by the line breaks the renderer puts between top-level elements.
const BlockGroup = memo(function BlockGroup({ blocks, first }: { blocks: Block[]; first: boolean }) {
  const out: ReactElement[] = [];
  blocks.forEach((b, i) => {
    if (i > 0 || !first) out.push(<Fragment key={`n${b.start}`}>{"\n"}</Fragment>);
    out.push(<BlockView key={`b${b.start}`} el={b.el} growing={b.growing} />);
  });
  return <>{out}</>;
}, sameBlocks);

function drawBlocks(blocks: Block[]): ReactElement {
  const groups: ReactElement[] = [];
  for (let g = 0; g * GROUP < blocks.length; g++)
    groups.push(<BlockGroup key={g} blocks={blocks.slice(g * GROUP, (g + 1) * GROUP)} first={g === 0} />);
  return <>{groups}</>;
}

interface SplitState {
  text: string; // the content at the last render
  splits: number[]; // start offsets of the finished blocks, then the start of the growing tail
  parsed: (TailParse & { base: number }) | null; // last parse of the tail
  whole: boolean;
  finished: Block[]; // the finished blocks, one per split but the last
  // How far the text was checked for a definition, and what was found so far: a growing
  // reply is checked only where it grew.
  scanned: number;
  colon: boolean;
  opener: boolean;
}

function freshState(): SplitState {
  return {
    text: "",
    splits: [0],
    parsed: null,
    whole: false,
    finished: [],
    scanned: 0,
    colon: false,
    opener: false,
  };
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
// underline or a paragraph continuation). A finished block keeps the element that parse
// made of it, and the cache keeps it for the stored reply.
function advance(st: SplitState): void {
  const p = st.parsed;
  st.parsed = null;
  const base = st.splits[st.splits.length - 1];
  if (!p || p.base !== base) return;
  const lastNewline = p.text.lastIndexOf("\n");
  let first = 0; // the first block of the parse not yet finished
  for (let i = 1; i < p.starts.length; i++) {
    const start = p.starts[i].lineStart;
    if (start > lastNewline) break;
    const from = st.splits[st.splits.length - 1];
    if (base + start <= from) continue;
    const text = p.text.slice(from - base, start);
    let el: ReactNode;
    if (p.elements && i - 1 === first) {
      el = p.elements[first];
      blockCache.set(text, el as ReactElement);
    } else el = renderCached(text);
    st.finished.push({ start: from, el, growing: false });
    st.splits.push(base + start);
    first = i;
  }
}

interface MarkdownContentProps {
  content: string;
  // The content grows by appending while a reply streams.
  streaming?: boolean;
}

// A reply as GitHub-flavoured Markdown. While it streams, only the last, growing top-level
// block is parsed again on each piece; finished blocks are rendered once. The output is the
// same element tree as rendering the whole text at once.
export const MarkdownContent = memo(function MarkdownContent({
  content,
  streaming = false,
}: MarkdownContentProps) {
  const ref = useRef<SplitState | null>(null);
  if (import.meta.env.MODE === "bench-whole")
    return <GrowingContext value={streaming}>{render(content)}</GrowingContext>;

  // A stored message renders whole, once per text; only the reply that just streamed reuses
  // the blocks it was drawn with.
  if (!streaming && !ref.current && !(lastStreamed?.text && content.startsWith(lastStreamed.text)))
    return renderCached(content);

  if (!ref.current) ref.current = freshState();
  let st = ref.current;
  if (!content.startsWith(st.text)) st = ref.current = freshState();
  if (st.text === "" && !streaming && lastStreamed && content.startsWith(lastStreamed.text)) {
    const splits = lastStreamed.splits;
    st.splits = splits.slice();
    st.finished = splits.slice(0, -1).map((from, i) => ({
      start: from,
      el: renderCached(content.slice(from, splits[i + 1])),
      growing: false,
    }));
  }
  st.text = content;
  if (!st.whole && holdsDefinition(st, content)) st.whole = true;

  if (st.whole) {
    if (!streaming) return renderCached(content);
    return <GrowingContext value>{render(content)}</GrowingContext>;
  }

  advance(st);
  if (streaming) lastStreamed = { text: content, splits: st.splits };
  const base = st.splits[st.splits.length - 1];
  const tail = content.slice(base);
  const blocks = st.finished.slice();
  if (tail.length > 0) {
    const parse = renderBlocks(tail);
    st.parsed = { ...parse, base };
    if (parse.elements)
      parse.elements.forEach((el, j) =>
        blocks.push({ start: j === 0 ? base : base + parse.starts[j].lineStart, el, growing: streaming }),
      );
    // Output that cannot be told apart block by block is drawn as one piece.
    else
      blocks.push({
        start: base,
        el: <Fragment key={`w${base}`}>{parse.whole}</Fragment>,
        growing: streaming,
      });
  }
  return drawBlocks(blocks);
});
