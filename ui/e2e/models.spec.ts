// The user's first minute with Tesmira through the real binary: a catalog override whose
// entries point at the loopback download server of tests/support, which serves a copy of
// the test model slowly enough to pause it; the real llama-server loads what arrives.
import { copyFileSync, existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expectAccessible } from "./axe";
import {
  catalogWith,
  expect,
  needsTestModel,
  shootBoth,
  startDownloadServer,
  test as base,
  testModelPath,
  type AppOptions,
} from "./fixtures";

// Four entries, so that the recommendations are these four in order whatever the machine's
// budget: only three fit any budget, so the four smallest are offered, the last too big.
const ENTRIES = [
  { id: "cuento-lite", name: "Cuento Lite", estimatedRamGB: 0.1, tags: ["Prueba", "Ligero"] },
  { id: "cuento-estandar", name: "Cuento Estándar", estimatedRamGB: 0.2, tags: ["Prueba"] },
  { id: "cuento-pro", name: "Cuento Pro", estimatedRamGB: 0.3, tags: ["Prueba"] },
  { id: "cuento-max", name: "Cuento Max", estimatedRamGB: 999, tags: ["Prueba", "Enorme"] },
];
const MODEL_SIZE = statSync(testModelPath, { throwIfNoEntry: false })?.size ?? 0;

// `missing`: entries whose address the server does not serve.
function catalog(url: string, missing: string[]) {
  return catalogWith(
    ENTRIES.map((e) => ({
      ...e,
      description: `Modelo de prueba ${e.name}.`,
      filename: `${e.id}.gguf`,
      downloadUrl: missing.includes(e.id) ? `${url}.ausente` : url,
      sizeBytes: MODEL_SIZE,
      quantization: "Q8_0",
    })),
  );
}

type Server = Awaited<ReturnType<typeof startDownloadServer>>;

const test = base.extend<{ setup: AppOptions; missing: string[]; server: Server }>({
  setup: [{}, { option: true }],
  missing: [[], { option: true }],
  // A hub's resolve URL in front of the file (checksum and size announced), at about
  // 160 KB/s: the 1.2 MB model takes some seconds, time enough to pause it.
  server: async ({}, use) => {
    const server = await startDownloadServer({
      file: testModelPath,
      path: "/cuentos/resolve/main/stories260K.gguf",
      hub: "/files/stories260K.gguf",
      trickleBytes: 16384,
      trickleMs: 100,
    });
    await use(server);
    await server.stop();
  },
  appOptions: async ({ server, setup, missing }, use) => {
    await use({ catalog: catalog(server.url, missing), llama: { kind: "real" }, ...setup });
  },
});

needsTestModel();

function settingsFile(dataDir: string): Record<string, unknown> {
  return JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8"));
}

// The main layout is up (the page has finished loading), then Control+K opens the window.
async function openModels(page: Page) {
  await expect(page.getByRole("button", { name: "Ajustes" })).toBeVisible();
  await page.keyboard.press("Control+k");
  const dialog = page.getByRole("dialog", { name: "Gestor de modelos" });
  await expect(dialog).toBeVisible();
  return dialog;
}

// Resolves once the text has been in the page, even if only for a moment: checked on every
// animation frame, not at the assertion's interval.
function textAppears(page: Page, text: string) {
  type Doc = { document: { body: { innerText: string } } };
  return page.waitForFunction(
    (t) => (globalThis as unknown as Doc).document.body.innerText.includes(t),
    text,
    {
      polling: "raf",
      timeout: 60_000,
    },
  );
}

