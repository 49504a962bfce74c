// The real tesmira binary on a private X server: the main window, its endings, the
// folder dialog of both shells, and the page channels inside a real web view.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "child.h"
#include "support/app_process.h"
#include "support/needs.h"
#include "webview_probe.h"
#include "x_display.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPickerTitle = "Selecciona la carpeta donde guardar tus modelos GGUF";

// A probe's findings: the last line of its output that holds a JSON object.
Json last_json_line(const std::string& out) {
  std::string line;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("{")) line = l;
  return Json::parse(line);
}

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(DesktopDisplay, WithoutAUsableDisplayTheAppServesTheBrowser) {
  struct Case {
    std::string why;
    std::string display;
  };
  const std::vector<Case> cases = {{"no display", ""}, {"a display nobody serves", ":4093"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    Child app((build_dir() / "tesmira").native(), {"--port", "0", "--data-dir", (dir / "datos").native()},
              {{"DISPLAY", c.display},
               {"WAYLAND_DISPLAY", ""},
               {"GDK_BACKEND", "x11"},
               {"HOME", dir.path().native()}});
    EXPECT_TRUE(wait_until([&] { return app.out().find("\n") != std::string::npos; }, 30s)) << app.err();
    EXPECT_TRUE(app.out().starts_with("Tesmira está lista en http://127.0.0.1:")) << app.out() << app.err();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), std::make_optional(0));
  }
}

#ifdef TESMIRA_HAVE_DESKTOP

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XServer::installed()) TESMIRA_NEEDS("Xvfb is not installed");
    x_ = std::make_unique<XServer>();
    client_ = std::make_unique<XClient>(x_->display());
  }

  // What a desktop session gives the app, kept inside the test's folder.
  std::vector<std::pair<std::string, std::string>> session_env() const {
    return {{"DISPLAY", x_->display()},
            {"GDK_BACKEND", "x11"},
            {"WAYLAND_DISPLAY", ""},
            {"HOME", home_.path().native()},
            {"XDG_CACHE_HOME", (home_ / ".cache").native()},
            {"NO_AT_BRIDGE", "1"},
            {"MESA_SHADER_CACHE_DISABLE", "true"}};
  }

  std::unique_ptr<Child> start_window(const fs::path& data_dir) {
    return std::make_unique<Child>((build_dir() / "tesmira").native(),
                                   std::vector<std::string>{"--data-dir", data_dir.native()}, session_env());
  }

  // Browser mode on DATA in the window's home, to prepare the store the window then opens.
  std::unique_ptr<AppProcess> seed_app(const fs::path& data) const {
    AppProcess::Options o;
    o.data_dir = data;
    o.env = {{"HOME", home_.path().native()}};
    return std::make_unique<AppProcess>(o);
  }
  // The models folder of SEED's settings, made.
  static fs::path models_dir(AppProcess& seed) {
    const fs::path models = seed.invoke("get_settings").body["modelsDir"].get<std::string>();
    fs::create_directories(models);
    return models;
  }

  WindowInfo wait_main_window(Child& app) {
    auto w = client_->wait_window("Tesmira", 60s);
    if (!w) ADD_FAILURE() << "no window; stderr:\n" << app.err();
    return w.value_or(WindowInfo{});
  }

  TempDir home_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<XClient> client_;
};

TEST_F(Desktop, FirstStartOpensTheMainWindowAndPreparesTheData) {
  const fs::path data = home_ / "datos";
  auto app = start_window(data);
  const WindowInfo w = wait_main_window(*app);
  ASSERT_NE(w.id, 0u);
  EXPECT_EQ(w.title, "Tesmira");
  EXPECT_EQ(w.wm_class, "tesmira/Tesmira");
  EXPECT_EQ(w.width, 1220);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_size, std::make_optional(std::make_pair(920, 620)));
  EXPECT_EQ(w.max_size, std::nullopt);  // resizable, no maximum
  for (const char* state : {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
                            "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE"})
    EXPECT_EQ(std::count(w.net_wm_state.begin(), w.net_wm_state.end(), state), 0) << state;
  EXPECT_TRUE(wait_until([&] { return client_->has_focus(w.id); }, 10s));

  EXPECT_TRUE(
      wait_until([&] { return fs::exists(data / "settings.json") && fs::exists(data / "tesmira.db"); }, 20s));
  EXPECT_TRUE(fs::is_directory(home_ / "Modelos"));

  // For a look by eye; not compared.
  std::this_thread::sleep_for(1500ms);
  const fs::path shot = build_dir() / "screenshots" / "desktop-window.ppm";
  client_->save_screenshot(shot);
  std::printf("screenshot: %s\n", shot.c_str());
}

