import { TriangleAlert, X } from "lucide-react";

interface ErrorBannerProps {
  message: string;
  onClose: () => void;
  // In a window: a block under its header rather than floating over the chat.
  inWindow?: boolean;
}

// Floats over the top centre of the main column until closed; no timer.
export function ErrorBanner({ message, onClose, inWindow = false }: ErrorBannerProps) {
  const place = inWindow
    ? "mx-6 mb-3"
    : "absolute left-1/2 top-14 z-40 w-[92%] max-w-[512px] -translate-x-1/2 shadow-lg";
  return (
    <div
      role="alert"
      className={`${place} flex items-start gap-3 rounded-2xl border border-red-200 bg-red-50 px-4 py-3 text-sm text-red-700 dark:border-red-900/60 dark:bg-red-950/80 dark:text-red-300`}
    >
      <TriangleAlert size={18} className="mt-0.5 shrink-0" aria-hidden />
      <p className="min-w-0 flex-1 whitespace-pre-wrap break-words">{message}</p>
      <CloseNoticeButton onClick={onClose} hover="hover:bg-red-100 dark:hover:bg-red-900/60" />
    </div>
  );
}

// The banner's and the store notice's way to close them.
export function CloseNoticeButton({ onClick, hover }: { onClick: () => void; hover: string }) {
  return (
    <button
      type="button"
      aria-label="Cerrar aviso"
      title="Cerrar aviso"
      onClick={onClick}
      className={`-m-1 shrink-0 rounded-lg p-1 ${hover}`}
    >
      <X size={16} aria-hidden />
    </button>
  );
}
