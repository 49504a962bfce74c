// The numbers of a long chat's drawing, in one place; docs/page.md tells how they work together.

// Messages in the first drawing, parsed on this thread: little more than two screens.
export const FIRST_BATCH = 12;
// A later batch waits for the markup of this many older messages...
export const LATER_BATCH = 60;
// ...and takes along those below them whose markup is already there, up to this many.
export const MARKUP_BATCH = 300;
// Stored messages per group, counted from the first message.
export const MESSAGE_GROUP = 10;
// A batch is drawn once its first message is this close to the view (an IntersectionObserver margin).
export const NEAR_MARGIN = "200% 0px";

// Top-level Markdown blocks per group within one reply, counted from its first block.
export const BLOCK_GROUP = 16;

// Stored messages sent to a markdown worker in one job.
export const WORKER_CHUNK = 24;
// At most this many markdown workers (one fewer than the cores, at least one).
export const MAX_WORKERS = 6;

// Cache sizes, in entries: a stored message's markup, a finished block's elements, a code
// block's highlighted HTML.
export const MARKUP_CACHE_LIMIT = 4000;
export const BLOCK_CACHE_LIMIT = 4000;
export const HIGHLIGHT_CACHE_LIMIT = 500;
