// Browser mode opened without the token Tesmira printed: one plain page in Spanish that says
// what to open and how to get it again, with no layout, no English and no console errors.
import { mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, screenshotDir, startApp, test, watchConsole } from "./fixtures";

const heading = (page: Page) =>
  page.getByRole("heading", { name: "Esta dirección necesita la clave de acceso" });

async function expectAccessPage(page: Page) {
  await expect(heading(page)).toBeVisible();
  await expect(
    page.getByText("Abre la dirección completa que Tesmira escribió en la terminal"),
  ).toBeVisible();
  await expect(page.getByText("busca la línea «Tesmira está lista en …»")).toBeVisible();
  await expect(page.getByRole("complementary", { name: "Barra lateral" })).toHaveCount(0);
  await expect(page.getByRole("alert")).toHaveCount(0);
  await expect(page.getByRole("textbox")).toHaveCount(0);
  const text = await page.locator("body").innerText();
  expect(text).not.toMatch(/Unauthorized|Forbidden|token is|error/i);
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => resolve(typeof address === "object" && address ? address.port : 0));
    });
  });
}

test.describe("without the address's token", () => {
  const cases: Array<[string, (origin: string, token: string) => string]> = [
    ["the bare address", (origin) => `${origin}/`],
    ["a wrong token", (origin, token) => `${origin}/#token=${token.replace(/./g, "0")}`],
  ];
  for (const [name, address] of cases) {
    test(`${name} shows the page that says where the token is`, async ({ page, app }) => {
      const problems = watchConsole(page);
      await page.goto(address(app.origin, app.token));
      await expectAccessPage(page);
      expect(problems, "errors in the page").toEqual([]);
    });
  }

  test("a new tab of a working one shows it too; the working tab keeps its chat", async ({
    context,
    page,
    app,
  }) => {
    const problems = watchConsole(page);
    await page.goto(app.url);
    await expect(page.getByText("Elige un modelo abierto", { exact: false })).toBeVisible();
    const tab = await context.newPage();
    const tabProblems = watchConsole(tab);
    await tab.goto(`${app.origin}/`);
    await expectAccessPage(tab);
    await page.reload();
    await expect(page.getByText("Elige un modelo abierto", { exact: false })).toBeVisible();
    expect([...problems, ...tabProblems], "errors in the pages").toEqual([]);
  });

  test("an old tab shows it once Tesmira restarts on the same port, and after a reload", async ({ page }) => {
    const port = await freePort();
    const first = await startApp({ port });
    const problems = watchConsole(page);
    try {
      await page.goto(first.url);
      await expect(page.getByText("Elige un modelo abierto", { exact: false })).toBeVisible();
    } finally {
      await first.stop();
    }
    // Until the new start the tab's event stream cannot connect: only the reload is judged
    // for console errors.
    const second = await startApp({ port });
    try {
      await expectAccessPage(page);
      problems.length = 0;
      await page.reload();
      await expectAccessPage(page);
      expect(problems, "errors in the page").toEqual([]);
    } finally {
      await second.stop();
    }
  });

  test("screenshots, light and dark", async ({ page, app }) => {
    mkdirSync(screenshotDir, { recursive: true });
    for (const scheme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.goto(`${app.origin}/`);
      await expectAccessPage(page);
      await page.screenshot({ path: join(screenshotDir, `access-${scheme}.png`) });
    }
  });
});
