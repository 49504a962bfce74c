import type { Chat, ChatSearchResult, Folder } from "../../lib/types";
import { dateGroupBounds, dateGroupIndex, dateGroups } from "./groupChatsByDate";

/** One line of the sidebar list. The list is flat so that it can be windowed. */
export type SidebarRow =
  | { kind: "pinned-heading"; key: string }
  | { kind: "heading"; key: string; label: string }
  | { kind: "folders-header"; key: string; open: boolean }
  | { kind: "folder-creator"; key: string }
  | { kind: "no-folders"; key: string }
  | { kind: "folder"; key: string; folder: Folder; count: number; open: boolean }
  | { kind: "folder-empty"; key: string; folderId: string }
  | { kind: "chat"; key: string; chat: Chat; nested: boolean; snippet: string | null }
  | { kind: "no-chats"; key: string }
  | { kind: "results-heading"; key: string; count: number }
  | { kind: "no-results"; key: string; text: string };

export interface ListState {
  foldersOpen: boolean;
  openFolders: Readonly<Record<string, boolean>>;
  creatingFolder: boolean;
}

/** The sidebar's list state when it mounts. */
export const INITIAL_LIST_STATE: ListState = { foldersOpen: true, openFolders: {}, creatingFolder: false };

function chatRow(chat: Chat, nested: boolean, snippet: string | null = null): SidebarRow {
  return { kind: "chat", key: `chat:${chat.id}`, chat, nested, snippet };
}

/**
 * The normal list: pinned chats, the folders section, then the date groups of the chats that are
 * neither pinned nor in a folder. Each chat appears exactly once. A chat whose folder is not in
 * `folders` (a reload still on its way) is treated as outside any folder so it is not lost.
 */
export function buildListRows(
  chats: readonly Chat[],
  folders: readonly Folder[],
  state: ListState,
  now: Date = new Date(),
): SidebarRow[] {
  const rows: SidebarRow[] = [];
  const pinned: Chat[] = [];
  // One pass over the chats: thousands of them make every extra pass count.
  const bounds = dateGroupBounds(now);
  const byDate: Chat[][] = [[], [], [], []];
  const byFolder = new Map<string, Chat[]>();
  for (const f of folders) byFolder.set(f.id, []);
  for (const chat of chats) {
    if (chat.isPinned) pinned.push(chat);
    else {
      const inFolder = chat.folderId !== null ? byFolder.get(chat.folderId) : undefined;
      if (inFolder) inFolder.push(chat);
      else byDate[dateGroupIndex(chat.updatedAt, bounds)].push(chat);
    }
  }

  if (pinned.length > 0) {
    rows.push({ kind: "pinned-heading", key: "h:pinned" });
    for (const chat of pinned) rows.push(chatRow(chat, false));
  }

  rows.push({ kind: "folders-header", key: "h:folders", open: state.foldersOpen });
  if (state.foldersOpen) {
    if (state.creatingFolder) rows.push({ kind: "folder-creator", key: "folder-creator" });
    else if (folders.length === 0) rows.push({ kind: "no-folders", key: "no-folders" });
    for (const folder of folders) {
      const inside = byFolder.get(folder.id) ?? [];
      const open = state.openFolders[folder.id] === true;
      rows.push({ kind: "folder", key: `folder:${folder.id}`, folder, count: inside.length, open });
      if (!open) continue;
      if (inside.length === 0) {
        rows.push({ kind: "folder-empty", key: `folder-empty:${folder.id}`, folderId: folder.id });
      }
      for (const chat of inside) rows.push(chatRow(chat, true));
    }
  }

  for (const group of dateGroups(byDate)) {
    rows.push({ kind: "heading", key: `h:${group.label}`, label: group.label });
    for (const chat of group.chats) rows.push(chatRow(chat, false));
  }

  if (chats.length === 0) rows.push({ kind: "no-chats", key: "no-chats" });
  return rows;
}

function sameListState(a: ListState, b: ListState): boolean {
  if (a.foldersOpen !== b.foldersOpen || a.creatingFolder !== b.creatingFolder) return false;
  if (a.openFolders === b.openFolders) return true;
  const open = (m: ListState["openFolders"]) => Object.keys(m).filter((id) => m[id]);
  const x = open(a.openFolders);
  const y = open(b.openFolders);
  return x.length === y.length && x.every((id) => b.openFolders[id] === true);
}

let lastList: {
  chats: readonly Chat[];
  folders: readonly Folder[];
  state: ListState;
  today: number;
  rows: SidebarRow[];
} | null = null;

/**
 * buildListRows for the same lists, list state and day as the previous call answers the previous
 * rows, so rows built ahead (prepareListRows) are not built again when the sidebar renders.
 */
export function listRowsFor(
  chats: readonly Chat[],
  folders: readonly Folder[],
  state: ListState,
  now: Date = new Date(),
): SidebarRow[] {
  const today = dateGroupBounds(now).ms[0];
  const last = lastList;
  if (
    last &&
    last.chats === chats &&
    last.folders === folders &&
    last.today === today &&
    sameListState(last.state, state)
  )
    return last.rows;
  const rows = buildListRows(chats, folders, state, now);
  lastList = { chats, folders, state, today, rows };
  return rows;
}

/** Builds the rows a sidebar that mounts with these lists will show first. */
export function prepareListRows(chats: readonly Chat[], folders: readonly Folder[]) {
  listRowsFor(chats, folders, INITIAL_LIST_STATE);
}

/** The list while search results are stored; `text` is the search box as typed. */
export function buildResultRows(results: readonly ChatSearchResult[], text: string): SidebarRow[] {
  const rows: SidebarRow[] = [{ kind: "results-heading", key: "h:results", count: results.length }];
  if (results.length === 0) rows.push({ kind: "no-results", key: "no-results", text });
  // A chat can only match once, but guard the keys in case a search answers a chat twice.
  const seen = new Set<string>();
  for (const r of results) {
    if (seen.has(r.chat.id)) continue;
    seen.add(r.chat.id);
    rows.push(chatRow(r.chat, false, r.matchedSnippet));
  }
  return rows;
}

/** Row heights in pixels; windowing depends on them being exact. */
export function rowHeight(row: SidebarRow): number {
  switch (row.kind) {
    case "pinned-heading":
    case "heading":
    case "results-heading":
      return 32;
    case "folders-header":
      return 36;
    case "chat":
      return row.snippet ? 50 : 34;
    case "folder":
    case "folder-creator":
      return 34;
    case "folder-empty":
    case "no-folders":
      return 28;
    case "no-chats":
    case "no-results":
      return 72;
  }
}

/** The two lines of text may wrap; they only ever share the list with a few other rows. */
export function hasFixedHeight(row: SidebarRow): boolean {
  return row.kind !== "no-chats" && row.kind !== "no-results";
}

/** Rows whose main control takes focus; arrow keys move between these. */
export function isFocusableRow(row: SidebarRow): boolean {
  return (
    row.kind === "chat" ||
    row.kind === "folder" ||
    row.kind === "folders-header" ||
    row.kind === "folder-creator"
  );
}
