#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/app_process.h"

namespace tesmira::settings {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The default models folder follows HOME; each test gets its own.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  std::string models() const { return (home_.path() / "Modelos").native(); }

  TempDir home_;
  TempDir data_;
  std::string old_home_;
};

TEST_F(SettingsTest, DefaultFileIsByteExact) {
  const std::string expected =
      "{\n  \"modelsDir\": \"" + models() +
      "\",\n  \"autoUnloadMinutes\": 15,\n  \"activeModelId\": null,\n"
      "  \"onboardingCompleted\": false,\n  \"systemPrompt\": \"\",\n"
      "  \"temperature\": 0.7,\n  \"contextLength\": 4096,\n  \"acceleration\": \"auto\",\n"
      "  \"remoteServerUrl\": \"\",\n"
      "  \"rpcServers\": []\n}";
  EXPECT_EQ(settings_file_text(default_settings()), expected);
}

TEST_F(SettingsTest, FileTextKeepsUnicodeAndShortestFloat) {
  AppSettings s = default_settings();
  s.system_prompt = "Responde en español: «ñ» \"citas\"\n\ttab";
  s.active_model_id = "dolphin";
  s.temperature = 1.2f;
  const std::string text = settings_file_text(s);
  EXPECT_NE(text.find("\"systemPrompt\": \"Responde en español: «ñ» \\\"citas\\\"\\n\\ttab\""),
            std::string::npos);
  EXPECT_NE(text.find("\"temperature\": 1.2,"), std::string::npos);
  EXPECT_NE(text.find("\"activeModelId\": \"dolphin\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(SettingsTest, ReadingRules) {
  struct Case {
    std::string text;
    bool valid;
    std::function<void(const AppSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"{}", true, [&](const AppSettings& s) { EXPECT_EQ(s, default_settings()); }},
      {R"({"temperature": 1.2})", true,
       [&](const AppSettings& s) {
         AppSettings d = default_settings();
         d.temperature = 1.2f;
         EXPECT_EQ(s, d);
       }},
      {R"({"contextLength": 4294967295, "autoUnloadMinutes": 0})", true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.context_length, 4294967295u);
         EXPECT_EQ(s.auto_unload_minutes, 0u);
       }},
      {R"({"temperature": 1, "unknown": [1, {"x": 2}]})", true,
       [](const AppSettings& s) { EXPECT_FLOAT_EQ(s.temperature, 1.0f); }},
      {R"({"activeModelId": null, "onboardingCompleted": true})", true,
       [](const AppSettings& s) {
         EXPECT_FALSE(s.active_model_id);
         EXPECT_TRUE(s.onboarding_completed);
       }},
      {R"({"acceleration": "processor"})", true,
       [](const AppSettings& s) { EXPECT_EQ(s.acceleration, Acceleration::ProcessorOnly); }},
      // A value from a newer or hand-edited file falls back to the default choice.
      {R"({"acceleration": "metal"})", true,
       [](const AppSettings& s) { EXPECT_EQ(s.acceleration, Acceleration::Automatic); }},
      {R"({"acceleration": 1})", false, nullptr},
      {R"({"rpcServers": ["a:1", "b:2"]})", true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.rpc_servers, (std::vector<std::string>{"a:1", "b:2"}));
       }},
      {R"({"rpcServers": "a:1"})", false, nullptr},
      {R"({"rpcServers": [1]})", false, nullptr},
      {R"({"contextLength": 4294967296})", false, nullptr},
      {R"({"contextLength": -5})", false, nullptr},
      {R"({"contextLength": "4096"})", false, nullptr},
      {R"({"contextLength": 4096.0})", false, nullptr},
      {R"({"autoUnloadMinutes": true})", false, nullptr},
      {R"({"temperature": "0.7"})", false, nullptr},
      {R"({"activeModelId": 5})", false, nullptr},
      {R"({"remoteServerUrl": null})", false, nullptr},
      {R"({"modelsDir": null})", false, nullptr},
      {R"({"systemPrompt": ["a"]})", false, nullptr},
      {R"({"temperature": 1.0, "temperature": 1.5})", false, nullptr},
      {R"([])", false, nullptr},
      {"no es json", false, nullptr},
      {R"({"modelsDir": "/x",})", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_settings_text(c.text);
    ASSERT_EQ(r.ok(), c.valid) << (r.ok() ? "" : r.error());
    if (c.check) c.check(*r);
  }
}

