// The words that name the user's system: one table, one row per platform. The back end says
// which platform it runs on (hardware.platform); without it the page keeps the macOS words.
import { createContext, useContext } from "react";
import type { HardwareInfo } from "./types";

export type Platform = "macos" | "linux";

export interface PlatformText {
  // The modifier key as hints show it: "⌘K" or "Ctrl+K".
  key: (letter: string) => string;
  openFolder: string;
  openFolderShort: string;
  // Where the models run: "en tu Mac", "en tu equipo".
  onYourComputer: string;
  yourComputer: string;
  // The footer line that says what runs the model.
  acceleration: (gpu: string | null) => string;
  loadTitle: string;
  // Who gets the memory back, and what the memory is called.
  system: string;
  memory: string;
  // The window's own buttons sit over the top left corner (macOS), so the header leaves room.
  windowButtonsInset: boolean;
}

export const PLATFORM_TEXT: Record<Platform, PlatformText> = {
  macos: {
    key: (letter) => `⌘${letter}`,
    openFolder: "Abrir carpeta en Finder",
    openFolderShort: "Abrir en Finder",
    onYourComputer: "en tu Mac",
    yourComputer: "tu Mac",
    acceleration: () => "Ejecución local con aceleración Apple Metal",
    loadTitle: "Subir este modelo a la memoria unificada Metal",
    system: "macOS",
    memory: "memoria unificada",
    windowButtonsInset: true,
  },
  linux: {
    key: (letter) => `Ctrl+${letter}`,
    openFolder: "Abrir carpeta",
    openFolderShort: "Abrir carpeta",
    onYourComputer: "en tu equipo",
    yourComputer: "tu equipo",
    acceleration: (gpu) =>
      gpu ? `Ejecución local con aceleración en ${gpu}` : "Ejecución local en el procesador",
    loadTitle: "Subir este modelo a la memoria",
    system: "el sistema",
    memory: "memoria",
    windowButtonsInset: false,
  },
};

export function platformOf(hardware: Pick<HardwareInfo, "platform"> | null | undefined): Platform {
  return hardware?.platform === "linux" ? "linux" : "macos";
}

// The graphics processor the back end reports using, when it reports one.
export function gpuOf(hardware: HardwareInfo | null | undefined): string | null {
  return hardware?.gpuName ?? null;
}

export const PlatformContext = createContext<{ text: PlatformText; gpu: string | null }>({
  text: PLATFORM_TEXT.macos,
  gpu: null,
});

export function usePlatformText() {
  return useContext(PlatformContext);
}
