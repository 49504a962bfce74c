// Downloads and the local library through the real binary's HTTP channel, with a catalog
// override in its data directory that points at the loopback download server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/app_process.h"
#include "support/download_server.h"
#include "support/needs.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DownloadsOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    models_ = dir_ / "models";
  }

  void set_models_dir(AppProcess& app) {
    auto current = app.invoke("get_settings");
    ASSERT_EQ(current.status, 200) << current.raw;
    Json s = current.body;
    s["modelsDir"] = models_.native();
    ASSERT_EQ(app.invoke("update_settings", Json{{"newSettings", s}}).status, 200);
  }

  static std::optional<ReceivedEvent> wait_status(AppProcess& app, const std::string& id,
                                                  const std::string& status,
                                                  std::chrono::milliseconds timeout = 30s) {
    return app.wait_event(
        [&](const ReceivedEvent& e) {
          return e.name == "download-progress" && e.data["modelId"] == id && e.data["status"] == status;
        },
        timeout);
  }

  TempDir dir_;
  fs::path data_;
  fs::path models_;
  DownloadServer server_;
};

TEST_F(DownloadsOverHttp, DownloadPauseResumeCancelAndList) {
  const std::string tiny = gguf_bytes(400'000, 41);
  server_.serve("/hf/tiny.gguf", bytes_content(tiny),
                Faults{.trickle_bytes = 4'000, .trickle_interval = 20ms});
  server_.serve("/hf/other.gguf", bytes_content(gguf_bytes(400'000, 42)),
                Faults{.trickle_bytes = 4'000, .trickle_interval = 20ms});
  write_catalog_override(data_, {
                                    CatalogFixture{"tiny", "Diminuto", "tiny.gguf",
                                                   server_.url("/hf/tiny.gguf"), 400'000, 0.5, "Q8_0"},
                                    CatalogFixture{"other", "Otro", "other.gguf",
                                                   server_.url("/hf/other.gguf"), 400'000, 0.5, "Q4_K_M"},
                                });
  AppProcess app(data_);
  set_models_dir(app);

  // Progress, then a pause that keeps the partial file.
  auto started = app.invoke("start_download", Json{{"modelId", "tiny"}});
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.body, Json(nullptr));
  ASSERT_TRUE(app.wait_event(
      [](const ReceivedEvent& e) {
        return e.name == "download-progress" && e.data["status"] == "downloading" &&
               e.data["downloadedBytes"].get<std::uint64_t>() > 0 && e.data["speedMbps"].get<double>() > 0;
      },
      20s));
  ASSERT_EQ(app.invoke("pause_download", Json{{"modelId", "tiny"}}).status, 200);
  auto paused = wait_status(app, "tiny", "paused");
  ASSERT_TRUE(paused.has_value());
  const std::uint64_t kept = paused->data["downloadedBytes"].get<std::uint64_t>();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, tiny.size());
  EXPECT_EQ(fs::file_size(models_ / "tiny.gguf.part"), kept);

  auto partials = app.invoke("list_partial_downloads");
  ASSERT_EQ(partials.status, 200);
  ASSERT_EQ(partials.body.size(), 1u);
  EXPECT_EQ(partials.body[0]["modelId"], "tiny");
  EXPECT_EQ(partials.body[0]["status"], "paused");
  EXPECT_EQ(partials.body[0]["downloadedBytes"], kept);
  EXPECT_EQ(partials.body[0]["totalBytes"], 400'000);

  // Resume continues from the partial file and ends under the final name.
  server_.set_faults("/hf/tiny.gguf", {});
  ASSERT_EQ(app.invoke("resume_download", Json{{"modelId", "tiny"}}).status, 200);
  auto completed = wait_status(app, "tiny", "completed");
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(to_compact(completed->data),
            R"({"modelId":"tiny","filename":"tiny.gguf","status":"completed","downloadedBytes":400000,)"
            R"("totalBytes":400000,"downloadedGb":0.0,"totalGb":0.0,"progressPercent":100.0,"speedMbps":0.0,)"
            R"("etaSeconds":0,"errorMessage":null})");
  EXPECT_EQ(server_.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(read_text(models_ / "tiny.gguf") == tiny);
  EXPECT_FALSE(fs::exists(models_ / "tiny.gguf.part"));

  // A cancel mid-stream removes the partial file.
  ASSERT_EQ(app.invoke("start_download", Json{{"modelId", "other"}}).status, 200);
  ASSERT_TRUE(app.wait_event(
      [](const ReceivedEvent& e) {
        return e.name == "download-progress" && e.data["modelId"] == "other" &&
               e.data["downloadedBytes"].get<std::uint64_t>() > 0;
      },
      20s));
  ASSERT_EQ(app.invoke("cancel_download", Json{{"modelId", "other"}}).status, 200);
  auto cancelled = wait_status(app, "other", "cancelled");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->data["downloadedBytes"], 0);
  for (int i = 0; i < 200 && fs::exists(models_ / "other.gguf.part"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(models_ / "other.gguf.part"));

  // The listings.
  write_text(models_ / "propio-Q5_K_M.gguf", "GGUF");
  auto local = app.invoke("list_local_models");
  ASSERT_EQ(local.status, 200);
  EXPECT_EQ(
      to_compact(local.body),
      R"([{"modelId":"local:propio-Q5_K_M.gguf","name":"propio Q5 K M","filename":"propio-Q5_K_M.gguf",)"
      R"("localPath":")" +
          (models_ / "propio-Q5_K_M.gguf").string() +
          R"(","sizeBytes":4,"sizeGb":0.0,"quantization":"Q5_K_M","estimatedRamGB":0.6,)"
          R"("isCatalogModel":false,"isLoadedInRam":false},)"
          R"({"modelId":"tiny","name":"Diminuto","filename":"tiny.gguf","localPath":")" +
          (models_ / "tiny.gguf").string() +
          R"(","sizeBytes":400000,"sizeGb":0.0,"quantization":"Q8_0","estimatedRamGB":0.5,)"
          R"("isCatalogModel":true,"isLoadedInRam":false}])");
  EXPECT_EQ(app.invoke("list_partial_downloads").body, Json::array());

  auto disk = app.invoke("get_disk_space_info");
  ASSERT_EQ(disk.status, 200);
  EXPECT_EQ(disk.body["path"], models_.native());

  // Errors reach the page as the command's Spanish text.
  auto unknown = app.invoke("start_download", Json{{"modelId", "../tiny"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, Json("No se encontró el modelo '../tiny' en el catálogo."));
  auto invalid = app.invoke("delete_local_model", Json{{"modelId", "local:../tiny.gguf"}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, Json("Nombre de archivo de modelo no válido."));
  auto missing_arg = app.invoke("pause_download");
  EXPECT_EQ(missing_arg.status, 400);
}

TEST_F(DownloadsOverHttp, DeletingTheLoadedModelUnloadsItFirst) {
  if (auto why = real_llama_server_missing()) TESMIRA_NEEDS(*why);
  server_.serve("/hf/stories260K.gguf", bytes_content(read_text(test_model_path())));
  write_catalog_override(data_, {CatalogFixture{"cuentos", "Cuentos", "stories260K.gguf",
                                                server_.url("/hf/stories260K.gguf"), 1'185'376, 0.1, "F16"}});
  AppProcess app(data_);
  set_models_dir(app);
  ASSERT_EQ(app.invoke("start_download", Json{{"modelId", "cuentos"}}).status, 200);
  ASSERT_TRUE(wait_status(app, "cuentos", "completed"));

  auto loaded = app.invoke("load_model", Json{{"modelId", "cuentos"}});
  ASSERT_EQ(loaded.status, 200) << loaded.raw;
  ASSERT_EQ(loaded.body["status"], "ready");
  Json s = app.invoke("get_settings").body;
  s["activeModelId"] = "cuentos";
  ASSERT_EQ(app.invoke("update_settings", Json{{"newSettings", s}}).status, 200);
  auto listed = app.invoke("list_local_models");
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["isLoadedInRam"], true);

  auto deleted = app.invoke("delete_local_model", Json{{"modelId", "cuentos"}});
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body, Json(nullptr));
  // The unload was announced before the answer.
  const auto statuses = app.events_named("engine-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().data["status"], "unloaded");
  EXPECT_EQ(statuses.back().data["reason"], "model_deleted");
  EXPECT_LE(statuses.back().seq, deleted.seq);
  EXPECT_FALSE(fs::exists(models_ / "stories260K.gguf"));
  EXPECT_EQ(app.invoke("get_settings").body["activeModelId"], nullptr);
  const Json stored = Json::parse(read_text(data_ / "settings.json"));
  EXPECT_EQ(stored["activeModelId"], nullptr);
  EXPECT_EQ(app.invoke("get_engine_status").body["status"], "unloaded");
  EXPECT_EQ(app.invoke("list_local_models").body, Json::array());
}

}  // namespace
}  // namespace tesmira::testing