TEST_F(SettingsTest, RepairRules) {
  struct Case {
    std::string json;
    std::function<void(const AppSettings&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"contextLength": 256})", [](const AppSettings& s) { EXPECT_EQ(s.context_length, 4096u); }},
      {R"({"contextLength": 511})", [](const AppSettings& s) { EXPECT_EQ(s.context_length, 4096u); }},
      {R"({"contextLength": 512})", [](const AppSettings& s) { EXPECT_EQ(s.context_length, 512u); }},
      {R"({"contextLength": 100000})", [](const AppSettings& s) { EXPECT_EQ(s.context_length, 100000u); }},
      {R"({"temperature": -1})", [](const AppSettings& s) { EXPECT_EQ(s.temperature, 0.0f); }},
      {R"({"temperature": 3.5})", [](const AppSettings& s) { EXPECT_EQ(s.temperature, 2.0f); }},
      {R"({"temperature": 1e300})", [](const AppSettings& s) { EXPECT_EQ(s.temperature, 2.0f); }},
      {R"({"autoUnloadMinutes": 5000})",
       [](const AppSettings& s) { EXPECT_EQ(s.auto_unload_minutes, 1440u); }},
      {R"({"autoUnloadMinutes": 1440})",
       [](const AppSettings& s) { EXPECT_EQ(s.auto_unload_minutes, 1440u); }},
      {R"({"modelsDir": "   "})", [&](const AppSettings& s) { EXPECT_EQ(s.models_dir, models()); }},
      {R"({"modelsDir": "/tmp/x "})", [](const AppSettings& s) { EXPECT_EQ(s.models_dir, "/tmp/x "); }},
      // A relative folder would lie under whatever the working folder is.
      {R"({"modelsDir": " /tmp/x "})", [&](const AppSettings& s) { EXPECT_EQ(s.models_dir, models()); }},
      {R"({"modelsDir": "Modelos"})", [&](const AppSettings& s) { EXPECT_EQ(s.models_dir, models()); }},
      // A hand-edited address the app would refuse means no remote server; one it would take
      // is read in the form it stores.
      {R"({"remoteServerUrl": "ftp://equipo"})",
       [](const AppSettings& s) { EXPECT_EQ(s.remote_server_url, ""); }},
      {R"({"remoteServerUrl": "http://Equipo:8080/v1/"})",
       [](const AppSettings& s) { EXPECT_EQ(s.remote_server_url, "http://equipo:8080"); }},
      // A hand-edited list keeps its good entries, once each.
      {R"({"rpcServers": ["a:1", "http://b:2", "a:1", "c", "d:3"]})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.rpc_servers, (std::vector<std::string>{"a:1", "d:3"}));
       }},
      {R"({"systemPrompt": "  ", "activeModelId": " a "})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.system_prompt, "  ");
         EXPECT_EQ(s.active_model_id, " a ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_settings_text(c.json);
    ASSERT_TRUE(r.ok());
    c.check(sanitize_settings(*r));
  }
}

TEST_F(SettingsTest, FirstStartWritesDefaultsAndCreatesModelsFolder) {
  auto s = load_or_init_settings(data_.path() / "nuevo");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, default_settings());
  EXPECT_EQ(read_text(data_.path() / "nuevo" / "settings.json"), settings_file_text(default_settings()));
  EXPECT_TRUE(fs::is_directory(models()));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_.path() / "nuevo"), fs::directory_iterator()), 1);
}

