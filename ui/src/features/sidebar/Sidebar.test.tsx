import { act, fireEvent, getDefaultNormalizer, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Chat, ChatSearchResult } from "../../lib/types";
import { Sidebar, type SidebarProps } from "./Sidebar";
import { WINDOW_THRESHOLD } from "./SidebarList";

const searchChats = vi.hoisted(() => vi.fn<(query: string) => Promise<ChatSearchResult[]>>());
vi.mock("../../lib/commands", () => ({ searchChats }));

const NOW = new Date().toISOString();
function chat(id: string, title = id, over: Partial<Chat> = {}): Chat {
  return {
    id,
    title,
    folderId: null,
    isPinned: false,
    modelId: null,
    createdAt: NOW,
    updatedAt: NOW,
    ...over,
  };
}

function props(over: Partial<SidebarProps> = {}): SidebarProps {
  const done = () => Promise.resolve();
  return {
    isOpen: true,
    onToggle: vi.fn(),
    chats: [chat("a", "Receta de pan"), chat("b", "Viaje a Lisboa")],
    folders: [],
    activeChatId: null,
    onSelectChat: vi.fn(),
    onNewChat: vi.fn(),
    onTogglePin: vi.fn(done),
    onRenameChat: vi.fn(done),
    onDeleteChat: vi.fn(done),
    onMoveChatToFolder: vi.fn(done),
    onExportChat: vi.fn(done),
    onCreateFolder: vi.fn(done),
    onRenameFolder: vi.fn(done),
    onDeleteFolder: vi.fn(done),
    onOpenModels: vi.fn(),
    onOpenSettings: vi.fn(),
    ...over,
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const box = () => screen.getByRole("textbox", { name: "Buscar conversaciones" });
const type = (text: string) => fireEvent.change(box(), { target: { value: text } });
const result = (c: Chat, snippet: string | null = null): ChatSearchResult => ({
  chat: c,
  matchedSnippet: snippet,
});

describe("Sidebar search", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    searchChats.mockReset();
  });
  afterEach(() => vi.useRealTimers());

  it("searches once, 180 ms after the last change, with the trimmed text", async () => {
    searchChats.mockResolvedValue([result(chat("a", "Receta de pan"), "una receta de pan")]);
    render(<Sidebar {...props()} />);
    type("p");
    await act(() => vi.advanceTimersByTimeAsync(100));
    type("pa");
    await act(() => vi.advanceTimersByTimeAsync(100));
    type(" pan ");
    await act(() => vi.advanceTimersByTimeAsync(179));
    expect(searchChats).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(searchChats.mock.calls).toEqual([["pan"]]);
    expect(screen.getByText("Resultados (1)")).toBeTruthy();
    expect(screen.getByText("una receta de pan")).toBeTruthy();
    expect(screen.queryByText("Viaje a Lisboa")).toBeNull();
  });

  it("restores the normal list at once when the box is cleared", async () => {
    searchChats.mockResolvedValue([]);
    render(<Sidebar {...props()} />);
    type("pan");
    await act(() => vi.advanceTimersByTimeAsync(180));
    expect(screen.getByText("Resultados (0)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Borrar búsqueda" }));
    expect(screen.queryByText("Resultados (0)")).toBeNull();
    expect(screen.getByText("Hoy")).toBeTruthy();
    expect(screen.getByText("Viaje a Lisboa")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(searchChats).toHaveBeenCalledTimes(1);
  });

  it("searches again when the chats change, so results follow renames", async () => {
    searchChats.mockResolvedValueOnce([result(chat("a", "Receta de pan"))]);
    const p = props();
    const { rerender } = render(<Sidebar {...p} />);
    type("pan");
    await act(() => vi.advanceTimersByTimeAsync(180));
    searchChats.mockResolvedValueOnce([result(chat("a", "Pan de centeno"))]);
    rerender(<Sidebar {...p} chats={[chat("a", "Pan de centeno"), p.chats[1]]} />);
    await act(() => vi.advanceTimersByTimeAsync(180));
    expect(searchChats.mock.calls).toEqual([["pan"], ["pan"]]);
    expect(screen.getByText("Pan de centeno")).toBeTruthy();
  });

  it.each([
    ["the newer answer first", true],
    ["the older answer first", false],
  ])("shows only the answer for the current text when %s", async (_what, newerFirst) => {
    const older = deferred<ChatSearchResult[]>();
    const newer = deferred<ChatSearchResult[]>();
    searchChats.mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    render(<Sidebar {...props()} />);
    type("rec");
    await act(() => vi.advanceTimersByTimeAsync(180));
    type("viaje");
    await act(() => vi.advanceTimersByTimeAsync(180));
    const answers = [
      () => older.resolve([result(chat("a", "Receta de pan"), "respuesta vieja")]),
      () => newer.resolve([result(chat("b", "Viaje a Lisboa"), "respuesta nueva")]),
    ];
    if (newerFirst) answers.reverse();
    for (const answer of answers) await act(async () => answer());
    expect(screen.getByText("respuesta nueva")).toBeTruthy();
    expect(screen.queryByText("respuesta vieja")).toBeNull();
  });

  it("treats a failed search as no results and shows the text as typed", async () => {
    searchChats.mockRejectedValue("Error al ejecutar la búsqueda de chats: fallo");
    render(<Sidebar {...props()} />);
    type("  pan ");
    await act(() => vi.advanceTimersByTimeAsync(180));
    expect(screen.getByText("Resultados (0)")).toBeTruthy();
    const asTyped = getDefaultNormalizer({ trim: false, collapseWhitespace: false });
    expect(
      screen.getByText("No se encontraron conversaciones para «  pan ».", { normalizer: asTyped }),
    ).toBeTruthy();
  });

  it("keeps the search and its results while hidden", async () => {
    searchChats.mockResolvedValue([result(chat("a", "Receta de pan"), "una receta de pan")]);
    const p = props();
    const { rerender } = render(<Sidebar {...p} />);
    type("pan");
    rerender(<Sidebar {...p} isOpen={false} />);
    expect(screen.queryByRole("complementary")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(180));
    rerender(<Sidebar {...p} isOpen />);
    expect((box() as HTMLInputElement).value).toBe("pan");
    expect(screen.getByText("una receta de pan")).toBeTruthy();
  });
});

