import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Pencil, Trash } from "lucide-react";

interface MenuProps {
  label: string;
  /** Width in pixels. */
  width: number;
  /** Closes the menu and gives the focus back to its button. */
  onDismiss: () => void;
  children: ReactNode;
  /** The edge of the button the menu lines up with. */
  align?: "left" | "right";
  className?: string;
}

const ITEM_SELECTOR = '[role="menuitem"],[role="menuitemradio"]';

/** A drop-down under an options button; arrow keys move between items, Escape and Tab close it. */
export function Menu({ label, width, onDismiss, children, align = "right", className = "" }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [upward, setUpward] = useState(false);

  useEffect(() => {
    const menu = ref.current;
    const item =
      menu?.querySelector<HTMLElement>(`[aria-checked="true"]`) ??
      menu?.querySelector<HTMLElement>(ITEM_SELECTOR);
    item?.focus({ preventScroll: true });
  }, []);

  // Open upwards when the list has no room for the menu below its row (and more room above);
  // checked again when the move submenu makes it taller.
  useLayoutEffect(() => {
    const menu = ref.current;
    const anchor = menu?.parentElement;
    const box = menu?.closest("[data-windowed]");
    if (!menu || !anchor || !box) return;
    const place = () => {
      const a = anchor.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      const below = b.bottom - a.bottom;
      const above = a.top - b.top;
      setUpward(menu.offsetHeight + 4 > below && above > below);
    };
    place();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(place) : null;
    ro?.observe(menu);
    return () => ro?.disconnect();
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>(ITEM_SELECTOR) ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    let next: number | null = null;
    if (e.key === "ArrowDown") next = (at + 1) % items.length;
    else if (e.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = items.length - 1;
    else if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      e.stopPropagation();
      onDismiss();
      return;
    } else return;
    e.preventDefault();
    e.stopPropagation();
    items[next]?.focus();
  };

  return (
    <div
      ref={ref}
      role="menu"
      aria-label={label}
      data-context-menu
      onKeyDown={onKeyDown}
      style={{ width }}
      className={`absolute ${align === "right" ? "right-0" : "left-0"} z-30 rounded-xl ${upward ? "bottom-full mb-1" : "top-full mt-1"} border border-line bg-card p-1 text-[13px] text-ink shadow-lg ${className}`}
    >
      {children}
    </div>
  );
}

interface MenuItemProps {
  icon?: ReactNode;
  onSelect: () => void;
  danger?: boolean;
  children: ReactNode;
  trailing?: ReactNode;
  expanded?: boolean;
  checked?: boolean;
}

export function MenuItem({ icon, onSelect, danger, children, trailing, expanded, checked }: MenuItemProps) {
  const radio = checked !== undefined;
  return (
    <button
      type="button"
      role={radio ? "menuitemradio" : "menuitem"}
      aria-checked={radio ? checked : undefined}
      aria-expanded={expanded}
      aria-haspopup={expanded !== undefined ? "menu" : undefined}
      tabIndex={-1}
      onClick={onSelect}
      className={[
        "flex w-full items-center gap-2 rounded-lg px-2.5 py-1.5 text-left outline-none",
        "hover:bg-slate-100 focus-visible:bg-slate-100 focus-visible:ring-2 focus-visible:ring-accent-400",
        "dark:hover:bg-white/10 dark:focus-visible:bg-white/10",
        danger ? "text-red-600 dark:text-red-400" : "",
        checked ? "font-semibold text-accent-fg" : "",
      ].join(" ")}
    >
      {icon}
      <span className="min-w-0 flex-1 truncate">{children}</span>
      {trailing}
    </button>
  );
}

interface RenameAndDeleteProps {
  deleteLabel: string;
  /** A rule between the two, where the menu has items above them. */
  separated?: boolean;
  onRename: () => void;
  onDelete: () => void;
}

/** The last two items of a row's menu, "Renombrar" and the delete item. */
export function RenameAndDeleteItems({ deleteLabel, separated, onRename, onDelete }: RenameAndDeleteProps) {
  return (
    <>
      <MenuItem icon={<Pencil size={14} aria-hidden />} onSelect={onRename}>
        Renombrar
      </MenuItem>
      {separated && <div role="separator" className="my-1 h-px bg-line" />}
      <MenuItem danger icon={<Trash size={14} aria-hidden />} onSelect={onDelete}>
        {deleteLabel}
      </MenuItem>
    </>
  );
}
