import { render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Message } from "../../lib/types";
import type { ParseRequest } from "./markdown.worker";
import { parseToTree } from "./markdownParse";

// A stand-in for the parsing workers: answers on the same thread with trees copied as
// between threads, or fails to load.
function installWorkers(behaviour: "answer" | "fail to load") {
  class FakeWorker {
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: ((e: Event) => void) | null = null;
    postMessage(request: ParseRequest) {
      setTimeout(() => {
        if (behaviour === "fail to load") this.onerror?.(new Event("error", { cancelable: true }));
        else this.onmessage?.({ data: structuredClone({ id: request.id, trees: request.texts.map(parseToTree) }) });
      });
    }
    terminate() {}
  }
  vi.stubGlobal("Worker", FakeWorker);
}

function conversation(count: number): Message[] {
  return Array.from({ length: count }, (_, i) => ({
    id: String(i),
    chatId: "c",
    role: i % 2 === 0 ? "user" : "assistant",
    content: i % 2 === 0 ? `pregunta ${i}` : `respuesta **${i}** con [enlace](javascript:alert(${i})) y <img src=x onerror=alert(${i})>`,
    tokensPerSec: null,
    createdAt: "",
  }));
}

describe("a long conversation opens whole", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each(["without workers", "with workers that answer", "with workers that fail to load"])("%s", async (how) => {
    if (how !== "without workers") installWorkers(how.endsWith("answer") ? "answer" : "fail to load");
    const { ChatView } = await import("./ChatView");
    const messages = conversation(250);
    const { container } = render(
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
        onStopGeneration={() => {}}
        inputFocusTrigger={0}
      />,
    );
    await waitFor(() => expect(container.querySelectorAll("[data-role]")).toHaveLength(250), { timeout: 10000 });
    const shown = [...container.querySelectorAll("[data-role]")].map((el) => el.textContent);
    expect(shown).toEqual(messages.map((m) => (m.role === "user" ? m.content : expect.stringContaining(`respuesta ${m.id} con enlace y <img`))));
    expect(container.querySelectorAll("strong")).toHaveLength(125);
    const replies = [...container.querySelectorAll("[data-role=assistant]")];
    expect(replies.some((r) => r.querySelector("img, a[href]"))).toBe(false);
  }, 20000);
});
