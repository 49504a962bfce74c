import { createContext, memo, useContext } from "react";
import { CopyButton } from "./CopyButton";
import { Glyph } from "./Glyph";
import { MarkdownContent } from "./MarkdownContent";

export interface MessageBubbleProps {
  role: string;
  content: string;
  tokensPerSec: number | null;
  isStreaming?: boolean;
  // Stored messages: which version is shown, out of how many (a switcher when more than one).
  version?: number;
  versionCount?: number;
  // The message's id, on the elements only: the stored markup is shared by equal messages.
  id?: string;
  // A user message whose turn left no reply.
  canRetry?: boolean;
}

// A reply streams in the chat: the actions that would start another, or change what it
// answers, wait. Read by the action rows only, so a change renders no bubble again.
export const ActionsLocked = createContext(false);

// What the list's one click handler does for a button (see MessageList in ChatView).
export type MessageAction = "regenerate" | "edit" | "retry" | "previous" | "next";

const ACTION =
  "inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 transition-colors hover:bg-hover hover:text-ink disabled:pointer-events-none disabled:opacity-40";

// An edge's arrow stays disabled whatever the lock says (see lockMarkup).
function VersionSwitcher({ version, count }: { version: number; count: number }) {
  const locked = useContext(ActionsLocked);
  const arrow = (action: MessageAction, label: string, glyph: string, edge: boolean) => (
    <button
      type="button"
      data-action={action}
      data-edge={edge || undefined}
      aria-label={label}
      title={label}
      disabled={locked || edge}
      className={`${ACTION} px-1! text-sm leading-none`}
    >
      {glyph}
    </button>
  );
  return (
    <span className="inline-flex items-center" data-versions>
      {arrow("previous", "Versión anterior", "‹", version <= 1)}
      <span className="px-0.5 font-mono tabular-nums">{`${version} / ${count}`}</span>
      {arrow("next", "Versión siguiente", "›", version >= count)}
    </span>
  );
}

function ActionButton({
  action,
  label,
  glyph,
  iconOnly = false,
  className = "",
}: {
  action: MessageAction;
  label: string;
  glyph: "refresh" | "pencil" | "retry";
  iconOnly?: boolean;
  className?: string;
}) {
  const locked = useContext(ActionsLocked);
  return (
    <button
      type="button"
      data-action={action}
      aria-label={iconOnly ? label : undefined}
      title={iconOnly ? label : undefined}
      disabled={locked}
      className={`${ACTION} ${className}`}
    >
      <Glyph name={glyph} size={13} />
      {!iconOnly && label}
    </button>
  );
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
  version = 1,
  versionCount = 1,
  id,
  canRetry = false,
}: MessageBubbleProps) {
  const switcher = versionCount > 1 && <VersionSwitcher version={version} count={versionCount} />;
  if (role === "user") {
    return (
      <div className="message flex flex-col items-end" data-role="user" data-id={id}>
        <div className="flex max-w-[82%] items-start gap-1.5">
          <ActionButton
            action="edit"
            label="Editar"
            glyph="pencil"
            iconOnly
            className="edit-action mt-1.5 p-1.5! text-ink-muted"
          />
          <div className="min-w-0 rounded-3xl rounded-tr-md bg-bubble px-4 py-2.5 text-[15px] leading-relaxed break-words whitespace-pre-wrap">
            {content}
          </div>
        </div>
        {(switcher || canRetry) && (
          <div className="mt-1.5 flex items-center gap-1 text-xs text-ink-muted">
            {canRetry && <ActionButton action="retry" label="Reintentar" glyph="retry" />}
            {switcher}
          </div>
        )}
      </div>
    );
  }

  return (
    <div
      className={`flex gap-3 ${isStreaming ? "" : "message"}`}
      data-role="assistant"
      data-streaming={isStreaming || undefined}
      data-id={id}
    >
      {avatar}
      <div className="min-w-0 flex-1 pt-0.5">
        <div className="markdown text-[15px] leading-relaxed break-words">
          <MarkdownContent content={content} streaming={isStreaming} />
        </div>
        {!isStreaming && (
          <div className="mt-2 -ml-1.5 flex items-center gap-1 text-xs text-ink-muted">
            {content !== "" && <CopyButton text={content} />}
            <ActionButton action="regenerate" label="Regenerar" glyph="refresh" />
            {switcher}
            {content !== "" && tokensPerSec !== null && (
              <span className="ml-2 font-mono">{`${tokensPerSec} tokens/s`}</span>
            )}
          </div>
        )}
      </div>
    </div>
  );
});
