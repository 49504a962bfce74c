// "Deshacer" after an action that loses something. The page holds the action back: it shows
// its result at once and runs the command only when the undo window has passed, so a page
// closed meanwhile loses nothing (the command never ran). One action waits at a time; a new
// one runs the waiting one first.
import { useCallback, useEffect, useRef, useState } from "react";

export const UNDO_MS = 6000;

export interface UndoOffer {
  // What the toast says ("Chat eliminado").
  text: string;
  // The held-back command; its failure reaches `onError`.
  commit: () => Promise<void>;
  // Puts the page back as it was before the action.
  undo: () => void | Promise<void>;
}

export function useUndo(onError: (e: unknown) => void, windowMs = UNDO_MS) {
  const [offer, setOffer] = useState<UndoOffer | null>(null);
  const pending = useRef<{ offer: UndoOffer; timer: ReturnType<typeof setTimeout> } | null>(null);

  const settle = useCallback(
    (run: "commit" | "undo") => {
      const p = pending.current;
      if (!p) return;
      clearTimeout(p.timer);
      pending.current = null;
      setOffer(null);
      Promise.resolve()
        .then(() => (run === "commit" ? p.offer.commit() : p.offer.undo()))
        .catch(onError);
    },
    [onError],
  );

  const hold = useCallback(
    (next: UndoOffer) => {
      settle("commit");
      pending.current = { offer: next, timer: setTimeout(() => settle("commit"), windowMs) };
      setOffer(next);
    },
    [settle, windowMs],
  );
  const undo = useCallback(() => settle("undo"), [settle]);
  // The page going away (tests, hot reload) drops the timer; nothing runs then.
  useEffect(() => () => clearTimeout(pending.current?.timer), []);

  return { offer, hold, undo };
}

export type Undo = ReturnType<typeof useUndo>;
