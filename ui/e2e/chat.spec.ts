// The chat view through the real back end and the scripted llama-server: the model menu,
// loading and unloading, the composer's keys, streaming and stopping, following the end,
// hostile replies, copying, the real test model, and screenshots for a look by eye.
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import {
  expect,
  needsTestModel,
  replyScript,
  screenshotDir,
  startApp,
  test,
  type AppOptions,
  type RunningApp,
} from "./fixtures";
import { expectAccessible } from "./axe";

const MODEL_A = "modelo-alfa.gguf";
const MODEL_B = "modelo-beta.gguf";

const composer = (page: Page) => page.getByRole("textbox", { name: /^Escribe un mensaje para/ });
const sendButton = (page: Page) => page.getByRole("button", { name: "Enviar mensaje (Intro)" });
const stopButton = (page: Page) => page.getByRole("button", { name: "Detener generación (Esc)" });
const modelButton = (page: Page) => page.locator("header button[aria-haspopup=menu]");
const streaming = (page: Page) => page.locator("[data-streaming]");
const replies = (page: Page) => page.locator('[data-role="assistant"]:not([data-streaming])');

async function modelName(app: RunningApp, file: string): Promise<string> {
  const { body } = await app.invoke("list_local_models");
  const found = (body as { filename: string; name: string }[]).find((m) => m.filename === file);
  if (!found) throw new Error(`no local model ${file}`);
  return found.name;
}

type WithClipboard = { navigator: { clipboard: { readText(): Promise<string> } } };
const readClipboard = () => (globalThis as unknown as WithClipboard).navigator.clipboard.readText();

// What the icon of a glyph (an element drawn with its icon as a mask) shows: "ok" when the
// mask's image loads under the page's content policy and has a size.
type WithImages = {
  getComputedStyle(el: unknown): { maskImage: string; webkitMaskImage: string };
  Image: new () => { src: string; naturalWidth: number; decode(): Promise<void> };
};

function glyphImage(page: Page, selector: string): Promise<string> {
  return page
    .locator(selector)
    .first()
    .evaluate(async (el) => {
      const g = globalThis as unknown as WithImages;
      const style = g.getComputedStyle(el);
      const url = /url\("?([^")]+)"?\)/.exec(style.maskImage || style.webkitMaskImage)?.[1];
      if (!url) return "sin máscara";
      const img = new g.Image();
      img.src = url;
      try {
        await img.decode();
        return img.naturalWidth > 0 ? "ok" : "vacía";
      } catch {
        return `no carga: ${url}`;
      }
    });
}

async function send(page: Page, text: string) {
  await composer(page).fill(text);
  await composer(page).press("Enter");
}

