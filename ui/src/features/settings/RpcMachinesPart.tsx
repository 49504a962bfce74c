import { Plus, ShieldAlert, Trash2 } from "lucide-react";
import { useId, useState, type FormEvent } from "react";
import { IconButton } from "../../components/IconButton";
import { probeRpcServer } from "../../lib/commands";
import { formatGb } from "../../lib/format";
import { errorText } from "../../lib/transport";
import type { RpcProbe } from "../../lib/types";
import { button } from "./styles";

export const RPC_WARNING =
  "Esta conexión no tiene contraseña ni cifrado: cualquiera en la red puede usar esos equipos. Úsala solo en una red de casa o de oficina de confianza.";

export interface RpcMachinesPartProps {
  entries: string[];
  // Stores the new list; rejects with the back end's Spanish text (the old list is kept).
  onSave: (entries: string[]) => Promise<void>;
}

type EntryState =
  { kind: "probing" } | { kind: "probed"; probe: RpcProbe } | { kind: "failed"; error: string };

// What "Probar" found, in a few words.
export function probeText(p: RpcProbe): string {
  if (!p.reachable) return p.error ?? "No responde.";
  const memory = `${formatGb(p.freeBytes)} libres de ${formatGb(p.totalBytes)}`;
  return p.inUse ? `En uso por el modelo cargado · ${memory}` : `Disponible · ${memory}`;
}

/** "Repartir el modelo entre equipos": the machines running rpc-server, each with "Probar". */
export function RpcMachinesPart({ entries, onSave }: RpcMachinesPartProps) {
  const ids = useId();
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [states, setStates] = useState<Record<string, EntryState>>({});

  const save = async (next: string[]) => {
    setBusy(true);
    try {
      await onSave(next);
      setError(null);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const add = async (e: FormEvent) => {
    e.preventDefault();
    const entry = typed.trim();
    if (await save([...entries, entry])) setTyped("");
  };

  const probe = async (entry: string) => {
    setStates((s) => ({ ...s, [entry]: { kind: "probing" } }));
    let next: EntryState;
    try {
      next = { kind: "probed", probe: await probeRpcServer(entry) };
    } catch (e) {
      next = { kind: "failed", error: errorText(e) };
    }
    setStates((s) => ({ ...s, [entry]: next }));
  };

  return (
    <section aria-labelledby={`${ids}-title`} className="space-y-3">
      <h4 id={`${ids}-title`} className="text-xs font-semibold text-ink">
        Repartir el modelo entre equipos
      </h4>
      <p className="text-xs leading-relaxed text-ink-muted">
        Las capas del modelo se reparten entre este equipo y otros que tengan en marcha rpc-server de
        llama.cpp, así caben modelos que no entran en uno solo. Se aplica la próxima vez que cargues un
        modelo.
      </p>
      <p
        data-testid="rpc-warning"
        className="flex gap-2 rounded-xl border border-amber-300 bg-amber-50 px-3 py-2 text-xs leading-relaxed text-amber-900 dark:border-amber-500/40 dark:bg-amber-500/10 dark:text-amber-200"
      >
        <ShieldAlert aria-hidden size={16} className="mt-0.5 shrink-0" />
        <span>{RPC_WARNING}</span>
      </p>

      {entries.length > 0 && (
        <ul aria-labelledby={`${ids}-title`} className="divide-y divide-line rounded-xl border border-line">
          {entries.map((entry) => {
            const state = states[entry];
            const failed = state?.kind === "failed" || (state?.kind === "probed" && !state.probe.reachable);
            return (
              <li key={entry} className="flex items-center gap-2 px-3 py-2">
                <div className="min-w-0 flex-1">
                  <div className="truncate font-mono text-xs">{entry}</div>
                  <div
                    role="status"
                    aria-label={`Estado de ${entry}`}
                    className={`mt-0.5 text-[11px] ${failed ? "text-danger dark:text-red-300" : "text-ink-muted"}`}
                  >
                    {!state
                      ? "Sin probar"
                      : state.kind === "probing"
                        ? "Probando…"
                        : state.kind === "failed"
                          ? state.error
                          : probeText(state.probe)}
                  </div>
                </div>
                <button
                  type="button"
                  aria-label={`Probar ${entry}`}
                  disabled={state?.kind === "probing"}
                  onClick={() => void probe(entry)}
                  className={`${button} border border-line hover:bg-hover`}
                >
                  Probar
                </button>
                <IconButton
                  label={`Quitar ${entry}`}
                  disabled={busy}
                  onClick={() => void save(entries.filter((e) => e !== entry))}
                >
                  <Trash2 aria-hidden size={14} />
                </IconButton>
              </li>
            );
          })}
        </ul>
      )}

      <form onSubmit={(e) => void add(e)}>
        <label htmlFor={`${ids}-entry`} className="text-xs font-medium">
          Equipo con rpc-server
        </label>
        <div className="mt-1.5 flex items-center gap-2">
          <input
            id={`${ids}-entry`}
            value={typed}
            disabled={busy}
            placeholder="192.168.1.20:50052"
            aria-invalid={error !== null}
            aria-describedby={error ? `${ids}-hint ${ids}-error` : `${ids}-hint`}
            onChange={(e) => setTyped(e.target.value)}
            className="min-w-0 flex-1 rounded-xl border border-line bg-surface px-3 py-2 font-mono text-xs text-ink focus:border-accent-400 focus:outline-none"
          />
          <button
            type="submit"
            disabled={busy || typed.trim() === ""}
            className={`${button} bg-accent-600 text-white hover:bg-accent-700`}
          >
            <Plus aria-hidden size={14} />
            Añadir
          </button>
        </div>
        <p id={`${ids}-hint`} className="mt-1.5 text-[11px] text-ink-muted">
          Escribe equipo:puerto, por ejemplo 192.168.1.20:50052.
        </p>
        {error && (
          <p id={`${ids}-error`} role="alert" className="mt-1.5 text-xs text-danger dark:text-red-300">
            {error}
          </p>
        )}
      </form>
    </section>
  );
}
