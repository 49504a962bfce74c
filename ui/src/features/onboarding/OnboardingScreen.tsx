// Placeholder until the first-run screen lands; the props are the ones AppRoot hands it.
import type { AppSettings, CatalogModel, DiskSpaceInfo, DownloadMap, HardwareInfo } from "../../lib/types";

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
}

export function OnboardingScreen(props: OnboardingScreenProps) {
  return (
    <main className="flex h-full flex-col items-center justify-center bg-surface">
      <h1 className="font-serif text-3xl">tesmira</h1>
      <ul>
        {props.models.map((m) => (
          <li key={m.id}>
            <button type="button" onClick={() => props.onSelectDownload(m.id)}>
              {m.name}
            </button>
          </li>
        ))}
      </ul>
      {props.errorMsg && <p role="alert">{props.errorMsg}</p>}
    </main>
  );
}
