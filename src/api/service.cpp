/*
 * Joins the saved setting to the live listener under one mutex, so that a change to one is not
 * seen without the other. The config is loaded at construction, but nothing listens until
 * start_if_enabled or set is called.
 */
#include "api/api.h"

namespace tesmira::api {

ApiService::ApiService(std::filesystem::path data_dir, ApiDeps deps)
    : data_dir_(std::move(data_dir)), server_(std::move(deps)) {
  auto loaded = load_or_init_config(data_dir_);
  if (loaded) {
    config_ = *loaded;
  } else {
    // The key lives in memory only here, until a later save succeeds.
    config_.key = new_key();
    error_ = loaded.error();
  }
}

void ApiService::start_if_enabled() {
  std::lock_guard lock(mutex_);
  if (!config_.enabled) return;
  if (auto started = server_.start(config_.port, config_.key); !started) error_ = started.error();
}

// The caller must hold mutex_, which is not recursive; methods that already hold it call this and
// not status().
Json ApiService::status_locked() {
  Json j = Json::object();
  const bool running = server_.running();
  j["enabled"] = running;
  j["running"] = running;
  j["port"] = config_.port;
  j["address"] = base_address(config_.port);
  j["key"] = config_.key;
  j["error"] = or_null(error_);
  return j;
}

Result<Json> ApiService::status() {
  std::lock_guard lock(mutex_);
  return status_locked();
}

Result<Json> ApiService::set(bool enabled, std::optional<std::uint16_t> port) {
  std::lock_guard lock(mutex_);
  if (port && *port < 1024) return err("El puerto debe estar entre 1024 y 65535.");
  ApiConfig next = config_;
  next.enabled = enabled;
  if (port) next.port = *port;
  error_.reset();
  if (enabled) {
    if (auto started = server_.start(next.port, next.key); !started) {
      // start() stops a running listener before it binds, so after a failed port change nothing
      // listens. The refused port is kept and saved with the switch off.
      next.enabled = false;
      config_ = next;
      (void)save_config(data_dir_, config_);
      return started.take_error();
    }
  } else {
    server_.stop();
  }
  config_ = next;
  if (auto saved = save_config(data_dir_, config_); !saved) return saved.take_error();
  return status_locked();
}

Result<Json> ApiService::regenerate_key() {
  std::lock_guard lock(mutex_);
  ApiConfig next = config_;
  next.key = new_key();
  // Saving comes first: if it fails, the old key stays in force in config_ and the listener.
  if (auto saved = save_config(data_dir_, next); !saved) return saved.take_error();
  config_ = next;
  server_.set_key(config_.key);
  return status_locked();
}

void ApiService::shutdown() {
  std::lock_guard lock(mutex_);
  server_.stop();
}

}  // namespace tesmira::api
