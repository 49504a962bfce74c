// Exports and imports through the real app in browser mode: a chat to Markdown and JSON
// from its menu, everything from the settings window, that file imported into a fresh app,
// another service's export, and files that are not exports; screenshots in both
// appearances.
import { closeSync, ftruncateSync, mkdtempSync, openSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, screenshotDir, sourceDir, startApp, test, type RunningApp } from "./fixtures";
import { expectAccessible } from "./axe";

test.use({ appOptions: { models: { "prueba-q4_k_m.gguf": "gguf" } } });

const sidebar = (page: Page) => page.getByRole("complementary", { name: "Barra lateral" });
const row = (page: Page, name: string) => sidebar(page).getByRole("button", { name, exact: true });
const fixture = join(sourceDir, "tests", "fixtures", "other-service", "conversations.json");

async function call<T>(app: RunningApp, command: string, args: Record<string, unknown> = {}): Promise<T> {
  const { status, body } = await app.invoke(command, args);
  expect(status, `${command} ${JSON.stringify(body)}`).toBe(200);
  return body as T;
}

// A folder, a pinned chat in it with code and a table, and a chat outside any folder.
async function fill(app: RunningApp) {
  const folder = await call<{ id: string }>(app, "create_folder", { name: "Recetas" });
  const chat = await call<{ id: string }>(app, "create_chat", {
    title: "Pan: harina/agua",
    folderId: folder.id,
    modelId: null,
  });
  await call(app, "add_message", {
    chatId: chat.id,
    role: "user",
    content: "¿Proporciones?",
    tokensPerSec: null,
  });
  await call(app, "add_message", {
    chatId: chat.id,
    role: "assistant",
    content: "| harina | agua |\n|---|---|\n| 500 g | 350 g |\n\n```python\nprint(500 * 0.7)\n```",
    tokensPerSec: 31.5,
  });
  await call(app, "toggle_pin_chat", { chatId: chat.id, isPinned: true });
  const other = await call<{ id: string }>(app, "create_chat", {
    title: "Viaje",
    folderId: null,
    modelId: null,
  });
  await call(app, "add_message", {
    chatId: other.id,
    role: "user",
    content: "Lisboa en tren",
    tokensPerSec: null,
  });
}

// A Tesmira export of `chats` chats of `messages` messages each.
function bigExport(chats: number, messages: number): string {
  const at = "2024-01-01T00:00:00+00:00";
  const lines: string[] = [];
  for (let c = 0; c < chats; c++) {
    const list = Array.from({ length: messages }, (_, m) =>
      JSON.stringify({
        id: `m-${c}-${m}`,
        role: m % 2 ? "assistant" : "user",
        content: "texto ".repeat(60),
        tokensPerSec: null,
        createdAt: at,
      }),
    );
    lines.push(
      JSON.stringify({
        id: `c-${c}`,
        title: `Chat ${c}`,
        folderId: null,
        isPinned: false,
        modelId: null,
        createdAt: at,
        updatedAt: at,
      }).slice(0, -1) + `,"messages":[\n${list.join(",\n")}\n]}`,
    );
  }
  return (
    `{"format":"tesmira-chats","version":1,"counts":{"folders":0,"chats":${chats},"messages":${chats * messages}},\n` +
    `"folders":[],\n"chats":[\n${lines.join(",\n")}\n]}\n`
  );
}

async function exportFromMenu(page: Page, title: string, format: string) {
  const r = row(page, title);
  await r.hover();
  await r.locator("..").getByRole("button", { name: "Opciones de conversación" }).click();
  await page.getByRole("menuitem", { name: "Exportar…" }).click();
  const download = page.waitForEvent("download");
  await page.getByRole("menuitem", { name: format }).click();
  return download;
}

async function openData(page: Page) {
  await sidebar(page).getByRole("button", { name: "Ajustes" }).click();
  const dialog = page.getByRole("dialog", { name: "Ajustes" });
  await expect(dialog.getByRole("heading", { name: "Tus datos" })).toBeVisible();
  return dialog;
}

async function importFile(page: Page, file: string) {
  const dialog = page.getByRole("dialog", { name: "Ajustes" });
  const chooser = page.waitForEvent("filechooser");
  await dialog.getByRole("button", { name: "Importar chats…" }).click();
  await (await chooser).setFiles(file);
  return dialog;
}

