// Markdown text to the renderer's HTML tree (hast), exactly as the renderer builds it before
// turning it into elements: the same parser, plugins and options, because it is the
// renderer's own pipeline, stopped once its tree is complete. Used by the parsing workers;
// the page turns the trees into elements with renderTree, which applies the renderer's own
// post-processing (raw HTML as text, the link rule, the element table).
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";

export interface HastNode {
  type: string;
  position?: unknown;
  children?: HastNode[];
  [key: string]: unknown;
}

const STOP = Symbol("tree complete");

export function parseToTree(text: string): HastNode {
  let tree: HastNode | null = null;
  const capture = () => (t: HastNode) => {
    tree = t;
    throw STOP;
  };
  try {
    Markdown({ children: text, remarkPlugins: [remarkGfm], rehypePlugins: [capture] });
  } catch (e) {
    if (e !== STOP) throw e;
  }
  if (!tree) throw new Error("sin árbol");
  stripPositions(tree);
  return tree;
}

// No element of the page reads source positions; without them a tree is a third smaller to
// send between threads.
function stripPositions(node: HastNode): void {
  delete node.position;
  if (node.children) for (const child of node.children) stripPositions(child);
}
