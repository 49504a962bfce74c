// The reply being streamed: which chat, its text so far, its speed.
//
// A reply arrives in many small pieces, several per frame: they are gathered here and reach
// the state once per animation frame, so the page renders once per frame drawn instead of
// once per piece. Starting or ending a stream drops what is gathered, so no piece of a
// finished reply lands after its bubble was cleared.
import { useCallback, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { ChatStreamEvent } from "../lib/types";

export function useStreamingReply() {
  const [streamingChatId, setStreamingChatId] = useState<string | null>(null);
  const [streamingContent, setStreamingContent] = useState("");
  const [streamingTps, setStreamingTps] = useState<number | null>(null);
  const pending = useRef<{ chatId: string; text: string; tps: number | null } | null>(null);
  const frame = useRef(0);

  const flush = useCallback(() => {
    cancelAnimationFrame(frame.current);
    frame.current = 0;
    const p = pending.current;
    pending.current = null;
    if (!p) return;
    flushSync(() => {
      if (p.text) {
        setStreamingChatId(p.chatId);
        setStreamingContent((text) => text + p.text);
      }
      if (p.tps !== null) setStreamingTps(p.tps);
    });
  }, []);

  const drop = useCallback(() => {
    cancelAnimationFrame(frame.current);
    frame.current = 0;
    pending.current = null;
  }, []);

  const addPiece = useCallback(
    (e: ChatStreamEvent) => {
      if (!e.delta && e.tokensPerSec === null) return;
      // Pieces of another chat's reply never share a frame with these.
      if (pending.current && e.delta && pending.current.chatId !== e.chatId) flush();
      const p = (pending.current ??= { chatId: e.chatId, text: "", tps: null });
      if (e.delta) {
        p.chatId = e.chatId;
        p.text += e.delta;
      }
      if (e.tokensPerSec !== null) p.tps = e.tokensPerSec;
      if (!frame.current) frame.current = requestAnimationFrame(flush);
    },
    [flush],
  );

  // A new reply in `chatId`, or none (null) once it has ended.
  const reset = useCallback(
    (chatId: string | null) => {
      drop();
      setStreamingChatId(chatId);
      setStreamingContent("");
      setStreamingTps(null);
    },
    [drop],
  );

  return { streamingChatId, streamingContent, streamingTps, addPiece, reset, drop };
}
