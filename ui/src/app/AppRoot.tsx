// The page's root: all shared state, start-up, the back end's events, the screens'
// precedence, the keyboard and the error banner. Children get state and callbacks.
import { lazy, memo, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import * as api from "../lib/commands";
import { listen } from "../lib/events";
import type {
  AppSettings,
  CatalogModel,
  Chat,
  DiskSpaceInfo,
  DownloadMap,
  EngineStatusSnapshot,
  Folder,
  HardwareInfo,
  LocalModelInfo,
  Message,
} from "../lib/types";
import { ChatView } from "../features/chat/ChatView";
import { prepareSidebarList, Sidebar } from "../features/sidebar/Sidebar";
import { ErrorBanner } from "./ErrorBanner";
import {
  chooseStartupModel,
  downloadEntryFromPartial,
  errorText,
  keepSelectedModel,
  keyDecision,
} from "./logic";

// Screens that only some sessions see load on demand.
// Both windows are mounted (closed) with the main layout, so their code is fetched while the
// start-up commands run rather than after the first draw; memoised, they skip the renders a
// streamed reply causes.
const modelsWindowCode = import("../features/models/ModelsWindow");
const settingsWindowCode = import("../features/settings/SettingsWindow");
const ModelsWindow = lazy(() => modelsWindowCode.then((m) => ({ default: memo(m.ModelsWindow) })));
const SettingsWindow = lazy(() => settingsWindowCode.then((m) => ({ default: memo(m.SettingsWindow) })));
const OnboardingScreen = lazy(() =>
  import("../features/onboarding/OnboardingScreen").then((m) => ({ default: m.OnboardingScreen })),
);

const ignore = () => {};

export function AppRoot() {
  const [isBooting, setIsBooting] = useState(true);
  const [hardware, setHardware] = useState<HardwareInfo | null>(null);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [disk, setDisk] = useState<DiskSpaceInfo | null>(null);
  const [recommendedModels, setRecommendedModels] = useState<CatalogModel[]>([]);
  const [fullCatalog, setFullCatalog] = useState<CatalogModel[]>([]);
  const [localModels, setLocalModels] = useState<LocalModelInfo[]>([]);
  const [downloads, setDownloads] = useState<DownloadMap>({});
  const [engine, setEngineState] = useState<EngineStatusSnapshot | null>(null);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [chats, setChats] = useState<Chat[]>([]);
  const [activeChatId, setActiveChatIdState] = useState<string | null>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [selectedModelId, setSelectedModelId] = useState<string | null>(null);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [isModelsOpen, setIsModelsOpen] = useState(false);
  const [isSettingsOpen, setIsSettingsOpen] = useState(false);
  const [showOnboarding, setShowOnboardingState] = useState(false);
  const [isAutoEntering, setIsAutoEntering] = useState(false);
  const [autoLoadingName, setAutoLoadingName] = useState<string | null>(null);
  const [streamingChatId, setStreamingChatId] = useState<string | null>(null);
  const [streamingContent, setStreamingContent] = useState("");
  const [streamingTps, setStreamingTps] = useState<number | null>(null);
  const [isSending, setIsSending] = useState(false);
  const [errorMsg, setErrorMsg] = useState<string | null>(null);
  const [inputFocusTrigger, setInputFocusTrigger] = useState(0);

  // Always current, for handlers that run while a command is awaited.
  const activeChatRef = useRef<string | null>(null);
  const onboardingRef = useRef(false);
  const engineRef = useRef<EngineStatusSnapshot | null>(null);
  const pendingOnboardingModelIdRef = useRef<string | null>(null);
  // The latest render's values, for callbacks that should not be re-created on each change.
  const latest = useRef({ chats, localModels, selectedModelId, isSending, isModelsOpen, isSettingsOpen });
  latest.current = { chats, localModels, selectedModelId, isSending, isModelsOpen, isSettingsOpen };

  const setActiveChatId = useCallback((id: string | null) => {
    activeChatRef.current = id;
    setActiveChatIdState(id);
  }, []);
  const setShowOnboarding = useCallback((on: boolean) => {
    onboardingRef.current = on;
    setShowOnboardingState(on);
  }, []);
  const setEngine = useCallback((snapshot: EngineStatusSnapshot) => {
    engineRef.current = snapshot;
    setEngineState(snapshot);
  }, []);
  const showError = useCallback((e: unknown) => setErrorMsg(errorText(e)), []);

  // A reply arrives in many small pieces, several per frame: they are gathered here and reach
  // the state once per animation frame, so the page renders once per frame drawn instead of
  // once per piece. Starting or ending a stream drops what is gathered, so no piece of a
  // finished reply lands after its bubble was cleared.
  const pendingPieces = useRef<{ chatId: string; text: string; tps: number | null } | null>(null);
  const piecesFrame = useRef(0);
  const flushPieces = useCallback(() => {
    cancelAnimationFrame(piecesFrame.current);
    piecesFrame.current = 0;
    const p = pendingPieces.current;
    pendingPieces.current = null;
    if (!p) return;
    flushSync(() => {
      if (p.text) {
        setStreamingChatId(p.chatId);
        setStreamingContent((text) => text + p.text);
      }
      if (p.tps !== null) setStreamingTps(p.tps);
    });
  }, []);
  const dropPieces = useCallback(() => {
    cancelAnimationFrame(piecesFrame.current);
    piecesFrame.current = 0;
    pendingPieces.current = null;
  }, []);

  const refreshModels = useCallback(async () => {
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
  }, []);

  // Start-up: everything at once, then the screen to show.
  const booted = useRef(false);
  useEffect(() => {
    if (booted.current) return;
    booted.current = true;
    void (async () => {
      try {
        const [hw, st, recommended, full, local, space, eng, partials, fl, ch] = await Promise.all([
          api.getHardwareInfo(),
          api.getSettings(),
          api.getRecommendedModels(),
          api.getFullCatalog(),
          api.listLocalModels(),
          api.getDiskSpaceInfo(),
          api.getEngineStatus(),
          api.listPartialDownloads(),
          api.listFolders(),
          api.listChats(),
        ]);
        setHardware(hw);
        setSettings(st);
        setRecommendedModels(recommended);
        setFullCatalog(full);
        setLocalModels(local);
        setDisk(space);
        setEngine(eng);
        setFolders(fl);
        setChats(ch);
        // Progress events that arrived meanwhile are newer than the partial files.
        setDownloads((seen) => ({
          ...Object.fromEntries(partials.map((p) => [p.modelId, downloadEntryFromPartial(p)])),
          ...seen,
        }));
        setSelectedModelId(chooseStartupModel(eng, st, local));
        if (!hw.isCompatible || local.length === 0) {
          setShowOnboarding(true);
        } else if (ch.length > 0) {
          const first = ch[0].id;
          setActiveChatId(first);
          const loading = api.getChatMessages(first);
          // The sidebar's rows are built while the messages are on their way.
          prepareSidebarList(ch, fl);
          const loaded = await loading;
          if (activeChatRef.current === first) setMessages(loaded);
        }
      } catch (e) {
        showError(e);
      } finally {
        setIsBooting(false);
      }
    })();
  }, [setActiveChatId, setEngine, setShowOnboarding, showError]);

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
        setInputFocusTrigger((n) => n + 1);
      } catch (e) {
        showError(e);
        setShowOnboarding(false);
      } finally {
        setIsAutoEntering(false);
        setAutoLoadingName(null);
      }
    },
    [setShowOnboarding, showError],
  );

  useEffect(() => {
    const stops = [
      listen("download-progress", (p) => {
        setDownloads((d) => ({ ...d, [p.modelId]: p }));
        if (p.errorMessage) setErrorMsg(p.errorMessage);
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
      }),
      listen("engine-status", (s) => {
        setEngine(s);
        if (s.loadedModelId) setSelectedModelId(s.loadedModelId);
        if (s.errorMessage) setErrorMsg(s.errorMessage);
      }),
      listen("chat-stream", (e) => {
        if (e.delta || e.tokensPerSec !== null) {
          // Pieces of another chat's reply never share a frame with these.
          if (pendingPieces.current && e.delta && pendingPieces.current.chatId !== e.chatId) flushPieces();
          const p = (pendingPieces.current ??= { chatId: e.chatId, text: "", tps: null });
          if (e.delta) {
            p.chatId = e.chatId;
            p.text += e.delta;
          }
          if (e.tokensPerSec !== null) p.tps = e.tokensPerSec;
          if (!piecesFrame.current) piecesFrame.current = requestAnimationFrame(flushPieces);
        }
        if (e.error) setErrorMsg(e.error);
      }),
      listen("chat-title-updated", (e) => {
        setChats((list) => list.map((c) => (c.id === e.chatId ? { ...c, title: e.title } : c)));
      }),
    ];
    return () => {
      stops.forEach((stop) => stop());
      dropPieces();
    };
  }, [autoEnter, refreshModels, setEngine, flushPieces, dropPieces]);

  const startNewChat = useCallback(() => {
    setActiveChatId(null);
    setMessages([]);
    setInputFocusTrigger((n) => n + 1);
  }, [setActiveChatId]);

  const selectChat = useCallback(
    async (chatId: string) => {
      setActiveChatId(chatId);
      try {
        const loaded = await api.getChatMessages(chatId);
        if (activeChatRef.current === chatId) setMessages(loaded);
        const modelId = latest.current.chats.find((c) => c.id === chatId)?.modelId;
        if (modelId && latest.current.localModels.some((m) => m.modelId === modelId))
          setSelectedModelId(modelId);
      } catch (e) {
        showError(e);
      }
    },
    [setActiveChatId, showError],
  );

  const selectModel = useCallback(
    async (modelId: string) => {
      setSelectedModelId(modelId);
      try {
        const chatId = activeChatRef.current;
        if (chatId) {
          const updated = await api.updateChatModel(chatId, modelId);
          // Reopening the chat later picks this model again.
          setChats((list) => list.map((c) => (c.id === updated.id ? { ...c, modelId: updated.modelId } : c)));
        }
        await api.loadModel(modelId);
      } catch (e) {
        showError(e);
      }
    },
    [showError],
  );

  const sendMessage = useCallback(
    async (text: string) => {
      const modelId = latest.current.selectedModelId;
      if (!modelId) {
        setIsModelsOpen(true);
        return;
      }
      setErrorMsg(null);
      setIsSending(true);
      try {
        let chatId = activeChatRef.current;
        if (!chatId) {
          const chat = await api.createChat(null, null, modelId);
          chatId = chat.id;
          setActiveChatId(chat.id);
          setChats((list) => [chat, ...list]);
        }
        const target = chatId;
        const now = new Date();
        setMessages((list) => [
          ...list,
          {
            id: `temp-${now.getTime()}`,
            chatId: target,
            role: "user",
            content: text,
            tokensPerSec: null,
            createdAt: now.toISOString(),
          },
        ]);
        dropPieces();
        setStreamingChatId(target);
        setStreamingContent("");
        setStreamingTps(null);
        await api.sendChatMessage(target, text, modelId);
        const [loaded, list] = await Promise.all([api.getChatMessages(target), api.listChats()]);
        if (activeChatRef.current === target) setMessages(loaded);
        setChats(list);
      } catch (e) {
        showError(e);
        const active = activeChatRef.current;
        if (active) {
          try {
            const loaded = await api.getChatMessages(active);
            if (activeChatRef.current === active) setMessages(loaded);
          } catch {
            // The banner already tells what went wrong.
          }
        }
      } finally {
        dropPieces();
        setStreamingChatId(null);
        setStreamingContent("");
        setStreamingTps(null);
        setIsSending(false);
      }
    },
    [setActiveChatId, showError, dropPieces],
  );

  const stopGeneration = useCallback(() => {
    api.stopGeneration().catch(ignore);
  }, []);

  const loadSelectedModel = useCallback(() => {
    setErrorMsg(null);
    const modelId = latest.current.selectedModelId;
    if (modelId) api.loadModel(modelId).catch(showError);
  }, [showError]);

  const unloadModel = useCallback(() => {
    api.unloadModel().catch(showError);
  }, [showError]);

  const pickFolder = useCallback(async () => {
    setErrorMsg(null);
    try {
      const picked = await api.pickModelsFolder();
      if (!picked) return;
      setSettings(picked);
      const { local } = await refreshModels();
      if (onboardingRef.current && local.length > 0) {
        setSelectedModelId(local[0].modelId);
        setShowOnboarding(false);
      }
    } catch (e) {
      showError(e);
    }
  }, [refreshModels, setShowOnboarding, showError]);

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
        const { local } = await refreshModels();
        if (local.length === 0) {
          setIsModelsOpen(false);
          setShowOnboarding(true);
        }
      } catch (e) {
        showError(e);
      }
    },
    [refreshModels, setShowOnboarding, showError],
  );

  const startDownload = useCallback(
    (modelId: string) => {
      setErrorMsg(null);
      api.startDownload(modelId).catch(showError);
    },
    [showError],
  );
  const startOnboardingDownload = useCallback(
    (modelId: string) => {
      setErrorMsg(null);
      pendingOnboardingModelIdRef.current = modelId;
      api.startDownload(modelId).catch(showError);
    },
    [showError],
  );
  const pauseDownload = useCallback((modelId: string) => void api.pauseDownload(modelId).catch(ignore), []);
  const resumeDownload = useCallback((modelId: string) => void api.resumeDownload(modelId).catch(ignore), []);
  const cancelDownload = useCallback((modelId: string) => void api.cancelDownload(modelId).catch(ignore), []);
  const loadModelFromWindow = useCallback(
    (modelId: string) => {
      setErrorMsg(null);
      setSelectedModelId(modelId);
      api.loadModel(modelId).catch(showError);
    },
    [showError],
  );
  const openFinder = useCallback(() => void api.openModelsFolder().catch(ignore), []);

  // Sidebar actions: failures reach the sidebar (which keeps its editor open), not the banner.
  const reloadChats = useCallback(async () => setChats(await api.listChats()), []);
  const reloadFolders = useCallback(async () => setFolders(await api.listFolders()), []);
  const togglePin = useCallback(
    async (chatId: string, isPinned: boolean) => {
      await api.togglePinChat(chatId, isPinned);
      await reloadChats();
    },
    [reloadChats],
  );
  const renameChat = useCallback(
    async (chatId: string, newTitle: string) => {
      await api.renameChat(chatId, newTitle);
      await reloadChats();
    },
    [reloadChats],
  );
  const moveChat = useCallback(
    async (chatId: string, folderId: string | null) => {
      await api.moveChatToFolder(chatId, folderId);
      await reloadChats();
    },
    [reloadChats],
  );
  const deleteChat = useCallback(
    async (chatId: string) => {
      await api.deleteChat(chatId);
      await reloadChats();
      if (activeChatRef.current === chatId) startNewChat();
    },
    [reloadChats, startNewChat],
  );
  const createFolder = useCallback(
    async (name: string) => {
      await api.createFolder(name);
      await reloadFolders();
    },
    [reloadFolders],
  );
  const renameFolder = useCallback(
    async (folderId: string, newName: string) => {
      await api.renameFolder(folderId, newName);
      await reloadFolders();
    },
    [reloadFolders],
  );
  const deleteFolder = useCallback(async (folderId: string) => {
    await api.deleteFolder(folderId);
    const [fl, ch] = await Promise.all([api.listFolders(), api.listChats()]);
    setFolders(fl);
    setChats(ch);
  }, []);

  // Settings window: failures reach the window, which keeps the edited values.
  const saveSettings = useCallback(
    async (next: AppSettings) => {
      setSettings(await api.updateSettings(next));
      await refreshModels();
    },
    [refreshModels],
  );
  const resetSettings = useCallback(async () => {
    setSettings(await api.resetSettings());
    await refreshModels();
  }, [refreshModels]);

  // Stable identities for the children's callbacks: a memoised child then skips the renders
  // that a streamed reply causes here.
  const toggleSidebar = useCallback(() => setSidebarOpen((open) => !open), []);
  const openChat = useCallback((id: string) => void selectChat(id), [selectChat]);
  const openModels = useCallback(() => setIsModelsOpen(true), []);
  const closeModels = useCallback(() => setIsModelsOpen(false), []);
  const openSettings = useCallback(() => setIsSettingsOpen(true), []);
  const closeSettings = useCallback(() => setIsSettingsOpen(false), []);
  const chooseModel = useCallback((id: string) => void selectModel(id), [selectModel]);
  const send = useCallback((text: string) => void sendMessage(text), [sendMessage]);
  const pickFolderLater = useCallback(() => void pickFolder(), [pickFolder]);

  // Keyboard table, on the window.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const engineStatus = engineRef.current?.status;
      const decision = keyDecision(e, {
        showOnboarding: onboardingRef.current,
        isBusy: engineStatus === "generating" || latest.current.isSending,
        isModelsOpen: latest.current.isModelsOpen,
        isSettingsOpen: latest.current.isSettingsOpen,
      });
      if (decision.preventDefault) e.preventDefault();
      switch (decision.action) {
        case "newChat":
          setIsModelsOpen(false);
          setIsSettingsOpen(false);
          startNewChat();
          break;
        case "toggleModels":
          setIsSettingsOpen(false);
          setIsModelsOpen((open) => !open);
          break;
        case "stopGeneration":
          stopGeneration();
          break;
        case "closeModels":
          setIsModelsOpen(false);
          break;
        case "closeSettings":
          setIsSettingsOpen(false);
          break;
        default:
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [startNewChat, stopGeneration]);

  if (isBooting) return <div className="h-full bg-surface" />;

  if (showOnboarding) {
    return (
      <Suspense fallback={<div className="h-full bg-surface" />}>
        <OnboardingScreen
          hardware={hardware}
          models={recommendedModels}
          settings={settings}
          disk={disk}
          downloads={downloads}
          isAutoEntering={isAutoEntering}
          autoLoadingName={autoLoadingName}
          errorMsg={errorMsg}
          onDismissError={() => setErrorMsg(null)}
          onSelectDownload={startOnboardingDownload}
          onPauseDownload={pauseDownload}
          onResumeDownload={resumeDownload}
          onCancelDownload={cancelDownload}
          onChangeFolder={() => void pickFolder()}
        />
      </Suspense>
    );
  }

  return (
    <div className="flex h-full bg-surface text-ink">
      {/* Always mounted: hiding keeps its search, open folders, editors and menus. */}
      <Sidebar
        isOpen={sidebarOpen}
        onToggle={toggleSidebar}
        chats={chats}
        folders={folders}
        activeChatId={activeChatId}
        onSelectChat={openChat}
        onNewChat={startNewChat}
        onTogglePin={togglePin}
        onRenameChat={renameChat}
        onDeleteChat={deleteChat}
        onMoveChatToFolder={moveChat}
        onCreateFolder={createFolder}
        onRenameFolder={renameFolder}
        onDeleteFolder={deleteFolder}
        onOpenModels={openModels}
        onOpenSettings={openSettings}
      />
      <div className="relative flex h-full min-w-0 flex-1 flex-col">
        <ChatView
          sidebarOpen={sidebarOpen}
          onToggleSidebar={toggleSidebar}
          onNewChat={startNewChat}
          messages={messages}
          isStreamingThisChat={streamingChatId !== null && streamingChatId === activeChatId}
          streamingContent={streamingContent}
          streamingTps={streamingTps}
          isSending={isSending}
          localModels={localModels}
          selectedModelId={selectedModelId}
          onSelectModel={chooseModel}
          engine={engine}
          onLoadSelectedModel={loadSelectedModel}
          onUnloadModel={unloadModel}
          onOpenModels={openModels}
          onSendMessage={send}
          onStopGeneration={stopGeneration}
          inputFocusTrigger={inputFocusTrigger}
        />
        {errorMsg && <ErrorBanner message={errorMsg} onClose={() => setErrorMsg(null)} />}
      </div>
      {/* Both windows stay mounted while closed (they draw nothing then), so the models
          window's tab and pending confirmation and the settings window's advanced section
          are as the user left them. */}
      <Suspense fallback={null}>
        <ModelsWindow
          isOpen={isModelsOpen}
          onClose={closeModels}
          hardware={hardware}
          disk={disk}
          recommendedModels={recommendedModels}
          fullCatalog={fullCatalog}
          localModels={localModels}
          downloads={downloads}
          engine={engine}
          onStartDownload={startDownload}
          onPauseDownload={pauseDownload}
          onResumeDownload={resumeDownload}
          onCancelDownload={cancelDownload}
          onLoadModel={loadModelFromWindow}
          onUnloadModel={unloadModel}
          onDeleteModel={deleteModel}
          onOpenFinder={openFinder}
        />
        {settings && (
          <SettingsWindow
            isOpen={isSettingsOpen}
            onClose={closeSettings}
            settings={settings}
            disk={disk}
            onUpdateSettings={saveSettings}
            onPickFolder={pickFolderLater}
            onOpenFinder={openFinder}
            onResetSettings={resetSettings}
          />
        )}
      </Suspense>
    </div>
  );
}
