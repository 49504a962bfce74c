// The model card of the models window and of the first-run screen, with the pieces the
// models window's disk rows share (load button, delete control).
import { PLACEMENT_TEXT } from "../lib/acceleration";
import { Download, HardDrive, Pause, Play, PowerOff, Sparkles, Trash2, TriangleAlert, X } from "lucide-react";
import type { ReactNode } from "react";
import { formatEta, formatGb } from "../lib/format";
import type { CatalogModel, DownloadMap, DownloadProgressEvent, EngineStatusSnapshot } from "../lib/types";
import { Spinner } from "./Spinner";

// What the page knows about one model beyond its catalog record.
export interface ModelRunState {
  download: DownloadProgressEvent | undefined;
  downloading: boolean;
  // Paused, or failed with a message that asks for "Reanudar": the card offers it.
  paused: boolean;
  inMemory: boolean;
  loading: boolean;
}

export function modelRunState(
  modelId: string,
  downloads: DownloadMap,
  engine: EngineStatusSnapshot | null,
): ModelRunState {
  const download = Object.hasOwn(downloads, modelId) ? downloads[modelId] : undefined;
  const named = engine !== null && engine.loadedModelId === modelId;
  return {
    download,
    downloading: download?.status === "downloading",
    paused:
      download?.status === "paused" ||
      (download?.status === "error" && (download.errorMessage ?? "").includes("Reanudar")),
    inMemory: named && (engine.status === "ready" || engine.status === "generating"),
    loading: named && engine.status === "loading",
  };
}

// "1.5 / 4.9 GB (30.5%)"
export function downloadAmountText(d: DownloadProgressEvent): string {
  return `${d.downloadedGb} / ${d.totalGb} GB (${d.progressPercent}%)`;
}

// "12.5 MB/s · 2 min 5 s", or the speed alone when there is no estimate.
export function downloadRateText(d: DownloadProgressEvent): string {
  const eta = formatEta(d.etaSeconds);
  return eta ? `${d.speedMbps} MB/s · ${eta}` : `${d.speedMbps} MB/s`;
}

const btn =
  "no-drag inline-flex items-center justify-center gap-1.5 rounded-xl font-medium transition-colors " +
  "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent-400 disabled:opacity-50";
const small = "px-3 py-1.5 text-xs";
const accentBtn = "bg-accent-600 text-white hover:bg-accent-700 disabled:hover:bg-accent-600";
const plainBtn = "border border-line text-ink hover:bg-hover";
const cancelBtn = `${plainBtn} hover:border-danger/40 hover:text-danger`;