TEST_F(Desktop, EveryWayOfQuittingEndsTheAppAndItsWebProcesses) {
  struct Case {
    std::string how;
    std::function<void(Child&, XClient&, const WindowInfo&)> quit;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", [](Child& app, XClient&, const WindowInfo&) { app.signal(SIGTERM); }},
      {"SIGINT", [](Child& app, XClient&, const WindowInfo&) { app.signal(SIGINT); }},
      {"closing the window", [](Child&, XClient& x, const WindowInfo& w) { x.request_close(w.id); }},
      {"Ctrl+Q",
       [](Child&, XClient& x, const WindowInfo& w) {
         x.press_keys(w.id, {"Control_L", "q"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir data;
    auto app = start_window(data.path());
    const WindowInfo w = wait_main_window(*app);
    ASSERT_NE(w.id, 0u);
    // The page process is up once the window shows the page.
    std::vector<pid_t> helpers;
    wait_until([&] { return (helpers = children_of(app->pid())).size() >= 2; }, 20s);
    EXPECT_FALSE(helpers.empty());

    c.quit(*app, *client_, w);
    EXPECT_EQ(app->wait_exit(20s), std::make_optional(0)) << app->err();
    for (pid_t helper : helpers)
      EXPECT_TRUE(wait_until([&] { return !process_alive(helper); }, 10s))
          << "helper " << helper << " left behind";
    EXPECT_TRUE(wait_until([&] { return client_->windows_titled("Tesmira").empty(); }, 5s));
  }
}

// Whether a process has SIGTERM blocked: the app's first step, before any other.
bool takes_stop_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

// Ctrl+C in a terminal signals the whole process group, the web engine's helpers
// included, at any moment: also while one of them is being started. (Before its first
// step the program has done nothing, and the signal's default action ends it.)
TEST_F(Desktop, AStopSignalToTheGroupAtAnyMomentOfStartUpEndsTheAppWithZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    for (int delay_ms : {0, 40, 120, 300, 600, 1000, 1600, 2500}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(delay_ms) + " ms");
      TempDir data;
      auto app = start_window(data.path());
      ASSERT_TRUE(wait_until([&] { return takes_stop_signals(app->pid()); }, 20s));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      app->signal(sig);
      EXPECT_EQ(app->wait_exit(20s), std::make_optional(0)) << app->err();
    }
  }
}

// No session bus needed: the running window is found through the folder it holds.
TEST_F(Desktop, ASecondStartOnAFolderInUseBringsItsWindowForwardAndStops) {
  TempDir data_a, data_b;
  auto a = start_window(data_a.path());
  const WindowInfo wa = wait_main_window(*a);
  ASSERT_NE(wa.id, 0u);
  ASSERT_TRUE(wait_until([&] { return client_->has_focus(wa.id); }, 10s));
  // Another folder is another instance; its window takes the focus.
  auto b = start_window(data_b.path());
  unsigned long wb = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& w : client_->windows_titled("Tesmira"))
          if (w.id != wa.id) wb = w.id;
        return wb != 0 && client_->has_focus(wb);
      },
      60s))
      << b->err();

  auto again = start_window(data_a.path());
  EXPECT_EQ(again->wait_exit(30s), std::make_optional(1));
  EXPECT_EQ(again->err(), "Tesmira ya está abierta con esta carpeta de datos: " +
                              fs::canonical(data_a.path()).native() + "\n");
  EXPECT_TRUE(wait_until([&] { return client_->has_focus(wa.id); }, 10s));
  EXPECT_EQ(client_->windows_titled("Tesmira").size(), 2u);
}

