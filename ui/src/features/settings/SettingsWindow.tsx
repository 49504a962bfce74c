import {
  ChevronDown,
  ChevronRight,
  Clock,
  Database,
  ExternalLink,
  FolderOpen,
  Network,
  Plug,
  RotateCcw,
  SlidersHorizontal,
  X,
} from "lucide-react";
import { useId, useState, type ReactNode } from "react";
import { Dialog } from "../../components/Dialog";
import { IconButton } from "../../components/IconButton";
import { formatCount } from "../../lib/format";
import type { AppSettings, DiskSpaceInfo, EngineStatusSnapshot } from "../../lib/types";
import { ApiServerSection } from "./ApiServerSection";
import { DataSection } from "./DataSection";
import { OtherMachinesSection } from "./OtherMachinesSection";
import { RpcMachinesPart } from "./RpcMachinesPart";
import { FolderPathField } from "../../components/FolderPathField";
import { AUTO_UNLOAD_OPTIONS, CONTEXT_OPTIONS, useSettingsCopy } from "./settingsCopy";
import { button } from "./styles";
import { usePlatformText } from "../../lib/platformText";

export interface SettingsWindowProps {
  isOpen: boolean;
  onClose: () => void;
  settings: AppSettings;
  // The loaded model's server, for the context it really runs with.
  engine?: EngineStatusSnapshot | null;
  disk: DiskSpaceInfo | null;
  // Resolves once the back end has answered; the stored record comes back as `settings`.
  onUpdateSettings: (settings: AppSettings) => Promise<void>;
  onPickFolder: () => void;
  onOpenFinder: () => void;
  onResetSettings: () => Promise<void>;
  // Chats came in: the lists are read again.
  onImported: () => void;
  // Browser mode: the folder is typed (there is no folder dialog); a refusal rejects.
  onSetFolderPath?: (path: string) => Promise<void>;
  // The app's errors and undo toast while this window is open.
  notices?: ReactNode;
}

const field =
  "w-full rounded-xl border border-line bg-surface px-3 py-2 text-sm text-ink focus:border-accent-400 focus:outline-none";

// The keys that move a range input.
const SLIDER_KEYS = new Set([
  "ArrowLeft",
  "ArrowRight",
  "ArrowUp",
  "ArrowDown",
  "Home",
  "End",
  "PageUp",
  "PageDown",
]);
// The loaded model was trained with less context than the setting asks: the server runs
// with the model's own, and says so.
export function trainedNote(engine: EngineStatusSnapshot | null, setting: number): string | null {
  const trained = engine?.trainedContextLength ?? null;
  if (trained === null || trained >= setting || !engine?.loadedModelName) return null;
  const used = engine.contextLength ?? trained;
  return `${engine.loadedModelName} se entrenó con un contexto de ${formatCount(trained)} tokens: se usan ${formatCount(used)} en lugar de ${formatCount(setting)}.`;
}

