// A few workers that parse stored messages into trees while the page draws. At most one
// fewer than the machine's cores (the page's own thread needs one), and never more than
// four: past that, sending the trees back costs more than it saves.
import type { HastNode } from "./markdownParse";
import type { ParseAnswer, ParseRequest } from "./markdown.worker";

type Trees = (HastNode | null)[];

interface Job {
  id: number;
  texts: string[];
  resolve: (trees: Trees | null) => void;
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
  return Math.min(4, Math.max(1, cores - 1));
}

// Without workers (or once one has failed) every job answers null: the caller parses on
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
    const request: ParseRequest = { id: job.id, texts: job.texts };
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
      const slot: Slot = { worker: new Worker(new URL("./markdown.worker.ts", import.meta.url), { type: "module" }), job: null };
      slot.worker.onmessage = (e: MessageEvent<ParseAnswer>) => {
        const job = slot.job;
        slot.job = null;
        if (job && job.id === e.data.id) job.resolve(e.data.trees);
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

// The trees of the texts, in order, or null if they must be parsed on this thread.
export function parseInWorkers(texts: string[]): Promise<Trees | null> {
  if (!startMarkdownWorkers()) return Promise.resolve(null);
  return new Promise((resolve) => {
    queue.push({ id: nextId++, texts, resolve });
    dispatch();
  });
}