TEST_F(SettingsTest, ExistingFileIsReadButNeverRewritten) {
  struct Case {
    std::string name;
    std::string content;
    std::function<void(const AppSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"only temperature", R"({"temperature": 1.2})",
       [](const AppSettings& s) {
         EXPECT_FLOAT_EQ(s.temperature, 1.2f);
         EXPECT_EQ(s.context_length, 4096u);
       }},
      {"repaired values", R"({"contextLength": 256, "autoUnloadMinutes": 5000})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.context_length, 4096u);
         EXPECT_EQ(s.auto_unload_minutes, 1440u);
       }},
      {"not json", "{{{", [&](const AppSettings& s) { EXPECT_EQ(s, default_settings()); }},
      {"wrong type", R"({"contextLength": "4096"})",
       [&](const AppSettings& s) { EXPECT_EQ(s, default_settings()); }},
      {"duplicate key", R"({"temperature": 1.2, "temperature": 1.3})",
       [&](const AppSettings& s) { EXPECT_EQ(s, default_settings()); }},
      {"not utf-8", "{\"systemPrompt\": \"\xff\xfe\"}",
       [&](const AppSettings& s) { EXPECT_EQ(s, default_settings()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "settings.json", c.content);
    auto s = load_or_init_settings(dir.path());
    ASSERT_TRUE(s.ok());
    c.check(*s);
    EXPECT_EQ(read_text(dir / "settings.json"), c.content);
  }
}

TEST_F(SettingsTest, UnusableModelsFolderFallsBackToCreatingTheDefault) {
  write_text(data_ / "bloqueo", "un archivo");
  write_text(data_ / "settings.json",
             R"({"modelsDir": ")" + (data_.path() / "bloqueo" / "sub").native() + R"("})");
  auto s = load_or_init_settings(data_.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->models_dir, (data_.path() / "bloqueo" / "sub").native());
  EXPECT_TRUE(fs::is_directory(models()));
}

TEST_F(SettingsTest, UpdateStoresRepairedRecordAndDefaultsForMissingKeys) {
  SharedSettings shared(default_settings());
  auto received = settings_from_json(Json::parse(R"({"onboardingCompleted": true, "contextLength": 100})"));
  ASSERT_TRUE(received.ok());
  auto r = update_settings(shared, data_.path(), *received);
  ASSERT_TRUE(r.ok()) << r.error();
  AppSettings expected = default_settings();
  expected.onboarding_completed = true;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(*shared.copy(), expected);
  EXPECT_EQ(read_text(data_ / "settings.json"), settings_file_text(expected));
}

TEST_F(SettingsTest, UpdateWithUncreatableFolderChangesNothing) {
  write_text(data_ / "archivo", "x");
  AppSettings before = default_settings();
  before.system_prompt = "antes";
  SharedSettings shared(before);
  ASSERT_TRUE(save_settings_to_disk(data_.path(), before).ok());
  const std::string file_before = read_text(data_ / "settings.json");

  AppSettings wanted = before;
  wanted.models_dir = (data_.path() / "archivo" / "modelos").native();
  auto r = update_settings(shared, data_.path(), wanted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().rfind("No se puede acceder o crear la carpeta de modelos '" + wanted.models_dir + "': ", 0),
      0u)
      << r.error();
  EXPECT_EQ(*shared.copy(), before);
  EXPECT_EQ(read_text(data_ / "settings.json"), file_before);
}

// A models folder that is not an absolute path is refused whole, and the old one kept:
// it would be created under the working folder, and the opener would read it as it likes.
TEST_F(SettingsTest, UpdateWithARelativeFolderChangesNothing) {
  AppSettings before = default_settings();
  SharedSettings shared(before);
  ASSERT_TRUE(save_settings_to_disk(data_.path(), before).ok());
  const std::string file_before = read_text(data_ / "settings.json");
  for (const std::string dir :
       {"https://example.invalid/x", "-x", "Modelos", "./Modelos", " /tmp/x", "~/Modelos"}) {
    SCOPED_TRACE(dir);
    AppSettings wanted = before;
    wanted.models_dir = dir;
    auto r = update_settings(shared, data_.path(), wanted);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "La carpeta de modelos debe ser una ruta absoluta, que empiece por / (por ejemplo, " +
                  models() + "): '" + dir + "' no lo es. Se mantiene la carpeta anterior.");
    EXPECT_EQ(*shared.copy(), before);
    EXPECT_EQ(read_text(data_ / "settings.json"), file_before);
  }
  EXPECT_FALSE(fs::exists("https:")) << "nothing was created under the working folder";
  EXPECT_FALSE(fs::exists("-x"));
}

TEST_F(SettingsTest, UpdateWithABadMachineKeepsTheListItHad) {
  AppSettings before = default_settings();
  before.rpc_servers = {"192.168.1.20:50052"};
  SharedSettings shared(before);
  ASSERT_TRUE(save_settings_to_disk(data_.path(), before).ok());
  const std::string file_before = read_text(data_ / "settings.json");
  for (const std::string entry : {"192.168.1.21", "192.168.1.21:70000", "torre salon:50052",
                                  "http://192.168.1.21:50052", "192.168.1.20:50052"}) {
    SCOPED_TRACE(entry);
    AppSettings wanted = before;
    wanted.temperature = 1.5f;
    wanted.rpc_servers.push_back(entry);
    auto r = update_settings(shared, data_.path(), wanted);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(entry), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("Se mantiene la lista anterior."), std::string::npos) << r.error();
    EXPECT_EQ(*shared.copy(), before);
    EXPECT_EQ(read_text(data_ / "settings.json"), file_before);
  }
  AppSettings wanted = before;
  wanted.rpc_servers.push_back("torre.local:50052");
  auto r = update_settings(shared, data_.path(), wanted);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(shared.copy()->rpc_servers, wanted.rpc_servers);
  EXPECT_NE(read_text(data_ / "settings.json").find("\"torre.local:50052\""), std::string::npos);
}

