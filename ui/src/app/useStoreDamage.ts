// A store found damaged after start: said in a notice of its own that stays until it is
// repaired (every save fails meanwhile), with the repair's result after it.
import { useCallback, useEffect, useState } from "react";
import * as api from "../lib/commands";
import { errorText } from "./logic";
import { listen } from "../lib/events";

export interface StoreDamage {
  damage: string | null;
  repairing: boolean;
  // The repair's one line, or why it failed.
  outcome: { text: string; failed: boolean } | null;
  repair: () => void;
  dismiss: () => void;
}

export function useStoreDamage(onRepaired: () => void): StoreDamage {
  const [damage, setDamage] = useState<string | null>(null);
  const [repairing, setRepairing] = useState(false);
  const [outcome, setOutcome] = useState<StoreDamage["outcome"]>(null);
  useEffect(() => {
    // The check runs a little after start: a page already open hears the event, one opened
    // later asks.
    const stop = listen("store-damaged", (e) => setDamage(e.message));
    void api.getStoreDamage().then(
      (d) => d && setDamage(d),
      () => {},
    );
    return stop;
  }, []);
  const repair = useCallback(() => {
    setRepairing(true);
    setOutcome(null);
    api
      .repairStore()
      .then(
        (line) => {
          setDamage(null);
          setOutcome({ text: line, failed: false });
          onRepaired();
        },
        (e: unknown) => setOutcome({ text: errorText(e), failed: true }),
      )
      .finally(() => setRepairing(false));
  }, [onRepaired]);
  const dismiss = useCallback(() => setOutcome(null), []);
  return { damage, repairing, outcome, repair, dismiss };
}
