// Exports and imports in both shells: the desktop window's back end opens the system's
// save and open dialogs; browser mode downloads through a link and uploads the file the
// page's file input chose.
import * as api from "./commands";
import { HttpTransport, transport } from "./transport";
import type { ImportSummary } from "./types";

export type ExportFormat = "markdown" | "json";

// Browser mode's cap on a file to import, as the back end words it when refusing one.
const MAX_UPLOAD_BYTES = 4 * 1024 ** 3;
const TOO_LARGE = "El archivo pesa más de 4 GiB, el máximo que se puede importar desde el navegador.";

function browser(): HttpTransport | null {
  const t = transport();
  return t instanceof HttpTransport ? t : null;
}

// Whether the page itself chooses the file to import (a file input), rather than the
// system's open dialog.
export function choosesFileInPage(): boolean {
  return browser() !== null;
}

// Whether the models folder is typed in the page: browser mode has no folder dialog.
export const choosesFolderInPage = choosesFileInPage;

function download(url: string) {
  const link = document.createElement("a");
  link.href = url;
  link.download = "";
  link.rel = "noopener";
  document.body.appendChild(link);
  link.click();
  link.remove();
}

// Each resolves with the path the desktop window saved to (null: cancelled, or a download).
export async function exportChat(chatId: string, format: ExportFormat): Promise<string | null> {
  const http = browser();
  if (http) {
    download(http.exportUrl({ chatId, format }));
    return null;
  }
  return (await api.exportChat(chatId, format))?.path ?? null;
}

export async function exportAllChats(): Promise<string | null> {
  const http = browser();
  if (http) {
    download(http.exportUrl({}));
    return null;
  }
  return (await api.exportAllChats())?.path ?? null;
}

// Browser mode sends `file` first (onUploaded reports its bytes as they go); the desktop
// window opens its dialog. Resolves with null when the dialog was cancelled.
export async function importChats(
  file: File | null,
  onUploaded: (sent: number, total: number) => void,
): Promise<ImportSummary | null> {
  const http = browser();
  if (!http) return api.importChats(null);
  if (!file) return null;
  // Refused before any byte is sent: the browser may not read an answer that comes while
  // it is still sending gigabytes.
  if (file.size > MAX_UPLOAD_BYTES) throw TOO_LARGE;
  const uploadId = await http.upload(file, onUploaded);
  return api.importChats(uploadId);
}
