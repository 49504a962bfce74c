/*
 * Checks, with tables of worked cases, how a model is shared between GPU and processor, how much
 * system memory is left for the prompt cache, and how many threads generate text. In the placement
 * tests a footprint, the devices and a budget go to plan_placement, and prompt_cache_mib then
 * takes that plan with the same inputs, so the two must agree on what lies where. Before both,
 * without_remote_share can shrink the footprint by what other machines hold. The expected numbers
 * rest on 1 GiB kept free on the device and on a 32-layer file counting as 33 layers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hardware/placement.h"

namespace tesmira::hardware {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

TEST(Placement, FileLayersAndDeviceMemoryGiveWhereAndHowManyLayers) {
  const GpuInfo discrete8{"RTX", GpuKind::Discrete, 8 * kGiB};
  const GpuInfo discrete4{"RX", GpuKind::Discrete, 4 * kGiB};
  const GpuInfo tiny{"old", GpuKind::Discrete, kGiB};
  // Its own 2 GiB is not the limit: a model needing 7 GiB goes wholly on it below, under a system
  // budget of 11 GiB.
  const GpuInfo integrated{"UHD", GpuKind::Integrated, 2 * kGiB};
  struct Case {
    std::string what;
    ModelFootprint model;
    std::vector<GpuInfo> gpus;
    std::uint64_t system_budget;
    Placement where;
    std::uint32_t layers;
  };
  // Room for layers is the device's memory less the margin and the context, divided by the size of
  // one layer and rounded down. One byte over 6 GiB gives 32.99, so 32; 2 GiB of room at 8 GiB /
  // 81 each gives 20. For an integrated GPU the system budget takes the place of device memory: 11
  // - 1 - 1 = 9 GiB at 12 GiB / 33 each gives 24.
  const std::vector<Case> cases = {
      {"no GPU", {4 * kGiB, 32, kGiB}, {}, 16 * kGiB, Placement::Processor, 0},
      {"fits with the margin", {4 * kGiB, 32, kGiB}, {discrete8}, 16 * kGiB, Placement::Gpu, 33},
      {"exactly memory less the margin", {6 * kGiB, 32, kGiB}, {discrete8}, 16 * kGiB, Placement::Gpu, 33},
      {"one byte over: all but one layer",
       {6 * kGiB + 1, 32, kGiB},
       {discrete8},
       16 * kGiB,
       Placement::PartlyGpu,
       32},
      // 33 layers of 8 GiB / 33 each; 3 GiB - 1 GiB of context leaves room for 8.
      {"half the layers", {8 * kGiB, 32, kGiB}, {discrete4}, 16 * kGiB, Placement::PartlyGpu, 8},
      {"layer count from the file", {8 * kGiB, 80, kGiB}, {discrete4}, 16 * kGiB, Placement::PartlyGpu, 20},
      {"context alone fills the device",
       {4 * kGiB, 32, 3 * kGiB},
       {discrete4},
       16 * kGiB,
       Placement::Processor,
       0},
      {"not one layer fits",
       {40 * kGiB, 32, 2 * kGiB + 512 * kMiB},
       {discrete4},
       64 * kGiB,
       Placement::Processor,
       0},
      {"a device no larger than the margin",
       {100 * kMiB, 8, 10 * kMiB},
       {tiny},
       16 * kGiB,
       Placement::Processor,
       0},
      {"integrated shares system memory", {6 * kGiB, 32, kGiB}, {integrated}, 11 * kGiB, Placement::Gpu, 33},
      {"integrated, partly", {12 * kGiB, 32, kGiB}, {integrated}, 11 * kGiB, Placement::PartlyGpu, 24},
      {"the first GPU decides",
       {4 * kGiB, 32, kGiB},
       {discrete4, discrete8},
       16 * kGiB,
       Placement::PartlyGpu,
       16},
      {"an empty file", {0, 32, 0}, {discrete8}, 16 * kGiB, Placement::Processor, 0},
      {"no layer count", {2 * kGiB, 0, 0}, {discrete8}, 16 * kGiB, Placement::Gpu, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = plan_placement(c.model, c.gpus, c.system_budget);
    // Compared by name, so that a mismatch prints something readable.
    EXPECT_EQ(placement_name(plan.where), placement_name(c.where));
    EXPECT_EQ(plan.gpu_layers, c.layers);
  }
}

TEST(Placement, PromptCacheGetsWhatTheSystemBudgetLeaves) {
  const std::vector<GpuInfo> none;
  const std::vector<GpuInfo> discrete{{"RTX", GpuKind::Discrete, 8 * kGiB}};
  const std::vector<GpuInfo> integrated{{"UHD", GpuKind::Integrated, 2 * kGiB}};
  struct Case {
    std::string what;
    ModelFootprint model;
    // Only a reference: the vectors must be named locals that outlive the table, since a temporary
    // written in a row would dangle.
    const std::vector<GpuInfo>& gpus;
    std::uint64_t budget;
    std::uint32_t mib;
  };
  // With 5 GiB for file and context, a budget of 32 GiB leaves 27, which is cut to 8192 MiB, and
  // one of 6 GiB leaves 1024. A model larger than the budget must give 0, not an unsigned
  // difference that wraps round.
  const std::vector<Case> cases = {
      {"large machine: llama.cpp's default", {4 * kGiB, 32, kGiB}, none, 32 * kGiB, 8192},
      {"small machine: what is left", {4 * kGiB, 32, kGiB}, none, 6 * kGiB, 1024},
      {"nothing left", {4 * kGiB, 32, kGiB}, none, 5 * kGiB, 0},
      {"over the budget", {8 * kGiB, 32, kGiB}, none, 5 * kGiB, 0},
      {"wholly on a discrete GPU: system memory is free", {4 * kGiB, 32, kGiB}, discrete, 6 * kGiB, 6144},
      {"integrated: the model stays in system memory", {4 * kGiB, 32, kGiB}, integrated, 6 * kGiB, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = plan_placement(c.model, c.gpus, c.budget);
    EXPECT_EQ(prompt_cache_mib(c.model, plan, c.gpus, c.budget), c.mib);
  }
  // Partly on the device: the layers there leave system memory, the rest stays.
  const ModelFootprint big{12 * kGiB, 32, kGiB};
  // 8 GiB less margin and context leaves 6 GiB, and 6 * 33 / 12 = 16.5, so 16 layers go to the
  // device.
  const auto plan = plan_placement(big, discrete, 14 * kGiB);
  ASSERT_EQ(plan.where, Placement::PartlyGpu);
  // Multiplying before dividing keeps the rounding to the last byte. The device holds about 6.8
  // GiB of the 13, which leaves 8005 MiB for the cache, below the 8192 cap that would otherwise
  // hide an error here.
  const std::uint64_t on_device = 12 * kGiB * plan.gpu_layers / 33 + kGiB;
  EXPECT_EQ(prompt_cache_mib(big, plan, discrete, 14 * kGiB), (14 * kGiB - (13 * kGiB - on_device)) / kMiB);
}

TEST(Placement, OtherMachinesOfASplitTakeTheirShareOffThisOne) {
  const ModelFootprint model{8 * kGiB, 32, 2 * kGiB};
  struct Case {
    std::string what;
    std::uint64_t remote;
    std::uint64_t file, context;
  };
  // File and context shrink in the same proportion: 5 GiB of a total of 10 halves both. An offer
  // beyond the total stops at zero.
  const std::vector<Case> cases = {
      {"none offered", 0, 8 * kGiB, 2 * kGiB},
      {"half of it", 5 * kGiB, 4 * kGiB, kGiB},
      {"more than all of it", 40 * kGiB, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto local = without_remote_share(model, c.remote);
    EXPECT_EQ(local.file_bytes, c.file);
    EXPECT_EQ(local.context_bytes, c.context);
    // The layer count stays whole even when no bytes are left here.
    EXPECT_EQ(local.layer_count, model.layer_count);
  }
  // What leaves this machine leaves room for the prompt cache.
  const std::vector<GpuInfo> none;
  const auto local = without_remote_share(model, 5 * kGiB);
  // 11 GiB less the whole 10 leaves 1 GiB; less the local 5 it leaves 6.
  EXPECT_EQ(prompt_cache_mib(model, plan_placement(model, none, 11 * kGiB), none, 11 * kGiB), 1024u);
  EXPECT_EQ(prompt_cache_mib(local, plan_placement(local, none, 11 * kGiB), none, 11 * kGiB), 6144u);
}

TEST(Placement, GpuExtraBudgetOnlyForDiscrete) {
  EXPECT_EQ(gpu_extra_budget_bytes({}), 0u);
  EXPECT_EQ(gpu_extra_budget_bytes({{"UHD", GpuKind::Integrated, 2 * kGiB}}), 0u);
  // Device memory less the 1 GiB margin; the half-GiB device below must give 0 rather than wrap.
  EXPECT_EQ(gpu_extra_budget_bytes({{"RTX", GpuKind::Discrete, 8 * kGiB}}), 7 * kGiB);
  EXPECT_EQ(gpu_extra_budget_bytes({{"old", GpuKind::Discrete, kGiB / 2}}), 0u);
}

TEST(Threads, OnePerIdlePerformanceCoreWithOneLeftOver) {
  constexpr auto kOwn = std::nullopt;  // an idle machine: llama.cpp's own count
  struct Case {
    CpuCores cores;  // logical, physical, performance
    double busy;     // logical CPUs in use
    std::optional<std::uint32_t> threads;
  };
  // Busy logical CPUs are first turned into cores: with 16 logical on 8 physical, 8 busy take 4
  // cores and leave 4. The rest is rounded to the nearest, so 15 - 1.6 gives 13 and 15 - 9.3 gives
  // 6, and kept between 1 and one less than the performance cores. A load of 0.4, a negative one
  // or NaN counts as idle.
  const std::vector<Case> cases = {
      {{15, 15, 15}, 0, kOwn},
      {{15, 15, 15}, 0.4, kOwn},
      {{15, 15, 15}, 1, 14},  // every core but one, past the former cap of 4
      {{15, 15, 15}, 1.6, 13},
      {{15, 15, 15}, 9.3, 6},
      {{15, 15, 15}, 13, 2},
      {{15, 15, 15}, 14, 1},
      {{15, 15, 15}, 15, 1},
      {{15, 15, 15}, 30, 1},  // twice as many busy tasks as cores: one thread, no barrier to stall
      {{16, 8, 8}, 1, 7},     // two threads a core count as one core
      {{16, 8, 8}, 8, 4},
      {{16, 8, 8}, 16, 1},
      {{8, 6, 2}, 1, 1},  // hybrid: the performance cores only
      {{20, 14, 6}, 1, 5},
      {{1, 1, 1}, 1, 1},
      {{2, 2, 2}, 1, 1},
      {{4, 4, 4}, 1, 3},
      {{1, 1, 0}, 1, 1},
      {{15, 15, 15}, -3, kOwn},
      {{15, 15, 15}, std::nan(""), kOwn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores.performance) + " performance cores, " + std::to_string(c.busy) +
                 " busy");
    // At 64 MiB a thread, 4 GiB would allow 64, so the model's size never decides in this table.
    EXPECT_EQ(generation_threads(c.cores, c.busy, 4ull << 30), c.threads);
  }
}

TEST(Threads, ASmallModelGetsOnePer64MiB) {
  const CpuCores fifteen{15, 15, 15};
  struct Case {
    std::uint64_t bytes;
    double busy;
    std::optional<std::uint32_t> threads;
  };
  // The size is divided by 64 MiB and rounded up, so one byte more adds a thread and 700 MiB gives
  // 11. The smaller of this and the idle-core count wins: 900 MiB would allow 15, but one busy CPU
  // leaves 14.
  const std::vector<Case> cases = {
      {1'185'376, 1, 1},             // the test model
      {1'185'376, 0, std::nullopt},  // idle: llama.cpp's own count is faster even for it
      {64ull << 20, 1, 1},
      {(64ull << 20) + 1, 1, 2},
      {700ull << 20, 1, 11},   // a 1B model in 4 bits
      {900ull << 20, 1, 14},   // the idle cores bind first
      {700ull << 20, 9.3, 6},  // and a busy machine's
      {0, 1, 14},              // unknown size: no cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.busy) + " busy");
    EXPECT_EQ(generation_threads(fifteen, c.busy, c.bytes), c.threads);
  }
}

}  // namespace
}  // namespace tesmira::hardware
