// Renders stored messages off the page's thread: opening a long conversation would otherwise
// spend most of its time in the Markdown parser and in building elements one by one.
import { storedMarkup, type StoredMessage } from "./storedMarkup";

export interface MarkupRequest {
  id: number;
  messages: StoredMessage[];
}

export interface MarkupAnswer {
  id: number;
  markup: (string | null)[]; // null: this message could not be rendered here
}

// The first renders of a fresh thread run cold code; a small document with the common
// constructs warms it while the page is idle.
storedMarkup({
  role: "assistant",
  content: "# a\n\n- b *c* `d`\n\n1. [e](https://f.g) **h**\n\n> i\n\n| j |\n|---|\n| k |\n\n```js\nl\n```\n",
  tokensPerSec: 1,
  version: 1,
  versionCount: 2,
});
storedMarkup({ role: "user", content: "m", tokensPerSec: null, version: 1, versionCount: 1 });

self.onmessage = (e: MessageEvent<MarkupRequest>) => {
  const markup = e.data.messages.map((m) => {
    try {
      return storedMarkup(m);
    } catch {
      return null;
    }
  });
  const answer: MarkupAnswer = { id: e.data.id, markup };
  self.postMessage(answer);
};
