import { useEffect, useRef, useState } from "react";
import { searchChats } from "../../lib/commands";
import type { Chat, ChatSearchResult } from "../../lib/types";

export const SEARCH_DELAY_MS = 180;

/**
 * Results for the search box: null while the trimmed text is empty, otherwise the answer of one
 * `search_chats` call made once the text and `chats` have been still for SEARCH_DELAY_MS.
 * Every change of either invalidates answers still on their way, so an answer that arrives late
 * (searches may complete out of order) never replaces the one for the current text.
 */
export function useChatSearch(text: string, chats: readonly Chat[]): ChatSearchResult[] | null {
  const [results, setResults] = useState<ChatSearchResult[] | null>(null);
  const generation = useRef(0);

  useEffect(() => {
    const current = ++generation.current;
    const query = text.trim();
    if (query === "") {
      setResults(null);
      return;
    }
    const timer = setTimeout(() => {
      searchChats(query).then(
        (found) => {
          if (generation.current === current) setResults(found);
        },
        () => {
          if (generation.current === current) setResults([]);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, chats]);

  return results;
}
