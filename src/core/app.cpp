#include "core/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "platform/platform.h"

namespace tesmira::core {

namespace fs = std::filesystem;

ThreadExecutor::ThreadExecutor() {
  thread_ = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  });
}

ThreadExecutor::~ThreadExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ThreadExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

App::App(std::unique_ptr<AppState> state, ShellServices services)
    : state_(std::move(state)), services_(services) {}
App::~App() = default;

void App::set_models_watch(std::unique_ptr<platform::FolderWatch> w) { models_watch_ = std::move(w); }

void App::models_folder_set() {
  if (models_watch_) models_watch_->recheck();
}

void App::shutdown_actions() {
  if (state_->api_service) state_->api_service->shutdown();
  if (state_->download_manager) state_->download_manager->cancel_all_sync();
  if (state_->engine_manager) state_->engine_manager->force_kill_sync();
  {
    std::lock_guard lock(index_mutex_);
    if (index_builder_) index_builder_->stop();
  }
  if (integrity_checker_) integrity_checker_->stop();
  db::checkpoint(state_->database);
}

void App::set_search_index_builder(std::unique_ptr<db::SearchIndexBuilder> b) {
  std::lock_guard lock(index_mutex_);
  index_builder_ = std::move(b);
}

Result<std::string> App::repair_store() {
  std::unique_lock busy(repair_mutex_, std::try_to_lock);
  if (!busy) return err("La base de datos ya se está reparando.");
  if (!state_->store_damage.copy().value_or(std::nullopt))
    return err("La base de datos no está dañada: no hay nada que reparar.");
  {
    // Its batches would fail on the store being put aside.
    std::lock_guard lock(index_mutex_);
    if (index_builder_) index_builder_->stop();
  }
  auto repaired = db::repair_store(state_->database, state_->data_dir / "tesmira.db");
  if (!repaired) return err("No se pudo reparar la base de datos: " + repaired.error());
  state_->store_damage.with([](std::optional<std::string>& d) { d.reset(); });
  set_search_index_builder(std::make_unique<db::SearchIndexBuilder>(state_->database));
  return db::repair_summary_text(*repaired);
}

void fatal(const std::string& message_and_cause) {
  std::fprintf(stderr, "%s\n", message_and_cause.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string version_text() { return std::string("Tesmira ") + TESMIRA_VERSION + "\n"; }

std::string help_text() {
  return "Uso: tesmira [OPCIÓN]...\n"
         "Chatea con modelos de lenguaje que se ejecutan por completo en este equipo.\n"
         "\n"
         "Sin opciones abre la ventana de Tesmira; sin pantalla, arranca el modo navegador.\n"
         "\n"
         "  --serve             modo navegador: sirve la interfaz en 127.0.0.1 e imprime\n"
         "                      la dirección que hay que abrir\n"
         "  --port N            puerto del modo navegador (0, el valor por omisión,\n"
         "                      elige uno libre)\n"
         "  --data-dir CARPETA  carpeta de datos (preferencias y chats) en lugar de\n"
         "                      la del usuario\n"
         "  --help              muestra esta ayuda y termina\n"
         "  --version           muestra la versión y termina\n";
}

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  auto fail = [](const std::string& what) {
    return err("tesmira: " + what + "\nPrueba «tesmira --help» para ver las opciones.");
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--serve") {
      o.serve = true;
    } else if (a == "--port") {
      if (!has_value) return fail("a la opción «--port» le falta el número de puerto");
      const std::string v = argv[++i];
      char* end = nullptr;
      errno = 0;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || errno || p < 0 || p > 65535)
        return fail("el puerto «" + v + "» no es un número entre 0 y 65535");
      o.port = static_cast<int>(p);
    } else if (a == "--data-dir") {
      if (!has_value) return fail("a la opción «--data-dir» le falta la carpeta");
      o.data_dir = fs::path(argv[++i]);
    } else {
      return fail("opción desconocida «" + a + "»");
    }
  }
  return o;
}

