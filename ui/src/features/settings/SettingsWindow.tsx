// Placeholder until the settings window lands; the props are the ones AppRoot hands it.
import { Dialog } from "../../components/Dialog";
import type { AppSettings, DiskSpaceInfo } from "../../lib/types";

export interface SettingsWindowProps {
  isOpen: boolean;
  onClose: () => void;
  settings: AppSettings;
  disk: DiskSpaceInfo | null;
  onUpdateSettings: (settings: AppSettings) => Promise<void>;
  onPickFolder: () => void;
  onOpenFinder: () => void;
  onResetSettings: () => Promise<void>;
}

export function SettingsWindow(props: SettingsWindowProps) {
  if (!props.isOpen) return null;
  return (
    <Dialog title="Ajustes" className="w-[560px] p-6">
      <h2 className="text-lg font-semibold">Ajustes</h2>
      <button type="button" onClick={props.onClose}>
        Cerrar
      </button>
    </Dialog>
  );
}
