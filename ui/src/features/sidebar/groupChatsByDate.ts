import type { Chat } from "../../lib/types";

export type DateGroupLabel = "Hoy" | "Ayer" | "Últimos 7 días" | "Anteriores";

export interface DateGroup {
  label: DateGroupLabel;
  chats: Chat[];
}

const DAY_MS = 86_400_000;
const LABELS: DateGroupLabel[] = ["Hoy", "Ayer", "Últimos 7 días", "Anteriores"];

/**
 * Groups chats by the instant of `updatedAt` against local midnight. The earlier boundaries are
 * fixed 24-hour steps back from that midnight, not calendar days, so around a daylight-saving
 * change "Ayer" starts an hour off the calendar's midnight.
 */
export function groupChatsByDate(chats: readonly Chat[], now: Date = new Date()): DateGroup[] {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const bounds = [today, today - DAY_MS, today - 7 * DAY_MS];
  const buckets: Chat[][] = [[], [], [], []];
  for (const chat of chats) {
    const at = Date.parse(chat.updatedAt);
    let i = 0;
    // An unreadable timestamp (NaN) fails every comparison and lands in "Anteriores".
    while (i < bounds.length && !(at >= bounds[i])) i++;
    buckets[i].push(chat);
  }
  const groups: DateGroup[] = [];
  buckets.forEach((list, i) => {
    if (list.length > 0) groups.push({ label: LABELS[i], chats: list });
  });
  return groups;
}