test.describe("composer and model", () => {
  test.use({
    appOptions: {
      models: { [MODEL_A]: "gguf", [MODEL_B]: "gguf" },
      llama: { kind: "fake", behaviour: "slow_ready:700" },
    },
  });

  test("the model menu lists the models, a choice is stored on the chat and loaded", async ({
    appPage: page,
    app,
  }) => {
    const [nameA, nameB] = [await modelName(app, MODEL_A), await modelName(app, MODEL_B)];
    await expect(modelButton(page)).toContainText("En disco");
    await send(page, "Hola");
    await expect(replies(page)).toHaveCount(1);
    const chats = (await app.invoke("list_chats")).body as { id: string; modelId: string | null }[];
    expect(chats).toHaveLength(1);

    await modelButton(page).click();
    const menu = page.getByRole("menu", { name: "Modelos descargados en disco" });
    await expect(menu.getByRole("menuitemradio")).toHaveCount(2);
    const current = (await app.invoke("get_engine_status")).body as { loadedModelId: string };
    const other = current.loadedModelId === `local:${MODEL_A}` ? nameB : nameA;
    const otherId = other === nameA ? `local:${MODEL_A}` : `local:${MODEL_B}`;
    await expect(menu.getByRole("menuitemradio", { name: new RegExp(other) })).toContainText("En disco");
    await menu.getByRole("menuitemradio", { name: new RegExp(other) }).click();
    await expect(menu).toHaveCount(0);
    await expect(modelButton(page)).toContainText(other);
    await expect(modelButton(page)).toContainText("Cargando...");
    await expect(page.getByText("Cargando modelo en RAM...")).toBeVisible();
    await expect(modelButton(page)).toContainText("En RAM");
    const after = (await app.invoke("list_chats")).body as { id: string; modelId: string | null }[];
    expect(after[0].modelId).toBe(otherId);
    expect(((await app.invoke("get_engine_status")).body as { loadedModelId: string }).loadedModelId).toBe(
      otherId,
    );

    // The menu closes on a press outside it and on the manager link.
    await modelButton(page).click();
    await expect(menu).toBeVisible();
    await page.mouse.click(600, 400);
    await expect(menu).toHaveCount(0);
    await modelButton(page).click();
    await page.getByRole("menuitem", { name: /Abrir Gestor de modelos/ }).click();
    await expect(page.getByRole("dialog", { name: "Gestor de modelos" })).toBeVisible();
  });

  test("Cargar and Liberar de RAM follow the engine's events", async ({ appPage: page, app }) => {
    const load = page.getByRole("button", { name: "Cargar" });
    await expect(load).toHaveAttribute("title", "Subir este modelo a la memoria");
    await load.click();
    await expect(page.getByText("Cargando modelo en RAM...")).toBeVisible();
    await expect(load).toHaveCount(0);
    const unload = page.getByRole("button", { name: "Liberar de RAM" });
    await expect(unload).toBeEnabled();
    await expect(unload).toHaveAttribute("title", "Cerrar llama-server manteniendo el archivo en disco");
    await expect(modelButton(page)).toContainText("En RAM");
    await unload.click();
    await expect(load).toBeVisible();
    await expect(modelButton(page)).toContainText("En disco");
    // A load started outside the page reaches it as events as well.
    const { status } = await app.invoke("load_model", { modelId: `local:${MODEL_B}` });
    expect(status).toBe(200);
    await expect(modelButton(page)).toContainText(await modelName(app, MODEL_B));
    await expect(page.getByRole("button", { name: "Liberar de RAM" })).toBeVisible();
  });

  test("suggestions fill the composer without sending; Enter, Shift+Enter and spaces", async ({
    appPage: page,
    app,
  }) => {
    await expect(page.getByRole("heading", { name: "¿En qué trabajamos hoy?" })).toBeVisible();
    const suggestion = "Escribe un script en Python limpio y comentado paso a paso";
    await page.getByRole("button", { name: suggestion }).click();
    await expect(composer(page)).toHaveValue(suggestion);
    await expect(composer(page)).toBeFocused();
    expect((await app.invoke("list_chats")).body).toEqual([]);

    await composer(page).fill("   ");
    await expect(sendButton(page)).toBeDisabled();
    await composer(page).press("Enter");
    await expect(composer(page)).toHaveValue("   ");
    expect((await app.invoke("list_chats")).body).toEqual([]);

    await composer(page).fill("");
    const oneLine = await composer(page).evaluate((el) => el.getBoundingClientRect().height);
    await composer(page).pressSequentially("primera");
    await composer(page).press("Shift+Enter");
    await composer(page).pressSequentially("segunda");
    await expect(composer(page)).toHaveValue("primera\nsegunda");
    const twoLines = await composer(page).evaluate((el) => el.getBoundingClientRect().height);
    await composer(page).fill(Array.from({ length: 30 }, (_, i) => `línea ${i}`).join("\n"));
    const tall = await composer(page).evaluate((el) => el.getBoundingClientRect().height);
    expect(tall).toBe(200);
    expect(oneLine).toBe(40);
    expect(twoLines).toBeGreaterThan(oneLine);
    await composer(page).fill("  primera\nsegunda  ");
    await composer(page).press("Enter");
    await expect(composer(page)).toHaveValue("");
    await expect(page.locator('[data-role="user"]')).toHaveText("primera\nsegunda");
  });
});

