// Placeholder until the chat view lands; the props are the ones AppRoot hands it.
import type { EngineStatusSnapshot, LocalModelInfo, Message } from "../../lib/types";

export interface ChatViewProps {
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
  onNewChat: () => void;
  messages: Message[];
  isStreamingThisChat: boolean;
  streamingContent: string;
  streamingTps: number | null;
  isSending: boolean;
  localModels: LocalModelInfo[];
  selectedModelId: string | null;
  onSelectModel: (modelId: string) => void;
  engine: EngineStatusSnapshot | null;
  onLoadSelectedModel: () => void;
  onUnloadModel: () => void;
  onOpenModels: () => void;
  onSendMessage: (text: string) => void;
  onStopGeneration: () => void;
  inputFocusTrigger: number;
}

export function ChatView(props: ChatViewProps) {
  return (
    <main className="flex h-full min-w-0 flex-1 flex-col bg-surface">
      <div className="drag-region h-12 shrink-0" />
      <ul className="flex-1 overflow-y-auto px-6">
        {props.messages.map((m) => (
          <li key={m.id}>{m.content}</li>
        ))}
        {props.isStreamingThisChat && <li>{props.streamingContent}</li>}
      </ul>
    </main>
  );
}
