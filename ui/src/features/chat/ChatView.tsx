import { METAL_LINE } from "../../lib/acceleration";
import { ChevronDown, PanelLeftOpen, Play, Plus, PowerOff, Square } from "lucide-react";
import {
  memo,
  startTransition,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactElement,
  type ReactNode,
  type RefObject,
} from "react";
import { IconButton } from "../../components/IconButton";
import { useAutoHeight } from "../../hooks/useAutoHeight";
import { Logo } from "../../components/Logo";
import { Spinner } from "../../components/Spinner";
import { formatCount } from "../../lib/format";
import type {
  ChatContextUse,
  EngineStatusSnapshot,
  LocalModelInfo,
  Message,
  RemoteModel,
} from "../../lib/types";
import { highlightMarkup } from "./CodeBlock";
import { copyFromMarkup } from "./CopyButton";
import { FIRST_BATCH, LATER_BATCH, MARKUP_BATCH, MESSAGE_GROUP as GROUP, NEAR_MARGIN } from "./drawing";
import { startMarkdownWorkers } from "./markdownPool";
import { ActionsLocked, MessageBubble, type MessageAction } from "./MessageBubble";
import { MessageEditor } from "./MessageEditor";
import { prepareStored, storedMarkupOf } from "./storedMessages";
import "./chat.css";
import { focusWasLost } from "../../lib/layout";
import { usePlatformText } from "../../lib/platformText";
import { Menu } from "../../components/Menu";

export interface ChatViewProps extends MessageActions {
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
  onNewChat: () => void;
  messages: Message[];
  isStreamingThisChat: boolean;
  // Another chat's reply is streaming: this one cannot send, and has nothing to stop.
  isStreamingElsewhere?: boolean;
  streamingContent: string;
  streamingTps: number | null;
  isSending: boolean;
  localModels: LocalModelInfo[];
  // The models of the server on another machine (Ajustes > Otros equipos), when one is set.
  remoteModels?: RemoteModel[];
  selectedModelId: string | null;
  onSelectModel: (modelId: string) => void;
  engine: EngineStatusSnapshot | null;
  onLoadSelectedModel: () => void;
  onUnloadModel: () => void;
  onOpenModels: () => void;
  // Resolves true when the text was not stored: the composer gets it back.
  onSendMessage: (text: string) => Promise<boolean> | void;
  // What the open chat's last turn took of the context, when known.
  context?: ChatContextUse | null;
  onStopGeneration: () => void;
  inputFocusTrigger: number;
  // Where the model computes (see lib/acceleration); the Metal line when absent.
  accelerationLine?: string;
  // Drawn under the header (the app's word that no model is left).
  notice?: ReactNode;
}

export const SUGGESTIONS = [
  "Explícame un concepto complejo con una analogía sencilla y cotidiana",
  "Ayúdame a redactar un texto claro, directo y persuasivo",
  "Escribe un script en Python limpio y comentado paso a paso",
  "Hagamos una lluvia de ideas creativas sin filtros ni rodeos",
];

export const OTHER_APP_STATUS = "En uso por otra aplicación";
export const REMOTE_HEADING = "En otro equipo";

// The model the header names: a file here, or one of another machine's server.
interface PickedModel {
  modelId: string;
  name: string;
  remote: boolean;
}
export const OTHER_APP_NOTICE =
  "El modelo está respondiendo a otra aplicación. Podrás enviar tu mensaje cuando termine.";

// Within this distance of the end, the conversation keeps following a growing reply.
const FOLLOW_PX = 120;
const MAX_INPUT_PX = 200;

function inRam(engine: EngineStatusSnapshot | null, modelId: string): boolean {
  return (
    !!engine &&
    engine.loadedModelId === modelId &&
    (engine.status === "ready" || engine.status === "generating")
  );
}

// A long conversation opens at its end and older messages are added above it in batches,
// by groups of a fixed size, from the workers' markup where it is there: docs/page.md tells
// the whole of it, and drawing.ts holds its numbers.
//
// Every batch after the first drawing starts at a group's start, so it adds whole groups.
const groupStart = (i: number) => Math.floor(i / GROUP) * GROUP;
const groupEnd = (i: number, length: number) => Math.min(length, Math.ceil(i / GROUP) * GROUP);

// On opening, the older messages go to the workers, newest first, before the page draws the
// newest ones (the workers start on them while it does).
function open(messages: Message[]) {
  const hidden = Math.max(0, messages.length - FIRST_BATCH);
  void prepareStored(messages.slice(0, groupEnd(hidden, messages.length)).reverse());
  // Past `below`, nothing is drawn yet; from `markupFrom`, the workers' markup is drawn.
  return { chatId: messages[0]?.chatId, hidden, drawnFirst: hidden, below: Infinity, markupFrom: Infinity };
}

