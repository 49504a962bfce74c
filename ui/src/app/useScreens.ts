// What is on screen: the first-run screen or the main layout, the sidebar, the two windows,
// and the composer's focus requests.
import { useCallback, useEffect, useRef, useState } from "react";
import { useLatest } from "../hooks/useLatest";
import { NARROW_QUERY } from "../lib/layout";

const narrowNow = () => typeof matchMedia !== "undefined" && matchMedia(NARROW_QUERY).matches;

export function useScreens() {
  const [sidebarOpen, setSidebarOpen] = useState(() => !narrowNow());
  // Crossing the width hides the sidebar as it becomes an overlay and shows it beside the chat.
  useEffect(() => {
    if (typeof matchMedia === "undefined") return;
    const query = matchMedia(NARROW_QUERY);
    const onChange = () => setSidebarOpen(!query.matches);
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);
  const [isModelsOpen, setIsModelsOpen] = useState(false);
  const [isSettingsOpen, setIsSettingsOpen] = useState(false);
  const [showOnboarding, setShowOnboardingState] = useState(false);
  const [inputFocusTrigger, setInputFocusTrigger] = useState(0);
  // Always current, for handlers that run while a command is awaited.
  const onboardingRef = useRef(false);
  const windows = useLatest({ isModelsOpen, isSettingsOpen });

  const setShowOnboarding = useCallback((on: boolean) => {
    onboardingRef.current = on;
    setShowOnboardingState(on);
  }, []);
  const focusInput = useCallback(() => setInputFocusTrigger((n) => n + 1), []);
  const toggleSidebar = useCallback(() => setSidebarOpen((open) => !open), []);
  const openModels = useCallback(() => setIsModelsOpen(true), []);
  const closeModels = useCallback(() => setIsModelsOpen(false), []);
  const toggleModels = useCallback(() => setIsModelsOpen((open) => !open), []);
  const openSettings = useCallback(() => setIsSettingsOpen(true), []);
  const closeSettings = useCallback(() => setIsSettingsOpen(false), []);

  return {
    sidebarOpen,
    isModelsOpen,
    isSettingsOpen,
    showOnboarding,
    inputFocusTrigger,
    onboardingRef,
    windows,
    setShowOnboarding,
    focusInput,
    toggleSidebar,
    openModels,
    closeModels,
    toggleModels,
    openSettings,
    closeSettings,
  };
}
