import { useCallback, useRef, useState } from "react";
import type { AppSettings } from "../../lib/types";

export const AUTO_UNLOAD_OPTIONS: readonly { label: string; minutes: number }[] = [
  { label: "5 min", minutes: 5 },
  { label: "15 min", minutes: 15 },
  { label: "30 min", minutes: 30 },
  { label: "Nunca", minutes: 0 },
];

export const CONTEXT_OPTIONS: readonly { label: string; tokens: number }[] = [
  { label: "2.048 tokens (Ligero)", tokens: 2048 },
  { label: "4.096 tokens (Equilibrado)", tokens: 4096 },
  { label: "8.192 tokens (Amplio)", tokens: 8192 },
  { label: "16.384 tokens (Extenso)", tokens: 16384 },
  { label: "32.768 tokens (Máximo)", tokens: 32768 },
];

/**
 * The window's editable copy of the settings. Edits change only the copy; a save sends the
 * whole copy. Whatever record the caller stores afterwards (the back end may correct values)
 * arrives as a new `settings` and replaces the copy; a failed save leaves the edits in place.
 */
export function useSettingsCopy(
  settings: AppSettings,
  onUpdate: (next: AppSettings) => Promise<void>,
  onReset: () => Promise<void> | void,
) {
  const [source, setSource] = useState(settings);
  const [copy, setCopy] = useState(settings);
  if (source !== settings) {
    setSource(settings);
    setCopy(settings);
  }

  const pending = useRef(0);
  const [saving, setSaving] = useState(false);
  const track = useCallback(async (work: () => Promise<void> | void) => {
    pending.current += 1;
    setSaving(true);
    try {
      await work();
    } catch {
      // Not shown: the copy keeps the edited values until the settings change.
    } finally {
      pending.current -= 1;
      if (pending.current === 0) setSaving(false);
    }
  }, []);

  const edit = useCallback((patch: Partial<AppSettings>) => setCopy((c) => ({ ...c, ...patch })), []);

  const save = useCallback(
    (next: AppSettings) => {
      setCopy(next);
      return track(() => onUpdate(next));
    },
    [onUpdate, track],
  );

  const reset = useCallback(() => track(onReset), [onReset, track]);

  return { copy, edit, save, reset, saving };
}
