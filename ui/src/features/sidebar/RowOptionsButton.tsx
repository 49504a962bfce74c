import { useState, type FocusEvent, type Ref } from "react";
import { Ellipsis } from "lucide-react";

interface RowOptionsButtonProps {
  label: string;
  menuOpen: boolean;
  /** The pointer is over the row or the focus inside it (useRowPresence). */
  near: boolean;
  onClick: () => void;
  ref: Ref<HTMLButtonElement>;
}

/**
 * Whether a row's options button shows for the pointer or the focus, with the handlers that
 * follow both; they go on the element that holds the row.
 */
export function useRowPresence() {
  const [pointer, setPointer] = useState(false);
  const [focus, setFocus] = useState(false);
  return {
    near: pointer || focus,
    handlers: {
      onPointerEnter: () => setPointer(true),
      onPointerLeave: () => setPointer(false),
      onFocus: () => setFocus(true),
      onBlur: (e: FocusEvent<HTMLElement>) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocus(false);
      },
    },
  };
}

// The "…" button of a chat or folder row: seen on hover, with focus inside the row, or while
// its menu is open. It is always in the page, so Tab reaches it, but its icon is built only
// while it can be seen: most rows of a long list are never pointed at.
export function RowOptionsButton({ label, menuOpen, near, onClick, ref }: RowOptionsButtonProps) {
  return (
    <button
      ref={ref}
      type="button"
      data-context-menu
      aria-label={label}
      title={label}
      aria-haspopup="menu"
      aria-expanded={menuOpen}
      onClick={onClick}
      className={[
        "absolute right-1 top-1/2 grid size-[23px] -translate-y-1/2 place-items-center rounded-md text-slate-500 outline-none",
        "hover:bg-slate-300/60 focus-visible:ring-2 focus-visible:ring-accent-400 dark:hover:bg-white/10",
        menuOpen ? "opacity-100" : "opacity-0 group-hover:opacity-100 group-focus-within:opacity-100",
      ].join(" ")}
    >
      {(near || menuOpen) && <Ellipsis size={15} aria-hidden />}
    </button>
  );
}
