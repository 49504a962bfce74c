import { Sparkles } from "lucide-react";
import { memo, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { CopyButton } from "./CopyButton";
import { MarkdownContent } from "./MarkdownContent";

export interface MessageBubbleProps {
  role: string;
  content: string;
  tokensPerSec: number | null;
  isStreaming?: boolean;
}

// The latest value, taken at most once per animation frame: pieces of a reply that arrive
// within one frame are drawn together.
function useFrameValue(value: string, enabled: boolean): string {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  const frame = useRef(0);
  latest.current = value;
  useEffect(() => {
    if (!enabled || frame.current || shown === value) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      flushSync(() => setShown(latest.current));
    });
  }, [value, enabled, shown]);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  return enabled ? shown : value;
}

export const MessageBubble = memo(function MessageBubble({
  role,
  content,
  tokensPerSec,
  isStreaming = false,
}: MessageBubbleProps) {
  const text = useFrameValue(content, isStreaming);
  if (role === "user") {
    return (
      <div className="message flex justify-end" data-role="user">
        <div className="max-w-[82%] rounded-3xl rounded-tr-md bg-bubble px-4 py-2.5 text-[15px] leading-relaxed break-words whitespace-pre-wrap">
          {content}
        </div>
      </div>
    );
  }

  return (
    <div
      className={`flex gap-3 ${isStreaming ? "" : "message"}`}
      data-role="assistant"
      data-streaming={isStreaming || undefined}
    >
      <div className="flex size-7 shrink-0 items-center justify-center rounded-full bg-accent-50 text-accent-600 dark:bg-accent-950 dark:text-accent-400">
        <Sparkles size={15} aria-hidden />
      </div>
      <div className="min-w-0 flex-1 pt-0.5">
        <div className="markdown text-[15px] leading-relaxed break-words">
          <MarkdownContent content={text} streaming={isStreaming} />
          {isStreaming && (
            <span
              aria-hidden
              className="ml-0.5 inline-block h-4 w-2 animate-pulse rounded-[1px] bg-accent-600 align-middle dark:bg-accent-400"
            />
          )}
        </div>
        {!isStreaming && content !== "" && (
          <div className="mt-2 flex items-center gap-3 text-xs text-slate-500 dark:text-slate-400">
            <CopyButton text={content} className="-ml-1.5" />
            {tokensPerSec !== null && <span className="font-mono">{`${tokensPerSec} tokens/s`}</span>}
          </div>
        )}
      </div>
    </div>
  );
});
