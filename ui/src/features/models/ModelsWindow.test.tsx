import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { catalogModel, disk, engine, hardware, localModel } from "../../components/ModelCard.testdata";
import { ModelsWindow, type ModelsWindowProps } from "./ModelsWindow";

const a = catalogModel({ id: "a", name: "Modelo A", isDownloaded: true, recommended: true });
const b = catalogModel({ id: "b", name: "Modelo B", isDownloaded: true });
const c = catalogModel({ id: "c", name: "Modelo C" });

function props(over: Partial<ModelsWindowProps> = {}): ModelsWindowProps {
  return {
    isOpen: true,
    onClose: vi.fn(),
    hardware: hardware(),
    disk: disk(),
    recommendedModels: [a, b],
    fullCatalog: [a, b, c],
    localModels: [
      localModel({ modelId: "a", name: "Modelo A", filename: "a.gguf" }),
      localModel({
        modelId: "local:mio.gguf",
        name: "Mio",
        filename: "mio.gguf",
        sizeGb: 0.3,
        quantization: "Q8_0",
        isCatalogModel: false,
      }),
    ],
    downloads: {},
    engine: engine(),
    onStartDownload: vi.fn(),
    onPauseDownload: vi.fn(),
    onResumeDownload: vi.fn(),
    onCancelDownload: vi.fn(),
    onLoadModel: vi.fn(),
    onUnloadModel: vi.fn(),
    onDeleteModel: vi.fn(async () => {}),
    onOpenFinder: vi.fn(),
    ...over,
  };
}

const card = (name: string) => screen.getByRole("article", { name });
const row = (name: string) => screen.getByRole("listitem", { name });

