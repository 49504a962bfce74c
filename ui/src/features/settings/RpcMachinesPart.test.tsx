import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { RpcProbe } from "../../lib/types";
import { probeText, RPC_WARNING, RpcMachinesPart } from "./RpcMachinesPart";

const commands = vi.hoisted(() => ({ probeRpcServer: vi.fn() }));
vi.mock("../../lib/commands", () => commands);

const probe = (over: Partial<RpcProbe> = {}): RpcProbe => ({
  entry: "192.168.1.20:50052",
  reachable: true,
  inUse: false,
  devices: 1,
  freeBytes: 23.5e9,
  totalBytes: 32e9,
  error: null,
  ...over,
});

// The list as the settings hold it: a save the back end refuses keeps the old one.
function Harness({ initial, refuse }: { initial: string[]; refuse?: string }) {
  const [entries, setEntries] = useState(initial);
  return (
    <RpcMachinesPart
      entries={entries}
      onSave={async (next) => {
        if (refuse) throw refuse;
        setEntries(next);
      }}
    />
  );
}

const field = () => screen.getByRole("textbox", { name: "Equipo con rpc-server" });

beforeEach(() => {
  commands.probeRpcServer.mockReset();
});

describe("RpcMachinesPart", () => {
  it("adds a trimmed entry, removes it, and always shows the warning", async () => {
    render(<Harness initial={[]} />);
    expect(screen.getByTestId("rpc-warning").textContent).toBe(RPC_WARNING);
    await userEvent.type(field(), "  torre.local:50052 {Enter}");
    expect(await screen.findByText("torre.local:50052")).toBeTruthy();
    expect((field() as HTMLInputElement).value).toBe("");
    await userEvent.click(screen.getByRole("button", { name: "Quitar torre.local:50052" }));
    await waitFor(() => expect(screen.queryByText("torre.local:50052")).toBeNull());
  });

  it("a refused entry says why under the field and keeps the typed text and the old list", async () => {
    const why = "«torre» no es una dirección válida: falta el puerto. Escribe equipo:puerto.";
    render(<Harness initial={["a:1"]} refuse={why} />);
    await userEvent.type(field(), "torre{Enter}");
    expect((await screen.findByRole("alert")).textContent).toBe(why);
    expect((field() as HTMLInputElement).value).toBe("torre");
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
    expect(field().getAttribute("aria-invalid")).toBe("true");
  });

  it("Probar shows each entry's own answer", async () => {
    let answer: (p: RpcProbe) => void = () => {};
    commands.probeRpcServer.mockImplementation(
      (entry: string) =>
        new Promise<RpcProbe>((resolve) => {
          answer = (p) => resolve({ ...p, entry });
        }),
    );
    render(<Harness initial={["192.168.1.20:50052", "192.168.1.21:50052"]} />);
    const state = (entry: string) => screen.getByRole("status", { name: `Estado de ${entry}` }).textContent;
    expect(state("192.168.1.20:50052")).toBe("Sin probar");
    await userEvent.click(screen.getByRole("button", { name: "Probar 192.168.1.21:50052" }));
    expect(state("192.168.1.21:50052")).toBe("Probando…");
    expect(screen.getByRole("button", { name: "Probar 192.168.1.21:50052" })).toHaveProperty(
      "disabled",
      true,
    );
    answer(probe({ reachable: false, error: "El equipo 192.168.1.21:50052 no responde." }));
    await waitFor(() =>
      expect(state("192.168.1.21:50052")).toBe("El equipo 192.168.1.21:50052 no responde."),
    );
    expect(state("192.168.1.20:50052")).toBe("Sin probar");
  });

  it.each([
    ["reachable", probe(), "Disponible · 23.5 GB libres de 32.0 GB"],
    [
      "held by the loaded model",
      probe({ inUse: true }),
      "En uso por el modelo cargado · 23.5 GB libres de 32.0 GB",
    ],
    ["no answer", probe({ reachable: false, error: "No contesta." }), "No contesta."],
  ])("says what it found: %s", (_what, p, text) => {
    expect(probeText(p)).toBe(text);
  });
});
