import { Copy, Eye, EyeOff, RefreshCw } from "lucide-react";
import { useEffect, useId, useState } from "react";
import { getApiServer, regenerateApiServerKey, setApiServer } from "../../lib/commands";
import { errorText } from "../../lib/transport";
import type { ApiServerStatus } from "../../lib/types";
import { useCopyFlag } from "../../lib/useCopyFlag";
import { button } from "./styles";

const box =
  "min-w-0 flex-1 truncate rounded-xl border border-line bg-slate-50 px-3 py-2 font-mono text-xs dark:bg-white/5";

export const API_SERVER_NOTE =
  "Solo los programas que tengan la clave pueden usarlo, y solo desde este equipo.";

/** "Servidor para otras aplicaciones": the switch, its address and its key. */
export function ApiServerSection() {
  const ids = useId();
  const [status, setStatus] = useState<ApiServerStatus | null>(null);
  const [port, setPort] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [shown, setShown] = useState(false);
  const [addressCopied, copyAddress] = useCopyFlag();
  const [keyCopied, copyKey] = useCopyFlag();

  const take = (s: ApiServerStatus) => {
    setStatus(s);
    setPort(String(s.port));
    setError(s.error);
  };
  useEffect(() => {
    getApiServer().then(take, (e) => setError(errorText(e)));
  }, []);

  const run = async (work: () => Promise<ApiServerStatus>) => {
    setBusy(true);
    try {
      take(await work());
    } catch (e) {
      setError(errorText(e));
      // The switch shows what runs, whatever was asked.
      getApiServer().then(
        (s) => setStatus(s),
        () => {},
      );
    } finally {
      setBusy(false);
    }
  };

  if (!status) return error ? <p className="text-xs text-danger">{error}</p> : null;
  const wanted = Number(port);
  const portChanged = port !== "" && wanted !== status.port;

  return (
    <div className="space-y-3">
      <div className="flex items-center justify-between gap-4">
        <p id={`${ids}-label`} className="text-xs leading-relaxed text-ink-muted">
          Deja que tu editor, tus scripts y otras herramientas usen el modelo cargado, con el formato de la
          API de OpenAI.
        </p>
        <button
          type="button"
          role="switch"
          aria-checked={status.running}
          aria-label="Servidor para otras aplicaciones"
          aria-describedby={`${ids}-label`}
          disabled={busy}
          onClick={() => void run(() => setApiServer(!status.running, portChanged ? wanted : undefined))}
          className={`relative h-6 w-11 shrink-0 rounded-full transition-colors focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent-400 disabled:opacity-50 ${
            status.running ? "bg-accent-600 dark:bg-accent-500" : "bg-slate-300 dark:bg-slate-600"
          }`}
        >
          <span
            aria-hidden
            className={`absolute top-0.5 left-0.5 size-5 rounded-full bg-white shadow transition-transform ${
              status.running ? "translate-x-5" : ""
            }`}
          />
        </button>
      </div>

      <div>
        <label htmlFor={`${ids}-port`} className="text-xs font-medium">
          Puerto
        </label>
        <div className="mt-1.5 flex items-center gap-2">
          <input
            id={`${ids}-port`}
            inputMode="numeric"
            value={port}
            disabled={busy}
            onChange={(e) => setPort(e.target.value.replace(/\D/g, "").slice(0, 5))}
            className="w-24 rounded-xl border border-line bg-surface px-3 py-2 font-mono text-xs text-ink focus:border-accent-400 focus:outline-none"
          />
          {portChanged && (
            <button
              type="button"
              disabled={busy}
              onClick={() => void run(() => setApiServer(status.running, wanted))}
              className={`${button} border border-line hover:bg-hover`}
            >
              Usar este puerto
            </button>
          )}
        </div>
      </div>

      <div>
        <span className="text-xs font-medium">Dirección</span>
        <div className="mt-1.5 flex items-center gap-2">
          <code className={box} data-testid="api-address">
            {status.address}
          </code>
          <button
            type="button"
            onClick={() => copyAddress(status.address)}
            className={`${button} border border-line hover:bg-hover`}
          >
            <Copy aria-hidden size={14} />
            {addressCopied ? "Copiada" : "Copiar"}
          </button>
        </div>
      </div>

      <div>
        <span className="text-xs font-medium">Clave</span>
        <code
          className={`mt-1.5 block rounded-xl border border-line bg-slate-50 px-3 py-2 font-mono text-xs dark:bg-white/5 ${
            shown ? "break-all" : "truncate"
          }`}
          data-testid="api-key"
        >
          {shown ? status.key : "•".repeat(24)}
        </code>
        <div className="mt-2 flex flex-wrap items-center gap-2">
          <button
            type="button"
            aria-pressed={shown}
            onClick={() => setShown((s) => !s)}
            className={`${button} border border-line hover:bg-hover`}
          >
            {shown ? <EyeOff aria-hidden size={14} /> : <Eye aria-hidden size={14} />}
            {shown ? "Ocultar" : "Mostrar"}
          </button>
          <button
            type="button"
            onClick={() => copyKey(status.key)}
            className={`${button} border border-line hover:bg-hover`}
          >
            <Copy aria-hidden size={14} />
            {keyCopied ? "Copiada" : "Copiar"}
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => void run(regenerateApiServerKey)}
            className={`${button} border border-line hover:bg-hover`}
          >
            <RefreshCw aria-hidden size={14} />
            Generar otra clave
          </button>
        </div>
      </div>

      <p className="text-[11px] text-ink-muted">{API_SERVER_NOTE}</p>
      {error && (
        <p role="alert" className="text-xs text-danger">
          {error}
        </p>
      )}
    </div>
  );
}
