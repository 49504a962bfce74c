// The page as a keyboard and screen-reader user meets it: axe-core finds nothing in each
// state of each screen, light and dark; the menus, the slider and the actions that remove
// the focused element work by keyboard; and screenshots at 1280 × 800 and at 200 % zoom.
import type { Page } from "@playwright/test";
import { expectAccessible } from "./axe";
import { expect, replyScript, shootBoth, test, type RunningApp } from "./fixtures";

const MODEL_A = "modelo-alfa-con-un-nombre-de-archivo-bastante-largo-Q4_K_M.gguf";
const MODEL_B = "modelo-beta.gguf";

const REPLY = [
  "## Resumen",
  "Texto con **negrita**, `código` y un [enlace](https://example.com) y otro [peligroso](javascript:alert(1)).",
  "- primer punto\n- segundo punto\n- [ ] tarea pendiente\n- [x] tarea hecha",
  "| Modelo | Tamaño |\n|---|--:|\n| Qwen 2.5 7B | 4.7 GB |",
  '```typescript\nconst texto = "una cadena"; // ' + "una línea muy larga ".repeat(12) + "\n```",
  "> Una cita.",
].join("\n\n");

const sidebar = (page: Page) => page.getByRole("complementary", { name: "Barra lateral" });
const composer = (page: Page) => page.getByRole("textbox", { name: /^Escribe un mensaje para/ });
const replies = (page: Page) => page.locator('[data-role="assistant"]:not([data-streaming])');

async function call(app: RunningApp, command: string, args: Record<string, unknown> = {}) {
  const { status, body } = await app.invoke(command, args);
  expect(status, `${command}: ${JSON.stringify(body)}`).toBe(200);
  return body as { id: string };
}

// Both looks, then back to light, where the axe checks that follow run.
async function shoot(page: Page, name: string) {
  await shootBoth(page, name);
  await page.emulateMedia({ colorScheme: "light" });
}

