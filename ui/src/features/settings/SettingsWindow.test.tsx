import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { disk, engine, settings } from "../../components/ModelCard.testdata";
import type { AppSettings } from "../../lib/types";
import { SettingsWindow, trainedNote, type SettingsWindowProps } from "./SettingsWindow";

// The server section asks the back end for its state as it opens; here it never answers.
vi.mock("../../lib/commands", async (original) => ({
  ...(await original<typeof import("../../lib/commands")>()),
  getApiServer: () => new Promise(() => {}),
  getRemoteServer: () => new Promise(() => {}),
}));

function props(over: Partial<SettingsWindowProps> = {}): SettingsWindowProps {
  return {
    isOpen: true,
    onClose: vi.fn(),
    settings: settings(),
    disk: disk(),
    onUpdateSettings: vi.fn(async () => {}),
    onPickFolder: vi.fn(),
    onOpenFinder: vi.fn(),
    onResetSettings: vi.fn(async () => {}),
    onImported: vi.fn(),
    ...over,
  };
}

const openAdvanced = () => userEvent.click(screen.getByRole("button", { name: "Parámetros avanzados" }));

describe("SettingsWindow", () => {
  it("shows the full folder path, the space line and the folder buttons", async () => {
    const p = props({ settings: settings({ modelsDir: "/home/ana/Modelos" }) });
    render(<SettingsWindow {...p} />);
    expect(screen.getByRole("dialog", { name: "Ajustes" })).toBeTruthy();
    expect(screen.getByText("/home/ana/Modelos")).toBeTruthy();
    const space = screen.getByText(
      (_, el) => el?.tagName === "P" && el.textContent === "Espacio disponible: 123.4 GB de 500 GB",
    );
    expect(space.querySelector("b")?.textContent).toBe("123.4 GB");
    await userEvent.click(screen.getByRole("button", { name: "Cambiar carpeta..." }));
    await userEvent.click(screen.getByRole("button", { name: "Abrir en Finder" }));
    expect(p.onPickFolder).toHaveBeenCalledOnce();
    expect(p.onOpenFinder).toHaveBeenCalledOnce();
  });

  it("with a typed folder: no picker, a refusal under the field keeps the text, a new folder fills it anew", async () => {
    const onSetFolderPath = vi
      .fn<(path: string) => Promise<void>>()
      .mockRejectedValueOnce(new Error("La carpeta no existe: /nada"))
      .mockResolvedValueOnce(undefined);
    const p = props({ settings: settings({ modelsDir: "/home/ana/Modelos" }), onSetFolderPath });
    const { rerender } = render(<SettingsWindow {...p} />);
    expect(screen.queryByRole("button", { name: "Cambiar carpeta..." })).toBeNull();
    const field = screen.getByRole("textbox", { name: "Ruta de la carpeta" });
    expect((field as HTMLInputElement).value).toBe("/home/ana/Modelos");

    await userEvent.clear(field);
    await userEvent.type(field, "/nada{Enter}");
    expect(onSetFolderPath).toHaveBeenLastCalledWith("/nada");
    expect((await screen.findByRole("alert")).textContent).toBe("La carpeta no existe: /nada");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect((field as HTMLInputElement).value).toBe("/nada");

    await userEvent.clear(field);
    await userEvent.type(field, "~/Otros");
    await userEvent.click(screen.getByRole("button", { name: "Usar esta carpeta" }));
    expect(onSetFolderPath).toHaveBeenLastCalledWith("~/Otros");
    expect(screen.queryByRole("alert")).toBeNull();
    rerender(<SettingsWindow {...p} settings={settings({ modelsDir: "/home/ana/Otros" })} />);
    expect((screen.getByRole("textbox", { name: "Ruta de la carpeta" }) as HTMLInputElement).value).toBe(
      "/home/ana/Otros",
    );
  });

  it.each([
    ["5 min", 5],
    ["15 min", 15],
    ["30 min", 30],
    ["Nunca", 0],
  ])("saves the whole record at once with %s", async (label, minutes) => {
    const p = props({
      settings: settings({ autoUnloadMinutes: minutes === 15 ? 5 : 15, systemPrompt: "hola" }),
    });
    render(<SettingsWindow {...p} />);
    await userEvent.click(screen.getByRole("button", { name: label }));
    expect(p.onUpdateSettings).toHaveBeenCalledWith({ ...p.settings, autoUnloadMinutes: minutes });
    expect(screen.getByRole("button", { name: label }).getAttribute("aria-pressed")).toBe("true");
  });

  it("saves the system prompt when the field is left, not while typing", async () => {
    const p = props();
    render(<SettingsWindow {...p} />);
    await openAdvanced();
    const prompt = screen.getByRole("textbox", { name: "System Prompt global (opcional)" });
    expect(prompt.getAttribute("placeholder")).toBe(
      "Vacío por defecto (sin instrucciones ocultas ni moderación añadida por la app)...",
    );
    await userEvent.type(prompt, "Sé breve");
    expect(p.onUpdateSettings).not.toHaveBeenCalled();
    await userEvent.tab();
    expect(p.onUpdateSettings).toHaveBeenCalledExactlyOnceWith({ ...p.settings, systemPrompt: "Sé breve" });
  });

  it("follows the temperature slider and saves only on release", async () => {
    const p = props();
    render(<SettingsWindow {...p} />);
    await openAdvanced();
    const slider = screen.getByRole("slider", { name: "Temperatura (creatividad)" });
    expect(slider.getAttribute("min")).toBe("0");
    expect(slider.getAttribute("max")).toBe("1.5");
    expect(slider.getAttribute("step")).toBe("0.05");
    expect(screen.getByText("0.70")).toBeTruthy();
    fireEvent.change(slider, { target: { value: "0.95" } });
    expect(screen.getByText("0.95")).toBeTruthy();
    expect(p.onUpdateSettings).not.toHaveBeenCalled();
    fireEvent.pointerUp(slider);
    expect(p.onUpdateSettings).toHaveBeenCalledExactlyOnceWith({ ...p.settings, temperature: 0.95 });
    fireEvent.change(slider, { target: { value: "1.2" } });
    fireEvent.touchEnd(slider);
    expect(p.onUpdateSettings).toHaveBeenLastCalledWith({ ...p.settings, temperature: 1.2 });
  });

  it("saves a context length at once and offers the five sizes", async () => {
    const p = props();
    render(<SettingsWindow {...p} />);
    await openAdvanced();
    const select = screen.getByRole("combobox", { name: "Tamaño de ventana de contexto" });
    expect(Array.from((select as HTMLSelectElement).options, (o) => o.text)).toEqual([
      "2.048 tokens (Ligero)",
      "4.096 tokens (Equilibrado)",
      "8.192 tokens (Amplio)",
      "16.384 tokens (Extenso)",
      "32.768 tokens (Máximo)",
    ]);
    await userEvent.selectOptions(select, "16.384 tokens (Extenso)");
    expect(p.onUpdateSettings).toHaveBeenCalledExactlyOnceWith({ ...p.settings, contextLength: 16384 });
    expect(screen.getByText("Se aplica la próxima vez que cargues un modelo en RAM.")).toBeTruthy();
  });

  it("offers Automática and Solo procesador for the acceleration and saves the choice at once", async () => {
    const p = props();
    render(<SettingsWindow {...p} />);
    await openAdvanced();
    const select = screen.getByRole("combobox", { name: "Aceleración" }) as HTMLSelectElement;
    expect(Array.from(select.options, (o) => o.text)).toEqual(["Automática", "Solo procesador"]);
    expect(select.value).toBe("auto");
    await userEvent.selectOptions(select, "Solo procesador");
    expect(p.onUpdateSettings).toHaveBeenCalledExactlyOnceWith({ ...p.settings, acceleration: "processor" });
  });

  it("shows Guardado while a save runs and then the record the back end stored", async () => {
    let answer!: () => void;
    const onUpdateSettings = vi.fn((_: AppSettings) => new Promise<void>((r) => (answer = r)));
    const p = props({ onUpdateSettings });
    const { rerender } = render(<SettingsWindow {...p} />);
    await openAdvanced();
    await userEvent.selectOptions(
      screen.getByRole("combobox", { name: "Tamaño de ventana de contexto" }),
      "32.768 tokens (Máximo)",
    );
    expect(screen.getByText("Guardado")).toBeTruthy();
    // The back end stored something else: the window shows what was stored.
    rerender(<SettingsWindow {...p} settings={settings({ contextLength: 8192 })} />);
    await act(async () => answer());
    expect(screen.queryByText("Guardado")).toBeNull();
    expect(
      (screen.getByRole("combobox", { name: "Tamaño de ventana de contexto" }) as HTMLSelectElement).value,
    ).toBe("8192");
  });

  it("keeps the edited values when a save fails, until the settings change", async () => {
    const p = props({
      onUpdateSettings: vi.fn(async () => Promise.reject("No se pudo guardar settings.json: disco lleno")),
    });
    const { rerender } = render(<SettingsWindow {...p} />);
    await userEvent.click(screen.getByRole("button", { name: "Nunca" }));
    expect(screen.queryByText("Guardado")).toBeNull();
    expect(screen.getByRole("button", { name: "Nunca" }).getAttribute("aria-pressed")).toBe("true");
    rerender(<SettingsWindow {...p} settings={settings({ autoUnloadMinutes: 30 })} />);
    expect(screen.getByRole("button", { name: "30 min" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("restores the defaults through the callback", async () => {
    const p = props();
    render(<SettingsWindow {...p} />);
    await openAdvanced();
    await userEvent.click(screen.getByRole("button", { name: "Restaurar valores por defecto" }));
    expect(p.onResetSettings).toHaveBeenCalledOnce();
    expect(p.onUpdateSettings).not.toHaveBeenCalled();
  });

  it("keeps the advanced section open between openings", async () => {
    const p = props();
    const { rerender } = render(<SettingsWindow {...p} />);
    await openAdvanced();
    expect(screen.getByRole("button", { name: "Parámetros avanzados" }).getAttribute("aria-expanded")).toBe(
      "true",
    );
    rerender(<SettingsWindow {...p} isOpen={false} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(<SettingsWindow {...p} isOpen />);
    expect(screen.getByRole("slider")).toBeTruthy();
    await openAdvanced();
    expect(screen.queryByRole("slider")).toBeNull();
  });
});

describe("the context the loaded model runs with", () => {
  const loaded = (trained: number | null, used: number | null) =>
    engine({
      status: "ready",
      loadedModelId: "local:s.gguf",
      loadedModelName: "stories260K",
      contextLength: used,
      trainedContextLength: trained,
    });
  it.each([
    [
      "a model trained with less than the setting",
      loaded(2048, 2048),
      4096,
      "stories260K se entrenó con un contexto de 2.048 tokens: se usan 2.048 en lugar de 4.096.",
    ],
    ["a model trained with at least the setting", loaded(32768, 4096), 4096, null],
    ["a server that does not say", loaded(null, null), 4096, null],
    ["no model loaded", engine(), 4096, null],
  ] as const)("%s", (_name, snapshot, setting, note) => {
    expect(trainedNote(snapshot, setting)).toBe(note);
  });

  it("shows the note beside the setting", async () => {
    render(
      <SettingsWindow
        {...props({ engine: loaded(2048, 2048), settings: { ...settings(), contextLength: 8192 } })}
      />,
    );
    await openAdvanced();
    expect(screen.getByRole("note").textContent).toBe(
      "stories260K se entrenó con un contexto de 2.048 tokens: se usan 2.048 en lugar de 8.192.",
    );
  });
});
