import { gpuLabel } from "../../lib/acceleration";
import { Cpu, ExternalLink, HardDrive, X } from "lucide-react";
import { useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Dialog } from "../../components/Dialog";
import { IconButton } from "../../components/IconButton";
import {
  DeleteControl,
  LoadButton,
  ModelCard,
  modelRunState,
  type DeleteState,
} from "../../components/ModelCard";
import { focusWasLost } from "../../lib/layout";
import { usePlatformText } from "../../lib/platformText";
import type {
  CatalogModel,
  DiskSpaceInfo,
  DownloadMap,
  EngineStatusSnapshot,
  HardwareInfo,
  LocalModelInfo,
} from "../../lib/types";

export interface ModelsWindowProps {
  isOpen: boolean;
  onClose: () => void;
  hardware: HardwareInfo | null;
  disk: DiskSpaceInfo | null;
  recommendedModels: CatalogModel[];
  fullCatalog: CatalogModel[];
  localModels: LocalModelInfo[];
  downloads: DownloadMap;
  engine: EngineStatusSnapshot | null;
  onStartDownload: (modelId: string) => void;
  onPauseDownload: (modelId: string) => void;
  onResumeDownload: (modelId: string) => void;
  onCancelDownload: (modelId: string) => void;
  onLoadModel: (modelId: string) => void;
  onUnloadModel: () => void;
  // Resolves when done, also after a failure (the caller reports it).
  onDeleteModel: (modelId: string) => Promise<void>;
  onOpenFinder: () => void;
  // The app's errors and undo toast while this window is open.
  notices?: ReactNode;
}

type Tab = "recommended" | "disk" | "catalog";
const TAB_ORDER: Tab[] = ["recommended", "disk", "catalog"];

