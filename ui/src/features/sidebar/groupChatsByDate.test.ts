import { afterEach, describe, expect, it } from "vitest";
import type { Chat } from "../../lib/types";
import { groupChatsByDate } from "./groupChatsByDate";

function chat(id: string, updatedAt: string): Chat {
  return { id, title: id, folderId: null, isPinned: false, modelId: null, createdAt: updatedAt, updatedAt };
}

const savedTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = savedTz;
});

function groupOf(tz: string, now: string, updatedAt: string): string {
  process.env.TZ = tz;
  const groups = groupChatsByDate([chat("c", updatedAt)], new Date(now));
  return groups[0].label;
}

describe("groupChatsByDate", () => {
  // Instants are written in UTC with the zone's offset worked out by hand in the comment.
  const cases: [string, string, string, string, string][] = [
    // [what, zone, now, updatedAt, group]
    // Madrid in summer is UTC+2: local midnight of 15 May is 14 May 22:00 UTC.
    [
      "23 hours ago, before local midnight",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-14T07:00:00+00:00",
      "Ayer",
    ],
    ["exactly local midnight", "Europe/Madrid", "2024-05-15T06:00:00Z", "2024-05-14T22:00:00+00:00", "Hoy"],
    [
      "one millisecond before midnight",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-14T21:59:59.999+00:00",
      "Ayer",
    ],
    [
      "nine fractional digits at midnight",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-14T22:00:00.000000001+00:00",
      "Hoy",
    ],
    ["later than now", "Europe/Madrid", "2024-05-15T06:00:00Z", "2024-05-15T09:00:00+00:00", "Hoy"],
    ["start of yesterday", "Europe/Madrid", "2024-05-15T06:00:00Z", "2024-05-13T22:00:00+00:00", "Ayer"],
    [
      "just before yesterday",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-13T21:59:59.999+00:00",
      "Últimos 7 días",
    ],
    [
      "start of the 7-day window",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-07T22:00:00+00:00",
      "Últimos 7 días",
    ],
    [
      "just before the window",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-07T21:59:59.999+00:00",
      "Anteriores",
    ],
    ["a year ago", "Europe/Madrid", "2024-05-15T06:00:00Z", "2023-05-15T06:00:00+00:00", "Anteriores"],
    ["unreadable timestamp", "Europe/Madrid", "2024-05-15T06:00:00Z", "ayer por la tarde", "Anteriores"],
    // Forms the store does not write are still read by their instant: 00:30 at UTC+3 on 15 May
    // is 21:30 UTC on 14 May, before Madrid's midnight, though its text sorts after it.
    [
      "another offset, before midnight",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-15T00:30:00+03:00",
      "Ayer",
    ],
    [
      "Z instead of +00:00, at midnight",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-14T22:00:00Z",
      "Hoy",
    ],
    [
      "two fractional digits, just before midnight",
      "Europe/Madrid",
      "2024-05-15T06:00:00Z",
      "2024-05-14T21:59:59.99+00:00",
      "Ayer",
    ],
    // 1 April after the spring change (UTC+2); 30 March was UTC+1. Yesterday starts 24 h before
    // midnight, at 30 March 23:00 local: a chat at 23:30 on 30 March is "Ayer" although the
    // calendar puts it two days back.
    [
      "spring change: fixed step reaches into 30 March",
      "Europe/Madrid",
      "2024-04-01T10:00:00Z",
      "2024-03-30T22:30:00+00:00",
      "Ayer",
    ],
    [
      "spring change: before the fixed step",
      "Europe/Madrid",
      "2024-04-01T10:00:00Z",
      "2024-03-30T21:59:59.999+00:00",
      "Últimos 7 días",
    ],
    // 28 October after the autumn change (UTC+1); 27 October began at UTC+2. Yesterday starts
    // at 27 October 01:00 local, so 00:30 on the calendar's yesterday is not "Ayer".
    [
      "autumn change: calendar yesterday before the fixed step",
      "Europe/Madrid",
      "2024-10-28T11:00:00Z",
      "2024-10-26T22:30:00+00:00",
      "Últimos 7 días",
    ],
    [
      "autumn change: at the fixed step",
      "Europe/Madrid",
      "2024-10-28T11:00:00Z",
      "2024-10-26T23:00:00+00:00",
      "Ayer",
    ],
    // On the 25-hour day itself, local midnight was at UTC+2.
    [
      "autumn change day: its midnight",
      "Europe/Madrid",
      "2024-10-27T11:00:00Z",
      "2024-10-26T22:00:00+00:00",
      "Hoy",
    ],
    // New York springs forward on 10 March: midnight at UTC-5, now at UTC-4.
    [
      "New York change day: its midnight",
      "America/New_York",
      "2024-03-10T19:00:00Z",
      "2024-03-10T05:00:00+00:00",
      "Hoy",
    ],
    [
      "New York change day: before midnight",
      "America/New_York",
      "2024-03-10T19:00:00Z",
      "2024-03-10T04:59:59+00:00",
      "Ayer",
    ],
    // Far from UTC both ways: UTC+14 and UTC-11.
    ["UTC+14 midnight", "Pacific/Kiritimati", "2024-05-14T11:00:00Z", "2024-05-14T10:00:00+00:00", "Hoy"],
    [
      "UTC+14 before midnight",
      "Pacific/Kiritimati",
      "2024-05-14T11:00:00Z",
      "2024-05-14T09:59:59+00:00",
      "Ayer",
    ],
    ["UTC-11 midnight", "Pacific/Pago_Pago", "2024-05-15T12:00:00Z", "2024-05-15T11:00:00+00:00", "Hoy"],
    [
      "UTC-11 same UTC date, earlier local day",
      "Pacific/Pago_Pago",
      "2024-05-15T12:00:00Z",
      "2024-05-15T10:00:00+00:00",
      "Ayer",
    ],
  ];

  it.each(cases)("%s (%s)", (_what, tz, now, updatedAt, expected) => {
    expect(groupOf(tz, now, updatedAt)).toBe(expected);
  });

  it("keeps the group order, leaves empty groups out and keeps input order inside a group", () => {
    process.env.TZ = "Europe/Madrid";
    const now = new Date("2024-05-15T10:00:00Z");
    const chats = [
      chat("old-new", "2024-01-02T00:00:00+00:00"),
      chat("today-new", "2024-05-15T09:00:00+00:00"),
      chat("old-older", "2024-01-01T00:00:00+00:00"),
      chat("today-old", "2024-05-15T08:00:00+00:00"),
    ];
    const groups = groupChatsByDate(chats, now).map((g) => [g.label, g.chats.map((c) => c.id)]);
    expect(groups).toEqual([
      ["Hoy", ["today-new", "today-old"]],
      ["Anteriores", ["old-new", "old-older"]],
    ]);
    expect(groupChatsByDate([], now)).toEqual([]);
  });
});