// Stays mounted while closed, so the advanced section keeps its state between openings.
export function SettingsWindow(props: SettingsWindowProps) {
  const platform = usePlatformText().text;
  const { copy, edit, save, reset, saving } = useSettingsCopy(
    props.settings,
    props.onUpdateSettings,
    props.onResetSettings,
  );
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const ids = useId();

  if (!props.isOpen) return null;

  const saveTemperature = (value: string) => void save({ ...copy, temperature: Number(value) });

  return (
    <Dialog title="Ajustes" className="w-full max-w-xl">
      <div className="flex max-h-[86vh] flex-col">
        <header className="flex items-start justify-between gap-4 px-6 pt-5 pb-4">
          <div>
            <h2 className="text-lg font-semibold">Ajustes</h2>
            <p className="mt-0.5 text-xs text-ink-muted">
              {`Almacenamiento, ${platform.memory} y comportamiento del motor`}
            </p>
          </div>
          <IconButton label="Cerrar" onClick={props.onClose}>
            <X aria-hidden size={18} />
          </IconButton>
        </header>
        {props.notices}

        <div className="min-h-0 flex-1 space-y-6 overflow-y-auto px-6 pb-6">
          <Section
            id={`${ids}-folder`}
            icon={<FolderOpen aria-hidden size={14} />}
            title="Carpeta de modelos GGUF"
          >
            <div className="rounded-xl border border-line bg-slate-50 px-3 py-2 font-mono text-xs break-all dark:bg-white/5">
              {copy.modelsDir}
            </div>
            {props.disk && (
              <p className="mt-2 text-xs text-ink-muted">
                Espacio disponible: <b className="font-semibold text-ink">{`${props.disk.availableGb} GB`}</b>
                {` de ${props.disk.totalGb} GB`}
              </p>
            )}
            {props.onSetFolderPath ? (
              <FolderPathField
                key={copy.modelsDir}
                current={copy.modelsDir}
                onSet={props.onSetFolderPath}
                buttonClass={button}
                fieldClass={field}
              />
            ) : null}
            <div className="mt-3 flex flex-wrap gap-2">
              {!props.onSetFolderPath && (
                <button
                  type="button"
                  onClick={props.onPickFolder}
                  className={`${button} bg-accent-600 text-white hover:bg-accent-700`}
                >
                  Cambiar carpeta...
                </button>
              )}
              <button
                type="button"
                onClick={props.onOpenFinder}
                className={`${button} border border-line hover:bg-hover`}
              >
                <ExternalLink aria-hidden size={14} />
                {platform.openFolderShort}
              </button>
            </div>
          </Section>

          <Section
            id={`${ids}-unload`}
            icon={<Clock aria-hidden size={14} />}
            title="Auto-liberación de RAM por inactividad"
          >
            <p className="text-xs leading-relaxed text-ink-muted">
              Si dejas de chatear, Tesmira cerrará el motor automáticamente para devolver toda la memoria a
              {platform.system} y lo recargará cuando envíes otro mensaje.
            </p>
            <div role="group" aria-labelledby={`${ids}-unload`} className="mt-3 grid grid-cols-4 gap-2">
              {AUTO_UNLOAD_OPTIONS.map((o) => {
                const active = copy.autoUnloadMinutes === o.minutes;
                return (
                  <button
                    key={o.minutes}
                    type="button"
                    aria-pressed={active}
                    onClick={() => void save({ ...copy, autoUnloadMinutes: o.minutes })}
                    className={`${button} py-2 ${
                      active
                        ? "bg-accent-600 text-white dark:bg-accent-500"
                        : "border border-line text-ink hover:bg-hover"
                    }`}
                  >
                    {o.label}
                  </button>
                );
              })}
            </div>
          </Section>

          <Section id={`${ids}-data`} icon={<Database aria-hidden size={14} />} title="Tus datos">
            <DataSection onImported={props.onImported} />
          </Section>

          <Section
            id={`${ids}-api`}
            icon={<Plug aria-hidden size={14} />}
            title="Servidor para otras aplicaciones"
          >
            <ApiServerSection />
          </Section>

          <Section id={`${ids}-machines`} icon={<Network aria-hidden size={14} />} title="Otros equipos">
            <OtherMachinesSection settings={props.settings} onUpdateSettings={props.onUpdateSettings}>
              <RpcMachinesPart
                entries={props.settings.rpcServers ?? []}
                onSave={(rpcServers) => props.onUpdateSettings({ ...props.settings, rpcServers })}
              />
            </OtherMachinesSection>
          </Section>

          <section className="rounded-2xl border border-line">
            <button
              type="button"
              aria-expanded={advancedOpen}
              aria-controls={`${ids}-advanced`}
              onClick={() => setAdvancedOpen((open) => !open)}
              className="flex w-full items-center gap-2 rounded-2xl px-4 py-3 text-sm font-medium hover:bg-hover"
            >
              <SlidersHorizontal aria-hidden size={16} className="text-ink-muted" />
              <span className="flex-1 text-left">Parámetros avanzados</span>
              {advancedOpen ? <ChevronDown aria-hidden size={16} /> : <ChevronRight aria-hidden size={16} />}
            </button>
            {advancedOpen && (
              <div id={`${ids}-advanced`} className="space-y-5 border-t border-line px-4 py-4">
                <div>
                  <label htmlFor={`${ids}-prompt`} className="text-xs font-medium">
                    System Prompt global (opcional)
                  </label>
                  <textarea
                    id={`${ids}-prompt`}
                    rows={3}
                    value={copy.systemPrompt}
                    placeholder="Vacío por defecto (sin instrucciones ocultas ni moderación añadida por la app)..."
                    onChange={(e) => edit({ systemPrompt: e.target.value })}
                    onBlur={() => void save(copy)}
                    className={`${field} mt-1.5 resize-none`}
                  />
                </div>

                <div>
                  <div className="flex items-center justify-between">
                    <label htmlFor={`${ids}-temp`} className="text-xs font-medium">
                      Temperatura (creatividad)
                    </label>
                    <span className="font-mono text-xs text-ink-muted">{copy.temperature.toFixed(2)}</span>
                  </div>
                  {/* Dragging changes only the copy; releasing the pointer or a key saves it. */}
                  <input
                    id={`${ids}-temp`}
                    type="range"
                    min={0}
                    max={1.5}
                    step={0.05}
                    value={copy.temperature}
                    onChange={(e) => edit({ temperature: Number(e.target.value) })}
                    onPointerUp={(e) => saveTemperature(e.currentTarget.value)}
                    onTouchEnd={(e) => saveTemperature(e.currentTarget.value)}
                    onKeyUp={(e) => {
                      if (SLIDER_KEYS.has(e.key)) saveTemperature(e.currentTarget.value);
                    }}
                    className="mt-2 w-full rounded-full accent-accent-600 outline-none focus-visible:outline-2 focus-visible:outline-solid focus-visible:outline-offset-4 focus-visible:outline-accent-400 dark:accent-accent-400"
                  />
                  <div className="mt-1 flex justify-between text-[10px] text-ink-muted">
                    <span>0.0 (Preciso)</span>
                    <span>0.7 (Equilibrado)</span>
                    <span>1.5 (Muy creativo)</span>
                  </div>
                </div>

                <div>
                  <label htmlFor={`${ids}-ctx`} className="text-xs font-medium">
                    Tamaño de ventana de contexto
                  </label>
                  <select
                    id={`${ids}-ctx`}
                    value={copy.contextLength}
                    onChange={(e) => void save({ ...copy, contextLength: Number(e.target.value) })}
                    className={`${field} mt-1.5`}
                  >
                    {/* A stored value outside the list still shows as itself. */}
                    {!CONTEXT_OPTIONS.some((o) => o.tokens === copy.contextLength) && (
                      <option value={copy.contextLength}>{`${copy.contextLength} tokens`}</option>
                    )}
                    {CONTEXT_OPTIONS.map((o) => (
                      <option key={o.tokens} value={o.tokens}>
                        {o.label}
                      </option>
                    ))}
                  </select>
                  <p className="mt-1.5 text-[11px] text-ink-muted">
                    Se aplica la próxima vez que cargues un modelo en RAM.
                  </p>
                  {trainedNote(props.engine ?? null, copy.contextLength) && (
                    <p role="note" className="mt-1.5 text-[11px] text-amber-700 dark:text-amber-400">
                      {trainedNote(props.engine ?? null, copy.contextLength)}
                    </p>
                  )}
                </div>

                <div>
                  <label htmlFor={`${ids}-accel`} className="text-xs font-medium">
                    Aceleración
                  </label>
                  <select
                    id={`${ids}-accel`}
                    value={copy.acceleration ?? "auto"}
                    onChange={(e) =>
                      void save({
                        ...copy,
                        acceleration: e.target.value === "processor" ? "processor" : "auto",
                      })
                    }
                    className={`${field} mt-1.5`}
                  >
                    <option value="auto">Automática</option>
                    <option value="processor">Solo procesador</option>
                  </select>
                  <p className="mt-1.5 text-[11px] text-ink-muted">
                    Automática usa la GPU cuando el equipo tiene una. Se aplica la próxima vez que cargues un
                    modelo.
                  </p>
                </div>

                <div className="flex items-center justify-between border-t border-line pt-3">
                  <button
                    type="button"
                    onClick={() => void reset()}
                    className="inline-flex items-center gap-1.5 rounded-lg text-xs text-ink-muted transition-colors hover:text-danger"
                  >
                    <RotateCcw aria-hidden size={14} />
                    Restaurar valores por defecto
                  </button>
                  {saving && <span className="text-[11px] text-ink-muted">Guardado</span>}
                </div>
              </div>
            )}
          </section>
        </div>
      </div>
    </Dialog>
  );
}

function Section({
  id,
  icon,
  title,
  children,
}: {
  id: string;
  icon: ReactNode;
  title: string;
  children: ReactNode;
}) {
  return (
    <section aria-labelledby={id}>
      <h3
        id={id}
        className="mb-2 flex items-center gap-1.5 text-[11px] font-semibold tracking-wide text-ink-muted uppercase"
      >
        {icon}
        {title}
      </h3>
      {children}
    </section>
  );
}
