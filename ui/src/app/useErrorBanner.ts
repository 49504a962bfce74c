// The banner over the chat: one message at a time, the newest failure's.
import { useCallback, useState } from "react";
import { errorText } from "./logic";

export function useErrorBanner() {
  const [errorMsg, setErrorMsg] = useState<string | null>(null);
  const showError = useCallback((e: unknown) => setErrorMsg(errorText(e)), []);
  const clearError = useCallback(() => setErrorMsg(null), []);
  return { errorMsg, setErrorMsg, showError, clearError };
}