TEST_F(Desktop, StartUpFailureEndsTheProcessWithTheMessage) {
  const fs::path blocker = home_ / "ocupado";
  write_text(blocker, "no es una carpeta");
  auto app = start_window(blocker);
  EXPECT_EQ(app->wait_exit(30s), std::make_optional(1));
  const std::string err = app->err();
  EXPECT_NE(err.find("No se pudo crear el directorio de datos de Tesmira: "), std::string::npos) << err;
  EXPECT_TRUE(client_->windows_titled("Tesmira").empty());
}

// Browser mode with a display: the folder dialog comes from GTK on a thread of its own.
class BrowserModePicker : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AppProcess::Options o;
    o.data_dir = home_ / "datos";
    o.env = session_env();
    app_ = std::make_unique<AppProcess>(o);
  }
  std::future<InvokeResult> pick() {
    return std::async(std::launch::async, [this] { return app_->invoke("pick_models_folder"); });
  }
  std::unique_ptr<AppProcess> app_;
};

TEST_F(BrowserModePicker, ClosingTheDialogCancels) {
  const Json before = app_->invoke("get_settings").body;
  auto answer = pick();
  auto dialog = client_->wait_window(kPickerTitle, 30s);
  ASSERT_TRUE(dialog);
  client_->request_close(dialog->id);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  const InvokeResult r = answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Json(nullptr));
  EXPECT_EQ(app_->invoke("get_settings").body, before);
  EXPECT_TRUE(wait_until([&] { return client_->windows_titled(kPickerTitle).empty(); }, 5s));
}

TEST_F(BrowserModePicker, StartsInTheModelsFolderAndSelectsIt) {
  const fs::path chosen = home_ / "mis modelos ñ";
  fs::create_directories(chosen);
  Json s = app_->invoke("get_settings").body;
  s["modelsDir"] = chosen.native();
  ASSERT_EQ(app_->invoke("update_settings", Json{{"newSettings", s}}).status, 200);

  auto answer = pick();
  auto dialog = client_->wait_window(kPickerTitle, 30s);
  ASSERT_TRUE(dialog);
  std::this_thread::sleep_for(500ms);
  // The "_Seleccionar" button's mnemonic; with nothing selected it takes the open folder.
  client_->press_keys(dialog->id, {"Alt_L", "s"});
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  const InvokeResult r = answer.get();
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["modelsDir"], Json(chosen.native()));
  EXPECT_EQ(app_->invoke("get_settings").body["modelsDir"], Json(chosen.native()));
}

