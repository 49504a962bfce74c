import { Cpu, Folder, ShieldCheck, TriangleAlert, X } from "lucide-react";
import { useState } from "react";
import { FolderPathField } from "../../components/FolderPathField";
import { Logo } from "../../components/Logo";
import { ModelCard, modelRunState } from "../../components/ModelCard";
import { Spinner } from "../../components/Spinner";
import { shortenHomePath } from "../../lib/format";
import type { AppSettings, CatalogModel, DiskSpaceInfo, DownloadMap, HardwareInfo } from "../../lib/types";
import { PLATFORM_TEXT, platformOf, usePlatformText } from "../../lib/platformText";

export interface OnboardingScreenProps {
  hardware: HardwareInfo | null;
  models: CatalogModel[];
  settings: AppSettings | null;
  disk: DiskSpaceInfo | null;
  downloads: DownloadMap;
  isAutoEntering: boolean;
  autoLoadingName: string | null;
  errorMsg: string | null;
  onDismissError: () => void;
  onSelectDownload: (modelId: string) => void;
  onPauseDownload: (modelId: string) => void;
  onResumeDownload: (modelId: string) => void;
  onCancelDownload: (modelId: string) => void;
  onChangeFolder: () => void;
  // Browser mode: "Cambiar carpeta..." opens a field to type the folder in (no folder dialog).
  onSetFolderPath?: (path: string) => Promise<void>;
}

// The product's wordmark: the serif list, normal weight, letters drawn 0.02 em closer.
const wordmark = "font-serif font-normal tracking-[-0.02em]";

export function OnboardingScreen(props: OnboardingScreenProps) {
  if (props.hardware && !props.hardware.isCompatible) return <Unsupported hardware={props.hardware} />;
  return <Supported {...props} />;
}

function Unsupported({ hardware }: { hardware: HardwareInfo }) {
  const platform = PLATFORM_TEXT[platformOf(hardware)];
  return (
    <main className="flex h-full min-h-screen flex-col bg-surface">
      <div className="drag-region h-12 shrink-0" />
      <div className="flex flex-1 items-center justify-center px-6 pb-12">
        <section
          aria-labelledby="unsupported-title"
          className="w-full max-w-md rounded-3xl border border-line bg-card p-8 text-center shadow-sm"
        >
          <Logo size={64} alt="Tesmira" className="mx-auto" />
          <p className={`mt-2 text-2xl ${wordmark}`}>tesmira</p>
          <p className="mt-5 inline-flex items-center gap-1.5 rounded-full bg-amber-500/15 px-3 py-1 text-xs font-medium text-amber-800 dark:text-amber-400">
            <TriangleAlert aria-hidden size={14} />
            Hardware no compatible
          </p>
          <h1 id="unsupported-title" className="mt-4 text-lg font-semibold">
            {platform.unsupportedTitle}
          </h1>
          <p className="mt-2 text-sm leading-relaxed text-ink-muted">
            {hardware.incompatibilityReason ?? platform.unsupportedReason}
          </p>
          <p className="mt-4 font-mono text-xs text-ink-muted">
            {`Detectado: ${hardware.chipName} (${hardware.architecture})`}
          </p>
        </section>
      </div>
    </main>
  );
}

const typedFolderButton =
  "inline-flex items-center justify-center rounded-xl px-3 py-1.5 text-xs font-medium " +
  "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent-400";
const typedFolderField =
  "w-full rounded-xl border border-line bg-surface px-3 py-2 text-ink focus:border-accent-400 focus:outline-none";