test.describe("first-run screen", () => {
  test("a download chosen there is paused, resumed, loaded, and opens the chat", async ({
    appPage: page,
    app,
  }) => {
    await expect(
      page.getByText("Elige un modelo abierto adaptado a la memoria de tu equipo.", { exact: false }),
    ).toBeVisible();
    const cards = page.getByRole("article");
    await expect(cards).toHaveCount(4);
    await expect(page.getByText("100% local en tu equipo · Sin telemetría ni cuentas")).toBeVisible();
    // The models folder lies in the app's home, a temporary folder outside /home: the page
    // learns that home from the back end and writes it as "~".
    expect(app.modelsDir).toBe(`${app.home}/Modelos`);
    await expect(page.getByText("~/Modelos", { exact: true })).toBeVisible();
    await shootBoth(page, "first-run");

    const card = page.getByRole("article", { name: "Cuento Estándar" });
    await expect(card.getByText("Recomendado")).toBeVisible();
    await card.getByRole("button", { name: "Descargar y empezar" }).click();
    await expect(card.getByRole("progressbar")).toBeVisible();
    await expect(
      page.getByRole("article", { name: "Cuento Lite" }).getByRole("button", { name: "Descargar y empezar" }),
    ).toBeEnabled();

    await card.getByRole("button", { name: "Pausar" }).click();
    await expect(card.getByText("Descarga en pausa")).toBeVisible();
    await expectAccessible(page, "descarga en pausa");
    await expect(card.getByRole("button", { name: "Cancelar" })).toBeVisible();
    const part = join(app.modelsDir, "cuento-estandar.gguf.part");
    expect(existsSync(part)).toBe(true);
    const pausedAt = statSync(part).size;
    expect(pausedAt).toBeLessThan(MODEL_SIZE);

    // Cancelled, then Deshacer: the paused download is as it was, its part kept.
    await card.getByRole("button", { name: "Cancelar" }).click();
    await expect(card.getByRole("progressbar")).toHaveCount(0);
    await page.getByRole("status").getByRole("button", { name: "Deshacer" }).click();
    await expect(card.getByText("Descarga en pausa")).toBeVisible();
    expect(statSync(part).size).toBe(pausedAt);

    const notice = textAppears(page, "Cargando Cuento Estándar en memoria para abrir el chat...");
    await card.getByRole("button", { name: "Reanudar" }).click();
    await notice;

    // The chat view, with its text box focused and the model in memory.
    const input = page.getByPlaceholder("Escribe un mensaje para Cuento Estándar...");
    await expect(input).toBeFocused({ timeout: 60_000 });
    await expect(
      page.getByText("Elige un modelo abierto adaptado a la memoria de tu equipo.", { exact: false }),
    ).toHaveCount(0);
    expect(existsSync(part)).toBe(false);
    expect(statSync(join(app.modelsDir, "cuento-estandar.gguf")).size).toBe(MODEL_SIZE);
    expect(settingsFile(app.dataDir)).toMatchObject({
      onboardingCompleted: true,
      activeModelId: "cuento-estandar",
    });
    expect((await app.invoke("get_engine_status")).body).toMatchObject({
      status: "ready",
      loadedModelId: "cuento-estandar",
    });
  });
});

test.describe("first-run screen in browser mode", () => {
  test.use({ setup: { llama: { kind: "fake" } } });

  test("Cambiar carpeta... takes a typed folder, and one holding a model opens the chat", async ({
    appPage: page,
    app,
  }) => {
    const other = join(app.home, "Descargas");
    mkdirSync(other);
    copyFileSync(testModelPath, join(other, "cuento-lite.gguf"));
    const change = page.getByRole("button", { name: "Cambiar carpeta..." });
    await change.click();
    await expect(change).toHaveAttribute("aria-expanded", "true");
    const field = page.getByRole("textbox", { name: "Ruta de la carpeta" });
    await field.fill("Descargas");
    await field.press("Enter");
    await expect(page.getByRole("alert")).toBeVisible();
    await page.getByRole("alert").scrollIntoViewIfNeeded();
    await shootBoth(page, "first-run-typed-folder");
    await field.fill("~/Descargas");
    await field.press("Enter");
    await expect(page.getByRole("complementary", { name: "Barra lateral" })).toBeVisible();
    expect(settingsFile(app.dataDir).modelsDir).toBe(other);
  });
});

