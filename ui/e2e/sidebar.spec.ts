// The sidebar through the real app: menus, editors, folders, search and titles set by a turn.
import type { Page } from "@playwright/test";
import { expect, shootBoth, test, type RunningApp } from "./fixtures";

test.use({ appOptions: { models: { "prueba-q4_k_m.gguf": "gguf" } } });

const sidebar = (page: Page) => page.getByRole("complementary", { name: "Barra lateral" });
const row = (page: Page, name: string) => sidebar(page).getByRole("button", { name, exact: true });
const heading = (page: Page, name: string) => sidebar(page).getByRole("heading", { name, exact: true });

async function openMenu(
  page: Page,
  name: string,
  options: "Opciones de conversación" | "Opciones de carpeta",
) {
  const r = row(page, name);
  await r.hover();
  await r.locator("..").getByRole("button", { name: options }).click();
  const menu = page.getByRole("menu", { name: options });
  await expect(menu).toBeVisible();
  return menu;
}

async function call<T>(app: RunningApp, command: string, args: Record<string, unknown> = {}): Promise<T> {
  const { status, body } = await app.invoke(command, args);
  expect(status, `${command} ${JSON.stringify(body)}`).toBe(200);
  return body as T;
}

interface Chat {
  id: string;
  title: string;
  folderId: string | null;
  isPinned: boolean;
}

const chatNamed = async (app: RunningApp, title: string) =>
  (await call<Chat[]>(app, "list_chats")).find((c) => c.title === title);

// The rows of the list from top to bottom, as a person reads them.
async function listed(page: Page): Promise<string[]> {
  return sidebar(page)
    .locator("[data-row-key]")
    .evaluateAll((rows) =>
      rows.map((r) => {
        const el = r.querySelector("h3, button[data-row-primary], p, input");
        if (!el) return "";
        if (el.tagName === "INPUT") return `[${(el as unknown as { value: string }).value}]`;
        const labelledBy = el.getAttribute("aria-labelledby");
        const describedBy = el.getAttribute("aria-describedby");
        let name = labelledBy ? r.querySelector(`[id="${labelledBy}"]`)?.textContent : el.textContent;
        if (describedBy) name += ` (${r.querySelector(`[id="${describedBy}"]`)?.textContent})`;
        return (r.firstElementChild?.className.includes("ml-3") ? "  " : "") + (name ?? "").trim();
      }),
    );
}