function Supported(p: OnboardingScreenProps) {
  const platform = usePlatformText().text;
  const folder = p.settings ? shortenHomePath(p.settings.modelsDir, p.hardware?.homeDir) : "~/Modelos";
  const [typing, setTyping] = useState(false);
  return (
    <main className="flex h-full min-h-screen flex-col overflow-y-auto bg-surface">
      <div className="drag-region h-11 shrink-0" />
      <div className="mx-auto flex w-full max-w-4xl flex-1 flex-col px-6 pb-6">
        <header className="flex flex-col items-center text-center">
          {p.hardware && (
            <p className="mb-5 inline-flex items-center gap-1.5 rounded-full border border-line bg-card px-3 py-1 text-xs text-ink-muted">
              <Cpu aria-hidden size={14} />
              {`Detectado: ${p.hardware.displayLabel}`}
            </p>
          )}
          <Logo size={80} alt="Logo Tesmira" className="size-20 sm:size-24" />
          <h1 className={`mt-2 text-[30px] sm:text-[38px] ${wordmark}`}>tesmira</h1>
          <p className="mt-3 max-w-xl text-sm leading-relaxed text-ink-muted">
            Elige un modelo abierto adaptado a la memoria de {platform.yourComputer}. Se descargará una sola
            vez y funcionará en privado, sin conexión ni filtros añadidos.
          </p>
        </header>

        {p.errorMsg && (
          <div
            role="alert"
            className="mt-6 flex items-start gap-2 rounded-xl border border-red-200 bg-red-50 px-4 py-3 text-sm text-red-700 dark:border-red-500/30 dark:bg-red-500/10 dark:text-red-300"
          >
            <TriangleAlert aria-hidden size={16} className="mt-0.5 shrink-0" />
            <p className="flex-1 break-words">{p.errorMsg}</p>
            <button
              type="button"
              onClick={p.onDismissError}
              aria-label="Cerrar aviso"
              title="Cerrar aviso"
              className="rounded-md p-0.5 hover:bg-red-100 dark:hover:bg-red-500/20"
            >
              <X aria-hidden size={16} />
            </button>
          </div>
        )}

        {p.isAutoEntering && (
          <div
            role="status"
            className="mt-6 flex items-center gap-2 rounded-xl border border-blue-200 bg-blue-50 px-4 py-3 text-sm text-blue-800 dark:border-blue-400/30 dark:bg-blue-500/10 dark:text-blue-200"
          >
            <Spinner size={16} />
            {`Cargando ${p.autoLoadingName ?? "el modelo"} en ${platform.memory} para abrir el chat...`}
          </div>
        )}

        <div className="mt-6 grid grid-cols-1 gap-4 md:grid-cols-2">
          {p.models.map((m) => (
            <ModelCard
              key={m.id}
              variant="onboarding"
              model={m}
              state={modelRunState(m.id, p.downloads, null)}
              busy={p.isAutoEntering}
              onDownload={() => p.onSelectDownload(m.id)}
              onPause={() => p.onPauseDownload(m.id)}
              onResume={() => p.onResumeDownload(m.id)}
              onCancel={() => p.onCancelDownload(m.id)}
            />
          ))}
        </div>

        <footer className="mt-8 flex flex-col gap-3 border-t border-line pt-4 text-xs text-ink-muted sm:flex-row sm:items-center sm:justify-between">
          <p className="inline-flex items-center gap-1.5">
            <ShieldCheck aria-hidden size={14} className="text-ok-text dark:text-ok" />
            100% local {platform.onYourComputer} · Sin telemetría ni cuentas
          </p>
          <p className="inline-flex flex-wrap items-center gap-1.5">
            <Folder aria-hidden size={14} />
            <span>
              Guardar modelos en: <b className="font-mono font-semibold text-ink">{folder}</b>
              {p.disk && ` (${p.disk.availableGb} GB libres)`}
            </span>
            <button
              type="button"
              onClick={p.onSetFolderPath ? () => setTyping((on) => !on) : p.onChangeFolder}
              aria-expanded={p.onSetFolderPath ? typing : undefined}
              className="font-medium no-drag text-accent-fg underline-offset-2 hover:underline"
            >
              Cambiar carpeta...
            </button>
          </p>
        </footer>
        {p.onSetFolderPath && typing && (
          <FolderPathField
            key={p.settings?.modelsDir}
            current={p.settings?.modelsDir ?? ""}
            onSet={p.onSetFolderPath}
            buttonClass={typedFolderButton}
            fieldClass={typedFolderField}
          />
        )}
      </div>
    </main>
  );
}
