// The server for other programs as a person meets it: the settings section turns it on,
// and while another program is answered the chat says so. Screenshots in both appearances.
import { createServer } from "node:net";
import { join } from "node:path";
import { expect, needsTestModel, screenshotDir, test } from "./fixtures";

needsTestModel();
test.use({
  appOptions: {
    settings: { onboardingCompleted: true, contextLength: 4096 },
    models: { "stories260K.gguf": "test-model" },
    llama: { kind: "real" },
  },
});

// A port the system had free a moment ago: tests run side by side, each app on its own.
const freePort = () =>
  new Promise<number>((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => ok(port));
    });
  });

for (const scheme of ["light", "dark"] as const) {
  test.describe(scheme, () => {
    test.use({ colorScheme: scheme });

    test(`the switch turns it on and the chat shows another program's turn (${scheme})`, async ({
      app,
      appPage: page,
    }) => {
      await page
        .getByRole("complementary", { name: "Barra lateral" })
        .getByRole("button", { name: "Ajustes" })
        .click();
      const dialog = page.getByRole("dialog", { name: "Ajustes" });
      const toggle = dialog.getByRole("switch", { name: "Servidor para otras aplicaciones" });
      await expect(toggle).toHaveAttribute("aria-checked", "false");
      await dialog.getByLabel("Puerto").fill(String(await freePort()));
      await toggle.click();
      await expect(toggle).toHaveAttribute("aria-checked", "true");
      await dialog.getByRole("button", { name: "Mostrar" }).click();
      const key = (await dialog.getByTestId("api-key").textContent()) ?? "";
      const address = (await dialog.getByTestId("api-address").textContent()) ?? "";
      expect(key).toMatch(/^tsm-[0-9a-f]{48}$/);
      await dialog
        .getByRole("heading", { name: "Servidor para otras aplicaciones" })
        .scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(screenshotDir, `api-server-settings-${scheme}.png`) });
      await dialog.getByRole("button", { name: "Cerrar" }).click();

      // A long streamed reply to another program; the page sees whose turn it is.
      const reply = fetch(`${address}/chat/completions`, {
        method: "POST",
        headers: { Authorization: `Bearer ${key}`, "Content-Type": "application/json" },
        body: JSON.stringify({
          model: "stories260K.gguf",
          messages: [{ role: "user", content: "Once upon a time" }],
          stream: true,
          max_tokens: 100000,
          ignore_eos: true,
        }),
      });
      const answer = await reply;
      expect(answer.status).toBe(200);
      await expect(page.getByText("En uso por otra aplicación")).toBeVisible();
      await expect(page.getByRole("status")).toContainText("respondiendo a otra aplicación");
      await page.screenshot({ path: join(screenshotDir, `api-server-chat-busy-${scheme}.png`) });
      const text = await answer.text();
      expect(text).toContain("data: [DONE]");
      await expect(page.getByText("En uso por otra aplicación")).toHaveCount(0);
      expect((await app.invoke("list_chats")).body).toEqual([]);
    });
  });
}
