import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { downloadRateText, ModelCard, modelRunState, type ManagerCardProps } from "./ModelCard";
import { catalogModel, engine, progress } from "./ModelCard.testdata";
import type { DownloadMap, EngineStateKind } from "../lib/types";

const M = "m1";

describe("modelRunState", () => {
  const cases: {
    name: string;
    status?: string;
    engine: [EngineStateKind, string | null];
    want: { downloading: boolean; paused: boolean; inMemory: boolean; loading: boolean };
  }[] = [
    {
      name: "nothing known",
      engine: ["unloaded", null],
      want: { downloading: false, paused: false, inMemory: false, loading: false },
    },
    {
      name: "downloading",
      status: "downloading",
      engine: ["unloaded", null],
      want: { downloading: true, paused: false, inMemory: false, loading: false },
    },
    {
      name: "paused",
      status: "paused",
      engine: ["unloaded", null],
      want: { downloading: false, paused: true, inMemory: false, loading: false },
    },
    {
      name: "completed entry",
      status: "completed",
      engine: ["unloaded", null],
      want: { downloading: false, paused: false, inMemory: false, loading: false },
    },
    {
      name: "ready",
      engine: ["ready", M],
      want: { downloading: false, paused: false, inMemory: true, loading: false },
    },
    {
      name: "generating",
      engine: ["generating", M],
      want: { downloading: false, paused: false, inMemory: true, loading: false },
    },
    {
      name: "loading",
      engine: ["loading", M],
      want: { downloading: false, paused: false, inMemory: false, loading: true },
    },
    {
      name: "failed load",
      engine: ["error", M],
      want: { downloading: false, paused: false, inMemory: false, loading: false },
    },
    {
      name: "another model ready",
      engine: ["ready", "other"],
      want: { downloading: false, paused: false, inMemory: false, loading: false },
    },
    {
      name: "another model loading",
      engine: ["loading", "other"],
      want: { downloading: false, paused: false, inMemory: false, loading: false },
    },
  ];
  it.each(cases)("$name", ({ status, engine: [s, id], want }) => {
    const downloads: DownloadMap = status ? { [M]: progress(M, { status }) } : {};
    const got = modelRunState(M, downloads, engine({ status: s, loadedModelId: id }));
    expect({
      downloading: got.downloading,
      paused: got.paused,
      inMemory: got.inMemory,
      loading: got.loading,
    }).toEqual(want);
  });

  it("knows nothing without an engine snapshot and ignores inherited keys", () => {
    expect(modelRunState("constructor", {}, null)).toMatchObject({
      download: undefined,
      inMemory: false,
      loading: false,
    });
  });
});

describe("downloadRateText", () => {
  it.each([
    [45, "12.5 MB/s · 45 s restantes"],
    [125, "12.5 MB/s · 2 min 5 s"],
    [null, "12.5 MB/s"],
    [0, "12.5 MB/s"],
  ])("eta %s", (eta, text) => {
    expect(downloadRateText(progress(M, { etaSeconds: eta }))).toBe(text);
  });
});

function managerCard(over: Partial<ManagerCardProps> = {}) {
  const props: ManagerCardProps = {
    variant: "manager",
    model: catalogModel({ id: M }),
    state: modelRunState(M, {}, null),
    onDownload: vi.fn(),
    onPause: vi.fn(),
    onResume: vi.fn(),
    onCancel: vi.fn(),
    onLoad: vi.fn(),
    onUnload: vi.fn(),
    remove: { confirming: false, deleting: false, onAsk: vi.fn(), onConfirm: vi.fn(), onDismiss: vi.fn() },
    ...over,
  };
  render(<ModelCard {...props} />);
  return { props, card: screen.getByRole("article") };
}

const names = (el: HTMLElement) =>
  within(el)
    .queryAllByRole("button")
    .map((b) => b.textContent);