// Runs an action once an element comes within two screens of the conversation's view (at
// once where that cannot be watched). Answers a function that cancels it.
function useWhenNear(scroller: RefObject<HTMLElement | null>) {
  const observer = useRef<IntersectionObserver | null>(null);
  const actions = useRef(new Map<Element, () => void>());
  useEffect(() => () => observer.current?.disconnect(), []);
  return useCallback(
    (el: Element, action: () => void) => {
      if (typeof IntersectionObserver === "undefined") {
        action();
        return () => {};
      }
      const watch = (observer.current ??= new IntersectionObserver(
        (entries) => {
          for (const entry of entries) {
            if (!entry.isIntersecting) continue;
            const run = actions.current.get(entry.target);
            actions.current.delete(entry.target);
            watch.unobserve(entry.target);
            run?.();
          }
        },
        { root: scroller.current, rootMargin: NEAR_MARGIN },
      ));
      actions.current.set(el, action);
      watch.observe(el);
      return () => {
        actions.current.delete(el);
        watch.unobserve(el);
      };
    },
    [scroller],
  );
}

// The reply that streams in the open chat, drawn where it will be stored.
interface Streaming {
  content: string;
  tokensPerSec: number | null;
}

// What the buttons under the messages ask for; each resolves once its command has answered.
export interface MessageActions {
  onRegenerate: (messageId: string) => void;
  // Resolves true when the new text was not stored: the editor opens again with it.
  onEditMessage: (messageId: string, content: string) => Promise<boolean> | void;
  onRetry: (messageId: string) => void;
  onChooseVersion: (messageId: string, version: number) => Promise<void> | void;
}

interface MessageListProps {
  messages: Message[];
  streaming: Streaming | null;
  scroller: RefObject<HTMLElement | null>;
  firstSentId: string | null;
  // A reply streams: the actions wait (see ActionsLocked).
  locked: boolean;
  actions: RefObject<MessageActions & { afterStart: () => void }>;
}

// The first position where two lists of messages draw differently (a stored message under a
// new id draws the same).
function firstChange(before: Message[], after: Message[]): number {
  const n = Math.min(before.length, after.length);
  const same = (a: Message, b: Message) =>
    a.content === b.content && a.role === b.role && a.version === b.version;
  let i = 0;
  while (i < n && same(before[i], after[i])) i++;
  return i;
}

// A focus to put back once the list has drawn: a button of the message at `index`, the
// first of `actions` that is there and enabled.
interface FocusRequest {
  index: number;
  actions: MessageAction[];
}

