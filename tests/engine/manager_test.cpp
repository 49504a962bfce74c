#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <future>
#include <thread>

#include "catalog/catalog.h"
#include "common/fd.h"
#include "common/trouble.h"
#include "engine/server_api.h"
#include "engine_fixture.h"
#include "support/rpc_machines.h"

namespace tesmira::engine::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNoOutput = sentence(Trouble::LoadFailed);
const std::string kPlaceholder =
    "Aún está colocado el archivo marcador de la Fase 1. Completa el Paso 1 de la Fase 2 para instalar el "
    "binario "
    "real de llama-server.";
const std::string kGguf("GGUF\3\0\0\0fake", 12);

Json snapshot_json(const std::string& status, const Json& id, const Json& name, const Json& port,
                   const Json& error = nullptr, const Json& reason = nullptr, const Json& device = nullptr,
                   const Json& notice = nullptr) {
  return Json{{"status", status},         {"loadedModelId", id},
              {"loadedModelName", name},  {"port", port},
              {"errorMessage", error},    {"reason", reason},
              {"device", device},         {"notice", notice},
              {"contextLength", nullptr}, {"trainedContextLength", nullptr},
              {"servingOtherApp", false}, {"machines", nullptr}};
}

Json error_json(const std::string& message) {
  return snapshot_json("error", nullptr, nullptr, nullptr, message);
}

// A port that a listening socket holds (without SO_REUSEPORT, so nobody else can bind it).
class PortHolder {
 public:
  PortHolder() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(EngineTest, LoadReachesReadyRemembersTheModelAndAnnouncesBothSteps) {
  auto& engine = start(fake());
  const std::string id = add_model("Mi-Modelo_b.gguf");
  auto r = engine.load_model_internal(id);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->port.has_value());

  const Json ready = snapshot_json("ready", id, "Mi Modelo b", *r->port);
  EXPECT_EQ(to_compact(to_json(*r)), to_compact(ready));
  EXPECT_EQ(to_compact(to_json(engine.snapshot())), to_compact(ready));
  const auto events = events_.payloads("engine-status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_compact(events[0]), to_compact(snapshot_json("loading", id, "Mi Modelo b", *r->port)));
  EXPECT_EQ(to_compact(events[1]), to_compact(ready));

  // The chosen model becomes the active one, in memory and in settings.json.
  const auto now = settings_.copy();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->active_model_id, id);
  EXPECT_EQ(testing::read_text(settings::settings_path(dir_ / "data")), settings::settings_file_text(*now));
  EXPECT_EQ(engine.current_loaded_model_id(), id);
  EXPECT_EQ(engine.ready_port_for_model(id), r->port);
  EXPECT_EQ(engine.ready_port_for_model("local:otro.gguf"), std::nullopt);
}

