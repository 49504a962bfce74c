import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { message } from "../../lib/message.testdata";
import { ChatView, OTHER_APP_NOTICE, OTHER_APP_STATUS, SUGGESTIONS, type ChatViewProps } from "./ChatView";
import { engine, props } from "./ChatView.testdata";
import { PLATFORM_TEXT, PlatformContext } from "../../lib/platformText";

const header = () => within(screen.getByRole("banner"));
const modelButton = () => header().getByRole("button", { expanded: false });

describe("header and welcome panel by state", () => {
  it("without local models", () => {
    render(<ChatView {...props({ localModels: [], selectedModelId: null })} />);
    expect(modelButton().textContent).toBe("Seleccionar modelo");
    expect(screen.queryByRole("button", { name: "Cargar" })).toBeNull();
    expect(
      screen.getByText("Descarga o selecciona un modelo en el Gestor de modelos para comenzar."),
    ).toBeTruthy();
    for (const s of SUGGESTIONS) expect(screen.queryByText(s)).toBeNull();
    const box = screen.getByPlaceholderText("Selecciona un modelo para empezar...");
    expect((box as HTMLTextAreaElement).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Modelos" })).toBeTruthy();
  });

  it.each([
    ["unloaded", null, "En disco", "Cargar"],
    ["ready", "a", "En RAM", "Liberar de RAM"],
    ["generating", "a", "En RAM", "Liberar de RAM"],
    ["ready", "b", "En disco", "Cargar"],
    ["error", "a", "En disco", "Cargar"],
    ["loading", "a", "Cargando...", null],
  ] as const)("engine %s with %s loaded: %s, %s", (status, loadedId, word, button) => {
    render(<ChatView {...props({ engine: engine(status, loadedId) })} />);
    expect(modelButton().textContent).toBe(`Qwen 2.5 7B${word}`);
    for (const b of ["Cargar", "Liberar de RAM"])
      expect(!!screen.queryByRole("button", { name: b })).toBe(b === button);
    if (button === "Liberar de RAM")
      expect((screen.getByRole("button", { name: button }) as HTMLButtonElement).disabled).toBe(
        status === "generating",
      );
    expect(!!screen.queryByText("Cargando modelo en RAM...")).toBe(status === "loading");
  });

  it("the selected model, else the first one, is the current model", () => {
    const { rerender } = render(<ChatView {...props({ selectedModelId: "b" })} />);
    expect(screen.getByText("Listo con Llama 3.1 8B · Privado y sin censura en tu Mac.")).toBeTruthy();
    rerender(<ChatView {...props({ selectedModelId: "gone" })} />);
    expect(screen.getByText("Listo con Qwen 2.5 7B · Privado y sin censura en tu Mac.")).toBeTruthy();
    expect(screen.getByPlaceholderText("Escribe un mensaje para Qwen 2.5 7B...")).toBeTruthy();
  });

  it("sidebar buttons only while the sidebar is hidden", () => {
    const p = props({ sidebarOpen: false });
    render(<ChatView {...p} />);
    fireEvent.click(screen.getByRole("button", { name: "Mostrar barra lateral" }));
    fireEvent.click(screen.getByRole("button", { name: "Nuevo chat (⌘N)" }));
    expect(p.onToggleSidebar).toHaveBeenCalledTimes(1);
    expect(p.onNewChat).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["auto_inactivity", "unloaded", "RAM liberada por inactividad · Se recargará automáticamente al enviar"],
    ["auto_inactivity", "loading", "Ejecución local con aceleración Apple Metal"],
    ["manual", "unloaded", "Ejecución local con aceleración Apple Metal"],
  ] as const)("footer for reason %s and status %s", (reason, status, text) => {
    render(<ChatView {...props({ engine: engine(status, null, reason) })} />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText("Intro para enviar · Shift+Intro nueva línea")).toBeTruthy();
  });
});

describe("platform words", () => {
  it.each([
    ["macos", "Nuevo chat (⌘N)", "en tu Mac."],
    ["linux", "Nuevo chat (Ctrl+N)", "en tu equipo."],
  ] as const)("%s", (platform, newChat, welcome) => {
    render(
      <PlatformContext value={{ text: PLATFORM_TEXT[platform] }}>
        <ChatView {...props({ sidebarOpen: false })} />
      </PlatformContext>,
    );
    expect(screen.getByRole("button", { name: newChat })).toBeTruthy();
    expect(screen.getByText(new RegExp(`${welcome.replace(".", "\\.")}$`))).toBeTruthy();
  });
});

describe("model menu", () => {
  it("rows with pills, the current row tinted, choosing and the manager link", () => {
    const p = props({ engine: engine("ready", "b") });
    render(<ChatView {...p} />);
    fireEvent.click(modelButton());
    const menu = screen.getByRole("menu", { name: "Modelos descargados en disco" });
    const rows = within(menu).getAllByRole("menuitemradio");
    expect(rows.map((r) => r.textContent)).toEqual([
      "Qwen 2.5 7BQ4_K_M · 4.7 GBEn disco",
      "Llama 3.1 8BQ4_K_M · 4.7 GBEn RAM",
    ]);
    expect(rows.map((r) => r.getAttribute("aria-checked"))).toEqual(["true", "false"]);
    expect(rows[0].className).toContain("bg-accent-50");
    expect(rows[1].className).not.toContain("bg-accent-50");
    fireEvent.click(rows[1]);
    expect(p.onSelectModel).toHaveBeenCalledWith("b");
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.click(screen.getByRole("button", { expanded: false }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Abrir Gestor de modelos\.\.\./ }));
    expect(p.onOpenModels).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Modelos descargados en disco")).toBeNull();
  });

  it("lists another machine's models under their own heading; one chosen needs no load", () => {
    const remote = [{ id: "remote:qwen.gguf", name: "qwen" }];
    const p = props({
      remoteModels: remote,
      selectedModelId: "remote:qwen.gguf",
      engine: engine("ready", "remote:qwen.gguf"),
    });
    render(<ChatView {...p} />);
    // Ready on the other machine: connected, with nothing to load or free here.
    expect(modelButton().textContent).toContain("qwen");
    expect(modelButton().textContent).toContain("Conectado");
    expect(screen.queryByRole("button", { name: /Cargar|Liberar de RAM|Conectar/ })).toBeNull();
    fireEvent.click(modelButton());
    const group = screen.getByRole("group", { name: "En otro equipo" });
    const rows = within(group).getAllByRole("menuitemradio");
    expect(rows.map((r) => [r.textContent, r.getAttribute("aria-checked")])).toEqual([
      ["qwenServidor remotoConectado", "true"],
    ]);
    fireEvent.click(within(screen.getByRole("group", { name: "Modelos" })).getAllByRole("menuitemradio")[0]);
    expect(p.onSelectModel).toHaveBeenCalledWith("a");
  });

  it("works by keyboard: focus on the chosen model, arrows, Home and End, Escape and Tab", () => {
    render(<ChatView {...props({ engine: engine("ready", "b") })} />);
    const button = modelButton();
    fireEvent.click(button);
    const items = () => [
      ...screen.getAllByRole("menuitemradio"),
      screen.getByRole("menuitem", { name: /Abrir Gestor/ }),
    ];
    expect(document.activeElement).toBe(items()[0]);
    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    const cases: Array<[string, number]> = [
      ["ArrowDown", 1],
      ["ArrowDown", 2],
      ["ArrowDown", 0],
      ["ArrowUp", 2],
      ["Home", 0],
      ["End", 2],
    ];
    for (const [k, at] of cases) {
      key(k);
      expect(document.activeElement, k).toBe(items()[at]);
    }
    key("Escape");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    key("Tab");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("a press outside closes it, a press inside does not", () => {
    render(<ChatView {...props({ localModels: [] })} />);
    fireEvent.click(modelButton());
    expect(screen.getByText("No hay modelos descargados todavía.")).toBeTruthy();
    fireEvent.mouseDown(screen.getByText("No hay modelos descargados todavía."));
    expect(screen.getByText("No hay modelos descargados todavía.")).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByText("No hay modelos descargados todavía.")).toBeNull();
  });
});

describe("composer", () => {
  const box = () => screen.getByRole("textbox") as HTMLTextAreaElement;

  it("sends the trimmed text on Enter and clears; Shift+Enter and spaces send nothing", () => {
    const p = props();
    render(<ChatView {...p} />);
    fireEvent.change(box(), { target: { value: "   " } });
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(p.onSendMessage).not.toHaveBeenCalled();
    expect(box().value).toBe("   ");
    expect(
      (screen.getByRole("button", { name: "Enviar mensaje (Intro)" }) as HTMLButtonElement).disabled,
    ).toBe(true);
    fireEvent.change(box(), { target: { value: "  hola\nmundo " } });
    expect(fireEvent.keyDown(box(), { key: "Enter", shiftKey: true })).toBe(true);
    expect(p.onSendMessage).not.toHaveBeenCalled();
    expect(fireEvent.keyDown(box(), { key: "Enter" })).toBe(false);
    expect(p.onSendMessage).toHaveBeenCalledWith("hola\nmundo");
    expect(box().value).toBe("");
  });

  it.each([
    ["generating", { engine: engine("generating", "a") }],
    ["sending", { isSending: true }],
  ])("while %s the stop button replaces send and Enter does nothing", (_name, over) => {
    const p = props(over as Partial<ChatViewProps>);
    render(<ChatView {...p} />);
    fireEvent.change(box(), { target: { value: "hola" } });
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(p.onSendMessage).not.toHaveBeenCalled();
    expect(box().value).toBe("hola");
    expect(screen.queryByRole("button", { name: "Enviar mensaje (Intro)" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Detener generación (Esc)" }));
    expect(p.onStopGeneration).toHaveBeenCalledTimes(1);
  });

  it.each(["loading", "generating"] as const)(
    "while another program is answered (%s) the header says so and the send waits; no stop",
    (status) => {
      const p = props({ engine: { ...engine(status, "a"), servingOtherApp: true } });
      const { rerender } = render(<ChatView {...p} />);
      expect(modelButton().textContent).toBe(`Qwen 2.5 7B${OTHER_APP_STATUS}`);
      expect(screen.getByRole("status").textContent).toBe(OTHER_APP_NOTICE);
      fireEvent.change(box(), { target: { value: "hola" } });
      fireEvent.keyDown(box(), { key: "Enter" });
      expect(p.onSendMessage).not.toHaveBeenCalled();
      expect(box().value).toBe("hola");
      expect(screen.queryByRole("button", { name: "Detener generación (Esc)" })).toBeNull();
      const send = screen.getByRole("button", { name: "Enviar mensaje (Intro)" }) as HTMLButtonElement;
      expect(send.disabled).toBe(true);
      // Once the other program's reply ends, the kept text goes.
      rerender(<ChatView {...p} engine={engine("ready", "a")} />);
      fireEvent.keyDown(box(), { key: "Enter" });
      expect(p.onSendMessage).toHaveBeenCalledWith("hola");
    },
  );

  it("while another chat streams there is nothing to stop here, and sending waits", () => {
    const p = props({ engine: engine("generating", "a"), isSending: true, isStreamingElsewhere: true });
    render(<ChatView {...p} />);
    fireEvent.change(box(), { target: { value: "hola" } });
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(p.onSendMessage).not.toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "Detener generación (Esc)" })).toBeNull();
    expect(screen.getByRole("button", { name: "Enviar mensaje (Intro)" })).toHaveProperty("disabled", true);
  });

  it("a suggestion fills and focuses without sending; the focus trigger focuses", () => {
    const p = props();
    const { rerender } = render(<ChatView {...p} />);
    fireEvent.click(screen.getByRole("button", { name: SUGGESTIONS[2] }));
    expect(box().value).toBe(SUGGESTIONS[2]);
    expect(document.activeElement).toBe(box());
    expect(p.onSendMessage).not.toHaveBeenCalled();
    box().blur();
    rerender(<ChatView {...p} inputFocusTrigger={1} />);
    expect(document.activeElement).toBe(box());
  });

  it("the text survives other props changing", () => {
    const p = props();
    const { rerender } = render(<ChatView {...p} />);
    fireEvent.change(box(), { target: { value: "borrador" } });
    rerender(
      <ChatView
        {...p}
        messages={[
          {
            id: "1",
            chatId: "c",
            role: "user",
            content: "x",
            tokensPerSec: null,
            createdAt: "",
            version: 1,
            versionCount: 1,
          },
        ]}
      />,
    );
    expect(box().value).toBe("borrador");
  });
});

describe("conversation", () => {
  it("messages in order, then the streaming bubble", () => {
    render(
      <ChatView
        {...props({
          messages: [
            {
              id: "1",
              chatId: "c",
              role: "user",
              content: "pregunta",
              tokensPerSec: null,
              createdAt: "",
              version: 1,
              versionCount: 1,
            },
            {
              id: "2",
              chatId: "c",
              role: "assistant",
              content: "respuesta",
              tokensPerSec: 12.5,
              createdAt: "",
              version: 1,
              versionCount: 1,
            },
          ],
          isStreamingThisChat: true,
          streamingContent: "",
        })}
      />,
    );
    const bubbles = document.querySelectorAll("[data-role]");
    expect([...bubbles].map((b) => b.getAttribute("data-role"))).toEqual(["user", "assistant", "assistant"]);
    expect(bubbles[2].hasAttribute("data-streaming")).toBe(true);
    expect(screen.queryByText("¿En qué trabajamos hoy?")).toBeNull();
    expect(screen.getByText("12.5 tokens/s")).toBeTruthy();
  });

  // Before: `stored` messages, then the user's message under a temporary id and the reply
  // streaming. After: the same chat as stored, with new ids and the reply at its end.
  it.each([
    ["a new chat", 0],
    ["a reply in the same group as its question", 8],
    ["a reply that starts a group", 9],
    ["a longer chat", 37],
  ])("the stored reply keeps the elements it streamed into: %s", (_, stored) => {
    const msg = (id: string, i: number, content: string) =>
      ({
        id,
        chatId: "c",
        role: i % 2 === 0 ? "user" : "assistant",
        content,
        tokensPerSec: i % 2 ? 30 : null,
        createdAt: "",
        version: 1,
        versionCount: 1,
      }) as const;
    const before = Array.from({ length: stored }, (_, i) => msg(`m${i}`, i, `mensaje ${i}`));
    const question = { ...msg("temp-1", 0, "¿una pregunta?"), role: "user" as const };
    const reply = "Un párrafo de la respuesta.\n\n```ts\nconst x = 1;\n```";
    const p = props({
      messages: [...before, question],
      isStreamingThisChat: true,
      streamingContent: reply,
      streamingTps: 41,
    });
    const { rerender } = render(<ChatView {...p} />);
    const asked = screen.getByText("¿una pregunta?");
    const paragraph = screen.getByText("Un párrafo de la respuesta.");
    const code = document.querySelector("pre code")!;
    const bubbleOf = (el: Element) => el.closest("[data-role]");
    expect(paragraph.closest("[data-streaming]")).toBeTruthy();

    const after = [
      ...before.map((m, i) => ({ ...m, id: `s${i}` })),
      { ...question, id: "q" },
      { ...msg("r", 1, reply), tokensPerSec: 41 },
    ];
    rerender(
      <ChatView
        {...p}
        messages={after}
        isStreamingThisChat={false}
        streamingContent=""
        streamingTps={null}
      />,
    );
    expect(screen.getByText("¿una pregunta?")).toBe(asked);
    expect(bubbleOf(paragraph)?.isConnected).toBe(true);
    expect(screen.getByText("Un párrafo de la respuesta.")).toBe(paragraph);
    expect(document.querySelector("pre code")).toBe(code);
    expect(document.querySelector("[data-streaming]")).toBeNull();
    const bubbles = [...document.querySelectorAll("[data-role]")];
    expect(bubbles.at(-2)!.contains(asked)).toBe(true);
    expect(bubbles.at(-1)!.contains(paragraph)).toBe(true);
    expect(within(bubbles.at(-1) as HTMLElement).getByText("41 tokens/s")).toBeTruthy();
  });
});

describe("the context of the open chat", () => {
  const messages = [
    message("1", "user", "vieja"),
    message("2", "assistant", "respuesta vieja"),
    message("3", "user", "nueva"),
    message("4", "assistant", "respuesta nueva"),
  ];

  it("marks the oldest message still sent and shows how full the context is", () => {
    render(
      <ChatView
        {...props({ messages, context: { contextUsed: 1234, contextLength: 4096, firstSentMessageId: "3" } })}
      />,
    );
    const line = screen.getByRole("separator", { name: "Límite del contexto" });
    expect(line.textContent).toBe("Los mensajes anteriores ya no caben en el contexto del modelo");
    // Right above the first message sent, below the last one left out.
    expect(line.nextElementSibling?.textContent).toContain("nueva");
    expect(line.previousElementSibling?.textContent).toContain("respuesta vieja");
    expect(screen.getByTestId("context-use").textContent).toBe("Contexto: 1.234 de 4.096 tokens");
  });

  it("draws no line when every message was sent, and no figure before a turn", () => {
    const { rerender } = render(
      <ChatView
        {...props({ messages, context: { contextUsed: 90, contextLength: 512, firstSentMessageId: null } })}
      />,
    );
    expect(screen.queryByRole("separator", { name: "Límite del contexto" })).toBeNull();
    expect(screen.getByTestId("context-use").textContent).toBe("Contexto: 90 de 512 tokens");
    rerender(<ChatView {...props({ messages, context: null })} />);
    expect(screen.queryByTestId("context-use")).toBeNull();
  });

  it("gives a message that was not stored back to the composer", async () => {
    const onSendMessage = vi.fn(async () => true);
    render(<ChatView {...props({ messages, onSendMessage })} />);
    const box = screen.getByRole("textbox") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "demasiado largo" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onSendMessage).toHaveBeenCalledWith("demasiado largo");
    await vi.waitFor(() => expect(box.value).toBe("demasiado largo"));
  });
});
