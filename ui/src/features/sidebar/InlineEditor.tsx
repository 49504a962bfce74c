import { useEffect, useRef, type ReactNode } from "react";
import { Check, X } from "lucide-react";

interface InlineEditorProps {
  value: string;
  onChange: (value: string) => void;
  onSave: () => void;
  onCancel: () => void;
  label: string;
  placeholder?: string;
  icon?: ReactNode;
}

/** A text field with save and cancel buttons in place of a row; Enter saves, Escape cancels. */
export function InlineEditor({
  value,
  onChange,
  onSave,
  onCancel,
  label,
  placeholder,
  icon,
}: InlineEditorProps) {
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  return (
    <div
      className={[
        "flex h-[30px] items-center gap-1 rounded-lg border border-accent-200 bg-surface px-2 dark:border-white/15",
      ].join(" ")}
    >
      {icon}
      <input
        ref={input}
        data-row-primary
        aria-label={label}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            onSave();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
        className="min-w-0 flex-1 bg-transparent text-[13px] outline-none placeholder:text-ink-muted"
      />
      <button
        type="button"
        aria-label="Guardar"
        title="Guardar"
        onClick={onSave}
        className="rounded-md p-1 text-emerald-600 hover:bg-slate-100 focus-visible:outline-2 focus-visible:outline-accent-400 dark:hover:bg-white/10"
      >
        <Check size={14} aria-hidden />
      </button>
      <button
        type="button"
        aria-label="Cancelar"
        title="Cancelar"
        onClick={onCancel}
        className="rounded-md p-1 text-slate-500 hover:bg-slate-100 focus-visible:outline-2 focus-visible:outline-accent-400 dark:hover:bg-white/10"
      >
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}
