// Records of the command surface, with the back end's JSON keys.

export interface AppSettings {
  modelsDir: string;
  autoUnloadMinutes: number;
  activeModelId: string | null;
  onboardingCompleted: boolean;
  systemPrompt: string;
  temperature: number;
  contextLength: number;
  // "auto": a GPU where there is one; "processor": never.
  acceleration: "auto" | "processor";
  // An OpenAI-compatible server on another machine; "" for none.
  remoteServerUrl?: string;
  // Other machines running llama.cpp's rpc-server ("host:puerto") that a loaded model's
  // layers are spread over; empty: this machine alone.
  rpcServers?: string[];
}

// What one machine of the split answered to "Probar". `inUse`: held by the loaded model,
// with what it answered before that load.
export interface RpcProbe {
  entry: string;
  reachable: boolean;
  inUse: boolean;
  devices: number;
  freeBytes: number;
  totalBytes: number;
  error: string | null;
}

export interface Chat {
  id: string;
  title: string;
  folderId: string | null;
  isPinned: boolean;
  modelId: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface Folder {
  id: string;
  name: string;
  createdAt: string;
}

export type MessageRole = "user" | "assistant" | "system";

export interface Message {
  id: string;
  chatId: string;
  role: MessageRole | string;
  content: string;
  tokensPerSec: number | null;
  createdAt: string;
  // Which of the message's versions this is (1 = the oldest), out of how many: the messages
  // with the same parent and role.
  version: number;
  versionCount: number;
}

export interface ChatSearchResult {
  chat: Chat;
  matchedSnippet: string | null;
}

export type EngineStateKind = "unloaded" | "loading" | "ready" | "generating" | "error";

export interface EngineStatusSnapshot {
  status: EngineStateKind;
  loadedModelId: string | null;
  loadedModelName: string | null;
  port: number | null;
  errorMessage: string | null;
  // "manual", "auto_inactivity", ...
  reason: string | null;
  // The GPU the loaded model runs on; null on the processor.
  device: string | null;
  // Said beside the status, such as the fall back to the processor.
  notice: string | null;
  // What the ready server runs with (null until then): the tokens a conversation may fill,
  // and the context the model was trained with.
  contextLength: number | null;
  trainedContextLength: number | null;
  // The turn is another program's request (the server for other applications).
  servingOtherApp?: boolean;
  // The machines the model is spread over, this one included; null when it runs here alone.
  machines?: number | null;
}

// How much of the context a chat's last turn used; the oldest message still sent, null
// when every message was.
export interface ChatContextUse {
  contextUsed: number;
  contextLength: number;
  firstSentMessageId: string | null;
}

export interface ChatStreamEvent {
  chatId: string;
  delta: string;
  isDone: boolean;
  wasStopped: boolean;
  tokensPerSec: number | null;
  savedMessage: Message | null;
  error: string | null;
  // Only on the end piece of a turn whose prompt the server counted.
  context?: ChatContextUse | null;
}

export interface SendChatResponse {
  userMessage: Message;
  assistantMessage: Message | null;
  wasStopped: boolean;
  tokensPerSec: number | null;
  context: ChatContextUse | null;
}

export interface ChatTitleUpdatedEvent {
  chatId: string;
  title: string;
}

export interface HardwareInfo {
  isCompatible: boolean;
  isAppleSilicon: boolean;
  architecture: string;
  chipName: string;
  totalRamGb: number;
  safeRamBudgetGb: number;
  reservedForMacosGb: number;
  reservedPercentage: number;
  macosVersion: string;
  cpuCores: number;
  displayLabel: string;
  incompatibilityReason: string | null;
  // The user's home folder (null when it cannot be found).
  homeDir: string | null;
  os: "linux" | "macos";
  // Linux: the Vulkan GPUs, best first; empty on macOS.
  gpus: GpuInfo[];
}

export interface GpuInfo {
  name: string;
  kind: "integrated" | "discrete";
  memoryBytes: number;
}

export type ModelTier = "Lite" | "Standard" | "Pro" | "Max";

export interface CatalogModel {
  id: string;
  name: string;
  tier: ModelTier;
  description: string;
  tags: string[];
  filename: string;
  downloadUrl: string;
  sizeBytes: number;
  estimatedRamGB: number;
  quantization: string;
  recommended: boolean;
  isDownloaded: boolean;
  localPath: string | null;
  fitsHardware: boolean;
  // Linux: where it will run; null on macOS.
  placement: "gpu" | "partial" | "processor" | null;
}

export type DownloadStatus = "downloading" | "paused" | "cancelled" | "completed" | "error";

export interface DownloadProgressEvent {
  modelId: string;
  filename: string;
  status: DownloadStatus | string;
  downloadedBytes: number;
  totalBytes: number;
  downloadedGb: number;
  totalGb: number;
  progressPercent: number;
  speedMbps: number;
  etaSeconds: number | null;
  errorMessage: string | null;
}

export interface DiskSpaceInfo {
  path: string;
  totalBytes: number;
  availableBytes: number;
  totalGb: number;
  availableGb: number;
}

export interface LocalModelInfo {
  modelId: string;
  name: string;
  filename: string;
  localPath: string;
  sizeBytes: number;
  sizeGb: number;
  quantization: string;
  estimatedRamGB: number;
  isCatalogModel: boolean;
  isLoadedInRam: boolean;
}

export interface PartialDownloadInfo {
  modelId: string;
  name: string;
  filename: string;
  downloadedBytes: number;
  totalBytes: number;
  progressPercent: number;
  status: "downloading" | "paused" | string;
}

// Latest progress event per model identifier.
export type DownloadMap = Record<string, DownloadProgressEvent>;

// An import's progress: chats read so far out of the file's count (null when the file does
// not say it), and the bytes read out of the file's size.
export interface ImportProgressEvent {
  chatsDone: number;
  chatsTotal: number | null;
  bytesDone: number;
  bytesTotal: number;
}

export interface ImportSummary {
  chatsAdded: number;
  chatsExisting: number;
  foldersAdded: number;
  messagesAdded: number;
  messagesSkipped: number;
  // The closing line, for example "Se importaron 1.234 chats (12 ya existían)."
  message: string;
}

// A .gguf came into the models folder or left it while the app runs.
export interface ModelsFolderChangedEvent {
  modelsDir: string;
}

// The store was found damaged after start: it takes no more writes.
export interface StoreDamagedEvent {
  message: string;
}

export interface EventPayloads {
  "download-progress": DownloadProgressEvent;
  "import-progress": ImportProgressEvent;
  "engine-status": EngineStatusSnapshot;
  "chat-stream": ChatStreamEvent;
  "chat-title-updated": ChatTitleUpdatedEvent;
  "models-folder-changed": ModelsFolderChangedEvent;
  "store-damaged": StoreDamagedEvent;
}

export type EventName = keyof EventPayloads;

// The server for other programs, as get_api_server and its siblings answer.
// What the page may know of the remote server: never its key, only whether one is saved.
export interface RemoteServerStatus {
  url: string;
  hasKey: boolean;
}

// A model of the remote server; its id starts with "remote:".
export interface RemoteModel {
  id: string;
  name: string;
}

export interface RemoteModelList {
  models: RemoteModel[];
  error: string | null;
}

export interface ApiServerStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  address: string;
  key: string;
  error: string | null;
}
