import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Message } from "../../lib/types";
import type { ChatViewProps } from "./ChatView";
import hljs from "highlight.js";
import { highlightCode, type HighlightRequest } from "./highlightCore";
import type { MarkupRequest } from "./markdown.worker";
import { storedMarkup } from "./storedMarkup";

// A stand-in for the workers: answers on the same thread with the messages' markup (one
// message, whose text says so, fails) or the code's colours, or fails to load.
function installWorkers(behaviour: "answer" | "fail to load") {
  class FakeWorker {
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: ((e: Event) => void) | null = null;
    postMessage(request: MarkupRequest | HighlightRequest) {
      setTimeout(() => {
        if (behaviour === "fail to load") return this.onerror?.(new Event("error", { cancelable: true }));
        const answer =
          "messages" in request
            ? {
                id: request.id,
                markup: request.messages.map((m) => (m.content.includes("falla") ? null : storedMarkup(m))),
              }
            : { id: request.id, html: highlightCode(hljs, request.code, request.language) };
        this.onmessage?.({ data: structuredClone(answer) });
      });
    }
    terminate() {}
  }
  vi.stubGlobal("Worker", FakeWorker);
}

function conversation(
  count: number,
  reply = (i: number) =>
    `respuesta **${i}** con [enlace](javascript:alert(${i})) y <img src=x onerror=alert(${i})>`,
): Message[] {
  return Array.from({ length: count }, (_, i) => ({
    id: String(i),
    chatId: "c",
    role: i % 2 === 0 ? "user" : "assistant",
    content: i % 2 === 0 ? `pregunta ${i}` : reply(i),
    tokensPerSec: i % 2 === 0 ? null : 40 + i / 4,
    createdAt: "",
    version: 1,
    versionCount: 1,
  }));
}

async function openChat(messages: Message[], over: Partial<ChatViewProps> = {}) {
  const { ChatView } = await import("./ChatView");
  const view = (more: Partial<ChatViewProps>) => (
    <ChatView
      sidebarOpen
      onToggleSidebar={() => {}}
      onNewChat={() => {}}
      messages={messages}
      isStreamingThisChat={false}
      streamingContent=""
      streamingTps={null}
      isSending={false}
      localModels={[]}
      selectedModelId={null}
      onSelectModel={() => {}}
      engine={null}
      onLoadSelectedModel={() => {}}
      onUnloadModel={() => {}}
      onOpenModels={() => {}}
      onSendMessage={() => {}}
      onRegenerate={() => {}}
      onEditMessage={() => {}}
      onRetry={() => {}}
      onChooseVersion={() => {}}
      onStopGeneration={() => {}}
      inputFocusTrigger={0}
      {...over}
      {...more}
    />
  );
  const { container, rerender } = render(view({}));
  await waitFor(() => expect(container.querySelectorAll("[data-role]")).toHaveLength(messages.length), {
    timeout: 10000,
  });
  return Object.assign(container, { redraw: (more: Partial<ChatViewProps>) => rerender(view(more)) });
}

const fromMarkup = (el: Element) => !!el.closest("[data-markup-from]");

describe("a long conversation opens whole", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each([
    ["without workers", null],
    ["with workers that answer", "answer"],
    ["with workers that fail to load", "fail to load"],
  ] as const)(
    "%s",
    async (_name, workers) => {
      if (workers) installWorkers(workers);
      const messages = conversation(250, (i) =>
        i === 51
          ? "esta falla en el worker **51**"
          : `respuesta **${i}** con [enlace](javascript:alert(${i})) y <img src=x onerror=alert(${i})>`,
      );
      const container = await openChat(messages);
      const shown = [...container.querySelectorAll("[data-role]")];
      expect(shown.map((el) => el.textContent)).toEqual(
        messages.map((m) =>
          m.role === "user"
            ? m.content
            : m.id === "51"
              ? expect.stringContaining("esta falla en el worker 51")
              : expect.stringContaining(`respuesta ${m.id} con enlace y <img`),
        ),
      );
      expect(shown.map((el) => el.getAttribute("data-role"))).toEqual(messages.map((m) => m.role));
      expect(container.querySelectorAll("strong")).toHaveLength(125);
      expect(container.querySelector("[data-role=assistant] :is(img, a[href], script)")).toBeNull();
      // With answering workers the older messages are drawn from their markup, except the group
      // of the one that failed, and so is the group the first drawing (the newest 12) cut
      // through; the newest group is elements.
      const markupDrawn = shown.map(fromMarkup);
      if (workers === "answer") {
        expect(markupDrawn.slice(0, 50).every(Boolean) && markupDrawn.slice(60, 240).every(Boolean)).toBe(
          true,
        );
        expect(markupDrawn.slice(50, 60).some(Boolean)).toBe(false);
      }
      if (workers !== "answer") expect(markupDrawn.some(Boolean)).toBe(false);
      expect(markupDrawn.slice(-10).some(Boolean)).toBe(false);
    },
    20000,
  );
});