const MessageList = memo(function MessageList({
  messages,
  streaming,
  scroller,
  firstSentId,
  locked,
  actions,
}: MessageListProps) {
  const chatId = messages[0]?.chatId;
  const [opened, setOpened] = useState(() => open(messages));
  let { hidden, drawnFirst, below, markupFrom } = opened;
  // Another chat opens at its end again; the same chat after a reload keeps what is already
  // drawn.
  if (opened.chatId !== chatId) {
    const fresh = open(messages);
    ({ hidden, drawnFirst, below, markupFrom } = fresh);
    setOpened(fresh);
  }
  hidden = Math.min(hidden, messages.length);

  // Another version chosen above a long rest of the chat: the messages a little past it are
  // drawn at once, the rest once the workers have their markup, drawn from it (it is below
  // the view, and parsing it here would hold the new path back).
  const before = useRef(messages);
  const drawnBefore = before.current;
  if (drawnBefore[0]?.chatId === chatId && drawnBefore !== messages && !streaming) {
    const k = firstChange(drawnBefore, messages);
    if (k < drawnBefore.length && messages.length - k > FIRST_BATCH) {
      const cut = groupEnd(k + FIRST_BATCH, messages.length);
      if (cut < below) {
        below = cut;
        markupFrom = Math.min(markupFrom, cut);
        setOpened((o) => ({ ...o, below: cut, markupFrom: Math.min(o.markupFrom, cut) }));
      }
    }
  }
  if (streaming) below = Infinity;
  useLayoutEffect(() => {
    before.current = messages;
  }, [messages]);

  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  const whenNear = useWhenNear(scroller);
  const list = useRef<HTMLDivElement>(null);
  // The user message being edited, and the text its box opens with.
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const editingId = editing?.id ?? null;
  const focusRequest = useRef<FocusRequest | null>(null);
  const lockedRef = useRef(locked);
  lockedRef.current = locked;

  useEffect(() => {
    if (hidden === 0) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    const all = messagesRef.current;
    let next = Math.max(0, groupStart(hidden - LATER_BATCH));
    void prepareStored(all.slice(next, groupEnd(hidden, all.length))).then(() => {
      if (!live) return;
      while (next > 0 && hidden - next < MARKUP_BATCH && all.slice(next - GROUP, next).every(hasMarkup))
        next -= GROUP;
      timer = setTimeout(() =>
        startTransition(() =>
          setOpened((o) => (o.chatId === chatId && o.hidden === hidden ? { ...o, hidden: next } : o)),
        ),
      );
    });
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [hidden, chatId]);

  const deferred = below < messages.length;
  useEffect(() => {
    if (!deferred) return;
    let live = true;
    void prepareStored(messagesRef.current.slice(below)).then(() => {
      if (live)
        startTransition(() =>
          setOpened((o) => (o.chatId === chatId && o.below === below ? { ...o, below: Infinity } : o)),
        );
    });
    return () => {
      live = false;
    };
  }, [deferred, below, chatId]);

  // The bubble drawn for the message at `index` (markup or elements alike).
  const bubbleAt = useCallback(
    (index: number) => list.current?.querySelectorAll<HTMLElement>("[data-role]")[index - hidden] ?? null,
    [hidden],
  );
  useLayoutEffect(() => {
    const request = focusRequest.current;
    // A button that turned disabled holds the focus in some engines, loses it in others.
    const active = document.activeElement;
    if (!request || !(focusWasLost() || (active instanceof HTMLButtonElement && active.disabled))) return;
    const bubble = bubbleAt(request.index);
    for (const action of request.actions) {
      const button = bubble?.querySelector<HTMLButtonElement>(`button[data-action="${action}"]`);
      if (button && !button.disabled) {
        focusRequest.current = null;
        button.focus();
        return;
      }
    }
  });

  const indexOf = useCallback((bubble: HTMLElement, group: HTMLElement | null) => {
    const all = messagesRef.current;
    if (bubble.dataset.id) return all.findIndex((m) => m.id === bubble.dataset.id);
    if (!group) return -1;
    return Number(group.dataset.markupFrom) + [...group.children].indexOf(bubble);
  }, []);

  // One handler for the buttons under every message, and for the copy buttons of groups
  // drawn from markup, which have no components behind them.
  const onClick = useCallback(
    (e: ReactMouseEvent<HTMLDivElement>) => {
      const button = (e.target as Element).closest("button");
      const bubble = button?.closest<HTMLElement>("[data-role]");
      if (!button || !bubble) return;
      const group = button.closest<HTMLElement>("[data-markup-from]");
      const action = button.dataset.action as MessageAction | undefined;
      if (!action) {
        if (!group) return;
        const block = button.closest("[data-code-block]");
        if (block) return copyFromMarkup(button, block.querySelector("pre > code")?.textContent ?? "");
        const m = messagesRef.current[indexOf(bubble, group)];
        if (m) copyFromMarkup(button, m.content);
        return;
      }
      const index = indexOf(bubble, group);
      const m = messagesRef.current[index];
      if (!m || lockedRef.current) return;
      const act = actions.current;
      switch (action) {
        case "edit":
          setEditing({ id: m.id, text: m.content });
          return;
        case "regenerate":
          act.afterStart();
          act.onRegenerate(m.id);
          return;
        case "retry":
          act.afterStart();
          act.onRetry(m.id);
          return;
        case "previous":
        case "next": {
          const other = action === "previous" ? "next" : "previous";
          focusRequest.current = { index, actions: [action, other] };
          void act.onChooseVersion(m.id, m.version + (action === "previous" ? -1 : 1));
        }
      }
    },
    [actions, indexOf],
  );

  const editingIndex = editingId === null ? -1 : messages.findIndex((m) => m.id === editingId);
  const cancelEdit = useCallback(() => {
    focusRequest.current = {
      index: messagesRef.current.findIndex((m) => m.id === editingId),
      actions: ["edit"],
    };
    setEditing(null);
  }, [editingId]);
  const sendEdit = useCallback(
    (text: string) => {
      const id = editingId;
      if (id === null || lockedRef.current) return;
      setEditing(null);
      actions.current.afterStart();
      void Promise.resolve(actions.current.onEditMessage(id, text)).then((giveBack) => {
        if (giveBack) setEditing((now) => now ?? { id, text });
      });
    },
    [editingId, actions],
  );
  const editor = useMemo(
    () => ({ index: editingIndex, text: editing?.text ?? "", onSend: sendEdit, onCancel: cancelEdit }),
    [editingIndex, editing, sendEdit, cancelEdit],
  );

  // The last message is a user's whose turn left no reply.
  const last = messages.at(-1);
  const retryIndex = !streaming && last?.role === "user" ? messages.length - 1 : -1;

  // A box of their own: a growing reply below them then leaves their layout untouched.
  // The streaming reply goes in the group where its stored message will be, in the same
  // place, so the stored reply takes over its elements instead of drawing them again.
  const drawn = Math.min(messages.length, below);
  const count = drawn + (streaming ? 1 : 0);
  if (count === 0) return null;
  const streamingGroup = Math.floor(messages.length / GROUP);
  const groups: ReactElement[] = [];
  for (let g = Math.floor(hidden / GROUP); g * GROUP < count; g++) {
    const from = Math.max(hidden, g * GROUP);
    const to = Math.min((g + 1) * GROUP, drawn);
    const isEnd = to >= messages.length;
    groups.push(
      <MessageGroup
        key={`${chatId}:${g}`}
        messages={messages}
        from={from}
        to={to}
        fromMarkup={!isEnd && (from < drawnFirst || from >= markupFrom)}
        firstSentId={firstSentId}
        streaming={g === streamingGroup ? streaming : null}
        whenNear={whenNear}
        locked={locked}
        editor={editingIndex >= from && editingIndex < to ? editor : null}
        retryIndex={retryIndex >= from && retryIndex < to ? retryIndex : -1}
      />,
    );
  }
  return (
    <ActionsLocked value={locked}>
      <div ref={list} className="space-y-7" onClick={onClick}>
        {groups}
      </div>
    </ActionsLocked>
  );
});

const hasMarkup = (m: Message) => storedMarkupOf(m) !== undefined;

// The markup of every message of the range, or null while one has none.
function markupOf(messages: Message[]): string | null {
  let out = "";
  for (const m of messages) {
    const html = storedMarkupOf(m);
    if (html === undefined) return null;
    out += html;
  }
  return out;
}

// Markup is drawn without the lock: its buttons take it here (an edge's arrow stays disabled).
function lockMarkup(el: HTMLElement, locked: boolean) {
  for (const b of el.querySelectorAll<HTMLButtonElement>("button[data-action]"))
    b.disabled = locked || b.dataset.edge !== undefined;
}

interface MessageGroupProps {
  messages: Message[];
  from: number;
  to: number;
  fromMarkup: boolean;
  firstSentId: string | null;
  streaming: Streaming | null;
  whenNear: (el: Element, action: () => void) => () => void;
  locked: boolean;
  // The message being edited, when it is in this group.
  editor: { index: number; text: string; onSend: (text: string) => void; onCancel: () => void } | null;
  retryIndex: number;
}

// Above the oldest message the model still gets: what is above it stays in the chat only.
function ContextLine() {
  return (
    <div
      role="separator"
      aria-label="Límite del contexto"
      className="flex items-center gap-3 text-[11px] text-ink-muted"
    >
      <span className="h-px flex-1 bg-line" />
      <span>Los mensajes anteriores ya no caben en el contexto del modelo</span>
      <span className="h-px flex-1 bg-line" />
    </div>
  );
}

// The groups added after the first drawing take the workers' markup when every message has
// it; the rest, and the newest groups (where a reply lands), are elements. The code of a
// group from markup is highlighted once the group comes near the view.
const MessageGroup = memo(function MessageGroup({
  messages,
  from,
  to,
  fromMarkup,
  firstSentId,
  streaming,
  whenNear,
  locked,
  editor,
  retryIndex,
}: MessageGroupProps) {
  const shown = messages.slice(from, to);
  const holdsLine = firstSentId !== null && shown.some((m) => m.id === firstSentId);
  const markup = fromMarkup && !holdsLine && !editor && !streaming ? markupOf(shown) : null;
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (markup === null || !el) return;
    let cancel = () => {};
    const stop = whenNear(el, () => (cancel = highlightMarkup(el)));
    return () => {
      stop();
      cancel();
    };
  }, [markup, whenNear]);
  useLayoutEffect(() => {
    if (markup !== null && box.current) lockMarkup(box.current, locked);
  }, [markup, locked]);
  if (markup !== null)
    return (
      <div
        ref={box}
        className="message-group space-y-7"
        data-markup-from={from}
        dangerouslySetInnerHTML={{ __html: markup }}
      />
    );
  // Keyed by position: a message keeps its elements when it is stored under a new id (the
  // user's own) or stops streaming (a reply), and another version takes over the elements
  // of the one it replaces.
  const bubbles = shown.flatMap((m, i) => {
    const at = from + i;
    const bubble =
      editor?.index === at ? (
        <MessageEditor key={at} initial={editor.text} onSend={editor.onSend} onCancel={editor.onCancel} />
      ) : (
        <MessageBubble
          key={at}
          id={m.id}
          role={m.role}
          content={m.content}
          tokensPerSec={m.tokensPerSec}
          version={m.version}
          versionCount={m.versionCount}
          canRetry={at === retryIndex}
        />
      );
    return m.id === firstSentId ? [<ContextLine key="context-line" />, bubble] : [bubble];
  });
  if (streaming)
    bubbles.push(
      <MessageBubble
        key={messages.length}
        role="assistant"
        content={streaming.content}
        tokensPerSec={streaming.tokensPerSec}
        isStreaming
      />,
    );
  return <div className="message-group space-y-7">{bubbles}</div>;
});

