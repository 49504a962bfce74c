// Placeholder until the models window lands; the props are the ones AppRoot hands it.
import { Dialog } from "../../components/Dialog";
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
  onDeleteModel: (modelId: string) => Promise<void>;
  onOpenFinder: () => void;
}

export function ModelsWindow(props: ModelsWindowProps) {
  if (!props.isOpen) return null;
  return (
    <Dialog title="Gestor de modelos" className="w-[720px] p-6">
      <h2 className="text-lg font-semibold">Gestor de modelos</h2>
      <button type="button" onClick={props.onClose}>
        Cerrar
      </button>
    </Dialog>
  );
}
