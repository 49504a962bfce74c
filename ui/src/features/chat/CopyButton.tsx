import { Glyph } from "./Glyph";
import { useCopyFlag } from "./useCopyFlag";

// "Copiar", then "Copiado" with a green check for a moment after a successful copy.
export function CopyButton({ text, className = "" }: { text: string; className?: string }) {
  const [copied, copy] = useCopyFlag();
  return (
    <button
      type="button"
      onClick={() => copy(text)}
      className={`inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 transition-colors hover:bg-hover ${
        copied ? "text-ok-text" : "hover:text-ink"
      } ${className}`}
    >
      <Glyph name={copied ? "check" : "copy"} size={13} />
      {copied ? "Copiado" : "Copiar"}
    </button>
  );
}