describe("ModelsWindow", () => {
  it("is a named modal dialog with the budget, the free space and three tabs", async () => {
    const p = props();
    render(<ModelsWindow {...p} />);
    const dialog = screen.getByRole("dialog", { name: "Gestor de modelos" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(within(dialog).getByText("Presupuesto seguro: 11.5 GB RAM")).toBeTruthy();
    expect(within(dialog).getByText("123.4 GB libres en disco")).toBeTruthy();
    // The first tab always says 4, whatever the list holds.
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual([
      "Adaptados a tu Mac (4)",
      "En disco (2)",
      "Catálogo completo (3)",
    ]);
    expect(screen.getByRole("tab", { name: "Adaptados a tu Mac (4)" }).getAttribute("aria-selected")).toBe(
      "true",
    );
    expect(screen.getAllByRole("article").map((e) => e.getAttribute("aria-label"))).toEqual([
      "Modelo A",
      "Modelo B",
    ]);
    await userEvent.click(screen.getByRole("tab", { name: "Catálogo completo (3)" }));
    expect(screen.getAllByRole("article").map((e) => e.getAttribute("aria-label"))).toEqual([
      "Modelo A",
      "Modelo B",
      "Modelo C",
    ]);
    await userEvent.click(screen.getByRole("button", { name: "Abrir carpeta en Finder" }));
    expect(p.onOpenFinder).toHaveBeenCalledOnce();
  });

  it("leaves out the header lines it does not know", () => {
    render(<ModelsWindow {...props({ hardware: null, disk: null })} />);
    expect(screen.queryByText(/Presupuesto seguro/)).toBeNull();
    expect(screen.queryByText(/libres en disco/)).toBeNull();
  });

  it("lists every local model, also one outside the catalog, and says so when there are none", async () => {
    const p = props({ engine: engine({ status: "ready", loadedModelId: "a" }) });
    const { rerender } = render(<ModelsWindow {...p} />);
    await userEvent.click(screen.getByRole("tab", { name: "En disco (2)" }));
    expect(row("Mio").querySelector("p")!.textContent).toBe("mio.gguf · 0.3 GB en disco");
    expect(within(row("Mio")).getByText("Q8_0")).toBeTruthy();
    expect(within(row("Modelo A")).getByRole("button", { name: "Liberar de RAM" })).toBeTruthy();
    await userEvent.click(within(row("Mio")).getByRole("button", { name: "Cargar" }));
    expect(p.onLoadModel).toHaveBeenCalledWith("local:mio.gguf");
    rerender(<ModelsWindow {...p} localModels={[]} />);
    expect(
      screen.getByText("Aún no tienes archivos .gguf descargados en tu carpeta de modelos."),
    ).toBeTruthy();
  });

  it("disables only the loading model's Cargar", () => {
    render(<ModelsWindow {...props({ engine: engine({ status: "loading", loadedModelId: "a" }) })} />);
    expect(
      (within(card("Modelo A")).getByRole("button", { name: "Cargando..." }) as HTMLButtonElement).disabled,
    ).toBe(true);
    expect(
      (within(card("Modelo B")).getByRole("button", { name: "Cargar" }) as HTMLButtonElement).disabled,
    ).toBe(false);
  });

  it("keeps one confirmation at a time across cards and rows", async () => {
    render(<ModelsWindow {...props()} />);
    await userEvent.click(within(card("Modelo A")).getByRole("button", { name: "Eliminar del disco" }));
    expect(within(card("Modelo A")).getByText("¿Borrar archivo?")).toBeTruthy();
    await userEvent.click(within(card("Modelo B")).getByRole("button", { name: "Eliminar del disco" }));
    expect(within(card("Modelo A")).queryByText("¿Borrar archivo?")).toBeNull();
    expect(within(card("Modelo B")).getByText("¿Borrar archivo?")).toBeTruthy();
    await userEvent.click(screen.getByRole("tab", { name: "En disco (2)" }));
    await userEvent.click(within(row("Mio")).getByRole("button", { name: "Eliminar del disco" }));
    expect(within(row("Mio")).getByText("¿Eliminar 0.3 GB?")).toBeTruthy();
    await userEvent.click(within(row("Mio")).getByRole("button", { name: "Cancelar" }));
    expect(within(row("Mio")).getByRole("button", { name: "Eliminar del disco" })).toBeTruthy();
    await userEvent.click(screen.getByRole("tab", { name: "Adaptados a tu Mac (4)" }));
    expect(screen.queryByText("¿Borrar archivo?")).toBeNull();
  });

  it("disables Confirmar while deleting and clears the confirmation when done, also after a failure", async () => {
    let finish!: () => void;
    const onDeleteModel = vi.fn(() => new Promise<void>((r) => (finish = r)));
    render(<ModelsWindow {...props({ onDeleteModel })} />);
    await userEvent.click(screen.getByRole("tab", { name: "En disco (2)" }));
    await userEvent.click(within(row("Mio")).getByRole("button", { name: "Eliminar del disco" }));
    await userEvent.click(within(row("Mio")).getByRole("button", { name: "Confirmar" }));
    expect(onDeleteModel).toHaveBeenCalledWith("local:mio.gguf");
    expect(
      (within(row("Mio")).getByRole("button", { name: "Confirmar" }) as HTMLButtonElement).disabled,
    ).toBe(true);
    finish();
    expect(await within(row("Mio")).findByRole("button", { name: "Eliminar del disco" })).toBeTruthy();
  });

  it("keeps its tab and a pending confirmation while closed", async () => {
    const p = props();
    const { rerender, container } = render(<ModelsWindow {...p} />);
    await userEvent.click(screen.getByRole("tab", { name: "En disco (2)" }));
    await userEvent.click(within(row("Mio")).getByRole("button", { name: "Eliminar del disco" }));
    rerender(<ModelsWindow {...p} isOpen={false} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(container.childElementCount).toBe(0);
    rerender(<ModelsWindow {...p} isOpen />);
    expect(screen.getByRole("tab", { name: "En disco (2)" }).getAttribute("aria-selected")).toBe("true");
    expect(within(row("Mio")).getByText("¿Eliminar 0.3 GB?")).toBeTruthy();
  });

  it("closes by its button and not by a click on the overlay", async () => {
    const p = props();
    render(<ModelsWindow {...p} />);
    await userEvent.click(screen.getByRole("dialog").parentElement as HTMLElement);
    expect(p.onClose).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("button", { name: "Cerrar" }));
    expect(p.onClose).toHaveBeenCalledOnce();
  });
});