// The system's save and open dialogs of an export and an import, run as the folder dialog is.
TEST_F(BrowserModePicker, ExportSavesUnderTheChatsTitleAndImportOpensTheChosenFile) {
  const Json chat = app_->invoke("create_chat", Json{{"title", "Receta: pan"}}).body;
  ASSERT_EQ(
      app_->invoke("add_message", Json{{"chatId", chat["id"]}, {"role", "user"}, {"content", "¿Harina?"}})
          .status,
      200);
  auto exported = std::async(std::launch::async, [&] {
    return app_->invoke("export_chat", Json{{"chatId", chat["id"]}, {"format", "markdown"}});
  });
  auto save = client_->wait_window("Exportar chat", 30s);
  ASSERT_TRUE(save);
  std::this_thread::sleep_for(500ms);
  client_->save_screenshot(build_dir() / "screenshots" / "desktop-export-dialog.ppm");
  // "_Guardar", into the home folder the dialog opens in, under the suggested name.
  client_->press_keys(save->id, {"Alt_L", "g"});
  ASSERT_EQ(exported.wait_for(20s), std::future_status::ready);
  const InvokeResult r = exported.get();
  ASSERT_EQ(r.status, 200) << r.raw;
  const fs::path saved = home_ / "Receta_ pan.md";
  EXPECT_EQ(r.body["path"], Json(saved.native()));
  EXPECT_EQ(read_text(saved), "# Receta: pan\n\n## Tú\n\n¿Harina?\n");

  fs::copy_file(fs::path(TESMIRA_FIXTURES_DIR) / "other-service" / "conversations.json",
                home_ / "conversations.json");
  auto imported = std::async(std::launch::async, [&] { return app_->invoke("import_chats"); });
  auto open = client_->wait_window("Importar chats", 30s);
  ASSERT_TRUE(open);
  std::this_thread::sleep_for(500ms);
  // Typing a name in the open dialog's folder starts its location field.
  for (char c : std::string("conversations.json"))
    client_->press_keys(open->id, {c == '.' ? std::string("period") : std::string(1, c)});
  std::this_thread::sleep_for(300ms);
  client_->press_keys(open->id, {"Return"});
  ASSERT_EQ(imported.wait_for(30s), std::future_status::ready);
  const InvokeResult i = imported.get();
  ASSERT_EQ(i.status, 200) << i.raw;
  EXPECT_EQ(i.body["message"],
            Json("Se importaron 2 chats (0 ya existían). Se omitieron 3 mensajes que no eran texto."));
  EXPECT_EQ(app_->invoke("list_chats").body.size(), 3u);
}

TEST_F(Desktop, PageChannelsInsideTheWebView) {
  Child probe(fs::read_symlink("/proc/self/exe").native(), {kProbeFlag}, session_env());
  ASSERT_TRUE(wait_until([&] { return probe.out().find("click\n") != std::string::npos; }, 90s))
      << probe.out() << probe.err();
  auto window = client_->wait_window("Tesmira", 10s);
  ASSERT_TRUE(window);
  std::this_thread::sleep_for(300ms);
  client_->click_centre(window->id);
  ASSERT_EQ(probe.wait_exit(60s), std::make_optional(0)) << probe.out() << probe.err();
  const Json report = last_json_line(probe.out());
  const Json& r = report["results"];
  SCOPED_TRACE(to_pretty(r));
  auto ok = [](const Json& v) { return Json{{"ok", true}, {"value", v}}; };
  auto rejected = [](const std::string& text) { return Json{{"ok", false}, {"error", text}}; };

  EXPECT_EQ(r["hasBridge"], Json(true));
  EXPECT_EQ(r["charset"], Json("UTF-8"));
  EXPECT_EQ(r["literal"], Json("ñandú"));
  EXPECT_EQ(r["secure"], Json(true));
  EXPECT_EQ(r["origin"], Json("tesmira://app"));
  // The content policy came with the page: no inline script, no eval.
  EXPECT_EQ(r["inlineRan"], Json(false));
  EXPECT_EQ(r["evalRan"], Json(false));

  // A call made before the back end served waited and was answered.
  EXPECT_EQ(r["early"], ok(Json{{"early", true}}));
  EXPECT_EQ(r["echo"], ok(Json::parse(R"({"texto":"ñandú 🦙 \"comillas\" \\ )"
                                      "\u2028"
                                      R"( </script>","n":1.5,"big":4294967295,"neg":-7,)"
                                      R"("lista":[1,null,true,"x"],"anidado":{"a":{"b":"c"}},"vacio":{}})")));
  // The dispatcher's own texts, as browser mode answers them.
  EXPECT_EQ(r["noArgs"],
            rejected("invalid args `value` for command `echo`: command echo missing required key value"));
  EXPECT_EQ(r["nullArgs"], rejected("invalid args for command `echo`: expected a JSON object, found null"));
  EXPECT_EQ(r["unknown"], rejected("Command nope not found"));
  EXPECT_EQ(r["badType"],
            rejected("invalid args `key` for command `typed`: invalid type: number, expected a string"));
  EXPECT_EQ(r["failure"], rejected("No se pudo completar la prueba: ñ."));
  EXPECT_EQ(r["failureType"], Json("string"));
  EXPECT_EQ(r["unserialisableType"], Json("string"));
  EXPECT_EQ(r["unserialisable"]["ok"], Json(false));

  EXPECT_EQ(r["inlineOnMain"], ok(Json(true)));
  EXPECT_EQ(r["taskOnMain"], ok(Json(false)));
  Json order = Json::array();
  for (int i = 0; i < 20; ++i) order.push_back(i);
  EXPECT_EQ(r["order"], order);

  // Events emitted before a reply reach the page before it, numbered one by one.
  const Json& inline_emit = r["inlineEmit"];
  EXPECT_EQ(inline_emit["value"], Json("hecho"));
  ASSERT_EQ(inline_emit["seen"].size(), 1u);
  EXPECT_EQ(inline_emit["seen"][0]["name"], Json("aviso"));
  EXPECT_EQ(inline_emit["seen"][0]["payload"], (Json{{"texto", "antes de la respuesta"}}));
  const std::uint64_t first = inline_emit["seen"][0]["seq"].get<std::uint64_t>();
  const Json& burst = r["burst"];
  EXPECT_EQ(burst["value"], Json(200));
  ASSERT_EQ(burst["seen"].size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const Json& e = burst["seen"][i];
    ASSERT_EQ(e["seq"].get<std::uint64_t>(), first + 1 + i);
    ASSERT_EQ(e["name"], Json("prueba"));
    ASSERT_EQ(e["payload"], (Json{{"i", i}, {"texto", "ñ \u2028 </script>"}}));
  }

  // Script navigations stayed; the link the user clicked opened outside, once.
  EXPECT_EQ(r["stayed"], Json("tesmira://app/index.html"));
  EXPECT_EQ(report["external"], Json::array({"https://example.com/enlace"}));
}

