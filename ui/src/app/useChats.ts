// Chats and folders: the lists, the open chat and its messages, sending a message, and the
// sidebar's actions (each one command, then the list it changed read again).
import { useCallback, useMemo, useRef, useState } from "react";
import { useLatest } from "../hooks/useLatest";
import * as api from "../lib/commands";
import * as exchange from "../lib/exchange";
import type { ExportFormat } from "../lib/exchange";
import type {
  Chat,
  ChatContextUse,
  ChatTitleUpdatedEvent,
  Folder,
  LocalModelInfo,
  Message,
  SendChatResponse,
} from "../lib/types";
import { isRemoteModelId, withOrWithout, withoutHeld, type HeldDeletions } from "./logic";
import type { useErrorBanner } from "./useErrorBanner";
import type { useStreamingReply } from "./useStreamingReply";
import type { Undo } from "./useUndo";

type Banner = Pick<ReturnType<typeof useErrorBanner>, "setErrorMsg" | "showError">;
interface Models {
  localModels: LocalModelInfo[];
  selectedModelId: string | null;
  setSelectedModelId: (id: string) => void;
}
type Stream = Pick<ReturnType<typeof useStreamingReply>, "reset">;

// A message drawn before the back end has stored it.
function pendingMessage(chatId: string, role: string, content: string): Message {
  const now = new Date();
  return {
    id: `temp-${now.getTime()}`,
    chatId,
    role,
    content,
    tokensPerSec: null,
    createdAt: now.toISOString(),
    version: 1,
    versionCount: 1,
  };
}

// A command, then a list read again. Failures reach the caller: the sidebar keeps its editor open.
function thenReload<A extends unknown[]>(
  call: (...args: A) => Promise<unknown>,
  reload: () => Promise<void>,
) {
  return async (...args: A) => {
    await call(...args);
    await reload();
  };
}

