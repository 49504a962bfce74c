import { memo, useId, useRef, useState } from "react";
import { ChevronDown, ChevronRight, Download, FolderInput, MessageSquare, Pin, PinOff } from "lucide-react";
import type { ExportFormat } from "../../lib/exchange";
import type { Folder } from "../../lib/types";
import { InlineEditor } from "./InlineEditor";
import { Menu, MenuItem, RenameAndDeleteItems } from "../../components/Menu";
import { RowOptionsButton, useRowPresence } from "./RowOptionsButton";

export interface ChatRowActions {
  select: (chatId: string) => void;
  toggleMenu: (chatId: string) => void;
  toggleMoveMenu: (chatId: string) => void;
  closeMenus: () => void;
  togglePin: (chatId: string, isPinned: boolean) => void;
  move: (chatId: string, folderId: string | null) => void;
  exportChat: (chatId: string, format: ExportFormat) => void;
  startRename: (chatId: string, title: string) => void;
  remove: (chatId: string) => void;
  setEditText: (text: string) => void;
  saveRename: () => void;
  cancelRename: () => void;
}

interface ChatRowProps {
  id: string;
  title: string;
  isPinned: boolean;
  folderId: string | null;
  snippet: string | null;
  active: boolean;
  /** Its reply is streaming now. */
  streaming?: boolean;
  nested: boolean;
  menuOpen: boolean;
  moveOpen: boolean;
  /** The folders for the move submenu; only passed while the menu is open. */
  folders: readonly Folder[];
  editing: boolean;
  editText: string;
  actions: ChatRowActions;
}

const EXPORT_FORMATS: readonly { format: ExportFormat; label: string }[] = [
  { format: "markdown", label: "Markdown (.md)" },
  { format: "json", label: "JSON (.json)" },
];

