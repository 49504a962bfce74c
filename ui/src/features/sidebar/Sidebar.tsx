import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  ChevronDown,
  ChevronRight,
  Cpu,
  Folder as FolderIcon,
  FolderPlus,
  PanelLeftClose,
  Pin,
  Plus,
  Search,
  Settings,
  X,
} from "lucide-react";
import type { ExportFormat } from "../../lib/exchange";
import type { Chat, Folder } from "../../lib/types";
import { ChatRow, type ChatRowActions } from "./ChatRow";
import { FolderRow, type FolderRowActions } from "./FolderRow";
import { InlineEditor } from "./InlineEditor";
import { SidebarList, type FocusRequest } from "./SidebarList";
import { buildResultRows, INITIAL_LIST_STATE, listRowsFor, type SidebarRow } from "./sidebarRows";
import { useEventListener } from "../../hooks/useEventListener";
import { useStableCallback } from "../../hooks/useStableCallback";
import { useChatSearch } from "./useChatSearch";
import { focusWasLost } from "../../lib/layout";
import { usePlatformText } from "../../lib/platformText";

export { prepareListRows as prepareSidebarList } from "./sidebarRows";

export interface SidebarProps {
  isOpen: boolean;
  onToggle: () => void;
  chats: Chat[];
  folders: Folder[];
  activeChatId: string | null;
  // The chat whose reply is streaming, marked in its row.
  streamingChatId?: string | null;
  onSelectChat: (chatId: string) => void;
  onNewChat: () => void;
  // These settle once AppRoot has run the command and reloaded the lists; a rejection means the
  // command failed, and an editor whose save failed stays open with its text.
  onTogglePin: (chatId: string, isPinned: boolean) => Promise<void>;
  onRenameChat: (chatId: string, newTitle: string) => Promise<void>;
  onDeleteChat: (chatId: string) => Promise<void>;
  onMoveChatToFolder: (chatId: string, folderId: string | null) => Promise<void>;
  // Downloads the chat (browser mode) or asks where to save it (the desktop window).
  onExportChat: (chatId: string, format: ExportFormat) => Promise<void>;
  onCreateFolder: (name: string) => Promise<void>;
  onRenameFolder: (folderId: string, newName: string) => Promise<void>;
  onDeleteFolder: (folderId: string) => Promise<void>;
  onOpenModels: () => void;
  onOpenSettings: () => void;
}

type Action = void | Promise<void>;

const NO_FOLDERS: readonly Folder[] = [];

/** Runs a callback and reports whether it finished; a failure is left to the caller's state. */
async function succeeded(action: () => Action): Promise<boolean> {
  try {
    await action();
    return true;
  } catch {
    return false;
  }
}

// The key of the chat's row once the list shows it as `where` says, else null.
function chatRowWhere(
  rows: readonly SidebarRow[],
  id: string,
  where: (chat: Chat) => boolean,
): string | null {
  const row = rows.find((r) => r.kind === "chat" && r.chat.id === id);
  return row?.kind === "chat" && where(row.chat) ? row.key : null;
}

function ignoreFailure(action: () => Action) {
  void succeeded(action);
}

const headingClass =
  "flex h-full items-end gap-1.5 px-2.5 pb-1.5 text-[11px] font-semibold uppercase tracking-[0.08em] text-ink-muted";

