// Parses stored messages off the page's thread: opening a long conversation would otherwise
// spend most of its time in the Markdown parser.
import { parseToTree, type HastNode } from "./markdownParse";

export interface ParseRequest {
  id: number;
  texts: string[];
}

export interface ParseAnswer {
  id: number;
  trees: (HastNode | null)[]; // null: this text could not be parsed here
}

// The first parses of a fresh thread run cold code; a small document with the common
// constructs warms it while the page is idle.
parseToTree("# a\n\n- b *c* `d`\n\n1. [e](https://f.g) **h**\n\n> i\n\n| j |\n|---|\n| k |\n\n```js\nl\n```\n");

self.onmessage = (e: MessageEvent<ParseRequest>) => {
  const trees = e.data.texts.map((text) => {
    try {
      return parseToTree(text);
    } catch {
      return null;
    }
  });
  const answer: ParseAnswer = { id: e.data.id, trees };
  self.postMessage(answer);
};
