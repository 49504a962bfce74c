// The markup of a stored message as the page draws it: MessageBubble itself, rendered to
// HTML by React's server renderer (which escapes every text and attribute). It runs in the
// parsing workers; the page puts the markup in place instead of building the message's
// elements one by one (see storedMessages).
import { renderToStaticMarkup } from "react-dom/server";
import { MessageBubble } from "./MessageBubble";

export interface StoredMessage {
  role: string;
  content: string;
  tokensPerSec: number | null;
  version: number;
  versionCount: number;
}

// The bubble's root element only: the server renderer puts a preload of every image ahead of
// it, which the page must not get (a reply's images are left to the content policy). The
// root is the first <div> of the output, as a "<" inside an attribute is written escaped.
export function storedMarkup(m: StoredMessage): string {
  const html = renderToStaticMarkup(
    <MessageBubble
      role={m.role}
      content={m.content}
      tokensPerSec={m.tokensPerSec}
      version={m.version}
      versionCount={m.versionCount}
    />,
  );
  return html.slice(html.indexOf("<div"));
}