interface ChatHeaderProps {
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
  onNewChat: () => void;
  localModels: LocalModelInfo[];
  remoteModels: RemoteModel[];
  current: PickedModel | null;
  loaded: boolean;
  loading: boolean;
  engine: EngineStatusSnapshot | null;
  onSelectModel: (modelId: string) => void;
  onLoadSelectedModel: () => void;
  onUnloadModel: () => void;
  onOpenModels: () => void;
}

// One model of the picker: its name, a detail line, and a pill saying whether it runs.
function ModelRow(p: {
  name: string;
  detail: string;
  mono?: boolean;
  checked: boolean;
  on: boolean;
  onText: string;
  offText: string;
  onChoose: () => void;
}) {
  return (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={p.checked}
      tabIndex={-1}
      onClick={p.onChoose}
      className={`flex w-full items-center justify-between gap-3 rounded-xl px-2.5 py-2 text-left outline-none transition-colors hover:bg-hover focus-visible:ring-2 focus-visible:ring-accent-400 ${
        p.checked ? "bg-accent-50 dark:bg-accent-950" : ""
      }`}
    >
      <span className="min-w-0">
        <span className="block truncate text-sm font-medium">{p.name}</span>
        <span className={`block text-xs text-ink-muted ${p.mono ? "font-mono" : ""}`}>{p.detail}</span>
      </span>
      <span
        className={`inline-flex shrink-0 items-center gap-1.5 rounded-full px-2 py-0.5 text-[11px] font-medium ${
          p.on ? "bg-ok/10 text-ok-text" : "bg-slate-100 text-slate-600 dark:bg-slate-800 dark:text-slate-300"
        }`}
      >
        <span aria-hidden className={`size-1.5 rounded-full ${p.on ? "bg-ok" : "bg-slate-500"}`} />
        {p.on ? p.onText : p.offText}
      </span>
    </button>
  );
}

