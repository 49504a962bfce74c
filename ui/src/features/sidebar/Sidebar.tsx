// Placeholder until the sidebar lands; the props are the ones AppRoot hands it.
import type { Chat, Folder } from "../../lib/types";

export interface SidebarProps {
  isOpen: boolean;
  onToggle: () => void;
  chats: Chat[];
  folders: Folder[];
  activeChatId: string | null;
  onSelectChat: (chatId: string) => void;
  onNewChat: () => void;
  onTogglePin: (chatId: string, isPinned: boolean) => Promise<void>;
  onRenameChat: (chatId: string, newTitle: string) => Promise<void>;
  onDeleteChat: (chatId: string) => Promise<void>;
  onMoveChatToFolder: (chatId: string, folderId: string | null) => Promise<void>;
  onCreateFolder: (name: string) => Promise<void>;
  onRenameFolder: (folderId: string, newName: string) => Promise<void>;
  onDeleteFolder: (folderId: string) => Promise<void>;
  onOpenModels: () => void;
  onOpenSettings: () => void;
}

export function Sidebar(props: SidebarProps) {
  return (
    <aside className="flex h-full w-64 shrink-0 flex-col bg-sidebar">
      <div className="drag-region h-12 shrink-0 pl-20" />
      <nav aria-label="Chats" className="flex-1 overflow-y-auto px-2">
        {props.chats.map((c) => (
          <button key={c.id} type="button" className="block w-full truncate text-left" onClick={() => props.onSelectChat(c.id)}>
            {c.title}
          </button>
        ))}
      </nav>
    </aside>
  );
}
