// Models and downloads: the machine, the settings, the catalog, the models on disk, the
// downloads in progress and the model chosen for the next message.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLatest } from "../hooks/useLatest";
import * as api from "../lib/commands";
import type {
  AppSettings,
  CatalogModel,
  DiskSpaceInfo,
  DownloadMap,
  DownloadProgressEvent,
  HardwareInfo,
  LocalModelInfo,
  RemoteModel,
} from "../lib/types";
import { failedDownload, keepSelectedModel, withOrWithout } from "./logic";
import type { useErrorBanner } from "./useErrorBanner";
import type { useScreens } from "./useScreens";
import type { Undo } from "./useUndo";

const ignore = () => {};

type Banner = Pick<ReturnType<typeof useErrorBanner>, "setErrorMsg" | "showError">;
type Screens = Pick<
  ReturnType<typeof useScreens>,
  "onboardingRef" | "setShowOnboarding" | "focusInput" | "windows" | "isModelsOpen"
>;

export function useModels(
  { setErrorMsg, showError }: Banner,
  screens: Screens,
  { hold, undo }: Pick<Undo, "hold" | "undo">,
) {
  const { onboardingRef, setShowOnboarding, focusInput, windows } = screens;
  const [hardware, setHardware] = useState<HardwareInfo | null>(null);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [disk, setDisk] = useState<DiskSpaceInfo | null>(null);
  const [recommendedModels, setRecommendedModels] = useState<CatalogModel[]>([]);
  const [fullCatalog, setFullCatalog] = useState<CatalogModel[]>([]);
  const [localModels, setLocalModels] = useState<LocalModelInfo[]>([]);
  // The server on another machine's models; none while it is not set or does not answer.
  const [remoteModels, setRemoteModels] = useState<RemoteModel[]>([]);
  const [downloads, setDownloads] = useState<DownloadMap>({});
  // Downloads whose cancelling waits for its undo window: shown as cancelled already.
  const [cancelling, setCancelling] = useState<ReadonlySet<string>>(() => new Set());
  const [selectedModelId, setSelectedModelId] = useState<string | null>(null);
  const [isAutoEntering, setIsAutoEntering] = useState(false);
  const [autoLoadingName, setAutoLoadingName] = useState<string | null>(null);
  // The model the first-run screen started downloading, which opens the chat once it is in.
  const pendingOnboardingModelIdRef = useRef<string | null>(null);

  // Apart from the local lists: a server a network away must not hold them back.
  const refreshRemote = useCallback(() => {
    api.listRemoteModels().then(
      (list) => setRemoteModels(list.models),
      () => setRemoteModels([]),
    );
  }, []);
  useEffect(refreshRemote, [refreshRemote]);

  const refreshModels = useCallback(async () => {
    refreshRemote();
    const [recommended, full, local, space] = await Promise.all([
      api.getRecommendedModels(),
      api.getFullCatalog(),
      api.listLocalModels(),
      api.getDiskSpaceInfo(),
    ]);
    setRecommendedModels(recommended);
    setFullCatalog(full);
    setLocalModels(local);
    setDisk(space);
    setSelectedModelId((current) => keepSelectedModel(current, local));
    return { recommended, local };
  }, [refreshRemote]);

  // The first finished download of a new user: load it, remember it, open the chat.
  const autoEnter = useCallback(
    async (modelId: string, filename: string, recommended: CatalogModel[]) => {
      pendingOnboardingModelIdRef.current = null;
      setAutoLoadingName(recommended.find((m) => m.id === modelId)?.name ?? filename);
      setIsAutoEntering(true);
      try {
        await api.loadModel(modelId);
        const current = await api.getSettings();
        const saved = await api.updateSettings({
          ...current,
          onboardingCompleted: true,
          activeModelId: modelId,
        });
        setSettings(saved);
        setShowOnboarding(false);
        focusInput();
      } catch (e) {
        showError(e);
        setShowOnboarding(false);
      } finally {
        setIsAutoEntering(false);
        setAutoLoadingName(null);
      }
    },
    [setShowOnboarding, focusInput, showError],
  );

  const onDownloadProgress = useCallback(
    (p: DownloadProgressEvent) => {
      setDownloads((d) => ({ ...d, [p.modelId]: p }));
      // The card tells it where cards show (the models window, the first-run screen);
      // elsewhere the banner does.
      if (p.errorMessage && !windows.current.isModelsOpen && !onboardingRef.current)
        setErrorMsg(p.errorMessage);
      if (p.status === "cancelled") refreshModels().catch(ignore);
      if (p.status === "completed") {
        void (async () => {
          let recommended: CatalogModel[] = [];
          try {
            recommended = (await refreshModels()).recommended;
          } catch {
            // The lists stay as they were; the model is on disk all the same.
          }
          setSelectedModelId(p.modelId);
          if (onboardingRef.current || pendingOnboardingModelIdRef.current === p.modelId)
            await autoEnter(p.modelId, p.filename, recommended);
        })();
      }
    },
    [autoEnter, refreshModels, setErrorMsg, onboardingRef, windows],
  );

  // A new models folder is in the settings: its models are listed, and the first-run
  // screen gives way when it holds any.
  const folderChanged = useCallback(
    async (changed: AppSettings) => {
      setSettings(changed);
      const { local } = await refreshModels();
      if (onboardingRef.current && local.length > 0) {
        setSelectedModelId(local[0].modelId);
        setShowOnboarding(false);
      }
    },
    [refreshModels, setShowOnboarding, onboardingRef],
  );
  const pickFolder = useCallback(async () => {
    setErrorMsg(null);
    try {
      const picked = await api.pickModelsFolder();
      if (picked) await folderChanged(picked);
    } catch (e) {
      showError(e);
    }
  }, [folderChanged, showError, setErrorMsg]);
  const pickFolderLater = useCallback(() => void pickFolder(), [pickFolder]);
  // A typed folder: a refusal reaches the caller, which shows it beside the field.
  const setFolderPath = useCallback(
    async (path: string) => folderChanged(await api.setModelsFolder(path)),
    [folderChanged],
  );
  // A .gguf came or went while the app runs (the back end watches the folder).
  const rescanModels = useCallback(() => void refreshModels().catch(ignore), [refreshModels]);
  // The models window looks at the folder again each time it opens.
  const { isModelsOpen } = screens;
  useEffect(() => {
    if (isModelsOpen) refreshModels().catch(showError);
  }, [isModelsOpen, refreshModels, showError]);

  const deleteModel = useCallback(
    async (modelId: string) => {
      setErrorMsg(null);
      try {
        await api.deleteLocalModel(modelId);
        setDownloads((d) => {
          const rest = { ...d };
          delete rest[modelId];
          return rest;
        });
        // The last model gone leaves the chats in view; the chat says how to get another.
        await refreshModels();
      } catch (e) {
        showError(e);
      }
    },
    [refreshModels, showError, setErrorMsg],
  );

  // A download refused at its start says why on its card, as one that fails later does.
  const failStart = useCallback(
    (modelId: string) => (e: unknown) =>
      setDownloads((d) => ({ ...d, [modelId]: failedDownload(modelId, e) })),
    [],
  );
  const startOnboardingDownload = useCallback(
    (modelId: string) => {
      setErrorMsg(null);
      pendingOnboardingModelIdRef.current = modelId;
      api.startDownload(modelId).catch(failStart(modelId));
    },
    [setErrorMsg, failStart],
  );
  const pauseDownload = useCallback((modelId: string) => void api.pauseDownload(modelId).catch(ignore), []);
  const resumeDownload = useCallback((modelId: string) => void api.resumeDownload(modelId).catch(ignore), []);
  // Held back for its undo window: the download pauses at once (its part stays on disk) and
  // is cancelled once the window has passed, unless it was resumed meanwhile.
  const latestDownloads = useLatest(downloads);
  const cancelDownload = useCallback(
    (modelId: string) => {
      const wasRunning = latestDownloads.current[modelId]?.status === "downloading";
      if (wasRunning) api.pauseDownload(modelId).catch(ignore);
      const shown = (held: boolean) => setCancelling((set) => withOrWithout(set, modelId, held));
      shown(true);
      hold({
        text: "Descarga cancelada",
        commit: async () => {
          try {
            if (latestDownloads.current[modelId]?.status !== "downloading") await api.cancelDownload(modelId);
          } finally {
            shown(false);
          }
        },
        undo: async () => {
          shown(false);
          if (wasRunning) await api.resumeDownload(modelId);
        },
      });
    },
    [hold, latestDownloads],
  );
  const latestCancelling = useLatest(cancelling);
  const startDownload = useCallback(
    (modelId: string) => {
      setErrorMsg(null);
      // Downloading again while its cancelling waits: the same as Deshacer.
      if (latestCancelling.current.has(modelId)) undo();
      else api.startDownload(modelId).catch(failStart(modelId));
    },
    [setErrorMsg, latestCancelling, undo, failStart],
  );
  const visibleDownloads = useMemo(() => {
    if (cancelling.size === 0) return downloads;
    return Object.fromEntries(Object.entries(downloads).filter(([id]) => !cancelling.has(id)));
  }, [downloads, cancelling]);
  const loadModelFromWindow = useCallback(
    (modelId: string) => {
      setErrorMsg(null);
      setSelectedModelId(modelId);
      api.loadModel(modelId).catch(showError);
    },
    [showError, setErrorMsg],
  );
  const latestSelected = useLatest(selectedModelId);
  const loadSelectedModel = useCallback(() => {
    setErrorMsg(null);
    const modelId = latestSelected.current;
    if (modelId) api.loadModel(modelId).catch(showError);
  }, [showError, setErrorMsg, latestSelected]);
  const openFinder = useCallback(() => void api.openModelsFolder().catch(ignore), []);

  // Settings window: failures reach the window, which keeps the edited values.
  const saveSettings = useCallback(
    async (next: AppSettings) => {
      setSettings(await api.updateSettings(next));
      await refreshModels();
    },
    [refreshModels],
  );
  // Settings are replaced at once (the window shows the defaults); undoing writes back the
  // values they had.
  const latestSettings = useLatest(settings);
  const resetSettings = useCallback(async () => {
    const before = latestSettings.current;
    setSettings(await api.resetSettings());
    await refreshModels();
    if (!before) return;
    hold({
      text: "Valores por defecto restaurados",
      commit: async () => {},
      undo: async () => {
        setSettings(await api.updateSettings(before));
        await refreshModels();
      },
    });
  }, [refreshModels, hold, latestSettings]);

  return {
    hardware,
    settings,
    disk,
    recommendedModels,
    fullCatalog,
    localModels,
    remoteModels,
    // As the person sees them: a download being cancelled is gone already.
    downloads: visibleDownloads,
    selectedModelId,
    isAutoEntering,
    autoLoadingName,
    setHardware,
    setSettings,
    setDisk,
    setRecommendedModels,
    setFullCatalog,
    setLocalModels,
    setDownloads,
    setSelectedModelId,
    onDownloadProgress,
    pickFolderLater,
    setFolderPath,
    rescanModels,
    deleteModel,
    startDownload,
    startOnboardingDownload,
    pauseDownload,
    resumeDownload,
    cancelDownload,
    loadModelFromWindow,
    loadSelectedModel,
    openFinder,
    saveSettings,
    resetSettings,
  };
}