// The header and the composer are memoised: a growing reply renders neither again.
const ChatHeader = memo(function ChatHeader({
  sidebarOpen,
  onToggleSidebar,
  onNewChat,
  localModels,
  remoteModels,
  current,
  loaded,
  loading,
  engine,
  onSelectModel,
  onLoadSelectedModel,
  onUnloadModel,
  onOpenModels,
}: ChatHeaderProps) {
  const platform = usePlatformText().text;
  const [menuOpen, setMenuOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (menu.current?.contains(target) || menuButton.current?.contains(target)) return;
      setMenuOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [menuOpen]);

  // Hidden by its own button, which is gone now: the focus comes to the one that shows it.
  const showSidebar = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(sidebarOpen);
  useEffect(() => {
    if (wasOpen.current && !sidebarOpen && focusWasLost()) showSidebar.current?.focus();
    wasOpen.current = sidebarOpen;
  }, [sidebarOpen]);

  const dismissMenu = useCallback(() => {
    setMenuOpen(false);
    menuButton.current?.focus();
  }, []);

  const statusWord = engine?.servingOtherApp
    ? OTHER_APP_STATUS
    : loading
      ? "Cargando..."
      : current?.remote
        ? loaded
          ? "Conectado"
          : REMOTE_HEADING
        : loaded
          ? "En RAM"
          : current
            ? "En disco"
            : null;

  return (
    <header
      className={`drag-region relative flex h-12 shrink-0 items-center justify-between gap-2 border-b border-line pr-3 ${
        sidebarOpen ? "pl-4" : platform.windowButtonsInset ? "pl-20" : "pl-2"
      }`}
    >
      <div className="flex min-w-0 items-center gap-1">
        {!sidebarOpen && (
          <>
            <IconButton ref={showSidebar} label="Mostrar barra lateral" onClick={onToggleSidebar}>
              <PanelLeftOpen size={18} aria-hidden />
            </IconButton>
            <IconButton label={`Nuevo chat (${platform.key("N")})`} onClick={onNewChat}>
              <Plus size={18} aria-hidden />
            </IconButton>
          </>
        )}
        <div className="relative min-w-0">
          <button
            ref={menuButton}
            type="button"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((o) => !o)}
            className="no-drag flex min-w-0 items-center gap-2 rounded-xl px-2.5 py-1.5 text-sm font-medium transition-colors hover:bg-hover"
          >
            {loading ? (
              <Spinner size={14} className="text-ink-muted" />
            ) : (
              <span
                aria-hidden
                className={`size-2 shrink-0 rounded-full ${loaded ? "bg-ok" : "bg-slate-300 dark:bg-slate-600"}`}
              />
            )}
            <span className="max-w-[230px] min-w-0 truncate">
              {current ? current.name : "Seleccionar modelo"}
            </span>
            {statusWord && (
              <span className="shrink-0 text-xs font-normal whitespace-nowrap text-ink-muted">
                {statusWord}
              </span>
            )}
            <ChevronDown size={14} aria-hidden className="shrink-0 text-ink-muted" />
          </button>
          {menuOpen && (
            <div ref={menu} className="no-drag">
              <Menu
                label="Modelos descargados en disco"
                width={320}
                align="left"
                onDismiss={dismissMenu}
                className="rounded-2xl! bg-dialog! p-2! shadow-xl!"
              >
                <div aria-hidden className="px-2 pt-1 pb-2 text-xs font-semibold text-ink-muted">
                  Modelos descargados en disco
                </div>
                {localModels.length === 0 ? (
                  <div
                    role="menuitem"
                    aria-disabled="true"
                    tabIndex={-1}
                    className="px-2 pb-2 text-sm text-ink-muted outline-none focus-visible:ring-2 focus-visible:ring-accent-400"
                  >
                    No hay modelos descargados todavía.
                  </div>
                ) : (
                  <div role="group" aria-label="Modelos" className="max-h-64 overflow-y-auto">
                    {localModels.map((m) => (
                      <ModelRow
                        key={m.modelId}
                        name={m.name}
                        detail={`${m.quantization} · ${m.sizeGb} GB`}
                        mono
                        checked={current?.modelId === m.modelId}
                        on={inRam(engine, m.modelId)}
                        onText="En RAM"
                        offText="En disco"
                        onChoose={() => {
                          dismissMenu();
                          onSelectModel(m.modelId);
                        }}
                      />
                    ))}
                  </div>
                )}
                {remoteModels.length > 0 && (
                  <>
                    <div role="separator" className="my-1 border-t border-line" />
                    <div aria-hidden className="px-2 pt-1 pb-2 text-xs font-semibold text-ink-muted">
                      {REMOTE_HEADING}
                    </div>
                    <div role="group" aria-label={REMOTE_HEADING} className="max-h-48 overflow-y-auto">
                      {remoteModels.map((m) => (
                        <ModelRow
                          key={m.id}
                          name={m.name}
                          detail="Servidor remoto"
                          checked={current?.modelId === m.id}
                          on={inRam(engine, m.id)}
                          onText="Conectado"
                          offText="Disponible"
                          onChoose={() => {
                            dismissMenu();
                            onSelectModel(m.id);
                          }}
                        />
                      ))}
                    </div>
                  </>
                )}
                <div role="separator" className="my-1 border-t border-line" />
                <button
                  type="button"
                  role="menuitem"
                  tabIndex={-1}
                  onClick={() => {
                    dismissMenu();
                    onOpenModels();
                  }}
                  className="flex w-full items-center justify-between rounded-xl px-2.5 py-2 text-left text-sm outline-none transition-colors hover:bg-hover focus-visible:ring-2 focus-visible:ring-accent-400"
                >
                  Abrir Gestor de modelos...
                  <span className="font-mono text-xs text-ink-muted">{platform.key("K")}</span>
                </button>
              </Menu>
            </div>
          )}
        </div>
      </div>
      <div className="no-drag flex shrink-0 items-center gap-2">
        {current &&
          !loading &&
          !(current.remote && loaded) &&
          (loaded ? (
            <button
              type="button"
              title="Cerrar llama-server manteniendo el archivo en disco"
              disabled={engine?.status === "generating"}
              onClick={onUnloadModel}
              className="inline-flex items-center gap-1.5 rounded-xl border border-warn/40 px-3 py-1.5 text-xs font-medium text-amber-800 transition-colors hover:bg-warn/10 disabled:opacity-40 dark:text-amber-400"
            >
              <PowerOff size={14} aria-hidden />
              Liberar de RAM
            </button>
          ) : (
            <button
              type="button"
              title={platform.loadTitle}
              onClick={onLoadSelectedModel}
              className="inline-flex items-center gap-1.5 rounded-xl bg-emerald-700 px-3 py-1.5 text-xs font-medium text-white transition-colors hover:bg-emerald-800"
            >
              <Play size={14} aria-hidden />
              {current.remote ? "Conectar" : "Cargar"}
            </button>
          ))}
        <button
          type="button"
          onClick={onOpenModels}
          className="rounded-xl px-3 py-1.5 text-xs font-medium text-ink-muted transition-colors hover:bg-hover hover:text-ink"
        >
          Modelos
        </button>
      </div>
    </header>
  );
});

