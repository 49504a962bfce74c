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

  // Answers whether the text was not stored (a message too long for the context, a failed
  // load): the composer then gets it back to be edited.
  const sendMessage = useCallback(
    async (text: string): Promise<boolean> => {
      const modelId = latest.current.selectedModelId;
      if (!modelId) {
        openModels();
        return true;
      }
      let stored = true;
      const before = activeChatRef.current ? latest.current.messages.length : 0;
      setErrorMsg(null);
      setIsSending(true);
      try {
        let chatId = activeChatRef.current;
        if (!chatId) {
          const chat = await api.createChat(null, null, modelId);
          chatId = chat.id;
          setActiveChatId(chat.id);
          setChats((list) => [chat, ...list]);
        }
        const target = chatId;
        const now = new Date();
        setMessages((list) => [
          ...list,
          {
            id: `temp-${now.getTime()}`,
            chatId: target,
            role: "user",
            content: text,
            tokensPerSec: null,
            createdAt: now.toISOString(),
          },
        ]);
        resetStream(target);
        const answer = await api.sendChatMessage(target, text, modelId);
        const used = answer.context;
        turnsEnded.current += 1;
        if (used) setContextByChat((m) => ({ ...m, [target]: used }));
        const [loaded, list] = await Promise.all([api.getChatMessages(target), api.listChats()]);
        if (activeChatRef.current === target) setMessages(loaded);
        setChats(list);
      } catch (e) {
        showError(e);
        const active = activeChatRef.current;
        if (active) {
          try {
            const loaded = await api.getChatMessages(active);
            if (activeChatRef.current === active) setMessages(loaded);
            stored = loaded.length > before;
          } catch {
            // The banner already tells what went wrong.
          }
        }
      } finally {
        resetStream(null);
        setIsSending(false);
      }
      return !stored;
    },
    [setActiveChatId, openModels, resetStream, setErrorMsg, showError, latest],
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
