// The newest error and the undo toast, drawn where the person is looking: inside the open
// window (whose overlay hides the main column) or over the chat.
import { UndoToast } from "../components/UndoToast";
import { ErrorBanner } from "./ErrorBanner";
import type { UndoOffer } from "./useUndo";

interface NoticesProps {
  errorMsg: string | null;
  onDismissError: () => void;
  offer: UndoOffer | null;
  onUndo: () => void;
  inWindow: boolean;
}

export function Notices({ errorMsg, onDismissError, offer, onUndo, inWindow }: NoticesProps) {
  return (
    <>
      {errorMsg && <ErrorBanner message={errorMsg} onClose={onDismissError} inWindow={inWindow} />}
      {offer && (
        <UndoToast
          text={offer.text}
          onUndo={onUndo}
          className={`absolute left-1/2 -translate-x-1/2 ${inWindow ? "bottom-5" : "bottom-36"}`}
        />
      )}
    </>
  );
}