interface ComposerProps {
  text: string;
  onText: (text: string) => void;
  onSend: () => void;
  onStop: () => void;
  input: RefObject<HTMLTextAreaElement | null>;
  modelName: string | null;
  busy: boolean;
  stoppable: boolean;
  loading: boolean;
  otherApp: boolean;
  idleFooter: string;
  contextText: string | null;
}

const Composer = memo(function Composer({
  text,
  onText,
  onSend,
  onStop,
  input,
  modelName,
  busy,
  stoppable,
  loading,
  otherApp,
  idleFooter,
  contextText,
}: ComposerProps) {
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      onSend();
    }
  };

  return (
    <div className="shrink-0 bg-surface px-6 pb-4">
      <div className="mx-auto w-full max-w-3xl">
        {loading && (
          <div className="mb-2 flex items-center justify-center gap-2 text-xs text-ink-muted">
            <Spinner size={14} />
            Cargando modelo en RAM...
          </div>
        )}
        {otherApp && (
          <div role="status" className="mb-2 flex items-center justify-center gap-2 text-xs text-ink-muted">
            <Spinner size={14} />
            {OTHER_APP_NOTICE}
          </div>
        )}
        <div className="flex items-end gap-2 rounded-3xl border border-line bg-card p-2 pl-4 shadow-sm focus-within:border-accent-500 dark:focus-within:border-accent-400">
          <textarea
            ref={input}
            rows={1}
            value={text}
            disabled={modelName === null}
            onChange={(e) => onText(e.target.value)}
            onKeyDown={onKeyDown}
            placeholder={
              modelName !== null
                ? `Escribe un mensaje para ${modelName}...`
                : "Selecciona un modelo para empezar..."
            }
            className="max-h-[200px] min-h-10 flex-1 resize-none bg-transparent py-2 text-[15px] leading-6 outline-none placeholder:text-ink-muted disabled:cursor-not-allowed"
          />
          {stoppable ? (
            <IconButton
              label="Detener generación (Esc)"
              onClick={onStop}
              className="size-10 shrink-0 rounded-full! bg-ink p-0! text-surface! hover:opacity-85"
            >
              <Square size={14} fill="currentColor" aria-hidden />
            </IconButton>
          ) : (
            <button
              type="button"
              aria-label="Enviar mensaje (Intro)"
              title="Enviar mensaje (Intro)"
              disabled={!text.trim() || modelName === null || busy || otherApp}
              onClick={onSend}
              className="flex size-10 shrink-0 items-center justify-center rounded-full bg-accent-50 transition-colors hover:bg-accent-100 disabled:opacity-40 dark:bg-accent-950 dark:hover:bg-accent-800"
            >
              <Logo size={22} alt="Enviar" />
            </button>
          )}
        </div>
        <div className="mt-2 flex flex-wrap items-center justify-between gap-x-4 gap-y-1 px-2 text-[11px] text-ink-muted">
          <span>
            {contextText && <span data-testid="context-use">{contextText}</span>}
            {contextText && " · "}
            <span>{idleFooter}</span>
          </span>
          <span className="font-mono">Intro para enviar · Shift+Intro nueva línea</span>
        </div>
      </div>
    </div>
  );
});

