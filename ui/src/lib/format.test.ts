import { describe, expect, it } from "vitest";
import { formatEta, formatGb, shortenHomePath, formatCount } from "./format";

describe("formatGb", () => {
  it.each([
    [0, "0.0 GB"],
    [4_900_000_000, "4.9 GB"],
    [4_949_999_999, "4.9 GB"],
    [4_950_000_001, "5.0 GB"],
    [12_345_678_901, "12.3 GB"],
    [999_999, "0.0 GB"],
  ])("%d bytes → %s", (bytes, text) => expect(formatGb(bytes)).toBe(text));
});

describe("formatEta", () => {
  it.each([
    [null, ""],
    [undefined, ""],
    [0, ""],
    [-3, ""],
    [Number.NaN, ""],
    [1, "1 s restantes"],
    [59, "59 s restantes"],
    [60, "1 min 0 s"],
    [125, "2 min 5 s"],
    [3725, "62 min 5 s"],
  ])("%s → %j", (seconds, text) => expect(formatEta(seconds)).toBe(text));
});

describe("shortenHomePath", () => {
  it.each([
    ["/home/ana/Modelos", "/home/ana", "~/Modelos"],
    ["/home/ana", "/home/ana", "~"],
    ["/home/ana/", "/home/ana", "~/"],
    ["/home/ana/Modelos", "/home/ana/", "~/Modelos"],
    ["/srv/casas/ana/Modelos", "/srv/casas/ana", "~/Modelos"],
    ["/Users/ana/Modelos", "/Users/ana", "~/Modelos"],
    // Someone else's home, or a name that only begins like the home, stays whole.
    ["/home/luis/Modelos", "/home/ana", "/home/luis/Modelos"],
    ["/home/ana.b/Modelos", "/home/ana", "/home/ana.b/Modelos"],
    ["/mnt/home/ana/Modelos", "/home/ana", "/mnt/home/ana/Modelos"],
    // The home unknown (or the root itself): the path in full.
    ["/home/ana/Modelos", null, "/home/ana/Modelos"],
    ["/home/ana/Modelos", "", "/home/ana/Modelos"],
    ["/Modelos", "/", "/Modelos"],
    ["", "/home/ana", ""],
  ])("%s in %s → %s", (path, home, text) => expect(shortenHomePath(path, home)).toBe(text));
});

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [12, "12"],
    [1234, "1.234"],
    [1234567, "1.234.567"],
  ])("writes %d as %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});