test.describe("with models and chats", () => {
  test.use({
    viewport: { width: 1280, height: 800 },
    appOptions: {
      models: { [MODEL_A]: "gguf", [MODEL_B]: "gguf" },
      llama: { kind: "fake", script: replyScript(REPLY.match(/[\s\S]{1,24}/g)!, 15) },
    },
  });

  test("the main layout, its menus and a reply", async ({ appPage: page, app }) => {
    const folder = await call(app, "create_folder", { name: "Trabajo" });
    for (const title of ["Receta de pan", "Plan de viaje a Lisboa"]) {
      const chat = await call(app, "create_chat", { title, folderId: null, modelId: null });
      await call(app, "add_message", {
        chatId: chat.id,
        role: "user",
        content: `Hablemos de ${title}`,
        tokensPerSec: null,
      });
    }
    await page.reload();
    await expect(composer(page)).toBeEnabled();
    await expectAccessible(page, "bienvenida");
    await shoot(page, "a11y-welcome");

    // The header's model menu by keyboard.
    const modelButton = page.getByRole("button", { expanded: false }).filter({ hasText: "En disco" });
    await modelButton.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: "Modelos descargados en disco" });
    await expect(menu).toBeVisible();
    await expect(menu.getByRole("menuitemradio", { checked: true })).toBeFocused();
    await expectAccessible(page, "menú de modelos");
    await page.keyboard.press("End");
    await expect(menu.getByRole("menuitem", { name: /Abrir Gestor de modelos/ })).toBeFocused();
    await page.keyboard.press("Home");
    await expect(menu.getByRole("menuitemradio").first()).toBeFocused();
    await page.keyboard.press("Escape");
    await expect(menu).toHaveCount(0);
    await expect(modelButton).toBeFocused();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    await expect(menu).toHaveCount(0);

    // A reply with lists, tasks, a table, a long code line and a script link.
    await composer(page).fill("Dame un ejemplo");
    await composer(page).press("Enter");
    await expect(page.getByRole("button", { name: "Detener generación (Esc)" })).toBeVisible();
    await expect(sidebar(page).getByText("Respondiendo")).toHaveCount(1);
    await expect(replies(page)).toHaveCount(1);
    await expectAccessible(page, "respuesta");
    const reply = replies(page);
    await expect(reply.getByRole("checkbox", { name: "tarea pendiente" })).not.toBeChecked();
    await expect(reply.getByRole("checkbox", { name: "tarea hecha" })).toBeChecked();
    await expect(reply.getByRole("link", { name: "peligroso" })).toHaveCount(0);
    await expect(reply.getByRole("listitem").filter({ hasText: "primer punto" })).toHaveCSS(
      "list-style-type",
      "disc",
    );
    const code = reply.getByRole("region", { name: /Código/ });
    await code.focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => code.evaluate((el) => el.scrollLeft)).toBeGreaterThan(0);
    await shoot(page, "a11y-reply");

    // The sidebar's menus and the actions that take the focused element away.
    const side = sidebar(page);
    const row = side.getByRole("button", { name: "Receta de pan", exact: true });
    await row.hover();
    await row.locator("..").getByRole("button", { name: "Opciones de conversación" }).click();
    await page.getByRole("menuitem", { name: "Mover a carpeta" }).click();
    await expectAccessible(page, "menú de conversación");
    await page.getByRole("menuitemradio", { name: "Trabajo" }).press("Enter");
    // The moved row, now inside its open folder.
    await expect(side.getByRole("button", { name: "Trabajo", exact: true })).toHaveAttribute(
      "aria-expanded",
      "true",
    );
    await expect(row).toBeFocused();
    expect(folder.id).toBeTruthy();

    const lisboa = side.getByRole("button", { name: "Plan de viaje a Lisboa", exact: true });
    await lisboa.hover();
    await lisboa.locator("..").getByRole("button", { name: "Opciones de conversación" }).click();
    await page.getByRole("menuitem", { name: "Renombrar" }).click();
    const editor = side.getByRole("textbox", { name: "Título de la conversación" });
    await editor.fill("Viaje a Oporto");
    await expectAccessible(page, "renombrar");
    await editor.press("Enter");
    await expect(side.getByRole("button", { name: "Viaje a Oporto", exact: true })).toBeFocused();

    // A new folder: the focus goes to its row.
    await side.getByRole("button", { name: "Nueva carpeta" }).click();
    await side.getByRole("textbox", { name: "Nombre de carpeta" }).fill("Viajes");
    await page.keyboard.press("Enter");
    await expect(side.getByRole("button", { name: "Viajes", exact: true })).toBeFocused();

    // Deleting a chat that is not open: the focus goes to the next row (the open one would
    // start a new chat, with the focus in the composer).
    await row.hover();
    await row.locator("..").getByRole("button", { name: "Opciones de conversación" }).click();
    await page.getByRole("menuitem", { name: "Eliminar" }).press("Enter");
    await expect(row).toHaveCount(0);
    await expect(page.locator(":focus")).toHaveAttribute("data-row-primary");

    // Hiding the sidebar by its button: the focus goes to the one that shows it, and back.
    await side.getByRole("button", { name: "Ocultar barra lateral" }).press("Enter");
    await expect(page.getByRole("button", { name: "Mostrar barra lateral" })).toBeFocused();
    await page.keyboard.press("Enter");
    await expect(sidebar(page).getByRole("button", { name: "Ocultar barra lateral" })).toBeFocused();

    await side.getByRole("textbox", { name: "Buscar conversaciones" }).fill("pan");
    await expect(side.getByRole("heading", { name: /Resultados/ })).toBeVisible();
    await expectAccessible(page, "búsqueda");
    await shoot(page, "a11y-search");
  });

  test("the two windows by keyboard", async ({ appPage: page, app }) => {
    await expect(composer(page)).toBeEnabled();
    await page.keyboard.press("Control+k");
    const models = page.getByRole("dialog", { name: "Gestor de modelos" });
    await expect(models).toBeVisible();
    // The page behind is inert.
    expect(await sidebar(page).evaluate((el) => el.closest("[inert]") !== null)).toBe(true);
    const heights: number[] = [];
    for (const tab of await models.getByRole("tab").all()) {
      await tab.click();
      await expectAccessible(page, `gestor: ${await tab.innerText()}`);
      heights.push((await models.boundingBox())!.height);
    }
    expect(new Set(heights).size, `alturas ${heights.join(", ")}`).toBe(1);
    await models.getByRole("tab", { name: /En disco/ }).click();
    await shoot(page, "a11y-models-disk");
    const row = models.getByRole("listitem").filter({ hasText: MODEL_B });
    await row.getByRole("button", { name: "Eliminar del disco" }).click();
    await expectAccessible(page, "gestor: confirmar borrado");
    await row.getByRole("button", { name: "Confirmar" }).click();
    await expect(row).toHaveCount(0);
    await expect(models.getByRole("tab", { name: /En disco/ })).toBeFocused();
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Ajustes" }).click();
    const settings = page.getByRole("dialog", { name: "Ajustes" });
    await settings.getByRole("button", { name: "Parámetros avanzados" }).click();
    await expectAccessible(page, "ajustes");
    const slider = settings.getByRole("slider", { name: "Temperatura (creatividad)" });
    await slider.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await expect(settings.getByText("0.80", { exact: true })).toBeVisible();
    await expect
      .poll(async () => ((await app.invoke("get_settings")).body as { temperature: number }).temperature)
      .toBe(0.8);
    await shoot(page, "a11y-settings");
  });
});

