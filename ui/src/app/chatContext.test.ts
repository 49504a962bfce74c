// The open chat's context figure: a count asked for when it was opened must not replace
// the figure of a turn that ended while the count was on its way.
import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ChatContextUse, SendChatResponse } from "../lib/types";
import { useChats } from "./useChats";

const pending = <T>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};
const counts: ReturnType<typeof pending<ChatContextUse | null>>[] = [];
const sends: ReturnType<typeof pending<SendChatResponse>>[] = [];

vi.mock("../lib/commands", async (original) => ({
  ...(await original<typeof import("../lib/commands")>()),
  getChatContext: () => {
    const p = pending<ChatContextUse | null>();
    counts.push(p);
    return p.promise;
  },
  sendChatMessage: () => {
    const p = pending<SendChatResponse>();
    sends.push(p);
    return p.promise;
  },
  getChatMessages: () => Promise.resolve([]),
  listChats: () => Promise.resolve([]),
}));

const use = (contextUsed: number): ChatContextUse => ({
  contextUsed,
  contextLength: 512,
  firstSentMessageId: null,
});

function render() {
  return renderHook(() =>
    useChats(
      { setErrorMsg: () => {}, showError: () => {} },
      { openModels: () => {}, focusInput: () => {} },
      { localModels: [], selectedModelId: "m", setSelectedModelId: () => {} },
      { reset: () => {} },
      { hold: () => {} },
    ),
  );
}

describe("the open chat's context figure", () => {
  it.each([
    { name: "the count answers before the turn ends", countFirst: true, shown: 300 },
    { name: "the count answers after the turn ended", countFirst: false, shown: 300 },
  ])("$name: the turn's figure stays", async ({ countFirst, shown }) => {
    counts.length = 0;
    sends.length = 0;
    const hook = render();
    await act(async () => {
      hook.result.current.openChat("a");
      void hook.result.current.refreshContext("a");
    });
    let sent: Promise<boolean> = Promise.resolve(false);
    await act(async () => {
      sent = hook.result.current.send("hola");
    });
    const answer = (): SendChatResponse => ({
      userMessage: {
        id: "u",
        chatId: "a",
        role: "user",
        content: "hola",
        tokensPerSec: null,
        createdAt: "2027-01-01T00:00:00Z",
        version: 1,
        versionCount: 1,
      },
      assistantMessage: null,
      wasStopped: false,
      tokensPerSec: null,
      context: use(300),
    });
    await act(async () => {
      if (countFirst) {
        counts[0].resolve(use(100));
        await new Promise((r) => setTimeout(r, 0));
      }
      sends[0].resolve(answer());
      await sent;
      if (!countFirst) counts[0].resolve(use(100));
    });
    expect(hook.result.current.activeContext?.contextUsed).toBe(shown);
  });

  it("a count with no turn meanwhile is shown, and a null one clears the figure", async () => {
    counts.length = 0;
    const hook = render();
    await act(async () => {
      hook.result.current.openChat("a");
      void hook.result.current.refreshContext("a");
      counts[0].resolve(use(120));
    });
    expect(hook.result.current.activeContext?.contextUsed).toBe(120);
    await act(async () => {
      void hook.result.current.refreshContext("a");
      counts[1].resolve(null);
    });
    expect(hook.result.current.activeContext).toBeNull();
  });
});
