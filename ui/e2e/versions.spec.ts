// Versions of messages through the real back end and the real llama-server with the test
// model: editing a sent message, regenerating a reply, switching between the versions and
// back, every version kept after a restart, and a search that finds a word only an old
// version holds. Screenshots in both appearances; axe on the switchers and the editor.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "@playwright/test";
import { expectAccessible } from "./axe";
import { expect, needsTestModel, shootBoth, startApp, test, watchConsole, type RunningApp } from "./fixtures";

const sidebar = (page: Page) => page.getByRole("complementary", { name: "Barra lateral" });
const row = (page: Page, name: string) => sidebar(page).getByRole("button", { name, exact: true });
const composer = (page: Page) => page.getByRole("textbox", { name: /^Escribe un mensaje para/ });
const stored = (page: Page) => page.locator("[data-role]:not([data-streaming])");
const userMessages = (page: Page) => page.locator('[data-role="user"]');
const replies = (page: Page) => page.locator('[data-role="assistant"]:not([data-streaming])');
const counter = (message: Locator) => message.locator("[data-versions] > span");
// A message's text as drawn; Markdown joins a paragraph's lines, so spaces are compared as one.
const flat = (text: string) => text.replace(/\s+/g, " ").trim();
const textOf = async (message: Locator) =>
  flat(await message.locator(".markdown, .whitespace-pre-wrap").innerText());

// The words of the first question that only its first version will hold.
const OLD_WORD = "zarzamora";
const QUESTIONS = [`Once upon a ${OLD_WORD}`, "The dog", "The cat"];

interface StoredMessage {
  id: string;
  role: string;
  content: string;
  version: number;
  versionCount: number;
}

async function shownPath(app: RunningApp): Promise<StoredMessage[]> {
  const chats = (await app.invoke("list_chats")).body as { id: string }[];
  return (await app.invoke("get_chat_messages", { chatId: chats[0].id })).body as StoredMessage[];
}

// A turn ends when its reply is stored and the composer can send again.
async function turnEnded(page: Page, messages: number) {
  await expect(stored(page)).toHaveCount(messages, { timeout: 90_000 });
  await expect(page.locator("[data-streaming]")).toHaveCount(0, { timeout: 90_000 });
  await expect(page.getByRole("button", { name: "Detener generación (Esc)" })).toHaveCount(0);
}

// What the page shows of the conversation: each message's text, with its counter if any.
async function drawn(page: Page): Promise<string[]> {
  const out: string[] = [];
  for (const m of await stored(page).all()) {
    const count = (await counter(m).count()) ? ` [${await counter(m).innerText()}]` : "";
    out.push(`${await textOf(m)}${count}`);
  }
  return out;
}
const asDrawn = (path: StoredMessage[]) =>
  path.map((m) => `${flat(m.content)}${m.versionCount > 1 ? ` [${m.version} / ${m.versionCount}]` : ""}`);

test.describe("versions with the test model", () => {
  needsTestModel();
  const appOptions = {
    models: { "stories260K.gguf": "test-model" as const },
    llama: { kind: "real" as const },
    settings: { contextLength: 512 },
  };
  test.use({ appOptions });

  test("edit, regenerate, switch back and forth, restart, search", async ({
    appPage: page,
    app,
    browser,
  }) => {
    test.setTimeout(600_000);
    for (const [i, q] of QUESTIONS.entries()) {
      await composer(page).fill(q);
      await composer(page).press("Enter");
      await turnEnded(page, 2 * (i + 1));
    }
    const original = await drawn(page);
    expect(original).toHaveLength(6);

    // Editar shows on keyboard focus; the box holds the message.
    const first = userMessages(page).first();
    const edit = first.getByRole("button", { name: "Editar" });
    await edit.focus();
    await expect(edit).toHaveCSS("opacity", "1");
    await page.keyboard.press("Enter");
    const box = page.getByRole("textbox", { name: "Editar mensaje" });
    await expect(box).toBeFocused();
    await expect(box).toHaveValue(QUESTIONS[0]);
    await expectAccessible(page, "editing a message");
    await shootBoth(page, "versions-editing");
    await box.fill("Once upon a time");
    await box.press("Enter");
    // The new reply streams after the new version; the rest of the chat is gone from view.
    await turnEnded(page, 2);
    await expect(counter(userMessages(page).first())).toHaveText("2 / 2");
    expect(await drawn(page)).toEqual(asDrawn(await shownPath(app)));

    // Back to the original three turns, and forward again.
    await userMessages(page).first().getByRole("button", { name: "Versión anterior" }).click();
    await expect(stored(page)).toHaveCount(6);
    expect(await drawn(page)).toEqual([`${original[0]} [1 / 2]`, ...original.slice(1)]);
    await expect(userMessages(page).first().getByRole("button", { name: "Versión anterior" })).toBeDisabled();
    await userMessages(page).first().getByRole("button", { name: "Versión siguiente" }).click();
    await expect(stored(page)).toHaveCount(2);
    await expect(counter(userMessages(page).first())).toHaveText("2 / 2");

    // Regenerate the reply twice, then walk its three versions.
    const versions: string[] = [await textOf(replies(page).last())];
    for (const n of [2, 3]) {
      const regenerate = replies(page).last().getByRole("button", { name: "Regenerar" });
      await regenerate.click();
      await turnEnded(page, 2);
      await expect(counter(replies(page).last())).toHaveText(`${n} / ${n}`);
      versions.push(await textOf(replies(page).last()));
    }
    await expectAccessible(page, "a reply with three versions");
    await shootBoth(page, "versions-reply");
    const reply = () => replies(page).last();
    for (const [arrow, n] of [
      ["Versión anterior", 2],
      ["Versión anterior", 1],
      ["Versión siguiente", 2],
      ["Versión siguiente", 3],
    ] as const) {
      await reply().getByRole("button", { name: arrow }).click();
      await expect(counter(reply())).toHaveText(`${n} / 3`);
      expect(await textOf(reply())).toBe(versions[n - 1]);
    }
    const before = await shownPath(app);
    expect(await drawn(page)).toEqual(asDrawn(before));

    // Quit and start again on the same store: every version is there. The page leaves first,
    // so that its event stream is not cut under it.
    await page.goto("about:blank");
    const exited = new Promise((done) => app.process.once("exit", done));
    app.process.kill("SIGTERM");
    await exited;
    const again = await startApp({ ...appOptions, store: readFileSync(join(app.dataDir, "tesmira.db")) });
    const context = await browser.newContext();
    const second = await context.newPage();
    const problems = watchConsole(second);
    try {
      await second.goto(again.url);
      const chats = (await again.invoke("list_chats")).body as { title: string }[];
      await row(second, chats[0].title).click();
      await expect(stored(second)).toHaveCount(2);
      expect(await drawn(second)).toEqual(asDrawn(before));
      await userMessages(second).first().getByRole("button", { name: "Versión anterior" }).click();
      await expect(stored(second)).toHaveCount(6);
      expect(await drawn(second)).toEqual([`${original[0]} [1 / 2]`, ...original.slice(1)]);
      await userMessages(second).first().getByRole("button", { name: "Versión siguiente" }).click();
      await expect(stored(second)).toHaveCount(2);
      for (const n of [2, 1]) {
        await replies(second).last().getByRole("button", { name: "Versión anterior" }).click();
        await expect(counter(replies(second).last())).toHaveText(`${n} / 3`);
      }

      // A word that only the first version of the first question holds finds the chat.
      await sidebar(second).getByRole("textbox", { name: "Buscar conversaciones" }).fill(OLD_WORD);
      await expect(
        sidebar(second).getByRole("heading", { name: "Resultados (1)", exact: true }),
      ).toBeVisible();
      await row(second, chats[0].title).click();
      await expect(stored(second)).toHaveCount(2);
      await expect(counter(userMessages(second).first())).toHaveText("2 / 2");
      expect(problems).toEqual([]);
    } finally {
      await context.close();
      await again.stop();
    }
  });
});