TEST_F(SettingsTest, ResetReturnsEveryDefault) {
  AppSettings changed = default_settings();
  changed.onboarding_completed = true;
  changed.active_model_id = "m";
  changed.models_dir = (data_.path() / "otra").native();
  SharedSettings shared(changed);
  auto r = reset_settings(shared, data_.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, default_settings());
  EXPECT_EQ(*shared.copy(), default_settings());
  EXPECT_EQ(read_text(data_ / "settings.json"), settings_file_text(default_settings()));
}

TEST_F(SettingsTest, SaveFailsWhenTheDataDirectoryCannotBeCreated) {
  write_text(data_ / "archivo", "x");
  auto r = save_settings_to_disk(data_.path() / "archivo" / "datos", default_settings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("No se pudo crear el directorio de configuración: ", 0), 0u);
}

TEST_F(SettingsTest, SaveReplacesTheFileWhole) {
  write_text(data_ / "settings.json", std::string(10000, 'x'));
  ASSERT_TRUE(save_settings_to_disk(data_.path(), default_settings()).ok());
  EXPECT_EQ(read_text(data_ / "settings.json"), settings_file_text(default_settings()));
}

TEST_F(SettingsTest, BrokenLockTexts) {
  SharedSettings shared(default_settings());
  shared.break_for_test();
  EXPECT_EQ(get_settings(shared).error(), "Error interno al leer las preferencias en memoria.");
  EXPECT_EQ(update_settings(shared, data_.path(), default_settings()).error(),
            "Error interno al actualizar las preferencias.");
  EXPECT_EQ(reset_settings(shared, data_.path()).error(), "Error al restablecer las preferencias.");
  // update and reset wrote the file before finding the lock broken.
  EXPECT_TRUE(fs::exists(data_ / "settings.json"));
}

// A picker that answers from another thread, as a native dialog does.
class ScriptedPicker final : public FolderPicker {
 public:
  enum class Mode { Choose, Cancel, NotLocal, GoAway };
  ScriptedPicker(Mode mode, fs::path path = {}) : mode_(mode), path_(std::move(path)) {}
  void pick(const std::string& title, const std::optional<fs::path>& start,
            std::function<void(PickedFolder)> report) override {
    title_ = title;
    start_ = start;
    if (mode_ == Mode::GoAway) return;
    std::thread([report, mode = mode_, path = path_] {
      if (mode == Mode::Choose) report(PickedFolder{PickedFolder::Kind::Chosen, path, {}});
      if (mode == Mode::Cancel) report(PickedFolder{PickedFolder::Kind::Cancelled, {}, {}});
      if (mode == Mode::NotLocal)
        report(PickedFolder{PickedFolder::Kind::NotLocal, {}, "no es un archivo local"});
    }).detach();
  }
  std::string title_;
  std::optional<fs::path> start_;

 private:
  Mode mode_;
  fs::path path_;
};

TEST_F(SettingsTest, PickModelsFolder) {
  AppSettings base = default_settings();
  fs::create_directories(base.models_dir);
  {
    SCOPED_TRACE("chosen");
    SharedSettings shared(base);
    ScriptedPicker picker(ScriptedPicker::Mode::Choose, data_.path() / "elegida" / "sub");
    auto r = pick_models_folder(shared, data_.path(), picker);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->models_dir, (data_.path() / "elegida" / "sub").native());
    EXPECT_TRUE(fs::is_directory(data_.path() / "elegida" / "sub"));
    EXPECT_EQ(picker.title_, "Selecciona la carpeta donde guardar tus modelos GGUF");
    EXPECT_EQ(picker.start_, fs::path(base.models_dir));
    EXPECT_EQ(read_text(data_ / "settings.json"), settings_file_text(**r));
  }
  const std::vector<std::pair<ScriptedPicker::Mode, std::string>> failures = {
      {ScriptedPicker::Mode::GoAway, "El selector de carpetas se cerró inesperadamente."},
      {ScriptedPicker::Mode::NotLocal, "La ruta seleccionada no es válida: no es un archivo local"},
  };
  for (const auto& [mode, text] : failures) {
    SCOPED_TRACE(text);
    SharedSettings shared(base);
    ScriptedPicker picker(mode);
    auto r = pick_models_folder(shared, data_.path(), picker);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(*shared.copy(), base);
  }
  {
    SCOPED_TRACE("cancelled");
    TempDir dir;
    SharedSettings shared(base);
    ScriptedPicker picker(ScriptedPicker::Mode::Cancel);
    auto r = pick_models_folder(shared, dir.path(), picker);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
  }
  {
    SCOPED_TRACE("uncreatable choice");
    write_text(data_ / "archivo", "x");
    SharedSettings shared(base);
    ScriptedPicker picker(ScriptedPicker::Mode::Choose, data_.path() / "archivo" / "x");
    auto r = pick_models_folder(shared, data_.path(), picker);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("No hay permisos de escritura en la carpeta seleccionada '" +
                                  (data_.path() / "archivo" / "x").native() + "': ",
                              0),
              0u);
  }
  {
    SCOPED_TRACE("broken lock");
    SharedSettings shared(base);
    shared.break_for_test();
    ScriptedPicker picker(ScriptedPicker::Mode::Choose, data_.path());
    EXPECT_EQ(pick_models_folder(shared, data_.path(), picker).error(),
              "Error al leer la ruta actual de modelos.");
  }
}

