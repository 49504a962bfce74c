import { memo } from "react";
import { CopyButton } from "./CopyButton";
import { Glyph } from "./Glyph";
import { MarkdownContent } from "./MarkdownContent";

export interface MessageBubbleProps {
  role: string;
  content: string;
  tokensPerSec: number | null;
  isStreaming?: boolean;
}

// The same element objects on every render: React skips them while a reply grows.
const avatar = (
  <div className="flex size-7 shrink-0 items-center justify-center rounded-full bg-accent-50 text-accent-600 dark:bg-accent-950 dark:text-accent-400">
    <Glyph name="sparkles" size={15} />
  </div>
);

export const MessageBubble = memo(function MessageBubble({
  role,
  content,
  tokensPerSec,
  isStreaming = false,
}: MessageBubbleProps) {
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
      {avatar}
      <div className="min-w-0 flex-1 pt-0.5">
        <div className="markdown text-[15px] leading-relaxed break-words">
          <MarkdownContent content={content} streaming={isStreaming} />
        </div>
        {!isStreaming && content !== "" && (
          <div className="mt-2 flex items-center gap-3 text-xs text-ink-muted">
            <CopyButton text={content} className="-ml-1.5" />
            {tokensPerSec !== null && <span className="font-mono">{`${tokensPerSec} tokens/s`}</span>}
          </div>
        )}
      </div>
    </div>
  );
});
