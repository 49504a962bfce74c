#include <gtest/gtest.h>

#include <httplib.h>
#include "common/trouble.h"

#include <atomic>
#include <thread>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "support/app_process.h"

namespace tesmira::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ResolveModelPath, LocalFilesAndTheirDisplayNames) {
  const fs::path models = "/datos/modelos";
  struct Case {
    std::string id;
    std::string name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"local:Mi-Modelo_b.gguf", "Mi Modelo b", "Mi-Modelo_b.gguf"},
      {"local:phi.GGUF", "phi", "phi.GGUF"},
      {"local:doble.gguf.gguf", "doble", "doble.gguf.gguf"},
      {"local:mezcla.GGUF.gguf", "mezcla", "mezcla.GGUF.gguf"},
      {"local:al-revés.gguf.GGUF", "al revés.gguf", "al-revés.gguf.GGUF"},
      {"local:sin extensión", "sin extensión", "sin extensión"},
      {"local:.gguf", "", ".gguf"},
      {"local:a.b-c_d.gguf", "a.b c d", "a.b-c_d.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = resolve_model_path(catalog::CatalogSources{}, models, c.id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->path, models / c.file);
  }
}

TEST(ResolveModelPath, CatalogEntriesAndUnknownIds) {
  testing::TempDir dir;
  const catalog::CatalogSources sources{dir / "data", dir / "res"};
  auto entries = catalog::load_catalog(sources, catalog::CatalogUse::Models);
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_FALSE(entries->empty());
  for (const auto& e : *entries) {
    SCOPED_TRACE(e.id);
    auto r = resolve_model_path(sources, "/m", e.id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, e.name);
    EXPECT_EQ(r->path, fs::path("/m") / e.filename);
  }
  for (const std::string id : {"no-existe", "", "LOCAL:a.gguf", " local:a.gguf"}) {
    SCOPED_TRACE(id);
    auto r = resolve_model_path(sources, "/m", id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No se encontró ningún modelo con identificador '" + id + "'.");
  }
}

TEST(LibraryFolders, OrderPresenceAndDuplicates) {
  testing::TempDir dir;
  const fs::path with_libs = dir / "con";
  fs::create_directories(with_libs / "resources" / "llama-libs");
  const fs::path without_libs = dir / "sin";
  fs::create_directories(without_libs);
  const fs::path dev = dir / "dev-libs";
  fs::create_directories(dev);
  const std::string bundled = (with_libs / "resources" / "llama-libs").native();
  struct Case {
    std::string name;
    std::optional<fs::path> resource_dir, exe_dir;
    fs::path dev_dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all three", with_libs, fs::path("/opt/app"), dev, bundled + ":/opt/app:" + dev.native()},
      {"no bundled folder", without_libs, fs::path("/opt/app"), dev, "/opt/app:" + dev.native()},
      {"no resource folder", std::nullopt, fs::path("/opt/app"), dev, "/opt/app:" + dev.native()},
      {"executable folder is not checked", std::nullopt, fs::path("/no/existe"), fs::path(), "/no/existe"},
      {"missing development folder", with_libs, fs::path("/opt/app"), dir / "nada", bundled + ":/opt/app"},
      {"development folder already listed", with_libs, std::nullopt, with_libs / "resources" / "llama-libs",
       bundled},
      {"nothing known", std::nullopt, std::nullopt, fs::path(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(library_folder_list(c.resource_dir, c.exe_dir, c.dev_dir), c.expected);
  }
}

TEST(FreeLocalPort, IsFreeOnLoopback) {
  auto port = find_free_local_port();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_GT(*port, 0);
  httplib::Server svr;
  EXPECT_TRUE(svr.bind_to_port("127.0.0.1", *port)) << "the reserved port is released again";
}

TEST(PingHealth, OnlyA2xxAnswerCounts) {
  std::atomic<int> status{200};
  std::atomic<int> delay_ms{0};
  httplib::Server svr;
  svr.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    res.status = status;
    if (status != 204) res.set_content("{}", "application/json");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { svr.listen_after_bind(); });
  auto http = HttpClient::create({});
  ASSERT_TRUE(http.ok());
  struct Case {
    int status;
    int delay_ms;
    bool ready;
  };
  for (const Case& c : std::vector<Case>{{200, 0, true},
                                         {204, 0, true},
                                         {299, 0, true},
                                         {300, 0, false},
                                         {404, 0, false},
                                         {503, 0, false},
                                         {200, 800, false}}) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + std::to_string(c.delay_ms) + " ms");
    status = c.status;
    delay_ms = c.delay_ms;
    EXPECT_EQ(ping_health(**http, static_cast<std::uint16_t>(port), 300ms), c.ready);
  }
  svr.stop();
  serving.join();
  EXPECT_FALSE(ping_health(**http, static_cast<std::uint16_t>(port), 300ms)) << "refused";
}

