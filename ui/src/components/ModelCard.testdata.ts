// Records for the tests of the model card and of the screens that show it.
import type {
  AppSettings,
  CatalogModel,
  DiskSpaceInfo,
  DownloadProgressEvent,
  EngineStatusSnapshot,
  HardwareInfo,
  LocalModelInfo,
} from "../lib/types";

export function catalogModel(over: Partial<CatalogModel> = {}): CatalogModel {
  const id = over.id ?? "llama-3.1-8b-abliterated-q4";
  return {
    id,
    name: "Llama 3.1 8B · Abliterated",
    tier: "Standard",
    description: "Modelo de prueba.",
    tags: ["Abliterated", "8B"],
    filename: `${id}.gguf`,
    downloadUrl: `https://example.invalid/${id}.gguf`,
    sizeBytes: 4_920_000_000,
    estimatedRamGB: 5.5,
    quantization: "Q4_K_M",
    recommended: false,
    isDownloaded: false,
    localPath: null,
    fitsHardware: true,
    placement: null,
    ...over,
  };
}

export function progress(modelId: string, over: Partial<DownloadProgressEvent> = {}): DownloadProgressEvent {
  return {
    modelId,
    filename: `${modelId}.gguf`,
    status: "downloading",
    downloadedBytes: 1_500_000_000,
    totalBytes: 4_920_000_000,
    downloadedGb: 1.5,
    totalGb: 4.9,
    progressPercent: 30.5,
    speedMbps: 12.5,
    etaSeconds: 45,
    errorMessage: null,
    ...over,
  };
}

export function engine(over: Partial<EngineStatusSnapshot> = {}): EngineStatusSnapshot {
  return {
    status: "unloaded",
    loadedModelId: null,
    loadedModelName: null,
    port: null,
    errorMessage: null,
    reason: null,
    device: null,
    notice: null,
    contextLength: null,
    trainedContextLength: null,
    ...over,
  };
}

export function localModel(over: Partial<LocalModelInfo> = {}): LocalModelInfo {
  const modelId = over.modelId ?? "llama-3.1-8b-abliterated-q4";
  return {
    modelId,
    name: "Llama 3.1 8B · Abliterated",
    filename: `${modelId}.gguf`,
    localPath: `/home/ana/Modelos/${modelId}.gguf`,
    sizeBytes: 4_920_000_000,
    sizeGb: 4.9,
    quantization: "Q4_K_M",
    estimatedRamGB: 5.5,
    isCatalogModel: true,
    isLoadedInRam: false,
    ...over,
  };
}

export function hardware(over: Partial<HardwareInfo> = {}): HardwareInfo {
  return {
    isCompatible: true,
    isAppleSilicon: true,
    architecture: "x86_64",
    chipName: "AMD Ryzen 7",
    totalRamGb: 16,
    safeRamBudgetGb: 11.5,
    reservedForMacosGb: 4.5,
    reservedPercentage: 28,
    macosVersion: "Debian 12",
    cpuCores: 16,
    displayLabel: "AMD Ryzen 7 · 16 GB de memoria",
    incompatibilityReason: null,
    homeDir: "/home/ana",
    os: "linux",
    gpus: [],
    ...over,
  };
}

export function disk(over: Partial<DiskSpaceInfo> = {}): DiskSpaceInfo {
  return {
    path: "/home/ana/Modelos",
    totalBytes: 500e9,
    availableBytes: 123.4e9,
    totalGb: 500,
    availableGb: 123.4,
    ...over,
  };
}

export function settings(over: Partial<AppSettings> = {}): AppSettings {
  return {
    modelsDir: "/home/ana/Modelos",
    autoUnloadMinutes: 15,
    activeModelId: null,
    onboardingCompleted: false,
    systemPrompt: "",
    temperature: 0.7,
    contextLength: 4096,
    acceleration: "auto",
    rpcServers: [],
    ...over,
  };
}
