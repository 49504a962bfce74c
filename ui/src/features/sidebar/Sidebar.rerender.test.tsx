import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Chat } from "../../lib/types";
import { Sidebar, type SidebarProps } from "./Sidebar";

// Every chat row draws one message-square icon, so its renders count the rows that re-rendered.
const iconRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock("lucide-react", async (original) => {
  const real = await original<typeof import("lucide-react")>();
  const Real = real.MessageSquare;
  return {
    ...real,
    MessageSquare: (p: Parameters<typeof Real>[0]) => {
      iconRenders.count++;
      return <Real {...p} />;
    },
  };
});
vi.mock("../../lib/commands", () => ({ searchChats: vi.fn() }));

const NOW = new Date().toISOString();
// Enough chats for the list to be windowed, of which the first 40 are checked.
const chats: Chat[] = Array.from({ length: 400 }, (_, i) => ({
  id: `c${i}`,
  title: `Chat ${i}`,
  folderId: null,
  isPinned: false,
  modelId: null,
  createdAt: NOW,
  updatedAt: NOW,
}));

function props(list: Chat[]): SidebarProps {
  const done = () => Promise.resolve();
  return {
    isOpen: true,
    onToggle: () => {},
    chats: list,
    folders: [],
    activeChatId: "c0",
    onSelectChat: () => {},
    onNewChat: () => {},
    onTogglePin: done,
    onRenameChat: done,
    onDeleteChat: done,
    onMoveChatToFolder: done,
    onExportChat: done,
    onCreateFolder: done,
    onRenameFolder: done,
    onDeleteFolder: done,
    onOpenModels: () => {},
    onOpenSettings: () => {},
  };
}

describe("Sidebar re-rendering after a reload of the list", () => {
  // A reload hands over new objects for every chat; only the changed ones may render again,
  // with every row in the page and with the windowed list.
  it.each([
    ["a rename", 40, (c: Chat) => (c.id === "c7" ? { ...c, title: "Otro título" } : { ...c }), 1],
    ["a pin", 40, (c: Chat) => (c.id === "c7" ? { ...c, isPinned: true } : { ...c }), 1],
    ["nothing changed", 40, (c: Chat) => ({ ...c }), 0],
    ["a rename", 400, (c: Chat) => (c.id === "c7" ? { ...c, title: "Otro título" } : { ...c }), 1],
    ["a pin", 400, (c: Chat) => (c.id === "c7" ? { ...c, isPinned: true } : { ...c }), 1],
    ["nothing changed", 400, (c: Chat) => ({ ...c }), 0],
  ])("re-renders only the changed row after %s (%i chats)", (_what, count, change, expected) => {
    const list = chats.slice(0, count);
    const { rerender } = render(<Sidebar {...props(list)} />);
    const shown = screen.getAllByRole("button", { name: /^Chat \d+$/ }).length;
    if (count <= 40) expect(shown).toBe(count);
    else expect(shown).toBeLessThan(count); // windowed
    expect(screen.getByRole("button", { name: "Chat 7" })).toBeTruthy();
    iconRenders.count = 0;
    rerender(<Sidebar {...props(list.map(change))} />);
    expect(iconRenders.count).toBe(expected);
  });
});