test.describe("versions with the scripted server", () => {
  test.describe("a slow reply", () => {
    test.use({
      appOptions: {
        models: { "modelo-alfa.gguf": "gguf" },
        llama: { kind: "fake", behaviour: "pieces:6000,delay:20" },
      },
    });

    test("while a regenerated reply streams the actions wait; stopped, its part is that version", async ({
      appPage: page,
    }) => {
      test.setTimeout(120_000);
      await composer(page).fill("Hola");
      await composer(page).press("Enter");
      // A stop only reaches a reply that has started.
      await expect(page.locator("[data-streaming]")).toContainText("p3");
      await page.getByRole("button", { name: "Detener generación (Esc)" }).click();
      await turnEnded(page, 2);
      const first = await textOf(replies(page).last());

      await replies(page).last().getByRole("button", { name: "Regenerar" }).click();
      const growing = page.locator("[data-streaming]");
      await expect(growing).toContainText("p3");
      // Only the question is left above the new reply, and it cannot be changed meanwhile.
      await expect(stored(page)).toHaveCount(1);
      await expect(userMessages(page).first().getByRole("button", { name: "Editar" })).toBeDisabled();
      await shootBoth(page, "versions-regenerating");
      await expect(replies(page)).toHaveCount(0);
      await page.keyboard.press("Escape");
      await turnEnded(page, 2);
      await expect(counter(replies(page).last())).toHaveText("2 / 2");
      const partial = await textOf(replies(page).last());
      expect(partial).toMatch(/^p1p2p3/);
      expect(partial).not.toContain("p6000");

      await replies(page).last().getByRole("button", { name: "Versión anterior" }).click();
      await expect(counter(replies(page).last())).toHaveText("1 / 2");
      expect(await textOf(replies(page).last())).toBe(first);
    });
  });

  test.describe("a server that fails every turn", () => {
    test.use({
      appOptions: {
        models: { "modelo-alfa.gguf": "gguf" },
        llama: { kind: "fake", behaviour: "chat_503" },
        expectedConsoleErrors: [/status of 400/],
      },
    });

    test("a question left without a reply offers Reintentar, which asks again without storing it twice", async ({
      appPage: page,
      app,
    }) => {
      await composer(page).fill("¿Hay alguien?");
      await composer(page).press("Enter");
      await expect(page.getByRole("alert")).toBeVisible();
      const retry = userMessages(page).last().getByRole("button", { name: "Reintentar" });
      await expect(retry).toBeEnabled();
      await expect(stored(page)).toHaveCount(1);
      await shootBoth(page, "versions-retry");
      const asked: string[] = [];
      page.on("request", (r) => {
        if (r.url().includes("/api/invoke/")) asked.push(r.url().split("/").pop()!);
      });
      await retry.click();
      await expect(retry).toBeEnabled();
      expect(asked).toContain("retry_message");
      expect(asked).not.toContain("send_chat_message");
      await expect(stored(page)).toHaveCount(1);
      expect(await shownPath(app)).toHaveLength(1);
    });
  });
});
