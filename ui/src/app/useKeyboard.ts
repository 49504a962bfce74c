// The keyboard table (see keyDecision), on the window.
import { useEffect, type RefObject } from "react";
import type { EngineStatusSnapshot } from "../lib/types";
import { keyDecision } from "./logic";

interface Keyboard {
  onboardingRef: RefObject<boolean>;
  engineRef: RefObject<EngineStatusSnapshot | null>;
  chats: RefObject<{ isSending: boolean }>;
  windows: RefObject<{ isModelsOpen: boolean; isSettingsOpen: boolean }>;
  closeModels: () => void;
  toggleModels: () => void;
  closeSettings: () => void;
  startNewChat: () => void;
  stopGeneration: () => void;
}

export function useKeyboard(k: Keyboard) {
  const { onboardingRef, engineRef, chats, windows } = k;
  const { closeModels, toggleModels, closeSettings, startNewChat, stopGeneration } = k;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const engineStatus = engineRef.current?.status;
      const decision = keyDecision(e, {
        showOnboarding: onboardingRef.current,
        isBusy: engineStatus === "generating" || chats.current.isSending,
        isModelsOpen: windows.current.isModelsOpen,
        isSettingsOpen: windows.current.isSettingsOpen,
      });
      if (decision.preventDefault) e.preventDefault();
      switch (decision.action) {
        case "newChat":
          closeModels();
          closeSettings();
          startNewChat();
          break;
        case "toggleModels":
          closeSettings();
          toggleModels();
          break;
        case "stopGeneration":
          stopGeneration();
          break;
        case "closeModels":
          closeModels();
          break;
        case "closeSettings":
          closeSettings();
          break;
        default:
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [
    onboardingRef,
    engineRef,
    chats,
    windows,
    closeModels,
    toggleModels,
    closeSettings,
    startNewChat,
    stopGeneration,
  ]);
}
