import { useCallback, useEffect, useRef, useState } from "react";

export const COPIED_MS = 1800;

// Writes text to the clipboard and runs onCopied once the write succeeded; a refused write
// (or no clipboard) changes nothing.
export function writeClipboard(text: string, onCopied: () => void): void {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (!clipboard) return;
  clipboard.writeText(text).then(onCopied, () => {});
}

// Writes text to the clipboard; on success the flag is up for COPIED_MS. A refused write
// changes nothing.
export function useCopyFlag(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = useCallback((text: string) => {
    writeClipboard(text, () => {
      if (timer.current) clearTimeout(timer.current);
      setCopied(true);
      timer.current = setTimeout(() => {
        timer.current = null;
        setCopied(false);
      }, COPIED_MS);
    });
  }, []);

  return [copied, copy];
}
