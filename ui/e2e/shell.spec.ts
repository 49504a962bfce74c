// The application shell through the real back end: which screen shows, the error banner,
// the keyboard, events applied without reloads, and screenshots for a look by eye.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, needsTestModel, screenshotDir, shootBoth, test } from "./fixtures";
import { expectAccessible } from "./axe";

const MODEL_FILE = "modelo-prueba.gguf";
const MODEL_ID = `local:${MODEL_FILE}`;

const composer = (page: Page) => page.getByRole("textbox", { name: /Escribe un mensaje/ });
const modelsWindow = (page: Page) => page.getByRole("dialog", { name: "Gestor de modelos" });

async function send(page: Page, text: string) {
  await composer(page).fill(text);
  await page.getByRole("button", { name: "Enviar mensaje (Intro)" }).click();
}

test.describe("without a model", () => {
  test("the first-run screen replaces the main layout", async ({ appPage: page }) => {
    await expect(
      page.getByText("Elige un modelo abierto adaptado a la memoria de tu equipo", { exact: false }),
    ).toBeVisible();
    await expect(page.getByRole("complementary", { name: "Barra lateral" })).toHaveCount(0);
    // Control+K does nothing here.
    await page.keyboard.press("Control+k");
    await expect(modelsWindow(page)).toHaveCount(0);
    await expectAccessible(page, "primer arranque");
  });

  test("with chats kept, the main layout shows them and the way to the models window", async ({
    appPage: page,
    app,
  }) => {
    const made = await app.invoke("create_chat", { title: "Receta de pan", folderId: null, modelId: null });
    expect(made.status).toBe(200);
    await page.reload();
    const sidebar = page.getByRole("complementary", { name: "Barra lateral" });
    await expect(sidebar.getByRole("button", { name: "Receta de pan", exact: true })).toBeVisible();
    await expect(
      page.getByText("No hay ningún modelo en tu carpeta de modelos.", { exact: false }),
    ).toBeVisible();
    await shootBoth(page, "no-model");
    await expectAccessible(page, "sin modelos, con chats");
    await page.getByRole("button", { name: "Abrir el gestor de modelos" }).click();
    await expect(modelsWindow(page)).toBeVisible();
  });
});

test.describe("with a model on disk", () => {
  test.use({
    appOptions: { models: { [MODEL_FILE]: "gguf" }, llama: { kind: "fake", behaviour: "pieces:3" } },
  });

  test("the main layout shows, Control+K toggles the models window and Control+N starts a chat", async ({
    appPage: page,
  }) => {
    await expect(page.getByRole("complementary", { name: "Barra lateral" })).toBeVisible();
    await expect(composer(page)).toBeEnabled();
    await page.keyboard.press("Control+k");
    await expect(modelsWindow(page)).toBeVisible();
    await page.keyboard.press("Control+K");
    await expect(modelsWindow(page)).toHaveCount(0);
    // Escape closes the window when nothing is being generated.
    await page.keyboard.press("Control+k");
    await expect(modelsWindow(page)).toBeVisible();
    await page.keyboard.press("Escape");
    await expect(modelsWindow(page)).toHaveCount(0);
    // Command+K (Meta) is accepted as well.
    await page.keyboard.press("Meta+k");
    await expect(modelsWindow(page)).toBeVisible();
    // Control+N closes the window and focuses the composer of a new chat.
    await page.keyboard.press("Control+n");
    await expect(modelsWindow(page)).toHaveCount(0);
    await expect(composer(page)).toBeFocused();
  });

  test("the token leaves the address and a reload keeps working", async ({ appPage: page, app }) => {
    await expect(composer(page)).toBeEnabled();
    expect(page.url()).toBe(`${app.origin}/`);
    await page.reload();
    await expect(composer(page)).toBeEnabled();
  });
});

test.describe("a server that cannot start", () => {
  test.use({
    appOptions: { models: { [MODEL_FILE]: "gguf" }, llama: { kind: "fake", behaviour: "error_exit" } },
  });

  test("the error carried by an engine-status event shows in the banner until closed", async ({
    appPage: page,
    app,
  }) => {
    await expect(composer(page)).toBeEnabled();
    // Started from outside the page, the failure reaches it only as an event.
    const load = await app.invoke("load_model", { modelId: MODEL_ID });
    expect(load.status).toBe(400);
    const banner = page.getByRole("alert");
    await expect(banner).toContainText(load.body as string);
    await expectAccessible(page, "aviso de error");
    await page.getByRole("button", { name: "Cerrar aviso" }).click();
    await expect(banner).toHaveCount(0);
  });
});

