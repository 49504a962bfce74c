import { ChatView } from "../features/chat/ChatView";
import { Sidebar } from "../features/sidebar/Sidebar";

const noop = () => {};
const done = async () => {};

// Start-up, state and events follow.
export function AppRoot() {
  return (
    <div className="flex h-full bg-surface text-ink">
      <Sidebar
        isOpen
        onToggle={noop}
        chats={[]}
        folders={[]}
        activeChatId={null}
        onSelectChat={noop}
        onNewChat={noop}
        onTogglePin={done}
        onRenameChat={done}
        onDeleteChat={done}
        onMoveChatToFolder={done}
        onCreateFolder={done}
        onRenameFolder={done}
        onDeleteFolder={done}
        onOpenModels={noop}
        onOpenSettings={noop}
      />
      <ChatView
        sidebarOpen
        onToggleSidebar={noop}
        onNewChat={noop}
        messages={[]}
        isStreamingThisChat={false}
        streamingContent=""
        streamingTps={null}
        isSending={false}
        localModels={[]}
        selectedModelId={null}
        onSelectModel={noop}
        engine={null}
        onLoadSelectedModel={noop}
        onUnloadModel={noop}
        onOpenModels={noop}
        onSendMessage={noop}
        onStopGeneration={noop}
        inputFocusTrigger={0}
      />
    </div>
  );
}
