import { useCallback, useEffect, useLayoutEffect, useRef } from "react";

/** A function whose identity never changes but which always runs the latest `fn`. */
export function useStableCallback<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const ref = useRef(fn);
  useLayoutEffect(() => {
    ref.current = fn;
  });
  return useCallback((...args: A) => ref.current(...args), []);
}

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