namespace {

Result<fs::path> locate_data_dir(const Options& options) {
  if (options.data_dir) return fs::absolute(*options.data_dir);
  auto d = platform::data_dir();
  if (!d) return err("No se pudo resolver el directorio de datos de Tesmira: " + d.error());
  return *d;
}

// Created with its parents, private to the user. A folder named by --data-dir keeps the
// mode its owner gave it; the app's own files in it are private either way.
Result<fs::path> make_data_dir(const Options& options) {
  auto data_dir = locate_data_dir(options);
  if (!data_dir) return data_dir.take_error();
  if (auto made = platform::make_private_dir(*data_dir, /*tighten=*/!options.data_dir); !made)
    return err("No se pudo crear el directorio de datos de Tesmira: " + made.error());
  return data_dir;
}

// Also those an earlier version left readable to others. The database is created 0600
// before SQLite opens it, since SQLite gives its -wal and -shm files the database's mode.
void make_app_files_private(const fs::path& data_dir) {
  for (const char* name :
       {"settings.json", "api-server.json", "tesmira.db-wal", "tesmira.db-shm", "tesmira.db-journal"})
    (void)platform::make_private_file(data_dir / name, /*create=*/false);
  (void)platform::make_private_file(data_dir / "tesmira.db", /*create=*/true);
}

Result<std::shared_ptr<engine::EngineManager>> make_engine(const ShellServices& services, AppState& state) {
  engine::EngineConfig config;
  config.events = services.events;
  config.settings = &state.current_settings;
  config.data_dir = state.data_dir;
  // Unknown executable folder: left empty, so a load reports that it cannot prepare it.
  if (const auto exe_dir = platform::executable_dir())
    config.server_program = engine::locate_server_program(*exe_dir);
  auto engine = engine::EngineManager::create(std::move(config));
  if (!engine)
    return err("No se pudo inicializar el cliente HTTP local para llama-server: " + engine.error());
  return engine;
}

// The settings and the chat store, read into a new shared state.
Result<std::unique_ptr<AppState>> open_state(const fs::path& data_dir) {
  auto loaded = settings::load_or_init_settings(data_dir);
  if (!loaded) return err("No se pudieron inicializar las preferencias de Tesmira: " + loaded.error());
  auto database = db::init_db(data_dir / "tesmira.db");
  if (!database) return err("No se pudo inicializar la base de datos SQLite de Tesmira: " + database.error());
  auto state = std::make_unique<AppState>();
  state->data_dir = data_dir;
  state->database.with([&](db::Database& d) { d = std::move(database).value(); });
  state->current_settings.with([&](settings::AppSettings& s) { s = *loaded; });
  return state;
}

// The managers, each with its own HTTP client.
Status start_managers(const ShellServices& services, AppState& state) {
  auto downloads = downloads::DownloadManager::create(
      downloads::DownloadConfig{services.events, &state.current_settings, state.data_dir});
  if (!downloads) return err("No se pudo inicializar el cliente HTTP de descargas: " + downloads.error());
  auto engine = make_engine(services, state);
  if (!engine) return engine.take_error();
  state.download_manager = *downloads;
  state.engine_manager = *engine;
  state.api_service = std::make_shared<api::ApiService>(state.data_dir, api::ApiDeps{*engine, *downloads});
  return {};
}

}  // namespace

Result<DataFolder> open_data_folder(const Options& options) {
  auto dir = make_data_dir(options);
  if (!dir) return dir.take_error();
  std::error_code ec;
  DataFolder folder;
  // One name for one folder, however it was written.
  folder.path = fs::canonical(*dir, ec);
  if (ec) folder.path = *dir;
  auto lock = platform::lock_folder(folder.path);
  if (!lock) return err("No se pudo bloquear el directorio de datos de Tesmira: " + lock.error());
  folder.in_use = !lock->has_value();  // the descriptor stays open: the lock is ours until the end
  return folder;
}

std::string folder_in_use_message(const fs::path& folder) {
  return "Tesmira ya está abierta con esta carpeta de datos: " + folder.native();
}

constexpr std::chrono::seconds kIntegrityCheckDelay{2};

Result<std::unique_ptr<App>> start_app(const Options& options, ShellServices services) {
  auto data_dir = make_data_dir(options);
  if (!data_dir) return data_dir.take_error();
  make_app_files_private(*data_dir);
  auto state = open_state(*data_dir);
  if (!state) return state.take_error();
  if (auto started = start_managers(services, **state); !started) return started.take_error();
  auto app = std::make_unique<App>(std::move(*state), services);
  // Both live as long as the process. The search index is for a store written before it
  // existed.
  app->set_inactivity_watcher(std::make_unique<engine::InactivityWatcher>(app->state().engine_manager));
  app->set_search_index_builder(std::make_unique<db::SearchIndexBuilder>(app->state().database));
  // A model copied into the models folder, or taken out of it, while the app runs: the
  // page lists the folder again when it hears of it.
  if (services.events)
    app->set_models_watch(std::make_unique<platform::FolderWatch>(
        [&settings = app->state().current_settings]() -> std::optional<fs::path> {
          auto dir = settings.with([](settings::AppSettings& s) { return s.models_dir; });
          if (!dir) return std::nullopt;
          return fs::path(*dir);
        },
        [](const std::string& name) { return ends_with(to_ascii_lower(name), ".gguf"); },
        [events = services.events](const fs::path& dir) {
          events->emit("models-folder-changed", Json{{"modelsDir", path_text(dir)}});
        }));
  // After the first drawing has read what it needs; a damaged store stops taking writes
  // and the page is told.
  EventSink* events = services.events;
  AppState* shared = &app->state();
  app->set_integrity_checker(std::make_unique<db::IntegrityChecker>(
      app->state().database, kIntegrityCheckDelay, [events, shared](const std::string& finding) {
        // SQLite's finding is for whoever looks into the file; the person gets what it means.
        std::fprintf(stderr, "La comprobación de la base de datos encontró: %s\n", finding.c_str());
        const std::string message =
            "La base de datos de Tesmira está dañada. Ha dejado de guardar cambios para no dañarse más; tu "
            "historial se puede seguir leyendo.";
        shared->store_damage.with([&](std::optional<std::string>& d) { d = message; });
        events->emit("store-damaged", Json{{"message", message}});
      }));
  app->state().api_service->start_if_enabled();
  return app;
}

}  // namespace tesmira::core
