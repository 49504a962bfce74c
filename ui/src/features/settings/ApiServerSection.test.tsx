import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ApiServerStatus } from "../../lib/types";
import { API_SERVER_NOTE, ApiServerSection } from "./ApiServerSection";

const commands = vi.hoisted(() => ({
  getApiServer: vi.fn(),
  setApiServer: vi.fn(),
  regenerateApiServerKey: vi.fn(),
}));
vi.mock("../../lib/commands", () => commands);

const status = (over: Partial<ApiServerStatus> = {}): ApiServerStatus => ({
  enabled: false,
  running: false,
  port: 39217,
  address: "http://127.0.0.1:39217/v1",
  key: "tsm-0123456789abcdef0123456789abcdef0123456789abcdef",
  error: null,
  ...over,
});

const toggle = () => screen.getByRole("switch", { name: "Servidor para otras aplicaciones" });

beforeEach(() => {
  for (const f of Object.values(commands)) f.mockReset();
  commands.getApiServer.mockResolvedValue(status());
});

describe("ApiServerSection", () => {
  it("starts off, with the address, the key hidden and the line about the key", async () => {
    render(<ApiServerSection />);
    await waitFor(() => expect(toggle().getAttribute("aria-checked")).toBe("false"));
    expect(screen.getByTestId("api-address").textContent).toBe("http://127.0.0.1:39217/v1");
    expect(screen.getByTestId("api-key").textContent).not.toContain("tsm-");
    expect(screen.getByText(API_SERVER_NOTE)).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Mostrar" }));
    expect(screen.getByTestId("api-key").textContent).toBe(status().key);
    expect(screen.getByRole("button", { name: "Ocultar" })).toBeTruthy();
  });

  it("the switch turns it on", async () => {
    commands.setApiServer.mockResolvedValue(status({ enabled: true, running: true }));
    render(<ApiServerSection />);
    await userEvent.click(await screen.findByRole("switch"));
    expect(commands.setApiServer).toHaveBeenCalledWith(true, undefined);
    await waitFor(() => expect(toggle().getAttribute("aria-checked")).toBe("true"));
  });

  it("a port already taken shows the error and the switch stays off", async () => {
    const message = "No se pudo abrir el puerto 8123 en 127.0.0.1: lo usa otro programa. Elige otro puerto.";
    commands.setApiServer.mockRejectedValue(message);
    render(<ApiServerSection />);
    const port = await screen.findByLabelText("Puerto");
    await userEvent.clear(port);
    await userEvent.type(port, "8123");
    await userEvent.click(toggle());
    expect(commands.setApiServer).toHaveBeenCalledWith(true, 8123);
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect(toggle().getAttribute("aria-checked")).toBe("false");
  });

  it("a new key replaces the one shown", async () => {
    commands.regenerateApiServerKey.mockResolvedValue(status({ key: "tsm-new" }));
    render(<ApiServerSection />);
    await userEvent.click(await screen.findByRole("button", { name: "Generar otra clave" }));
    await userEvent.click(screen.getByRole("button", { name: "Mostrar" }));
    expect(screen.getByTestId("api-key").textContent).toBe("tsm-new");
  });
});
