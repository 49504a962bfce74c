// The three catalog commands through the real binary's HTTP channel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/picks_table.h"
#include "common/trouble.h"
#include "hardware/hardware.h"
#include "platform/platform.h"
#include "support/app_process.h"
#include "support/rpc_machines.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kHardwareKeys = {"isCompatible",
                                                "isAppleSilicon",
                                                "architecture",
                                                "chipName",
                                                "totalRamGb",
                                                "safeRamBudgetGb",
                                                "reservedForMacosGb",
                                                "reservedPercentage",
                                                "macosVersion",
                                                "cpuCores",
                                                "displayLabel",
                                                "incompatibilityReason",
                                                "os",
                                                "gpus",
                                                "homeDir"};

const std::vector<std::string> kModelKeys = {
    "id",          "name",         "tier",      "description",    "tags",
    "filename",    "downloadUrl",  "sizeBytes", "estimatedRamGB", "quantization",
    "recommended", "isDownloaded", "localPath", "fitsHardware",   "placement"};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

std::vector<std::string> ids_of(const Json& models) {
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m["id"].get<std::string>());
  return ids;
}

Json invoke_ok(AppProcess& app, const std::string& command) {
  auto r = app.invoke(command);
  EXPECT_EQ(r.status, 200) << command << ": " << r.raw;
  return r.body;
}

void expect_recommendation_shape(const Json& picks) {
  ASSERT_TRUE(picks.is_array());
  ASSERT_EQ(picks.size(), 4u);
  const char* tiers[] = {"Lite", "Standard", "Pro", "Max"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys_of(picks[i]), kModelKeys);
    // On Linux each model says where it runs: this machine has no GPU that llama.cpp uses
    // unless one is made visible.
    if (!platform::is_macos() && !std::getenv("GGML_VK_VISIBLE_DEVICES")) {
      EXPECT_EQ(picks[i]["placement"], "processor");
    }
    EXPECT_EQ(picks[i]["tier"], tiers[i]);
    EXPECT_EQ(picks[i]["recommended"], i == 1);
  }
}

// A data directory whose settings point the models folder into the test's folder.
fs::path prepare_data_dir(const TempDir& dir) {
  const fs::path data = dir / "data";
  write_text(data / "settings.json", to_compact(Json{{"modelsDir", (dir / "modelos").string()}}));
  fs::create_directories(dir / "modelos");
  return data;
}

