// The browser-mode channel through the real binary: tokens, Host and Origin checks,
// the dispatcher's own errors, and start-up and shutdown of the process.
#include <httplib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "support/app_process.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() : app_(dir_ / "data") {}
  std::string auth() const { return "Bearer " + app_.token(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(app_.port()); }

  TempDir dir_;
  AppProcess app_;
};

TEST_F(ChannelTest, UnknownCommandsAreRejectedByExactName) {
  for (const std::string name :
       {"Get_settings", "get_settings ", "GET_SETTINGS", "nope", "get_settings\n", "list\r\nchats"}) {
    SCOPED_TRACE(name);
    auto r = app_.invoke(name);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Json("Command " + name + " not found"));
  }
}

TEST_F(ChannelTest, TokenHostAndOrigin) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string origin = "http://" + host();
  const std::vector<Case> cases = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer 00"}}, 401},
      {"token without Bearer", {{"Authorization", app_.token()}}, 401},
      {"right token", {{"Authorization", auth()}}, 200},
      {"localhost host",
       {{"Authorization", auth()}, {"Host", "localhost:" + std::to_string(app_.port())}},
       200},
      {"foreign host",
       {{"Authorization", auth()}, {"Host", "evil.example:" + std::to_string(app_.port())}},
       403},
      {"other port", {{"Authorization", auth()}, {"Host", "127.0.0.1:1"}}, 403},
      {"own origin", {{"Authorization", auth()}, {"Origin", origin}}, 200},
      {"foreign origin", {{"Authorization", auth()}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"Authorization", auth()}, {"Origin", "null"}}, 403},
      {"foreign origin without token", {{"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_.post("/api/invoke/get_settings", "{}", c.headers);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(ChannelTest, EventsNeedTheTokenAndThePageDoesNot) {
  httplib::Client client("127.0.0.1", app_.port());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Access-Control-Allow-Origin"), "");
  auto events = client.Get("/api/events?token=bad");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  auto foreign = client.Get("/", httplib::Headers{{"Host", "evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(ChannelTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::string command;
    std::string body;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"update_settings", "{}", "invalid args `newSettings` for command `update_settings`: "},
      {"update_settings", R"({"newSettings": 5})",
       "invalid args `newSettings` for command `update_settings`: "},
      {"update_settings", R"({"newSettings": {"contextLength": "4096"}})",
       "invalid args `newSettings` for command `update_settings`: "},
      {"update_settings", R"({"newSettings": {"temperature": 1, "temperature": 2}})",
       "invalid args `newSettings` for command `update_settings`: duplicate field `temperature`"},
      {"get_settings", "{not json", "invalid args for command `get_settings`: "},
      {"get_settings", "[1, 2]", "invalid args for command `get_settings`: "},
      {"get_settings", std::string(30'000'000, '['),
       "invalid args for command `get_settings`: JSON nested deeper"},
      {"update_settings", R"({"newSettings": )" + std::string(200, '[') + std::string(200, ']') + "}",
       "invalid args for command `update_settings`: JSON nested deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body.substr(0, 80));
    auto r = app_.post("/api/invoke/" + c.command, c.body, {{"Authorization", auth()}});
    EXPECT_EQ(r.status, 400);
    ASSERT_TRUE(r.body.is_string()) << r.raw;
    EXPECT_EQ(r.body.get<std::string>().rfind(c.prefix, 0), 0u) << r.body;
  }
  // Nothing reached the settings.
  EXPECT_EQ(app_.invoke("get_settings").body["temperature"], Json(0.7));
}

TEST_F(ChannelTest, EmptyBodyMeansNoArgumentsAndUnknownKeysAreIgnored) {
  auto r = app_.post("/api/invoke/get_settings", "", {{"Authorization", auth()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.is_object());
  auto extra = app_.invoke("get_settings", Json{{"anything", 1}});
  EXPECT_EQ(extra.status, 200);
}

TEST_F(ChannelTest, HugeBodiesAreRefusedAndTheProcessStaysUp) {
  const std::string huge(40u << 20, ' ');
  auto r = app_.post("/api/invoke/get_settings", huge, {{"Authorization", auth()}});
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(app_.invoke("get_settings").status, 200);
}

TEST_F(ChannelTest, SettingsRoundTripThroughTheChannel) {
  const fs::path file = dir_ / "data" / "settings.json";
  auto initial = app_.invoke("get_settings");
  ASSERT_EQ(initial.status, 200);
  std::vector<std::string> keys;
  for (auto it = initial.body.begin(); it != initial.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"modelsDir", "autoUnloadMinutes", "activeModelId",
                                      "onboardingCompleted", "systemPrompt", "temperature", "contextLength",
                                      "acceleration", "remoteServerUrl", "rpcServers"}));
  EXPECT_EQ(read_text(file), to_pretty(initial.body));

  auto updated = app_.invoke("update_settings",
                             Json{{"newSettings", {{"onboardingCompleted", true}, {"temperature", 1.25}}}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["onboardingCompleted"], Json(true));
  EXPECT_EQ(updated.body["temperature"], Json(1.25));
  EXPECT_EQ(updated.body["contextLength"], Json(4096));
  EXPECT_EQ(read_text(file), to_pretty(updated.body));

  auto reset = app_.invoke("reset_settings");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, initial.body);
  EXPECT_EQ(read_text(file), to_pretty(initial.body));

  // A typed folder, as browser mode sets it: created and kept, or refused as it stands.
  auto typed = app_.invoke("set_models_folder", Json{{"path", " " + (dir_ / "escrita").native() + "/ "}});
  ASSERT_EQ(typed.status, 200) << typed.raw;
  EXPECT_EQ(typed.body["modelsDir"], Json((dir_ / "escrita").native()));
  EXPECT_TRUE(fs::is_directory(dir_ / "escrita"));
  EXPECT_EQ(read_text(file), to_pretty(typed.body));
  auto relative = app_.invoke("set_models_folder", Json{{"path", "modelos"}});
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.body, Json("La carpeta de modelos debe ser una ruta absoluta, que empiece por / o por "
                                "~/: 'modelos' no lo es."));
  EXPECT_EQ(app_.invoke("get_settings").body, typed.body);

  // Without a display the folder picker cannot open.
  auto picked = app_.invoke("pick_models_folder");
  if (!std::getenv("DISPLAY")) {
    EXPECT_EQ(picked.status, 400);
    EXPECT_EQ(picked.body, Json("El selector de carpetas se cerró inesperadamente."));
  }
}

// A model copied into the models folder (a partial file renamed, as a copy or a download
// ends), or taken out, while the app runs is announced, in a folder set a moment before
// as in the first one.
TEST_F(ChannelTest, ModelsComingAndGoingInTheModelsFolderAreAnnounced) {
  for (const char* name : {"primera", "segunda"}) {
    SCOPED_TRACE(name);
    const fs::path folder = dir_ / name;
    auto set = app_.invoke("set_models_folder", Json{{"path", folder.native()}});
    ASSERT_EQ(set.status, 200) << set.raw;
    app_.clear_events();
    write_text(folder / "notas.txt", "x");
    write_text(folder / "Modelo.GGUF.part", "x");
    fs::rename(folder / "Modelo.GGUF.part", folder / "Modelo.GGUF");
    auto heard = app_.wait_event([](const ReceivedEvent& e) { return e.name == "models-folder-changed"; },
                                 std::chrono::seconds(10));
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->data, (Json{{"modelsDir", folder.native()}}));
    app_.clear_events();
    fs::remove(folder / "Modelo.GGUF");
    EXPECT_TRUE(app_.wait_event([](const ReceivedEvent& e) { return e.name == "models-folder-changed"; },
                                std::chrono::seconds(10)));
  }
}

TEST_F(ChannelTest, RepliesCarryTheSequenceOfTheEventsBeforeThem) {
  std::uint64_t last = app_.invoke("get_engine_status").seq;
  for (int i = 0; i < 3; ++i) {
    auto r = app_.invoke("unload_model");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["reason"], Json("manual"));
    EXPECT_EQ(r.seq, last + 1);  // the unload emitted exactly one event before answering
    last = r.seq;
  }
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "engine-status");
    EXPECT_EQ(events[i].seq, events.front().seq + i);
    EXPECT_EQ(events[i].data["reason"], Json("manual"));
  }
  // A command that emits nothing answers the last sequence number unchanged.
  EXPECT_EQ(app_.invoke("list_chats").seq, last);
}

