import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { message as msg } from "../lib/message.testdata";
import { setTransport } from "../lib/transport";
import type { Message, SendChatResponse } from "../lib/types";
import { useChats } from "./useChats";

const PATH = [msg("u1", "user", "hola"), msg("a1", "assistant", "qué tal"), msg("u2", "user", "¿y tú?")];

// The back end as the page meets it: `reply` answers a turn's command once released.
function fakeBackEnd(stored: { path: Message[] }) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  let release: (r: {
    answer?: Partial<SendChatResponse>;
    error?: string;
    path?: Message[];
  }) => void = () => {};
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push([command, args]);
    switch (command) {
      case "get_chat_messages":
        return stored.path;
      case "list_chats":
        return [
          {
            id: "c",
            title: "Chat",
            folderId: null,
            isPinned: false,
            modelId: "m",
            createdAt: "",
            updatedAt: "",
          },
        ];
      case "choose_message_version":
        if (args?.version === 9) throw "Esa versión no existe.";
        stored.path = [PATH[0], msg("a1b", "assistant", "otra", 2, 2)];
        return stored.path;
      default: {
        const r = await new Promise<Parameters<typeof release>[0]>((resolve) => (release = resolve));
        if (r.path) stored.path = r.path;
        if (r.error) throw r.error;
        return {
          userMessage: PATH[0],
          assistantMessage: null,
          wasStopped: false,
          tokensPerSec: null,
          context: null,
          ...r.answer,
        };
      }
    }
  });
  setTransport({ invoke, onEvent: () => () => {} });
  return { calls, release: (r: Parameters<typeof release>[0]) => release(r) };
}

async function openedChat(path: Message[]) {
  const stored = { path };
  const back = fakeBackEnd(stored);
  const banner = { setErrorMsg: vi.fn(), showError: vi.fn() };
  const stream = { reset: vi.fn() };
  const hook = renderHook(() =>
    useChats(
      banner,
      { openModels: vi.fn(), focusInput: vi.fn() },
      { localModels: [], selectedModelId: "m", setSelectedModelId: vi.fn() },
      stream,
      { hold: vi.fn() },
    ),
  );
  await act(async () => hook.result.current.openChat("c"));
  await waitFor(() => expect(hook.result.current.messages).toEqual(path));
  return { hook, back, banner, stream, stored };
}

const contents = (list: Message[]) =>
  list.map((m) => `${m.content}${m.versionCount > 1 ? ` ${m.version}/${m.versionCount}` : ""}`);

type Chats = ReturnType<typeof useChats>;

afterEach(() => setTransport(null));

describe("a turn started from under a message", () => {
  it.each([
    [
      "regenerate: the path up to the reply's question",
      [...PATH, msg("a2", "assistant", "bien")],
      (h: Chats): void => h.regenerate("a2"),
      ["regenerate_reply", { messageId: "a2", modelId: "m" }],
      ["hola", "qué tal", "¿y tú?"],
    ],
    [
      "edit: the path up to the message, then its new text as its next version",
      [...PATH, msg("a2", "assistant", "bien")],
      (h: Chats): void => void h.editMessage("u2", "¿y usted?"),
      ["edit_message", { messageId: "u2", content: "¿y usted?", modelId: "m" }],
      ["hola", "qué tal", "¿y usted? 2/2"],
    ],
    [
      "retry: the path as it is",
      PATH,
      (h: Chats): void => h.retry("u2"),
      ["retry_message", { messageId: "u2", modelId: "m" }],
      ["hola", "qué tal", "¿y tú?"],
    ],
  ] as const)("%s, the reply streaming after it", async (_name, path, start, call, during) => {
    const { hook, back, stream } = await openedChat([...path]);
    act(() => start(hook.result.current));
    await waitFor(() => expect(back.calls.at(-1)).toEqual(call));
    expect(contents(hook.result.current.messages)).toEqual(during);
    expect(hook.result.current.isSending).toBe(true);
    expect(stream.reset).toHaveBeenLastCalledWith("c");
    // A second action waits for the first.
    act(() => hook.result.current.regenerate("a1"));
    expect(back.calls.filter(([c]) => c === "regenerate_reply")).toHaveLength(
      call[0] === "regenerate_reply" ? 1 : 0,
    );

    const after = [
      ...PATH.slice(0, 2),
      msg("u2b", "user", "¿y usted?", 2, 2),
      msg("a3", "assistant", "nueva"),
    ];
    await act(async () => back.release({ path: after }));
    await waitFor(() => expect(hook.result.current.isSending).toBe(false));
    expect(hook.result.current.messages).toEqual(after);
    expect(stream.reset).toHaveBeenLastCalledWith(null);
  });

  it.each([
    ["refused: nothing stored, the text goes back to its box", PATH, true],
    [
      "the turn failed after the new version was stored: it stays, with Reintentar",
      [PATH[0], PATH[1], msg("u2b", "user", "x", 2, 2)],
      false,
    ],
  ])("an edit %s", async (_name, afterPath, giveBack) => {
    const { hook, back, banner } = await openedChat([...PATH]);
    let answer: Promise<boolean> | undefined;
    act(() => void (answer = hook.result.current.editMessage("u2", "x")));
    await waitFor(() => expect(back.calls.at(-1)?.[0]).toBe("edit_message"));
    await act(async () => back.release({ error: "No se pudo.", path: afterPath }));
    expect(await answer).toBe(giveBack);
    expect(banner.showError).toHaveBeenCalledWith("No se pudo.");
    expect(hook.result.current.messages).toEqual(afterPath);
  });
});

describe("choosing a version", () => {
  it("draws the path the back end answers; a refusal is shown and changes nothing", async () => {
    const { hook, banner } = await openedChat(
      [...PATH.slice(0, 2)].map((m, i) => (i === 1 ? { ...m, versionCount: 2 } : m)),
    );
    await act(async () => hook.result.current.chooseVersion("a1", 2));
    expect(contents(hook.result.current.messages)).toEqual(["hola", "otra 2/2"]);
    await act(async () => hook.result.current.chooseVersion("a1b", 9));
    expect(banner.showError).toHaveBeenCalledWith("Esa versión no existe.");
    expect(contents(hook.result.current.messages)).toEqual(["hola", "otra 2/2"]);
  });
});