/** "Exportar…" and, once chosen, its formats; closed again with the menu. */
function ExportItems({ onExport }: { onExport: (format: ExportFormat) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <MenuItem
        icon={<Download size={14} aria-hidden />}
        expanded={open}
        trailing={open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        onSelect={() => setOpen((o) => !o)}
      >
        Exportar…
      </MenuItem>
      {open && (
        <div
          role="group"
          aria-label="Exportar"
          className="my-0.5 rounded-lg bg-slate-50 p-0.5 dark:bg-white/[0.04]"
        >
          {EXPORT_FORMATS.map(({ format, label }) => (
            <MenuItem key={format} onSelect={() => onExport(format)}>
              {label}
            </MenuItem>
          ))}
        </div>
      )}
    </>
  );
}

/** Props are plain values so that a list reload re-renders only the rows whose chat changed. */
export const ChatRow = memo(function ChatRow(props: ChatRowProps) {
  const {
    id,
    title,
    isPinned,
    folderId,
    snippet,
    active,
    streaming,
    nested,
    menuOpen,
    moveOpen,
    folders,
    editing,
    editText,
    actions,
  } = props;
  const primary = useRef<HTMLButtonElement>(null);
  const textId = useId();
  const options = useRef<HTMLButtonElement>(null);
  const presence = useRowPresence();

  if (editing) {
    return (
      <div className={nested ? "ml-3 border-l border-line py-0.5 pl-1.5" : "py-0.5"}>
        <InlineEditor
          value={editText}
          onChange={actions.setEditText}
          onSave={actions.saveRename}
          onCancel={actions.cancelRename}
          label="Título de la conversación"
        />
      </div>
    );
  }

  const closeAndFocus = (to: React.RefObject<HTMLButtonElement | null>) => {
    actions.closeMenus();
    to.current?.focus();
  };

  const row = (
    <div
      {...presence.handlers}
      className={[
        "group relative flex items-center rounded-lg",
        active ? "bg-accent-50 dark:bg-white/[0.08]" : "hover:bg-slate-200/60 dark:hover:bg-white/[0.05]",
      ].join(" ")}
    >
      <button
        ref={primary}
        type="button"
        data-row-primary
        aria-current={active ? "page" : undefined}
        aria-labelledby={`${textId}-title`}
        aria-describedby={
          [snippet ? `${textId}-snippet` : "", streaming ? `${textId}-streaming` : ""].join(" ").trim() ||
          undefined
        }
        onClick={() => actions.select(id)}
        className={[
          "flex min-w-0 flex-1 flex-col justify-center rounded-lg pl-2.5 pr-8 text-left outline-none",
          "focus-visible:ring-2 focus-visible:ring-accent-400",
          snippet ? "h-[46px]" : "h-[32px]",
        ].join(" ")}
      >
        <span className="flex w-full min-w-0 items-center gap-2">
          <MessageSquare size={14} aria-hidden className="shrink-0 text-ink-muted" />
          <span
            id={`${textId}-title`}
            className={[
              "truncate text-[13px] leading-5",
              active ? "font-semibold text-accent-700 dark:text-white" : "text-slate-700 dark:text-slate-300",
            ].join(" ")}
          >
            {title}
          </span>
          {streaming && (
            <span className="ml-auto flex shrink-0 items-center" title="Respondiendo">
              <span
                aria-hidden
                className="size-1.5 animate-pulse rounded-full bg-accent-500 dark:bg-accent-400"
              />
              <span id={`${textId}-streaming`} className="sr-only">
                Respondiendo
              </span>
            </span>
          )}
        </span>
        {snippet && (
          <span
            id={`${textId}-snippet`}
            className="mt-0.5 block w-full truncate pl-[22px] text-[11px] leading-4 text-ink-muted"
          >
            {snippet}
          </span>
        )}
      </button>
      <RowOptionsButton
        ref={options}
        label="Opciones de conversación"
        menuOpen={menuOpen}
        near={presence.near}
        onClick={() => actions.toggleMenu(id)}
      />
      {menuOpen && (
        <Menu label="Opciones de conversación" width={192} onDismiss={() => closeAndFocus(options)}>
          <MenuItem
            icon={isPinned ? <PinOff size={14} aria-hidden /> : <Pin size={14} aria-hidden />}
            onSelect={() => {
              closeAndFocus(primary);
              actions.togglePin(id, !isPinned);
            }}
          >
            {isPinned ? "Desfijar" : "Fijar arriba"}
          </MenuItem>
          <MenuItem
            icon={<FolderInput size={14} aria-hidden />}
            expanded={moveOpen}
            trailing={
              moveOpen ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />
            }
            onSelect={() => actions.toggleMoveMenu(id)}
          >
            Mover a carpeta
          </MenuItem>
          {moveOpen && (
            <div
              role="group"
              aria-label="Mover a carpeta"
              className="my-0.5 max-h-[160px] overflow-y-auto rounded-lg bg-slate-50 p-0.5 dark:bg-white/[0.04]"
            >
              <MenuItem
                checked={folderId === null}
                onSelect={() => {
                  closeAndFocus(primary);
                  actions.move(id, null);
                }}
              >
                Sin carpeta
              </MenuItem>
              {folders.map((f) => (
                <MenuItem
                  key={f.id}
                  checked={folderId === f.id}
                  onSelect={() => {
                    actions.closeMenus();
                    actions.move(id, f.id);
                  }}
                >
                  {f.name}
                </MenuItem>
              ))}
              {folders.length === 0 && (
                <p className="px-2.5 py-1.5 text-[12px] text-ink-muted">Crea una carpeta primero</p>
              )}
            </div>
          )}
          <ExportItems
            onExport={(format) => {
              closeAndFocus(primary);
              actions.exportChat(id, format);
            }}
          />
          <RenameAndDeleteItems
            deleteLabel="Eliminar"
            separated
            onRename={() => {
              actions.closeMenus();
              actions.startRename(id, title);
            }}
            onDelete={() => {
              actions.closeMenus();
              actions.remove(id);
            }}
          />
        </Menu>
      )}
    </div>
  );
  // A nested row sits behind its folder's rule; the others need no box of their own.
  return nested ? <div className="ml-3 border-l border-line pl-1.5">{row}</div> : row;
});
