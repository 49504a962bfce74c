import { Boxes } from "lucide-react";

// Over the chat when the models folder holds no model: the chats stay in view, and this says
// how to get a model to go on with them.
export function NoModelNotice({ onOpenModels }: { onOpenModels: () => void }) {
  return (
    <div
      role="status"
      className="mx-auto mt-4 flex w-[92%] max-w-3xl items-center gap-3 rounded-2xl border border-amber-300 bg-amber-50 px-4 py-3 text-sm text-amber-900 dark:border-amber-700/60 dark:bg-amber-950/60 dark:text-amber-200"
    >
      <Boxes aria-hidden size={18} className="shrink-0" />
      <p className="min-w-0 flex-1">
        No hay ningún modelo en tu carpeta de modelos. Tus chats siguen aquí; descarga o añade un modelo para
        seguir conversando.
      </p>
      <button
        type="button"
        onClick={onOpenModels}
        className="shrink-0 rounded-xl bg-accent-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-accent-700 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent-400"
      >
        Abrir el gestor de modelos
      </button>
    </div>
  );
}
