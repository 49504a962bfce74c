import { Undo2 } from "lucide-react";

interface UndoToastProps {
  text: string;
  onUndo: () => void;
  className?: string;
}

// What was just done, with the way back while its undo window lasts. A live region, so a
// screen reader says it; the button is in the tab order like any other.
export function UndoToast({ text, onUndo, className = "" }: UndoToastProps) {
  return (
    <div
      role="status"
      aria-live="polite"
      className={`z-40 flex items-center gap-4 rounded-2xl bg-slate-900 py-2 pr-2 pl-4 text-sm text-white shadow-lg dark:bg-slate-100 dark:text-slate-900 ${className}`}
    >
      <span>{text}</span>
      <button
        type="button"
        onClick={onUndo}
        className="inline-flex items-center gap-1.5 rounded-xl px-3 py-1.5 font-medium text-accent-200 hover:bg-white/10 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent-400 dark:text-accent-800 dark:hover:bg-black/10"
      >
        <Undo2 aria-hidden size={15} />
        Deshacer
      </button>
    </div>
  );
}