function Chip({ className, children }: { className: string; children: ReactNode }) {
  return (
    <span
      className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px] leading-4 font-medium ${className}`}
    >
      {children}
    </span>
  );
}

const greyChip = "bg-slate-100 text-slate-600 dark:bg-white/8 dark:text-slate-300";

function ProgressBar({
  download,
  height,
  label,
}: {
  download: DownloadProgressEvent;
  height: number;
  label: string;
}) {
  const paused = download.status === "paused";
  const pct = Math.max(0, Math.min(100, download.progressPercent));
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={pct}
      className="w-full overflow-hidden rounded-full bg-slate-200 dark:bg-white/10"
      style={{ height }}
    >
      <div
        data-paused={paused || undefined}
        className={`h-full rounded-full transition-[width] duration-300 ease-out ${paused ? "bg-warn" : "bg-accent-600 dark:bg-accent-400"}`}
        style={{ width: `${pct}%` }}
      />
    </div>
  );
}

// The bar with its amount line and, at the right, the speed or the paused text.
function DownloadProgress(p: {
  name: string;
  download: DownloadProgressEvent;
  height: number;
  pausedText: string;
}) {
  const paused = p.download.status === "paused" || p.download.status === "error";
  return (
    <div className="space-y-1.5">
      <ProgressBar download={p.download} height={p.height} label={`Descarga de ${p.name}`} />
      <div className="flex items-center justify-between gap-2 font-mono text-[11px] text-ink-muted">
        <span>{downloadAmountText(p.download)}</span>
        <span className={paused ? "font-sans font-medium text-amber-800 dark:text-amber-400" : undefined}>
          {p.download.status === "error"
            ? "Descarga detenida"
            : paused
              ? p.pausedText
              : downloadRateText(p.download)}
        </span>
      </div>
    </div>
  );
}

interface TransferCallbacks {
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
}

function TransferButtons({ paused, cb, size }: { paused: boolean; cb: TransferCallbacks; size: string }) {
  return (
    <>
      {paused ? (
        <button type="button" onClick={cb.onResume} className={`${btn} ${size} ${accentBtn}`}>
          <Play aria-hidden size={14} />
          Reanudar
        </button>
      ) : (
        <button type="button" onClick={cb.onPause} className={`${btn} ${size} ${plainBtn}`}>
          <Pause aria-hidden size={14} />
          Pausar
        </button>
      )}
      <button type="button" onClick={cb.onCancel} className={`${btn} ${size} ${cancelBtn}`}>
        <X aria-hidden size={14} />
        Cancelar
      </button>
    </>
  );
}

// The confirmation of one model's deletion; the models window keeps one at a time.
export interface DeleteState {
  confirming: boolean;
  deleting: boolean;
  onAsk: () => void;
  onConfirm: () => void;
  onDismiss: () => void;
}

// "Eliminar del disco", then a red box with the question and its two answers.
export function DeleteControl(
  p: DeleteState & { question: string; confirmLabel: string; dismissLabel: string },
) {
  if (!p.confirming) {
    return (
      <button
        type="button"
        onClick={p.onAsk}
        className={`${btn} ${small} text-red-700 hover:bg-danger/10 dark:text-red-400`}
      >
        <Trash2 aria-hidden size={14} />
        Eliminar del disco
      </button>
    );
  }
  return (
    <div
      role="group"
      aria-label={p.question}
      className="inline-flex items-center gap-1.5 rounded-xl border border-danger/30 bg-danger/10 py-1 pr-1 pl-3 text-xs text-red-700 dark:text-red-400"
    >
      <span className="mr-1 font-medium">{p.question}</span>
      <button
        type="button"
        onClick={p.onConfirm}
        disabled={p.deleting}
        className={`${btn} bg-danger px-2.5 py-1 text-white hover:bg-red-700 disabled:hover:bg-danger`}
      >
        {p.confirmLabel}
      </button>
      <button type="button" onClick={p.onDismiss} className={`${btn} px-2.5 py-1 hover:bg-danger/10`}>
        {p.dismissLabel}
      </button>
    </div>
  );
}

// "Liberar de RAM" for the model in memory, otherwise "Cargar" ("Cargando..." while loading).
export function LoadButton(p: {
  inMemory: boolean;
  loading: boolean;
  onLoad: () => void;
  onUnload: () => void;
}) {
  if (p.inMemory) {
    return (
      <button
        type="button"
        onClick={p.onUnload}
        className={`${btn} ${small} bg-warn/15 text-amber-800 hover:bg-warn/25 dark:text-amber-400`}
      >
        <PowerOff aria-hidden size={14} />
        Liberar de RAM
      </button>
    );
  }
  return (
    <button
      type="button"
      onClick={p.onLoad}
      disabled={p.loading}
      className={`${btn} ${small} bg-emerald-700 text-white hover:bg-emerald-800 disabled:hover:bg-emerald-700`}
    >
      {p.loading ? <Spinner size={14} /> : <Play aria-hidden size={14} />}
      {p.loading ? "Cargando..." : "Cargar"}
    </button>
  );
}

interface CommonCardProps extends TransferCallbacks {
  model: CatalogModel;
  state: ModelRunState;
  onDownload: () => void;
}

export interface ManagerCardProps extends CommonCardProps {
  variant: "manager";
  onLoad: () => void;
  onUnload: () => void;
  remove: DeleteState;
}

export interface OnboardingCardProps extends CommonCardProps {
  variant: "onboarding";
  // A finished download is being loaded: no new download may start.
  busy: boolean;
}

export type ModelCardProps = ManagerCardProps | OnboardingCardProps;

// One catalog model. In the models window ("manager") it carries the memory chips and the
// load, unload and delete controls; on the first-run screen ("onboarding") the tags and
// one "Descargar y empezar".
export function ModelCard(props: ModelCardProps) {
  const { model, state } = props;
  const onboarding = props.variant === "onboarding";
  const transfer = state.downloading || state.paused ? state.download : undefined;

  const frame = model.recommended
    ? onboarding
      ? "border-accent-400 bg-accent-50/70 ring-4 ring-accent-500/10 dark:border-accent-400/60 dark:bg-accent-500/10 dark:ring-accent-400/10"
      : "border-accent-400 bg-accent-50/60 dark:border-accent-400/50 dark:bg-accent-500/10"
    : "border-line bg-card";

  const Heading = onboarding ? "h2" : "h3";
  return (
    <article
      aria-label={model.name}
      data-model-id={model.id}
      className={`flex flex-col rounded-2xl border p-4 ${frame}`}
    >
      <div className="flex flex-wrap items-center gap-1.5">
        <Chip className={greyChip}>{model.tier}</Chip>
        {model.recommended && (
          <Chip className="bg-accent-600 text-white dark:bg-accent-500">
            <Sparkles aria-hidden size={12} />
            Recomendado
          </Chip>
        )}
        {!onboarding && state.inMemory && (
          <Chip className="bg-ok/15 text-ok-text dark:text-emerald-400">En RAM</Chip>
        )}
        {!onboarding && model.placement && (
          <Chip className={greyChip}>{PLACEMENT_TEXT[model.placement]}</Chip>
        )}
        {!onboarding && !model.fitsHardware && (
          <Chip className="bg-warn/15 text-amber-800 dark:text-amber-400">
            <TriangleAlert aria-hidden size={12} />
            Supera RAM segura
          </Chip>
        )}
        <span
          className={`ml-auto font-mono text-[11px] text-ink-muted ${onboarding ? "rounded-md bg-slate-100 px-1.5 py-0.5 dark:bg-white/8" : ""}`}
        >
          {model.quantization}
        </span>
      </div>

      {/* Under the first-run screen's h1, or the models window's h2. */}
      <Heading className={`mt-2.5 font-semibold ${onboarding ? "text-base" : "text-sm"}`}>
        {model.name}
      </Heading>
      <p className="mt-1 text-xs leading-relaxed text-ink-muted">{model.description}</p>

      {props.variant === "onboarding" ? (
        <OnboardingBody {...props} transfer={transfer} />
      ) : (
        <ManagerBody {...props} transfer={transfer} />
      )}
    </article>
  );
}

function OnboardingBody(p: OnboardingCardProps & { transfer: DownloadProgressEvent | undefined }) {
  const { model, transfer } = p;
  return (
    <>
      {model.tags.length > 0 && (
        <ul aria-label="Etiquetas" className="mt-2.5 flex flex-wrap gap-1">
          {model.tags.map((t) => (
            <li key={t} className={`rounded-md px-1.5 py-0.5 text-[10px] font-medium ${greyChip}`}>
              {t}
            </li>
          ))}
        </ul>
      )}
      <div className="mt-auto pt-3">
        <div className="flex items-center justify-between gap-2 border-t border-line pt-3 text-xs text-ink-muted">
          <span className="inline-flex items-center gap-1.5">
            <HardDrive aria-hidden size={14} />
            {`Disco: ${formatGb(model.sizeBytes)}`}
          </span>
          <span>{`RAM aprox.: ~${model.estimatedRamGB} GB`}</span>
        </div>
        <DownloadFailure state={p.state} />
        {transfer ? (
          <div className="mt-3 space-y-3">
            <DownloadProgress
              name={model.name}
              download={transfer}
              height={8}
              pausedText="Descarga en pausa"
            />
            <div className="flex gap-2">
              <TransferButtons paused={p.state.paused} cb={p} size="flex-1 px-3 py-2 text-sm" />
            </div>
          </div>
        ) : (
          <button
            type="button"
            onClick={p.onDownload}
            disabled={p.busy}
            className={`${btn} mt-3 w-full px-4 py-2.5 text-sm ${
              model.recommended
                ? accentBtn
                : "bg-slate-900 text-white hover:bg-slate-800 disabled:hover:bg-slate-900 dark:bg-slate-100 dark:text-slate-900 dark:hover:bg-white"
            }`}
          >
            <Download aria-hidden size={16} />
            Descargar y empezar
          </button>
        )}
      </div>
    </>
  );
}

// A download that failed says why on its own card, where the person started it.
function DownloadFailure({ state }: { state: ModelRunState }) {
  const d = state.download;
  if (d?.status !== "error") return null;
  return (
    <p
      role="alert"
      className="mt-3 flex items-start gap-1.5 rounded-xl bg-red-50 px-3 py-2 text-xs text-red-700 dark:bg-red-950/60 dark:text-red-300"
    >
      <TriangleAlert aria-hidden size={14} className="mt-px shrink-0" />
      <span className="min-w-0 break-words">{d.errorMessage ?? "La descarga falló."}</span>
    </p>
  );
}

function ManagerBody(p: ManagerCardProps & { transfer: DownloadProgressEvent | undefined }) {
  const { model, state, transfer } = p;
  let buttons: ReactNode;
  if (state.downloading || state.paused) {
    buttons = <TransferButtons paused={state.paused} cb={p} size={small} />;
  } else if (!model.isDownloaded) {
    buttons = (
      <button type="button" onClick={p.onDownload} className={`${btn} ${small} ${accentBtn}`}>
        <Download aria-hidden size={14} />
        Descargar
      </button>
    );
  } else {
    buttons = (
      <>
        <LoadButton
          inMemory={state.inMemory}
          loading={state.loading}
          onLoad={p.onLoad}
          onUnload={p.onUnload}
        />
        <DeleteControl {...p.remove} question="¿Borrar archivo?" confirmLabel="Sí" dismissLabel="No" />
      </>
    );
  }
  return (
    <>
      {transfer && (
        <div className="mt-3">
          <DownloadProgress name={model.name} download={transfer} height={6} pausedText="En pausa" />
        </div>
      )}
      <DownloadFailure state={state} />
      <div className="mt-3 flex flex-wrap items-center justify-between gap-2 border-t border-line pt-3">
        <span className="font-mono text-[11px] text-ink-muted">
          {`Disco: ${formatGb(model.sizeBytes)} · RAM: ~${model.estimatedRamGB} GB`}
        </span>
        <div className="flex flex-wrap items-center gap-2">{buttons}</div>
      </div>
    </>
  );
}
