import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { catalogModel, disk, hardware, progress, settings } from "../../components/ModelCard.testdata";
import { OnboardingScreen, type OnboardingScreenProps } from "./OnboardingScreen";

const lite = catalogModel({ id: "lite", name: "Lite", tier: "Lite", tags: ["Ligero", "Rápido"] });
const std = catalogModel({ id: "std", name: "Estándar", recommended: true });

function props(over: Partial<OnboardingScreenProps> = {}): OnboardingScreenProps {
  return {
    hardware: hardware(),
    models: [lite, std],
    settings: settings(),
    disk: disk(),
    downloads: {},
    isAutoEntering: false,
    autoLoadingName: null,
    errorMsg: null,
    onDismissError: vi.fn(),
    onSelectDownload: vi.fn(),
    onPauseDownload: vi.fn(),
    onResumeDownload: vi.fn(),
    onCancelDownload: vi.fn(),
    onChangeFolder: vi.fn(),
    ...over,
  };
}

const card = (name: string) => screen.getByRole("article", { name });
const buttons = (el: HTMLElement) =>
  within(el)
    .queryAllByRole("button")
    .map((b) => b.textContent);

describe("OnboardingScreen on an unsupported machine", () => {
  const mac = "Se requiere un Mac con Apple Silicon";
  const pc = "Se requiere un procesador de 64 bits";
  it.each([
    [
      "macos",
      null,
      mac,
      "Esta aplicación está diseñada exclusivamente para chips de la serie M (M1, M2, M3, M4 o superior) con aceleración Metal y memoria unificada.",
    ],
    ["linux", null, pc, "Tesmira requiere un procesador de 64 bits (x86_64 o ARM64)."],
    ["linux", "Tesmira necesita un procesador de 64 bits.", pc, "Tesmira necesita un procesador de 64 bits."],
  ] as const)("%s, reason %s", (os, reason, heading, paragraph) => {
    render(
      <OnboardingScreen
        {...props({
          hardware: hardware({
            isCompatible: false,
            chipName: "Intel Atom",
            architecture: "i686",
            incompatibilityReason: reason,
            os,
          }),
        })}
      />,
    );
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
    expect(screen.getByText("Hardware no compatible")).toBeTruthy();
    expect(screen.getByText(paragraph)).toBeTruthy();
    expect(screen.getByText("Detectado: Intel Atom (i686)")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Tesmira" })).toBeTruthy();
    expect(screen.queryAllByRole("button")).toEqual([]);
    expect(screen.queryAllByRole("link")).toEqual([]);
  });
});

describe("OnboardingScreen on a supported machine", () => {
  it("shows the machine, the cards with tags and sizes, and the footer", async () => {
    const p = props();
    render(<OnboardingScreen {...p} />);
    expect(screen.getByText("Detectado: AMD Ryzen 7 · 16 GB de memoria")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Logo Tesmira" })).toBeTruthy();
    expect(
      within(card("Lite"))
        .getAllByRole("listitem")
        .map((t) => t.textContent),
    ).toEqual(["Ligero", "Rápido"]);
    expect(within(card("Lite")).getByText("Disco: 4.9 GB")).toBeTruthy();
    expect(within(card("Lite")).getByText("RAM aprox.: ~5.5 GB")).toBeTruthy();
    expect(within(card("Estándar")).getByText("Recomendado")).toBeTruthy();
    expect(within(card("Lite")).queryByText("Recomendado")).toBeNull();
    expect(screen.getByText("100% local en tu Mac · Sin telemetría ni cuentas")).toBeTruthy();
    expect(screen.getByText("~/Modelos").tagName).toBe("B");
    expect(screen.getByText(/\(123\.4 GB libres\)/)).toBeTruthy();
    await userEvent.click(within(card("Estándar")).getByRole("button", { name: "Descargar y empezar" }));
    expect(p.onSelectDownload).toHaveBeenCalledWith("std");
    await userEvent.click(screen.getByRole("button", { name: "Cambiar carpeta..." }));
    expect(p.onChangeFolder).toHaveBeenCalledOnce();
  });

  it.each([
    ["/home/ana/Modelos", "/home/ana", "~/Modelos"],
    ["/srv/usuarios/ana/Modelos", "/srv/usuarios/ana", "~/Modelos"],
    ["/Users/ana/IA/modelos", "/Users/ana", "~/IA/modelos"],
    ["/home/luis/Modelos", "/home/ana", "/home/luis/Modelos"],
    ["/mnt/datos/Modelos", "/home/ana", "/mnt/datos/Modelos"],
  ])("shows the folder %s in the home %s as %s", (dir, home, shown) => {
    render(
      <OnboardingScreen
        {...props({ hardware: hardware({ homeDir: home }), settings: settings({ modelsDir: dir }) })}
      />,
    );
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it("works before the hardware, settings and disk are known", () => {
    render(<OnboardingScreen {...props({ hardware: null, settings: null, disk: null })} />);
    expect(screen.queryByText(/^Detectado:/)).toBeNull();
    expect(screen.getByText("~/Modelos")).toBeTruthy();
    expect(screen.queryByText(/libres\)/)).toBeNull();
    expect(screen.getAllByRole("button", { name: "Descargar y empezar" })).toHaveLength(2);
  });

  it("shows the error in its own box, closed by Cerrar aviso", async () => {
    const p = props({ errorMsg: "No hay espacio suficiente en el disco." });
    render(<OnboardingScreen {...p} />);
    expect(screen.getByRole("alert").textContent).toContain("No hay espacio suficiente en el disco.");
    await userEvent.click(screen.getByRole("button", { name: "Cerrar aviso" }));
    expect(p.onDismissError).toHaveBeenCalledOnce();
  });

  it("gives a downloading card its bar and buttons while the others keep theirs", async () => {
    const p = props({ downloads: { std: progress("std", { etaSeconds: 45 }) } });
    const { rerender } = render(<OnboardingScreen {...p} />);
    expect(buttons(card("Estándar"))).toEqual(["Pausar", "Cancelar"]);
    expect(within(card("Estándar")).getByText("12.5 MB/s · 45 s restantes")).toBeTruthy();
    expect(buttons(card("Lite"))).toEqual(["Descargar y empezar"]);
    await userEvent.click(within(card("Estándar")).getByRole("button", { name: "Pausar" }));
    expect(p.onPauseDownload).toHaveBeenCalledWith("std");

    rerender(
      <OnboardingScreen
        {...p}
        downloads={{ std: progress("std", { status: "paused", speedMbps: 0, etaSeconds: null }) }}
      />,
    );
    expect(within(card("Estándar")).getByText("Descarga en pausa")).toBeTruthy();
    expect(
      within(card("Estándar")).getByRole("progressbar").firstElementChild?.hasAttribute("data-paused"),
    ).toBe(true);
    expect(buttons(card("Estándar"))).toEqual(["Reanudar", "Cancelar"]);
    await userEvent.click(within(card("Estándar")).getByRole("button", { name: "Reanudar" }));
    await userEvent.click(within(card("Estándar")).getByRole("button", { name: "Cancelar" }));
    expect(p.onResumeDownload).toHaveBeenCalledWith("std");
    expect(p.onCancelDownload).toHaveBeenCalledWith("std");
  });

  it.each([
    ["Estándar", "Cargando Estándar en memoria unificada para abrir el chat..."],
    [null, "Cargando el modelo en memoria unificada para abrir el chat..."],
  ])("while entering with %s: the blue notice and no download buttons", (name, notice) => {
    render(<OnboardingScreen {...props({ isAutoEntering: true, autoLoadingName: name })} />);
    expect(screen.getByRole("status").textContent).toBe(notice);
    for (const b of screen.getAllByRole("button", { name: "Descargar y empezar" }))
      expect((b as HTMLButtonElement).disabled).toBe(true);
  });
});