TEST_F(ChannelTest, ReconnectingListenerReceivesWhatItMissed) {
  ASSERT_EQ(app_.invoke("unload_model").status, 200);
  ASSERT_EQ(app_.invoke("unload_model").status, 200);
  httplib::Client client("127.0.0.1", app_.port());
  std::string received;
  client.Get(("/api/events?token=" + app_.token()).c_str(), httplib::Headers{{"Last-Event-ID", "1"}},
             [&](const char* data, size_t len) {
               received.append(data, len);
               return received.find("id: 2\n") == std::string::npos;
             });
  EXPECT_NE(received.find("id: 2\nevent: engine-status\ndata: {"), std::string::npos) << received;
  EXPECT_EQ(received.find("id: 1\n"), std::string::npos);
}

TEST_F(ChannelTest, StreamStartsWithTheLastSequenceNumber) {
  ASSERT_EQ(app_.invoke("unload_model").status, 200);
  const std::uint64_t last = app_.invoke("unload_model").seq;
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::uint64_t start;
  };
  const std::vector<Case> cases = {
      {"fresh listener", {}, last},
      {"reconnecting listener", {{"Last-Event-ID", std::to_string(last - 1)}}, last - 1},
      {"an id beyond the last event", {{"Last-Event-ID", "999999"}}, last},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", app_.port());
    std::string received;
    client.Get(("/api/events?token=" + app_.token()).c_str(), c.headers, [&](const char* data, size_t len) {
      received.append(data, len);
      return received.find("\n\n") == std::string::npos;
    });
    // A named message without an id, so event numbering is untouched.
    EXPECT_EQ(received.substr(0, received.find("\n\n") + 2),
              "event: stream-start\ndata: {\"lastSeq\":" + std::to_string(c.start) + "}\n\n");
  }
}

