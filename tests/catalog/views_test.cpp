#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/picks_table.h"
#include "core/command_groups.h"
#include "hardware/hardware.h"
#include "support/app_process.h"

namespace tesmira::catalog {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

CatalogEntry entry(const std::string& id, double estimate, std::uint64_t size = 1000) {
  CatalogEntry e;
  e.id = id;
  e.name = "Modelo " + id;
  e.description = "Una frase.";
  e.tags = {"Prueba"};
  e.filename = id + ".gguf";
  e.download_url = "https://huggingface.co/acme/x/resolve/main/" + id + ".gguf";
  e.size_bytes = size;
  e.estimated_ram_gb = estimate;
  e.quantization = "Q4_K_M";
  return e;
}

std::vector<CatalogEntry> builtin() {
  auto r = load_catalog(CatalogSources{}, CatalogUse::Views);
  EXPECT_TRUE(r.ok()) << r.error();
  return r ? *r : std::vector<CatalogEntry>{};
}

std::vector<std::string> ids_of(const std::vector<CatalogModel>& models) {
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.id);
  return ids;
}

void expect_four_tiers(const std::vector<CatalogModel>& picks) {
  ASSERT_EQ(picks.size(), 4u);
  const ModelTier tiers[] = {ModelTier::Lite, ModelTier::Standard, ModelTier::Pro, ModelTier::Max};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(picks[i].tier, tiers[i]) << i;
    EXPECT_EQ(picks[i].recommended, i == 1) << i;
  }
}

TEST(Recommendations, BuiltInPicksForCommonMemorySizes) {
  const auto catalog = builtin();
  for (const auto& row : testdata::builtin_picks()) {
    SCOPED_TRACE(std::to_string(row.total_ram_gb) + " GB");
    const double budget = hardware::memory_split(row.total_ram_gb).safe_ram_budget_gb;
    EXPECT_EQ(budget, row.budget);
    const auto picks = select_four_tiers(catalog, {}, budget);
    expect_four_tiers(picks);
    EXPECT_EQ(ids_of(picks), std::vector<std::string>(row.ids.begin(), row.ids.end()));
  }
}

TEST(Recommendations, SmallMemoryOffersTheFourSmallestEvenIfTheyDoNotFit) {
  const auto picks = select_four_tiers(builtin(), {}, 2.8);
  ASSERT_EQ(picks.size(), 4u);
  EXPECT_TRUE(picks[0].fits_hardware);
  EXPECT_FALSE(picks[1].fits_hardware);
  EXPECT_FALSE(picks[2].fits_hardware);
  EXPECT_FALSE(picks[3].fits_hardware);
}

TEST(Recommendations, IndexSearches) {
  struct Case {
    std::string name;
    std::vector<CatalogEntry> entries;
    double budget;
    std::vector<std::string> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"exactly four fit, whatever the targets",
       {entry("a", 9.9), entry("b", 9.95), entry("c", 9.97), entry("d", 10.0), entry("big", 50)},
       10,
       {"a", "b", "c", "d"}},
      {"an estimate equal to the budget fits",
       {entry("a", 1), entry("b", 2), entry("c", 3), entry("d", 10), entry("e", 10.01)},
       10,
       {"a", "b", "c", "d"}},
      {"fewer than four fit: the four smallest",
       {entry("e", 50), entry("d", 40), entry("c", 30), entry("b", 20), entry("a", 1)},
       10,
       {"a", "b", "c", "d"}},
      {"equal distances: the lowest index wins",  // 0.32 * 100 = 32
       {entry("a", 31), entry("b", 33), entry("c", 60), entry("d", 82), entry("e", 90), entry("f", 100)},
       100,
       {"a", "c", "d", "f"}},
      {"the search ranges keep the picks apart",
       {entry("a", 1), entry("b", 1.1), entry("c", 1.2), entry("d", 1.3), entry("e", 1.4)},
       100,
       {"b", "c", "d", "e"}},
      {"equal estimates are ordered by size",
       {entry("big", 5, 900), entry("small", 5, 100), entry("x", 6), entry("y", 7), entry("z", 8)},
       8,
       {"small", "big", "y", "z"}},
      {"no distance is a number: the start of each range",
       {entry("a", 1), entry("b", 2), entry("c", 3), entry("d", 4), entry("e", 5), entry("f", 6)},
       inf,
       {"a", "b", "c", "f"}},
      {"estimates that are not numbers never fit",
       {entry("n1", kNaN), entry("a", 1), entry("b", 2), entry("c", 3), entry("d", 4), entry("n2", kNaN)},
       10,
       {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picks = select_four_tiers(c.entries, {}, c.budget);
    expect_four_tiers(picks);
    EXPECT_EQ(ids_of(picks), c.expected);
  }
}

TEST(Recommendations, CatalogsOfFewerThanFourEntries) {
  for (std::size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    std::vector<CatalogEntry> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back(entry("m" + std::to_string(n - i), 10.0 * (n - i)));
    const auto picks = select_four_tiers(entries, {}, 15);
    ASSERT_EQ(picks.size(), n);
    const ModelTier tiers[] = {ModelTier::Lite, ModelTier::Standard, ModelTier::Pro};
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(picks[i].id, "m" + std::to_string(i + 1));  // ascending estimate
      EXPECT_EQ(picks[i].tier, tiers[i]);
      EXPECT_EQ(picks[i].recommended, i == 1);
    }
  }
}