test.describe("first-run screen with a model the server lacks", () => {
  test.use({ missing: ["cuento-pro"], setup: { llama: { kind: "fake" } } });

  test("shows the failed download on its card, ready for another try", async ({ appPage: page }) => {
    const card = page.getByRole("article", { name: "Cuento Pro" });
    await card.getByRole("button", { name: "Descargar y empezar" }).click();
    const failure = card.getByRole("alert");
    await expect(failure).toContainText("El archivo ya no está en el servidor de descarga.");
    // Said once, where the download was started.
    await expect(page.getByRole("alert")).toHaveCount(1);
    await expect(card.getByRole("progressbar")).toHaveCount(0);
    await expect(card.getByRole("button", { name: "Descargar y empezar" })).toBeEnabled();
  });
});

test.describe("unsupported machine", () => {
  test.use({ setup: { models: { "cuento-lite.gguf": "test-model" }, llama: { kind: "fake" } } });

  test("gets its page and nothing to click, although a model is on disk", async ({ appPage: page }) => {
    // The one scripted answer: the real record, marked incompatible without a reason.
    let detected = { chipName: "", architecture: "" };
    await page.route("**/api/invoke/get_hardware_info", async (route) => {
      const response = await route.fetch();
      const real = await response.json();
      detected = real;
      await route.fulfill({
        response,
        json: { ...real, isCompatible: false, isAppleSilicon: false, incompatibilityReason: null },
      });
    });
    await page.reload();
    // The back end runs on Linux here: a PC's words, no Mac's.
    await expect(page.getByRole("heading", { name: "Se requiere un procesador de 64 bits" })).toBeVisible();
    await expect(page.getByText("Hardware no compatible")).toBeVisible();
    await expectAccessible(page, "equipo no compatible");
    await expect(page.getByText("Tesmira requiere un procesador de 64 bits (x86_64 o ARM64).")).toBeVisible();
    await expect(page.getByText(/Apple|Mac|Metal/)).toHaveCount(0);
    await expect(page.getByText(`Detectado: ${detected.chipName} (${detected.architecture})`)).toBeVisible();
    await expect(page.getByRole("img", { name: "Tesmira" })).toBeVisible();
    await expect(page.getByRole("button")).toHaveCount(0);
    await expect(page.getByRole("link")).toHaveCount(0);
    await shootBoth(page, "unsupported-linux");
  });
});

