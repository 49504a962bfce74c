import { Download, Upload } from "lucide-react";
import { useRef, useState } from "react";
import { listen } from "../../lib/events";
import { choosesFileInPage, exportAllChats, importChats } from "../../lib/exchange";
import { formatCount } from "../../lib/format";
import { errorText } from "../../lib/transport";
import type { ImportProgressEvent } from "../../lib/types";
import { button } from "./styles";

type Phase =
  | { kind: "idle" }
  | { kind: "uploading"; sent: number; total: number }
  | { kind: "importing"; progress: ImportProgressEvent | null }
  | { kind: "done"; message: string }
  | { kind: "failed"; message: string };

// The bar's share: chats out of the file's count, or bytes where the file gives no count.
function progressOf(phase: Phase): { value: number; max: number; text: string } | null {
  if (phase.kind === "uploading") {
    const percent = phase.total > 0 ? Math.round((100 * phase.sent) / phase.total) : 0;
    return { value: phase.sent, max: Math.max(phase.total, 1), text: `Subiendo el archivo… ${percent} %` };
  }
  if (phase.kind !== "importing") return null;
  const p = phase.progress;
  if (!p) return { value: 0, max: 1, text: "Leyendo el archivo…" };
  if (p.chatsTotal !== null && p.chatsTotal > 0)
    return {
      value: p.chatsDone,
      max: p.chatsTotal,
      text: `Importando… ${formatCount(p.chatsDone)} de ${formatCount(p.chatsTotal)} chats`,
    };
  return {
    value: p.bytesDone,
    max: Math.max(p.bytesTotal, 1),
    text: `Importando… ${formatCount(p.chatsDone)} chats`,
  };
}

/** "Tus datos": every chat out as one JSON file, and chats in from an export. */
export function DataSection({ onImported }: { onImported: () => void }) {
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const fileInput = useRef<HTMLInputElement>(null);
  const busy = phase.kind === "uploading" || phase.kind === "importing";

  const runImport = async (file: File | null) => {
    setPhase(file ? { kind: "uploading", sent: 0, total: file.size } : { kind: "importing", progress: null });
    const stop = listen("import-progress", (progress) => setPhase({ kind: "importing", progress }));
    try {
      const summary = await importChats(file, (sent, total) =>
        setPhase(sent < total ? { kind: "uploading", sent, total } : { kind: "importing", progress: null }),
      );
      if (summary === null) {
        setPhase({ kind: "idle" });
        return;
      }
      setPhase({ kind: "done", message: summary.message });
      onImported();
    } catch (e) {
      setPhase({ kind: "failed", message: errorText(e) });
    } finally {
      stop();
    }
  };

  const runExport = async () => {
    try {
      const path = await exportAllChats();
      setPhase(
        path ? { kind: "done", message: `Se guardaron todos los chats en ${path}` } : { kind: "idle" },
      );
    } catch (e) {
      setPhase({ kind: "failed", message: errorText(e) });
    }
  };

  const bar = progressOf(phase);
  return (
    <>
      <p className="text-xs leading-relaxed text-ink-muted">
        Guarda todos tus chats en un archivo JSON, o trae chats de otra instalación de Tesmira o de la
        exportación de datos de otro servicio de chat (conversations.json o el .zip que lo contiene).
      </p>
      <div className="mt-3 flex flex-wrap gap-2">
        <button
          type="button"
          disabled={busy}
          onClick={() => void runExport()}
          className={`${button} border border-line hover:bg-hover`}
        >
          <Download aria-hidden size={14} />
          Exportar todos los chats…
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => (choosesFileInPage() ? fileInput.current?.click() : void runImport(null))}
          className={`${button} border border-line hover:bg-hover`}
        >
          <Upload aria-hidden size={14} />
          Importar chats…
        </button>
        <input
          ref={fileInput}
          type="file"
          hidden
          aria-label="Archivo de chats para importar"
          accept=".json,.zip,application/json,application/zip"
          onChange={(e) => {
            const file = e.currentTarget.files?.[0] ?? null;
            e.currentTarget.value = "";
            if (file) void runImport(file);
          }}
        />
      </div>
      {bar && (
        <div className="mt-3">
          <div
            role="progressbar"
            aria-label="Progreso de la importación"
            aria-valuemin={0}
            aria-valuemax={bar.max}
            aria-valuenow={bar.value}
            aria-valuetext={bar.text}
            className="h-1.5 overflow-hidden rounded-full bg-slate-200 dark:bg-white/10"
          >
            <div
              className="h-full rounded-full bg-accent-600 dark:bg-accent-400"
              style={{ width: `${Math.min(100, (100 * bar.value) / bar.max)}%` }}
            />
          </div>
          <p className="mt-1.5 text-[11px] text-ink-muted">{bar.text}</p>
        </div>
      )}
      {phase.kind === "done" && (
        <p role="status" className="mt-3 text-xs font-medium text-ink">
          {phase.message}
        </p>
      )}
      {phase.kind === "failed" && (
        <p role="alert" className="mt-3 text-xs leading-relaxed text-danger">
          {phase.message}
        </p>
      )}
    </>
  );
}
