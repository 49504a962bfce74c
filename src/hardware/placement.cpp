/*
 * Turns byte counts into a decision on where a model runs and what may be used beside it, by
 * arithmetic alone, with no state kept. A footprint feeds plan_placement, and prompt_cache_mib
 * needs that plan together with the same footprint and GPU list, or it would count the wrong
 * layers as off system memory. Only the first GPU of a list is looked at. Byte counts are
 * unsigned, so a comparison goes before each subtraction of them.
 */
#include "hardware/placement.h"

#include <algorithm>
#include <cmath>

namespace tesmira::hardware {

std::string_view placement_name(Placement p) {
  switch (p) {
    case Placement::Gpu: return "gpu";
    case Placement::PartlyGpu: return "partial";
    case Placement::Processor: return "processor";
  }
  return "processor";
}

ModelFootprint footprint_of(std::uint64_t file_bytes, double estimated_ram_gb,
                            std::optional<std::uint32_t> layer_count) {
  ModelFootprint f;
  f.file_bytes = file_bytes;
  f.layer_count = layer_count.value_or(kTypicalLayerCount);
  // The factor is 2^30, so the estimate is read in GiB. For a 4 GiB file, 5.0 leaves 1 GiB of
  // context, while 3.0 falls back to about 0.8 GiB.
  const double estimate = estimated_ram_gb * 1073741824.0;
  // The bound keeps NaN and absurd estimates out of the conversion.
  if (estimate > static_cast<double>(file_bytes) && estimate < 1e15)
    f.context_bytes = static_cast<std::uint64_t>(estimate) - file_bytes;
  else
    f.context_bytes = file_bytes / 5;
  return f;
}

ModelFootprint without_remote_share(const ModelFootprint& model, std::uint64_t remote_free_bytes) {
  const std::uint64_t whole = model.file_bytes + model.context_bytes;
  if (remote_free_bytes == 0 || whole == 0) return model;
  ModelFootprint local = model;
  if (remote_free_bytes >= whole) {
    local.file_bytes = 0;
    local.context_bytes = 0;
    return local;
  }
  // 8 GiB of file and 2 GiB of context with 5 GiB remote keep half: 4 GiB and 1 GiB. layer_count
  // stays, so plan_placement sees as many layers, each smaller.
  const double kept = static_cast<double>(whole - remote_free_bytes) / static_cast<double>(whole);
  local.file_bytes = static_cast<std::uint64_t>(static_cast<double>(model.file_bytes) * kept);
  local.context_bytes = static_cast<std::uint64_t>(static_cast<double>(model.context_bytes) * kept);
  return local;
}

namespace {

std::uint64_t usable_bytes(const GpuInfo& gpu, std::uint64_t system_budget_bytes) {
  const std::uint64_t memory = gpu.kind == GpuKind::Integrated ? system_budget_bytes : gpu.memory_bytes;
  return memory > kGpuMargin ? memory - kGpuMargin : 0;
}

}  // namespace

PlacementPlan plan_placement(const ModelFootprint& model, const std::vector<GpuInfo>& gpus,
                             std::uint64_t system_budget_bytes) {
  if (gpus.empty() || model.file_bytes == 0) return {};
  const std::uint64_t usable = usable_bytes(gpus.front(), system_budget_bytes);
  const std::uint32_t all_layers = std::max<std::uint32_t>(model.layer_count, 1) + 1;
  if (model.file_bytes + model.context_bytes <= usable) return {Placement::Gpu, all_layers};
  if (model.context_bytes >= usable) return {};
  const std::uint64_t per_layer = std::max<std::uint64_t>(model.file_bytes / all_layers, 1);
  // With an 8 GiB file, 32 layers plus the output one, 1 GiB of context and 5 GiB usable, a layer
  // is about 248 MiB and 16 fit in the remaining 4 GiB.
  const std::uint64_t fit = (usable - model.context_bytes) / per_layer;
  if (fit == 0) return {};
  // per_layer is rounded down, so fit can reach all_layers though the whole did not fit; the cap
  // keeps a partial plan below the full count.
  return {Placement::PartlyGpu, static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, all_layers - 1))};
}

std::uint64_t gpu_extra_budget_bytes(const std::vector<GpuInfo>& gpus) {
  if (gpus.empty() || gpus.front().kind != GpuKind::Discrete) return 0;
  return usable_bytes(gpus.front(), 0);
}

std::uint32_t prompt_cache_mib(const ModelFootprint& model, const PlacementPlan& plan,
                               const std::vector<GpuInfo>& gpus, std::uint64_t system_budget_bytes) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  constexpr std::uint64_t kDefaultMib = 8192;
  std::uint64_t in_system = model.file_bytes + model.context_bytes;
  const bool discrete = !gpus.empty() && gpus.front().kind == GpuKind::Discrete;
  if (discrete && plan.where != Placement::Processor) {
    // The layers on the device leave system memory; the context is counted where it lies.
    const std::uint32_t all_layers = std::max<std::uint32_t>(model.layer_count, 1) + 1;
    // Under a Gpu plan gpu_layers equals all_layers, so this is the whole footprint and in_system
    // drops to 0.
    const std::uint64_t on_device = model.file_bytes * plan.gpu_layers / all_layers + model.context_bytes;
    in_system = in_system > on_device ? in_system - on_device : 0;
  }
  if (in_system >= system_budget_bytes) return 0;
  return static_cast<std::uint32_t>(std::min((system_budget_bytes - in_system) / kMiB, kDefaultMib));
}

std::optional<std::uint32_t> generation_threads(const CpuCores& cores, double busy_cpus,
                                                std::uint64_t model_bytes) {
  constexpr std::uint64_t kBytesPerThread = 64ull << 20;
  if (!(busy_cpus >= 1)) return std::nullopt;  // NaN and negative readings count as idle
  const std::uint32_t performance = std::max<std::uint32_t>(cores.performance, 1);
  std::uint32_t most = std::max<std::uint32_t>(performance - 1, 1);
  if (model_bytes > 0)
    most = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(most, (model_bytes + kBytesPerThread - 1) / kBytesPerThread));
  // Busy logical CPUs as their share of cores.
  double busy = busy_cpus;
  if (cores.logical > cores.physical && cores.physical > 0) busy = busy * cores.physical / cores.logical;
  // With 8 performance cores, 16 logical on 8 physical and 4 logical busy, busy becomes 2 and 6
  // threads are left, under the cap of 7.
  const double idle = static_cast<double>(performance) - std::round(busy);
  // idle can be zero or negative on a loaded machine; returning here keeps a negative value out of
  // the unsigned conversion.
  if (idle <= 1) return 1;
  return std::min(static_cast<std::uint32_t>(idle), most);
}

}  // namespace tesmira::hardware