TEST_F(EngineTest, OutcomesOfTheScriptedServer) {
  struct Case {
    std::string name;
    Json script;
    std::string behaviour;
    std::string model_bytes;
    std::optional<std::string> error;  // none: ready
  };
  const std::vector<Case> cases = {
      {"ready at once", Json::object(), "", kGguf, std::nullopt},
      {"slow readiness", Json::object(), "slow_ready:400", kGguf, std::nullopt},
      {"placeholder output then exit", Json::object(), "placeholder", kGguf, kPlaceholder},
      {"error line then exit", Json::object(), "error_exit", kGguf, sentence(Trouble::OutOfMemory)},
      {"newest of several matching lines",
       Json{{"lines", {"Error: primero", "FAILED: segundo", "cerrando"}}, {"exit_code", 1}}, "", kGguf,
       kNoOutput},
      {"placeholder in another case is only a hint",
       Json{{"lines", {"LLAMA-SERVER PLACEHOLDER"}}, {"exit_code", 1}}, "", kGguf, kNoOutput},
      {"lines without marks give the newest", Json{{"lines", {"uno", "dos"}}, {"exit_code", 0}}, "", kGguf,
       kNoOutput},
      // Still running when the wait ends, having said no error: not ready in time.
      {"never ready, with output",
       Json{{"quiet", true}, {"never_ready", true}, {"lines", {"cargando pesos"}}}, "", kGguf,
       sentence(Trouble::NotReadyInTime)},
      {"never ready, without output", Json{{"quiet", true}, {"never_ready", true}}, "", kGguf,
       sentence(Trouble::NotReadyInTime)},
      {"never ready, having said an error",
       Json{{"quiet", true}, {"never_ready", true}, {"lines", {"E srv load: something broke"}}}, "", kGguf,
       kNoOutput},
      {"exits without a word", Json{{"quiet", true}, {"exit_code", 0}}, "", kGguf, kNoOutput},
      {"model file that is not a GGUF", Json::object(), "", "PK\3\4 no es un modelo",
       sentence(Trouble::NotAModel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto& engine = start(fake(c.script, c.behaviour));
    const std::string id = add_model("modelo.gguf", c.model_bytes);
    auto r = engine.load_model_internal(id);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->status, EngineStateKind::Ready);
      EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "ready"}));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.error);
    EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "error"}));
    EXPECT_EQ(to_compact(events_.payloads("engine-status").back()), to_compact(error_json(*c.error)));
    EXPECT_EQ(to_compact(to_json(engine.snapshot())), to_compact(error_json(*c.error)));
    EXPECT_FALSE(server_pid().has_value());
  }
}

TEST_F(EngineTest, ServerThatCannotBeStarted) {
  const fs::path not_executable = dir_ / "llama-server-sin-permiso";
  testing::write_text(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  struct Case {
    std::string name;
    fs::path program;
    std::string error;
  };
  // What the system said goes to the log; the page gets the one sentence.
  const std::string cannot_start = sentence(Trouble::ServerNotStarted);
  const std::vector<Case> cases = {
      {"missing", dir_ / "no-existe" / "llama-server", cannot_start},
      {"not executable", not_executable, cannot_start},
      {"a directory", dir_.path(), cannot_start},
      {"unknown", fs::path(), cannot_start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto& engine = start(c.program);
    auto r = engine.load_model_internal(add_model("m.gguf"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "error"}));
    EXPECT_EQ(to_compact(to_json(engine.snapshot())), to_compact(error_json(c.error)));
  }
}

TEST_F(EngineTest, FailuresBeforeLoadingEmitNothing) {
  fs::create_directories(models_ / "carpeta.gguf");
  auto& engine = start(fake());
  auto entries = catalog::load_catalog(catalog::CatalogSources{dir_ / "data", dir_ / "resources-root"},
                                       catalog::CatalogUse::Models);
  ASSERT_TRUE(entries.ok() && !entries->empty());
  const auto& entry = entries->front();
  struct Case {
    std::string name;
    std::string id;
    std::string error;
  };
  const std::string bad_local = "Ruta de modelo local no válida.";
  const std::vector<Case> cases = {
      {"parent folder", "local:../secreto.gguf", bad_local},
      {"dots inside the name", "local:a..b.gguf", bad_local},
      {"sub-folder", "local:sub/m.gguf", bad_local},
      {"absolute path", "local:/etc/passwd", bad_local},
      {"empty name", "local:", bad_local},
      {"NUL byte", std::string("local:m.gguf\0.txt", 17), bad_local},
      {"unknown catalog id", "modelo-inexistente",
       "No se encontró ningún modelo con identificador 'modelo-inexistente'."},
      {"missing local file", "local:falta.gguf",
       "El archivo del modelo no se encuentra en '" + (models_ / "falta.gguf").native() +
           "'. Descárgalo primero."},
      {"directory instead of a file", "local:carpeta.gguf",
       "El archivo del modelo no se encuentra en '" + (models_ / "carpeta.gguf").native() +
           "'. Descárgalo primero."},
      {"catalog model not downloaded", entry.id,
       "El archivo del modelo no se encuentra en '" + (models_ / entry.filename).native() +
           "'. Descárgalo primero."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine.load_model_internal(c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(events_.payloads("engine-status").empty());
    EXPECT_EQ(engine.snapshot().status, EngineStateKind::Unloaded);
  }
}

TEST_F(EngineTest, AFailedLoadKeepsTheWorkingModel) {
  auto& engine = start(fake(Json{{"dump", (dir_ / "dump.json").native()}}));
  const std::string a = add_model("a.gguf");
  ASSERT_TRUE(engine.load_model_internal(a).ok());
  const auto dump = testing::wait_json_file(dir_ / "dump.json");
  ASSERT_TRUE(dump);
  events_.clear();

  // A missing file is found out before the running server is touched.
  auto missing = engine.load_model_internal("local:falta.gguf");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(events_.payloads("engine-status").empty());
  EXPECT_TRUE(testing::process_alive((*dump)["pid"].get<pid_t>()));
  EXPECT_EQ(engine.snapshot().status, EngineStateKind::Ready);
  EXPECT_EQ(engine.snapshot().loaded_model_id, a);

  // A server that cannot load its model: the working one is started again.
  auto broken = engine.load_model_internal(add_model("roto.gguf", "PK\3\4 no es un modelo"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), sentence(Trouble::NotAModel));
  const auto s = engine.snapshot();
  EXPECT_EQ(s.status, EngineStateKind::Ready);
  EXPECT_EQ(s.loaded_model_id, a);
  ASSERT_TRUE(s.port);
  EXPECT_TRUE(ping_health(EngineTestSeam::http(engine), *s.port, std::chrono::seconds(2)));
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "error", "loading", "ready"}));
}

