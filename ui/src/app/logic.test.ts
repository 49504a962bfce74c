import { describe, expect, it } from "vitest";
import {
  chooseStartupModel,
  downloadEntryFromPartial,
  keepSelectedModel,
  keyDecision,
  type KeyContext,
} from "./logic";
import type { AppSettings, EngineStatusSnapshot, LocalModelInfo } from "../lib/types";

const local = (modelId: string): LocalModelInfo => ({
  modelId,
  name: modelId,
  filename: `${modelId}.gguf`,
  localPath: `/m/${modelId}.gguf`,
  sizeBytes: 1,
  sizeGb: 0,
  quantization: "Q4_K_M",
  estimatedRamGB: 1,
  isCatalogModel: true,
  isLoadedInRam: false,
});
const engine = (loadedModelId: string | null): EngineStatusSnapshot => ({
  status: loadedModelId ? "ready" : "unloaded",
  loadedModelId,
  loadedModelName: null,
  port: null,
  errorMessage: null,
  reason: null,
  device: null,
  notice: null,
  contextLength: null,
  trainedContextLength: null,
});
const settings = (activeModelId: string | null) => ({ activeModelId }) as AppSettings;

describe("chooseStartupModel", () => {
  it.each([
    ["the engine's model wins over the settings", engine("b"), settings("a"), ["a", "b"], "b"],
    ["the engine's model even when not listed", engine("x"), settings("a"), ["a"], "x"],
    ["the stored model when it is on disk", engine(null), settings("b"), ["a", "b"], "b"],
    ["the first local model when the stored one is gone", engine(null), settings("z"), ["a", "b"], "a"],
    ["the first local model without a stored one", engine(null), settings(null), ["a", "b"], "a"],
    ["none without local models", engine(null), settings("a"), [], null],
    [
      "the stored remote model, which no folder lists",
      engine(null),
      settings("remote:qwen"),
      ["a"],
      "remote:qwen",
    ],
    ["none before anything is known", null, null, [], null],
  ])("%s", (_name, eng, st, ids, expected) => {
    expect(chooseStartupModel(eng, st, ids.map(local))).toBe(expected);
  });
});

describe("keepSelectedModel", () => {
  it.each([
    ["kept while on disk", "b", ["a", "b"], "b"],
    ["first local when gone", "z", ["a", "b"], "a"],
    ["first local when none chosen", null, ["a"], "a"],
    ["none when nothing is on disk", "a", [], null],
    ["a remote server's model kept with nothing on disk", "remote:qwen", [], "remote:qwen"],
  ])("%s", (_name, current, ids, expected) =>
    expect(keepSelectedModel(current, ids.map(local))).toBe(expected),
  );
});

describe("downloadEntryFromPartial", () => {
  it("copies the counts and rounds the sizes to one decimal", () => {
    expect(
      downloadEntryFromPartial({
        modelId: "m",
        name: "Modelo",
        filename: "m.gguf",
        downloadedBytes: 1_250_000_000,
        totalBytes: 4_949_999_999,
        progressPercent: 25.3,
        status: "paused",
      }),
    ).toEqual({
      modelId: "m",
      filename: "m.gguf",
      status: "paused",
      downloadedBytes: 1_250_000_000,
      totalBytes: 4_949_999_999,
      downloadedGb: 1.3,
      totalGb: 4.9,
      progressPercent: 25.3,
      speedMbps: 0,
      etaSeconds: null,
      errorMessage: null,
    });
  });
});

describe("keyDecision", () => {
  const idle: KeyContext = {
    showOnboarding: false,
    isBusy: false,
    isModelsOpen: false,
    isSettingsOpen: false,
  };
  const key = (k: string, mods: Partial<{ metaKey: boolean; ctrlKey: boolean; shiftKey: boolean }> = {}) => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    ["Control+N", key("n", { ctrlKey: true }), idle, "newChat", true],
    ["Command+N", key("n", { metaKey: true }), idle, "newChat", true],
    ["Control+Shift+N is left alone", key("N", { ctrlKey: true, shiftKey: true }), idle, null, false],
    ["Control+N with a capital letter", key("N", { ctrlKey: true }), idle, "newChat", true],
    ["plain N", key("n"), idle, null, false],
    [
      "Control+N on the first-run screen",
      key("n", { ctrlKey: true }),
      { ...idle, showOnboarding: true },
      null,
      true,
    ],
    ["Control+K", key("k", { ctrlKey: true }), idle, "toggleModels", true],
    ["Command+K", key("K", { metaKey: true }), idle, "toggleModels", true],
    [
      "Control+K on the first-run screen",
      key("k", { ctrlKey: true }),
      { ...idle, showOnboarding: true },
      null,
      true,
    ],
    ["Control+Shift+K", key("K", { ctrlKey: true, shiftKey: true }), idle, null, false],
    [
      "Escape while busy stops",
      key("Escape"),
      { ...idle, isBusy: true, isModelsOpen: true },
      "stopGeneration",
      true,
    ],
    [
      "Escape closes the models window first",
      key("Escape"),
      { ...idle, isModelsOpen: true, isSettingsOpen: true },
      "closeModels",
      false,
    ],
    [
      "Escape closes the settings window",
      key("Escape"),
      { ...idle, isSettingsOpen: true },
      "closeSettings",
      false,
    ],
    ["Escape with nothing open", key("Escape"), idle, null, false],
  ])("%s", (_name, input, ctx, action, prevent) => {
    expect(keyDecision(input, ctx)).toEqual({ action, preventDefault: prevent });
  });
});
