// A few workers that render stored messages to markup while the page draws. At most one
// fewer than the machine's cores (the page's own thread needs one), and never more than
// six: past that, they slow the page's own thread more than they gain.
import { MAX_WORKERS } from "./drawing";
import type { MarkupAnswer, MarkupRequest } from "./markdown.worker";
import type { StoredMessage } from "./storedMarkup";

type Markup = (string | null)[];

interface Job {
  id: number;
  messages: StoredMessage[];
  resolve: (markup: Markup | null) => void;
}

interface Slot {
  worker: Worker;
  job: Job | null;
}

let slots: Slot[] | null = null;
let failed = false;
let nextId = 1;
const queue: Job[] = [];

function size(): number {
  const cores = typeof navigator !== "undefined" ? navigator.hardwareConcurrency || 2 : 2;
  return Math.min(MAX_WORKERS, Math.max(1, cores - 1));
}

// Without workers (or once one has failed) every job answers null: the caller renders on
// its own thread.
function fail(): void {
  failed = true;
  for (const slot of slots ?? []) {
    slot.worker.terminate();
    slot.job?.resolve(null);
  }
  slots = null;
  for (const job of queue.splice(0)) job.resolve(null);
}

function dispatch(): void {
  for (const slot of slots ?? []) {
    if (slot.job || queue.length === 0) continue;
    const job = queue.shift()!;
    slot.job = job;
    const request: MarkupRequest = { id: job.id, messages: job.messages };
    slot.worker.postMessage(request);
  }
}

// Starts the workers (they load and warm up while the page is idle). Answers whether there
// are any.
export function startMarkdownWorkers(): boolean {
  if (slots) return true;
  if (failed || typeof Worker === "undefined") return false;
  try {
    slots = [];
    for (let i = 0; i < size(); i++) {
      const slot: Slot = {
        worker: new Worker(new URL("./markdown.worker.ts", import.meta.url), { type: "module" }),
        job: null,
      };
      slot.worker.onmessage = (e: MessageEvent<MarkupAnswer>) => {
        const job = slot.job;
        slot.job = null;
        if (job && job.id === e.data.id) job.resolve(e.data.markup);
        dispatch();
      };
      slot.worker.onerror = (e) => {
        e.preventDefault();
        fail();
      };
      slots.push(slot);
    }
  } catch {
    fail();
    return false;
  }
  return true;
}

// The markup of the messages, in order, or null if they must be rendered on this thread.
export function renderInWorkers(messages: StoredMessage[]): Promise<Markup | null> {
  if (!startMarkdownWorkers()) return Promise.resolve(null);
  return new Promise((resolve) => {
    queue.push({ id: nextId++, messages, resolve });
    dispatch();
  });
}
