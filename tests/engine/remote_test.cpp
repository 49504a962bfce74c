// A model server on another machine, played on loopback by a second llama-server of this
// build with the test model, driven through the real binary.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "common/trouble.h"
#include "engine/engine.h"
#include "engine/test_seam.h"
#include "engine_fixture.h"
#include "support/app_process.h"
#include "support/needs.h"
#include "support/remote_server.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class RemoteServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = real_llama_server_missing()) TESMIRA_NEEDS(*why);
    fs::create_directories(dir_ / "models");
    fs::copy_file(test_model_path(), dir_ / "models" / "stories260K.gguf");
    app_ = std::make_unique<AppProcess>(dir_ / "data");
    Json s = app_->invoke("get_settings").body;
    s["modelsDir"] = (dir_ / "models").native();
    s["contextLength"] = 512;
    s["temperature"] = 0;
    s["acceleration"] = "processor";
    ASSERT_EQ(app_->invoke("update_settings", Json{{"newSettings", s}}).status, 200);
  }
  void TearDown() override {
    app_.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!processes_matching(dir_.path().native()).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(processes_matching(dir_.path().native()).empty()) << "a server was left running";
  }

  std::unique_ptr<RemoteLlama> remote(const std::string& key = "", std::uint32_t context = 512) {
    auto r = std::make_unique<RemoteLlama>(RemoteLlama::Options{remote_dir_.path(), key, context});
    EXPECT_TRUE(r->start()) << r->why();
    return r;
  }

  InvokeResult set_address(const std::string& url) {
    Json s = app_->invoke("get_settings").body;
    s["remoteServerUrl"] = url;
    return app_->invoke("update_settings", Json{{"newSettings", s}});
  }

  // The remote server's one model, as the picker lists it.
  std::string remote_model() {
    auto listed = app_->invoke("list_remote_models");
    EXPECT_EQ(listed.status, 200) << listed.raw;
    EXPECT_TRUE(listed.body["error"].is_null()) << listed.raw;
    EXPECT_EQ(listed.body["models"].size(), 1u) << listed.raw;
    if (listed.body["models"].empty()) return "";
    EXPECT_EQ(listed.body["models"][0]["name"], Json("stories260K"));
    return listed.body["models"][0]["id"].get<std::string>();
  }

  std::string create_chat() {
    return app_->invoke("create_chat", Json::object()).body["id"].get<std::string>();
  }

  InvokeResult send(const std::string& chat, const std::string& model,
                    const std::string& text = "Once upon a time") {
    return app_->invoke("send_chat_message", Json{{"chatId", chat}, {"content", text}, {"modelId", model}});
  }

  TempDir dir_;
  TempDir remote_dir_;
  std::unique_ptr<AppProcess> app_;
};

// With and without a key, the remote model answers as the same model does here, and the
// local server is stopped: only one model runs for the app at a time.
TEST_F(RemoteServer, AtTemperatureZeroRepliesAsTheLocalModel) {
  for (const std::string key : {"", "clave-del-otro-equipo-123"}) {
    SCOPED_TRACE(key.empty() ? "without a key" : "with a key");
    auto server = remote(key);
    ASSERT_EQ(set_address(server->base() + "/v1/").status, 200);
    EXPECT_EQ(app_->invoke("get_settings").body["remoteServerUrl"], Json(server->base()));
    if (!key.empty())
      ASSERT_EQ(app_->invoke("set_remote_server_key", Json{{"key", key}}).status, 200);
    else
      ASSERT_EQ(app_->invoke("remove_remote_server_key").status, 200);

    auto local = send(create_chat(), "local:stories260K.gguf");
    ASSERT_EQ(local.status, 200) << local.raw;
    const std::string model = remote_model();
    ASSERT_EQ(model.rfind("remote:", 0), 0u) << model;

    app_->clear_events();
    const std::string chat = create_chat();
    auto there = send(chat, model);
    ASSERT_EQ(there.status, 200) << there.raw;
    EXPECT_EQ(there.body["assistantMessage"]["content"], local.body["assistantMessage"]["content"]);
    EXPECT_TRUE(there.body["tokensPerSec"].is_number());
    EXPECT_EQ(app_->invoke("get_chat", Json{{"chatId", chat}}).body["title"], Json("Once upon a time"));

    // Chosen without a load: the status went from the local model straight to ready on
    // the remote one, and the local server is gone.
    for (const auto& e : app_->events_named("engine-status")) EXPECT_NE(e.data["status"], Json("loading"));
    const Json status = app_->invoke("get_engine_status").body;
    EXPECT_EQ(status["status"], Json("ready"));
    EXPECT_EQ(status["loadedModelId"], Json(model));
    EXPECT_TRUE(status["port"].is_null());
    EXPECT_TRUE(processes_matching((dir_ / "models").native()).empty());
  }
}

