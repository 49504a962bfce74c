// The application core: shared state, the command dispatcher, start-up and shutdown.
// Shells (desktop window, browser mode) drive it; it never knows which one runs it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "common/events.h"
#include "common/guarded.h"
#include "common/json.h"
#include "common/result.h"
#include "db/db.h"
#include "downloads/downloads.h"
#include "engine/engine.h"
#include "settings/settings.h"

namespace tesmira::platform {
class FolderWatch;
}

namespace tesmira::core {

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<downloads::DownloadManager> download_manager;
  std::shared_ptr<engine::EngineManager> engine_manager;
  db::SharedDatabase database;
  settings::SharedSettings current_settings;
  // What the background check found in the store; nullopt while it is sound.
  Guarded<std::optional<std::string>> store_damage;
  std::shared_ptr<api::ApiService> api_service;
};

// Runs closures one at a time in arrival order (the shell's main loop).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> job) = 0;
};

// A dedicated thread with a queue; the main executor of browser mode.
class ThreadExecutor final : public Executor {
 public:
  ThreadExecutor();
  ~ThreadExecutor() override;
  void post(std::function<void()> job) override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// What a shell provides to the core.
struct ShellServices {
  EventSink* events = nullptr;
  Executor* main = nullptr;
  settings::FolderPicker* picker = nullptr;
};

// The application handle: state plus the shell's services.
class App {
 public:
  App(std::unique_ptr<AppState> state, ShellServices services);
  ~App();
  AppState& state() { return *state_; }
  EventSink& events() { return *services_.events; }
  Executor& main() { return *services_.main; }
  settings::FolderPicker& picker() { return *services_.picker; }

  // Close the server for other programs, pause every download, then kill the inference server, then end the
  // search index build (it resumes at the next start), then checkpoint the store so that tesmira.db alone
  // holds every committed row. Safe to run many times.
  void shutdown_actions();

  void set_inactivity_watcher(std::unique_ptr<engine::InactivityWatcher> w) { watcher_ = std::move(w); }
  void set_search_index_builder(std::unique_ptr<db::SearchIndexBuilder> b);
  // "Reparar" on a store found damaged: its readable rows into a new store that takes its
  // place (db::repair_store), the search index built again; the one-line summary.
  Result<std::string> repair_store();
  void set_models_watch(std::unique_ptr<platform::FolderWatch> w);
  // After the models folder setting changed: the new folder is watched before this returns.
  void models_folder_set();
  void set_integrity_checker(std::unique_ptr<db::IntegrityChecker> c) { integrity_checker_ = std::move(c); }

 private:
  std::unique_ptr<AppState> state_;
  ShellServices services_;
  std::unique_ptr<engine::InactivityWatcher> watcher_;
  // Declared after state_: it uses the database and must end first. A repair (a task)
  // starts it again while the shutdown may stop it.
  std::mutex index_mutex_;
  std::unique_ptr<db::SearchIndexBuilder> index_builder_;
  std::mutex repair_mutex_;
  // Likewise: it reads the settings.
  std::unique_ptr<platform::FolderWatch> models_watch_;
  std::unique_ptr<db::IntegrityChecker> integrity_checker_;
};

struct Options {
  // --help and --version print their text and end the process before anything starts.
  bool help = false;
  bool version = false;
  bool serve = false;
  std::optional<int> port;
  std::optional<std::filesystem::path> data_dir;
};

// The data folder resolved, created (start-up steps 1 and 2) and locked for this
// process: two processes on one folder would run two engines and two download
// managers on the same partial files. The lock lasts as long as the process.
struct DataFolder {
  std::filesystem::path path;
  bool in_use = false;  // another process holds it; nothing else was done
};
Result<DataFolder> open_data_folder(const Options& options);
// What a start on a folder in use says before it ends.
std::string folder_in_use_message(const std::filesystem::path& folder);

// Start-up steps 1 to 9. On failure: "message: cause".
Result<std::unique_ptr<App>> start_app(const Options& options, ShellServices services);

// Command line: [--serve] [--port N] [--data-dir DIR] | --help | --version. The error
// names what was wrong and how to get help.
Result<Options> parse_options(int argc, char** argv);
// The texts of --help and --version.
std::string help_text();
std::string version_text();

// ---- Exports and imports -----------------------------------------------------------

// Which chats an export holds and how it is written.
struct ExportRequest {
  enum class Format { Markdown, Json };
  Format format = Format::Json;
  std::optional<std::string> chat_id;  // none: every chat (JSON only)
};
// "markdown" or "json"; the channel's English text for anything else.
Result<ExportRequest::Format> export_format(std::string_view name);
// The file name an export is offered under: the chat's title, or the whole store's name.
Result<std::string> export_file_name(App& app, const ExportRequest& request);
// Writes the export to `write` as it is read from the store.
Status write_export(App& app, const ExportRequest& request, const db::ExportWrite& write);

// A file sent by the page for an import (browser mode), kept in the data folder until the
// import that names it ends. Ids are random hex, checked before they become a path.
struct Upload {
  std::string id;
  std::filesystem::path path;
};
// A fresh upload's place; leftovers of uploads never imported (a crash) are removed.
Result<Upload> new_upload(const std::filesystem::path& data_dir);
Result<std::filesystem::path> upload_path(const std::filesystem::path& data_dir, const std::string& id);
// The page's cap on an upload, and its text above it.
inline constexpr std::uint64_t kMaxUploadBytes = 4ull << 30;
std::string upload_too_large_text();

// Prints "message: cause" to standard error and ends the process with status 1.
[[noreturn]] void fatal(const std::string& message_and_cause);

}  // namespace tesmira::core