TEST(LogHint, NewestProblemLineElseNewestLine) {
  struct Case {
    std::string name;
    std::deque<std::string> lines;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"no marks", {"uno", "dos"}, "dos"},
      {"newest matching wins", {"error: a", "Failed: b", "listo"}, "Failed: b"},
      {"stored form, not lower-cased", {"DYLD: Library not loaded", "fin"}, "DYLD: Library not loaded"},
      {"gguf mark", {"gguf_init: bad magic", "adiós"}, "gguf_init: bad magic"},
      {"placeholder mark", {"Placeholder here", "x"}, "Placeholder here"},
      {"mark inside a word", {"terrorific", "z"}, "terrorific"},
      // Warnings never name the problem, as the newest line nor by a mark.
      {"newest line a warning",
       {"main: loading model", "warning: no usable GPU found, --gpu-layers option will be ignored",
        "warning: consult docs/build.md for compilation instructions"},
       "main: loading model"},
      {"warning with a mark",
       {"error: bad magic", "0.00.001.100 W failed to mlock buffer"},
       "error: bad magic"},
      {"only warnings", {"warning: consult docs/build.md for compilation instructions"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_log_hint(c.lines), c.hint);
  }
}

TEST(LogHint, MessageOfALoadThatNeverBecameReady) {
  struct Case {
    std::deque<std::string> lines;
    bool exited;
    std::string message;
  };
  const std::string placeholder =
      "Aún está colocado el archivo marcador de la Fase 1. Completa el Paso 1 de la Fase 2 para instalar el "
      "binario real de llama-server.";
  const std::deque<std::string> no_gpu = {"warning: no usable GPU found, --gpu-layers option will be ignored",
                                          "warning: consult docs/build.md for compilation instructions"};
  const std::vector<Case> cases = {
      {{"llama-server placeholder"}, true, placeholder},
      {{"echo llama-server placeholder v2"}, true, placeholder},
      // The server's last words choose the sentence; they never reach the page.
      {{"llama_model_load: error loading model: out of memory"}, true, sentence(Trouble::OutOfMemory)},
      {{"E gguf_init_from_reader: invalid magic characters: 'abcd', expected 'GGUF'",
        "E llama_model_load: error loading model: llama_model_loader: failed to load model from /m.gguf",
        "E srv llama_server: exiting due to model loading error"},
       true,
       sentence(Trouble::NotAModel)},
      {{"E gguf_init_from_file: failed to open GGUF file '/m.gguf' (Permission denied)"},
       true,
       sentence(Trouble::ModelUnreadable)},
      {{"cargando pesos"}, true, sentence(Trouble::LoadFailed)},
      {{}, true, sentence(Trouble::LoadFailed)},
      // Still running when the wait ended, with no error said: it was not ready in time.
      {{"cargando pesos"}, false, sentence(Trouble::NotReadyInTime)},
      {no_gpu, false, sentence(Trouble::NotReadyInTime)},
      {{}, false, sentence(Trouble::NotReadyInTime)},
      {{"0.00.001.100 E srv load_model: something else broke"}, false, sentence(Trouble::LoadFailed)},
      // A warning that reads like memory trouble is not the reason.
      {{"warning: failed to mlock 1048576-byte buffer: Cannot allocate memory", "cargando pesos"},
       true,
       sentence(Trouble::LoadFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.lines.empty() ? "" : c.lines.back()) + (c.exited ? " (exited)" : " (still running)"));
    EXPECT_EQ(not_ready_message(c.lines, c.exited), c.message);
  }
}

TEST(StatusSnapshot, JsonKeysInOrder) {
  EngineStatusSnapshot s;
  EXPECT_EQ(
      to_compact(to_json(s)),
      R"({"status":"unloaded","loadedModelId":null,"loadedModelName":null,"port":null,"errorMessage":null,"reason":null,"device":null,"notice":null,"contextLength":null,"trainedContextLength":null,"servingOtherApp":false,"machines":null})");
  s = EngineStatusSnapshot{EngineStateKind::Generating,
                           "local:a.gguf",
                           "a",
                           50123,
                           std::nullopt,
                           "manual",
                           "Radeon",
                           kGpuFallbackNotice,
                           512,
                           2048,
                           true,
                           3};
  EXPECT_EQ(
      to_compact(to_json(s)),
      std::string(
          R"({"status":"generating","loadedModelId":"local:a.gguf","loadedModelName":"a","port":50123,"errorMessage":null,"reason":"manual","device":"Radeon","notice":")") +
          kGpuFallbackNotice +
          "\",\"contextLength\":512,\"trainedContextLength\":2048,\"servingOtherApp\":true,\"machines\":3}");
}

}  // namespace
}  // namespace tesmira::engine