test.describe("a slow reply", () => {
  test.use({
    appOptions: {
      models: { [MODEL_FILE]: "gguf" },
      llama: { kind: "fake", behaviour: "pieces:400,delay:40" },
    },
  });

  test("Escape stops the streamed reply and leaves the open window open", async ({ appPage: page }) => {
    await expect(composer(page)).toBeEnabled();
    await send(page, "Cuéntame algo largo");
    const stop = page.getByRole("button", { name: "Detener generación (Esc)" });
    await expect(stop).toBeVisible();
    await expect(page.getByText(/p1p2p3/)).toBeVisible();
    await page.keyboard.press("Control+k");
    await expect(modelsWindow(page)).toBeVisible();
    await page.keyboard.press("Escape");
    // Generation ends long before its 16 s, and the window stays.
    await expect(stop).toHaveCount(0, { timeout: 8_000 });
    await expect(modelsWindow(page)).toBeVisible();
  });

  test("a chat-title-updated event renames the row while the reply still streams", async ({
    appPage: page,
  }) => {
    await expect(composer(page)).toBeEnabled();
    let listCalls = 0;
    page.on("request", (r) => {
      if (r.url().endsWith("/api/invoke/list_chats")) listCalls++;
    });
    await send(page, "Receta de arepas");
    const sidebar = page.getByRole("complementary", { name: "Barra lateral" });
    await expect(page.getByRole("button", { name: "Detener generación (Esc)" })).toBeVisible();
    await expect(sidebar.getByText("Receta de arepas", { exact: true })).toBeVisible();
    // Still streaming, and the list was not read again.
    await expect(page.getByRole("button", { name: "Detener generación (Esc)" })).toBeVisible();
    expect(listCalls).toBe(0);
    await page.keyboard.press("Escape");
  });
});

test.describe("a stream that breaks off", () => {
  test.use({
    appOptions: {
      models: { [MODEL_FILE]: "gguf" },
      llama: { kind: "fake", behaviour: "pieces:5,delay:100,cut_stream" },
    },
  });

  test("the error of the chat-stream event shows in the banner and stays", async ({ appPage: page }) => {
    await expect(composer(page)).toBeEnabled();
    await send(page, "Hola");
    const banner = page.getByRole("alert");
    await expect(banner).toBeVisible();
    await expect(page.getByRole("button", { name: "Enviar mensaje (Intro)" })).toBeVisible();
    await page.waitForTimeout(500);
    await expect(banner).toBeVisible();
  });
});

test.describe("the real inference path", () => {
  needsTestModel();
  // A 512-token context ends the tiny model's reply in seconds even on two busy cores (the
  // default 4096 let it run for a minute there).
  test.use({
    appOptions: {
      models: { "stories260K.gguf": "test-model" },
      llama: { kind: "real" },
      settings: { contextLength: 512 },
    },
  });

  test("a message gets a streamed reply from the test model", async ({ appPage: page }) => {
    test.setTimeout(120_000);
    await expect(composer(page)).toBeEnabled();
    await send(page, "Once upon a time");
    const sidebar = page.getByRole("complementary", { name: "Barra lateral" });
    await expect(sidebar.getByText("Once upon a time", { exact: true })).toBeVisible({ timeout: 60_000 });
    await expect(page.getByRole("button", { name: "Enviar mensaje (Intro)" })).toBeVisible({
      timeout: 90_000,
    });
    await expect(page.getByRole("alert")).toHaveCount(0);
  });
});

test.describe("screenshots", () => {
  test.use({
    appOptions: { models: { [MODEL_FILE]: "gguf" }, llama: { kind: "fake", behaviour: "pieces:3" } },
  });

  for (const scheme of ["light", "dark"] as const) {
    test(`main layout in ${scheme} appearance`, async ({ appPage: page, app }) => {
      for (const title of ["Planificar el viaje a Cartagena", "Resumen del informe", "Ideas para la cena"]) {
        const chat = await app.invoke("create_chat", { title, folderId: null, modelId: MODEL_ID });
        expect(chat.status).toBe(200);
      }
      await page.emulateMedia({ colorScheme: scheme });
      await page.reload();
      await expect(composer(page)).toBeEnabled();
      mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: join(screenshotDir, `chromium-${scheme}.png`) });
      await page.keyboard.press("Control+k");
      await expect(modelsWindow(page)).toBeVisible();
      await page.screenshot({ path: join(screenshotDir, `chromium-models-${scheme}.png`) });
      await expectAccessible(page, "gestor de modelos");
    });
  }
});