test("chat menu: pin, move into a folder and out, rename with the inline editor", async ({
  app,
  appPage: page,
}) => {
  await call(app, "create_folder", { name: "Trabajo" });
  await call(app, "create_chat", { title: "Receta de pan", folderId: null, modelId: null });
  await call(app, "create_chat", { title: "Viaje a Lisboa", folderId: null, modelId: null });
  await page.reload();
  await expect(heading(page, "Hoy")).toBeVisible();
  expect(await listed(page)).toEqual(["Carpetas", "Trabajo (0)", "Hoy", "Viaje a Lisboa", "Receta de pan"]);

  // Pin: the chat moves under "Fijados"; the menu then offers "Desfijar".
  let menu = await openMenu(page, "Receta de pan", "Opciones de conversación");
  await expect(menu.getByRole("menuitem")).toHaveText([
    "Fijar arriba",
    "Mover a carpeta",
    "Exportar…",
    "Renombrar",
    "Eliminar",
  ]);
  await menu.getByRole("menuitem", { name: "Fijar arriba" }).click();
  await expect(heading(page, "Fijados")).toBeVisible();
  expect(await listed(page)).toEqual([
    "Fijados",
    "Receta de pan",
    "Carpetas",
    "Trabajo (0)",
    "Hoy",
    "Viaje a Lisboa",
  ]);
  menu = await openMenu(page, "Receta de pan", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Desfijar" }).click();
  await expect(heading(page, "Fijados")).toHaveCount(0);

  // Move: the submenu marks the current choice; moving in opens the folder.
  menu = await openMenu(page, "Viaje a Lisboa", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Mover a carpeta" }).click();
  const move = menu.getByRole("group", { name: "Mover a carpeta" });
  await expect(move.getByRole("menuitemradio")).toHaveText(["Sin carpeta", "Trabajo"]);
  await expect(move.getByRole("menuitemradio", { name: "Sin carpeta" })).toHaveAttribute(
    "aria-checked",
    "true",
  );
  await move.getByRole("menuitemradio", { name: "Trabajo" }).click();
  await expect(page.getByRole("menu")).toHaveCount(0);
  await expect
    .poll(() => listed(page))
    .toEqual(["Carpetas", "Trabajo (1)", "  Viaje a Lisboa", "Hoy", "Receta de pan"]);
  expect((await chatNamed(app, "Viaje a Lisboa"))?.folderId).not.toBeNull();

  menu = await openMenu(page, "Viaje a Lisboa", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Mover a carpeta" }).click();
  await expect(menu.getByRole("menuitemradio", { name: "Trabajo" })).toHaveAttribute("aria-checked", "true");
  await menu.getByRole("menuitemradio", { name: "Sin carpeta" }).click();
  await expect
    .poll(() => listed(page))
    .toEqual(["Carpetas", "Trabajo (0)", "  Carpeta vacía", "Hoy", "Viaje a Lisboa", "Receta de pan"]);

  // Rename: Escape cancels, only spaces keep the title, Enter and the check save.
  const field = page.getByRole("textbox", { name: "Título de la conversación" });
  menu = await openMenu(page, "Receta de pan", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Renombrar" }).click();
  await expect(field).toBeFocused();
  await expect(field).toHaveValue("Receta de pan");
  await field.fill("No se guarda");
  await field.press("Escape");
  await expect(field).toHaveCount(0);
  await expect(row(page, "Receta de pan")).toBeVisible();

  await (
    await openMenu(page, "Receta de pan", "Opciones de conversación")
  )
    .getByRole("menuitem", { name: "Renombrar" })
    .click();
  await field.fill("   ");
  await field.press("Enter");
  await expect(field).toHaveCount(0);
  await expect(row(page, "Receta de pan")).toBeVisible();

  await (
    await openMenu(page, "Receta de pan", "Opciones de conversación")
  )
    .getByRole("menuitem", { name: "Renombrar" })
    .click();
  await field.fill("  Pan de centeno ");
  await field.press("Enter");
  await expect(row(page, "Pan de centeno")).toBeVisible();
  await expect(field).toHaveCount(0);

  await (
    await openMenu(page, "Viaje a Lisboa", "Opciones de conversación")
  )
    .getByRole("menuitem", { name: "Renombrar" })
    .click();
  await field.fill("Viaje a Oporto");
  await sidebar(page).getByRole("button", { name: "Guardar" }).click();
  await expect(row(page, "Viaje a Oporto")).toBeVisible();
  expect(await chatNamed(app, "Pan de centeno")).toBeTruthy();
  expect(await chatNamed(app, "Viaje a Oporto")).toBeTruthy();
});

test("outside presses close every menu; the menus close and open by keyboard", async ({
  app,
  appPage: page,
}) => {
  await call(app, "create_chat", { title: "Receta de pan", folderId: null, modelId: null });
  await page.reload();
  const menu = await openMenu(page, "Receta de pan", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Mover a carpeta" }).click();
  // Without folders the submenu says so.
  await expect(menu.getByRole("menuitemradio")).toHaveText(["Sin carpeta"]);
  await expect(menu.getByText("Crea una carpeta primero")).toBeVisible();
  await page.mouse.click(700, 400);
  await expect(page.getByRole("menu")).toHaveCount(0);

  // Keyboard: Tab to the options button, Enter opens, arrows move, Escape closes and gives focus back.
  await row(page, "Receta de pan").focus();
  await page.keyboard.press("Tab");
  const options = sidebar(page).getByRole("button", { name: "Opciones de conversación" });
  await expect(options).toBeFocused();
  await expect(options).toBeVisible();
  await page.keyboard.press("Enter");
  await expect(page.getByRole("menuitem", { name: "Fijar arriba" })).toBeFocused();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await expect(page.getByRole("menuitem", { name: "Exportar…" })).toBeFocused();
  await page.keyboard.press("ArrowDown");
  await expect(page.getByRole("menuitem", { name: "Renombrar" })).toBeFocused();
  await page.keyboard.press("Escape");
  await expect(page.getByRole("menu")).toHaveCount(0);
  await expect(options).toBeFocused();
  await page.keyboard.press("Enter");
  await page.keyboard.press("ArrowUp");
  await expect(page.getByRole("menuitem", { name: "Eliminar" })).toBeFocused();
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  const field = page.getByRole("textbox", { name: "Título de la conversación" });
  await expect(field).toBeFocused();
  await field.fill("Pan por teclado");
  await field.press("Enter");
  await expect(row(page, "Pan por teclado")).toBeVisible();
});

test("folders: create, rename, open and delete; the chats of a deleted folder return to the date groups", async ({
  app,
  appPage: page,
}) => {
  await expect(sidebar(page).getByText("Sin carpetas creadas")).toBeVisible();
  await expect(
    sidebar(page).getByText("Tus conversaciones locales aparecerán organizadas aquí."),
  ).toBeVisible();

  const creator = sidebar(page).getByPlaceholder("Nombre de carpeta...");
  await sidebar(page).getByRole("button", { name: "Nueva carpeta" }).click();
  await expect(creator).toBeFocused();
  await creator.press("Escape");
  await expect(creator).toHaveCount(0);
  await sidebar(page).getByRole("button", { name: "Nueva carpeta" }).click();
  await creator.fill("  Recetas ");
  await creator.press("Enter");
  await expect(row(page, "Recetas")).toBeVisible();
  await expect(creator).toHaveCount(0);
  await expect(sidebar(page).getByText("Sin carpetas creadas")).toHaveCount(0);

  // Rename through the folder menu.
  let menu = await openMenu(page, "Recetas", "Opciones de carpeta");
  await expect(menu.getByRole("menuitem")).toHaveText(["Renombrar", "Eliminar carpeta"]);
  await menu.getByRole("menuitem", { name: "Renombrar" }).click();
  const field = sidebar(page).getByRole("textbox", { name: "Nombre de carpeta" });
  await expect(field).toHaveValue("Recetas");
  await field.fill("Cocina");
  await field.press("Enter");
  await expect(row(page, "Cocina")).toBeVisible();

  // Two chats in the folder, one of them pinned: the count leaves the pinned one out.
  const [folder] = await call<{ id: string }[]>(app, "list_folders");
  const a = await call<Chat>(app, "create_chat", { title: "Pan", folderId: folder.id, modelId: null });
  await call(app, "create_chat", { title: "Tarta", folderId: folder.id, modelId: null });
  await call(app, "toggle_pin_chat", { chatId: a.id, isPinned: true });
  await page.reload();
  await expect(row(page, "Cocina")).toBeVisible();
  expect(await listed(page)).toEqual(["Fijados", "Pan", "Carpetas", "Cocina (1)"]);
  await row(page, "Cocina").click();
  expect(await listed(page)).toEqual(["Fijados", "Pan", "Carpetas", "Cocina (1)", "  Tarta"]);
  await sidebar(page).getByRole("button", { name: "Carpetas" }).click();
  expect(await listed(page)).toEqual(["Fijados", "Pan", "Carpetas"]);
  await sidebar(page).getByRole("button", { name: "Carpetas" }).click();

  menu = await openMenu(page, "Cocina", "Opciones de carpeta");
  await menu.getByRole("menuitem", { name: "Eliminar carpeta" }).click();
  await expect
    .poll(() => listed(page))
    .toEqual(["Fijados", "Pan", "Carpetas", "Sin carpetas creadas", "Hoy", "Tarta"]);
  // Deleted once its undo window has passed.
  await expect.poll(() => call(app, "list_folders"), { timeout: 20_000 }).toEqual([]);
});

test("deleting the active chat removes it at once and starts a new chat", async ({ app, appPage: page }) => {
  await call(app, "create_chat", { title: "Más antiguo", folderId: null, modelId: null });
  const recent = await call<Chat>(app, "create_chat", {
    title: "Más reciente",
    folderId: null,
    modelId: null,
  });
  await call(app, "add_message", {
    chatId: recent.id,
    role: "user",
    content: "Hola, ¿qué tal?",
    tokensPerSec: null,
  });
  await page.reload();
  // The most recent chat opens at start.
  await expect(row(page, "Más reciente")).toHaveAttribute("aria-current", "page");
  await expect(page.getByText("Hola, ¿qué tal?")).toBeVisible();

  const menu = await openMenu(page, "Más reciente", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Eliminar" }).click();
  await expect(row(page, "Más reciente")).toHaveCount(0);
  await expect(page.getByText("Hola, ¿qué tal?")).toHaveCount(0);
  await expect(sidebar(page).locator('[aria-current="page"]')).toHaveCount(0);
  await expect(row(page, "Más antiguo")).toBeVisible();
  await expect
    .poll(async () => (await call<Chat[]>(app, "list_chats")).map((c) => c.title), { timeout: 20_000 })
    .toEqual(["Más antiguo"]);
});

test("search: one call after typing, rows with snippets, the no-hit line, and clearing", async ({
  app,
  appPage: page,
}) => {
  const bread = await call<Chat>(app, "create_chat", { title: "Cocina", folderId: null, modelId: null });
  await call(app, "add_message", {
    chatId: bread.id,
    role: "user",
    content: "¿Cómo hago pan\nde masa madre?",
    tokensPerSec: null,
  });
  const trip = await call<Chat>(app, "create_chat", {
    title: "Viaje a Lisboa",
    folderId: null,
    modelId: null,
  });
  await call(app, "add_message", {
    chatId: trip.id,
    role: "assistant",
    content: "Lleva poco equipaje.",
    tokensPerSec: 12,
  });
  await page.reload();
  await expect(row(page, "Cocina")).toBeVisible();

  const searches: string[] = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/invoke/search_chats")) searches.push(JSON.parse(r.postData() ?? "{}").query);
  });
  const box = sidebar(page).getByRole("textbox", { name: "Buscar conversaciones" });
  await box.pressSequentially(" masa ", { delay: 20 });
  await expect(heading(page, "Resultados (1)")).toBeVisible();
  const hit = row(page, "Cocina");
  await expect(hit).toHaveAccessibleDescription("¿Cómo hago pan de masa madre?");
  await expect(row(page, "Viaje a Lisboa")).toHaveCount(0);
  expect(searches).toEqual(["masa"]);

  await box.fill("lisboa");
  await expect(row(page, "Viaje a Lisboa")).toBeVisible();
  // A title hit has no snippet.
  await expect(row(page, "Viaje a Lisboa")).toHaveAccessibleDescription("");

  await box.fill("  tortilla ");
  await expect(heading(page, "Resultados (0)")).toBeVisible();
  await expect(sidebar(page).getByText("No se encontraron conversaciones para «  tortilla ».")).toBeVisible();

  await sidebar(page).getByRole("button", { name: "Borrar búsqueda" }).click();
  await expect(box).toHaveValue("");
  await expect(heading(page, "Hoy")).toBeVisible();
  await expect(row(page, "Viaje a Lisboa")).toBeVisible();

  // Esc in the box clears it too, and leaves focus there.
  await box.fill("lisboa");
  await expect(heading(page, "Resultados (1)")).toBeVisible();
  await box.press("Escape");
  await expect(box).toHaveValue("");
  await expect(box).toBeFocused();
  await expect(row(page, "Cocina")).toBeVisible();
});

// Tab from where focus is until the toast's button has it: the toast is in the tab order.
async function tabToUndo(page: Page) {
  const undo = page.getByRole("status").getByRole("button", { name: "Deshacer" });
  await expect(undo).toBeVisible();
  for (let i = 0; i < 60 && !(await undo.evaluate((b) => b === b.ownerDocument.activeElement)); i++)
    await page.keyboard.press("Tab");
  await expect(undo).toBeFocused();
  return undo;
}

test("Deshacer after deleting a chat or a folder brings it back; nothing is deleted before the toast goes", async ({
  app,
  appPage: page,
}) => {
  const folder = await call<{ id: string }>(app, "create_folder", { name: "Viajes" });
  await call(app, "create_chat", { title: "Lisboa", folderId: folder.id, modelId: null });
  await call(app, "create_chat", { title: "Pan", folderId: null, modelId: null });
  await call(app, "create_chat", { title: "Sal", folderId: null, modelId: null });
  await page.reload();
  await expect(row(page, "Pan")).toBeVisible();

  // The open chat: gone from the list at once, back by keyboard with Deshacer, and open again.
  await row(page, "Pan").click();
  await expect(row(page, "Pan")).toHaveAttribute("aria-current", "page");
  let menu = await openMenu(page, "Pan", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Eliminar" }).click();
  await expect(row(page, "Pan")).toHaveCount(0);
  await expect(sidebar(page).locator('[aria-current="page"]')).toHaveCount(0);
  await expect(page.getByRole("status")).toContainText("Chat eliminado");
  const undo = await tabToUndo(page);
  await shootBoth(page, "undo-toast");
  await undo.press("Enter");
  await expect(row(page, "Pan")).toHaveAttribute("aria-current", "page");
  await shootBoth(page, "undo-reopened-chat");
  await expect(page.getByRole("status").filter({ hasText: "Chat eliminado" })).toHaveCount(0);
  expect((await call<Chat[]>(app, "list_chats")).map((c) => c.title).sort()).toEqual([
    "Lisboa",
    "Pan",
    "Sal",
  ]);

  // Another chat opened meanwhile stays open.
  menu = await openMenu(page, "Pan", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Eliminar" }).click();
  await row(page, "Sal").click();
  await page.getByRole("status").getByRole("button", { name: "Deshacer" }).click();
  await expect(row(page, "Pan")).toBeVisible();
  await expect(row(page, "Sal")).toHaveAttribute("aria-current", "page");

  // A folder: its chat shows at the top level while the toast lasts; Deshacer puts it back.
  menu = await openMenu(page, "Viajes", "Opciones de carpeta");
  await menu.getByRole("menuitem", { name: "Eliminar carpeta" }).click();
  await expect(row(page, "Viajes")).toHaveCount(0);
  await expect(row(page, "Lisboa")).toBeVisible();
  await page.getByRole("status").getByRole("button", { name: "Deshacer" }).click();
  await expect(row(page, "Viajes")).toBeVisible();
  expect(await call(app, "list_folders")).toHaveLength(1);
  expect((await chatNamed(app, "Lisboa"))?.folderId).toBe(folder.id);

  // A page closed while the toast shows has deleted nothing.
  menu = await openMenu(page, "Pan", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Eliminar" }).click();
  await expect(row(page, "Pan")).toHaveCount(0);
  await page.reload();
  await expect(row(page, "Pan")).toBeVisible();

  // Left alone, the toast goes and the chat is deleted.
  menu = await openMenu(page, "Pan", "Opciones de conversación");
  await menu.getByRole("menuitem", { name: "Eliminar" }).click();
  await expect(page.getByRole("status").filter({ hasText: "Chat eliminado" })).toHaveCount(0, {
    timeout: 20_000,
  });
  expect((await call<Chat[]>(app, "list_chats")).map((c) => c.title).sort()).toEqual(["Lisboa", "Sal"]);
});

test("search text and results survive hiding the sidebar", async ({ app, appPage: page }) => {
  await call(app, "create_chat", { title: "Receta de pan", folderId: null, modelId: null });
  await page.reload();
  const box = sidebar(page).getByRole("textbox", { name: "Buscar conversaciones" });
  await box.fill("pan");
  await expect(heading(page, "Resultados (1)")).toBeVisible();
  await sidebar(page).getByRole("button", { name: "Ocultar barra lateral" }).click();
  await expect(sidebar(page)).toHaveCount(0);
  await page.getByRole("button", { name: "Mostrar barra lateral" }).click();
  await expect(box).toHaveValue("pan");
  await expect(heading(page, "Resultados (1)")).toBeVisible();
});

test.describe("a chat turn", () => {
  // The reply is held back, so the title arrives while the turn still runs and before the page
  // reloads anything.
  test.use({
    appOptions: {
      models: { "prueba-q4_k_m.gguf": "gguf" },
      llama: { kind: "fake", script: { check_gguf: false, chat: { head_delay_ms: 3000, pieces: 3 } } },
    },
  });

  test("its automatic title reaches the sidebar without a reload of the list", async ({
    app,
    appPage: page,
  }) => {
    await expect(
      sidebar(page).getByText("Tus conversaciones locales aparecerán organizadas aquí."),
    ).toBeVisible();
    const listCalls: number[] = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/invoke/list_chats")) listCalls.push(Date.now());
    });
    const composer = page.getByPlaceholder(/Escribe un mensaje/);
    await composer.fill("Escribe un cuento sobre un dragón");
    await composer.press("Enter");
    // The chat is listed at once with the back end's provisional title, then gets its own.
    await expect(row(page, "Escribe un cuento sobre un dragón")).toBeVisible({ timeout: 10_000 });
    expect(listCalls, "no list_chats before the title appeared").toEqual([]);
    const chats = await call<Chat[]>(app, "list_chats");
    expect(chats.map((c) => c.title)).toEqual(["Escribe un cuento sobre un dragón"]);
  });
});

test("a long list is windowed and every row stays reachable by keyboard", async ({ app, appPage: page }) => {
  const count = 400;
  const ids: string[] = [];
  await Promise.all(
    Array.from({ length: 8 }, async (_, worker) => {
      for (let i = worker; i < count; i += 8) {
        ids[i] = (
          await call<Chat>(app, "create_chat", {
            title: `Chat ${String(i).padStart(3, "0")}`,
            folderId: null,
            modelId: null,
          })
        ).id;
      }
    }),
  );
  await page.reload();
  const list = sidebar(page).locator("[data-windowed]");
  await expect(list).toHaveAttribute("data-windowed", "true");
  const titles = (await call<Chat[]>(app, "list_chats")).map((c) => c.title);
  expect(await sidebar(page).locator('[data-row-key^="chat:"]').count()).toBeLessThan(100);

  await row(page, titles[0]).focus();
  await page.keyboard.press("End");
  const last = row(page, titles[count - 1]);
  await expect(last).toBeFocused();
  await expect(last).toBeInViewport();
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowUp");
  await expect(row(page, titles[count - 4])).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(row(page, titles[count - 4])).toHaveAttribute("aria-current", "page");

  await page.keyboard.press("Home");
  await expect(sidebar(page).getByRole("button", { name: "Carpetas" })).toBeFocused();
  await expect(row(page, titles[count - 4])).toHaveCount(0);
  // Walk down row by row past the first window.
  await page.keyboard.press("ArrowDown");
  for (let i = 0; i < 60; i++) await page.keyboard.press("ArrowDown");
  await expect(row(page, titles[60])).toBeFocused();
  await expect(row(page, titles[60])).toBeInViewport();
});
