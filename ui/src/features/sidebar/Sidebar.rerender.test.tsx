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
const chats: Chat[] = Array.from({ length: 40 }, (_, i) => ({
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
    onCreateFolder: done,
    onRenameFolder: done,
    onDeleteFolder: done,
    onOpenModels: () => {},
    onOpenSettings: () => {},
  };
}

describe("Sidebar re-rendering after a reload of the list", () => {
  // A reload hands over new objects for every chat; only the changed ones may render again.
  it.each([
    ["a rename", (c: Chat) => (c.id === "c7" ? { ...c, title: "Otro título" } : { ...c }), 1],
    ["a pin", (c: Chat) => (c.id === "c7" ? { ...c, isPinned: true } : { ...c }), 1],
    ["nothing changed", (c: Chat) => ({ ...c }), 0],
  ])("re-renders only the changed row after %s", (_what, change, expected) => {
    const { rerender } = render(<Sidebar {...props(chats)} />);
    expect(screen.getAllByRole("button", { name: /^Chat \d+$/ })).toHaveLength(40);
    iconRenders.count = 0;
    rerender(<Sidebar {...props(chats.map(change))} />);
    expect(iconRenders.count).toBe(expected);
  });
});
