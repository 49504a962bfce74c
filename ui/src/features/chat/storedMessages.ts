// Stored messages drawn from markup the workers render (see storedMarkup): putting a
// message's markup in place costs the page a fraction of building its elements one by one,
// which is what opening a long conversation would otherwise spend its time on.
import { LruCache } from "../../lib/lru";
import { MARKUP_CACHE_LIMIT, WORKER_CHUNK } from "./drawing";
import { renderInWorkers } from "./markdownPool";
import type { StoredMessage } from "./storedMarkup";

const markupCache = new LruCache<string, string>(MARKUP_CACHE_LIMIT);

const keyOf = (m: StoredMessage) =>
  `${m.role}\u0000${m.tokensPerSec ?? ""}\u0000${m.version}/${m.versionCount}\u0000${m.content}`;

// The markup of a message, once the workers have rendered it.
export function storedMarkupOf(m: StoredMessage): string | undefined {
  return markupCache.get(keyOf(m));
}

const preparing = new Map<string, Promise<void>>();

// Sends the messages not yet rendered to the workers; resolves once every one has its markup
// or has none to come (no workers, or a worker failed on it: it is then drawn as elements).
export function prepareStored(messages: StoredMessage[]): Promise<void> {
  const waits: Promise<void>[] = [];
  const fresh = new Map<string, StoredMessage>();
  for (const m of messages) {
    const key = keyOf(m);
    if (markupCache.has(key) || fresh.has(key)) continue;
    const p = preparing.get(key);
    if (p) waits.push(p);
    else
      fresh.set(key, {
        role: m.role,
        content: m.content,
        tokensPerSec: m.tokensPerSec,
        version: m.version,
        versionCount: m.versionCount,
      });
  }
  const keys = [...fresh.keys()];
  for (let i = 0; i < keys.length; i += WORKER_CHUNK) {
    const chunk = keys.slice(i, i + WORKER_CHUNK);
    const done = renderInWorkers(chunk.map((k) => fresh.get(k)!)).then((markup) => {
      chunk.forEach((key, j) => {
        const html = markup?.[j];
        if (typeof html === "string") markupCache.set(key, html);
        preparing.delete(key);
      });
    });
    for (const key of chunk) preparing.set(key, done);
    waits.push(done);
  }
  return Promise.all(waits).then(() => {});
}
