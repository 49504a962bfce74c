// The page's root: it joins the areas' state (see the use* hooks beside it) and picks the
// screen: start-up, the first-run screen, or the main layout with its two windows.
import { lazy, memo, Suspense, useCallback, useEffect, useMemo, type ReactNode } from "react";
import { accelerationLine } from "../lib/acceleration";
import { ChatView } from "../features/chat/ChatView";
import { Sidebar } from "../features/sidebar/Sidebar";
import { PLATFORM_TEXT, PlatformContext, platformOf } from "../lib/platformText";
import { choosesFolderInPage } from "../lib/exchange";
import { NoModelNotice } from "./NoModelNotice";
import { Notices } from "./Notices";
import { useBackendEvents } from "./useBackendEvents";
import { useChats } from "./useChats";
import { useEngine } from "./useEngine";
import { useErrorBanner } from "./useErrorBanner";
import { useKeyboard } from "./useKeyboard";
import { useModels } from "./useModels";
import { useScreens } from "./useScreens";
import { useStartup } from "./useStartup";
import { StoreNotice } from "./StoreNotice";
import { useStoreDamage } from "./useStoreDamage";
import { useStreamingReply } from "./useStreamingReply";
import { useUndo } from "./useUndo";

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

export function AppRoot() {
  const banner = useErrorBanner();
  const screens = useScreens();
  const undo = useUndo(banner.showError);
  const models = useModels(banner, screens, undo);
  const engine = useEngine({ ...banner, setSelectedModelId: models.setSelectedModelId });
  const stream = useStreamingReply();
  const chats = useChats(banner, screens, models, stream, undo);
  const { clearError } = banner;
  const { reloadLists, openChat, activeChatRef } = chats;
  // What was read from the damaged store (and the errors it gave) makes way for the new one.
  const afterRepair = useCallback(() => {
    clearError();
    reloadLists();
    if (activeChatRef.current) openChat(activeChatRef.current);
  }, [clearError, reloadLists, openChat, activeChatRef]);
  const store = useStoreDamage(afterRepair);
  // The open chat is counted when it is opened and whenever the model that counts it
  // changes: loaded, unloaded, or run with another context.
  const { refreshContext, activeChatId } = chats;
  const running = engine.engine?.status === "ready" || engine.engine?.status === "generating";
  const counter = running ? `${engine.engine?.loadedModelId}:${engine.engine?.contextLength}` : null;
  useEffect(() => {
    if (activeChatId !== null) void refreshContext(activeChatId);
  }, [counter, activeChatId, refreshContext]);
  const isBooting = useStartup({ ...banner, ...screens, engine, models, chats });
  useBackendEvents({
    onDownloadProgress: models.onDownloadProgress,
    onEngineStatus: engine.onEngineStatus,
    onStreamPiece: stream.addPiece,
    onTitleUpdated: chats.onTitleUpdated,
    onModelsFolderChanged: models.rescanModels,
    setErrorMsg: banner.setErrorMsg,
    dropStream: stream.drop,
  });
  useKeyboard({
    ...screens,
    engineRef: engine.engineRef,
    chats: chats.latest,
    startNewChat: chats.startNewChat,
    stopGeneration: engine.stopGeneration,
  });

  const hardware = models.hardware;
  const platform = useMemo(() => ({ text: PLATFORM_TEXT[platformOf(hardware)] }), [hardware]);
  const withPlatform = (screen: ReactNode) => (
    <PlatformContext.Provider value={platform}>{screen}</PlatformContext.Provider>
  );

  if (isBooting) return <div className="h-full bg-surface" />;

  // Errors and the undo toast go to the open window, else over the chat.
  const noticesIn = screens.isSettingsOpen ? "settings" : screens.isModelsOpen ? "models" : "main";
  const notices = (place: typeof noticesIn) =>
    noticesIn === place && (
      <Notices
        errorMsg={banner.errorMsg}
        onDismissError={banner.clearError}
        offer={undo.offer}
        onUndo={undo.undo}
        inWindow={place !== "main"}
      />
    );

  if (screens.showOnboarding) {
    return withPlatform(
      <Suspense fallback={<div className="h-full bg-surface" />}>
        <div className="relative h-full">
          <OnboardingScreen
            hardware={models.hardware}
            models={models.recommendedModels}
            settings={models.settings}
            disk={models.disk}
            downloads={models.downloads}
            isAutoEntering={models.isAutoEntering}
            autoLoadingName={models.autoLoadingName}
            errorMsg={banner.errorMsg}
            onDismissError={banner.clearError}
            onSelectDownload={models.startOnboardingDownload}
            onPauseDownload={models.pauseDownload}
            onResumeDownload={models.resumeDownload}
            onCancelDownload={models.cancelDownload}
            onChangeFolder={models.pickFolderLater}
            onSetFolderPath={choosesFolderInPage() ? models.setFolderPath : undefined}
          />
          {/* The screen shows its own errors; a cancelled download's Deshacer is here. */}
          <Notices
            errorMsg={null}
            onDismissError={banner.clearError}
            offer={undo.offer}
            onUndo={undo.undo}
            inWindow={false}
          />
        </div>
      </Suspense>,
    );
  }

  return withPlatform(
    <div className="flex h-full bg-surface text-ink">
      {/* Always mounted: hiding keeps its search, open folders, editors and menus. */}
      <Sidebar
        isOpen={screens.sidebarOpen}
        onToggle={screens.toggleSidebar}
        chats={chats.chats}
        folders={chats.folders}
        activeChatId={chats.activeChatId}
        streamingChatId={stream.streamingChatId}
        onSelectChat={chats.openChat}
        onNewChat={chats.startNewChat}
        onTogglePin={chats.togglePin}
        onRenameChat={chats.renameChat}
        onDeleteChat={chats.deleteChat}
        onMoveChatToFolder={chats.moveChat}
        onExportChat={chats.exportChat}
        onCreateFolder={chats.createFolder}
        onRenameFolder={chats.renameFolder}
        onDeleteFolder={chats.deleteFolder}
        onOpenModels={screens.openModels}
        onOpenSettings={screens.openSettings}
      />
      <div className="relative flex h-full min-w-0 flex-1 flex-col">
        <StoreNotice {...store} />
        {/* The banner floats over the chat, below the store's notice. */}
        <div className="relative flex min-h-0 flex-1 flex-col">
          <ChatView
            sidebarOpen={screens.sidebarOpen}
            onToggleSidebar={screens.toggleSidebar}
            onNewChat={chats.startNewChat}
            messages={chats.messages}
            isStreamingThisChat={
              stream.streamingChatId !== null && stream.streamingChatId === chats.activeChatId
            }
            isStreamingElsewhere={
              stream.streamingChatId !== null && stream.streamingChatId !== chats.activeChatId
            }
            streamingContent={stream.streamingContent}
            streamingTps={stream.streamingTps}
            isSending={chats.isSending}
            localModels={models.localModels}
            remoteModels={models.remoteModels}
            selectedModelId={models.selectedModelId}
            onSelectModel={chats.chooseModel}
            engine={engine.engine}
            onLoadSelectedModel={models.loadSelectedModel}
            onUnloadModel={engine.unloadModel}
            onOpenModels={screens.openModels}
            onSendMessage={chats.send}
            onRegenerate={chats.regenerate}
            onEditMessage={chats.editMessage}
            onRetry={chats.retry}
            onChooseVersion={chats.chooseVersion}
            context={chats.activeContext}
            onStopGeneration={engine.stopGeneration}
            inputFocusTrigger={screens.inputFocusTrigger}
            accelerationLine={accelerationLine(engine.engine, models.hardware, models.settings)}
            notice={models.localModels.length === 0 && <NoModelNotice onOpenModels={screens.openModels} />}
          />
          {notices("main")}
        </div>
      </div>
      {/* Both windows stay mounted while closed (they draw nothing then), so the models
          window's tab and pending confirmation and the settings window's advanced section
          are as the user left them. */}
      <Suspense fallback={null}>
        <ModelsWindow
          isOpen={screens.isModelsOpen}
          onClose={screens.closeModels}
          hardware={models.hardware}
          disk={models.disk}
          recommendedModels={models.recommendedModels}
          fullCatalog={models.fullCatalog}
          localModels={models.localModels}
          downloads={models.downloads}
          engine={engine.engine}
          onStartDownload={models.startDownload}
          onPauseDownload={models.pauseDownload}
          onResumeDownload={models.resumeDownload}
          onCancelDownload={models.cancelDownload}
          onLoadModel={models.loadModelFromWindow}
          onUnloadModel={engine.unloadModel}
          onDeleteModel={models.deleteModel}
          onOpenFinder={models.openFinder}
          notices={notices("models")}
        />
        {models.settings && (
          <SettingsWindow
            isOpen={screens.isSettingsOpen}
            onClose={screens.closeSettings}
            settings={models.settings}
            engine={engine.engine}
            disk={models.disk}
            onUpdateSettings={models.saveSettings}
            onPickFolder={models.pickFolderLater}
            onOpenFinder={models.openFinder}
            onResetSettings={models.resetSettings}
            onImported={chats.reloadLists}
            onSetFolderPath={choosesFolderInPage() ? models.setFolderPath : undefined}
            notices={notices("settings")}
          />
        )}
      </Suspense>
    </div>,
  );
}