test.describe("a streamed reply", () => {
  const parts = Array.from({ length: 60 }, (_, i) => (i % 10 === 9 ? `línea ${i}\n\n` : `pieza ${i} `));
  test.use({
    appOptions: { models: { [MODEL_A]: "gguf" }, llama: { kind: "fake", script: replyScript(parts, 60) } },
  });

  test("streams in a bubble, then the stored reply shows its figure", async ({ appPage: page }) => {
    await send(page, "Cuéntame algo");
    await expect(streaming(page)).toBeVisible();
    await expect(streaming(page)).toContainText("pieza 0");
    await expect(stopButton(page)).toBeVisible();
    await expect(streaming(page).getByRole("button", { name: "Copiar" })).toHaveCount(0);
    // Busy: Enter and the button do nothing, the unload button is disabled.
    await composer(page).fill("otra pregunta");
    await composer(page).press("Enter");
    await expect(composer(page)).toHaveValue("otra pregunta");
    await expect(page.getByRole("button", { name: "Liberar de RAM" })).toBeDisabled();

    await expect(streaming(page)).toHaveCount(0, { timeout: 20_000 });
    await expect(replies(page)).toHaveCount(1);
    await expect(replies(page)).toContainText("línea 59");
    await expect(replies(page).getByText("42.3 tokens/s")).toBeVisible();
    await expect(sendButton(page)).toBeEnabled();
    await expect(page.getByRole("button", { name: "Liberar de RAM" })).toBeEnabled();
  });

  test("Escape stops the reply and what arrived is stored", async ({ appPage: page, app }) => {
    await send(page, "Cuéntame algo");
    await expect(streaming(page)).toContainText("pieza 3");
    await page.keyboard.press("Escape");
    await expect(streaming(page)).toHaveCount(0);
    await expect(replies(page)).toHaveCount(1);
    const text = await replies(page).locator(".markdown").innerText();
    expect(text).not.toContain("línea 59");
    const chats = (await app.invoke("list_chats")).body as { id: string }[];
    const stored = (await app.invoke("get_chat_messages", { chatId: chats[0].id })).body as {
      role: string;
      content: string;
    }[];
    expect(stored.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(stored[1].content.startsWith("pieza 0 pieza 1")).toBe(true);
  });
});

test.describe("following the end", () => {
  const parts = Array.from(
    { length: 160 },
    (_, i) => `Párrafo ${i} con algo de texto para ocupar una línea.\n\n`,
  );
  test.use({
    appOptions: { models: { [MODEL_A]: "gguf" }, llama: { kind: "fake", script: replyScript(parts, 40) } },
  });

  test("keeps the end in view until the user scrolls up, then stays put", async ({ appPage: page }) => {
    await send(page, "Escribe mucho");
    const conversation = page.getByTestId("conversation");
    const distance = () => conversation.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    await expect(streaming(page)).toContainText("Párrafo 40");
    expect(await distance()).toBeLessThan(120);
    await conversation.evaluate((el) => el.scrollBy(0, -600));
    const top = await conversation.evaluate((el) => el.scrollTop);
    await expect(streaming(page)).toContainText("Párrafo 60");
    expect(await conversation.evaluate((el) => el.scrollTop)).toBe(top);
    expect(await distance()).toBeGreaterThan(600);
    await page.keyboard.press("Escape");
  });
});

test.describe("hostile replies", () => {
  const hostile = [
    "Mira esto: <img src=x onerror=\"window.__pwned=1;alert('img')\">\n\n",
    "<script>window.__pwned=2;alert('script')</script>\n\n",
    "[haz clic](javascript:window.__pwned=3) y [otro](JAVASCRIPT:alert(4))\n\n",
    '<iframe src="javascript:alert(5)"></iframe>\n\n',
    "![foto](https://example.com/x.png)\n\n",
    '<a href="javascript:alert(6)">enlace crudo</a> **fin**',
  ];
  const parts = hostile.flatMap((h) => h.match(/[\s\S]{1,7}/g)!);
  test.use({
    appOptions: {
      models: { [MODEL_A]: "gguf" },
      llama: { kind: "fake", script: replyScript(parts, 5) },
      // The content policy refuses the image from the network, as it must.
      expectedConsoleErrors: [
        /Loading the image 'https:\/\/example\.com\/x\.png' violates the following Content Security Policy/,
      ],
    },
  });

  test("markup stays text, script links lose their target, nothing runs", async ({ appPage: page }) => {
    const dialogs: string[] = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await send(page, "Rompe el renderizador");
    await expect(replies(page)).toHaveCount(1);
    const reply = replies(page).locator(".markdown");
    await expect(reply).toContainText("<img src=x onerror=");
    await expect(reply).toContainText("<script>window.__pwned=2;alert('script')</script>");
    await expect(reply).toContainText('<a href="javascript:alert(6)">enlace crudo</a>');
    expect(await reply.locator("script, iframe, img[src=x]").count()).toBe(0);
    for (const name of ["haz clic", "otro"]) {
      const link = reply.getByText(name, { exact: true });
      await expect(link).not.toHaveAttribute("href", /./);
      await link.click();
    }
    const image = reply.locator("img");
    await expect(image).toHaveAttribute("alt", "foto");
    await expectAccessible(page, "respuesta hostil");
    expect(
      await page.evaluate(() => (globalThis as unknown as { __pwned?: number }).__pwned),
    ).toBeUndefined();
    expect(dialogs).toEqual([]);
    expect(page.context().pages()).toHaveLength(1);
  });
});

test.describe("copying", () => {
  const source = "Un bloque:\n\n```python\nprint('hola')\n```\n\nY **fin**.";
  test.use({
    appOptions: { models: { [MODEL_A]: "gguf" }, llama: { kind: "fake", script: replyScript([source], 0) } },
  });

  test("copies the reply's Markdown and a block's code to the clipboard", async ({
    appPage: page,
    context,
    app,
  }) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
    await send(page, "Dame código");
    await expect(replies(page)).toHaveCount(1);
    const block = replies(page).locator("pre").locator("..");
    await expect(block.getByText("python", { exact: true })).toBeVisible();
    await expect(block.locator(".hljs-built_in, .hljs-string").first()).toBeVisible();
    await block.getByRole("button", { name: "Copiar" }).click();
    await expect(block.getByRole("button", { name: "Copiado" })).toBeVisible();
    await expect(block.getByRole("button", { name: "Copiado" }).locator(".glyph-check")).toBeVisible();
    expect(await page.evaluate(readClipboard)).toBe("print('hola')");
    for (const icon of [".glyph-sparkles", ".glyph-copy", ".glyph-check"])
      expect(await glyphImage(page, icon), icon).toBe("ok");
    await expect(block.getByRole("button", { name: "Copiar" })).toBeVisible({ timeout: 5_000 });

    const row = replies(page).locator("div.mt-2");
    await row.getByRole("button", { name: "Copiar" }).click();
    await expect(row.getByRole("button", { name: "Copiado" })).toBeVisible();
    expect(await page.evaluate(readClipboard)).toBe(source);
  });
});

