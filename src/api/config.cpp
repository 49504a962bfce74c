/*
 * Keeps the listener's setting as one JSON file in the data folder. Loading filters the file field
 * by field, and when nothing usable comes out it makes a fresh config and saves that before
 * returning it. A config that loads successfully therefore has a non-empty key.
 */
#include <system_error>

#include "api/api.h"
#include "common/clock.h"
#include "common/files.h"

namespace tesmira::api {

namespace fs = std::filesystem;

std::string new_key() { return "tsm-" + random_hex(24); }

fs::path config_path(const fs::path& data_dir) { return data_dir / "api-server.json"; }

std::string base_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

namespace {

// Only what can be used: a port from 1024 up, a key of at least 32 characters.
std::optional<ApiConfig> read_config(const std::string& text) {
  auto parsed = parse_json_checked(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const Json& j = parsed->value;
  ApiConfig c;
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) c.enabled = it->get<bool>();
  if (auto it = j.find("port"); it != j.end() && it->is_number_unsigned()) {
    const auto p = it->get<std::uint64_t>();
    // The range is checked before the cast, which would wrap 70000 to 4464. A port out of range
    // keeps the default and does not reject the file.
    if (p >= 1024 && p <= 65535) c.port = static_cast<std::uint16_t>(p);
  }
  if (auto it = j.find("key"); it != j.end() && it->is_string() && it->get<std::string>().size() >= 32)
    c.key = it->get<std::string>();
  // The key is the one field with no default to fall back on.
  if (c.key.empty()) return std::nullopt;
  return c;
}

}  // namespace

Status save_config(const fs::path& data_dir, const ApiConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["port"] = c.port;
  j["key"] = c.key;
  auto written = write_file_atomic(config_path(data_dir), to_pretty(j));
  if (!written)
    return err("No se pudo guardar la configuración del servidor para otras aplicaciones: " +
               written.error());
  return {};
}

Result<ApiConfig> load_or_init_config(const fs::path& data_dir) {
  if (auto text = read_file(config_path(data_dir)))
    if (auto c = read_config(*text)) return *c;
  // A file rejected for its key also loses its port and switch, since nothing of it is carried
  // over.
  ApiConfig fresh;
  fresh.key = new_key();
  if (auto saved = save_config(data_dir, fresh); !saved) return saved.take_error();
  return fresh;
}

}  // namespace tesmira::api
