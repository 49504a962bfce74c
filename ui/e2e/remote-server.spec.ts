// A model server on another machine as a person meets it: the settings' Otros equipos
// section takes its address and key and tries them, and the chat's picker offers its model
// under En otro equipo, which answers without a load. The other machine is a second
// llama-server of this build with the test model, on loopback, with a key.
import { spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, expect, needsTestModel, shootBoth, test, testModelPath } from "./fixtures";

needsTestModel();
test.use({
  appOptions: {
    settings: { onboardingCompleted: true, contextLength: 512, temperature: 0 },
    models: { "stories260K.gguf": "test-model" },
    llama: { kind: "real" },
  },
});

const KEY = "clave-del-otro-equipo";

const freePort = () =>
  new Promise<number>((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => ok(port));
    });
  });

// The other machine's server, ready once /health answers.
async function otherMachine(): Promise<{ base: string; stop: () => Promise<void> }> {
  const dir = mkdtempSync(join(tmpdir(), "tesmira-remote-"));
  copyFileSync(testModelPath, join(dir, "stories260K.gguf"));
  const port = await freePort();
  const child: ChildProcess = spawn(
    join(buildDir, "llama-server"),
    [
      "-m",
      join(dir, "stories260K.gguf"),
      "--host",
      "127.0.0.1",
      "--port",
      String(port),
      "-c",
      "512",
      "-np",
      "1",
      "-t",
      "2",
      "--device",
      "none",
      "-ngl",
      "0",
    ],
    { env: { ...process.env, LLAMA_API_KEY: KEY }, stdio: "ignore" },
  );
  const base = `http://127.0.0.1:${port}`;
  const stop = async () => {
    const gone = new Promise((ok) => child.once("exit", ok));
    child.kill("SIGKILL");
    await gone;
    rmSync(dir, { recursive: true, force: true });
  };
  for (const deadline = Date.now() + 60_000; Date.now() < deadline;) {
    const up = await fetch(`${base}/health`).then(
      (r) => r.ok,
      () => false,
    );
    if (up) return { base, stop };
    await new Promise((r) => setTimeout(r, 100));
  }
  await stop();
  throw new Error("the other machine's llama-server did not start");
}

test("the address and key are tried and saved, and the other machine's model answers in the chat", async ({
  appPage: page,
}) => {
  const remote = await otherMachine();
  try {
    await page
      .getByRole("complementary", { name: "Barra lateral" })
      .getByRole("button", { name: "Ajustes" })
      .click();
    const dialog = page.getByRole("dialog", { name: "Ajustes" });
    const section = dialog.getByRole("region", { name: "Otros equipos" });
    await section.scrollIntoViewIfNeeded();
    await section.getByLabel("Dirección").fill(`${remote.base}/v1`);

    // Without its key the server refuses; with it, it lists its model.
    await section.getByRole("button", { name: "Probar conexión" }).click();
    await expect(section.getByRole("alert")).toHaveText(/rechazó la clave/);
    await section.getByLabel("Clave (opcional)").fill(KEY);
    await section.getByRole("button", { name: "Probar conexión" }).click();
    await expect(section.getByRole("status")).toHaveText("Conectado: 1 modelo");
    await section.getByRole("button", { name: "Guardar" }).click();
    await expect(section.getByRole("status")).toHaveText("Guardado");
    await expect(section.getByLabel("Dirección")).toHaveValue(remote.base);
    await expect(section.getByLabel("Clave (opcional)")).toHaveValue("");
    await expect(section.getByText("Clave guardada en este equipo.")).toBeVisible();
    await shootBoth(page, "remote-server-settings");

    // A refused address keeps the saved one.
    await section.getByLabel("Dirección").fill("ftp://equipo");
    await section.getByRole("button", { name: "Guardar" }).click();
    await expect(section.getByRole("alert")).toHaveText(/debe empezar por http:\/\/ o https:\/\//);
    await section.getByLabel("Dirección").fill(remote.base);
    await dialog.getByRole("button", { name: "Cerrar" }).click();

    // The picker lists it under its own heading; choosing it loads nothing here.
    const picker = page.locator("main header button[aria-haspopup=menu]");
    await picker.click();
    const group = page.getByRole("group", { name: "En otro equipo" });
    await expect(group.getByRole("menuitemradio", { name: /stories260K/ })).toBeVisible();
    await shootBoth(page, "remote-server-picker");
    await group.getByRole("menuitemradio", { name: /stories260K/ }).click();
    await expect(picker).toContainText("Conectado");

    const composer = page.getByRole("textbox", { name: /^Escribe un mensaje para/ });
    await composer.fill("Once upon a time");
    await composer.press("Enter");
    await expect(page.getByText(/tokens\/s/).first()).toBeVisible({ timeout: 60_000 });
    await shootBoth(page, "remote-server-chat");
  } finally {
    await remote.stop();
  }
});
