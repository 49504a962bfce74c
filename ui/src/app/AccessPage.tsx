import { Logo } from "../components/Logo";

// Browser mode opened without the token Tesmira printed when it started (the bare address,
// a new tab, a tab from before a restart): the one thing to do, and nothing else.
export function AccessPage() {
  return (
    <main className="flex min-h-screen items-center justify-center bg-surface px-6 text-ink">
      <div className="flex max-w-[520px] flex-col items-center gap-5 text-center">
        <Logo size={72} />
        <h1 className="text-2xl font-semibold">Esta dirección necesita la clave de acceso</h1>
        <p className="leading-relaxed">
          Abre la dirección completa que Tesmira escribió en la terminal al arrancar, la que termina en{" "}
          <code className="rounded bg-bubble px-1.5 py-0.5 text-[0.95em]">#token=…</code>. Esa clave cambia
          cada vez que Tesmira arranca.
        </p>
        <p className="leading-relaxed text-ink-muted">
          Para obtenerla de nuevo, busca la línea «Tesmira está lista en …» en la terminal donde iniciaste
          Tesmira. Si ya la cerraste, vuelve a iniciarla con{" "}
          <code className="rounded bg-bubble px-1.5 py-0.5 text-[0.95em]">tesmira --serve</code> y abre la
          dirección nueva que escribe.
        </p>
      </div>
    </main>
  );
}