TEST_F(Desktop, TheRealPageBootsInTheWindowAndFollowsEvents) {
  const fs::path data = home_ / "datos";
  std::string chat_id;
  {
    // The store and a model on disk, prepared through browser mode in the window's home.
    const auto seeded = seed_app(data);
    AppProcess& seed = *seeded;
    const fs::path models = models_dir(seed);
    write_text(models / "modelo-prueba.gguf", std::string("GGUF\x03\0\0\0", 8) + std::string(4096, '\0'));
    // A long conversation: its older messages are drawn from markup the page's workers render.
    auto long_chat = seed.invoke(
        "create_chat", Json{{"title", "Conversación larga"}, {"folderId", nullptr}, {"modelId", nullptr}});
    ASSERT_EQ(long_chat.status, 200);
    for (int i = 0; i < 80; ++i) {
      const bool reply = i % 2 == 1;
      const std::string content =
          reply ? "Respuesta " + std::to_string(i) + ":\n\n```rust\nfn main() {\n    let x = 5;\n}\n```\n"
                : "Pregunta " + std::to_string(i);
      ASSERT_EQ(seed.invoke("add_message", Json{{"chatId", long_chat.body["id"]},
                                                {"role", reply ? "assistant" : "user"},
                                                {"content", content},
                                                {"tokensPerSec", reply ? Json(30.5) : Json(nullptr)}})
                    .status,
                200);
    }
    // A question asked again in other words, whose second turn found no model to answer:
    // both versions kept, the newest shown with Reintentar.
    auto versions = seed.invoke(
        "create_chat",
        Json{{"title", "Versiones de una pregunta"}, {"folderId", nullptr}, {"modelId", nullptr}});
    ASSERT_EQ(versions.status, 200);
    auto asked = seed.invoke("add_message", Json{{"chatId", versions.body["id"]},
                                                 {"role", "user"},
                                                 {"content", "¿Qué es un agujero negro?"},
                                                 {"tokensPerSec", nullptr}});
    ASSERT_EQ(asked.status, 200);
    ASSERT_EQ(seed.invoke("add_message",
                          Json{{"chatId", versions.body["id"]},
                               {"role", "assistant"},
                               {"content", "Una región del espacio de la que **nada** escapa, ni la luz."},
                               {"tokensPerSec", 38.2}})
                  .status,
              200);
    seed.invoke("edit_message", Json{{"messageId", asked.body["id"]},
                                     {"content", "¿Y una estrella de neutrones?"},
                                     {"modelId", "no-existe"}});
    for (const char* title :
         {"Ejemplo con código", "Ideas para la cena", "Planificar el viaje a Cartagena"}) {
      auto chat =
          seed.invoke("create_chat", Json{{"title", title}, {"folderId", nullptr}, {"modelId", nullptr}});
      ASSERT_EQ(chat.status, 200);
      chat_id = chat.body["id"].get<std::string>();
      if (std::string_view(title) != "Ejemplo con código") continue;
      const char* reply =
          "## Distancia\n\nUna función con **tipos** y una tabla:\n\n"
          "```typescript\n// Distancia entre dos puntos\nexport function distancia(a: Punto, b: Punto): "
          "number {\n"
          "  return Math.hypot(a.x - b.x, a.y - b.y);\n}\n```\n\n"
          "| Modelo | Tamaño |\n|---|--:|\n| Qwen 2.5 7B | 4.7 GB |\n| Phi 3 mini | 2.3 GB |\n";
      for (const auto& [role, content] :
           {std::pair{"user", "Dame un ejemplo en TypeScript"}, std::pair{"assistant", reply}})
        ASSERT_EQ(
            seed.invoke(
                    "add_message",
                    Json{{"chatId", chat_id}, {"role", role}, {"content", content}, {"tokensPerSec", 41.7}})
                .status,
            200);
    }
    // Machines of a split, for the settings window's shots.
    Json prefs = seed.invoke("get_settings").body;
    prefs["rpcServers"] = {"192.168.1.20:50052", "torre-salon.local:50052"};
    ASSERT_EQ(seed.invoke("update_settings", Json{{"newSettings", prefs}}).status, 200);
  }
  const fs::path shots = build_dir() / "screenshots";
  Child probe(fs::read_symlink("/proc/self/exe").native(),
              {kPageProbeFlag, data.native(), chat_id, "Planificar el viaje a Cartagena", shots.native(),
               "Ejemplo con código", "Conversación larga", "Versiones de una pregunta"},
              session_env());
  ASSERT_EQ(probe.wait_exit(120s), std::make_optional(0)) << probe.out() << probe.err();
  const Json r = last_json_line(probe.out());
  EXPECT_EQ(r, (Json{{"booted", true},
                     {"sidebar", "true"},
                     {"event", true},
                     {"lightShot", true},
                     {"dark", true},
                     {"darkShot", true},
                     {"highlightWorker", "ok"},
                     {"markdownWorker", "ok"},
                     {"longChatOpened", true},
                     {"longChatWhole", "80 true"},
                     {"oldCodeHighlighted", true},
                     {"longChatDarkShot", true},
                     {"codeChatOpened", true},
                     {"codeHighlighted", true},
                     {"codeDarkShot", true},
                     {"codeLightShot", true},
                     {"versionsOpened", true},
                     {"versionsShown", "2 / 2 Reintentar"},
                     {"versionsLightShot", true},
                     {"versionsDarkShot", true},
                     {"settingsOpened", true},
                     {"otherMachines", "Servidor remoto, Probar conexión"},
                     {"otherMachinesDarkShot", true},
                     {"otherMachinesLightShot", true},
                     {"machinesShown", true},
                     {"machinesLightShot", true},
                     {"machinesDarkShot", true}}))
      << probe.err();
  std::printf(
      "screenshots: %s/desktop-light.png, desktop-dark.png, desktop-chat-light.png, desktop-chat-dark.png, "
      "desktop-long-chat-dark.png, desktop-versions-light.png, desktop-versions-dark.png, "
      "desktop-other-machines-light.png, desktop-other-machines-dark.png, desktop-machines-light.png, "
      "desktop-machines-dark.png\n",
      shots.c_str());
}

