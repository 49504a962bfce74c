// Model downloads into the models folder, and the local model library.
//
// Threads: commands call the manager from the main executor or task workers; each
// transfer runs on a detached thread of its own that holds a shared_ptr to the manager.
// One lock guards the active-downloads map; it is never held across a network or disk
// wait, nor together with the settings lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/events.h"
#include "common/json.h"
#include "common/result.h"
#include "settings/settings.h"

namespace tesmira::downloads {

// Values of the latest-value channel from the commands to one transfer.
enum class DownloadSignal { Run = 0, Pause = 1, Cancel = 2 };

// Payload of every "download-progress" event.
struct DownloadProgressEvent {
  std::string model_id;
  std::string filename;
  std::string status;  // downloading, paused, cancelled, completed, error
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double downloaded_gb = 0;
  double total_gb = 0;
  double progress_percent = 0;
  double speed_mbps = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::optional<std::string> error_message;
};

// Fills the derived fields: sizes in GB (10^9) to one decimal, the percentage to one
// decimal capped at 100, the speed to one decimal.
DownloadProgressEvent build_progress_event(const std::string& model_id, const std::string& filename,
                                           const std::string& status, std::uint64_t downloaded,
                                           std::uint64_t total, double speed_mbps,
                                           std::optional<std::uint64_t> eta_seconds,
                                           std::optional<std::string> error_message);
Json to_json(const DownloadProgressEvent& e);

struct DiskSpaceInfo {
  std::string path;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  double total_gb = 0;
  double available_gb = 0;
};
Json to_json(const DiskSpaceInfo& d);

// Creates the folder (and parents) and reports the size and free space of its volume.
Result<DiskSpaceInfo> check_disk_space_for_path(const std::filesystem::path& folder);

// True only when the file's first four bytes are "GGUF".
bool has_valid_gguf_header(const std::filesystem::path& file);

// A name that stays inside the models folder: not empty, not "." and without "/", "\",
// ".." or NUL.
bool is_safe_model_filename(const std::string& name);

// One GGUF file in the models folder.
struct LocalModelInfo {
  std::string model_id;
  std::string name;
  std::string filename;
  std::string local_path;
  std::uint64_t size_bytes = 0;
  double size_gb = 0;
  std::string quantization;
  double estimated_ram_gb = 0;
  bool is_catalog_model = false;
  bool is_loaded_in_ram = false;
};
Json to_json(const LocalModelInfo& m);

// One unfinished catalog download found on disk.
struct PartialDownloadInfo {
  std::string model_id;
  std::string name;
  std::string filename;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double progress_percent = 0;
  std::string status;  // downloading or paused
};
Json to_json(const PartialDownloadInfo& p);

// Name and quantization given to a GGUF file that matches no catalog entry.
std::string display_name_for_file(const std::string& filename);
std::string detect_quantization(const std::string& filename);

// What the library needs from the engine, kept as hooks so that this module does not
// depend on it. `unload` returns once the server has let go of the file.
struct EngineHooks {
  std::function<std::optional<std::string>()> current_model;
  std::function<void(const std::string& reason)> unload;
};

struct DownloadConfig {
  EventSink* events = nullptr;
  settings::SharedSettings* settings = nullptr;
  std::filesystem::path data_dir;
  // Second catalog source; nullopt means the platform's resource folder.
  std::optional<std::filesystem::path> resource_dir{};
  // A transfer that receives no byte for this long ends as an interrupted connection.
  std::chrono::seconds stall_timeout{60};
  // Program that shows the models folder; empty means the platform's.
  std::string folder_opener{};
  // What a partial download must become is kept as an extended attribute of its file;
  // false keeps it in a side file, as on file systems without attributes (for tests).
  bool extended_attributes = true;
};

class DownloadManager {
 public:
  // Builds the download HTTP client; its failure is fatal at start-up.
  static Result<std::shared_ptr<DownloadManager>> create(DownloadConfig config);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // start_download and resume_download: checks, registers and starts the transfer in
  // the background; progress follows as events.
  Status start_download(const std::string& model_id);
  Status pause_download(const std::string& model_id);
  Status cancel_download(const std::string& model_id);
  // Sends Pause to every running download, then gives the transfers a moment (at most
  // two seconds) to close their partial files.
  void cancel_all_sync();

  Result<std::vector<LocalModelInfo>> list_local_models(const EngineHooks& engine);
  Result<std::vector<PartialDownloadInfo>> list_partial_downloads();
  Result<DiskSpaceInfo> get_disk_space_info();
  Status open_models_folder();
  Status delete_local_model(const std::string& model_id, const EngineHooks& engine);

  // The modelsDir setting, copied under the settings lock.
  Result<std::filesystem::path> current_models_dir();

  // Waits until no transfer thread runs; answers false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout);
  bool is_active(const std::string& model_id);
  // Marks the active-downloads lock broken as a failed holder would; for fault tests.
  void break_active_lock_for_test();

  struct Impl;

 private:
  explicit DownloadManager(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tesmira::downloads