test.describe("a reply streaming slowly", () => {
  test.use({
    viewport: { width: 1280, height: 800 },
    appOptions: {
      models: { [MODEL_B]: "gguf" },
      llama: {
        kind: "fake",
        script: replyScript(["Primera frase del párrafo", " y sigue", " sin acabar", "."], 1500),
      },
    },
  });

  test("shows its cursor at the end of the text and marks its chat in the sidebar", async ({
    appPage: page,
  }) => {
    await composer(page).fill("Hola");
    await composer(page).press("Enter");
    const bubble = page.locator("[data-streaming]");
    await expect(bubble).toContainText("y sigue");
    await expect(sidebar(page).getByText("Respondiendo")).toHaveCount(1);
    await shoot(page, "a11y-streaming");
    await expectAccessible(page, "respuesta en curso");
  });
});

test.describe("first run", () => {
  test.use({ viewport: { width: 1280, height: 800 } });

  test("the first-run screen", async ({ appPage: page }) => {
    await expect(page.getByRole("heading", { name: "tesmira" })).toBeVisible();
    await expectAccessible(page, "primer arranque");
    await shoot(page, "a11y-onboarding");
  });
});

// 200 % zoom: the window's 1280 × 800 pixels hold 640 × 400 CSS pixels.
test.describe("at 200 % zoom", () => {
  test.use({
    viewport: { width: 640, height: 400 },
    deviceScaleFactor: 2,
    appOptions: { models: { [MODEL_A]: "gguf" }, llama: { kind: "fake" } },
  });

  test("nothing overlaps or runs off the window", async ({ appPage: page }) => {
    await expect(composer(page)).toBeEnabled();
    await expectAccessible(page, "200 %");
    const overflow = await page.evaluate(() => {
      const doc = globalThis as unknown as {
        document: { documentElement: { scrollWidth: number; clientWidth: number } };
      };
      return doc.document.documentElement.scrollWidth - doc.document.documentElement.clientWidth;
    });
    expect(overflow).toBe(0);
    await shoot(page, "a11y-zoom-main");
    await page.keyboard.press("Control+k");
    await page
      .getByRole("dialog", { name: "Gestor de modelos" })
      .getByRole("tab", { name: /En disco/ })
      .click();
    await expectAccessible(page, "200 %: gestor");
    await shoot(page, "a11y-zoom-models");
    const dialog = page.getByRole("dialog", { name: "Gestor de modelos" });
    await dialog.getByRole("tab", { name: /Adaptados/ }).click();
    await expectAccessible(page, "200 %: gestor, adaptados");
    await shoot(page, "a11y-zoom-models-cards");
    await dialog.getByRole("button", { name: "Cerrar" }).click();
    await page.getByRole("button", { name: "Mostrar barra lateral" }).click();
    await expect(sidebar(page)).toBeVisible();
    await expectAccessible(page, "200 %: barra lateral encima");
    await shoot(page, "a11y-zoom-sidebar");
  });
});