TEST(CatalogOverHttp, HardwareAndTheBuiltInCatalog) {
  TempDir dir;
  AppProcess::Options options;
  options.data_dir = prepare_data_dir(dir);
  // A home outside /home and /Users: the page learns it from here to write "~".
  options.env = {{"HOME", (dir / "casa de Ana").native()}};
  AppProcess app(options);

  const Json hw = invoke_ok(app, "get_hardware_info");
  EXPECT_EQ(keys_of(hw), kHardwareKeys);
  EXPECT_EQ(hw["homeDir"], (dir / "casa de Ana").string());
  EXPECT_EQ(hw["isCompatible"], true);  // a native x86_64 or aarch64 Linux build
  EXPECT_EQ(hw["isAppleSilicon"], true);
  EXPECT_EQ(hw["os"], platform::is_macos() ? "macos" : "linux");
  EXPECT_TRUE(hw["incompatibilityReason"].is_null());
  EXPECT_EQ(hw["architecture"], platform::build_architecture());
  EXPECT_EQ(hw["cpuCores"], ::sysconf(_SC_NPROCESSORS_ONLN));
  const std::uint64_t ram = hw["totalRamGb"].get<std::uint64_t>();
  const auto split = hardware::memory_split(ram);
  EXPECT_EQ(hw["safeRamBudgetGb"], split.safe_ram_budget_gb);
  EXPECT_EQ(hw["reservedForMacosGb"], split.reserved_for_macos_gb);
  EXPECT_EQ(hw["reservedPercentage"], split.reserved_percentage);
  EXPECT_EQ(hw["displayLabel"], hw["chipName"].get<std::string>() + " \u00B7 " + std::to_string(ram) +
                                    (platform::is_macos() ? " GB de memoria unificada" : " GB de memoria"));

  const double budget = hw["safeRamBudgetGb"].get<double>();
  const Json picks = invoke_ok(app, "get_recommended_models");
  expect_recommendation_shape(picks);
  bool in_table = false;
  for (const auto& row : catalog::testdata::builtin_picks()) {
    if (row.budget != budget) continue;
    in_table = true;
    EXPECT_EQ(ids_of(picks), std::vector<std::string>(row.ids.begin(), row.ids.end()));
  }
  // Memory sizes outside the table: the picks of the library for the same budget.
  if (!in_table) {
    auto raw = catalog::load_catalog(catalog::CatalogSources{}, catalog::CatalogUse::Views);
    ASSERT_TRUE(raw.ok());
    std::vector<std::string> expected;
    for (const auto& m : catalog::select_four_tiers(*raw, {}, budget)) expected.push_back(m.id);
    EXPECT_EQ(ids_of(picks), expected);
  }

  const Json full = invoke_ok(app, "get_full_catalog");
  ASSERT_TRUE(full.is_array());
  ASSERT_EQ(full.size(), 16u);
  for (std::size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE(full[i]["id"].dump());
    EXPECT_EQ(keys_of(full[i]), kModelKeys);
    if (i > 0) {
      EXPECT_LE(full[i - 1]["estimatedRamGB"].get<double>(), full[i]["estimatedRamGB"].get<double>());
    }
    EXPECT_EQ(full[i]["fitsHardware"], full[i]["estimatedRamGB"].get<double>() <= budget);
    EXPECT_EQ(full[i]["isDownloaded"], false);
    EXPECT_TRUE(full[i]["localPath"].is_null());
  }
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick["id"].dump());
    bool found = false;
    for (const auto& m : full) {
      if (m["id"] != pick["id"]) continue;
      found = true;
      EXPECT_EQ(m, pick);
    }
    EXPECT_TRUE(found);
  }
}

Json small_entry(const std::string& id, double estimate) {
  return Json{{"id", id},
              {"name", "Pequeño " + id},
              {"description", "Para pruebas."},
              {"tags", Json::array({"Prueba"})},
              {"filename", id + ".gguf"},
              {"downloadUrl", "http://127.0.0.1:9/" + id + ".gguf"},
              {"sizeBytes", 1000},
              {"estimatedRamGB", estimate},
              {"quantization", "Q8_0"}};
}

