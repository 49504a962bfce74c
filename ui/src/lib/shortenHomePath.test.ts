import { describe, expect, it } from "vitest";
import { shortenHomePath } from "./format";

describe("shortenHomePath", () => {
  it.each([
    ["/Users/ana", "~"],
    ["/Users/ana/Modelos", "~/Modelos"],
    ["/Users/ana maría/IA/gguf", "~/IA/gguf"],
    ["/home/ana/Modelos", "~/Modelos"],
    ["/home/ana", "~"],
    ["/home/ana/", "~/"],
    ["/root", "~"],
    ["/root/Modelos", "~/Modelos"],
    // Not a home folder, or not one folder name below the user root.
    ["/rootfs/Modelos", "/rootfs/Modelos"],
    ["/home", "/home"],
    ["/home/", "/home/"],
    ["/Users", "/Users"],
    ["/mnt/home/ana/Modelos", "/mnt/home/ana/Modelos"],
    ["/tmp/Modelos", "/tmp/Modelos"],
    ["home/ana/Modelos", "home/ana/Modelos"],
    ["", ""],
  ])("%s → %s", (path, shown) => {
    expect(shortenHomePath(path)).toBe(shown);
  });
});