// A typed folder: what it names, or why it names none.
TEST(TypedFolder, NamesAnAbsoluteFolderOrSaysWhyNot) {
  const fs::path home = "/home/ana";
  struct Case {
    std::string typed;
    std::optional<fs::path> home;
    std::string folder;  // or the error
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"/datos/modelos", home, "/datos/modelos"},
      {"  /datos/modelos/ \n", home, "/datos/modelos"},
      {"/datos/./a/../modelos//", home, "/datos/modelos"},
      {"/", home, "/"},
      {"~", home, "/home/ana"},
      {"~/Modelos", home, "/home/ana/Modelos"},
      {"~/Modelos con espacios/ñ", home, "/home/ana/Modelos con espacios/ñ"},
      {"~ana/x", home,
       "La carpeta de modelos debe ser una ruta absoluta, que empiece por / o por ~/: '~ana/x' no lo es.",
       false},
      {"~/Modelos", std::nullopt,
       "La carpeta de modelos debe ser una ruta absoluta, que empiece por / o por ~/: '~/Modelos' no lo es.",
       false},
      {"modelos", home,
       "La carpeta de modelos debe ser una ruta absoluta, que empiece por / o por ~/: 'modelos' no lo es.",
       false},
      {"", home, "Escribe la ruta de la carpeta de modelos.", false},
      {" \t", home, "Escribe la ruta de la carpeta de modelos.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = typed_folder(c.typed, c.home);
    ASSERT_EQ(r.ok(), c.ok) << (r ? r->native() : r.error());
    EXPECT_EQ(r ? r->native() : r.error(), c.folder);
  }
}

// A typed folder is kept as the picker's choice is: created, saved, or refused with the
// same words, leaving the settings as they were.
TEST_F(SettingsTest, SetModelsFolderCreatesSavesOrLeavesEverythingAsItWas) {
  AppSettings base = default_settings();
  SharedSettings shared(base);
  auto r = set_models_folder(shared, data_.path(), data_.path() / "nueva" / "sub");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->models_dir, (data_.path() / "nueva" / "sub").native());
  EXPECT_TRUE(fs::is_directory(data_.path() / "nueva" / "sub"));
  EXPECT_EQ(*shared.copy(), *r);
  EXPECT_EQ(read_text(data_ / "settings.json"), settings_file_text(*r));

  write_text(data_ / "archivo", "x");
  const AppSettings before = *shared.copy();
  auto refused = set_models_folder(shared, data_.path(), data_.path() / "archivo");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("No hay permisos de escritura en la carpeta seleccionada '" +
                                      (data_.path() / "archivo").native() + "': ",
                                  0),
            0u);
  EXPECT_EQ(*shared.copy(), before);
  EXPECT_EQ(read_text(data_ / "settings.json"), settings_file_text(before));
}

TEST_F(SettingsTest, PersistSnapshotWritesCurrentRecordAndToleratesBrokenLock) {
  AppSettings s = default_settings();
  s.active_model_id = "x";
  SharedSettings shared(s);
  persist_settings_snapshot(shared, data_.path());
  EXPECT_EQ(read_text(data_ / "settings.json"), settings_file_text(s));
  shared.break_for_test();
  TempDir other;
  persist_settings_snapshot(shared, other.path());
  EXPECT_FALSE(fs::exists(other / "settings.json"));
}

}  // namespace
}  // namespace tesmira::settings