TEST_F(EngineTest, BrokenSettingsLockAndFailedPortReservation) {
  {
    EngineConfig config;
    config.reserve_port = [] {
      return Result<std::uint16_t>(err("No se pudo reservar un puerto local libre: sin puertos"));
    };
    auto& engine = start(fake(), std::move(config));
    auto r = engine.load_model_internal(add_model("m.gguf"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No se pudo reservar un puerto local libre: sin puertos");
  }
  settings_.break_for_test();
  auto& engine = start(fake());
  auto r = engine.load_model_internal("local:m.gguf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error al leer las preferencias del motor.");
  EXPECT_TRUE(events_.payloads("engine-status").empty());
}

TEST_F(EngineTest, ServerGetsItsArgumentsAndEnvironment) {
  const fs::path resource_root = dir_ / "res";
  const fs::path bundled_libs = resource_root / "resources" / "llama-libs";
  fs::create_directories(bundled_libs);
  std::string libs = bundled_libs.native() + ":" + platform::executable_dir()->native();
  const fs::path dev_libs = testing::source_dir() / "resources" / "llama-libs";
  if (fs::is_directory(dev_libs)) libs += ":" + dev_libs.native();

  // Machines of a split that answer as rpc-servers of our version.
  testing::RpcPeerDouble one(testing::RpcPeerDouble::kAnswers), two(testing::RpcPeerDouble::kAnswers);
  const std::vector<std::string> split = {one.entry(), two.entry()};
  struct Case {
    std::uint32_t context_length;
    std::string passed;
    settings::Acceleration acceleration = settings::Acceleration::Automatic;
    std::vector<std::string> machines = {};
  };
  for (const Case& c : std::vector<Case>{{100, "512"},
                                         {511, "512"},
                                         {512, "512"},
                                         {8192, "8192"},
                                         {4096, "4096", settings::Acceleration::ProcessorOnly},
                                         {2048, "2048", settings::Acceleration::Automatic, split},
                                         {1024, "1024", settings::Acceleration::ProcessorOnly, split}}) {
    SCOPED_TRACE(c.context_length);
    settings_.with([&](settings::AppSettings& s) {
      s.context_length = c.context_length;
      s.acceleration = c.acceleration;
      s.rpc_servers = c.machines;
    });
    const fs::path dump_path = dir_ / ("dump-" + c.passed + "-" + std::to_string(c.context_length) + ".json");
    EngineConfig config;
    config.resource_dir = resource_root;
    auto& engine = start(fake(Json{{"dump", dump_path.native()}}), std::move(config));
    const std::string id = add_model("m.gguf");
    auto r = engine.load_model_internal(id);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto dump = testing::wait_json_file(dump_path);
    ASSERT_TRUE(dump);

    // The alias is the model's public id: replies name it, not the file's path.
    Json argv = {"-m",     (models_ / "m.gguf").native(), "--alias", "m.gguf", "--host", "127.0.0.1",
                 "--port", std::to_string(*r->port)};
    if (!c.machines.empty()) argv.insert(argv.end(), {"--rpc", c.machines[0] + "," + c.machines[1]});
    if (c.acceleration == settings::Acceleration::Automatic)
      argv.insert(argv.end(), {"--fit", "on"});
    else if (!c.machines.empty())
      argv.insert(argv.end(), {"--device", "RPC0,RPC1", "--fit", "on"});
    else
      argv.insert(argv.end(), {"--device", "none", "-ngl", "0"});
    argv.insert(argv.end(), {"-c", c.passed, "-np", "1"});
    Json got = (*dump)["argv"];
    // Under ctest, LLAMA_ARG_THREADS is set and no count is passed; otherwise from 1 to
    // the performance cores less one, as many as are idle.
    if (!std::getenv("LLAMA_ARG_THREADS")) {
      ASSERT_GT(got.size(), argv.size() + 1);
      const std::string threads = got[argv.size() + 1].get<std::string>();
      const auto most = std::max<std::uint32_t>(hardware::detect_cpu_cores().performance - 1, 1);
      EXPECT_TRUE(threads.find_first_not_of("0123456789") == std::string::npos && std::stoul(threads) >= 1 &&
                  std::stoul(threads) <= most)
          << threads;
      argv.insert(argv.end(), {"-t", threads});
    }
    // The prompt cache's cap depends on this machine's memory.
    argv.push_back("--cache-ram");
    ASSERT_EQ(got.size(), argv.size() + 1) << got;
    const std::string cache = got.back().get<std::string>();
    EXPECT_EQ(cache.find_first_not_of("0123456789"), std::string::npos) << cache;
    EXPECT_LE(std::stoul(cache), 8192u);
    got.erase(got.size() - 1);
    EXPECT_EQ(got, argv);
    const Json& env = (*dump)["env"];
    if (platform::is_macos()) {
      EXPECT_EQ(env["DYLD_LIBRARY_PATH"], libs);
      EXPECT_EQ(env["DYLD_FALLBACK_LIBRARY_PATH"], libs);
    } else {
      EXPECT_EQ(env["LD_LIBRARY_PATH"], libs);
      EXPECT_EQ(env["DYLD_LIBRARY_PATH"], nullptr);
    }
    const std::string key = env["LLAMA_API_KEY"].is_string() ? env["LLAMA_API_KEY"].get<std::string>() : "";
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(EngineTestSeam::api_key(engine), key);
    // Its own process group; only the standard descriptors came along.
    EXPECT_EQ((*dump)["pgid"], (*dump)["pid"]);
    EXPECT_EQ((*dump)["fds"], Json::array({0, 1, 2}));
    EXPECT_EQ(r->machines, c.machines.empty() ? std::nullopt : std::optional<std::uint32_t>(3));
  }
}

TEST_F(EngineTest, EachStartGetsAFreshKey) {
  auto& engine = start(fake());
  ASSERT_TRUE(engine.load_model_internal(add_model("a.gguf")).ok());
  const std::string first = EngineTestSeam::api_key(engine).value_or("");
  ASSERT_TRUE(engine.load_model_internal(add_model("b.gguf")).ok());
  const std::string second = EngineTestSeam::api_key(engine).value_or("");
  EXPECT_NE(first, second);
  engine.unload_internal("manual");
  EXPECT_EQ(EngineTestSeam::api_key(engine), std::string());
}

TEST_F(EngineTest, ChatEndpointTakesOnlyTheServersKey) {
  const fs::path log = dir_ / "requests.jsonl";
  auto& engine = start(fake(Json{{"request_log", log.native()}}));
  auto r = engine.load_model_internal(add_model("m.gguf"));
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string key = EngineTestSeam::api_key(engine).value_or("");
  EXPECT_TRUE(ping_health(EngineTestSeam::http(engine), *r->port, 2s)) << "/health needs no key";

  struct Case {
    std::string name;
    std::string key;
    long status;
  };
  for (const auto& c :
       std::vector<Case>{{"the server's key", key, 200}, {"another key", "0123", 401}, {"no key", "", 401}}) {
    SCOPED_TRACE(c.name);
    HttpRequest req = server_api::chat_request(*r->port, c.key, {{"user", "hola"}}, 0.7f);
    long status = 0;
    std::string body;
    HttpHandlers h;
    h.on_response = [&](const HttpResponseHead& head) {
      status = head.status;
      return true;
    };
    h.on_body = [&](std::string_view b) {
      body.append(b);
      return true;
    };
    const HttpResult res = EngineTestSeam::http(engine).perform(req, h);
    EXPECT_EQ(res.outcome, HttpOutcome::Completed) << res.error;
    EXPECT_EQ(status, c.status);
    if (c.status == 200) {
      EXPECT_NE(body.find("data: [DONE]"), std::string::npos) << body;
    }
  }
  const std::string first = testing::read_text(log).substr(0, testing::read_text(log).find('\n'));
  const Json entry = Json::parse(first);
  EXPECT_EQ(entry["authorization"], "Bearer " + key);
  EXPECT_EQ(
      to_compact(entry["body"]),
      R"({"messages":[{"role":"user","content":"hola"}],"stream":true,"stream_options":{"include_usage":true},)"
      R"("temperature":0.699999988079071})");
}

TEST_F(EngineTest, ReadyModelIsKeptAndADeadServerIsRestarted) {
  auto& engine = start(fake());
  const std::string id = add_model("a.gguf");
  auto first = engine.load_model_internal(id);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto pid = server_pid();
  ASSERT_TRUE(pid);

  auto again = engine.load_model_internal(id);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(server_pid(), pid);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "ready"}))
      << "the fast path emits nothing";

  // Killed from outside: the watcher notices, and the next load starts a new server,
  // even though something else now answers /health on the old port.
  events_.clear();
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return EngineTestSeam::server_exited(engine).value_or(false); }));
  // The status says so without waiting for the next turn.
  EXPECT_TRUE(wait_until([&] { return !events_.statuses().empty(); }));
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"error"}));
  const auto dead = engine.snapshot();
  EXPECT_EQ(dead.status, EngineStateKind::Error);
  EXPECT_EQ(dead.error_message, sentence(Trouble::ServerExited));
  httplib::Server impostor;
  impostor.set_socket_options([](int sock) {  // the old server's connections linger in TIME_WAIT
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  impostor.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(impostor.bind_to_port("127.0.0.1", *first->port));
  std::thread serving([&] { impostor.listen_after_bind(); });
  events_.clear();
  auto restarted = engine.load_model_internal(id);
  impostor.stop();
  serving.join();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_NE(server_pid(), pid);
  EXPECT_NE(restarted->port, first->port);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "ready"}));
}

