import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { useAutoHeight } from "../../hooks/useAutoHeight";

const MAX_EDITOR_PX = 320;

// A user message turned into a text box: its new text becomes a new version of it.
// Intro sends, Shift+Intro breaks the line, Esc cancels.
export function MessageEditor({
  initial,
  onSend,
  onCancel,
}: {
  initial: string;
  onSend: (text: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const box = useRef<HTMLTextAreaElement>(null);
  const canSend = text.trim() !== "";

  useAutoHeight(box, text, MAX_EDITOR_PX);
  useLayoutEffect(() => {
    const el = box.current;
    el?.focus();
    el?.setSelectionRange(el.value.length, el.value.length);
  }, []);

  const send = () => {
    if (canSend) onSend(text.trim());
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    }
  };

  return (
    <div className="message flex justify-end" data-role="user" data-editing>
      <div className="w-full max-w-[82%] rounded-3xl border border-line bg-card p-2 pl-4 focus-within:border-accent-500 dark:focus-within:border-accent-400">
        <textarea
          ref={box}
          aria-label="Editar mensaje"
          rows={1}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          className="block w-full resize-none bg-transparent py-1.5 text-[15px] leading-relaxed outline-none"
        />
        <div className="mt-1 flex justify-end gap-2">
          <button
            type="button"
            onClick={onCancel}
            className="rounded-xl px-3 py-1.5 text-xs font-medium text-ink-muted transition-colors hover:bg-hover hover:text-ink"
          >
            Cancelar
          </button>
          <button
            type="button"
            onClick={send}
            disabled={!canSend}
            className="rounded-xl bg-ink px-3 py-1.5 text-xs font-medium text-surface transition-opacity hover:opacity-85 disabled:opacity-40"
          >
            Enviar
          </button>
        </div>
      </div>
    </div>
  );
}