TEST_F(ChannelTest, PageFilesCarryTheirTypeCachingAndPolicy) {
  httplib::Client client("127.0.0.1", app_.port());
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  const std::string html = index->body;
  const auto script_at = html.find("assets/index-");
  ASSERT_NE(script_at, std::string::npos) << html;
  const std::string script = html.substr(script_at, html.find('"', script_at) - script_at);
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "no-store"},
      {"/index.html", 200, "text/html; charset=utf-8", "no-store"},
      {"/" + script, 200, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
      {"/favicon.png", 200, "image/png", "no-store"},
      {"/assets/nope.js", 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Get(c.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(r->get_header_value("Cache-Control"), c.cache);
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
    const std::string csp = r->get_header_value("Content-Security-Policy");
    for (const char* directive : {"default-src 'self'", "script-src 'self'", "style-src 'self'",
                                  "img-src 'self' data:", "connect-src 'self'", "object-src 'none'",
                                  "frame-ancestors 'none'", "base-uri 'none'"})
      EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
  // The policy is a header, never a meta tag (frame-ancestors is an error there).
  EXPECT_EQ(html.find("Content-Security-Policy"), std::string::npos);
}

TEST(Process, StopSignalsEndTheProcessCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    AppProcess app(dir / "data");
    EXPECT_EQ(app.invoke("get_settings").status, 200);
    EXPECT_EQ(app.stop(sig), std::optional<int>(0));
  }
}

TEST(Process, SecondStartKeepsTheFirstStartsData) {
  TempDir dir;
  {
    AppProcess app(dir / "data");
    ASSERT_EQ(app.invoke("update_settings", Json{{"newSettings", {{"systemPrompt", "Sé breve."}}}}).status,
              200);
  }
  const std::string file = read_text(dir / "data" / "settings.json");
  AppProcess again(dir / "data");
  EXPECT_EQ(again.invoke("get_settings").body["systemPrompt"], Json("Sé breve."));
  EXPECT_EQ(read_text(dir / "data" / "settings.json"), file);
  EXPECT_TRUE(fs::exists(dir / "data" / "tesmira.db"));
}

TEST(Process, StartupFailuresAreFatalWithTheirMessage) {
  TempDir dir;
  write_text(dir / "archivo", "no soy una carpeta");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string prefix;
  };
  write_text(dir / "datos-db" / "tesmira.db",
             "esto no es una base de datos SQLite, es texto suficiente para la cabecera");
  const std::vector<Case> cases = {
      {"data dir is a file",
       {"--serve", "--data-dir", (dir / "archivo").native()},
       "No se pudo crear el directorio de datos de Tesmira: "},
      {"data dir below a file",
       {"--serve", "--data-dir", (dir / "archivo" / "sub").native()},
       "No se pudo crear el directorio de datos de Tesmira: "},
      {"database is not SQLite",
       {"--serve", "--data-dir", (dir / "datos-db").native()},
       "No se pudo inicializar la base de datos SQLite de Tesmira: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_binary(c.args);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tesmira::testing
