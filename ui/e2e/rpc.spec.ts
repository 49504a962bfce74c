// One model spread over this machine and two real rpc-servers on loopback, as a person sets
// it up: the machines added in Ajustes (a bad entry refused), "Probar" on each, the warning,
// a reply whose status line says it is spread, and a machine that does not answer named.
// Screenshots in both appearances.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expectAccessible } from "./axe";
import { buildDir, expect, needsTestModel, shootBoth, test } from "./fixtures";

const rpcServer = join(buildDir, "rpc-server");

const freePort = () =>
  new Promise<number>((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => ok(port));
    });
  });

// build/rpc-server on a free loopback port, once it listens.
async function startRpcServer(): Promise<{ entry: string; child: ChildProcess }> {
  const port = await freePort();
  const child = spawn(rpcServer, ["-H", "127.0.0.1", "-p", String(port), "-t", "1"], { stdio: "ignore" });
  const entry = `127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    const listening = await new Promise<boolean>((ok) => {
      const s = createServer()
        .once("error", () => ok(true))
        .listen(port, "127.0.0.1", () => s.close(() => ok(false)));
    });
    if (listening) return { entry, child };
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill("SIGKILL");
  throw new Error(`rpc-server did not listen on ${entry}`);
}

const composer = (page: Page) => page.getByRole("textbox", { name: /^Escribe un mensaje para/ });
const replies = (page: Page) => page.locator('[data-role="assistant"]:not([data-streaming])');

test.describe("the model spread over other machines", () => {
  needsTestModel();
  test.skip(!existsSync(rpcServer), "build/rpc-server is missing");
  test.use({
    appOptions: {
      models: { "stories260K.gguf": "test-model" },
      llama: { kind: "real" },
      settings: { onboardingCompleted: true, contextLength: 512, temperature: 0 },
    },
  });

  const servers: ChildProcess[] = [];
  test.afterEach(() => {
    for (const s of servers.splice(0)) s.kill("SIGKILL");
  });

  test("machines are added, tried, used by the next load and named when they do not answer", async ({
    app,
    appPage: page,
  }) => {
    test.setTimeout(120_000);
    const a = await startRpcServer();
    const b = await startRpcServer();
    servers.push(a.child, b.child);
    const closed = `127.0.0.1:${await freePort()}`;

    await page.getByRole("button", { name: "Ajustes" }).click();
    const dialog = page.getByRole("dialog", { name: "Ajustes" });
    const section = dialog
      .getByRole("region", { name: "Otros equipos" })
      .getByRole("region", { name: "Repartir el modelo entre equipos" });
    await section.scrollIntoViewIfNeeded();
    await expect(section.getByText(/no tiene contraseña ni cifrado/)).toBeVisible();
    const field = section.getByRole("textbox", { name: "Equipo con rpc-server" });

    // Refused with the reason; nothing stored.
    await field.fill("http://torre:50052");
    await field.press("Enter");
    await expect(section.getByRole("alert")).toContainText("es una URL");
    expect((await app.invoke("get_settings")).body).toMatchObject({ rpcServers: [] });

    for (const entry of [a.entry, b.entry, closed]) {
      await field.fill(entry);
      await section.getByRole("button", { name: "Añadir" }).click();
      await expect(section.getByRole("listitem").filter({ hasText: entry })).toBeVisible();
    }
    await expect(section.getByRole("alert")).toHaveCount(0);
    const state = (entry: string) => section.getByRole("status", { name: `Estado de ${entry}` });
    for (const entry of [a.entry, b.entry, closed])
      await section.getByRole("button", { name: `Probar ${entry}` }).click();
    await expect(state(a.entry)).toHaveText(/^Disponible · \d+\.\d GB libres de \d+\.\d GB$/);
    await expect(state(b.entry)).toHaveText(/^Disponible/);
    await expect(state(closed)).toContainText(`El equipo ${closed} no responde`, { timeout: 6000 });
    await shootBoth(page, "rpc-settings");
    await expectAccessible(page, "the machines of the split");

    // A machine that does not answer fails the load, naming it.
    await dialog.getByRole("button", { name: "Cerrar", exact: true }).click();
    await composer(page).fill("Once upon a time");
    await composer(page).press("Enter");
    await expect(page.getByText(`El equipo ${closed} no responde`).first()).toBeVisible({ timeout: 10_000 });
    await shootBoth(page, "rpc-chat-machine-gone");

    await page.getByRole("button", { name: "Ajustes" }).click();
    await section.getByRole("button", { name: `Quitar ${closed}` }).click();
    await expect(section.getByRole("listitem")).toHaveCount(2);
    await dialog.getByRole("button", { name: "Cerrar", exact: true }).click();

    await composer(page).fill("Once upon a time");
    await composer(page).press("Enter");
    await expect(replies(page)).toHaveCount(1, { timeout: 60_000 });
    await expect(page.getByText("Repartido entre 3 equipos: este y 2 más")).toBeVisible();
    expect((await app.invoke("get_engine_status")).body).toMatchObject({ status: "ready", machines: 3 });
    await shootBoth(page, "rpc-chat-spread");

    // Held by the loaded model: said so, with what they offered.
    await page.getByRole("button", { name: "Ajustes" }).click();
    await section.getByRole("button", { name: `Probar ${a.entry}` }).click();
    await expect(state(a.entry)).toHaveText(/^En uso por el modelo cargado · /);
  });
});