test("a chat exports to Markdown and JSON, and everything moves to a fresh data folder", async ({
  app,
  appPage: page,
}) => {
  await fill(app);
  await page.reload();

  const md = await exportFromMenu(page, "Pan: harina/agua", "Markdown (.md)");
  expect(md.suggestedFilename()).toBe("Pan_ harina_agua.md");
  const mdText = readFileSync(await md.path(), "utf8");
  expect(mdText).toBe(
    "# Pan: harina/agua\n\n## Tú\n\n¿Proporciones?\n\n## Asistente\n\n" +
      "| harina | agua |\n|---|---|\n| 500 g | 350 g |\n\n```python\nprint(500 * 0.7)\n```\n\n*31.5 tokens/s*\n",
  );
  const json = await exportFromMenu(page, "Pan: harina/agua", "JSON (.json)");
  expect(json.suggestedFilename()).toBe("Pan_ harina_agua.json");
  const one = JSON.parse(readFileSync(await json.path(), "utf8"));
  expect(one.counts).toEqual({ folders: 1, chats: 1, messages: 2 });

  const dialog = await openData(page);
  const all = page.waitForEvent("download");
  await dialog.getByRole("button", { name: "Exportar todos los chats…" }).click();
  const everything = await all;
  expect(everything.suggestedFilename()).toBe("Tesmira - chats.json");
  const saved = join(mkdtempSync(join(tmpdir(), "tesmira-export-")), "todo.json");
  await everything.saveAs(saved);

  const fresh = await startApp({ models: { "prueba-q4_k_m.gguf": "gguf" } });
  try {
    await page.goto(fresh.url);
    await openData(page);
    const d = await importFile(page, saved);
    await expect(d.getByRole("status")).toHaveText("Se importaron 2 chats (0 ya existían).");
    await d.getByRole("button", { name: "Cerrar" }).click();
    // Pinned first, in its folder, with its messages as they were.
    await expect(sidebar(page).getByRole("heading", { name: "Fijados" })).toBeVisible();
    await expect(row(page, "Recetas")).toBeVisible();
    await row(page, "Pan: harina/agua").click();
    await expect(page.getByRole("table")).toContainText("350 g");
    await expect(page.getByText("31.5 tokens/s")).toBeVisible();
    await expect(page.locator("code").filter({ hasText: "print(500 * 0.7)" }).first()).toBeVisible();
    // The same export again from the fresh folder: the same bytes.
    const again = await fresh.invoke("list_chats");
    expect((again.body as unknown[]).length).toBe(2);
    const res = await fetch(`${fresh.origin}/api/export?token=${fresh.token}`);
    expect(await res.text()).toBe(readFileSync(saved, "utf8"));

    // Importing it twice adds nothing.
    await openData(page);
    await importFile(page, saved);
    await expect(page.getByRole("status")).toHaveText("Se importaron 0 chats (2 ya existían).");
  } finally {
    await fresh.stop();
  }
});

test("another service's export arrives, and files that are not exports add nothing", async ({
  app,
  appPage: page,
}) => {
  const dir = mkdtempSync(join(tmpdir(), "tesmira-import-"));
  const dialog = await openData(page);
  await importFile(page, fixture);
  await expect(dialog.getByRole("status")).toHaveText(
    "Se importaron 2 chats (0 ya existían). Se omitieron 3 mensajes que no eran texto.",
  );
  await expect(row(page, "Receta de tortilla")).toBeVisible();
  await expect(row(page, "Código interpretado")).toBeVisible();

  const mine = await fetch(`${app.origin}/api/export?token=${app.token}`).then((r) => r.text());
  const truncated = join(dir, "cortado.json");
  writeFileSync(truncated, mine.slice(0, Math.floor(mine.length / 2)));
  const shape = join(dir, "otra-forma.json");
  writeFileSync(shape, JSON.stringify({ usuarios: [{ nombre: "Ana" }] }));
  // 2 GB that read as zeros (a sparse file: no disk is spent on it).
  const garbage = join(dir, "basura.json");
  const fd = openSync(garbage, "w");
  ftruncateSync(fd, 2_000_000_000);
  closeSync(fd);
  const cases: [string, RegExp][] = [
    [
      truncated,
      /^El archivo no es una exportación válida: se corta en el byte [\d.]+ \(el archivo está incompleto\)\. No se importó nada\.$/,
    ],
    [shape, /le falta el campo «format» al principio/],
    [garbage, /no es JSON: no empieza por «\{» ni por «\[»/],
  ];
  for (const [file, says] of cases) {
    await importFile(page, file);
    await expect(dialog.getByRole("alert")).toHaveText(says, { timeout: 60_000 });
  }
  const chats = await call<unknown[]>(app, "list_chats");
  expect(chats.length).toBe(2);
});

for (const scheme of ["light", "dark"] as const) {
  test.describe(scheme, () => {
    test.use({ colorScheme: scheme });

    test(`export menu and import result (${scheme})`, async ({ app, appPage: page }) => {
      await fill(app);
      await page.reload();
      const r = row(page, "Viaje");
      await r.hover();
      await r.locator("..").getByRole("button", { name: "Opciones de conversación" }).click();
      await page.getByRole("menuitem", { name: "Exportar…" }).click();
      await expect(page.getByRole("menuitem", { name: "Markdown (.md)" })).toBeVisible();
      await page.screenshot({ path: join(screenshotDir, `export-menu-${scheme}.png`) });
      await expectAccessible(page, "menú exportar");
      await page.keyboard.press("Escape");

      const dialog = await openData(page);
      await importFile(page, fixture);
      await expect(dialog.getByRole("status")).toBeVisible();
      await dialog.getByRole("heading", { name: "Tus datos" }).scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(screenshotDir, `import-done-${scheme}.png`) });
      await expectAccessible(page, "importación terminada");

      // A large import's bar, caught while it runs (for a look only: a fast machine may
      // finish first).
      const big = join(mkdtempSync(join(tmpdir(), "tesmira-big-")), "grande.json");
      writeFileSync(big, bigExport(6000, 20));
      await importFile(page, big);
      const bar = dialog.getByText(/^Importando… [\d.]+ de 6\.000 chats$/);
      if (
        await bar.waitFor({ state: "visible", timeout: 5000 }).then(
          () => true,
          () => false,
        )
      )
        await page.screenshot({ path: join(screenshotDir, `import-progress-${scheme}.png`) });
      await expect(dialog.getByRole("status")).toHaveText("Se importaron 6.000 chats (0 ya existían).", {
        timeout: 60_000,
      });
    });
  });
}
