// Highlights code blocks off the page's thread: loading highlight.js with every language,
// compiling a language's rules on first use and detecting the language of an unlabelled
// block each take tens of milliseconds, which would stall a streaming reply.
import hljs from "highlight.js";
import { highlightCode, type HighlightAnswer, type HighlightRequest } from "./highlightCore";

self.onmessage = (e: MessageEvent<HighlightRequest>) => {
  const { id, code, language } = e.data;
  const answer: HighlightAnswer = { id, html: highlightCode(hljs, code, language) };
  self.postMessage(answer);
};
