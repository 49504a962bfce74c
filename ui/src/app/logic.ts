// Pure parts of the application shell: start-up choices and the keyboard table.
import { roundTo1 } from "../lib/format";
import type {
  Chat,
  Folder,
  AppSettings,
  DownloadProgressEvent,
  EngineStatusSnapshot,
  LocalModelInfo,
  PartialDownloadInfo,
} from "../lib/types";

// The engine's loaded model, else the stored active model when it is on disk, else the
// first local model, else none.
// A model of the server on another machine: chosen by id alone, it holds no file here.
export const isRemoteModelId = (id: string | null | undefined) => !!id?.startsWith("remote:");

export function chooseStartupModel(
  engine: EngineStatusSnapshot | null,
  settings: AppSettings | null,
  localModels: LocalModelInfo[],
): string | null {
  if (engine?.loadedModelId) return engine.loadedModelId;
  const active = settings?.activeModelId;
  if (active && (isRemoteModelId(active) || localModels.some((m) => m.modelId === active))) return active;
  return localModels[0]?.modelId ?? null;
}

// After a refresh: keep the choice while its model is still on disk.
export function keepSelectedModel(current: string | null, localModels: LocalModelInfo[]): string | null {
  // A remote server's model stays chosen while its server is away.
  if (isRemoteModelId(current)) return current;
  if (current && localModels.some((m) => m.modelId === current)) return current;
  return localModels[0]?.modelId ?? null;
}

// An unfinished download found at start, in the shape of a progress event.
export function downloadEntryFromPartial(p: PartialDownloadInfo): DownloadProgressEvent {
  return {
    modelId: p.modelId,
    filename: p.filename,
    status: p.status,
    downloadedBytes: p.downloadedBytes,
    totalBytes: p.totalBytes,
    downloadedGb: roundTo1(p.downloadedBytes / 1_000_000_000),
    totalGb: roundTo1(p.totalBytes / 1_000_000_000),
    progressPercent: p.progressPercent,
    speedMbps: 0,
    etaSeconds: null,
    errorMessage: null,
  };
}

// A download refused at its start, in the shape of a progress event, so its card says why.
export function failedDownload(modelId: string, e: unknown): DownloadProgressEvent {
  return {
    ...downloadEntryFromPartial({
      modelId,
      name: "",
      filename: "",
      status: "error",
      downloadedBytes: 0,
      totalBytes: 0,
      progressPercent: 0,
    }),
    errorMessage: errorText(e),
  };
}

export interface KeyInput {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
}

export interface KeyContext {
  showOnboarding: boolean;
  // The engine is generating or a send is in flight.
  isBusy: boolean;
  isModelsOpen: boolean;
  isSettingsOpen: boolean;
}

export type KeyAction =
  "newChat" | "toggleModels" | "stopGeneration" | "closeModels" | "closeSettings" | null;

export interface KeyDecision {
  action: KeyAction;
  preventDefault: boolean;
}

const NONE: KeyDecision = { action: null, preventDefault: false };

// Control plays the role of Command on Linux; Command (Meta/Super) is accepted too.
export function keyDecision(e: KeyInput, ctx: KeyContext): KeyDecision {
  const key = e.key.toLowerCase();
  const command = e.metaKey || e.ctrlKey;
  if (command && !e.shiftKey && key === "n")
    return { action: ctx.showOnboarding ? null : "newChat", preventDefault: true };
  if (command && !e.shiftKey && key === "k")
    return { action: ctx.showOnboarding ? null : "toggleModels", preventDefault: true };
  if (key === "escape") {
    if (ctx.isBusy) return { action: "stopGeneration", preventDefault: true };
    if (ctx.isModelsOpen) return { action: "closeModels", preventDefault: false };
    if (ctx.isSettingsOpen) return { action: "closeSettings", preventDefault: false };
  }
  return NONE;
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// Chats and folders whose deletion waits for its undo window.
export interface HeldDeletions {
  chats: ReadonlySet<string>;
  folders: ReadonlySet<string>;
}

// `set` with `id` in it or out of it, as a new set (for state).
export function withOrWithout<T>(set: ReadonlySet<T>, id: T, inside: boolean): ReadonlySet<T> {
  const next = new Set(set);
  if (inside) next.add(id);
  else next.delete(id);
  return next;
}

// The lists as they will be once the held deletions run: those chats and folders gone, and
// the chats of a deleted folder out at the top level (as the store leaves them).
export function withoutHeld(chats: Chat[], folders: Folder[], held: HeldDeletions) {
  if (held.chats.size === 0 && held.folders.size === 0) return { chats, folders };
  return {
    chats: chats
      .filter((c) => !held.chats.has(c.id))
      .map((c) => (c.folderId && held.folders.has(c.folderId) ? { ...c, folderId: null } : c)),
    folders: folders.filter((f) => !held.folders.has(f.id)),
  };
}