TEST_F(RemoteServer, KeyIsAskedForKeptPrivateAndNeverShown) {
  const std::string key = "clave-secreta-del-servidor-456";
  auto server = remote(key);
  const std::string refused = sentence(Trouble::RemoteKeyRefused);
  struct Case {
    const char* name;
    std::optional<std::string> typed;
    std::string answer;
  } cases[] = {
      {"no key", std::nullopt, refused},
      {"a wrong key", std::string("otra-clave"), refused},
      {"the right key", key, "Conectado: 1 modelo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args{{"url", server->base()}};
    if (c.typed) args["key"] = *c.typed;
    auto r = app_->invoke("test_remote_server", args);
    EXPECT_EQ(r.body, Json(c.answer)) << r.raw;
  }

  ASSERT_EQ(app_->invoke("set_remote_server_key", Json{{"key", key}}).status, 200);
  EXPECT_EQ(app_->invoke("test_remote_server", Json{{"url", server->base()}}).body,
            Json("Conectado: 1 modelo"));
  ASSERT_EQ(set_address(server->base()).status, 200);
  const Json shown = app_->invoke("get_remote_server").body;
  EXPECT_EQ(shown, (Json{{"url", server->base()}, {"hasKey", true}}));

  const fs::path saved = dir_ / "data" / "remote-server.json";
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(dir_ / "data" / "settings.json").find(key), std::string::npos);
  EXPECT_EQ(app_->invoke("get_settings").raw.find(key), std::string::npos);

  // A key changed on the server is refused at the next turn, in the error table's words.
  const std::string model = remote_model();
  ASSERT_EQ(send(create_chat(), model).status, 200);
  ASSERT_EQ(app_->invoke("set_remote_server_key", Json{{"key", "ya-no-vale"}}).status, 200);
  auto r = send(create_chat(), model);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Json(refused));

  ASSERT_EQ(app_->invoke("remove_remote_server_key").status, 200);
  EXPECT_EQ(app_->invoke("get_remote_server").body["hasKey"], Json(false));
  EXPECT_FALSE(fs::exists(saved));
}

// Every way "Probar conexión" can fail says why, and a refused address keeps the old one.
TEST_F(RemoteServer, ProbeAndAddressSayWhatIsWrong) {
  httplib::Server web;              // answers like a web site, not like a model server
  web.set_keep_alive_max_count(1);  // its stop would wait out an idle connection
  web.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>Hola</body></html>", "text/html");
  });
  web.Get("/json/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list"})", "application/json");
  });
  web.Get("/busy/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":{"code":503,"message":"Loading model"}})", "application/json");
  });
  const int web_port = web.bind_to_any_port("127.0.0.1");
  std::thread web_thread([&] { web.listen_after_bind(); });
  SelfSignedTls tls(remote_dir_ / "tls");
  const bool have_tls = tls.start();
  const auto closed = engine::find_free_local_port();
  ASSERT_TRUE(closed.ok());

  const std::string web_base = "http://127.0.0.1:" + std::to_string(web_port);
  struct Case {
    std::string name;
    std::string url;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"nobody listens", "http://127.0.0.1:" + std::to_string(*closed), sentence(Trouble::RemoteUnreachable)},
      {"a web page", web_base, sentence(Trouble::RemoteNotOpenAi)},
      {"JSON that is not a list of models", web_base + "/json", sentence(Trouble::RemoteNotOpenAi)},
      {"no such path", web_base + "/otra", sentence(Trouble::RemoteNotOpenAi)},
      {"a server still loading its model", web_base + "/busy", sentence(Trouble::RemoteFailing)},
  };
  if (have_tls)
    cases.push_back({"a self-signed certificate", "https://127.0.0.1:" + std::to_string(tls.port()),
                     sentence(Trouble::RemoteCertificate)});
  else
    ADD_FAILURE() << "openssl s_server did not start";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_->invoke("test_remote_server", Json{{"url", c.url}, {"key", ""}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Json(c.answer)) << r.raw;
  }

  ASSERT_EQ(set_address(web_base).status, 200);
  for (const std::string bad : {"ftp://192.168.1.20", "192.168.1.20:8080", "http://yo:secreto@192.168.1.20",
                                "http://", "http://equipo/?x=1"}) {
    SCOPED_TRACE(bad);
    auto r = set_address(bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.get<std::string>().find("Se mantiene la dirección anterior"), std::string::npos)
        << r.raw;
    EXPECT_EQ(app_->invoke("get_settings").body["remoteServerUrl"], Json(web_base));
  }
  web.stop();
  web_thread.join();
}