TEST(CatalogOverHttp, MachinesOfASplitAddWhatTheyOfferToTheBudgetOnceAsked) {
  TempDir dir;
  const fs::path data = prepare_data_dir(dir);
  AppProcess app(data);
  const Json hardware = invoke_ok(app, "get_hardware_info");
  if (!hardware["gpus"].empty()) GTEST_SKIP() << "a GPU adds its own memory to the budget";
  // Two gibibytes beyond this machine's budget; the machine offers three.
  const double budget = hardware["safeRamBudgetGb"].get<double>();
  write_text(
      data / "model_catalog.json",
      to_compact(Json{{"version", "2.0.0"}, {"models", Json::array({small_entry("grande", budget + 2)})}}));
  RpcPeerDouble machine(RpcPeerDouble::kAnswers);
  Json prefs = invoke_ok(app, "get_settings");
  prefs["rpcServers"] = {machine.entry()};
  ASSERT_EQ(app.invoke("update_settings", Json{{"newSettings", prefs}}).status, 200);
  EXPECT_EQ(invoke_ok(app, "get_full_catalog")[0]["fitsHardware"], false) << "not asked yet";

  const auto probed = app.invoke("probe_rpc_server", Json{{"entry", machine.entry()}});
  ASSERT_EQ(probed.status, 200) << probed.raw;
  EXPECT_EQ(probed.body, (Json{{"entry", machine.entry()},
                               {"reachable", true},
                               {"inUse", false},
                               {"devices", 1},
                               {"freeBytes", RpcPeerDouble::kDoubleFreeBytes},
                               {"totalBytes", 2 * RpcPeerDouble::kDoubleFreeBytes},
                               {"error", nullptr}}));
  EXPECT_EQ(invoke_ok(app, "get_full_catalog")[0]["fitsHardware"], true);

  // A bad entry is refused as the settings refuse it; one that does not answer is named.
  const auto bad = app.invoke("probe_rpc_server", Json{{"entry", "http://torre:1"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.raw.find("es una URL"), std::string::npos) << bad.raw;
  const std::string closed = closed_entry();
  const auto gone = app.invoke("probe_rpc_server", Json{{"entry", closed}});
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["reachable"], false);
  EXPECT_EQ(gone.body["error"], rpc_machine_sentence(closed, false));
}

TEST(CatalogOverHttp, AnOverrideInTheDataDirectoryChangesTheCatalog) {
  TempDir dir;
  const fs::path data = prepare_data_dir(dir);
  write_text(dir / "modelos" / "tiny-b.gguf", "GGUF");
  // Four entries that fit any budget, shuffled, and one that fits none.
  const Json models =
      Json::array({small_entry("huge", 1e6), small_entry("tiny-c", 0.3), small_entry("tiny-a", 0.1),
                   small_entry("tiny-d", 0.4), small_entry("tiny-b", 0.2)});
  write_text(data / "model_catalog.json", to_compact(Json{{"version", "2.0.0"}, {"models", models}}));
  AppProcess app(data);

  const Json picks = invoke_ok(app, "get_recommended_models");
  expect_recommendation_shape(picks);
  EXPECT_EQ(ids_of(picks), (std::vector<std::string>{"tiny-a", "tiny-b", "tiny-c", "tiny-d"}));

  const Json full = invoke_ok(app, "get_full_catalog");
  ASSERT_EQ(ids_of(full), (std::vector<std::string>{"tiny-a", "tiny-b", "tiny-c", "tiny-d", "huge"}));
  for (const auto& m : full) EXPECT_EQ(keys_of(m), kModelKeys);
  EXPECT_EQ(full[1]["isDownloaded"], true);
  EXPECT_EQ(full[1]["localPath"], (dir / "modelos" / "tiny-b.gguf").string());
  EXPECT_EQ(full[1]["name"], "Pequeño tiny-b");
  EXPECT_EQ(full[1]["downloadUrl"], "http://127.0.0.1:9/tiny-b.gguf");
  EXPECT_EQ(full[4]["tier"], "Max");
  EXPECT_EQ(full[4]["fitsHardware"], false);
  EXPECT_EQ(full[4]["recommended"], false);

  // Each call reads the document afresh; these overrides are all passed over.
  struct Case {
    std::string name;
    std::string text;
  };
  Json no_tags = models;
  no_tags[2].erase("tags");
  Json unsafe = models;
  unsafe[0]["filename"] = "../../fuera.gguf";
  Json plain_http = models;
  plain_http[1]["downloadUrl"] = "http://example.com/tiny-c.gguf";
  const std::vector<Case> cases = {
      {"an entry without tags", to_compact(Json{{"models", no_tags}})},
      {"empty models", "{\"models\":[]}"},
      {"not JSON", "{\"models\":"},
      {"a file name leaving the models folder", to_compact(Json{{"models", unsafe}})},
      {"plain http to another host", to_compact(Json{{"models", plain_http}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(data / "model_catalog.json", c.text);
    EXPECT_EQ(invoke_ok(app, "get_full_catalog").size(), 16u);
    const Json builtin_picks = invoke_ok(app, "get_recommended_models");
    expect_recommendation_shape(builtin_picks);
    EXPECT_EQ(builtin_picks[0]["id"].get<std::string>().find("tiny"), std::string::npos);
  }
}

}  // namespace
}  // namespace tesmira::testing