TEST_F(EngineTest, LoadingASecondModelStopsTheFirst) {
  auto& engine = start(fake(Json{{"dump", (dir_ / "dump.json").native()}}));
  ASSERT_TRUE(engine.load_model_internal(add_model("a.gguf")).ok());
  const auto dump = testing::wait_json_file(dir_ / "dump.json");
  ASSERT_TRUE(dump);
  events_.clear();

  const std::string b = add_model("b.gguf");
  auto r = engine.load_model_internal(b);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(testing::wait_process_gone((*dump)["pid"].get<pid_t>()));
  const auto events = events_.payloads("engine-status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_compact(events[0]), to_compact(snapshot_json("loading", b, "b", *r->port)));
  EXPECT_EQ(to_compact(events[1]), to_compact(snapshot_json("ready", b, "b", *r->port)));
}

TEST_F(EngineTest, UnloadAnswersAndEmitsItsReason) {
  struct Case {
    std::string name;
    std::string behaviour;  // "-": nothing is loaded first
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nothing loaded", "-", "manual"},
      {"ready server", "", "auto_inactivity"},
      {"after a failed load", "error_exit", "model_deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& engine = start(fake(Json::object(), c.behaviour == "-" ? "" : c.behaviour));
    if (c.behaviour != "-") (void)engine.load_model_internal(add_model("m.gguf"));
    events_.clear();
    const EngineStatusSnapshot s = engine.unload_internal(c.reason);
    const Json expected = snapshot_json("unloaded", nullptr, nullptr, nullptr, nullptr, c.reason);
    EXPECT_EQ(to_compact(to_json(s)), to_compact(expected));
    const auto events = events_.payloads("engine-status");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(to_compact(events[0]), to_compact(expected));
    EXPECT_FALSE(server_pid().has_value());
    EXPECT_EQ(engine.snapshot().reason, std::nullopt) << "only the unload's own snapshot carries the reason";
  }
}

TEST_F(EngineTest, NoProcessOfTheServersGroupOutlivesIt) {
  enum class Ending { Unload, ForceKill, DiesOnItsOwn };
  struct Case {
    std::string name;
    Ending ending;
    bool ignore_sigterm;
  };
  const std::vector<Case> cases = {
      {"unload", Ending::Unload, false},
      {"unload, SIGTERM ignored", Ending::Unload, true},
      {"force kill at exit", Ending::ForceKill, false},
      {"force kill, SIGTERM ignored", Ending::ForceKill, true},
      {"server dies on its own", Ending::DiesOnItsOwn, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dump_path = dir_ / ("dump-" + std::to_string(servers_) + ".json");
    Json script{{"dump", dump_path.native()}, {"grandchild", true}, {"ignore_sigterm", c.ignore_sigterm}};
    if (c.ending == Ending::DiesOnItsOwn) script["exit_after_ms"] = 800;
    auto& engine = start(fake(script));
    auto r = engine.load_model_internal(add_model("m.gguf"));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto dump = testing::wait_json_file(dump_path);
    ASSERT_TRUE(dump);
    const pid_t leader = (*dump)["pid"].get<pid_t>();
    const pid_t grandchild = (*dump)["grandchild_pid"].get<pid_t>();
    ASSERT_TRUE(testing::process_alive(grandchild));

    if (c.ending == Ending::Unload) engine.unload_internal("manual");
    if (c.ending == Ending::ForceKill) engine.force_kill_sync();
    EXPECT_TRUE(testing::wait_process_gone(leader));
    EXPECT_TRUE(testing::wait_process_gone(grandchild));
    if (c.ending != Ending::DiesOnItsOwn) {
      EXPECT_EQ(to_compact(to_json(engine.snapshot())),
                to_compact(snapshot_json("unloaded", nullptr, nullptr, nullptr)));
    }
  }
}

TEST_F(EngineTest, AGpuThatFailsWhileLoadingGivesWayToTheProcessorOnce) {
  const hardware::GpuInfo radeon{"AMD Radeon RX 7600", hardware::GpuKind::Discrete, 8ull << 30};
  struct Case {
    std::string name;
    std::string behaviour;
    settings::Acceleration acceleration;
    bool ready;
    std::vector<Json> devices;  // of each status event
    std::vector<Json> notices;
  };
  const Json gpu = radeon.name;
  const Json fallback = kGpuFallbackNotice;
  const std::vector<Case> cases = {
      {"the GPU loads", "", settings::Acceleration::Automatic, true, {gpu, gpu}, {nullptr, nullptr}},
      {"the GPU fails, the processor loads",
       "gpu_fails",
       settings::Acceleration::Automatic,
       true,
       {gpu, nullptr, nullptr},
       {nullptr, fallback, fallback}},
      {"both fail: the processor's error",
       "error_exit",
       settings::Acceleration::Automatic,
       false,
       {gpu, nullptr, nullptr},
       {nullptr, fallback, nullptr}},
      {"processor only: no GPU to fail",
       "gpu_fails",
       settings::Acceleration::ProcessorOnly,
       true,
       {nullptr, nullptr},
       {nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    settings_.with([&](settings::AppSettings& s) { s.acceleration = c.acceleration; });
    EngineConfig config;
    config.gpus = [&] { return std::vector<hardware::GpuInfo>{radeon}; };
    auto& engine = start(fake(Json::object(), c.behaviour), std::move(config));
    auto r = engine.load_model_internal(add_model("m.gguf"));
    ASSERT_EQ(r.ok(), c.ready) << (r.ok() ? "" : r.error());
    if (!c.ready) {
      EXPECT_EQ(r.error(), sentence(Trouble::OutOfMemory));
    }
    const auto payloads = events_.payloads("engine-status");
    std::vector<Json> devices, notices;
    for (const auto& p : payloads) {
      devices.push_back(p["device"]);
      notices.push_back(p["notice"]);
    }
    EXPECT_EQ(devices, c.devices);
    EXPECT_EQ(notices, c.notices);
  }
}

TEST_F(EngineTest, ForceKillKeepsTheErrorMessage) {
  auto& engine = start(fake(Json::object(), "error_exit"));
  ASSERT_FALSE(engine.load_model_internal(add_model("m.gguf")).ok());
  engine.force_kill_sync();
  const auto s = engine.snapshot();
  EXPECT_EQ(s.status, EngineStateKind::Unloaded);
  EXPECT_EQ(s.error_message, sentence(Trouble::OutOfMemory));
}

TEST_F(EngineTest, DiagnosticQueueKeepsTheNewest35TrimmedLines) {
  Json lines = Json::array();
  for (int i = 1; i <= 49; ++i) {
    lines.push_back("línea " + std::to_string(i));
    if (i % 10 == 0) lines.push_back(" \t ");
  }
  lines.push_back(Json{{"hex", "6d616cff"}});  // "mal" and an invalid byte
  lines.push_back("   línea 50  ");
  auto& engine = start(fake(Json{{"quiet", true}, {"lines", lines}, {"exit_code", 1}}));
  auto r = engine.load_model_internal(add_model("m.gguf"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoOutput);

  std::deque<std::string> expected;
  for (int i = 17; i <= 49; ++i) expected.push_back("línea " + std::to_string(i));
  expected.push_back("mal\xEF\xBF\xBD");
  expected.push_back("línea 50");
  EXPECT_EQ(EngineTestSeam::diagnostic_lines(engine), expected);
}

TEST_F(EngineTest, StopSignalReachesTheRunningTurn) {
  enum class Action { StopGeneration, Terminate, ForceKill };
  struct Case {
    std::string name;
    Action action;
    bool answer;
    bool sender_stays;
  };
  const std::vector<Case> cases = {
      {"stop_generation", Action::StopGeneration, true, true},
      {"graceful termination", Action::Terminate, false, false},
      {"force kill", Action::ForceKill, false, false},
  };
  auto& engine = start(fake());
  EXPECT_FALSE(engine.stop_generation_signal()) << "no turn runs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stop = std::make_shared<Watch<bool>>(false);
    EngineTestSeam::begin_turn(engine, stop);
    bool answer = false;
    if (c.action == Action::StopGeneration) answer = engine.stop_generation_signal();
    if (c.action == Action::Terminate) engine.terminate_child_gracefully();
    if (c.action == Action::ForceKill) engine.force_kill_sync();
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(stop->get());
    EXPECT_EQ(EngineTestSeam::has_stop_sender(engine), c.sender_stays);
    EngineTestSeam::end_turn(engine);
  }
}

TEST_F(EngineTest, BrokenEngineLock) {
  auto& engine = start(fake());
  EngineTestSeam::break_engine_lock(engine);
  const Json broken = error_json("Error de bloqueo interno del motor.");
  EXPECT_EQ(to_compact(to_json(engine.snapshot())), to_compact(broken));
  EXPECT_EQ(to_compact(to_json(engine.snapshot("manual"))), to_compact(broken));
  EXPECT_FALSE(engine.stop_generation_signal());
  EXPECT_EQ(engine.current_loaded_model_id(), std::nullopt);
  EXPECT_EQ(engine.extract_last_log_hint(), "");
  // A server that cannot be recorded is not left running (the fixture checks).
  auto r = engine.load_model_internal(add_model("m.gguf"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoOutput);
}

TEST_F(EngineTest, PortTakenBeforeTheServerBindsIsRetried) {
  PortHolder taken;
  int reservations = 0;
  {
    EngineConfig config;
    config.reserve_port = [&]() -> Result<std::uint16_t> {
      if (++reservations == 1) return taken.port();
      return find_free_local_port();
    };
    auto& engine = start(fake(), std::move(config));
    auto r = engine.load_model_internal(add_model("m.gguf"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(reservations, 2);
    EXPECT_NE(r->port, taken.port());
    EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "ready"}));
  }
  // Taken every time: the load gives up after three starts with the server's words.
  reservations = 0;
  events_.clear();
  EngineConfig config;
  config.reserve_port = [&]() -> Result<std::uint16_t> {
    ++reservations;
    return taken.port();
  };
  auto& engine = start(fake(), std::move(config));
  auto r = engine.load_model_internal("local:m.gguf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(reservations, 3);
  EXPECT_EQ(r.error(), kNoOutput);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "error"}));
}

TEST_F(EngineTest, LoadsAndUnloadsWaitForARunningLoad) {
  auto& engine = start(fake(Json::object(), "slow_ready:600"));
  const std::string id = add_model("m.gguf");
  auto first = std::async(std::launch::async, [&] { return engine.load_model_internal(id); });
  ASSERT_TRUE(wait_until([&] { return !events_.payloads("engine-status").empty(); }));
  // The snapshot does not wait for the load lock.
  const auto during = engine.snapshot();
  EXPECT_EQ(during.status, EngineStateKind::Loading);
  EXPECT_TRUE(during.port.has_value());
  EXPECT_EQ(engine.current_loaded_model_id(), id);

  auto second = engine.load_model_internal(id);  // waits, then takes the fast path
  auto first_result = first.get();
  ASSERT_TRUE(first_result.ok()) << first_result.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->port, first_result->port);
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"loading", "ready"}));

  // An unload asked for during a load runs after it.
  const std::string other = add_model("otro.gguf");
  auto load = std::async(std::launch::async, [&] { return engine.load_model_internal(other); });
  ASSERT_TRUE(wait_until([&] { return events_.payloads("engine-status").size() == 3; }));
  const auto unloaded = engine.unload_internal("manual");
  EXPECT_TRUE(load.get().ok());
  EXPECT_EQ(unloaded.status, EngineStateKind::Unloaded);
  EXPECT_EQ(events_.statuses(),
            (std::vector<std::string>{"loading", "ready", "loading", "ready", "unloaded"}));
}

TEST_F(EngineTest, ServerThatExitsEndsTheFullReadinessWait) {
  // Production waits (480 attempts, 250 ms apart: two minutes); the exit must end them.
  EngineConfig config;
  config.timings = EngineTimings{};
  config.timings.readiness_attempts = 481;  // not the default, so the fixture keeps it
  auto& engine = start(fake(Json::object(), "placeholder"), std::move(config));
  auto load = std::async(std::launch::async, [&] { return engine.load_model_internal(add_model("m.gguf")); });
  ASSERT_EQ(load.wait_for(30s), std::future_status::ready) << "the wait did not end with the server";
  auto r = load.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPlaceholder);
}

}  // namespace
}  // namespace tesmira::engine::test
