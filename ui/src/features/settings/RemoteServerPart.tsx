import { Trash2 } from "lucide-react";
import { useEffect, useId, useState } from "react";
import {
  getRemoteServer,
  removeRemoteServerKey,
  setRemoteServerKey,
  testRemoteServer,
} from "../../lib/commands";
import { errorText } from "../../lib/transport";
import type { AppSettings, RemoteServerStatus } from "../../lib/types";
import { button } from "./styles";

const field =
  "w-full rounded-xl border border-line bg-surface px-3 py-2 font-mono text-xs text-ink focus:border-accent-400 focus:outline-none";

export const REMOTE_SERVER_NOTE =
  "Cualquier servidor compatible con la API de OpenAI sirve; por ejemplo, llama-server iniciado en otro equipo con --host 0.0.0.0. Sus modelos aparecen en el selector del chat, en «En otro equipo».";

interface Props {
  settings: AppSettings;
  onUpdateSettings: (settings: AppSettings) => Promise<void>;
}

type Outcome = { kind: "ok" | "error"; text: string } | null;

/** "Servidor remoto": its address, an optional key (never shown back), and "Probar conexión". */
export function RemoteServerPart({ settings, onUpdateSettings }: Props) {
  const ids = useId();
  const stored = settings.remoteServerUrl ?? "";
  const [url, setUrl] = useState(stored);
  const [key, setKey] = useState("");
  const [status, setStatus] = useState<RemoteServerStatus | null>(null);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [busy, setBusy] = useState(false);

  // The stored address, whenever the settings bring another one.
  const [shownStored, setShownStored] = useState(stored);
  if (shownStored !== stored) {
    setShownStored(stored);
    setUrl(stored);
  }
  useEffect(() => {
    getRemoteServer().then(setStatus, (e) => setOutcome({ kind: "error", text: errorText(e) }));
  }, []);

  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    setOutcome(null);
    try {
      setOutcome({ kind: "ok", text: await work() });
    } catch (e) {
      setOutcome({ kind: "error", text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  // The key first: storing the settings reads the server's models again, with it. Stored
  // even when the address is the same, for that reading.
  const save = () =>
    run(async () => {
      if (key.trim()) {
        setStatus(await setRemoteServerKey(key));
        setKey("");
      }
      await onUpdateSettings({ ...settings, remoteServerUrl: url });
      return "Guardado";
    });
  const probe = () => run(() => testRemoteServer(url, key.trim() ? key : undefined));
  const removeKey = () =>
    run(async () => {
      setStatus(await removeRemoteServerKey());
      await onUpdateSettings({ ...settings, remoteServerUrl: stored });
      return "Clave quitada";
    });

  const changed = url.trim() !== stored || key.trim() !== "";
  return (
    <div className="mt-2 space-y-3">
      <p className="text-xs leading-relaxed text-ink-muted">{REMOTE_SERVER_NOTE}</p>
      <div>
        <label htmlFor={`${ids}-url`} className="text-xs font-medium">
          Dirección
        </label>
        <input
          id={`${ids}-url`}
          type="url"
          inputMode="url"
          spellCheck={false}
          autoComplete="off"
          placeholder="http://192.168.1.20:8080"
          value={url}
          disabled={busy}
          onChange={(e) => setUrl(e.target.value)}
          className={`${field} mt-1.5`}
        />
      </div>
      <div>
        <label htmlFor={`${ids}-key`} className="text-xs font-medium">
          Clave (opcional)
        </label>
        <input
          id={`${ids}-key`}
          type="password"
          autoComplete="off"
          placeholder={status?.hasKey ? "Hay una clave guardada; escribe otra para cambiarla" : "Sin clave"}
          value={key}
          disabled={busy}
          onChange={(e) => setKey(e.target.value)}
          className={`${field} mt-1.5`}
        />
        {status?.hasKey && (
          <p className="mt-1.5 flex items-center gap-2 text-[11px] text-ink-muted">
            Clave guardada en este equipo.
            <button
              type="button"
              disabled={busy}
              onClick={() => void removeKey()}
              className={`${button} px-2! py-0.5! border border-line hover:bg-hover`}
            >
              <Trash2 aria-hidden size={12} />
              Quitar clave
            </button>
          </p>
        )}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <button
          type="button"
          disabled={busy || !url.trim()}
          onClick={() => void probe()}
          className={`${button} border border-line hover:bg-hover`}
        >
          Probar conexión
        </button>
        <button
          type="button"
          disabled={busy || !changed}
          onClick={() => void save()}
          className={`${button} bg-accent-600 text-white hover:bg-accent-700`}
        >
          Guardar
        </button>
      </div>
      {outcome?.kind === "ok" && (
        <p role="status" className="text-xs text-ok-text">
          {outcome.text}
        </p>
      )}
      {outcome?.kind === "error" && (
        <p role="alert" className="text-xs text-danger">
          {outcome.text}
        </p>
      )}
    </div>
  );
}
