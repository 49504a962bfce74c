// What the composer's small line says about where the model computes.
import type { AppSettings, EngineStatusSnapshot, GpuInfo, HardwareInfo } from "./types";

export const METAL_LINE = "Ejecución local con aceleración Apple Metal";
export const PROCESSOR_LINE = "Ejecución local en el procesador";

export const gpuLine = (name: string) => `Ejecución local en GPU ${name}`;
export const splitLine = (machines: number) =>
  `Repartido entre ${machines} equipos: este y ${machines - 1} más`;

// A model of the server on another machine, or one spread over other machines, says so
// first. macOS keeps its Metal line. On Linux a loaded model says where it runs; before a
// load, the first GPU unless the settings keep the processor.
export const REMOTE_LINE = "Ejecución en otro equipo";

export function accelerationLine(
  engine: EngineStatusSnapshot | null,
  hardware: HardwareInfo | null,
  settings: Pick<AppSettings, "acceleration"> | null,
): string {
  // A model of the server on another machine computes there.
  if (engine?.loadedModelId?.startsWith("remote:")) return REMOTE_LINE;
  const loaded = engine && engine.loadedModelId && engine.status !== "unloaded" && engine.status !== "error";
  if (loaded && engine.machines) return splitLine(engine.machines);
  if (!hardware || hardware.os !== "linux") return METAL_LINE;
  if (engine?.notice) return engine.notice;
  if (loaded) {
    return engine.device ? gpuLine(engine.device) : PROCESSOR_LINE;
  }
  const gpu = hardware.gpus?.[0];
  if (!gpu || settings?.acceleration === "processor") return PROCESSOR_LINE;
  return gpuLine(gpu.name);
}

export const PLACEMENT_TEXT = {
  gpu: "En la GPU",
  partial: "Parte en la GPU",
  processor: "En el procesador",
} as const;

// The hardware line's GPU: a discrete one with its own memory, an integrated one sharing
// the system's.
export function gpuLabel(gpu: GpuInfo): string {
  if (gpu.kind === "integrated") return `GPU integrada: ${gpu.name}`;
  const gb = Math.round((gpu.memoryBytes / 2 ** 30) * 10) / 10;
  return `GPU: ${gpu.name} · ${gb} GB`;
}
