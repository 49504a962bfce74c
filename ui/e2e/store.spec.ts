// A store damaged on disk (one page zeroed): the page keeps a notice of its own that says
// so and offers "Reparar", reached by keyboard; after the repair, the result line, and
// saving works again. Screenshots in both appearances.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, screenshotDir, startApp, test } from "./fixtures";

const models = { "prueba-q4_k_m.gguf": "gguf" as const };

// A store of one chat with enough messages that some pages hold messages alone; one page
// of the messages zeroed, the way a failing disk leaves one. The page is found by a
// message's text, which a row holds whole within its page, whatever else the file holds.
async function damagedStore(): Promise<Buffer> {
  const first = await startApp({ models });
  try {
    const chat = await first.invoke("create_chat", { title: "Guardado" });
    expect(chat.status).toBe(200);
    const chatId = (chat.body as { id: string }).id;
    for (let i = 0; i < 200; i++) {
      const content = String.fromCharCode(97 + (i % 26)).repeat(600);
      expect((await first.invoke("add_message", { chatId, role: "user", content })).status).toBe(200);
    }
    const exited = new Promise((done) => first.process.once("exit", done));
    first.process.kill("SIGTERM");
    await exited;
    const bytes = readFileSync(join(first.dataDir, "tesmira.db"));
    const at = bytes.indexOf("m".repeat(600));
    expect(at).toBeGreaterThan(0);
    const page = Math.floor(at / 4096) * 4096;
    bytes.fill(0, page, page + 4096);
    return bytes;
  } finally {
    await first.stop();
  }
}

for (const scheme of ["light", "dark"] as const) {
  test.describe(scheme, () => {
    test.use({ colorScheme: scheme });

    test("a damaged store is said until «Reparar» puts a repaired one in its place", async ({ page }) => {
      const app = await startApp({ models, store: await damagedStore() });
      try {
        await page.goto(app.url);
        const notice = page.getByRole("alert", { name: "Base de datos dañada" });
        // The check runs two seconds after start.
        await expect(notice).toContainText("Ha dejado de guardar cambios", { timeout: 30_000 });
        await expect(notice).toContainText("Nada de lo nuevo se guarda hasta que la repares.");
        await page.screenshot({ path: join(screenshotDir, `store-damaged-${scheme}.png`) });

        // A later error in the banner does not take its place.
        const refused = await app.invoke("create_chat", { title: "Nuevo" });
        expect(refused.status).toBe(400);

        const repair = notice.getByRole("button", { name: "Reparar" });
        await repair.focus();
        await expect(repair).toBeFocused();
        await page.keyboard.press("Enter");
        const result = page.getByRole("status", { name: "Reparación de la base de datos" });
        await expect(result).toContainText(
          /^Base de datos reparada: se salvaron 1 chat, \d+ mensajes y 0 carpetas; se perdieron \d+ filas que no se podían leer\. La copia dañada queda en .*tesmira\.db\.dañada-/,
        );
        await expect(notice).toHaveCount(0);
        // The open chat is read again from the new store, and the banner's stale error goes.
        await expect(page.getByRole("alert")).toHaveCount(0);
        await page.screenshot({ path: join(screenshotDir, `store-repaired-${scheme}.png`) });
        expect((await app.invoke("create_chat", { title: "Nuevo" })).status).toBe(200);
        await result.getByRole("button", { name: "Cerrar aviso" }).click();
        await expect(result).toHaveCount(0);
      } finally {
        await app.stop();
      }
    });
  });
}