// The window stays mounted while closed (it draws nothing then), so the current tab and a
// pending confirmation are as the user left them when it opens again.
export function ModelsWindow(props: ModelsWindowProps) {
  const platform = usePlatformText().text;
  const [tab, setTab] = useState<Tab>("recommended");
  const [confirmingId, setConfirmingId] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const ids = useId();
  const tabRefs = useRef<Partial<Record<Tab, HTMLButtonElement | null>>>({});

  if (!props.isOpen) return null;

  const confirmDelete = async (modelId: string) => {
    setDeleting(true);
    try {
      await props.onDeleteModel(modelId);
    } finally {
      setConfirmingId(null);
      setDeleting(false);
      // The row and its question are gone: the focus goes back to the tab.
      requestAnimationFrame(() => {
        if (focusWasLost()) tabRefs.current[tab]?.focus();
      });
    }
  };

  // One confirmation at a time across cards and rows: asking on another model moves it there.
  const remove = (modelId: string): DeleteState => ({
    confirming: confirmingId === modelId,
    deleting,
    onAsk: () => setConfirmingId(modelId),
    onConfirm: () => void confirmDelete(modelId),
    onDismiss: () => setConfirmingId(null),
  });

  const labels: Record<Tab, string> = {
    recommended: `Adaptados a ${platform.yourComputer} (4)`,
    disk: `En disco (${props.localModels.length})`,
    catalog: `Catálogo completo (${props.fullCatalog.length})`,
  };

  const onTabKey = (e: KeyboardEvent) => {
    const i = TAB_ORDER.indexOf(tab);
    const next =
      e.key === "ArrowRight"
        ? TAB_ORDER[(i + 1) % 3]
        : e.key === "ArrowLeft"
          ? TAB_ORDER[(i + 2) % 3]
          : e.key === "Home"
            ? TAB_ORDER[0]
            : e.key === "End"
              ? TAB_ORDER[2]
              : null;
    if (!next) return;
    e.preventDefault();
    setTab(next);
    tabRefs.current[next]?.focus();
  };

  const card = (m: CatalogModel) => (
    <ModelCard
      key={m.id}
      variant="manager"
      model={m}
      state={modelRunState(m.id, props.downloads, props.engine)}
      onDownload={() => props.onStartDownload(m.id)}
      onPause={() => props.onPauseDownload(m.id)}
      onResume={() => props.onResumeDownload(m.id)}
      onCancel={() => props.onCancelDownload(m.id)}
      onLoad={() => props.onLoadModel(m.id)}
      onUnload={props.onUnloadModel}
      remove={remove(m.id)}
    />
  );

  return (
    <Dialog title="Gestor de modelos" className="w-full max-w-3xl">
      {/* One height for every tab, so that the tab bar stays under the pointer. */}
      <div className="flex h-[min(86vh,46rem)] flex-col">
        <header className="flex items-start justify-between gap-4 px-6 pt-5 pb-4">
          <div className="min-w-0">
            <h2 className="text-lg font-semibold">Gestor de modelos</h2>
            <p className="mt-1 flex flex-wrap items-center gap-x-4 gap-y-1 text-xs text-ink-muted">
              {props.hardware && (
                <span className="inline-flex items-center gap-1">
                  <Cpu aria-hidden size={13} />
                  {`Presupuesto seguro: ${props.hardware.safeRamBudgetGb} GB RAM`}
                </span>
              )}
              {props.hardware?.gpus?.[0] && <span>{gpuLabel(props.hardware.gpus[0])}</span>}
              {props.disk && (
                <span className="inline-flex items-center gap-1">
                  <HardDrive aria-hidden size={13} />
                  {`${props.disk.availableGb} GB libres en disco`}
                </span>
              )}
            </p>
          </div>
          <div className="flex shrink-0 items-center gap-1.5">
            <button
              type="button"
              onClick={props.onOpenFinder}
              className="inline-flex items-center gap-1.5 rounded-xl border border-line px-3 py-1.5 text-xs font-medium hover:bg-hover"
            >
              <ExternalLink aria-hidden size={14} />
              {platform.openFolder}
            </button>
            <IconButton label="Cerrar" onClick={props.onClose}>
              <X aria-hidden size={18} />
            </IconButton>
          </div>
        </header>
        {props.notices}

        <div role="tablist" aria-label="Modelos" className="flex gap-6 border-b border-line px-6">
          {TAB_ORDER.map((t) => {
            const selected = t === tab;
            return (
              <button
                key={t}
                ref={(el) => {
                  tabRefs.current[t] = el;
                }}
                type="button"
                role="tab"
                id={`${ids}-${t}`}
                aria-selected={selected}
                aria-controls={`${ids}-panel`}
                tabIndex={selected ? 0 : -1}
                onClick={() => setTab(t)}
                onKeyDown={onTabKey}
                className={`-mb-px border-b-2 py-2.5 text-sm font-medium transition-colors ${
                  selected
                    ? "border-accent-600 text-accent-fg dark:border-accent-400"
                    : "border-transparent text-ink-muted hover:text-ink"
                }`}
              >
                {labels[t]}
              </button>
            );
          })}
        </div>

        <div
          role="tabpanel"
          id={`${ids}-panel`}
          aria-labelledby={`${ids}-${tab}`}
          className="min-h-0 flex-1 space-y-3 overflow-y-auto px-6 py-4"
        >
          {tab === "recommended" && props.recommendedModels.map(card)}
          {tab === "catalog" && props.fullCatalog.map(card)}
          {tab === "disk" &&
            (props.localModels.length === 0 ? (
              <p className="py-12 text-center text-sm text-ink-muted">
                Aún no tienes archivos .gguf descargados en tu carpeta de modelos.
              </p>
            ) : (
              <ul className="space-y-2">
                {props.localModels.map((m) => (
                  <LocalModelRow
                    key={m.modelId}
                    model={m}
                    engine={props.engine}
                    onLoad={() => props.onLoadModel(m.modelId)}
                    onUnload={props.onUnloadModel}
                    remove={remove(m.modelId)}
                  />
                ))}
              </ul>
            ))}
        </div>
      </div>
    </Dialog>
  );
}

function LocalModelRow(p: {
  model: LocalModelInfo;
  engine: EngineStatusSnapshot | null;
  onLoad: () => void;
  onUnload: () => void;
  remove: DeleteState;
}) {
  const { model } = p;
  const state = modelRunState(model.modelId, {}, p.engine);
  return (
    <li
      aria-label={model.name}
      className="flex flex-wrap items-center gap-3 rounded-2xl border border-line bg-card px-4 py-3"
    >
      <span
        aria-hidden
        className={`size-2 shrink-0 rounded-full ${state.inMemory ? "bg-ok" : "bg-slate-300 dark:bg-slate-600"}`}
      />
      <div className="min-w-48 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span className="truncate text-sm font-medium">{model.name}</span>
          <span className="shrink-0 rounded-md bg-slate-100 px-1.5 py-0.5 font-mono text-[10px] text-slate-600 dark:bg-white/8 dark:text-slate-300">
            {model.quantization}
          </span>
        </div>
        {/* A long file name is cut; the size stays in view. */}
        <p className="mt-0.5 flex min-w-0 font-mono text-[11px] text-ink-muted">
          <span className="truncate">{model.filename}</span>
          <span className="shrink-0 whitespace-pre">{` · ${model.sizeGb} GB en disco`}</span>
        </p>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <LoadButton
          inMemory={state.inMemory}
          loading={state.loading}
          onLoad={p.onLoad}
          onUnload={p.onUnload}
        />
        <DeleteControl
          {...p.remove}
          question={`¿Eliminar ${model.sizeGb} GB?`}
          confirmLabel="Confirmar"
          dismissLabel="Cancelar"
        />
      </div>
    </li>
  );
}