test.describe("models window", () => {
  test.use({ setup: { models: { "cuento-lite.gguf": "test-model" } } });

  test("a model over the budget downloads and cancels; the last model loads, unloads and deleted leaves the main layout", async ({
    appPage: page,
    app,
  }) => {
    const dialog = await openModels(page);
    await expect(dialog.getByRole("tab")).toHaveText([
      "Adaptados a tu equipo (4)",
      "En disco (1)",
      "Catálogo completo (4)",
    ]);
    await expect(dialog.getByText(/^Presupuesto seguro: [\d.]+ GB RAM$/)).toBeVisible();
    await expect(dialog.getByText(/^[\d.]+ GB libres en disco$/)).toBeVisible();

    // Too big for the budget, and still downloadable; cancelling removes its partial file.
    const big = dialog.getByRole("article", { name: "Cuento Max" });
    await expect(big.getByText("Supera RAM segura")).toBeVisible();
    await big.getByRole("button", { name: "Descargar" }).click();
    await expect(big.getByRole("progressbar")).toBeVisible();
    await expect(big.getByRole("button", { name: "Pausar" })).toBeVisible();
    await big.getByRole("button", { name: "Cancelar" }).scrollIntoViewIfNeeded();
    await shootBoth(page, "models-window");
    await expectAccessible(page, "descarga en curso");
    await big.getByRole("button", { name: "Cancelar" }).click();
    await expect(big.getByRole("progressbar")).toHaveCount(0);
    await expect(big.getByRole("button", { name: "Descargar" })).toBeVisible();
    // The part is removed once the undo window has passed.
    await expect(dialog.getByRole("status").filter({ hasText: "Descarga cancelada" })).toBeVisible();
    await expect
      .poll(() => existsSync(join(app.modelsDir, "cuento-max.gguf.part")), { timeout: 20_000 })
      .toBe(false);
    expect(existsSync(join(app.modelsDir, "cuento-max.gguf"))).toBe(false);

    // The model on disk: into memory and out again.
    const lite = dialog.getByRole("article", { name: "Cuento Lite" });
    await lite.getByRole("button", { name: "Cargar" }).click();
    await expect(lite.getByRole("button", { name: "Liberar de RAM" })).toBeVisible({ timeout: 60_000 });
    await expect(lite.getByText("En RAM")).toBeVisible();
    await lite.getByRole("button", { name: "Liberar de RAM" }).click();
    await expect(lite.getByRole("button", { name: "Cargar" })).toBeEnabled();
    await expect(lite.getByText("En RAM")).toHaveCount(0);

    // Deleting the last model: asked once; the window and the main layout stay, the
    // first-run screen is for a first run.
    await lite.getByRole("button", { name: "Eliminar del disco" }).click();
    await expect(lite.getByText("¿Borrar archivo?")).toBeVisible();
    await expectAccessible(page, "pregunta de borrado");
    await lite.getByRole("button", { name: "Sí" }).click();
    await expect(dialog.getByRole("tab", { name: "En disco (0)" })).toBeVisible();
    expect(existsSync(join(app.modelsDir, "cuento-lite.gguf"))).toBe(false);
    await page.keyboard.press("Escape");
    await expect(page.getByRole("button", { name: "Abrir el gestor de modelos" })).toBeVisible();
  });

  test("behaves as a modal window and keeps its tab and pending question between openings", async ({
    appPage: page,
  }) => {
    const opener = page.getByRole("complementary").getByRole("button", { name: "Modelos", exact: true });
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "Gestor de modelos" });
    await expect(dialog).toHaveAttribute("aria-modal", "true");
    const focusInside = () => dialog.evaluate((d) => d.contains(d.ownerDocument.activeElement));
    expect(await focusInside()).toBe(true);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      expect(await focusInside()).toBe(true);
    }
    // A click on the overlay leaves it open.
    await page.mouse.click(8, 400);
    await expect(dialog).toBeVisible();

    await dialog.getByRole("tab", { name: "En disco (1)" }).click();
    await dialog
      .getByRole("listitem", { name: "Cuento Lite" })
      .getByRole("button", { name: "Eliminar del disco" })
      .click();
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(opener).toBeFocused();

    await page.keyboard.press("Control+k");
    await expect(dialog.getByRole("tab", { name: "En disco (1)" })).toHaveAttribute("aria-selected", "true");
    await expect(dialog.getByText("¿Eliminar 0 GB?")).toBeVisible();
    await dialog.getByRole("button", { name: "Cerrar" }).click();
    await expect(dialog).toHaveCount(0);
  });

  test.describe("with a file of its own", () => {
    test.use({
      setup: {
        models: { "cuento-lite.gguf": "test-model", "mio-Q4_K_M.gguf": "gguf" },
        llama: { kind: "fake" },
      },
    });

    test("the disk tab lists a file outside the catalog and deletes it after its own question", async ({
      appPage: page,
      app,
    }) => {
      const dialog = await openModels(page);
      await dialog.getByRole("tab", { name: "En disco (2)" }).click();
      const row = dialog.getByRole("listitem").filter({ hasText: "mio-Q4_K_M.gguf" });
      await expect(row.getByText(/^mio-Q4_K_M\.gguf · [\d.]+ GB en disco$/)).toBeVisible();
      await expect(row.getByText("Q4_K_M", { exact: true })).toBeVisible();
      await row.getByRole("button", { name: "Eliminar del disco" }).click();
      await expect(row.getByText(/^¿Eliminar [\d.]+ GB\?$/)).toBeVisible();
      await row.getByRole("button", { name: "Confirmar" }).click();
      await expect(dialog.getByRole("tab", { name: "En disco (1)" })).toBeVisible();
      await expect(row).toHaveCount(0);
      expect(existsSync(join(app.modelsDir, "mio-Q4_K_M.gguf"))).toBe(false);
      expect(existsSync(join(app.modelsDir, "cuento-lite.gguf"))).toBe(true);
    });
  });
});

