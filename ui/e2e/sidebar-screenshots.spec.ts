// Screenshots of the sidebar in both appearances, to be looked at (never compared).
import { join } from "node:path";
import { expect, screenshotDir, test } from "./fixtures";
import { expectAccessible } from "./axe";

test.use({ appOptions: { models: { "prueba-q4_k_m.gguf": "gguf" } } });

async function call(
  app: { invoke: (c: string, a?: Record<string, unknown>) => Promise<{ status: number; body: unknown }> },
  command: string,
  args: Record<string, unknown>,
) {
  const { status, body } = await app.invoke(command, args);
  expect(status).toBe(200);
  return body as { id: string };
}

for (const scheme of ["light", "dark"] as const) {
  test.describe(scheme, () => {
    test.use({ colorScheme: scheme });

    test(`sidebar with folders, pins, a menu and search (${scheme})`, async ({ app, appPage: page }) => {
      const work = await call(app, "create_folder", { name: "Trabajo" });
      await call(app, "create_folder", { name: "Viajes" });
      const titles = [
        "Resumen del informe trimestral",
        "Receta de pan de masa madre",
        "Plan de viaje a Lisboa en tren",
        "Poema sobre el mar",
        "Código en Rust para un analizador",
        "Lista de la compra",
      ];
      for (const [i, title] of titles.entries()) {
        const chat = await call(app, "create_chat", {
          title,
          folderId: i % 3 === 0 ? work.id : null,
          modelId: null,
        });
        await call(app, "add_message", {
          chatId: chat.id,
          role: "user",
          content: `Hablemos de ${title.toLowerCase()}, por favor.`,
          tokensPerSec: null,
        });
        if (i === 4) await call(app, "toggle_pin_chat", { chatId: chat.id, isPinned: true });
      }
      await page.reload();
      const side = page.getByRole("complementary", { name: "Barra lateral" });
      await side.getByRole("button", { name: "Trabajo", exact: true }).click();
      const r = side.getByRole("button", { name: "Plan de viaje a Lisboa en tren", exact: true });
      await r.hover();
      await r.locator("..").getByRole("button", { name: "Opciones de conversación" }).click();
      await page.getByRole("menuitem", { name: "Mover a carpeta" }).click();
      await page.screenshot({ path: join(screenshotDir, `sidebar-menu-${scheme}.png`) });
      await expectAccessible(page, "menú mover a carpeta");

      await page.mouse.click(800, 400);
      await side.getByRole("textbox", { name: "Buscar conversaciones" }).fill("pan");
      await expect(side.getByRole("heading", { name: "Resultados (1)" })).toBeVisible();
      await page.screenshot({ path: join(screenshotDir, `sidebar-search-${scheme}.png`) });
      await expectAccessible(page, "búsqueda");
    });
  });
}
