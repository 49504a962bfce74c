// One typed function per back-end command. Each rejects with the error text (a string).
import { transport } from "./transport";
import type {
  ApiServerStatus,
  AppSettings,
  CatalogModel,
  Chat,
  ChatContextUse,
  ChatSearchResult,
  DiskSpaceInfo,
  EngineStatusSnapshot,
  Folder,
  HardwareInfo,
  ImportSummary,
  LocalModelInfo,
  Message,
  PartialDownloadInfo,
  RemoteModelList,
  RemoteServerStatus,
  RpcProbe,
  SendChatResponse,
} from "./types";

function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return transport().invoke(command, args) as Promise<T>;
}

export const getHardwareInfo = () => call<HardwareInfo>("get_hardware_info");
export const getSettings = () => call<AppSettings>("get_settings");
// What the back end's check found wrong with the store after start, or null.
export const getStoreDamage = () => call<string | null>("get_store_damage");
// Copies what can still be read into a new store that takes the damaged one's place; the
// one-line summary of what was saved and lost.
export const repairStore = () => call<string>("repair_store");
export const updateSettings = (newSettings: AppSettings) =>
  call<AppSettings>("update_settings", { newSettings });
export const resetSettings = () => call<AppSettings>("reset_settings");
export const pickModelsFolder = () => call<AppSettings | null>("pick_models_folder");
// A typed path ("/…" or "~/…"), checked as the picker's choice is.
export const setModelsFolder = (path: string) => call<AppSettings>("set_models_folder", { path });

export const getRecommendedModels = () => call<CatalogModel[]>("get_recommended_models");
export const getFullCatalog = () => call<CatalogModel[]>("get_full_catalog");
export const listLocalModels = () => call<LocalModelInfo[]>("list_local_models");
export const listPartialDownloads = () => call<PartialDownloadInfo[]>("list_partial_downloads");
export const getDiskSpaceInfo = () => call<DiskSpaceInfo>("get_disk_space_info");
export const startDownload = (modelId: string) => call<null>("start_download", { modelId });
export const pauseDownload = (modelId: string) => call<null>("pause_download", { modelId });
export const resumeDownload = (modelId: string) => call<null>("resume_download", { modelId });
export const cancelDownload = (modelId: string) => call<null>("cancel_download", { modelId });
export const deleteLocalModel = (modelId: string) => call<null>("delete_local_model", { modelId });
export const openModelsFolder = () => call<null>("open_models_folder");

export const getEngineStatus = () => call<EngineStatusSnapshot>("get_engine_status");
export const loadModel = (modelId: string) => call<EngineStatusSnapshot>("load_model", { modelId });
export const unloadModel = () => call<EngineStatusSnapshot>("unload_model");
export const sendChatMessage = (chatId: string, content: string, modelId: string | null) =>
  call<SendChatResponse>("send_chat_message", { chatId, content, modelId });
// A new version of a reply, of an edited user message (with its reply), or the reply of a
// user message whose turn left none: each streams as a send does.
export const regenerateReply = (messageId: string, modelId: string | null) =>
  call<SendChatResponse>("regenerate_reply", { messageId, modelId });
export const editMessage = (messageId: string, content: string, modelId: string | null) =>
  call<SendChatResponse>("edit_message", { messageId, content, modelId });
export const retryMessage = (messageId: string, modelId: string | null) =>
  call<SendChatResponse>("retry_message", { messageId, modelId });
// Shows version `version` (1-based) of a message; answers the chat's new shown path.
export const chooseMessageVersion = (messageId: string, version: number) =>
  call<Message[]>("choose_message_version", { messageId, version });
export const stopGeneration = () => call<boolean>("stop_generation");
// What the chat's last turn takes of the context as the loaded model counts it; null when
// no model of the chat is ready.
export const getChatContext = (chatId: string) => call<ChatContextUse | null>("get_chat_context", { chatId });

export const listChats = () => call<Chat[]>("list_chats");
export const listFolders = () => call<Folder[]>("list_folders");
export const createChat = (title: string | null, folderId: string | null, modelId: string | null) =>
  call<Chat>("create_chat", { title, folderId, modelId });
export const getChat = (chatId: string) => call<Chat>("get_chat", { chatId });
export const getChatMessages = (chatId: string) => call<Message[]>("get_chat_messages", { chatId });
export const renameChat = (chatId: string, newTitle: string) =>
  call<Chat>("rename_chat", { chatId, newTitle });
export const togglePinChat = (chatId: string, isPinned: boolean) =>
  call<Chat>("toggle_pin_chat", { chatId, isPinned });
export const moveChatToFolder = (chatId: string, folderId: string | null) =>
  call<Chat>("move_chat_to_folder", { chatId, folderId });
export const updateChatModel = (chatId: string, modelId: string) =>
  call<Chat>("update_chat_model", { chatId, modelId });
export const deleteChat = (chatId: string) => call<null>("delete_chat", { chatId });
export const searchChats = (query: string) => call<ChatSearchResult[]>("search_chats", { query });
export const addMessage = (chatId: string, role: string, content: string, tokensPerSec: number | null) =>
  call<Message>("add_message", { chatId, role, content, tokensPerSec });
export const deleteMessage = (messageId: string) => call<null>("delete_message", { messageId });

export const createFolder = (name: string) => call<Folder>("create_folder", { name });
export const renameFolder = (folderId: string, newName: string) =>
  call<Folder>("rename_folder", { folderId, newName });
export const deleteFolder = (folderId: string) => call<null>("delete_folder", { folderId });

// The desktop window asks where to save (null: cancelled) or which file to import.
export const exportChat = (chatId: string, format: "markdown" | "json") =>
  call<{ path: string } | null>("export_chat", { chatId, format });
export const exportAllChats = () => call<{ path: string } | null>("export_all_chats");
export const importChats = (uploadId: string | null) =>
  call<ImportSummary | null>("import_chats", uploadId === null ? {} : { uploadId });

// "Probar" for one machine of the split (a few seconds at most).
export const probeRpcServer = (entry: string) => call<RpcProbe>("probe_rpc_server", { entry });

export const getApiServer = () => call<ApiServerStatus>("get_api_server");
export const setApiServer = (enabled: boolean, port?: number) =>
  call<ApiServerStatus>("set_api_server", port === undefined ? { enabled } : { enabled, port });
export const regenerateApiServerKey = () => call<ApiServerStatus>("regenerate_api_server_key");

export const getRemoteServer = () => call<RemoteServerStatus>("get_remote_server");
export const setRemoteServerKey = (key: string) => call<RemoteServerStatus>("set_remote_server_key", { key });
export const removeRemoteServerKey = () => call<RemoteServerStatus>("remove_remote_server_key");
// Without a key, the saved one is tried. Answers "Conectado: N modelos".
export const testRemoteServer = (url: string, key?: string) =>
  call<string>("test_remote_server", key === undefined ? { url } : { url, key });
export const listRemoteModels = () => call<RemoteModelList>("list_remote_models");
