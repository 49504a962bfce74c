import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Chat, Folder } from "../lib/types";
import { withoutHeld } from "./logic";
import { useUndo } from "./useUndo";

const chat = (id: string, folderId: string | null = null): Chat => ({
  id,
  title: id,
  folderId,
  isPinned: false,
  modelId: null,
  createdAt: "2027-01-01T00:00:00Z",
  updatedAt: "2027-01-01T00:00:00Z",
});
const folder = (id: string): Folder => ({ id, name: id, createdAt: "2027-01-01T00:00:00Z" });

describe("withoutHeld", () => {
  const chats = [chat("a"), chat("b", "f"), chat("c", "g")];
  const folders = [folder("f"), folder("g")];
  it.each([
    { held: { chats: [], folders: [] }, chats: ["a:", "b:f", "c:g"], folders: ["f", "g"] },
    { held: { chats: ["a"], folders: [] }, chats: ["b:f", "c:g"], folders: ["f", "g"] },
    // A deleted folder's chats go to the top level, as the store leaves them.
    { held: { chats: [], folders: ["f"] }, chats: ["a:", "b:", "c:g"], folders: ["g"] },
    { held: { chats: ["b"], folders: ["f"] }, chats: ["a:", "c:g"], folders: ["g"] },
  ])("holding $held.chats and $held.folders", (row) => {
    const out = withoutHeld(chats, folders, {
      chats: new Set(row.held.chats),
      folders: new Set(row.held.folders),
    });
    expect(out.chats.map((c) => `${c.id}:${c.folderId ?? ""}`)).toEqual(row.chats);
    expect(out.folders.map((f) => f.id)).toEqual(row.folders);
  });
});

describe("useUndo", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const setup = () => {
    const onError = vi.fn();
    const hook = renderHook(() => useUndo(onError, 1000));
    const action = (text: string, fail = false) => ({
      text,
      commit: vi.fn(() => (fail ? Promise.reject(new Error(`${text} falló`)) : Promise.resolve())),
      undo: vi.fn(),
    });
    return { hook, onError, action };
  };

  it("runs the command only once the window has passed", async () => {
    const { hook, action } = setup();
    const a = action("Chat eliminado");
    act(() => hook.result.current.hold(a));
    expect(hook.result.current.offer?.text).toBe("Chat eliminado");
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(a.commit).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(a.commit).toHaveBeenCalledOnce();
    expect(a.undo).not.toHaveBeenCalled();
    expect(hook.result.current.offer).toBeNull();
  });

  it("Deshacer puts things back and the command never runs", async () => {
    const { hook, action } = setup();
    const a = action("Carpeta eliminada");
    act(() => hook.result.current.hold(a));
    await act(async () => hook.result.current.undo());
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(a.undo).toHaveBeenCalledOnce();
    expect(a.commit).not.toHaveBeenCalled();
    expect(hook.result.current.offer).toBeNull();
  });

  it("a new action runs the waiting one first and takes the toast", async () => {
    const { hook, action } = setup();
    const a = action("Chat eliminado");
    const b = action("Descarga cancelada");
    act(() => hook.result.current.hold(a));
    await act(async () => hook.result.current.hold(b));
    expect(a.commit).toHaveBeenCalledOnce();
    expect(hook.result.current.offer?.text).toBe("Descarga cancelada");
    // The first one's timer is gone: only the second runs when its window passes.
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(a.commit).toHaveBeenCalledOnce();
    expect(b.commit).toHaveBeenCalledOnce();
  });

  it("a failed command reaches the error's place; a page that goes away runs nothing", async () => {
    const { hook, onError, action } = setup();
    const a = action("Chat eliminado", true);
    act(() => hook.result.current.hold(a));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(onError).toHaveBeenCalledWith(new Error("Chat eliminado falló"));

    const b = action("Carpeta eliminada");
    act(() => hook.result.current.hold(b));
    hook.unmount();
    await vi.advanceTimersByTimeAsync(5000);
    expect(b.commit).not.toHaveBeenCalled();
  });
});
