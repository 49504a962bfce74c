// A stored message for the tests of the chat view and of the hooks that hold messages.
import type { Message } from "./types";

export function message(
  id: string,
  role: "user" | "assistant",
  content: string,
  version = 1,
  versionCount = 1,
): Message {
  return {
    id,
    chatId: "c",
    role,
    content,
    tokensPerSec: role === "assistant" ? 20 : null,
    createdAt: "",
    version,
    versionCount,
  };
}
