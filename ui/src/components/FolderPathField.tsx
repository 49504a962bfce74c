import { useId, useState, type FormEvent } from "react";
import { errorText } from "../lib/transport";

// Browser mode has no folder dialog: the models folder is typed ("/…" or "~/…") and checked by the
// back end as a picked one is. A refusal shows under the field and keeps what was typed.
export function FolderPathField({
  current,
  onSet,
  buttonClass,
  fieldClass,
}: {
  current: string;
  onSet: (path: string) => Promise<void>;
  buttonClass: string;
  fieldClass: string;
}) {
  const [path, setPath] = useState(current);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ids = useId();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await onSet(path);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form onSubmit={(e) => void submit(e)} className="mt-3">
      <label htmlFor={`${ids}-path`} className="text-xs font-medium">
        Ruta de la carpeta
      </label>
      <div className="mt-1.5 flex gap-2">
        <input
          id={`${ids}-path`}
          type="text"
          value={path}
          onChange={(e) => setPath(e.target.value)}
          aria-invalid={error !== null}
          aria-describedby={error ? `${ids}-error` : undefined}
          spellCheck={false}
          className={`${fieldClass} font-mono text-xs`}
        />
        <button
          type="submit"
          disabled={busy || path.trim() === ""}
          className={`${buttonClass} shrink-0 bg-accent-600 text-white hover:bg-accent-700 disabled:opacity-50`}
        >
          Usar esta carpeta
        </button>
      </div>
      {error && (
        <p id={`${ids}-error`} role="alert" className="mt-1.5 text-xs text-danger dark:text-red-300">
          {error}
        </p>
      )}
    </form>
  );
}
