// The local model library over fixture folders: listings, disk space, the folder
// opener and deletion.
#include <fstream>

#include "common/text.h"
#include "fixture.h"

namespace tesmira::testing {
namespace {

// The engine as the library sees it: which model runs, and unloads on request.
struct FakeEngine {
  std::optional<std::string> loaded;
  std::vector<std::string> unloads{};
  std::function<void()> on_unload{};

  downloads::EngineHooks hooks() {
    downloads::EngineHooks h;
    h.current_model = [this] { return loaded; };
    h.unload = [this](const std::string& reason) {
      if (on_unload) on_unload();
      unloads.push_back(reason);
      loaded.reset();
    };
    return h;
  }
};

void sized_file(const fs::path& p, std::uint64_t size) {
  { std::ofstream(p, std::ios::binary).put('G'); }
  fs::resize_file(p, size);  // sparse
}

Json local_model(const std::string& id, const std::string& name, const fs::path& path, std::uint64_t size,
                 double size_gb, const std::string& quantization, double ram, bool catalog, bool loaded) {
  downloads::LocalModelInfo m;
  m.model_id = id;
  m.name = name;
  m.filename = path.filename().string();
  m.local_path = path.string();
  m.size_bytes = size;
  m.size_gb = size_gb;
  m.quantization = quantization;
  m.estimated_ram_gb = ram;
  m.is_catalog_model = catalog;
  m.is_loaded_in_ram = loaded;
  return downloads::to_json(m);
}

template <class T>
std::vector<Json> as_json(const std::vector<T>& items) {
  std::vector<Json> out;
  for (const auto& i : items) out.push_back(downloads::to_json(i));
  return out;
}

class Library : public DownloadsTest {
 protected:
  void SetUp() override {
    DownloadsTest::SetUp();
    catalog({
        CatalogFixture{"cat-a", "Catálogo A", "Alpha-Q8_0.gguf", server_.url("/files/Alpha-Q8_0.gguf"), 1'000,
                       2.1, "Q8_0"},
        CatalogFixture{"cat-b", "Catálogo B", "beta.gguf", server_.url("/files/beta.gguf"), 0, 3.2, "Q4_K_M"},
        CatalogFixture{"cat-c", "Catálogo C", "gamma.GGUF", server_.url("/files/gamma.GGUF"), 500, 4.6,
                       "Q6_K"},
    });
  }
};

TEST_F(Library, MissingFolderListsNothing) {
  FakeEngine engine;
  auto models = manager_->list_local_models(engine.hooks());
  ASSERT_TRUE(models.ok()) << models.error();
  EXPECT_TRUE(models->empty());
  auto partials = manager_->list_partial_downloads();
  ASSERT_TRUE(partials.ok()) << partials.error();
  EXPECT_TRUE(partials->empty());
  EXPECT_FALSE(fs::exists(models_dir_)) << "listing never creates the folder";
}

TEST_F(Library, LocalModels) {
  fs::create_directories(models_dir_);
  sized_file(models_dir_ / "Alpha-Q8_0.gguf", 300);
  sized_file(models_dir_ / "alpha-q8_0.gguf", 100);  // a renamed catalog file is another file
  sized_file(models_dir_ / "BIG.GGUF", 4'000'000'000);
  sized_file(models_dir_ / "my_model-7b.gguf", 3'000'000'000);
  sized_file(models_dir_ / "beta.gguf.part", 50);
  sized_file(models_dir_ / "notes.txt", 10);
  fs::create_directories(models_dir_ / "folder.gguf");
  FakeEngine engine{"local:BIG.GGUF"};

  auto models = manager_->list_local_models(engine.hooks());
  ASSERT_TRUE(models.ok()) << models.error();
  const std::vector<Json> expected = {
      local_model("local:alpha-q8_0.gguf", "alpha q8 0", models_dir_ / "alpha-q8_0.gguf", 100, 0.0, "Q8_0",
                  0.6, false, false),
      local_model("cat-a", "Catálogo A", models_dir_ / "Alpha-Q8_0.gguf", 300, 0.0, "Q8_0", 2.1, true, false),
      local_model("local:my_model-7b.gguf", "my model 7b", models_dir_ / "my_model-7b.gguf", 3'000'000'000,
                  3.0, "GGUF", 4.1, false, false),
      local_model("local:BIG.GGUF", "BIG", models_dir_ / "BIG.GGUF", 4'000'000'000, 4.0, "GGUF", 5.3, false,
                  true),
  };
  EXPECT_EQ(as_json(*models), expected);
  EXPECT_TRUE(engine.unloads.empty());
}

TEST_F(Library, ListingErrors) {
  FakeEngine engine;
  write_text(models_dir_, "a file where the folder should be");
  auto models = manager_->list_local_models(engine.hooks());
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error(),
            "No se pudo leer la carpeta de modelos '" + models_dir_.string() + "': Not a directory");
  auto partials = manager_->list_partial_downloads();
  ASSERT_FALSE(partials.ok());
  EXPECT_EQ(partials.error(), "No se pudo leer la carpeta de modelos: Not a directory");

  // A folder path with a NUL in it is refused before anything acts on a shorter path.
  write_text(tmp_ / "victim.gguf", "GGUF");
  settings_.with([&](settings::AppSettings& s) {
    s.models_dir = (tmp_ / "victim.gguf").string() + std::string("\0x", 2);
  });
  const std::string nul = "La ruta de la carpeta contiene caracteres no válidos.";
  EXPECT_EQ(manager_->list_local_models(engine.hooks()).error(), nul);
  EXPECT_EQ(manager_->list_partial_downloads().error(), nul);
  EXPECT_EQ(manager_->get_disk_space_info().error(), nul);
  EXPECT_EQ(manager_->open_models_folder().error(), nul);
  EXPECT_EQ(manager_->delete_local_model("local:m.gguf", engine.hooks()).error(), nul);
  EXPECT_EQ(manager_->start_download("cat-a").error(), nul);
  EXPECT_TRUE(fs::exists(tmp_ / "victim.gguf"));

  settings_.break_for_test();
  const std::string broken = "Error al leer la ruta de la carpeta de modelos.";
  EXPECT_EQ(manager_->list_local_models(engine.hooks()).error(), broken);
  EXPECT_EQ(manager_->list_partial_downloads().error(), broken);
  EXPECT_EQ(manager_->get_disk_space_info().error(), broken);
  EXPECT_EQ(manager_->open_models_folder().error(), broken);
  EXPECT_EQ(manager_->delete_local_model("cat-a", engine.hooks()).error(), broken);
}

TEST_F(Library, PartialDownloads) {
  fs::create_directories(models_dir_);
  sized_file(models_dir_ / "Alpha-Q8_0.gguf.part", 250);
  sized_file(models_dir_ / "beta.gguf.part", 70);      // catalog size 0
  sized_file(models_dir_ / "unknown.gguf.part", 10);   // not in the catalog
  sized_file(models_dir_ / "gamma.GGUF.part", 10);     // only ".gguf.part" counts
  sized_file(models_dir_ / "Alpha-Q8_0.gguf", 1'000);  // finished files are not partial
  fs::create_directories(models_dir_ / "dir.gguf.part");

  auto partials = manager_->list_partial_downloads();
  ASSERT_TRUE(partials.ok()) << partials.error();
  auto got = as_json(*partials);
  std::sort(got.begin(), got.end(), [](const Json& a, const Json& b) { return a["modelId"] < b["modelId"]; });
  const std::vector<Json> expected = {
      Json::parse(
          R"({"modelId":"cat-a","name":"Catálogo A","filename":"Alpha-Q8_0.gguf","downloadedBytes":250,)"
          R"("totalBytes":1000,"progressPercent":25.0,"status":"paused"})"),
      Json::parse(R"({"modelId":"cat-b","name":"Catálogo B","filename":"beta.gguf","downloadedBytes":70,)"
                  R"("totalBytes":0,"progressPercent":0.0,"status":"paused"})"),
  };
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(to_compact(got[i]), to_compact(expected[i]));
}

TEST_F(Library, PartialDownloadWhileItRuns) {
  // The catalog says 1 000 bytes; the server's length (300 000) is what the handle holds.
  server_.serve("/files/Alpha-Q8_0.gguf", bytes_content(gguf_bytes(300'000, 31)),
                Faults{.trickle_bytes = 1'000, .trickle_interval = 20ms});
  ASSERT_TRUE(manager_->start_download("cat-a").ok());
  auto moving = sink_.wait_for("cat-a", [](const Json& e) {
    return e["status"] == "downloading" && e["downloadedBytes"].get<std::uint64_t>() > 0;
  });
  ASSERT_TRUE(moving.has_value());
  auto partials = manager_->list_partial_downloads();
  ASSERT_TRUE(partials.ok()) << partials.error();
  ASSERT_EQ(partials->size(), 1u);
  const auto& p = partials->front();
  EXPECT_EQ(p.status, "downloading");
  EXPECT_EQ(p.total_bytes, 300'000u);
  EXPECT_GE(p.downloaded_bytes, (*moving)["downloadedBytes"].get<std::uint64_t>());
  EXPECT_EQ(p.progress_percent,
            std::min(100.0, std::round(static_cast<double>(p.downloaded_bytes) / 300.0) / 10.0));

  ASSERT_TRUE(manager_->pause_download("cat-a").ok());
  ASSERT_EQ(sink_.wait_final("cat-a").value_or(Json())["status"], "paused");
  ASSERT_TRUE(manager_->wait_idle(10s));
  partials = manager_->list_partial_downloads();
  ASSERT_TRUE(partials.ok()) << partials.error();
  ASSERT_EQ(partials->size(), 1u);
  EXPECT_EQ(partials->front().status, "paused");
  EXPECT_EQ(partials->front().total_bytes, 1'000u);

  manager_->break_active_lock_for_test();
  auto broken = manager_->list_partial_downloads();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Error al consultar las descargas activas.");
}

TEST_F(Library, DiskSpaceInfoCreatesTheFolder) {
  auto info = manager_->get_disk_space_info();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(fs::is_directory(models_dir_));
  EXPECT_EQ(info->path, models_dir_.string());
  EXPECT_GT(info->total_bytes, 0u);
}

TEST_F(Library, OpenModelsFolder) {
  const fs::path seen = tmp_ / "opened.txt";
  const fs::path script = tmp_ / "opener.sh";
  write_text(script, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$#\" > '" + seen.string() + ".tmp'\nmv '" +
                         seen.string() + ".tmp' '" + seen.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  opener_ = script.string();
  manager_ = make_manager();

  ASSERT_TRUE(manager_->open_models_folder().ok());
  EXPECT_TRUE(fs::is_directory(models_dir_)) << "created before the opener runs";
  for (int i = 0; i < 1000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  // An address, so that the opener reads it as a folder whatever its name holds.
  EXPECT_EQ(read_text(seen), file_url(models_dir_.native()) + "|1");

  opener_ = (tmp_ / "no-such-opener").string();
  manager_ = make_manager();
  auto missing = manager_->open_models_folder();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No se pudo abrir la carpeta en Finder: No such file or directory");

  write_text(tmp_ / "plain", "x");
  settings_.with([&](settings::AppSettings& s) { s.models_dir = (tmp_ / "plain" / "models").string(); });
  auto bad = manager_->open_models_folder();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "No se pudo acceder a la carpeta '" + (tmp_ / "plain" / "models").string() +
                             "': Not a directory");
}

TEST_F(Library, DeleteLocalModel) {
  struct Case {
    std::string name;
    std::string model_id;
    std::vector<std::string> files;  // created first, in the models folder
    std::vector<std::string> gone;   // removed by the deletion
    std::optional<std::string> error;
  };
  const std::string invalid = "Nombre de archivo de modelo no válido.";
  const std::vector<Case> cases = {
      {"catalog model with its partial file",
       "cat-a",
       {"Alpha-Q8_0.gguf", "Alpha-Q8_0.gguf.part", "beta.gguf"},
       {"Alpha-Q8_0.gguf", "Alpha-Q8_0.gguf.part"},
       std::nullopt},
      {"local file", "local:mine.gguf", {"mine.gguf", "beta.gguf"}, {"mine.gguf"}, std::nullopt},
      {"unknown id names the file itself", "stray.gguf", {"stray.gguf"}, {"stray.gguf"}, std::nullopt},
      {"no file at all", "cat-b", {}, {}, std::nullopt},
      {"local name with ..", "local:../outside.gguf", {}, {}, invalid},
      {"local name with /", "local:sub/x.gguf", {}, {}, invalid},
      {"local name with \\", "local:sub\\x.gguf", {}, {}, invalid},
      {"empty local name", "local:", {}, {}, invalid},
      {"unknown id with ..", "../outside.gguf", {}, {}, invalid},
  };
  write_text(tmp_ / "outside.gguf", "GGUF");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    fs::create_directories(models_dir_ / "sub");
    write_text(models_dir_ / "sub" / "x.gguf", "GGUF");
    for (const auto& f : c.files) write_text(models_dir_ / f, "GGUF");
    fs::remove(settings::settings_path(data_dir_));
    FakeEngine engine;

    auto s = manager_->delete_local_model(c.model_id, engine.hooks());
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), *c.error);
      EXPECT_FALSE(fs::exists(settings::settings_path(data_dir_))) << "nothing is touched";
    } else {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_TRUE(fs::exists(settings::settings_path(data_dir_))) << "the settings file is rewritten";
    }
    for (const auto& f : c.files) {
      const bool removed = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
      EXPECT_EQ(fs::exists(models_dir_ / f), !removed) << f;
    }
    EXPECT_TRUE(fs::exists(tmp_ / "outside.gguf"));
    EXPECT_TRUE(fs::exists(models_dir_ / "sub" / "x.gguf"));
    EXPECT_TRUE(engine.unloads.empty());
  }
}

TEST_F(Library, DeletingTheLoadedAndActiveModel) {
  fs::create_directories(models_dir_);
  write_text(models_dir_ / "Alpha-Q8_0.gguf", "GGUF");
  write_text(models_dir_ / "beta.gguf", "GGUF");
  settings_.with([](settings::AppSettings& s) { s.active_model_id = "cat-a"; });
  FakeEngine engine{"cat-a"};
  bool file_there_at_unload = false;
  engine.on_unload = [&] { file_there_at_unload = fs::exists(models_dir_ / "Alpha-Q8_0.gguf"); };

  // Another model: the engine and the setting stay.
  ASSERT_TRUE(manager_->delete_local_model("cat-b", engine.hooks()).ok());
  EXPECT_TRUE(engine.unloads.empty());
  EXPECT_EQ(settings_.copy()->active_model_id, "cat-a");

  ASSERT_TRUE(manager_->delete_local_model("cat-a", engine.hooks()).ok());
  EXPECT_EQ(engine.unloads, std::vector<std::string>{"model_deleted"});
  EXPECT_TRUE(file_there_at_unload) << "the server lets go of the file before it is removed";
  EXPECT_FALSE(fs::exists(models_dir_ / "Alpha-Q8_0.gguf"));
  EXPECT_EQ(settings_.copy()->active_model_id, std::nullopt);
  auto stored = settings::parse_settings_text(read_text(settings::settings_path(data_dir_)));
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->active_model_id, std::nullopt);
  EXPECT_EQ(stored->models_dir, models_dir_.string());
}

TEST_F(Library, DeleteFailures) {
  fs::create_directories(models_dir_ / "Alpha-Q8_0.gguf");
  write_text(models_dir_ / "Alpha-Q8_0.gguf" / "inside", "x");
  FakeEngine engine;
  auto s = manager_->delete_local_model("cat-a", engine.hooks());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No se pudo eliminar el archivo del disco: Is a directory");
  EXPECT_TRUE(fs::exists(models_dir_ / "Alpha-Q8_0.gguf" / "inside"));

  // A broken active-downloads lock only skips the cancel step.
  write_text(models_dir_ / "beta.gguf", "GGUF");
  manager_->break_active_lock_for_test();
  EXPECT_TRUE(manager_->delete_local_model("cat-b", engine.hooks()).ok());
  EXPECT_FALSE(fs::exists(models_dir_ / "beta.gguf"));
}

TEST_F(Library, DeletingADownloadingModelCancelsIt) {
  server_.serve("/files/beta.gguf", bytes_content(gguf_bytes(300'000, 32)),
                Faults{.trickle_bytes = 1'000, .trickle_interval = 20ms});
  ASSERT_TRUE(manager_->start_download("cat-b").ok());
  ASSERT_TRUE(
      sink_.wait_for("cat-b", [](const Json& e) { return e["downloadedBytes"].get<std::uint64_t>() > 0; }));
  FakeEngine engine;
  ASSERT_TRUE(manager_->delete_local_model("cat-b", engine.hooks()).ok());
  auto last = sink_.wait_final("cat-b");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["status"], "cancelled");
  ASSERT_TRUE(manager_->wait_idle(10s));
  EXPECT_FALSE(fs::exists(models_dir_ / "beta.gguf.part"));
  EXPECT_FALSE(fs::exists(models_dir_ / "beta.gguf"));
}

}  // namespace
}  // namespace tesmira::testing
