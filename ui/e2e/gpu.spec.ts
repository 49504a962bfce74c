// The GPU path through the page: Mesa's software Vulkan device made visible to llama.cpp, the
// real test model, the composer line naming the device, a reply streamed through it; the
// Acceleration setting; screenshots light and dark.
import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, needsTestModel, screenshotDir, test } from "./fixtures";

const LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
const noDevice = existsSync(LAVAPIPE) ? null : "Mesa's software Vulkan driver is not installed";

const composer = (page: Page) => page.getByRole("textbox", { name: /^Escribe un mensaje para/ });
const replies = (page: Page) => page.locator('[data-role="assistant"]:not([data-streaming])');

for (const scheme of ["light", "dark"] as const) {
  test.describe(`on the software GPU (${scheme})`, () => {
    needsTestModel();
    test.skip(noDevice !== null, noDevice ?? "");
    test.use({
      colorScheme: scheme,
      appOptions: {
        models: { "stories260K.gguf": "test-model" },
        llama: { kind: "real" },
        settings: { contextLength: 512 },
        env: { VK_ICD_FILENAMES: LAVAPIPE, GGML_VK_VISIBLE_DEVICES: "0" },
      },
    });

    test("the composer names the device and a reply streams through it", async ({ appPage: page, app }) => {
      test.setTimeout(240_000);
      await expect(page.getByText(/^Ejecución local en GPU llvmpipe/)).toBeVisible();
      await composer(page).fill("Once upon a time");
      await composer(page).press("Enter");
      await expect(replies(page)).toHaveCount(1, { timeout: 200_000 });
      const status = (await app.invoke("get_engine_status")).body as { device: string | null };
      expect(status.device).toMatch(/^llvmpipe/);
      await expect(page.getByText(/^Ejecución local en GPU llvmpipe/)).toBeVisible();
      expect((await replies(page).locator(".markdown").innerText()).trim().length).toBeGreaterThan(20);
      await page.screenshot({ path: join(screenshotDir, `gpu-chat-${scheme}.png`) });

      await page.keyboard.press("Control+k");
      const models = page.getByRole("dialog", { name: "Gestor de modelos" });
      await expect(models.getByText(/^GPU integrada: llvmpipe/)).toBeVisible();
      await page.screenshot({ path: join(screenshotDir, `gpu-models-${scheme}.png`) });
      await page.keyboard.press("Escape");
      await expect(models).toHaveCount(0);

      await page.getByRole("button", { name: "Ajustes" }).click();
      const dialog = page.getByRole("dialog", { name: "Ajustes" });
      await dialog.getByRole("button", { name: "Parámetros avanzados" }).click();
      const select = dialog.getByRole("combobox", { name: "Aceleración" });
      await expect(select).toHaveValue("auto");
      await select.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(screenshotDir, `gpu-settings-${scheme}.png`) });
      await select.selectOption("processor");
      await expect
        .poll(async () => ((await app.invoke("get_settings")).body as { acceleration: string }).acceleration)
        .toBe("processor");
    });
  });
}