test.describe("a long stored conversation", () => {
  test.use({
    appOptions: { models: { [MODEL_A]: "gguf" }, llama: { kind: "fake", script: replyScript(["hola"], 0) } },
  });
  const CODE = "fn main() {\n    let x = 5;\n}";
  const reply = (i: number) =>
    `Respuesta ${i}: <img src=x onerror="window.__pwned=${i}"> [enlace](javascript:window.__pwned=${i})\n\n` +
    "```rust\n" +
    CODE +
    "\n```\n\n" +
    `**fin ${i}**\n\n<script>window.__pwned=${i}</script>`;

  // The older messages of a long conversation are added after its end is drawn, from markup
  // rendered off the page's thread: they must be what any other message is.
  test("opens at its end; the older replies are whole, highlighted, copyable and stay text", async ({
    appPage: page,
    context,
    app,
  }) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
    const { body: chat } = await app.invoke("create_chat", {
      title: "Conversación larga",
      folderId: null,
      modelId: null,
    });
    for (let i = 0; i < 120; i++)
      await app.invoke("add_message", {
        chatId: (chat as { id: string }).id,
        role: i % 2 ? "assistant" : "user",
        content: i % 2 ? reply(i) : `Pregunta ${i}`,
        tokensPerSec: i % 2 ? 30.5 : null,
      });
    const dialogs: string[] = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await page.reload();
    await page.getByText("Conversación larga", { exact: true }).click();
    await expect(page.getByText("fin 119", { exact: true })).toBeInViewport();
    await expect(page.locator("[data-role]")).toHaveCount(120);

    const oldest = replies(page).first();
    expect(await oldest.evaluate((el) => !!el.closest("[data-markup-from]"))).toBe(true);
    await oldest.scrollIntoViewIfNeeded();
    await expect(oldest.locator(".hljs-keyword").first()).toHaveText("fn");
    await expect(oldest.locator(".markdown")).toContainText(
      'Respuesta 1: <img src=x onerror="window.__pwned=1"> enlace',
    );
    await expect(oldest.locator("strong")).toHaveText("fin 1");
    await expect(oldest.locator(".markdown")).toContainText("<script>window.__pwned=1</script>");
    expect(
      await page
        .locator("[data-role] :is(img, script, iframe, a[href^=javascript], a[href^=JAVASCRIPT])")
        .count(),
    ).toBe(0);
    await expect(oldest.getByText("30.5 tokens/s")).toBeVisible();
    mkdirSync(screenshotDir, { recursive: true });
    for (const scheme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      // Colour transitions would be caught half-way just after the switch.
      await page.screenshot({
        path: join(screenshotDir, `chat-long-oldest-${scheme}.png`),
        animations: "disabled",
      });
    }

    const row = oldest.locator("div.mt-2");
    await row.getByRole("button", { name: "Copiar" }).click();
    await expect(row.getByRole("button", { name: "Copiado" }).locator(".glyph-check")).toBeVisible();
    expect(await page.evaluate(readClipboard)).toBe(reply(1));
    const block = oldest.locator("pre").locator("..");
    await block.getByRole("button", { name: "Copiar" }).click();
    await expect(block.getByRole("button", { name: "Copiado" })).toBeVisible();
    expect(await page.evaluate(readClipboard)).toBe(CODE);
    await expect(row.getByRole("button", { name: "Copiar" })).toBeVisible({ timeout: 5_000 });
    await expect(block.getByRole("button", { name: "Copiar" })).toBeVisible({ timeout: 5_000 });

    expect(
      await page.evaluate(() => (globalThis as unknown as { __pwned?: number }).__pwned),
    ).toBeUndefined();
    expect(dialogs).toEqual([]);
  });
});

