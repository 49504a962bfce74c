import type { Ref } from "react";
import { Ellipsis } from "lucide-react";

interface RowOptionsButtonProps {
  label: string;
  menuOpen: boolean;
  onClick: () => void;
  ref: Ref<HTMLButtonElement>;
}

// The "…" button of a chat or folder row: seen on hover, with focus inside the row, or while
// its menu is open.
export function RowOptionsButton({ label, menuOpen, onClick, ref }: RowOptionsButtonProps) {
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
        "absolute right-1 top-1/2 -translate-y-1/2 rounded-md p-1 text-slate-500 outline-none",
        "hover:bg-slate-300/60 focus-visible:ring-2 focus-visible:ring-accent-400 dark:hover:bg-white/10",
        menuOpen ? "opacity-100" : "opacity-0 group-hover:opacity-100 group-focus-within:opacity-100",
      ].join(" ")}
    >
      <Ellipsis size={15} aria-hidden />
    </button>
  );
}
