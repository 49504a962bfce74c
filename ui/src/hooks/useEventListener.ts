import { useEffect } from "react";

/** Listens on the document, in the capture phase, while `listener` is not null. */
export function useEventListener<K extends keyof DocumentEventMap>(
  type: K,
  listener: ((e: DocumentEventMap[K]) => void) | null,
) {
  useEffect(() => {
    if (!listener) return;
    document.addEventListener(type, listener, true);
    return () => document.removeEventListener(type, listener, true);
  }, [type, listener]);
}