test.describe("the test model", () => {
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

  test("a reply streams into a Markdown bubble and shows its speed", async ({ appPage: page }) => {
    test.setTimeout(120_000);
    await send(page, "Once upon a time");
    await expect(replies(page)).toHaveCount(1, { timeout: 90_000 });
    await expect(replies(page).getByText(/^\d+(\.\d)? tokens\/s$/)).toBeVisible();
    expect((await replies(page).locator(".markdown").innerText()).trim().length).toBeGreaterThan(0);
  });

  // Every reply of the test model fills the context: from the second turn on, the oldest
  // turns are left out, and the chat keeps answering.
  test("a chat of 30 turns keeps answering, shows where the context starts and how full it is", async ({
    appPage: page,
    app,
  }) => {
    test.setTimeout(600_000);
    const line = page.getByText("Los mensajes anteriores ya no caben en el contexto del modelo");
    const use = page.getByTestId("context-use");
    for (let turn = 1; turn <= 30; turn++) {
      await send(page, `The dog ${turn}`);
      await expect(replies(page)).toHaveCount(turn, { timeout: 90_000 });
      await expect(composer(page)).toBeEnabled();
      await expect(use).toHaveText(/^Contexto: \d{1,3} de 512 tokens$/);
      if (turn === 1) await expect(line).toHaveCount(0);
      else await expect(line).toHaveCount(1);
    }
    await expect(page.getByRole("alert")).toHaveCount(0);
    // Nothing left the store: the line only marks what the model no longer gets.
    const listed = (await app.invoke("list_chats")).body as { id: string }[];
    const stored = (await app.invoke("get_chat_messages", { chatId: listed[0].id })).body as unknown[];
    expect(stored).toHaveLength(60);
    mkdirSync(screenshotDir, { recursive: true });
    for (const scheme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      await line.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(screenshotDir, `chat-context-line-${scheme}.png`) });
    }
  });
});

