// The user's preferences: the record, its defaults and repairs, settings.json,
// and the operations behind the settings commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/json.h"
#include "common/result.h"

namespace tesmira::settings {

// Where llama-server computes: Automatic uses a GPU when there is one (and falls back to the
// processor), ProcessorOnly never does.
enum class Acceleration { Automatic, ProcessorOnly };

// "auto", "processor"; any other text reads as Automatic.
std::string_view acceleration_name(Acceleration a);
Acceleration acceleration_from_name(std::string_view name);

struct AppSettings {
  std::string models_dir;
  std::uint32_t auto_unload_minutes = 15;
  std::optional<std::string> active_model_id;
  bool onboarding_completed = false;
  std::string system_prompt;
  float temperature = 0.7f;
  std::uint32_t context_length = 4096;
  Acceleration acceleration = Acceleration::Automatic;
  // An OpenAI-compatible server on another machine, as server_address() stores it; "" for
  // none. Its key is not here: the engine keeps it in a file of its own (remote-server.json).
  std::string remote_server_url;
  // Other machines running llama.cpp's rpc-server ("host:puerto") over which a local model's
  // layers are spread; empty: this machine alone.
  std::vector<std::string> rpc_servers;

  bool operator==(const AppSettings&) const = default;
};

using SharedSettings = Guarded<AppSettings>;

std::filesystem::path default_models_dir();
AppSettings default_settings();
// Also drops rpc_servers entries that are not "host:puerto" or come twice (a hand-edited file).
AppSettings sanitize_settings(AppSettings s);
// The error for a models folder that is not an absolute path.
std::string models_dir_not_absolute(std::string_view dir);

// The reading rules: every key optional (missing = default), unknown keys ignored,
// integers 0..4294967295, no repairs. The error is an English decoding text.
Result<AppSettings> settings_from_json(const Json& j);
// Also refuses a key given twice.
Result<AppSettings> parse_settings_text(std::string_view text);

// The record with its keys in declaration order (command surface and file alike).
Json settings_to_json(const AppSettings& s);
// The exact bytes of settings.json.
std::string settings_file_text(const AppSettings& s);

std::filesystem::path settings_path(const std::filesystem::path& data_dir);

Result<AppSettings> load_or_init_settings(const std::filesystem::path& data_dir);
Status save_settings_to_disk(const std::filesystem::path& data_dir, const AppSettings& s);
// Writes the current record under the lock; reports nothing.
void persist_settings_snapshot(SharedSettings& shared, const std::filesystem::path& data_dir);

Result<AppSettings> get_settings(SharedSettings& shared);
// Refuses a received record whose models folder is relative or whose rpc_servers holds a
// bad or repeated entry, keeping the current one.
Result<AppSettings> update_settings(SharedSettings& shared, const std::filesystem::path& data_dir,
                                    AppSettings received);
Result<AppSettings> reset_settings(SharedSettings& shared, const std::filesystem::path& data_dir);

// The native folder chooser. It reports at most once, from any thread; a report that
// never comes (the callback destroyed unused) means the picker went away.
struct PickedFolder {
  enum class Kind { Chosen, Cancelled, NotLocal };
  Kind kind = Kind::Cancelled;
  std::filesystem::path path;
  std::string error;  // NotLocal: why the item is not a local path
};

// The same dialogs for files: where to save an export (with a suggested name) and which
// file to import. A shell without them drops `report` unused.
enum class FileDialog { Save, Open };

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual void pick(const std::string& title, const std::optional<std::filesystem::path>& start_dir,
                    std::function<void(PickedFolder)> report) = 0;
  virtual void pick_file(FileDialog kind, const std::string& title, const std::string& suggested_name,
                         std::function<void(PickedFolder)> report) {
    (void)kind, (void)title, (void)suggested_name, (void)report;
  }
};

// Starts a dialog through `start` (which hands it the report) and waits for its answer:
// the chosen path, nullopt when cancelled, `gone` when the picker went away, or the
// Spanish text of an item that is not a local path.
Result<std::optional<std::filesystem::path>> wait_for_pick(
    const std::function<void(std::function<void(PickedFolder)>)>& start,
    const char* gone = "El selector de carpetas se cerró inesperadamente.");

// Answers nullopt when the user cancelled.
Result<std::optional<AppSettings>> pick_models_folder(SharedSettings& shared,
                                                      const std::filesystem::path& data_dir,
                                                      FolderPicker& picker);

// The models folder set to `folder` (the picker's choice or a typed path, checked the
// same way): created when missing, then kept and saved.
Result<AppSettings> set_models_folder(SharedSettings& shared, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& folder);

// The folder a typed path names: white space trimmed, a leading "~" read as `home`,
// dots and a trailing "/" taken out. A blank or relative path is refused (a relative one
// would name a folder under whatever the working folder is).
Result<std::filesystem::path> typed_folder(std::string_view typed,
                                           const std::optional<std::filesystem::path>& home);

}  // namespace tesmira::settings
