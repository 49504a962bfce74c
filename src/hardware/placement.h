// Where a model will run and what llama-server may take besides it: the rule the page
// predicts with (llama.cpp's own --fit makes the actual split at load time), the prompt
// cache's cap and the processor's thread count.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hardware/cpu.h"
#include "hardware/gpu.h"

namespace tesmira::hardware {

enum class Placement { Gpu, PartlyGpu, Processor };

// "gpu", "partial", "processor".
std::string_view placement_name(Placement p);

// What llama.cpp keeps free on each device when it fits a model (its --fit-target default).
inline constexpr std::uint64_t kGpuMargin = 1ull << 30;
// A layer count for models whose file has not been read (most chat models have 24 to 40).
inline constexpr std::uint32_t kTypicalLayerCount = 32;

struct ModelFootprint {
  std::uint64_t file_bytes = 0;
  std::uint32_t layer_count = kTypicalLayerCount;  // repeating layers; the output layer comes on top
  std::uint64_t context_bytes = 0;                 // KV cache and compute buffers
};

// The catalog's estimate less the file for the context; without one (a local file, or an
// estimate below the file's size), a fifth of the file. The layer count is the file's own
// where it was read (gguf_block_count), else kTypicalLayerCount.
ModelFootprint footprint_of(std::uint64_t file_bytes, double estimated_ram_gb,
                            std::optional<std::uint32_t> layer_count);

// The share of the model (file and context alike) that stays on this machine when other
// machines of a split offer `remote_free_bytes`: llama.cpp fills the devices before the
// processor, so that much leaves, at most the whole model.
ModelFootprint without_remote_share(const ModelFootprint& model, std::uint64_t remote_free_bytes);

struct PlacementPlan {
  Placement where = Placement::Processor;
  std::uint32_t gpu_layers = 0;  // of layer_count + 1 (the output layer)
};

// On the first (best) GPU of the list: wholly when the file and its context fit in the
// device memory less kGpuMargin, partly when the context and at least one layer do, else on
// the processor. An integrated GPU shares system memory: its budget is `system_budget_bytes`.
PlacementPlan plan_placement(const ModelFootprint& model, const std::vector<GpuInfo>& gpus,
                             std::uint64_t system_budget_bytes);

// Memory beyond the system budget that a model can use: a discrete GPU's less the margin.
std::uint64_t gpu_extra_budget_bytes(const std::vector<GpuInfo>& gpus);

// llama-server's prompt cache in MiB: what the system budget leaves beside the model's
// share of system memory, at most llama.cpp's own default of 8 GiB, and 0 (no cache) when
// nothing is left.
std::uint32_t prompt_cache_mib(const ModelFootprint& model, const PlacementPlan& plan,
                               const std::vector<GpuInfo>& gpus, std::uint64_t system_budget_bytes);

// Generation threads: one per performance core left idle by the rest of the machine when
// the server starts (`busy_cpus` logical CPUs in use, counted against physical cores in the
// proportion the processor has them), one core kept for the rest, and at least one thread.
// llama.cpp's threads meet at a spinning barrier after every step, so a pool wider than the
// idle cores stalls whenever one of them is descheduled (hundreds of times slower on a
// loaded machine), while a large model on an idle machine is bound by memory bandwidth and
// wants about every core. A small model gets one thread per 64 MiB of its file: its step is
// so short that the barrier costs more than a thread gains (the 1 MiB test model runs
// fastest on one thread on a loaded machine); `model_bytes` 0 (unknown) sets no such cap.
// On an idle machine (less than one logical CPU busy) nullopt: llama.cpp's own count, every
// core, was the fastest there for small and large models alike.
std::optional<std::uint32_t> generation_threads(const CpuCores& cores, double busy_cpus,
                                                std::uint64_t model_bytes);

}  // namespace tesmira::hardware