test.describe("a chat of an earlier run", () => {
  needsTestModel();
  const options: AppOptions = {
    models: { "stories260K.gguf": "test-model" },
    llama: { kind: "real" },
    settings: { contextLength: 512 },
  };

  // Three turns in one run; the store is then opened by a new one.
  async function storeOfEarlierRun(): Promise<Buffer> {
    const first = await startApp(options);
    try {
      const chat = (await first.invoke("create_chat", { title: "Perro", folderId: null, modelId: null }))
        .body as { id: string };
      for (const content of ["The dog", "The cat", "The bird"]) {
        const sent = await first.invoke("send_chat_message", {
          chatId: chat.id,
          content,
          modelId: "local:stories260K.gguf",
        });
        expect(sent.status).toBe(200);
      }
      const exited = new Promise((done) => first.process.once("exit", done));
      first.process.kill("SIGTERM");
      await exited;
      return readFileSync(join(first.dataDir, "tesmira.db"));
    } finally {
      await first.stop();
    }
  }

  test("opened, it shows how full the context is and where it starts once its model runs", async ({
    page,
  }) => {
    test.setTimeout(300_000);
    const app = await startApp({ ...options, store: await storeOfEarlierRun() });
    try {
      await page.goto(app.url);
      const line = page.getByText("Los mensajes anteriores ya no caben en el contexto del modelo");
      const use = page.getByTestId("context-use");
      await page
        .getByRole("complementary", { name: "Barra lateral" })
        .getByRole("button", { name: "Perro", exact: true })
        .click();
      await expect(page.locator('[data-role="assistant"]')).toHaveCount(3);
      await app.invoke("unload_model");
      // No model counts it: no figure, no line.
      await expect(use).toHaveCount(0);
      await expect(line).toHaveCount(0);
      expect((await app.invoke("load_model", { modelId: "local:stories260K.gguf" })).status).toBe(200);
      await expect(use).toHaveText(/^Contexto: \d{1,3} de 512 tokens$/);
      // Each reply filled the context: the last turn sent its question alone.
      await expect(line).toHaveCount(1);
      const bubbles = page.locator("[data-role]");
      const lastQuestion = bubbles.nth(4);
      await expect(lastQuestion).toContainText("The bird");
      const lineBox = await line.boundingBox();
      const questionBox = await lastQuestion.boundingBox();
      expect(lineBox!.y).toBeLessThan(questionBox!.y);
      expect(lineBox!.y).toBeGreaterThan((await bubbles.nth(3).boundingBox())!.y);
      mkdirSync(screenshotDir, { recursive: true });
      for (const scheme of ["light", "dark"] as const) {
        await page.emulateMedia({ colorScheme: scheme });
        await line.scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(screenshotDir, `chat-context-opened-${scheme}.png`) });
      }
    } finally {
      await app.stop();
    }
  });
});

test.describe("screenshots", () => {
  const source = [
    "## Resumen",
    "Un párrafo con **negrita**, `código en línea` y un [enlace](https://example.com).",
    "- primer punto\n- segundo punto\n  - anidado",
    "| Modelo | Tamaño |\n|---|--:|\n| Qwen 2.5 7B | 4.7 GB |\n| Phi 3 mini | 2.3 GB |",
    "```typescript\n// Distancia entre dos puntos\nexport function distancia(a: Punto, b: Punto): number {\n  return Math.hypot(a.x - b.x, a.y - b.y); // 42\n}\n```",
    "> Una cita al final, con <b>HTML</b> que se queda como texto.",
  ].join("\n\n");
  test.use({
    appOptions: {
      models: { [MODEL_A]: "gguf" },
      llama: { kind: "fake", script: replyScript(source.match(/[\s\S]{1,12}/g)!, 0, 58.4) },
    },
  });

  // Where a worker cannot start, highlight.js comes as its own chunk under the page's
  // content policy and colours the code on the page's thread.
  test("without workers the code is still highlighted", async ({ appPage: page }) => {
    await page.addInitScript(() => {
      Object.defineProperty(globalThis, "Worker", { value: undefined });
    });
    await page.reload();
    expect(await page.evaluate(() => typeof (globalThis as { Worker?: unknown }).Worker)).toBe("undefined");
    await send(page, "Compara dos modelos y dame un ejemplo en TypeScript");
    await expect(replies(page)).toHaveCount(1);
    await expect(replies(page).locator(".hljs-keyword").first()).toBeVisible();
    await expect(replies(page).locator("table td").first()).toHaveText("Qwen 2.5 7B");
  });

  for (const scheme of ["light", "dark"] as const) {
    test(`chat view in ${scheme} appearance`, async ({ appPage: page }) => {
      await page.emulateMedia({ colorScheme: scheme });
      mkdirSync(screenshotDir, { recursive: true });
      await expect(page.getByRole("heading", { name: "¿En qué trabajamos hoy?" })).toBeVisible();
      await page.screenshot({ path: join(screenshotDir, `chat-welcome-${scheme}.png`) });
      await send(page, "Compara dos modelos y dame un ejemplo en TypeScript");
      await expect(replies(page)).toHaveCount(1);
      await expect(replies(page).locator(".hljs-keyword").first()).toBeVisible();
      await page.screenshot({ path: join(screenshotDir, `chat-reply-${scheme}.png`) });
      await expectAccessible(page, "respuesta con tabla y código");
      await modelButton(page).click();
      await page.screenshot({ path: join(screenshotDir, `chat-menu-${scheme}.png`) });
      await expectAccessible(page, "menú de modelos");
    });
  }
});