describe("Sidebar editors", () => {
  function openRename(title: string) {
    const row = screen.getByRole("button", { name: title }).parentElement!;
    fireEvent.click(within(row).getByRole("button", { name: "Opciones de conversación" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Renombrar" }));
    return screen.getByRole("textbox", { name: "Título de la conversación" }) as HTMLInputElement;
  }

  it("stays open with its text when the rename fails", async () => {
    const onRenameChat = vi.fn(() => Promise.reject(new Error("Error al renombrar la conversación: x")));
    render(<Sidebar {...props({ onRenameChat })} />);
    const field = openRename("Receta de pan");
    fireEvent.change(field, { target: { value: "  Pan integral " } });
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    expect(onRenameChat).toHaveBeenCalledWith("a", "Pan integral");
    expect(
      (screen.getByRole("textbox", { name: "Título de la conversación" }) as HTMLInputElement).value,
    ).toBe("  Pan integral ");
  });

  it("closes without renaming when only spaces are left", async () => {
    const p = props();
    render(<Sidebar {...p} />);
    const field = openRename("Receta de pan");
    fireEvent.change(field, { target: { value: "   " } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Guardar" })));
    expect(p.onRenameChat).not.toHaveBeenCalled();
    expect(screen.queryByRole("textbox", { name: "Título de la conversación" })).toBeNull();
    expect(screen.getByRole("button", { name: "Receta de pan" })).toBeTruthy();
  });

  it("keeps the folder creator open with its name when creating fails", async () => {
    const onCreateFolder = vi.fn(() => Promise.reject(new Error("No se pudo crear la carpeta: x")));
    render(<Sidebar {...props({ onCreateFolder })} />);
    fireEvent.click(screen.getByRole("button", { name: "Nueva carpeta" }));
    const field = screen.getByPlaceholderText("Nombre de carpeta...");
    fireEvent.change(field, { target: { value: "Trabajo" } });
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    expect(onCreateFolder).toHaveBeenCalledWith("Trabajo");
    expect((screen.getByPlaceholderText("Nombre de carpeta...") as HTMLInputElement).value).toBe("Trabajo");
  });
});

describe("Sidebar row options button", () => {
  // The button is always in the page; its icon is drawn only while the button can be seen.
  it.each([
    { row: "chat", primary: "Receta de pan", options: "Opciones de conversación" },
    { row: "folder", primary: "Trabajo", options: "Opciones de carpeta" },
  ])(
    "shows its icon on the $row row only while pointed at, focused inside or with its menu open",
    ({ primary, options }) => {
      render(<Sidebar {...props({ folders: [{ id: "f", name: "Trabajo", createdAt: NOW }] })} />);
      const main = screen.getByRole("button", { name: new RegExp(`^${primary}`) });
      const holder = main.parentElement!;
      const button = within(holder).getByRole("button", { name: options });
      const drawn = () => button.querySelector("svg") !== null;
      expect(drawn()).toBe(false);
      fireEvent.pointerEnter(holder);
      expect(drawn()).toBe(true);
      fireEvent.pointerLeave(holder);
      expect(drawn()).toBe(false);
      act(() => main.focus());
      expect(drawn()).toBe(true);
      act(() => button.focus());
      expect(drawn()).toBe(true);
      act(() => main.blur());
      act(() => button.blur());
      expect(drawn()).toBe(false);
      fireEvent.click(button);
      expect(screen.getByRole("menu", { name: options })).toBeTruthy();
      expect(drawn()).toBe(true);
    },
  );
});

describe("Sidebar long lists", () => {
  it("mounts only a window of rows, and arrow keys still reach the last one", () => {
    const many = Array.from({ length: WINDOW_THRESHOLD * 3 }, (_, i) => chat(`c${i}`, `Chat ${i}`));
    render(<Sidebar {...props({ chats: many })} />);
    const mounted = screen.getAllByRole("button", { name: /^Chat \d+$/ });
    expect(mounted.length).toBeLessThan(many.length / 2);

    mounted[0].focus();
    fireEvent.keyDown(mounted[0], { key: "End" });
    expect(document.activeElement?.textContent).toBe(`Chat ${many.length - 1}`);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(document.activeElement?.textContent).toBe(`Chat ${many.length - 2}`);
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    // The first focusable row is the "Carpetas" toggle.
    expect(document.activeElement?.textContent).toBe("Carpetas");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("Chat 0");
  });
});

describe("Sidebar streaming mark", () => {
  it("tells which chat is being answered, and only that one", () => {
    render(<Sidebar {...props({ chats: [chat("a", "Uno"), chat("b", "Dos")], streamingChatId: "b" })} />);
    const row = (name: string) => screen.getByRole("button", { name });
    expect(row("Dos").getAttribute("aria-describedby")).toBeTruthy();
    expect(document.getElementById(row("Dos").getAttribute("aria-describedby")!)?.textContent).toBe(
      "Respondiendo",
    );
    expect(row("Uno").getAttribute("aria-describedby")).toBeNull();
  });
});