export function useChats(
  { setErrorMsg, showError }: Banner,
  { openModels, focusInput }: { openModels: () => void; focusInput: () => void },
  models: Models,
  { reset: resetStream }: Stream,
  { hold }: Pick<Undo, "hold">,
) {
  const [folders, setFolders] = useState<Folder[]>([]);
  const [chats, setChats] = useState<Chat[]>([]);
  const [activeChatId, setActiveChatIdState] = useState<string | null>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [isSending, setIsSending] = useState(false);
  // Per chat, what its last turn of this session took of the context.
  const [contextByChat, setContextByChat] = useState<Record<string, ChatContextUse>>({});
  const [held, setHeld] = useState<HeldDeletions>(() => ({ chats: new Set(), folders: new Set() }));
  // Always current, for handlers that run while a command is awaited.
  const activeChatRef = useRef<string | null>(null);
  const { setSelectedModelId } = models;
  const latest = useLatest({
    chats,
    isSending,
    messages,
    localModels: models.localModels,
    selectedModelId: models.selectedModelId,
  });

  const setActiveChatId = useCallback((id: string | null) => {
    activeChatRef.current = id;
    setActiveChatIdState(id);
  }, []);

  // Messages of `chatId`, kept only if it is still the open chat when they arrive.
  const loadMessages = useCallback(async (chatId: string) => {
    const loaded = await api.getChatMessages(chatId);
    if (activeChatRef.current === chatId) setMessages(loaded);
  }, []);

  // What the chat takes of the context as the ready model counts it, so an opened chat (one
  // of an earlier session too) shows its figure and line before its next turn. A turn that
  // ends meanwhile has the newer figure: the count answering later does not replace it.
  const turnsEnded = useRef(0);
  const refreshContext = useCallback(async (chatId: string) => {
    const ended = turnsEnded.current;
    const used = await api.getChatContext(chatId).catch(() => null);
    if (turnsEnded.current !== ended) return;
    setContextByChat((m) => {
      if (used) return { ...m, [chatId]: used };
      const { [chatId]: _gone, ...rest } = m;
      return rest;
    });
  }, []);

  const startNewChat = useCallback(() => {
    setActiveChatId(null);
    setMessages([]);
    focusInput();
  }, [setActiveChatId, focusInput]);

  const selectChat = useCallback(
    async (chatId: string) => {
      setActiveChatId(chatId);
      try {
        await loadMessages(chatId);
        const modelId = latest.current.chats.find((c) => c.id === chatId)?.modelId;
        if (
          modelId &&
          (isRemoteModelId(modelId) || latest.current.localModels.some((m) => m.modelId === modelId))
        )
          setSelectedModelId(modelId);
      } catch (e) {
        showError(e);
      }
    },
    [setActiveChatId, loadMessages, setSelectedModelId, showError, latest],
  );
  const openChat = useCallback((id: string) => void selectChat(id), [selectChat]);

  const selectModel = useCallback(
    async (modelId: string) => {
      setSelectedModelId(modelId);
      try {
        const chatId = activeChatRef.current;
        if (chatId) {
          const updated = await api.updateChatModel(chatId, modelId);
          // Reopening the chat later picks this model again.
          setChats((list) => list.map((c) => (c.id === updated.id ? { ...c, modelId: updated.modelId } : c)));
        }
        await api.loadModel(modelId);
      } catch (e) {
        showError(e);
      }
    },
    [setSelectedModelId, showError],
  );
  const chooseModel = useCallback((id: string) => void selectModel(id), [selectModel]);

  // One turn that streams into `chatId`: `shown` is drawn (the path with the reply's place
  // at its end), the command runs, then the chat as stored is read again. Answers the
  // messages read after a failure, or null when the turn ran (or they could not be read).
  const runTurn = useCallback(
    async (chatId: string, shown: Message[] | null, call: () => Promise<SendChatResponse>) => {
      let afterFailure: Message[] | null = null;
      setErrorMsg(null);
      setIsSending(true);
      try {
        if (shown) setMessages(shown);
        resetStream(chatId);
        const answer = await call();
        const used = answer.context;
        turnsEnded.current += 1;
        if (used) setContextByChat((m) => ({ ...m, [chatId]: used }));
        const [loaded, list] = await Promise.all([api.getChatMessages(chatId), api.listChats()]);
        if (activeChatRef.current === chatId) setMessages(loaded);
        setChats(list);
      } catch (e) {
        showError(e);
        const active = activeChatRef.current;
        if (active) {
          try {
            const loaded = await api.getChatMessages(active);
            if (activeChatRef.current === active) setMessages(loaded);
            afterFailure = loaded;
          } catch {
            // The banner already tells what went wrong.
          }
        }
      } finally {
        resetStream(null);
        setIsSending(false);
      }
      return afterFailure;
    },
    [resetStream, setErrorMsg, showError],
  );

  // Answers whether the text was not stored (a message too long for the context, a failed
  // load): the composer then gets it back to be edited.
  const sendMessage = useCallback(
    async (text: string): Promise<boolean> => {
      const modelId = latest.current.selectedModelId;
      if (!modelId) {
        openModels();
        return true;
      }
      const before = activeChatRef.current ? latest.current.messages.length : 0;
      let chatId = activeChatRef.current;
      if (!chatId) {
        setErrorMsg(null);
        try {
          const chat = await api.createChat(null, null, modelId);
          chatId = chat.id;
          setActiveChatId(chat.id);
          setChats((list) => [chat, ...list]);
        } catch (e) {
          showError(e);
          return true;
        }
      }
      const target = chatId;
      const shown = [...latest.current.messages, pendingMessage(target, "user", text)];
      const loaded = await runTurn(target, shown, () => api.sendChatMessage(target, text, modelId));
      return loaded !== null && loaded.length <= before;
    },
    [setActiveChatId, openModels, setErrorMsg, showError, latest, runTurn],
  );

  // The actions under the messages of the open chat (see docs/versions.md). The reply
  // streams in place of what follows the message on the shown path.
  const turnOn = useCallback(
    (messageId: string) => {
      const { messages, isSending, selectedModelId } = latest.current;
      const at = messages.findIndex((m) => m.id === messageId);
      const chatId = activeChatRef.current;
      if (at < 0 || chatId === null || isSending) return null;
      return { chatId, at, message: messages[at], prefix: messages.slice(0, at), modelId: selectedModelId };
    },
    [latest],
  );
  const regenerate = useCallback(
    (messageId: string) => {
      const t = turnOn(messageId);
      if (t) void runTurn(t.chatId, t.prefix, () => api.regenerateReply(messageId, t.modelId));
    },
    [turnOn, runTurn],
  );
  const retry = useCallback(
    (messageId: string) => {
      const t = turnOn(messageId);
      if (t) void runTurn(t.chatId, null, () => api.retryMessage(messageId, t.modelId));
    },
    [turnOn, runTurn],
  );
  // Answers whether the new text was not stored: the editor then opens again with it.
  const editMessage = useCallback(
    async (messageId: string, content: string): Promise<boolean> => {
      const t = turnOn(messageId);
      if (!t) return true;
      const count = t.message.versionCount + 1;
      const shown = [
        ...t.prefix,
        { ...pendingMessage(t.chatId, "user", content), version: count, versionCount: count },
      ];
      const loaded = await runTurn(t.chatId, shown, () => api.editMessage(messageId, content, t.modelId));
      return loaded !== null && loaded[t.at]?.id === messageId;
    },
    [turnOn, runTurn],
  );
  const chooseVersion = useCallback(
    async (messageId: string, version: number) => {
      const chatId = activeChatRef.current;
      try {
        const path = await api.chooseMessageVersion(messageId, version);
        if (activeChatRef.current === chatId) setMessages(path);
      } catch (e) {
        showError(e);
      }
    },
    [showError],
  );
  const send = sendMessage;
  const activeContext = activeChatId !== null ? (contextByChat[activeChatId] ?? null) : null;

  const onTitleUpdated = useCallback((e: ChatTitleUpdatedEvent) => {
    setChats((list) => list.map((c) => (c.id === e.chatId ? { ...c, title: e.title } : c)));
  }, []);

  const reloadBoth = useCallback(async () => {
    const [fl, ch] = await Promise.all([api.listFolders(), api.listChats()]);
    setFolders(fl);
    setChats(ch);
  }, []);
  // Chats came in from an import.
  const reloadLists = useCallback(() => void reloadBoth().catch(showError), [reloadBoth, showError]);
  // An export's failure is shown in the banner: the sidebar has no place for it.
  const exportChat = useCallback(
    async (chatId: string, format: ExportFormat) => {
      await exchange.exportChat(chatId, format).catch(showError);
    },
    [showError],
  );

  // Sidebar actions.
  const sidebarActions = useMemo(() => {
    const reloadChats = async () => setChats(await api.listChats());
    const reloadFolders = async () => setFolders(await api.listFolders());
    return {
      togglePin: thenReload(api.togglePinChat, reloadChats),
      renameChat: thenReload(api.renameChat, reloadChats),
      moveChat: thenReload(api.moveChatToFolder, reloadChats),
      deleteChat: thenReload(api.deleteChat, reloadChats),
      deleteFolder: thenReload(api.deleteFolder, reloadBoth),
      createFolder: thenReload(api.createFolder, reloadFolders),
      renameFolder: thenReload(api.renameFolder, reloadFolders),
    };
  }, [reloadBoth]);
  // A deletion is held back for its undo window (see useUndo): the lists leave the item out
  // at once and the command runs once the window has passed.
  const holdDeletion = useCallback(
    (
      kind: keyof HeldDeletions,
      id: string,
      text: string,
      commit: () => Promise<void>,
      undone?: () => void,
    ) => {
      const change = (add: boolean) => setHeld((h) => ({ ...h, [kind]: withOrWithout(h[kind], id, add) }));
      change(true);
      hold({
        text,
        commit: async () => {
          try {
            await commit();
          } finally {
            change(false);
          }
        },
        undo: () => {
          change(false);
          undone?.();
        },
      });
    },
    [hold],
  );
  const { deleteChat: deleteChatNow, deleteFolder: deleteFolderNow } = sidebarActions;
  const deleteChat = useCallback(
    async (chatId: string) => {
      const wasOpen = activeChatRef.current === chatId;
      if (wasOpen) startNewChat();
      // Undone, the open chat comes back open, unless another one has been opened since.
      const reopen = () => {
        if (activeChatRef.current === null) void selectChat(chatId);
      };
      holdDeletion(
        "chats",
        chatId,
        "Chat eliminado",
        () => deleteChatNow(chatId),
        wasOpen ? reopen : undefined,
      );
    },
    [holdDeletion, deleteChatNow, startNewChat, selectChat],
  );
  const deleteFolder = useCallback(
    async (folderId: string) =>
      holdDeletion("folders", folderId, "Carpeta eliminada", () => deleteFolderNow(folderId)),
    [holdDeletion, deleteFolderNow],
  );
  const visible = useMemo(() => withoutHeld(chats, folders, held), [chats, folders, held]);

  return {
    // As the person sees them: held deletions left out.
    folders: visible.folders,
    chats: visible.chats,
    activeChatId,
    messages,
    isSending,
    latest,
    activeChatRef,
    setFolders,
    setChats,
    setActiveChatId,
    setMessages,
    startNewChat,
    openChat,
    chooseModel,
    send,
    regenerate,
    retry,
    editMessage,
    chooseVersion,
    activeContext,
    refreshContext,
    onTitleUpdated,
    ...sidebarActions,
    deleteChat,
    deleteFolder,
    exportChat,
    reloadLists,
  };
}
