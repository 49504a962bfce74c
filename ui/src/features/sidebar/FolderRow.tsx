import { memo, useId, useRef } from "react";
import { ChevronDown, ChevronRight, Folder as FolderIcon } from "lucide-react";
import { InlineEditor } from "./InlineEditor";
import { Menu, RenameAndDeleteItems } from "../../components/Menu";
import { RowOptionsButton, useRowPresence } from "./RowOptionsButton";

export interface FolderRowActions {
  toggleOpen: (folderId: string) => void;
  toggleMenu: (folderId: string) => void;
  closeMenus: () => void;
  startRename: (folderId: string, name: string) => void;
  remove: (folderId: string) => void;
  setEditText: (text: string) => void;
  saveRename: () => void;
  cancelRename: () => void;
}

interface FolderRowProps {
  id: string;
  name: string;
  count: number;
  open: boolean;
  menuOpen: boolean;
  editing: boolean;
  editText: string;
  actions: FolderRowActions;
}

export const FolderRow = memo(function FolderRow(props: FolderRowProps) {
  const { id, name, count, open, menuOpen, editing, editText, actions } = props;
  const options = useRef<HTMLButtonElement>(null);
  const textId = useId();
  const presence = useRowPresence();

  if (editing) {
    return (
      <div className="py-0.5">
        <InlineEditor
          value={editText}
          onChange={actions.setEditText}
          onSave={actions.saveRename}
          onCancel={actions.cancelRename}
          label="Nombre de carpeta"
          icon={<FolderIcon size={14} aria-hidden className="shrink-0 text-accent-fg" />}
        />
      </div>
    );
  }

  const Chevron = open ? ChevronDown : ChevronRight;
  return (
    <div
      {...presence.handlers}
      className="group relative flex items-center rounded-lg hover:bg-slate-200/60 dark:hover:bg-white/[0.05]"
    >
      <button
        type="button"
        data-row-primary
        aria-expanded={open}
        aria-labelledby={`${textId}-name`}
        aria-describedby={`${textId}-count`}
        onClick={() => actions.toggleOpen(id)}
        className="flex h-[32px] min-w-0 flex-1 items-center gap-1.5 rounded-lg pl-1.5 pr-2 text-left text-[13px] text-slate-700 outline-none focus-visible:ring-2 focus-visible:ring-accent-400 dark:text-slate-300"
      >
        <Chevron size={14} aria-hidden className="shrink-0 text-slate-400" />
        <FolderIcon size={14} aria-hidden className="shrink-0 text-accent-fg" />
        <span id={`${textId}-name`} className="min-w-0 flex-1 truncate">
          {name}
        </span>
        <span
          id={`${textId}-count`}
          className="shrink-0 font-mono text-[11px] text-ink-muted transition-opacity group-hover:opacity-0 group-focus-within:opacity-0"
        >
          {count}
        </span>
      </button>
      <RowOptionsButton
        ref={options}
        label="Opciones de carpeta"
        menuOpen={menuOpen}
        near={presence.near}
        onClick={() => actions.toggleMenu(id)}
      />
      {menuOpen && (
        <Menu
          label="Opciones de carpeta"
          width={160}
          onDismiss={() => {
            actions.closeMenus();
            options.current?.focus();
          }}
        >
          <RenameAndDeleteItems
            deleteLabel="Eliminar carpeta"
            onRename={() => {
              actions.closeMenus();
              actions.startRename(id, name);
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
});
