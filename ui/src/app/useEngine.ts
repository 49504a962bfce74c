// The engine's last status, and the commands that act on the loaded model.
import { useCallback, useRef, useState } from "react";
import * as api from "../lib/commands";
import type { EngineStatusSnapshot } from "../lib/types";

const ignore = () => {};

interface Needs {
  setErrorMsg: (message: string) => void;
  showError: (e: unknown) => void;
  // The model the engine loads becomes the chosen one.
  setSelectedModelId: (id: string) => void;
}

export function useEngine({ setErrorMsg, showError, setSelectedModelId }: Needs) {
  const [engine, setEngineState] = useState<EngineStatusSnapshot | null>(null);
  // Always current, for the keyboard handler.
  const engineRef = useRef<EngineStatusSnapshot | null>(null);
  const setEngine = useCallback((snapshot: EngineStatusSnapshot) => {
    engineRef.current = snapshot;
    setEngineState(snapshot);
  }, []);
  const onEngineStatus = useCallback(
    (s: EngineStatusSnapshot) => {
      setEngine(s);
      if (s.loadedModelId) setSelectedModelId(s.loadedModelId);
      if (s.errorMessage) setErrorMsg(s.errorMessage);
    },
    [setEngine, setSelectedModelId, setErrorMsg],
  );
  const unloadModel = useCallback(() => {
    api.unloadModel().catch(showError);
  }, [showError]);
  const stopGeneration = useCallback(() => {
    api.stopGeneration().catch(ignore);
  }, []);
  return { engine, engineRef, setEngine, onEngineStatus, unloadModel, stopGeneration };
}