const NO_REMOTE_MODELS: RemoteModel[] = [];

// The chosen model, else the first file here.
function pickedModel(
  local: LocalModelInfo[],
  remote: RemoteModel[],
  selected: string | null,
): PickedModel | null {
  const here = local.find((m) => m.modelId === selected);
  if (here) return { modelId: here.modelId, name: here.name, remote: false };
  const there = remote.find((m) => m.id === selected);
  if (there) return { modelId: there.id, name: there.name, remote: true };
  return local[0] ? { modelId: local[0].modelId, name: local[0].name, remote: false } : null;
}

export function ChatView(props: ChatViewProps) {
  const platformText = usePlatformText();
  const {
    sidebarOpen,
    messages,
    isStreamingThisChat,
    streamingContent,
    streamingTps,
    isSending,
    localModels,
    remoteModels = NO_REMOTE_MODELS,
    selectedModelId,
    engine,
    inputFocusTrigger,
    accelerationLine = METAL_LINE,
  } = props;

  const [text, setText] = useState("");
  const follow = useRef(true);

  // The parsing workers load while the page is idle, ready for the first long conversation.
  useEffect(() => {
    if (typeof requestIdleCallback === "undefined") return;
    const id = requestIdleCallback(() => startMarkdownWorkers(), { timeout: 2000 });
    return () => cancelIdleCallback(id);
  }, []);
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const knownHeight = useRef(0);
  const input = useRef<HTMLTextAreaElement>(null);

  const current = useMemo(
    () => pickedModel(localModels, remoteModels, selectedModelId),
    [localModels, remoteModels, selectedModelId],
  );
  const loaded = !!current && inRam(engine, current.modelId);
  const loading = engine?.status === "loading";
  // Another program's reply is not this page's to stop: the send waits for it instead.
  const otherApp = !!engine?.servingOtherApp;
  const busy = (engine?.status === "generating" && !otherApp) || isSending;
  const stoppable = busy && !props.isStreamingElsewhere;
  const showWelcome = messages.length === 0 && !isStreamingThisChat;
  const streaming = useMemo(
    () => (isStreamingThisChat ? { content: streamingContent, tokensPerSec: streamingTps } : null),
    [isStreamingThisChat, streamingContent, streamingTps],
  );

  // Follow the end of the conversation while the user has not scrolled away from it: before
  // a new message list or text is painted, and whenever a growing reply changes the content's
  // height (observed after the frame's layout). A scroll by the user may not have reached
  // onScroll yet, so the distance is also measured against the height the content had when
  // the position was last known.
  const followEnd = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    if (follow.current && knownHeight.current - el.scrollTop - el.clientHeight >= FOLLOW_PX)
      follow.current = false;
    if (follow.current) el.scrollTop = el.scrollHeight;
    knownHeight.current = el.scrollHeight;
  }, []);
  useLayoutEffect(followEnd, [messages, streamingContent, followEnd]);
  useEffect(() => {
    const body = content.current;
    if (!body || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(followEnd);
    observer.observe(body);
    return () => observer.disconnect();
  }, [followEnd]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
    knownHeight.current = el.scrollHeight;
  };

  useAutoHeight(input, text, MAX_INPUT_PX);

  // Any request (a trigger above 0) focuses the box, also one made just before this view
  // mounted: leaving the first-run screen mounts it with the trigger already raised.
  useEffect(() => {
    if (inputFocusTrigger > 0) input.current?.focus();
  }, [inputFocusTrigger]);

  // The actions under the messages, stable for the memoised list. One that starts a reply
  // follows it from the composer, as a send does; another version is shown where the person
  // looks, so the view stays on it.
  const actionsNow = () => ({
    onRegenerate: props.onRegenerate,
    onEditMessage: props.onEditMessage,
    onRetry: props.onRetry,
    onChooseVersion: (id: string, version: number) => {
      follow.current = false;
      return props.onChooseVersion(id, version);
    },
    afterStart: () => {
      follow.current = true;
      knownHeight.current = 0;
      input.current?.focus();
    },
  });
  const actions = useRef(actionsNow());
  actions.current = actionsNow();

  // Stable, so the memoised composer is not rendered again while a reply grows.
  const latest = useRef({ text, busy, otherApp, onSendMessage: props.onSendMessage });
  latest.current = { text, busy, otherApp, onSendMessage: props.onSendMessage };
  const send = useCallback(() => {
    const { text, busy, otherApp, onSendMessage } = latest.current;
    const trimmed = text.trim();
    if (!trimmed || busy || otherApp) return;
    follow.current = true;
    knownHeight.current = 0;
    setText("");
    // A message that was not stored comes back to be edited, unless something new was typed.
    void Promise.resolve(onSendMessage(trimmed)).then((giveBack) => {
      if (giveBack) setText((now) => (now === "" ? trimmed : now));
    });
  }, []);

  const fillSuggestion = (s: string) => {
    setText(s);
    input.current?.focus();
  };

  const idleFooter =
    engine?.reason === "auto_inactivity" && engine.status === "unloaded"
      ? "RAM liberada por inactividad · Se recargará automáticamente al enviar"
      : accelerationLine;

  return (
    <main className="flex h-full min-w-0 flex-1 flex-col bg-surface text-ink">
      <ChatHeader
        sidebarOpen={sidebarOpen}
        onToggleSidebar={props.onToggleSidebar}
        onNewChat={props.onNewChat}
        localModels={localModels}
        remoteModels={remoteModels}
        current={current}
        loaded={loaded}
        loading={loading}
        engine={engine}
        onSelectModel={props.onSelectModel}
        onLoadSelectedModel={props.onLoadSelectedModel}
        onUnloadModel={props.onUnloadModel}
        onOpenModels={props.onOpenModels}
      />
      {props.notice}

      <div
        ref={scroller}
        onScroll={onScroll}
        className="min-h-0 flex-1 overflow-y-auto"
        data-testid="conversation"
      >
        <div ref={content} className="mx-auto w-full max-w-3xl px-6 py-8">
          {showWelcome ? (
            <section className="flex min-h-[58vh] flex-col items-center justify-center text-center">
              <Logo size={64} />
              <h1 className="mt-5 text-2xl font-semibold">¿En qué trabajamos hoy?</h1>
              <p className="mt-2 text-sm text-ink-muted">
                {current
                  ? `Listo con ${current.name} · Privado y sin censura ${platformText.text.onYourComputer}.`
                  : "Descarga o selecciona un modelo en el Gestor de modelos para comenzar."}
              </p>
              {current && (
                <div className="mt-8 grid w-full grid-cols-1 gap-3 sm:grid-cols-2">
                  {SUGGESTIONS.map((s) => (
                    <button
                      key={s}
                      type="button"
                      onClick={() => fillSuggestion(s)}
                      className="rounded-2xl border border-line bg-card px-4 py-3 text-left text-sm transition-colors hover:border-accent-200 hover:bg-accent-50 dark:hover:border-accent-800 dark:hover:bg-accent-950"
                    >
                      {s}
                    </button>
                  ))}
                </div>
              )}
            </section>
          ) : (
            <>
              <h1 className="sr-only">Conversación</h1>
              <MessageList
                messages={messages}
                streaming={streaming}
                scroller={scroller}
                firstSentId={props.context?.firstSentMessageId ?? null}
                locked={busy || otherApp}
                actions={actions}
              />
            </>
          )}
        </div>
      </div>

      <Composer
        text={text}
        onText={setText}
        onSend={send}
        onStop={props.onStopGeneration}
        input={input}
        modelName={current ? current.name : null}
        busy={busy}
        stoppable={stoppable}
        loading={loading}
        otherApp={otherApp}
        idleFooter={idleFooter}
        contextText={
          props.context
            ? `Contexto: ${formatCount(props.context.contextUsed)} de ${formatCount(props.context.contextLength)} tokens`
            : null
        }
      />
    </main>
  );
}