test.describe("settings window", () => {
  test.use({ setup: { models: { "cuento-lite.gguf": "test-model" }, llama: { kind: "fake" } } });

  test("each control stores its value in settings.json", async ({ appPage: page, app }) => {
    const stored = () => settingsFile(app.dataDir);
    await page.getByRole("button", { name: "Ajustes" }).click();
    const dialog = page.getByRole("dialog", { name: "Ajustes" });
    await expect(dialog.getByText(app.modelsDir, { exact: true })).toBeVisible();
    await expect(dialog.getByText(/^Espacio disponible: [\d.]+ GB de [\d.]+ GB$/)).toBeVisible();

    for (const [label, minutes] of [
      ["Nunca", 0],
      ["5 min", 5],
      ["30 min", 30],
    ] as const) {
      await dialog.getByRole("button", { name: label, exact: true }).click();
      await expect.poll(() => stored().autoUnloadMinutes).toBe(minutes);
      await expect(dialog.getByRole("button", { name: label, exact: true })).toHaveAttribute(
        "aria-pressed",
        "true",
      );
    }

    await dialog.getByRole("button", { name: "Parámetros avanzados" }).click();
    await dialog
      .getByRole("combobox", { name: "Tamaño de ventana de contexto" })
      .selectOption({ label: "16.384 tokens (Extenso)" });
    await expect.poll(() => stored().contextLength).toBe(16384);
    // The stored record replaces the window's copy when the answer arrives: wait for it
    // before typing, as the copy follows what was stored.
    await expect(dialog.getByText("Guardado")).toHaveCount(0);

    const prompt = dialog.getByRole("textbox", { name: "System Prompt global (opcional)" });
    await prompt.fill("Responde siempre en verso.");
    expect(stored().systemPrompt).toBe("");
    await prompt.press("Tab");
    await expect.poll(() => stored().systemPrompt).toBe("Responde siempre en verso.");
    await expect(dialog.getByText("Guardado")).toHaveCount(0);

    // Dragging shows the value at once; only the release stores it.
    const slider = dialog.getByRole("slider", { name: "Temperatura (creatividad)" });
    const box = (await slider.boundingBox())!;
    const thumb = 16;
    const xFor = (v: number) => box.x + thumb / 2 + (v / 1.5) * (box.width - thumb);
    await page.mouse.move(xFor(0.7), box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(xFor(0.95), box.y + box.height / 2, { steps: 8 });
    await expect(dialog.getByText("0.95", { exact: true })).toBeVisible();
    expect(stored().temperature).toBe(0.7);
    await page.mouse.up();
    await expect.poll(() => stored().temperature).toBe(0.95);
    await shootBoth(page, "settings-window");
    await expectAccessible(page, "ajustes avanzados");

    await dialog.getByRole("button", { name: "Restaurar valores por defecto" }).click();
    await expect.poll(stored).toMatchObject({
      autoUnloadMinutes: 15,
      systemPrompt: "",
      temperature: 0.7,
      contextLength: 4096,
      modelsDir: join(app.home, "Modelos"),
    });
    await expect(dialog.getByRole("button", { name: "15 min", exact: true })).toHaveAttribute(
      "aria-pressed",
      "true",
    );
    await expect(dialog.getByText("0.70", { exact: true })).toBeVisible();
    await expect(prompt).toHaveValue("");

    // Deshacer, inside the window, writes back what there was.
    const toast = dialog.getByRole("status").filter({ hasText: "Valores por defecto restaurados" });
    await expect(toast).toBeVisible();
    await toast.getByRole("button", { name: "Deshacer" }).click();
    await expect
      .poll(stored)
      .toMatchObject({ autoUnloadMinutes: 30, temperature: 0.95, contextLength: 16384 });
    await expect(prompt).toHaveValue("Responde siempre en verso.");
    await expect(toast).toHaveCount(0);
  });

  test("a typed models folder is taken, and a refused one says why under the field", async ({
    appPage: page,
    app,
  }) => {
    await page.getByRole("button", { name: "Ajustes" }).click();
    const dialog = page.getByRole("dialog", { name: "Ajustes" });
    const field = dialog.getByRole("textbox", { name: "Ruta de la carpeta" });
    await expect(field).toHaveValue(app.modelsDir);
    // Not absolute: refused, as the picker's choice would be.
    await field.fill("Modelos sueltos");
    await field.press("Enter");
    const refusal = dialog.getByRole("alert");
    await expect(refusal).toBeVisible();
    await expect(field).toHaveAttribute("aria-invalid", "true");
    await expect(field).toHaveValue("Modelos sueltos");
    expect(settingsFile(app.dataDir).modelsDir).toBe(app.modelsDir);
    await shootBoth(page, "settings-folder-refused");

    // Taking one needs the back end's command for a typed folder.
    const known = await app.invoke("set_models_folder", { path: app.modelsDir });
    test.skip(known.status !== 200, `set_models_folder: ${JSON.stringify(known.body)}`);
    const other = join(app.home, "Otros modelos");
    mkdirSync(other);
    copyFileSync(testModelPath, join(other, "cuento-pro.gguf"));

    await field.fill("~/Otros modelos");
    await dialog.getByRole("button", { name: "Usar esta carpeta" }).click();
    await expect(dialog.getByText(other, { exact: true })).toBeVisible();
    await expect(refusal).toHaveCount(0);
    expect(settingsFile(app.dataDir).modelsDir).toBe(other);
    await page.keyboard.press("Escape");
    const models = await openModels(page);
    await expect(models.getByRole("tab", { name: "En disco (1)" })).toBeVisible();
    await expect(
      models.getByRole("article", { name: "Cuento Pro" }).getByRole("button", { name: "Cargar" }),
    ).toBeVisible();
  });
});

test.describe("models window with failing downloads", () => {
  test.use({
    missing: ["cuento-pro"],
    setup: { models: { "cuento-lite.gguf": "gguf" }, llama: { kind: "fake" } },
  });

  test("a 404 says so on its card inside the window; the banner waits for a closed window", async ({
    appPage: page,
  }) => {
    const dialog = await openModels(page);
    const card = dialog.getByRole("article", { name: "Cuento Pro" });
    await card.getByRole("button", { name: "Descargar" }).click();
    const failure = card.getByRole("alert");
    await expect(failure).toContainText("El archivo ya no está en el servidor de descarga.");
    await expect(card.getByRole("button", { name: "Descargar" })).toBeEnabled();
    // Nothing of it behind the overlay.
    await expect(page.getByRole("alert")).toHaveCount(1);
    await card.scrollIntoViewIfNeeded();
    await shootBoth(page, "models-card-error");
    await expectAccessible(page, "descarga fallida en su tarjeta");
  });
});

test.describe("models window with a server that cannot start", () => {
  test.use({
    setup: { models: { "cuento-lite.gguf": "gguf" }, llama: { kind: "fake", behaviour: "error_exit" } },
  });

  test("a failed load shows inside the open window, then in the banner once it is closed", async ({
    appPage: page,
  }) => {
    const dialog = await openModels(page);
    await dialog
      .getByRole("article", { name: "Cuento Lite" })
      .getByRole("button", { name: "Cargar" })
      .click();
    const inWindow = dialog.getByRole("alert");
    await expect(inWindow).toBeVisible({ timeout: 30_000 });
    const text = await inWindow.innerText();
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole("alert")).toHaveText(text);
  });
});

