// The server for other programs: OpenAI's wire format on 127.0.0.1, on the model the app
// already runs, open only to holders of its key. Off until the person turns it on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "downloads/downloads.h"
#include "engine/engine.h"

namespace tesmira::api {

// No well-known local-model server listens here by default.
inline constexpr std::uint16_t kDefaultPort = 39217;

struct ApiConfig {
  bool enabled = false;
  std::uint16_t port = kDefaultPort;
  std::string key;
  bool operator==(const ApiConfig&) const = default;
};

// "tsm-" and 48 hexadecimal digits from the system's random source.
std::string new_key();

// api-server.json in the data folder, private to the user as settings.json is.
std::filesystem::path config_path(const std::filesystem::path& data_dir);
// A missing or unreadable file gives the defaults with a new key, written at once.
Result<ApiConfig> load_or_init_config(const std::filesystem::path& data_dir);
Status save_config(const std::filesystem::path& data_dir, const ApiConfig& config);

// "http://127.0.0.1:PORT/v1"
std::string base_address(std::uint16_t port);

struct ApiDeps {
  std::shared_ptr<engine::EngineManager> engine;
  std::shared_ptr<downloads::DownloadManager> downloads;
};

// The listener: GET /v1/models, GET /v1/models/ID, POST /v1/chat/completions.
class ApiServer {
 public:
  explicit ApiServer(ApiDeps deps);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Listens on 127.0.0.1:port with `key`; a port already taken gives a Spanish error and
  // leaves nothing running. Restarts when already listening.
  Status start(std::uint16_t port, const std::string& key);
  void stop();
  bool running();
  // The key requests need from now on.
  void set_key(const std::string& key);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The setting and the listener together, for the commands and start-up.
class ApiService {
 public:
  ApiService(std::filesystem::path data_dir, ApiDeps deps);

  // At start-up: listens when the setting says so; a failure is kept for status().
  void start_if_enabled();
  // {"enabled", "running", "port", "address", "key", "error"}; enabled is the switch as
  // the person sees it: on only while listening.
  Result<Json> status();
  // Turning on binds first: a taken port answers its error, and the switch stays off.
  Result<Json> set(bool enabled, std::optional<std::uint16_t> port);
  Result<Json> regenerate_key();
  void shutdown();

 private:
  Json status_locked();

  std::filesystem::path data_dir_;
  std::mutex mutex_;
  ApiConfig config_;
  std::optional<std::string> error_;
  ApiServer server_;
};

}  // namespace tesmira::api
