// The engine commands through the real binary's HTTP channel, with the scripted double
// and with the real build/llama-server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <future>

#include "common/text.h"
#include "common/trouble.h"
#include "support/app_process.h"
#include "support/fake_llama.h"
#include "support/needs.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> statuses(const AppProcess& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named("engine-status")) out.push_back(e.data["status"].get<std::string>());
  return out;
}

pid_t parent_pid(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // ") S PPID ..."
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

void set_models_dir(AppProcess& app, const fs::path& models) {
  auto current = app.invoke("get_settings");
  ASSERT_EQ(current.status, 200) << current.raw;
  Json s = current.body;
  s["modelsDir"] = models.native();
  auto updated = app.invoke("update_settings", Json{{"newSettings", s}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
}

bool wait_none_matching(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!processes_matching(needle).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class EngineOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = dir_ / "models";
    fs::create_directories(models_);
  }
  void TearDown() override {
    EXPECT_TRUE(wait_none_matching(dir_.path().native())) << "a server was left running";
  }
  TempDir dir_;
  fs::path models_;
};

TEST_F(EngineOverHttp, ScriptedServerLoadsKeepsAndUnloads) {
  const fs::path binary =
      install_app_with_fake_server(dir_ / "app", Json{{"dump", (dir_ / "dump.json").native()}});
  write_text(models_ / "Mi-Modelo.gguf", "GGUF\3\0\0\0");
  AppProcess::Options o;
  o.data_dir = dir_ / "data";
  o.binary = binary;
  AppProcess app(o);
  set_models_dir(app, models_);

  auto status = app.invoke("get_engine_status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(
      to_compact(status.body),
      R"({"status":"unloaded","loadedModelId":null,"loadedModelName":null,"port":null,"errorMessage":null,"reason":null,"device":null,"notice":null,"contextLength":null,"trainedContextLength":null,"servingOtherApp":false,"machines":null})");

  auto loaded = app.invoke("load_model", Json{{"modelId", "local:Mi-Modelo.gguf"}});
  ASSERT_EQ(loaded.status, 200) << loaded.raw;
  ASSERT_TRUE(loaded.body["port"].is_number_integer());
  const Json ready = {{"status", "ready"},
                      {"loadedModelId", "local:Mi-Modelo.gguf"},
                      {"loadedModelName", "Mi Modelo"},
                      {"port", loaded.body["port"]},
                      {"errorMessage", nullptr},
                      {"reason", nullptr},
                      {"device", nullptr},
                      {"notice", nullptr},
                      {"contextLength", nullptr},
                      {"trainedContextLength", nullptr},
                      {"servingOtherApp", false},
                      {"machines", nullptr}};
  EXPECT_EQ(to_compact(loaded.body), to_compact(ready));
  EXPECT_EQ(statuses(app), (std::vector<std::string>{"loading", "ready"}));
  EXPECT_EQ(app.events_named("engine-status")[0].data["port"], loaded.body["port"]);
  const auto dump = wait_json_file(dir_ / "dump.json");
  ASSERT_TRUE(dump);
  // The server is the application's child, in a group of its own.
  EXPECT_EQ(parent_pid((*dump)["pid"].get<pid_t>()), app.pid());
  EXPECT_EQ((*dump)["pgid"], (*dump)["pid"]);

  auto again = app.invoke("load_model", Json{{"modelId", "local:Mi-Modelo.gguf"}});
  EXPECT_EQ(to_compact(again.body), to_compact(ready));
  EXPECT_EQ(statuses(app).size(), 2u) << "the model was ready: no restart, no event";

  auto stop = app.invoke("stop_generation");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, Json(false));

  auto unloaded = app.invoke("unload_model");
  ASSERT_EQ(unloaded.status, 200);
  const std::string manual =
      R"({"status":"unloaded","loadedModelId":null,"loadedModelName":null,"port":null,"errorMessage":null,"reason":"manual","device":null,"notice":null,"contextLength":null,"trainedContextLength":null,"servingOtherApp":false,"machines":null})";
  EXPECT_EQ(to_compact(unloaded.body), manual);
  EXPECT_EQ(to_compact(app.events_named("engine-status").back().data), manual);
  EXPECT_TRUE(wait_process_gone((*dump)["pid"].get<pid_t>()));
}

TEST_F(EngineOverHttp, FailureTextsReachThePage) {
  const fs::path binary = install_app_with_fake_server(dir_ / "app", Json::object());
  write_text(models_ / "m.gguf", "GGUF\3\0\0\0");
  struct Case {
    std::string name;
    std::string behaviour;
    std::string model_id;
    std::string error;
    bool loading;  // whether the load got as far as starting the server
  };
  const std::vector<Case> cases = {
      {"placeholder", "placeholder", "local:m.gguf",
       "Aún está colocado el archivo marcador de la Fase 1. Completa el Paso 1 de la Fase 2 para instalar el "
       "binario "
       "real de llama-server.",
       true},
      {"error line", "error_exit", "local:m.gguf", sentence(Trouble::OutOfMemory), true},
      {"bad local id", "", "local:../m.gguf", "Ruta de modelo local no válida.", false},
      {"unknown id", "", "nada", "No se encontró ningún modelo con identificador 'nada'.", false},
      {"missing file", "", "local:falta.gguf",
       "El archivo del modelo no se encuentra en '" + (models_ / "falta.gguf").native() +
           "'. Descárgalo primero.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProcess::Options o;
    o.data_dir = dir_ / ("data-" + c.name);
    o.binary = binary;
    o.env = {{"FAKE_LLAMA_BEHAVIOUR", c.behaviour}};
    AppProcess app(o);
    set_models_dir(app, models_);
    auto r = app.invoke("load_model", Json{{"modelId", c.model_id}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Json(c.error));
    EXPECT_EQ(statuses(app),
              c.loading ? (std::vector<std::string>{"loading", "error"}) : std::vector<std::string>{});
    if (c.loading) {
      EXPECT_EQ(app.events_named("engine-status").back().data["errorMessage"], c.error);
    }
  }
}

TEST_F(EngineOverHttp, ExitKillsTheServerAndItsGroup) {
  const fs::path binary = install_app_with_fake_server(
      dir_ / "app",
      Json{{"dump", (dir_ / "dump.json").native()}, {"grandchild", true}, {"ignore_sigterm", true}});
  write_text(models_ / "m.gguf", "GGUF\3\0\0\0");
  AppProcess::Options o;
  o.data_dir = dir_ / "data";
  o.binary = binary;
  AppProcess app(o);
  set_models_dir(app, models_);
  ASSERT_EQ(app.invoke("load_model", Json{{"modelId", "local:m.gguf"}}).status, 200);
  const auto dump = wait_json_file(dir_ / "dump.json");
  ASSERT_TRUE(dump);

  EXPECT_EQ(app.stop(SIGTERM), 0);
  EXPECT_TRUE(wait_process_gone((*dump)["pid"].get<pid_t>()));
  EXPECT_TRUE(wait_process_gone((*dump)["grandchild_pid"].get<pid_t>()));
}

// Whatever kills the app, its server goes with it: SIGKILL leaves no shutdown action.
TEST_F(EngineOverHttp, AKilledAppTakesItsServerWithIt) {
  enum class Moment { Loading, Loaded, Generating };
  struct Case {
    std::string name;
    Moment moment;
    Json script;
  };
  const std::vector<Case> cases = {
      {"loading", Moment::Loading, Json{{"never_ready", true}}},
      {"loaded", Moment::Loaded, Json::object()},
      {"generating", Moment::Generating, Json{{"chat", {{"pieces", 100000}, {"delay_ms", 20}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Json script = c.script;
    script["dump"] = (dir / "dump.json").native();
    fs::create_directories(dir / "models");
    write_text(dir / "models" / "m.gguf", "GGUF\3\0\0\0");
    AppProcess::Options o;
    o.data_dir = dir / "data";
    o.binary = install_app_with_fake_server(dir / "app", script);
    AppProcess app(o);
    set_models_dir(app, dir / "models");
    std::future<InvokeResult> pending;
    if (c.moment == Moment::Loading) {
      pending = std::async(std::launch::async, [&] {
        return app.invoke("load_model", Json{{"modelId", "local:m.gguf"}}, 20s);
      });
    } else {
      ASSERT_EQ(app.invoke("load_model", Json{{"modelId", "local:m.gguf"}}).status, 200);
    }
    if (c.moment == Moment::Generating) {
      const std::string chat = app.invoke("create_chat", Json::object()).body["id"].get<std::string>();
      pending = std::async(std::launch::async, [&] {
        return app.invoke("send_chat_message",
                          Json{{"chatId", chat}, {"content", "hola"}, {"modelId", "local:m.gguf"}}, 20s);
      });
      ASSERT_TRUE(app.wait_event([](const ReceivedEvent& e) { return e.name == "chat-stream"; }, 10s));
    }
    const auto dump = wait_json_file(dir / "dump.json");
    ASSERT_TRUE(dump);
    const pid_t server = (*dump)["pid"].get<pid_t>();
    ASSERT_TRUE(process_alive(server));

    app.stop(SIGKILL);
    EXPECT_TRUE(wait_process_gone(server, 2s)) << "the server outlived the app";
    if (pending.valid()) pending.wait();
  }
}

TEST_F(EngineOverHttp, RealServerLoadsTheTestModel) {
  if (auto missing = real_llama_server_missing()) TESMIRA_NEEDS(*missing);
  fs::copy_file(test_model_path(), models_ / "stories260K.gguf");
  fs::copy_file(test_model_path(), models_ / "cuentos_b.gguf");
  AppProcess app(dir_ / "data");
  set_models_dir(app, models_);

  auto first = app.invoke("load_model", Json{{"modelId", "local:stories260K.gguf"}});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["status"], "ready");
  EXPECT_EQ(first.body["loadedModelName"], "stories260K");
  EXPECT_EQ(statuses(app), (std::vector<std::string>{"loading", "ready"}));
  EXPECT_EQ(app.invoke("get_engine_status").body, first.body);
  const std::string first_model = (models_ / "stories260K.gguf").native();
  EXPECT_EQ(processes_matching(first_model).size(), 1u);

  // A second model stops the first.
  auto second = app.invoke("load_model", Json{{"modelId", "local:cuentos_b.gguf"}});
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.body["loadedModelName"], "cuentos b");
  EXPECT_TRUE(wait_none_matching(first_model));
  EXPECT_EQ(statuses(app), (std::vector<std::string>{"loading", "ready", "loading", "ready"}));

  auto unloaded = app.invoke("unload_model");
  ASSERT_EQ(unloaded.status, 200);
  EXPECT_EQ(unloaded.body["status"], "unloaded");
  EXPECT_EQ(unloaded.body["reason"], "manual");
  EXPECT_TRUE(wait_none_matching(models_.native()));
}

TEST_F(EngineOverHttp, RealServerRefusesABrokenModelAtOnce) {
  if (auto missing = real_llama_server_missing()) TESMIRA_NEEDS(*missing);
  write_text(models_ / "roto.gguf", std::string("GGUF\3\0\0\0", 8) + "not a model");
  AppProcess app(dir_ / "data");
  set_models_dir(app, models_);

  // The server's exit ends the readiness wait; its output names the failure.
  const auto started = std::chrono::steady_clock::now();
  auto r = app.invoke("load_model", Json{{"modelId", "local:roto.gguf"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body.get<std::string>(), sentence(Trouble::NotAModel));
  EXPECT_EQ(statuses(app), (std::vector<std::string>{"loading", "error"}));
}

TEST_F(EngineOverHttp, AFailedLoadLeavesTheWorkingModelLoaded) {
  if (auto missing = real_llama_server_missing()) GTEST_SKIP() << *missing;
  fs::copy_file(test_model_path(), models_ / "stories.gguf");
  write_text(models_ / "roto.gguf", std::string("GGUF\3\0\0\0", 8) + "not a model");
  AppProcess app(dir_ / "data");
  set_models_dir(app, models_);
  Json s = app.invoke("get_settings").body;
  s["contextLength"] = 512;
  ASSERT_EQ(app.invoke("update_settings", Json{{"newSettings", s}}).status, 200);
  ASSERT_EQ(app.invoke("load_model", Json{{"modelId", "local:stories.gguf"}}).status, 200);

  auto r = app.invoke("load_model", Json{{"modelId", "local:roto.gguf"}});
  ASSERT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body.get<std::string>(), sentence(Trouble::NotAModel));
  const Json status = app.invoke("get_engine_status").body;
  EXPECT_EQ(status["status"], Json("ready"));
  EXPECT_EQ(status["loadedModelId"], Json("local:stories.gguf"));
  const std::string chat = app.invoke("create_chat", Json::object()).body["id"].get<std::string>();
  auto turn =
      app.invoke("send_chat_message", Json{{"chatId", chat}, {"content", "The dog"}, {"modelId", nullptr}});
  ASSERT_EQ(turn.status, 200) << turn.raw;
  EXPECT_TRUE(turn.body["assistantMessage"].is_object());
}

}  // namespace
}  // namespace tesmira::testing
