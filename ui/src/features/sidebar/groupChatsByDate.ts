import type { Chat } from "../../lib/types";

export type DateGroupLabel = "Hoy" | "Ayer" | "Últimos 7 días" | "Anteriores";

export interface DateGroup {
  label: DateGroupLabel;
  chats: Chat[];
}

const DAY_MS = 86_400_000;
export const DATE_GROUP_LABELS: readonly DateGroupLabel[] = ["Hoy", "Ayer", "Últimos 7 días", "Anteriores"];

/**
 * The starts of "Hoy", "Ayer" and "Últimos 7 días" for `now`: local midnight, then fixed 24-hour
 * steps back from it, not calendar days, so around a daylight-saving change "Ayer" starts an hour
 * off the calendar's midnight.
 */
export function dateGroupBounds(now: Date): readonly number[] {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  return [today, today - DAY_MS, today - 7 * DAY_MS];
}

/** The index in DATE_GROUP_LABELS of the group for the instant written in `updatedAt`. */
export function dateGroupIndex(updatedAt: string, bounds: readonly number[]): number {
  const at = Date.parse(updatedAt);
  let i = 0;
  // An unreadable timestamp (NaN) fails every comparison and lands in "Anteriores".
  while (i < bounds.length && !(at >= bounds[i])) i++;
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