describe("ModelCard in the models window", () => {
  it("shows sizes and offers a download of a model that does not fit", async () => {
    const { card, props } = managerCard({ model: catalogModel({ id: M, fitsHardware: false }) });
    expect(within(card).getByText("Supera RAM segura")).toBeTruthy();
    expect(within(card).getByText("Disco: 4.9 GB · RAM: ~5.5 GB")).toBeTruthy();
    expect(names(card)).toEqual(["Descargar"]);
    await userEvent.click(within(card).getByRole("button", { name: "Descargar" }));
    expect(props.onDownload).toHaveBeenCalledOnce();
  });

  it.each([
    ["gpu", "En la GPU"],
    ["partial", "Parte en la GPU"],
    ["processor", "En el procesador"],
    [null, null],
  ] as const)("says where the model runs: %s", (placement, text) => {
    const { card } = managerCard({ model: catalogModel({ id: M, placement }) });
    for (const t of ["En la GPU", "Parte en la GPU", "En el procesador"])
      expect(within(card).queryByText(t) !== null).toBe(t === text);
  });

  it("shows the accent bar, amounts, speed and time left while downloading", () => {
    const { card } = managerCard({
      state: modelRunState(M, { [M]: progress(M, { etaSeconds: 125 }) }, null),
    });
    const bar = within(card).getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe("30.5");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("30.5%");
    expect(bar.firstElementChild?.hasAttribute("data-paused")).toBe(false);
    expect(within(card).getByText("1.5 / 4.9 GB (30.5%)")).toBeTruthy();
    expect(within(card).getByText("12.5 MB/s · 2 min 5 s")).toBeTruthy();
    expect(names(card)).toEqual(["Pausar", "Cancelar"]);
  });

  it("shows an amber bar, En pausa, Reanudar and Cancelar while paused", async () => {
    const { card, props } = managerCard({
      state: modelRunState(
        M,
        { [M]: progress(M, { status: "paused", speedMbps: 0, etaSeconds: null }) },
        null,
      ),
    });
    expect(within(card).getByRole("progressbar").firstElementChild?.hasAttribute("data-paused")).toBe(true);
    expect(within(card).getByText("En pausa")).toBeTruthy();
    expect(names(card)).toEqual(["Reanudar", "Cancelar"]);
    await userEvent.click(within(card).getByRole("button", { name: "Reanudar" }));
    await userEvent.click(within(card).getByRole("button", { name: "Cancelar" }));
    expect(props.onResume).toHaveBeenCalledOnce();
    expect(props.onCancel).toHaveBeenCalledOnce();
  });

  it.each(["completed", "cancelled", "error"])("shows no bar for a %s entry", (status) => {
    const { card } = managerCard({
      model: catalogModel({ id: M, isDownloaded: status === "completed" }),
      state: modelRunState(M, { [M]: progress(M, { status }) }, null),
    });
    expect(within(card).queryByRole("progressbar")).toBeNull();
  });

  it.each([
    ["on disk", engine(), ["Cargar", "Eliminar del disco"], false],
    [
      "loading",
      engine({ status: "loading", loadedModelId: M }),
      ["Cargando...", "Eliminar del disco"],
      false,
    ],
    [
      "in memory",
      engine({ status: "ready", loadedModelId: M }),
      ["Liberar de RAM", "Eliminar del disco"],
      true,
    ],
  ] as const)("a downloaded model %s", (_, eng, buttons, inRam) => {
    const { card } = managerCard({
      model: catalogModel({ id: M, isDownloaded: true }),
      state: modelRunState(M, {}, eng),
    });
    expect(names(card)).toEqual(buttons);
    expect(within(card).queryByText("En RAM") !== null).toBe(inRam);
    const load = within(card).queryByRole("button", { name: "Cargando..." });
    if (load) expect((load as HTMLButtonElement).disabled).toBe(true);
  });

  it("asks before deleting, and keeps Sí disabled while deleting", () => {
    const { card } = managerCard({
      model: catalogModel({ id: M, isDownloaded: true }),
      remove: { confirming: true, deleting: true, onAsk: vi.fn(), onConfirm: vi.fn(), onDismiss: vi.fn() },
    });
    expect(within(card).getByText("¿Borrar archivo?")).toBeTruthy();
    expect((within(card).getByRole("button", { name: "Sí" }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(card).getByRole("button", { name: "No" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("a failed download", () => {
  it.each([
    [
      "a message that names Reanudar",
      "Se cortó la conexión durante la descarga. Lo descargado sigue guardado: comprueba tu conexión y pulsa Reanudar.",
      true,
    ],
    [
      "a message that does not",
      "El archivo ya no está en el servidor de descarga. Elige otro modelo del catálogo.",
      false,
    ],
  ])("with %s", async (_name, message, offered) => {
    const downloads: DownloadMap = { [M]: progress(M, { status: "error", errorMessage: message }) };
    const { props, card } = managerCard({ state: modelRunState(M, downloads, null) });
    const resume = within(card).queryByRole("button", { name: "Reanudar" });
    expect(resume !== null).toBe(offered);
    if (resume) {
      expect(within(card).getByText("Descarga detenida")).toBeTruthy();
      await userEvent.click(resume);
      expect(props.onResume).toHaveBeenCalledTimes(1);
    }
  });
});
