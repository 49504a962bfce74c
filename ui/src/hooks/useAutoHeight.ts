import { useLayoutEffect, type RefObject } from "react";

// A text box as tall as its text, up to `maxPx` (then it scrolls), measured before paint.
export function useAutoHeight(box: RefObject<HTMLTextAreaElement | null>, text: string, maxPx: number) {
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, maxPx)}px`;
  }, [box, text, maxPx]);
}
