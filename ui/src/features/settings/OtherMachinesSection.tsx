import type { ReactNode } from "react";
import type { AppSettings } from "../../lib/types";
import { RemoteServerPart } from "./RemoteServerPart";

export interface OtherMachinesSectionProps {
  settings: AppSettings;
  // Resolves once the back end has stored the record; a refusal rejects with its text.
  onUpdateSettings: (settings: AppSettings) => Promise<void>;
  // Further parts about other machines, each a component of its own, drawn below.
  children?: ReactNode;
}

const heading = "text-xs font-semibold text-ink";

/** "Otros equipos": models that run on another machine of the person's network. */
export function OtherMachinesSection({ settings, onUpdateSettings, children }: OtherMachinesSectionProps) {
  return (
    <div className="space-y-5">
      <div>
        <h4 className={heading}>Servidor remoto</h4>
        <RemoteServerPart settings={settings} onUpdateSettings={onUpdateSettings} />
      </div>
      {children}
    </div>
  );
}