// A server gone mid-reply keeps what came, says so, and the next message goes through
// once it is back.
TEST_F(RemoteServer, KilledMidReplyKeepsThePartAndRecovers) {
  auto server = remote("", 4096);
  ASSERT_EQ(set_address(server->base()).status, 200);
  const std::string model = remote_model();
  const std::string chat = create_chat();
  std::optional<Clock::time_point> killed;
  std::thread killer([&] {
    app_->wait_event([](const ReceivedEvent& e) { return e.name == "chat-stream"; },
                     std::chrono::seconds(60));
    server->kill();
    killed = Clock::now();
  });
  auto r = send(chat, model, "Tell me a story");
  const auto answered = Clock::now();
  killer.join();
  ASSERT_TRUE(killed);
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body, Json(sentence(Trouble::RemoteDropped)));
  // Not a hang: a closed connection is seen at once.
  EXPECT_LT(answered - *killed, std::chrono::seconds(10));

  std::string streamed;
  for (const auto& e : app_->events_named("chat-stream")) streamed += e.data["delta"].get<std::string>();
  const Json stored = app_->invoke("get_chat_messages", Json{{"chatId", chat}}).body;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(streamed.empty());
  EXPECT_EQ(stored[1]["content"], Json(streamed));

  // While it is away the turn says so; when it is back the same chat goes on.
  auto away = send(chat, model, "And then?");
  EXPECT_EQ(away.body, Json(sentence(Trouble::RemoteUnreachable)));
  EXPECT_EQ(app_->invoke("get_engine_status").body["status"], Json("error"));
  ASSERT_TRUE(server->start()) << server->why();
  auto back = send(chat, model, "And then?");
  EXPECT_EQ(back.status, 200) << back.raw;
  EXPECT_TRUE(back.body["assistantMessage"].is_object());
}

// In the engine itself: a remote model is ready without a child, and the inactivity unload
// leaves it alone.
class RemoteEngine : public engine::test::EngineTest {};

TEST_F(RemoteEngine, IsReadyWithoutAChildAndNeverUnloadedForIdleness) {
  if (auto why = real_llama_server_missing()) TESMIRA_NEEDS(*why);
  TempDir remote_dir;
  RemoteLlama server({remote_dir.path(), "", 512});
  ASSERT_TRUE(server.start()) << server.why();
  settings_.with([&](settings::AppSettings& s) {
    s.remote_server_url = server.base();
    s.auto_unload_minutes = 1;
  });
  auto& engine = start(fake());
  auto models = engine::list_remote_models(engine);
  ASSERT_TRUE(models.ok()) << models.error();
  ASSERT_EQ(models->size(), 1u);
  auto loaded = engine.load_model_internal(models->front().id);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->status, engine::EngineStateKind::Ready);
  EXPECT_EQ(loaded->loaded_model_name, std::optional<std::string>("stories260K"));
  EXPECT_EQ(loaded->context_length, std::optional<std::uint32_t>(512));
  EXPECT_FALSE(server_pid());
  EXPECT_FALSE(engine::check_idle_once(engine, std::chrono::milliseconds(0)));
  EXPECT_EQ(engine.snapshot().status, engine::EngineStateKind::Ready);

  // A local model idle as long is unloaded: the rule is the remote's exception.
  ASSERT_TRUE(engine.load_model_internal(add_model("m.gguf")).ok());
  EXPECT_TRUE(engine::check_idle_once(engine, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tesmira::testing