// The window's own back end runs the turn: it finds this build's llama-server beside the
// test binary, as the app's finds it beside tesmira.
TEST_F(Desktop, ATurnOfTheTestModelInTheWindowShowsHowMuchOfTheContextItTook) {
  if (auto missing = real_llama_server_missing()) TESMIRA_NEEDS(*missing);
  const fs::path data = home_ / "datos";
  fs::path model;
  {
    const auto seeded = seed_app(data);
    AppProcess& seed = *seeded;
    model = models_dir(seed) / "stories260K.gguf";
    fs::copy_file(test_model_path(), model);
    // A small context ends the tiny model's reply in seconds on a busy machine.
    Json settings = seed.invoke("get_settings").body;
    settings["contextLength"] = 512;
    ASSERT_EQ(seed.invoke("update_settings", Json{{"newSettings", settings}}).status, 200);
    for (const auto& [title, model_id] :
         {std::pair{"Un cuento", Json("local:stories260K.gguf")}, std::pair{"Otra idea", Json(nullptr)}})
      ASSERT_EQ(
          seed.invoke("create_chat", Json{{"title", title}, {"folderId", nullptr}, {"modelId", model_id}})
              .status,
          200);
  }
  const fs::path shots = build_dir() / "screenshots";
  Child probe(fs::read_symlink("/proc/self/exe").native(),
              {kTurnProbeFlag, data.native(), "Un cuento", "Otra idea", shots.native()}, session_env());
  ASSERT_EQ(probe.wait_exit(300s), std::make_optional(0)) << probe.out() << probe.err();
  Json r = last_json_line(probe.out());
  SCOPED_TRACE(probe.err());
  const std::regex figure("Contexto: [0-9]{1,3} de 512 tokens");
  for (const char* when : {"afterTurn", "afterOpening"}) {
    EXPECT_TRUE(std::regex_match(r[when].get<std::string>(), figure)) << when << ": " << r[when];
    r.erase(when);
  }
  EXPECT_EQ(r, (Json{{"booted", true},
                     {"opened", true},
                     {"composerReady", true},
                     {"sent", true},
                     {"otherOpened", true},
                     {"otherHasNoFigure", true},
                     {"reopened", true},
                     {"contextLightShot", true},
                     {"contextDarkShot", true}}));
  // The window's end stopped the server it started.
  EXPECT_TRUE(wait_until([&] { return processes_matching(model.native()).empty(); }, 10s));
  std::printf("screenshots: %s/desktop-context-light.png, desktop-context-dark.png\n", shots.c_str());
}

