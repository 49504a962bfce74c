import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSettings } from "../../lib/types";
import { OtherMachinesSection } from "./OtherMachinesSection";

const commands = vi.hoisted(() => ({
  getRemoteServer: vi.fn(),
  setRemoteServerKey: vi.fn(),
  removeRemoteServerKey: vi.fn(),
  testRemoteServer: vi.fn(),
}));
vi.mock("../../lib/commands", () => commands);

const settings = (remoteServerUrl = ""): AppSettings => ({
  modelsDir: "/m",
  autoUnloadMinutes: 15,
  activeModelId: null,
  onboardingCompleted: true,
  systemPrompt: "",
  temperature: 0.7,
  contextLength: 4096,
  acceleration: "auto",
  remoteServerUrl,
});

const address = () => screen.getByLabelText("Dirección");
const key = () => screen.getByLabelText("Clave (opcional)");

beforeEach(() => {
  for (const f of Object.values(commands)) f.mockReset();
  commands.getRemoteServer.mockResolvedValue({ url: "", hasKey: false });
});

describe("Servidor remoto", () => {
  it("saves the address and the key, which is never shown back", async () => {
    const update = vi.fn().mockResolvedValue(undefined);
    commands.setRemoteServerKey.mockResolvedValue({ url: "", hasKey: true });
    render(<OtherMachinesSection settings={settings()} onUpdateSettings={update} />);
    await userEvent.type(address(), "http://192.168.1.20:8080");
    await userEvent.type(key(), "secreta");
    await userEvent.click(screen.getByRole("button", { name: "Guardar" }));
    expect(update).toHaveBeenCalledWith({ ...settings(), remoteServerUrl: "http://192.168.1.20:8080" });
    expect(commands.setRemoteServerKey).toHaveBeenCalledWith("secreta");
    expect((await screen.findByRole("status")).textContent).toBe("Guardado");
    expect((key() as HTMLInputElement).value).toBe("");
    expect(key().getAttribute("type")).toBe("password");
    expect(screen.getByRole("button", { name: "Quitar clave" })).toBeTruthy();
  });

  it("a refused address says why and stays in the field to be corrected", async () => {
    const refusal = "La dirección del servidor remoto debe empezar por http:// o https://";
    const update = vi.fn().mockRejectedValue(refusal);
    render(<OtherMachinesSection settings={settings("http://viejo:8080")} onUpdateSettings={update} />);
    await userEvent.clear(address());
    await userEvent.type(address(), "ftp://equipo");
    await userEvent.click(screen.getByRole("button", { name: "Guardar" }));
    expect((await screen.findByRole("alert")).textContent).toBe(refusal);
    expect((address() as HTMLInputElement).value).toBe("ftp://equipo");
  });

  it.each([
    ["the typed key", "otra", "otra"],
    ["the saved key when none is typed", "", undefined],
  ])("Probar conexión tries %s and shows what it found", async (_name, typed, sent) => {
    commands.getRemoteServer.mockResolvedValue({ url: "http://equipo:8080", hasKey: true });
    commands.testRemoteServer.mockResolvedValue("Conectado: 3 modelos");
    render(<OtherMachinesSection settings={settings("http://equipo:8080")} onUpdateSettings={vi.fn()} />);
    await waitFor(() => expect(key().getAttribute("placeholder")).toContain("clave guardada"));
    if (typed) await userEvent.type(key(), typed);
    await userEvent.click(screen.getByRole("button", { name: "Probar conexión" }));
    expect(commands.testRemoteServer).toHaveBeenCalledWith("http://equipo:8080", sent);
    expect((await screen.findByRole("status")).textContent).toBe("Conectado: 3 modelos");
  });

  it("a failed probe shows the back end's reason", async () => {
    commands.testRemoteServer.mockRejectedValue("El servidor remoto rechazó la clave.");
    render(<OtherMachinesSection settings={settings("http://equipo:8080")} onUpdateSettings={vi.fn()} />);
    await userEvent.click(screen.getByRole("button", { name: "Probar conexión" }));
    expect((await screen.findByRole("alert")).textContent).toBe("El servidor remoto rechazó la clave.");
  });
});
