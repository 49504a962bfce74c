import { DatabaseZap } from "lucide-react";
import { CloseNoticeButton } from "./ErrorBanner";
import type { StoreDamage } from "./useStoreDamage";

// In the main column's flow, above the chat: it stays while the store is damaged (a later
// error in the banner does not replace it), then shows the repair's result until closed.
export function StoreNotice({ damage, repairing, outcome, repair, dismiss }: StoreDamage) {
  if (!damage && !outcome) return null;
  const danger =
    "border-red-200 bg-red-50 text-danger dark:border-red-900/60 dark:bg-red-950/80 dark:text-red-300";
  const calm =
    "border-emerald-200 bg-emerald-50 text-emerald-900 dark:border-emerald-900/60 dark:bg-emerald-950/70 dark:text-emerald-200";
  const failed = damage !== null || (outcome?.failed ?? false);
  return (
    <section
      role={damage ? "alert" : "status"}
      aria-label={damage ? "Base de datos dañada" : "Reparación de la base de datos"}
      className={`mx-4 mt-3 flex items-start gap-3 rounded-2xl border px-4 py-3 text-sm ${failed ? danger : calm}`}
    >
      <DatabaseZap size={18} className="mt-0.5 shrink-0" aria-hidden />
      <div className="min-w-0 flex-1 space-y-1 break-words">
        {damage && (
          <>
            <p className="font-medium">{damage}</p>
            <p>
              Nada de lo nuevo se guarda hasta que la repares. «Reparar» copia todo lo que aún se puede leer a
              una base de datos nueva y deja la dañada al lado, sin tocarla.
            </p>
          </>
        )}
        {outcome && <p>{outcome.text}</p>}
      </div>
      {damage ? (
        <button
          type="button"
          onClick={repair}
          disabled={repairing}
          className="shrink-0 rounded-lg bg-red-600 px-3 py-1.5 font-medium text-white hover:bg-red-700 focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2 disabled:opacity-60 dark:bg-red-700 dark:hover:bg-red-600"
        >
          {repairing ? "Reparando…" : "Reparar"}
        </button>
      ) : (
        <CloseNoticeButton onClick={dismiss} hover="hover:bg-black/5 dark:hover:bg-white/10" />
      )}
    </section>
  );
}