// A session bus of the test's own, with no services to start.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default"><allow send_destination="*"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";

TEST_F(Desktop, FollowsTheDesktopsLightOrDarkPreference) {
  const auto daemon = find_program("dbus-daemon");
  if (!daemon) TESMIRA_NEEDS("dbus-daemon is not installed");
  write_text(home_ / "bus.conf", kBusConfig);
  Child bus(*daemon, {"--config-file", (home_ / "bus.conf").native(), "--nofork", "--print-address=1"}, {});
  ASSERT_TRUE(wait_until([&] { return bus.out().find('\n') != std::string::npos; }, 10s)) << bus.err();
  const std::string address = bus.out().substr(0, bus.out().find('\n'));

  auto env = session_env();
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
  env.emplace_back("GSETTINGS_BACKEND", "memory");
  Child probe(fs::read_symlink("/proc/self/exe").native(), {kAppearanceProbeFlag}, env);
  ASSERT_EQ(probe.wait_exit(90s), std::make_optional(0)) << probe.out() << probe.err();
  EXPECT_EQ(Json::parse(probe.out()),
            (Json{{"darkSetting", true}, {"darkPage", true}, {"lightSetting", true}, {"lightPage", true}}));
}

#else

TEST(Desktop, NeedsTheDesktopShell) { TESMIRA_NEEDS("built without GTK and WebKit"); }

#endif

}  // namespace
}  // namespace tesmira::testing
