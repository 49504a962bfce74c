import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { message as msg } from "../../lib/message.testdata";
import { ChatView, type ChatViewProps } from "./ChatView";
import { props } from "./ChatView.testdata";

// A first turn, a reply with three versions, and a second question (the second of two
// versions) whose turn left no reply.
const chat = [
  msg("u1", "user", "primera"),
  msg("a1", "assistant", "respuesta", 2, 3),
  msg("u2", "user", "segunda", 2, 2),
];
const bubbles = () => [...document.querySelectorAll<HTMLElement>("[data-role]")];
const names = (el: HTMLElement) =>
  within(el)
    .queryAllByRole("button")
    .map(
      (b) =>
        `${b.getAttribute("aria-label") ?? b.textContent}${(b as HTMLButtonElement).disabled ? " (off)" : ""}`,
    );

describe("the actions under each message", () => {
  it.each([
    [
      "idle",
      {},
      [
        ["Editar"],
        ["Copiar", "Regenerar", "Versión anterior", "Versión siguiente"],
        ["Editar", "Reintentar", "Versión anterior", "Versión siguiente (off)"],
      ],
    ],
    [
      "a reply streaming here (no Reintentar: it is the turn running)",
      { isSending: true, isStreamingThisChat: true },
      [
        ["Editar (off)"],
        ["Copiar", "Regenerar (off)", "Versión anterior (off)", "Versión siguiente (off)"],
        ["Editar (off)", "Versión anterior (off)", "Versión siguiente (off)"],
      ],
    ],
    [
      "a reply streaming in another chat",
      { isSending: true, isStreamingElsewhere: true },
      [
        ["Editar (off)"],
        ["Copiar", "Regenerar (off)", "Versión anterior (off)", "Versión siguiente (off)"],
        ["Editar (off)", "Reintentar (off)", "Versión anterior (off)", "Versión siguiente (off)"],
      ],
    ],
  ] as const)("%s", (_name, over, expected) => {
    render(<ChatView {...props({ messages: chat, ...over })} />);
    const stored = bubbles().filter((b) => !b.hasAttribute("data-streaming"));
    expect(stored.map(names)).toEqual(expected);
    expect(stored.map((b) => b.querySelector("[data-versions]")?.textContent ?? null)).toEqual([
      null,
      "‹2 / 3›",
      "‹2 / 2›",
    ]);
  });

  it("each button asks for its action on its message", () => {
    const p = props({ messages: chat });
    render(<ChatView {...p} />);
    const [, reply, last] = bubbles();
    const press = (el: HTMLElement, name: string) =>
      fireEvent.click(within(el).getByRole("button", { name }));
    press(reply, "Regenerar");
    press(reply, "Versión anterior");
    press(reply, "Versión siguiente");
    press(last, "Versión anterior");
    press(last, "Reintentar");
    expect(p.onRegenerate).toHaveBeenCalledWith("a1");
    expect(vi.mocked(p.onChooseVersion).mock.calls).toEqual([
      ["a1", 1],
      ["a1", 3],
      ["u2", 1],
    ]);
    expect(p.onRetry).toHaveBeenCalledWith("u2");
    // A reply started from under a message is followed from the composer.
    expect(document.activeElement).toBe(screen.getByRole("textbox"));
  });

  it("another version keeps the focus on its switcher, on the arrow that can still go", () => {
    const p = props({ messages: chat });
    const { rerender } = render(<ChatView {...p} />);
    const next = within(bubbles()[1]).getByRole("button", { name: "Versión siguiente" });
    next.focus();
    fireEvent.click(next);
    // The last version: this arrow is disabled, so the other one takes the focus.
    const after = [chat[0], msg("a3", "assistant", "otra respuesta", 3, 3)];
    rerender(<ChatView {...p} messages={after} />);
    expect(screen.getByText("otra respuesta")).toBeTruthy();
    expect(document.activeElement).toBe(
      within(bubbles()[1]).getByRole("button", { name: "Versión anterior" }),
    );
  });
});

describe("editing a user message", () => {
  const editor = () => screen.getByRole("textbox", { name: "Editar mensaje" }) as HTMLTextAreaElement;
  const openEditor = (p: ChatViewProps) => {
    render(<ChatView {...p} />);
    fireEvent.click(within(bubbles()[0]).getByRole("button", { name: "Editar" }));
  };

  it("the bubble becomes a box holding its text; Shift+Intro breaks the line, Intro sends", () => {
    const p = props({ messages: chat });
    openEditor(p);
    expect(editor().value).toBe("primera");
    expect(document.activeElement).toBe(editor());
    expect(bubbles()[0].hasAttribute("data-editing")).toBe(true);
    fireEvent.change(editor(), { target: { value: "  primera\nbis " } });
    expect(fireEvent.keyDown(editor(), { key: "Enter", shiftKey: true })).toBe(true);
    expect(p.onEditMessage).not.toHaveBeenCalled();
    fireEvent.keyDown(editor(), { key: "Enter" });
    expect(p.onEditMessage).toHaveBeenCalledWith("u1", "primera\nbis");
    expect(screen.queryByRole("textbox", { name: "Editar mensaje" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("textbox"));
  });

  it.each([
    ["Esc", () => fireEvent.keyDown(editor(), { key: "Escape" })],
    ["Cancelar", () => fireEvent.click(screen.getByRole("button", { name: "Cancelar" }))],
  ])("%s gives the message back unchanged, with the focus on its Editar", (_name, cancel) => {
    const p = props({ messages: chat });
    openEditor(p);
    fireEvent.change(editor(), { target: { value: "otra cosa" } });
    cancel();
    expect(screen.queryByRole("textbox", { name: "Editar mensaje" })).toBeNull();
    expect(screen.getByText("primera")).toBeTruthy();
    expect(p.onEditMessage).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(within(bubbles()[0]).getByRole("button", { name: "Editar" }));
  });

  it("sends no blank text", () => {
    const p = props({ messages: chat });
    openEditor(p);
    fireEvent.change(editor(), { target: { value: "  \n " } });
    expect(screen.getByRole("button", { name: "Enviar" })).toHaveProperty("disabled", true);
    fireEvent.keyDown(editor(), { key: "Enter" });
    expect(p.onEditMessage).not.toHaveBeenCalled();
  });

  it("a text that was not stored opens the box again with it", async () => {
    const onEditMessage = vi.fn(async () => true);
    openEditor(props({ messages: chat, onEditMessage }));
    fireEvent.change(editor(), { target: { value: "demasiado larga" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Enviar" })));
    expect(onEditMessage).toHaveBeenCalledWith("u1", "demasiado larga");
    expect(editor().value).toBe("demasiado larga");
  });
});
