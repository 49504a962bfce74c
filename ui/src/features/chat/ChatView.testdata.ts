// The chat view's props for its tests: every callback a mock, two local models, the engine idle.
import { vi } from "vitest";
import type { EngineStatusSnapshot, LocalModelInfo } from "../../lib/types";
import type { ChatViewProps } from "./ChatView";

export function model(id: string, name: string): LocalModelInfo {
  return {
    modelId: id,
    name,
    filename: `${id}.gguf`,
    localPath: `/m/${id}.gguf`,
    sizeBytes: 4_700_000_000,
    sizeGb: 4.7,
    quantization: "Q4_K_M",
    estimatedRamGB: 6.1,
    isCatalogModel: true,
    isLoadedInRam: false,
  };
}

export function engine(
  status: EngineStatusSnapshot["status"],
  loadedModelId: string | null,
  reason: string | null = null,
) {
  return {
    status,
    loadedModelId,
    loadedModelName: null,
    port: null,
    errorMessage: null,
    reason,
    device: null,
    notice: null,
    contextLength: null,
    trainedContextLength: null,
  };
}

export function props(over: Partial<ChatViewProps> = {}): ChatViewProps {
  return {
    sidebarOpen: true,
    onToggleSidebar: vi.fn(),
    onNewChat: vi.fn(),
    messages: [],
    isStreamingThisChat: false,
    streamingContent: "",
    streamingTps: null,
    isSending: false,
    localModels: [model("a", "Qwen 2.5 7B"), model("b", "Llama 3.1 8B")],
    selectedModelId: "a",
    onSelectModel: vi.fn(),
    engine: engine("unloaded", null),
    onLoadSelectedModel: vi.fn(),
    onUnloadModel: vi.fn(),
    onOpenModels: vi.fn(),
    onSendMessage: vi.fn(),
    onRegenerate: vi.fn(),
    onEditMessage: vi.fn(),
    onRetry: vi.fn(),
    onChooseVersion: vi.fn(),
    onStopGeneration: vi.fn(),
    inputFocusTrigger: 0,
    ...over,
  };
}
