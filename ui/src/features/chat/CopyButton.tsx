import { Check, Copy } from "lucide-react";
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
      {copied ? <Check size={13} aria-hidden /> : <Copy size={13} aria-hidden />}
      {copied ? "Copiado" : "Copiar"}
    </button>
  );
}
