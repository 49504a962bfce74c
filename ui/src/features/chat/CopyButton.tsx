import { glyphClass, Glyph } from "./Glyph";
import { COPIED_MS, useCopyFlag, writeClipboard } from "../../lib/useCopyFlag";

// "Copiar", then "Copiado" with a green check for a moment after a successful copy.
const look = (copied: boolean) =>
  copied
    ? ({ tone: "text-ok-text", glyph: "check", label: "Copiado" } as const)
    : ({ tone: "hover:text-ink", glyph: "copy", label: "Copiar" } as const);

const BASE = "inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 transition-colors hover:bg-hover";

export function CopyButton({ text, className = "" }: { text: string; className?: string }) {
  const [copied, copy] = useCopyFlag();
  const { tone, glyph, label } = look(copied);
  return (
    <button
      type="button"
      onClick={() => copy(text)}
      className={[BASE, tone, className].filter(Boolean).join(" ")}
    >
      <Glyph name={glyph} size={13} />
      {label}
    </button>
  );
}

// A CopyButton drawn from stored markup (see storedMessages) has no component behind it: a
// copy sets the same look on its elements, and the same timer takes it back.
const timers = new WeakMap<Element, ReturnType<typeof setTimeout>>();

function setLook(button: HTMLButtonElement, copied: boolean): void {
  const { tone, glyph, label } = look(copied);
  button.classList.replace(look(!copied).tone, tone);
  const icon = button.firstElementChild;
  if (icon) icon.className = glyphClass(glyph, 13);
  if (button.lastChild?.nodeType === Node.TEXT_NODE) button.lastChild.nodeValue = label;
}

export function copyFromMarkup(button: HTMLButtonElement, text: string): void {
  writeClipboard(text, () => {
    clearTimeout(timers.get(button));
    setLook(button, true);
    timers.set(
      button,
      setTimeout(() => {
        timers.delete(button);
        setLook(button, false);
      }, COPIED_MS),
    );
  });
}