describe("messages drawn from markup", () => {
  let writeText: ReturnType<typeof vi.fn>;
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  const CODE = "fn main() {\n    let x = 5;\n}";
  const reply = (i: number) => `Respuesta ${i}:\n\n\`\`\`rust\n${CODE}\n\`\`\`\n\nY **fin**.`;

  async function opened() {
    installWorkers("answer");
    writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const messages = conversation(120, reply);
    const container = await openChat(messages);
    const [oldest, newest] = [
      container.querySelectorAll("[data-role=assistant]")[0],
      [...container.querySelectorAll("[data-role=assistant]")].at(-1)!,
    ];
    expect(fromMarkup(oldest)).toBe(true);
    expect(fromMarkup(newest)).toBe(false);
    return { messages, oldest: oldest as HTMLElement, newest: newest as HTMLElement };
  }

  const copyRow = (message: HTMLElement) =>
    within(message.querySelector<HTMLElement>("div.mt-2")!).getByRole("button", { name: /^Copia(r|do)$/ });

  it("copy a reply with the same look and timer as the elements' button", async () => {
    const { messages, oldest, newest } = await opened();
    const before = copyRow(newest).outerHTML;
    expect(copyRow(oldest).outerHTML).toBe(before);
    vi.useFakeTimers();
    for (const message of [oldest, newest]) await act(async () => fireEvent.click(copyRow(message)));
    expect(writeText.mock.calls).toEqual([[messages[1].content], [messages[119].content]]);
    expect(copyRow(oldest)).toHaveProperty("textContent", "Copiado");
    expect(copyRow(oldest).outerHTML).toBe(copyRow(newest).outerHTML);
    // A second copy restarts the time.
    act(() => vi.advanceTimersByTime(1000));
    await act(async () => fireEvent.click(copyRow(oldest)));
    act(() => vi.advanceTimersByTime(1000));
    expect(copyRow(newest).outerHTML).toBe(before);
    expect(copyRow(oldest).textContent).toBe("Copiado");
    act(() => vi.advanceTimersByTime(799));
    expect(copyRow(oldest).textContent).toBe("Copiado");
    act(() => vi.advanceTimersByTime(1));
    expect(copyRow(oldest).outerHTML).toBe(before);
  });

  it("a refused copy changes nothing", async () => {
    const { oldest } = await opened();
    writeText.mockRejectedValue(new Error("denied"));
    const before = copyRow(oldest).outerHTML;
    await act(async () => fireEvent.click(copyRow(oldest)));
    expect(copyRow(oldest).outerHTML).toBe(before);
  });

  it("a code block copies its code and is highlighted", async () => {
    const { oldest } = await opened();
    await waitFor(() => expect(oldest.querySelector("pre .hljs-keyword")?.textContent).toBe("fn"), {
      timeout: 5000,
    });
    await act(async () =>
      fireEvent.click(
        within(oldest.querySelector<HTMLElement>("[data-code-block]")!).getByRole("button", {
          name: "Copiar",
        }),
      ),
    );
    expect(writeText).toHaveBeenCalledWith(CODE);
    expect(within(oldest).getAllByRole("button", { name: "Copiado" })).toHaveLength(1);
    expect(screen.getAllByRole("button", { name: "Copiado" })).toHaveLength(1);
  });
});

