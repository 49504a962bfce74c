import { describe, expect, it } from "vitest";
import { accelerationLine, gpuLabel, METAL_LINE, PROCESSOR_LINE } from "./acceleration";
import type { EngineStatusSnapshot, HardwareInfo } from "./types";

const hardware = (apple: boolean, gpus: HardwareInfo["gpus"]): HardwareInfo => ({
  isCompatible: true,
  isAppleSilicon: true,
  architecture: apple ? "aarch64" : "x86_64",
  chipName: "cpu",
  totalRamGb: 16,
  safeRamBudgetGb: 11.5,
  reservedForMacosGb: 4.5,
  reservedPercentage: 28,
  macosVersion: "12",
  cpuCores: 8,
  displayLabel: "cpu",
  incompatibilityReason: null,
  homeDir: null,
  os: apple ? "macos" : "linux",
  gpus,
});

const engine = (
  status: EngineStatusSnapshot["status"],
  device: string | null,
  notice: string | null = null,
  machines: number | null = null,
) => ({
  status,
  loadedModelId: status === "unloaded" ? null : "m",
  loadedModelName: status === "unloaded" ? null : "M",
  port: null,
  errorMessage: null,
  reason: null,
  device,
  notice,
  contextLength: null,
  trainedContextLength: null,
  machines,
});

const radeon = [{ name: "AMD Radeon RX 7600", kind: "discrete" as const, memoryBytes: 8 << 30 }];

describe("acceleration line", () => {
  it.each([
    ["macOS keeps Metal", engine("ready", null), hardware(true, []), "auto", METAL_LINE],
    ["no hardware yet", null, null, "auto", METAL_LINE],
    [
      "Linux, loaded on the GPU",
      engine("ready", "AMD Radeon RX 7600"),
      hardware(false, radeon),
      "auto",
      "Ejecución local en GPU AMD Radeon RX 7600",
    ],
    [
      "Linux, loaded on the processor",
      engine("generating", null),
      hardware(false, radeon),
      "auto",
      PROCESSOR_LINE,
    ],
    [
      "Linux, nothing loaded, a GPU",
      engine("unloaded", null),
      hardware(false, radeon),
      "auto",
      "Ejecución local en GPU AMD Radeon RX 7600",
    ],
    [
      "Linux, nothing loaded, processor only",
      engine("unloaded", null),
      hardware(false, radeon),
      "processor",
      PROCESSOR_LINE,
    ],
    ["Linux without a GPU", null, hardware(false, []), "auto", PROCESSOR_LINE],
    [
      "the fall back is said",
      engine("ready", null, "La GPU no pudo cargar el modelo; se está ejecutando en el procesador."),
      hardware(false, radeon),
      "auto",
      "La GPU no pudo cargar el modelo; se está ejecutando en el procesador.",
    ],
    [
      "a model spread over other machines, on Linux and macOS alike",
      engine("ready", null, null, 3),
      hardware(false, radeon),
      "auto",
      "Repartido entre 3 equipos: este y 2 más",
    ],
    [
      "spread, on macOS",
      engine("generating", null, null, 2),
      hardware(true, []),
      "auto",
      "Repartido entre 2 equipos: este y 1 más",
    ],
    [
      "a failed spread load says nothing of it",
      engine("error", null, null, 3),
      hardware(false, []),
      "auto",
      PROCESSOR_LINE,
    ],
  ] as const)("%s", (_what, eng, hw, acceleration, line) => {
    expect(accelerationLine(eng, hw, { acceleration })).toBe(line);
  });
});

describe("GPU label", () => {
  it("names a discrete GPU with its memory and an integrated one as such", () => {
    expect(gpuLabel({ name: "AMD Radeon RX 7600", kind: "discrete", memoryBytes: 8 * 2 ** 30 })).toBe(
      "GPU: AMD Radeon RX 7600 · 8 GB",
    );
    expect(gpuLabel({ name: "RTX", kind: "discrete", memoryBytes: 12.5 * 2 ** 30 })).toBe(
      "GPU: RTX · 12.5 GB",
    );
    expect(gpuLabel({ name: "Intel(R) UHD Graphics 620", kind: "integrated", memoryBytes: 2 ** 30 })).toBe(
      "GPU integrada: Intel(R) UHD Graphics 620",
    );
  });
});