TEST(FullCatalog, ThresholdTiers) {
  struct Case {
    double estimate;
    ModelTier tier;
  };
  const std::vector<Case> cases = {
      {0, ModelTier::Lite},     {4, ModelTier::Lite},   {4.01, ModelTier::Standard},
      {7, ModelTier::Standard}, {7.01, ModelTier::Pro}, {9, ModelTier::Pro},
      {9.01, ModelTier::Max},   {100, ModelTier::Max},  {kNaN, ModelTier::Max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.estimate);
    EXPECT_EQ(tier_for_estimate(c.estimate, 10), c.tier);
  }
}

TEST(FullCatalog, BuiltInAtSixteenGigabytes) {
  const auto models = full_catalog(builtin(), {}, 11.5);
  ASSERT_EQ(models.size(), 16u);
  for (std::size_t i = 1; i < models.size(); ++i)
    EXPECT_LE(models[i - 1].estimated_ram_gb, models[i].estimated_ram_gb) << models[i].id;

  struct Expect {
    std::string id;
    ModelTier tier;
    bool recommended;
    bool fits;
  };
  const std::vector<Expect> expected = {
      {"dolphin-3.0-llama-3.2-1b-q8", ModelTier::Lite, false, true},
      {"dolphin-3.0-llama-3.2-3b-q4", ModelTier::Lite, false, true},  // the Lite pick
      {"dolphin-3.0-llama-3.2-3b-q8", ModelTier::Lite, false, true},
      {"llama-3.1-8b-abliterated-q4", ModelTier::Standard, false, true},
      {"dolphin-3.0-llama-3.1-8b-q5", ModelTier::Standard, true, true},
      {"neural-daredevil-8b-abliterated-q6", ModelTier::Pro, false, true},
      {"dolphin-3.0-llama-3.1-8b-q8", ModelTier::Pro, false, true},
      {"dolphin-2.9.3-mistral-nemo-12b-q4", ModelTier::Max, false, true},  // the Max pick, fitting
      {"dolphin-2.9.3-mistral-nemo-12b-q6", ModelTier::Max, false, false},
      {"dolphin-2.9.3-mistral-nemo-12b-q8", ModelTier::Max, false, false},
      {"gemma-2-27b-abliterated-q4", ModelTier::Max, false, false},
      {"gemma-2-27b-abliterated-q5", ModelTier::Max, false, false},
      {"dolphin-2.9.1-yi-1.5-34b-q4", ModelTier::Max, false, false},
      {"dolphin-2.9.1-yi-1.5-34b-q5", ModelTier::Max, false, false},
      {"dolphin-2.9.1-yi-1.5-34b-q6", ModelTier::Max, false, false},
      {"dolphin-2.9-llama-3-70b-q4", ModelTier::Max, false, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(models[i].id, expected[i].id);
    EXPECT_EQ(models[i].tier, expected[i].tier);
    EXPECT_EQ(models[i].recommended, expected[i].recommended);
    EXPECT_EQ(models[i].fits_hardware, expected[i].fits);
  }
}

TEST(FullCatalog, PicksOverrideTheThresholdTier) {
  // Four fitting entries are the four picks; the largest, 8.5, would be Pro by threshold.
  const auto models =
      full_catalog({entry("max", 8.5), entry("lite", 3.0), entry("std", 6.0), entry("pro", 8.0)}, {}, 10);
  ASSERT_EQ(ids_of(models), (std::vector<std::string>{"lite", "std", "pro", "max"}));
  EXPECT_EQ(models[3].tier, ModelTier::Max);
  EXPECT_EQ(tier_for_estimate(8.5, 10), ModelTier::Pro);
  EXPECT_TRUE(models[1].recommended);
}

TEST(FullCatalog, EstimatesThatAreNotNumbersKeepTheirPlace) {
  const auto models = full_catalog(
      {entry("b", 2), entry("a", 1), entry("n", kNaN), entry("d", 4), entry("c", 3), entry("e", 5)}, {}, 100);
  // The unordered entry is never moved and nothing moves past it.
  EXPECT_EQ(ids_of(models), (std::vector<std::string>{"a", "b", "n", "c", "d", "e"}));
  const CatalogModel& n = models[2];
  EXPECT_EQ(n.tier, ModelTier::Max);
  EXPECT_FALSE(n.fits_hardware);
  EXPECT_NE(to_compact(to_json(n)).find("\"estimatedRamGB\":null,"), std::string::npos);
  EXPECT_FALSE(n.recommended);
}

TEST(FullCatalog, EqualEstimatesKeepDocumentOrder) {
  // The full view sorts by estimate only; sizes do not reorder equal estimates.
  const auto models =
      full_catalog({entry("first", 5, 900), entry("second", 5, 100), entry("small", 1)}, {}, 10);
  EXPECT_EQ(ids_of(models), (std::vector<std::string>{"small", "first", "second"}));
}

TEST(CatalogRecord, DownloadedFilesInTheModelsFolder) {
  TempDir dir;
  const fs::path models = dir / "modelos";
  write_text(models / "present.gguf", "GGUF");
  write_text(models / "other-name.gguf", "GGUF");
  fs::create_directories(models / "folder.gguf");
  fs::create_symlink(models / "present.gguf", models / "link.gguf");
  write_text(models / "partial.gguf.part", "GG");
  struct Case {
    std::string filename;
    fs::path models_dir;
    bool downloaded;
  };
  const std::vector<Case> cases = {
      {"present.gguf", models, true},      {"link.gguf", models, true},
      {"missing.gguf", models, false},     {"folder.gguf", models, false},
      {"partial.gguf", models, false},     {"present.gguf", dir / "nope", false},
      {"present.gguf", fs::path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " in " + c.models_dir.string());
    CatalogEntry e = entry("x", 1);
    e.filename = c.filename;
    const CatalogModel m = build_catalog_model(e, ModelTier::Pro, false, c.models_dir, 10);
    EXPECT_EQ(m.is_downloaded, c.downloaded);
    EXPECT_EQ(m.local_path,
              c.downloaded ? std::optional<std::string>((c.models_dir / c.filename).string()) : std::nullopt);
  }
}

TEST(CatalogRecord, JsonKeysInOrder) {
  TempDir dir;
  write_text(dir / "m.gguf", "GGUF");
  CatalogEntry e = entry("m", 2.5, 1321000000);
  e.filename = "m.gguf";
  e.tags = {"Dolphin", "Sin censura"};
  const Json downloaded = to_json(build_catalog_model(e, ModelTier::Standard, true, dir.path(), 2.5));
  EXPECT_EQ(to_compact(downloaded),
            "{\"id\":\"m\",\"name\":\"Modelo m\",\"tier\":\"Standard\",\"description\":\"Una frase.\","
            "\"tags\":[\"Dolphin\",\"Sin censura\"],\"filename\":\"m.gguf\","
            "\"downloadUrl\":\"https://huggingface.co/acme/x/resolve/main/m.gguf\",\"sizeBytes\":1321000000,"
            "\"estimatedRamGB\":2.5,\"quantization\":\"Q4_K_M\",\"recommended\":true,\"isDownloaded\":true,"
            "\"localPath\":" +
                to_compact(Json((dir / "m.gguf").string())) + ",\"fitsHardware\":true,\"placement\":null}");
  const Json absent = to_json(build_catalog_model(e, ModelTier::Max, false, dir / "none", 2.4));
  EXPECT_TRUE(absent["localPath"].is_null());
  EXPECT_EQ(absent["tier"], "Max");
  EXPECT_EQ(absent["fitsHardware"], false);
  for (auto tier : {ModelTier::Lite, ModelTier::Standard, ModelTier::Pro, ModelTier::Max})
    EXPECT_EQ(to_json(build_catalog_model(e, tier, false, {}, 1))["tier"], std::string(tier_name(tier)));
}

// The commands, called as the dispatcher would, on a state with a broken settings lock.
TEST(CatalogCommands, BrokenSettingsLock) {
  TempDir dir;
  auto state = std::make_unique<core::AppState>();
  state->data_dir = dir.path();
  state->current_settings.break_for_test();
  core::App app(std::move(state), core::ShellServices{});
  const Json no_args = Json::object();
  const core::Args args(no_args);
  std::map<std::string, core::Handler> handlers;
  for (auto& c : core::catalog_commands()) {
    EXPECT_EQ(c.runs, core::Runs::Inline) << c.name;
    EXPECT_TRUE(c.args.empty()) << c.name;
    handlers[c.name] = c.handler;
  }
  ASSERT_EQ(handlers.count("get_hardware_info"), 1u);
  ASSERT_EQ(handlers.count("get_full_catalog"), 1u);
  ASSERT_EQ(handlers.count("get_recommended_models"), 1u);
  for (const std::string name : {"get_full_catalog", "get_recommended_models"}) {
    SCOPED_TRACE(name);
    auto r = handlers[name](app, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Error al leer las preferencias de modelos.");
  }
  auto hw = handlers["get_hardware_info"](app, args);
  ASSERT_TRUE(hw.ok());
  auto info = parse_json(*hw);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE((*info)["isCompatible"].is_boolean());
}

}  // namespace
}  // namespace tesmira::catalog