// Memoised: AppRoot hands it stable callbacks, so a streamed reply does not render the list again.
export const Sidebar = memo(function Sidebar(props: SidebarProps) {
  const keys = usePlatformText().text;
  const { isOpen, chats, folders, activeChatId } = props;

  const [searchText, setSearchText] = useState("");
  const [foldersOpen, setFoldersOpen] = useState(INITIAL_LIST_STATE.foldersOpen);
  const [openFolders, setOpenFolders] = useState<Readonly<Record<string, boolean>>>(
    INITIAL_LIST_STATE.openFolders,
  );
  const [creatingFolder, setCreatingFolder] = useState(INITIAL_LIST_STATE.creatingFolder);
  const [newFolderName, setNewFolderName] = useState("");
  const [editingFolder, setEditingFolder] = useState<string | null>(null);
  const [folderText, setFolderText] = useState("");
  const [editingChat, setEditingChat] = useState<string | null>(null);
  const [chatText, setChatText] = useState("");
  const [chatMenu, setChatMenu] = useState<string | null>(null);
  const [moveMenu, setMoveMenu] = useState<string | null>(null);
  const [folderMenu, setFolderMenu] = useState<string | null>(null);
  const scrollTop = useRef(0);
  const searchInput = useRef<HTMLInputElement>(null);

  const results = useChatSearch(searchText, chats);
  const [focusRequest, setFocusRequest] = useState<FocusRequest | null>(null);
  const focusWhen = (request: FocusRequest) => setFocusRequest(() => request);
  const clearFocusRequest = useCallback(() => setFocusRequest(null), []);
  const focusRowOf = (key: string) => focusWhen(() => key);
  // The row after the one going away (else the one before): where the focus goes from it.
  const neighbourOf = (key: string): string | null => {
    const i = rows.findIndex((r) => r.key === key);
    const focusable = (r: SidebarRow | undefined) => r?.kind === "chat" || r?.kind === "folder";
    for (let j = i + 1; j < rows.length; j++) if (focusable(rows[j])) return rows[j].key;
    for (let j = i - 1; j >= 0; j--) if (focusable(rows[j])) return rows[j].key;
    return null;
  };

  const listRows = useMemo(
    () => listRowsFor(chats, folders, { foldersOpen, openFolders, creatingFolder }),
    [chats, folders, foldersOpen, openFolders, creatingFolder],
  );
  const resultRows = useMemo(
    () => (results === null ? null : buildResultRows(results, searchText)),
    [results, searchText],
  );
  const rows = resultRows ?? listRows;

  const closeMenus = useCallback(() => {
    setChatMenu(null);
    setMoveMenu(null);
    setFolderMenu(null);
  }, []);

  const anyMenuOpen = chatMenu !== null || folderMenu !== null;
  const onOutsidePress = useCallback(
    (e: MouseEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest("[data-context-menu]")) closeMenus();
    },
    [closeMenus],
  );
  useEventListener("mousedown", anyMenuOpen ? onOutsidePress : null);

  // Callbacks handed to the memoised rows never change identity; they read the latest state.
  const saveChatRename = useStableCallback(async () => {
    const id = editingChat;
    if (id === null) return;
    const title = chatText.trim();
    if (title !== "" && !(await succeeded(() => props.onRenameChat(id, title)))) return;
    focusRowOf(`chat:${id}`);
    setEditingChat((cur) => (cur === id ? null : cur));
    setChatText("");
  });
  const saveFolderRename = useStableCallback(async () => {
    const id = editingFolder;
    if (id === null) return;
    const name = folderText.trim();
    if (name !== "" && !(await succeeded(() => props.onRenameFolder(id, name)))) return;
    focusRowOf(`folder:${id}`);
    setEditingFolder((cur) => (cur === id ? null : cur));
    setFolderText("");
  });
  const saveNewFolder = async () => {
    const name = newFolderName.trim();
    if (name === "") {
      setCreatingFolder(false);
      return;
    }
    const known = new Set(folders.map((f) => f.id));
    if (!(await succeeded(() => props.onCreateFolder(name)))) return;
    // The new folder's row, once the list read again holds it.
    focusWhen((list) => list.find((r) => r.kind === "folder" && !known.has(r.folder.id))?.key ?? null);
    setNewFolderName("");
    setCreatingFolder(false);
    setFoldersOpen(true);
  };
  const cancelNewFolder = () => {
    setCreatingFolder(false);
    setNewFolderName("");
  };

  const select = useStableCallback((id: string) => props.onSelectChat(id));
  const togglePin = useStableCallback((id: string, pinned: boolean) => {
    focusWhen((list) => chatRowWhere(list, id, (c) => c.isPinned === pinned));
    ignoreFailure(() => props.onTogglePin(id, pinned));
  });
  const move = useStableCallback((id: string, folderId: string | null) => {
    if (folderId !== null) {
      // Open the target so the moved chat stays in view.
      setOpenFolders((m) => ({ ...m, [folderId]: true }));
      setFoldersOpen(true);
    }
    // The moved row where it lands.
    focusWhen((list) => chatRowWhere(list, id, (c) => c.folderId === folderId));
    ignoreFailure(() => props.onMoveChatToFolder(id, folderId));
  });
  const exportChat = useStableCallback((id: string, format: ExportFormat) =>
    ignoreFailure(() => props.onExportChat(id, format)),
  );
  const removeChat = useStableCallback((id: string) => {
    const next = neighbourOf(`chat:${id}`);
    if (next) focusRowOf(next);
    ignoreFailure(() => props.onDeleteChat(id));
  });
  const removeFolder = useStableCallback((id: string) => {
    const next = neighbourOf(`folder:${id}`);
    if (next) focusRowOf(next);
    ignoreFailure(() => props.onDeleteFolder(id));
  });

  const chatActions = useMemo<ChatRowActions>(
    () => ({
      select,
      toggleMenu: (id) => {
        setFolderMenu(null);
        setMoveMenu(null);
        setChatMenu((cur) => (cur === id ? null : id));
      },
      toggleMoveMenu: (id) => setMoveMenu((cur) => (cur === id ? null : id)),
      closeMenus,
      togglePin,
      move,
      exportChat,
      startRename: (id, title) => {
        setEditingChat(id);
        setChatText(title);
      },
      remove: removeChat,
      setEditText: setChatText,
      saveRename: () => void saveChatRename(),
      cancelRename: () => {
        setEditingChat((id) => {
          if (id) focusRowOf(`chat:${id}`);
          return null;
        });
        setChatText("");
      },
    }),
    [select, closeMenus, togglePin, move, exportChat, removeChat, saveChatRename],
  );

  const folderActions = useMemo<FolderRowActions>(
    () => ({
      toggleOpen: (id) => setOpenFolders((m) => ({ ...m, [id]: !m[id] })),
      toggleMenu: (id) => {
        setChatMenu(null);
        setMoveMenu(null);
        setFolderMenu((cur) => (cur === id ? null : id));
      },
      closeMenus,
      startRename: (id, name) => {
        setEditingFolder(id);
        setFolderText(name);
      },
      remove: removeFolder,
      setEditText: setFolderText,
      saveRename: () => void saveFolderRename(),
      cancelRename: () => {
        setEditingFolder((id) => {
          if (id) focusRowOf(`folder:${id}`);
          return null;
        });
        setFolderText("");
      },
    }),
    [closeMenus, removeFolder, saveFolderRename],
  );

  // Shown again by the chat's button, which is gone now: the focus comes here.
  const hideButton = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(isOpen);
  useEffect(() => {
    if (!wasOpen.current && isOpen && focusWasLost()) hideButton.current?.focus();
    wasOpen.current = isOpen;
  }, [isOpen]);

  if (!isOpen) return null;

  // Narrow windows: the sidebar lies over the chat; a press beside it hides it.
  const overlay = (
    <div aria-hidden className="fixed inset-0 z-30 bg-black/30 min-[800px]:hidden" onClick={props.onToggle} />
  );

  const startFolderCreator = () => {
    setFoldersOpen(true);
    setCreatingFolder(true);
  };

  const renderRow = (row: SidebarRow): ReactNode => {
    switch (row.kind) {
      case "pinned-heading":
        return (
          <h3 className={headingClass}>
            <Pin size={11} aria-hidden />
            Fijados
          </h3>
        );
      case "heading":
        return <h3 className={headingClass}>{row.label}</h3>;
      case "results-heading":
        return <h3 className={headingClass}>Resultados ({row.count})</h3>;
      case "folders-header":
        return (
          <div className="flex h-full items-end justify-between pb-1 pl-1 pr-1">
            <button
              type="button"
              data-row-primary
              aria-expanded={row.open}
              onClick={() => setFoldersOpen((o) => !o)}
              className="flex items-center gap-1 rounded-md px-1.5 py-1 text-[11px] font-semibold uppercase tracking-[0.08em] text-ink-muted outline-none hover:text-slate-700 focus-visible:ring-2 focus-visible:ring-accent-400 dark:hover:text-slate-300"
            >
              {row.open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
              Carpetas
            </button>
            <button
              type="button"
              aria-label="Nueva carpeta"
              title="Nueva carpeta"
              onClick={startFolderCreator}
              className="rounded-md p-1 text-ink-muted outline-none hover:bg-slate-200/70 hover:text-slate-600 focus-visible:ring-2 focus-visible:ring-accent-400 dark:hover:bg-white/10 dark:hover:text-slate-300"
            >
              <FolderPlus size={14} aria-hidden />
            </button>
          </div>
        );
      case "folder-creator":
        return (
          <div className="py-0.5">
            <InlineEditor
              value={newFolderName}
              onChange={setNewFolderName}
              onSave={() => void saveNewFolder()}
              onCancel={cancelNewFolder}
              label="Nombre de carpeta"
              placeholder="Nombre de carpeta..."
              icon={<FolderIcon size={14} aria-hidden className="shrink-0 text-accent-fg" />}
            />
          </div>
        );
      case "no-folders":
        return <p className="px-2.5 py-1.5 text-[12px] text-ink-muted">Sin carpetas creadas</p>;
      case "folder":
        return (
          <FolderRow
            id={row.folder.id}
            name={row.folder.name}
            count={row.count}
            open={row.open}
            menuOpen={folderMenu === row.folder.id}
            editing={editingFolder === row.folder.id}
            editText={editingFolder === row.folder.id ? folderText : ""}
            actions={folderActions}
          />
        );
      case "folder-empty":
        return (
          <p className="ml-3 border-l border-line py-1.5 pl-3 text-[12px] italic text-ink-muted">
            Carpeta vacía
          </p>
        );
      case "chat": {
        const { chat } = row;
        const menuOpen = chatMenu === chat.id;
        return (
          <ChatRow
            id={chat.id}
            title={chat.title}
            isPinned={chat.isPinned}
            folderId={chat.folderId}
            snippet={row.snippet}
            active={chat.id === activeChatId}
            streaming={chat.id === props.streamingChatId}
            nested={row.nested}
            menuOpen={menuOpen}
            moveOpen={menuOpen && moveMenu === chat.id}
            folders={menuOpen ? folders : NO_FOLDERS}
            editing={editingChat === chat.id}
            editText={editingChat === chat.id ? chatText : ""}
            actions={chatActions}
          />
        );
      }
      case "no-chats":
        return (
          <p className="px-6 py-6 text-center text-[12px] leading-relaxed text-ink-muted">
            Tus conversaciones locales aparecerán organizadas aquí.
          </p>
        );
      case "no-results":
        return (
          <p className="whitespace-pre-wrap break-words px-4 py-4 text-center text-[12px] leading-relaxed text-ink-muted">
            No se encontraron conversaciones para «{row.text}».
          </p>
        );
    }
  };

  const stickyKeys = [
    chatMenu && `chat:${chatMenu}`,
    editingChat && `chat:${editingChat}`,
    folderMenu && `folder:${folderMenu}`,
    editingFolder && `folder:${editingFolder}`,
    creatingFolder ? "folder-creator" : null,
  ];

  return (
    <>
      {overlay}
      <aside
        aria-label="Barra lateral"
        className="flex h-full w-[272px] shrink-0 select-none flex-col border-r border-line bg-sidebar text-ink max-[799px]:fixed max-[799px]:inset-y-0 max-[799px]:left-0 max-[799px]:z-40 max-[799px]:shadow-2xl"
      >
        <div
          className={`drag-region flex h-12 shrink-0 items-center justify-end pr-2 ${keys.windowButtonsInset ? "pl-20" : "pl-2"}`}
        >
          <button
            ref={hideButton}
            type="button"
            aria-label="Ocultar barra lateral"
            title="Ocultar barra lateral"
            onClick={props.onToggle}
            className="no-drag rounded-lg p-1.5 text-slate-500 outline-none hover:bg-slate-200/70 focus-visible:ring-2 focus-visible:ring-accent-400 dark:text-slate-400 dark:hover:bg-white/10"
          >
            <PanelLeftClose size={17} aria-hidden />
          </button>
        </div>

        <div className="shrink-0 space-y-2 px-3 pb-2">
          <button
            type="button"
            onClick={props.onNewChat}
            aria-keyshortcuts={keys.key("N") === "⌘N" ? "Meta+N" : "Control+N"}
            className="flex w-full items-center gap-2 rounded-xl border border-line bg-card px-3 py-2 text-[13px] font-medium text-ink shadow-sm outline-none hover:bg-hover focus-visible:ring-2 focus-visible:ring-accent-400"
          >
            <Plus size={15} aria-hidden className="text-accent-fg" />
            <span className="flex-1 text-left">Nuevo chat</span>
            <kbd aria-hidden className="font-mono text-[11px] text-ink-muted">
              {keys.key("N")}
            </kbd>
          </button>
          <div className="relative">
            <Search
              size={14}
              aria-hidden
              className="pointer-events-none absolute left-2.5 top-1/2 -translate-y-1/2 text-slate-400"
            />
            <input
              ref={searchInput}
              type="text"
              aria-label="Buscar conversaciones"
              placeholder="Buscar conversaciones..."
              value={searchText}
              onChange={(e) => setSearchText(e.target.value)}
              onKeyDown={(e) => {
                // Esc clears the box; with nothing typed it does what it does elsewhere.
                if (e.key !== "Escape" || searchText === "") return;
                e.preventDefault();
                e.stopPropagation();
                setSearchText("");
              }}
              className="w-full rounded-lg border border-slate-200 bg-white/70 py-1.5 pl-8 pr-8 text-[13px] outline-none placeholder:text-ink-muted focus:border-accent-400 focus:ring-2 focus:ring-accent-200 dark:border-white/10 dark:bg-white/[0.04] dark:focus:ring-accent-400/30"
            />
            {searchText !== "" && (
              <button
                type="button"
                aria-label="Borrar búsqueda"
                title="Borrar búsqueda"
                onClick={() => {
                  setSearchText("");
                  searchInput.current?.focus();
                }}
                className="absolute right-1.5 top-1/2 -translate-y-1/2 rounded-md p-0.5 text-ink-muted outline-none hover:text-slate-700 focus-visible:ring-2 focus-visible:ring-accent-400 dark:hover:text-slate-200"
              >
                <X size={14} aria-hidden />
              </button>
            )}
          </div>
        </div>

        <SidebarList
          rows={rows}
          renderRow={renderRow}
          stickyKeys={stickyKeys}
          scrollRef={scrollTop}
          focusRequest={focusRequest}
          onFocusRequestDone={clearFocusRequest}
        />

        <div className="shrink-0 space-y-0.5 border-t border-line p-2">
          <button
            type="button"
            onClick={props.onOpenModels}
            aria-keyshortcuts={keys.key("K") === "⌘K" ? "Meta+K" : "Control+K"}
            className="flex w-full items-center gap-2 rounded-lg px-2.5 py-2 text-[13px] text-slate-700 outline-none hover:bg-slate-200/60 focus-visible:ring-2 focus-visible:ring-accent-400 dark:text-slate-300 dark:hover:bg-white/[0.05]"
          >
            <Cpu size={15} aria-hidden />
            <span className="flex-1 text-left">Modelos</span>
            <kbd aria-hidden className="font-mono text-[11px] text-ink-muted">
              {keys.key("K")}
            </kbd>
          </button>
          <button
            type="button"
            onClick={props.onOpenSettings}
            className="flex w-full items-center gap-2 rounded-lg px-2.5 py-2 text-[13px] text-slate-700 outline-none hover:bg-slate-200/60 focus-visible:ring-2 focus-visible:ring-accent-400 dark:text-slate-300 dark:hover:bg-white/[0.05]"
          >
            <Settings size={15} aria-hidden />
            <span className="flex-1 text-left">Ajustes</span>
          </button>
        </div>
      </aside>
    </>
  );
});
