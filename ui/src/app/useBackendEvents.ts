// The back end's events, each handed to the area it concerns.
import { useEffect } from "react";
import { listen } from "../lib/events";
import type {
  ChatStreamEvent,
  ChatTitleUpdatedEvent,
  DownloadProgressEvent,
  EngineStatusSnapshot,
} from "../lib/types";

interface Handlers {
  onDownloadProgress: (p: DownloadProgressEvent) => void;
  onEngineStatus: (s: EngineStatusSnapshot) => void;
  onStreamPiece: (e: ChatStreamEvent) => void;
  onTitleUpdated: (e: ChatTitleUpdatedEvent) => void;
  onModelsFolderChanged: () => void;
  setErrorMsg: (message: string) => void;
  // Drops what a stream had gathered once the page stops listening.
  dropStream: () => void;
}

export function useBackendEvents(h: Handlers) {
  const { onDownloadProgress, onEngineStatus, onStreamPiece, onTitleUpdated, setErrorMsg, dropStream } = h;
  const { onModelsFolderChanged } = h;
  useEffect(() => {
    const stops = [
      listen("download-progress", onDownloadProgress),
      listen("engine-status", onEngineStatus),
      listen("chat-stream", (e) => {
        onStreamPiece(e);
        if (e.error) setErrorMsg(e.error);
      }),
      listen("chat-title-updated", onTitleUpdated),
      listen("models-folder-changed", onModelsFolderChanged),
    ];
    return () => {
      stops.forEach((stop) => stop());
      dropStream();
    };
  }, [
    onDownloadProgress,
    onEngineStatus,
    onStreamPiece,
    onTitleUpdated,
    onModelsFolderChanged,
    setErrorMsg,
    dropStream,
  ]);
}
