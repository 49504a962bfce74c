// The words that name the user's system: one table, one row per platform. The back end says
// which platform it runs on (hardware.os); without it the page keeps the macOS words. The line
// that says what runs the model is lib/acceleration.ts's, as it also follows the engine.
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
  loadTitle: string;
  // Who gets the memory back, and what the memory is called.
  system: string;
  memory: string;
  // The window's own buttons sit over the top left corner (macOS), so the header leaves room.
  windowButtonsInset: boolean;
  // The unsupported machine's screen: what is needed, and why when the back end gives no reason.
  unsupportedTitle: string;
  unsupportedReason: string;
}

export const PLATFORM_TEXT: Record<Platform, PlatformText> = {
  macos: {
    key: (letter) => `⌘${letter}`,
    openFolder: "Abrir carpeta en Finder",
    openFolderShort: "Abrir en Finder",
    onYourComputer: "en tu Mac",
    yourComputer: "tu Mac",
    loadTitle: "Subir este modelo a la memoria unificada Metal",
    system: "macOS",
    memory: "memoria unificada",
    windowButtonsInset: true,
    unsupportedTitle: "Se requiere un Mac con Apple Silicon",
    unsupportedReason:
      "Esta aplicación está diseñada exclusivamente para chips de la serie M (M1, M2, M3, M4 o superior) con aceleración Metal y memoria unificada.",
  },
  linux: {
    key: (letter) => `Ctrl+${letter}`,
    openFolder: "Abrir carpeta",
    openFolderShort: "Abrir carpeta",
    onYourComputer: "en tu equipo",
    yourComputer: "tu equipo",
    loadTitle: "Subir este modelo a la memoria",
    system: "el sistema",
    memory: "memoria",
    windowButtonsInset: false,
    unsupportedTitle: "Se requiere un procesador de 64 bits",
    unsupportedReason: "Tesmira requiere un procesador de 64 bits (x86_64 o ARM64).",
  },
};

export function platformOf(hardware: Pick<HardwareInfo, "os"> | null | undefined): Platform {
  return hardware?.os === "linux" ? "linux" : "macos";
}

export const PlatformContext = createContext<{ text: PlatformText }>({ text: PLATFORM_TEXT.macos });

export function usePlatformText() {
  return useContext(PlatformContext);
}