describe("versions in a long chat", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  // Every fourth message has a second version, shown.
  const versioned = (messages: Message[]) =>
    messages.map((m, i) => (i % 4 === 1 ? { ...m, version: 2, versionCount: 2 } : m));

  it("the buttons of messages drawn from markup act on their message and take the lock", async () => {
    installWorkers("answer");
    const messages = versioned(conversation(120));
    const actions = { onRegenerate: vi.fn(), onChooseVersion: vi.fn() };
    const container = await openChat(messages, actions);
    const oldest = container.querySelectorAll<HTMLElement>("[data-role]")[5];
    expect(fromMarkup(oldest)).toBe(true);
    const button = (name: string) => within(oldest).getByRole<HTMLButtonElement>("button", { name });
    fireEvent.click(button("Versión anterior"));
    fireEvent.click(button("Regenerar"));
    expect(actions.onChooseVersion).toHaveBeenCalledWith("5", 1);
    expect(actions.onRegenerate).toHaveBeenCalledWith("5");

    const states = () =>
      ["Regenerar", "Versión anterior", "Versión siguiente"].map((n) => button(n).disabled);
    expect(states()).toEqual([false, false, true]);
    container.redraw({ isSending: true });
    expect(states()).toEqual([true, true, true]);
    fireEvent.click(button("Regenerar"));
    expect(actions.onRegenerate).toHaveBeenCalledTimes(1);
    container.redraw({ isSending: false });
    expect(states()).toEqual([false, false, true]);
  }, 20000);

  it("Editar of a message drawn from markup opens its box", async () => {
    installWorkers("answer");
    const onEditMessage = vi.fn();
    const container = await openChat(conversation(120), { onEditMessage });
    const user = container.querySelectorAll<HTMLElement>("[data-role=user]")[1];
    expect(fromMarkup(user)).toBe(true);
    fireEvent.click(within(user).getByRole("button", { name: "Editar" }));
    const box = screen.getByRole("textbox", { name: "Editar mensaje" }) as HTMLTextAreaElement;
    expect(box.value).toBe("pregunta 2");
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onEditMessage).toHaveBeenCalledWith("2", "pregunta 2");
  }, 20000);

  it("another chat opened after this one opens whole", async () => {
    installWorkers("answer");
    const container = await openChat(conversation(30));
    const other = conversation(120).map((m) => ({
      ...m,
      chatId: "d",
      id: `d${m.id}`,
      content: `${m.content} (d)`,
    }));
    container.redraw({ messages: other });
    // At its end at once, as any chat opens.
    expect(screen.getByText("pregunta 118 (d)")).toBeTruthy();
    await waitFor(() => expect(container.querySelectorAll("[data-role]")).toHaveLength(120), {
      timeout: 10000,
    });
  }, 20000);

  it("another version near the top draws a little past it at once and the rest from markup", async () => {
    installWorkers("answer");
    const messages = conversation(120);
    const container = await openChat(messages);
    // The second reply's other version, and another conversation after it.
    const path = [
      ...messages.slice(0, 3),
      ...messages.slice(3).map((m, j) => ({ ...m, id: `b${j}`, content: `otra rama ${j}` })),
    ];
    container.redraw({ messages: path });
    const drawn = () => [...container.querySelectorAll<HTMLElement>("[data-role]")];
    const text = (el: HTMLElement) => el.querySelector(".markdown, .whitespace-pre-wrap")?.textContent;
    // Up to the end of the group twelve messages past the change.
    expect(drawn()).toHaveLength(20);
    expect(text(drawn()[3])).toBe(path[3].content);
    await waitFor(() => expect(drawn()).toHaveLength(120), { timeout: 10000 });
    expect(drawn().slice(3).map(text)).toEqual(path.slice(3).map((m) => m.content));
    expect(drawn().slice(20, 110).every(fromMarkup)).toBe(true);
    expect(drawn().slice(-10).some(fromMarkup)).toBe(false);
  }, 20000);
});
