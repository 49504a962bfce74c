import type { Chat } from "../../lib/types";

export type DateGroupLabel = "Hoy" | "Ayer" | "Últimos 7 días" | "Anteriores";

export interface DateGroup {
  label: DateGroupLabel;
  chats: Chat[];
}

const DAY_MS = 86_400_000;
export const DATE_GROUP_LABELS: readonly DateGroupLabel[] = ["Hoy", "Ayer", "Últimos 7 días", "Anteriores"];

export interface DateGroupBounds {
  ms: readonly number[];
  /** The same instants as the store writes them (see dateGroupIndex), or null if one cannot be. */
  text: readonly string[] | null;
}

// The store writes every timestamp in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits.
const STORE_FORM = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/;

// A whole second in the store's form without fractional digits: such a text sorts before every
// text of a later instant and at or before every text of the same one ("+" < "." < digits).
function storeText(ms: number): string | null {
  if (ms % 1000 !== 0) return null;
  const iso = new Date(ms).toISOString();
  return iso.length === 24 ? `${iso.slice(0, 19)}+00:00` : null;
}

/**
 * The starts of "Hoy", "Ayer" and "Últimos 7 días" for `now`: local midnight, then fixed 24-hour
 * steps back from it, not calendar days, so around a daylight-saving change "Ayer" starts an hour
 * off the calendar's midnight.
 */
export function dateGroupBounds(now: Date): DateGroupBounds {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const ms = [today, today - DAY_MS, today - 7 * DAY_MS];
  const text = ms.map(storeText);
  return { ms, text: text.every((t) => t !== null) ? text : null };
}

/**
 * The index in DATE_GROUP_LABELS of the group for the instant written in `updatedAt`. Texts in
 * the store's form are placed by comparing text, a fraction of the cost of Date.parse over
 * thousands of chats; any other form is parsed.
 */
export function dateGroupIndex(updatedAt: string, bounds: DateGroupBounds): number {
  let i = 0;
  const { text } = bounds;
  if (text !== null && STORE_FORM.test(updatedAt)) {
    while (i < text.length && updatedAt < text[i]) i++;
    return i;
  }
  const at = Date.parse(updatedAt);
  // An unreadable timestamp (NaN) fails every comparison and lands in "Anteriores".
  while (i < bounds.ms.length && !(at >= bounds.ms[i])) i++;
  return i;
}

/** Groups chats by the instant of `updatedAt` against local midnight (see dateGroupBounds). */
export function groupChatsByDate(chats: readonly Chat[], now: Date = new Date()): DateGroup[] {
  const bounds = dateGroupBounds(now);
  const buckets: Chat[][] = [[], [], [], []];
  for (const chat of chats) buckets[dateGroupIndex(chat.updatedAt, bounds)].push(chat);
  return dateGroups(buckets);
}

/** The non-empty buckets (indexed as DATE_GROUP_LABELS) as groups, in order. */
export function dateGroups(buckets: readonly Chat[][]): DateGroup[] {
  const groups: DateGroup[] = [];
  buckets.forEach((list, i) => {
    if (list.length > 0) groups.push({ label: DATE_GROUP_LABELS[i], chats: list });
  });
  return groups;
}