// Every request is cut off after its first 64 KiB.
const cutOff = test.extend<{ server: Server }>({
  server: async ({}, use) => {
    const server = await startDownloadServer({
      file: testModelPath,
      path: "/cuentos/cortado.gguf",
      dropAt: 65536,
    });
    await use(server);
    await server.stop();
  },
});

cutOff.describe("models window with a dropped connection", () => {
  cutOff.use({ setup: { models: { "cuento-lite.gguf": "gguf" }, llama: { kind: "fake" } } });

  cutOff(
    "its card says the download failed and offers Reanudar, which its message names",
    async ({ appPage: page }) => {
      const dialog = await openModels(page);
      const card = dialog.getByRole("article", { name: "Cuento Estándar" });
      await card.getByRole("button", { name: "Descargar" }).click();
      await expect(card.getByRole("alert")).toContainText("Reanudar", { timeout: 60_000 });
      await expect(card.getByRole("button", { name: "Reanudar" })).toBeEnabled();
    },
  );
});

test.describe("models window and the folder", () => {
  test.use({ setup: { models: { "cuento-lite.gguf": "test-model" } } });

  test("a file copied in while the app runs is listed when the window opens, and while it is open", async ({
    appPage: page,
    app,
  }) => {
    let dialog = await openModels(page);
    await expect(dialog.getByRole("tab", { name: "En disco (1)" })).toBeVisible();
    await page.keyboard.press("Escape");
    copyFileSync(testModelPath, join(app.modelsDir, "copiado-Q8_0.gguf"));
    dialog = await openModels(page);
    await expect(dialog.getByRole("tab", { name: "En disco (2)" })).toBeVisible();
    await dialog.getByRole("tab", { name: "En disco (2)" }).click();
    await expect(dialog.getByRole("listitem").filter({ hasText: "copiado-Q8_0.gguf" })).toBeVisible();

    // While the window is open, the folder's watch brings a new file in without reopening.
    copyFileSync(testModelPath, join(app.modelsDir, "vigilado-Q8_0.gguf"));
    await expect(dialog.getByRole("listitem").filter({ hasText: "vigilado-Q8_0.gguf" })).toBeVisible();
    await expect(dialog.getByRole("tab", { name: "En disco (3)" })).toBeVisible();
  });

  test("Deshacer after cancelling a download lets it go on; left alone, the part goes", async ({
    appPage: page,
    app,
  }) => {
    const dialog = await openModels(page);
    const card = dialog.getByRole("article", { name: "Cuento Pro" });
    await card.getByRole("button", { name: "Descargar" }).click();
    await expect(card.getByRole("button", { name: "Pausar" })).toBeVisible();
    await card.getByRole("button", { name: "Cancelar" }).click();
    await expect(card.getByRole("progressbar")).toHaveCount(0);
    const toast = dialog.getByRole("status").filter({ hasText: "Descarga cancelada" });
    await expect(toast).toBeVisible();
    await card.scrollIntoViewIfNeeded();
    await shootBoth(page, "models-undo-toast");
    await expectAccessible(page, "deshacer en el gestor de modelos");
    await toast.getByRole("button", { name: "Deshacer" }).click();
    await expect(card.getByRole("button", { name: "Pausar" })).toBeVisible();
    await expect(card.getByRole("progressbar")).toBeVisible();
    expect(existsSync(join(app.modelsDir, "cuento-pro.gguf.part"))).toBe(true);

    await card.getByRole("button", { name: "Cancelar" }).click();
    await expect(toast).toHaveCount(0, { timeout: 20_000 });
    await expect.poll(() => existsSync(join(app.modelsDir, "cuento-pro.gguf.part"))).toBe(false);
    await expect(card.getByRole("button", { name: "Descargar" })).toBeVisible();
  });
});
