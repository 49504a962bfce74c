#include "settings/settings.h"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/files.h"
#include "common/http.h"
#include "common/text.h"
#include "platform/platform.h"
#include "rpc/rpc.h"

namespace tesmira::settings {

namespace fs = std::filesystem;

fs::path default_models_dir() {
  if (auto home = platform::home_dir()) return fs::path(utf8_lossy((*home / "Modelos").native()));
  return fs::path("/tmp/Modelos");
}

std::string_view acceleration_name(Acceleration a) {
  return a == Acceleration::ProcessorOnly ? "processor" : "auto";
}

Acceleration acceleration_from_name(std::string_view name) {
  return name == "processor" ? Acceleration::ProcessorOnly : Acceleration::Automatic;
}

AppSettings default_settings() {
  AppSettings s;
  s.models_dir = default_models_dir().native();
  return s;
}

std::string models_dir_not_absolute(std::string_view dir) {
  return "La carpeta de modelos debe ser una ruta absoluta, que empiece por / (por ejemplo, " +
         default_models_dir().native() + "): '" + utf8_lossy(dir) +
         "' no lo es. Se mantiene la carpeta anterior.";
}

AppSettings sanitize_settings(AppSettings s) {
  // A relative folder would be one under whatever the working folder is.
  if (is_blank(s.models_dir) || !fs::path(s.models_dir).is_absolute())
    s.models_dir = default_models_dir().native();
  if (s.auto_unload_minutes > 1440) s.auto_unload_minutes = 1440;
  if (s.temperature < 0.0f) s.temperature = 0.0f;
  if (s.temperature > 2.0f) s.temperature = 2.0f;
  if (s.context_length < 512) s.context_length = 4096;
  // A file edited by hand: an address the app would refuse means no remote server.
  auto address = server_address(s.remote_server_url);
  s.remote_server_url = address ? *address : std::string();
  std::vector<std::string> kept;
  for (auto& e : s.rpc_servers) {
    kept.push_back(e);
    if (!rpc::check_entries(kept)) kept.pop_back();
  }
  s.rpc_servers = std::move(kept);
  return s;
}

namespace {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid(const char* key, const Json& v, const char* expected) {
  return err("invalid type " + type_name(v) + " for `" + key + "`, expected " + expected);
}

Result<std::uint32_t> read_u32(const char* key, const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return err("invalid value " + std::to_string(n) + " for `" + key + "`, expected u32");
  }
  if (v.is_number_integer())
    return err("invalid value " + std::to_string(v.get<std::int64_t>()) + " for `" + key + "`, expected u32");
  return invalid(key, v, "u32");
}

}  // namespace

Result<AppSettings> settings_from_json(const Json& j) {
  if (!j.is_object()) return err("invalid type " + type_name(j) + ", expected struct AppSettings");
  AppSettings s = default_settings();
  if (auto it = j.find("modelsDir"); it != j.end()) {
    if (!it->is_string()) return invalid("modelsDir", *it, "a string");
    s.models_dir = it->get<std::string>();
  }
  if (auto it = j.find("autoUnloadMinutes"); it != j.end()) {
    auto v = read_u32("autoUnloadMinutes", *it);
    if (!v) return std::move(v).take_error();
    s.auto_unload_minutes = *v;
  }
  if (auto it = j.find("activeModelId"); it != j.end()) {
    if (it->is_null())
      s.active_model_id.reset();
    else if (it->is_string())
      s.active_model_id = it->get<std::string>();
    else
      return invalid("activeModelId", *it, "a string or null");
  }
  if (auto it = j.find("onboardingCompleted"); it != j.end()) {
    if (!it->is_boolean()) return invalid("onboardingCompleted", *it, "a boolean");
    s.onboarding_completed = it->get<bool>();
  }
  if (auto it = j.find("systemPrompt"); it != j.end()) {
    if (!it->is_string()) return invalid("systemPrompt", *it, "a string");
    s.system_prompt = it->get<std::string>();
  }
  if (auto it = j.find("temperature"); it != j.end()) {
    if (!it->is_number()) return invalid("temperature", *it, "f32");
    s.temperature = static_cast<float>(it->get<double>());
  }
  if (auto it = j.find("contextLength"); it != j.end()) {
    auto v = read_u32("contextLength", *it);
    if (!v) return std::move(v).take_error();
    s.context_length = *v;
  }
  if (auto it = j.find("acceleration"); it != j.end()) {
    if (!it->is_string()) return invalid("acceleration", *it, "a string");
    s.acceleration = acceleration_from_name(it->get<std::string>());
  }
  if (auto it = j.find("remoteServerUrl"); it != j.end()) {
    if (!it->is_string()) return invalid("remoteServerUrl", *it, "a string");
    s.remote_server_url = it->get<std::string>();
  }
  if (auto it = j.find("rpcServers"); it != j.end()) {
    if (!it->is_array()) return invalid("rpcServers", *it, "a sequence of strings");
    for (const auto& e : *it) {
      if (!e.is_string()) return invalid("rpcServers", e, "a string");
      s.rpc_servers.push_back(e.get<std::string>());
    }
  }
  return s;
}

Result<AppSettings> parse_settings_text(std::string_view text) {
  auto parsed = parse_json_checked(text);
  if (!parsed) return std::move(parsed).take_error();
  if (parsed->duplicate_key_path) return err("duplicate field `" + *parsed->duplicate_key_path + "`");
  return settings_from_json(parsed->value);
}

Json settings_to_json(const AppSettings& s) {
  Json j = Json::object();
  j["modelsDir"] = s.models_dir;
  j["autoUnloadMinutes"] = s.auto_unload_minutes;
  j["activeModelId"] = or_null(s.active_model_id);
  j["onboardingCompleted"] = s.onboarding_completed;
  j["systemPrompt"] = s.system_prompt;
  j["temperature"] = float_as_shortest_double(s.temperature);
  j["contextLength"] = s.context_length;
  j["acceleration"] = acceleration_name(s.acceleration);
  j["remoteServerUrl"] = s.remote_server_url;
  j["rpcServers"] = s.rpc_servers;
  return j;
}

std::string settings_file_text(const AppSettings& s) { return to_pretty(settings_to_json(s)); }

fs::path settings_path(const fs::path& data_dir) { return data_dir / "settings.json"; }

Status save_settings_to_disk(const fs::path& data_dir, const AppSettings& s) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return err("No se pudo crear el directorio de configuración: " + ec.message());
  std::string text;
  try {
    text = settings_file_text(s);
  } catch (const std::exception& e) {
    return err(std::string("Error al serializar las preferencias: ") + e.what());
  }
  auto written = write_file_atomic(settings_path(data_dir), text);
  if (!written) return err("No se pudo guardar settings.json: " + written.error());
  return {};
}

Result<AppSettings> load_or_init_settings(const fs::path& data_dir) {
  const fs::path path = settings_path(data_dir);
  std::error_code ec;
  const bool found = fs::exists(fs::symlink_status(path, ec)) && !ec;
  AppSettings s;
  if (!found) {
    s = default_settings();
    auto saved = save_settings_to_disk(data_dir, s);
    if (!saved) return std::move(saved).take_error();
  } else {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) {
      s = default_settings();
    } else if (auto parsed = parse_settings_text(*text)) {
      s = sanitize_settings(*parsed);
    } else {
      s = default_settings();
    }
  }
  fs::create_directories(fs::path(s.models_dir), ec);
  if (ec) fs::create_directories(default_models_dir(), ec);
  return s;
}

void persist_settings_snapshot(SharedSettings& shared, const fs::path& data_dir) {
  shared.with([&](AppSettings& s) {
    try {
      (void)write_file_atomic(settings_path(data_dir), settings_file_text(s));
    } catch (const std::exception&) {}
  });
}

Result<AppSettings> get_settings(SharedSettings& shared) {
  auto copy = shared.copy();
  if (!copy) return err("Error interno al leer las preferencias en memoria.");
  return *copy;
}

Result<AppSettings> update_settings(SharedSettings& shared, const fs::path& data_dir, AppSettings received) {
  if (!is_blank(received.models_dir) && !fs::path(received.models_dir).is_absolute())
    return err(models_dir_not_absolute(received.models_dir));
  auto address = server_address(received.remote_server_url);
  if (!address) return address.take_error();
  received.remote_server_url = *address;
  if (auto entries = rpc::check_entries(received.rpc_servers); !entries)
    return err(entries.error() + " Se mantiene la lista anterior.");
  AppSettings s = sanitize_settings(std::move(received));
  std::error_code ec;
  fs::create_directories(fs::path(s.models_dir), ec);
  if (ec)
    return err("No se puede acceder o crear la carpeta de modelos '" + s.models_dir + "': " + ec.message());
  auto saved = save_settings_to_disk(data_dir, s);
  if (!saved) return std::move(saved).take_error();
  if (!shared.with([&](AppSettings& cur) { cur = s; }))
    return err("Error interno al actualizar las preferencias.");
  return s;
}

Result<AppSettings> reset_settings(SharedSettings& shared, const fs::path& data_dir) {
  AppSettings s = default_settings();
  std::error_code ec;
  fs::create_directories(default_models_dir(), ec);
  auto saved = save_settings_to_disk(data_dir, s);
  if (!saved) return std::move(saved).take_error();
  if (!shared.with([&](AppSettings& cur) { cur = s; })) return err("Error al restablecer las preferencias.");
  return s;
}

namespace {

// One report from the picker's thread to the waiting task.
struct OneShot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<PickedFolder> value;
  bool gone = false;
};

struct Reporter {
  explicit Reporter(std::shared_ptr<OneShot> c) : chan(std::move(c)) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  std::shared_ptr<OneShot> chan;
  bool used = false;
  void send(PickedFolder p) {
    std::lock_guard lock(chan->mutex);
    if (used) return;
    used = true;
    chan->value = std::move(p);
    chan->cv.notify_all();
  }
  ~Reporter() {
    std::lock_guard lock(chan->mutex);
    if (!used) chan->gone = true;
    chan->cv.notify_all();
  }
};

}  // namespace

Result<std::optional<fs::path>> wait_for_pick(
    const std::function<void(std::function<void(PickedFolder)>)>& start, const char* gone) {
  auto chan = std::make_shared<OneShot>();
  {
    auto reporter = std::make_shared<Reporter>(chan);
    start([reporter](PickedFolder p) { reporter->send(std::move(p)); });
  }
  PickedFolder picked;
  {
    std::unique_lock lock(chan->mutex);
    chan->cv.wait(lock, [&] { return chan->value.has_value() || chan->gone; });
    if (!chan->value) return err(gone);
    picked = *chan->value;
  }
  switch (picked.kind) {
    case PickedFolder::Kind::Cancelled: return std::optional<fs::path>{};
    case PickedFolder::Kind::NotLocal: return err("La ruta seleccionada no es válida: " + picked.error);
    case PickedFolder::Kind::Chosen: break;
  }
  return std::optional<fs::path>{picked.path};
}

Result<std::optional<AppSettings>> pick_models_folder(SharedSettings& shared, const fs::path& data_dir,
                                                      FolderPicker& picker) {
  auto current = shared.with([](AppSettings& s) { return s.models_dir; });
  if (!current) return err("Error al leer la ruta actual de modelos.");
  std::optional<fs::path> start;
  std::error_code ec;
  if (fs::is_directory(fs::path(*current), ec)) start = fs::path(*current);

  auto picked = wait_for_pick([&](std::function<void(PickedFolder)> report) {
    picker.pick("Selecciona la carpeta donde guardar tus modelos GGUF", start, std::move(report));
  });
  if (!picked) return picked.take_error();
  if (!*picked) return std::optional<AppSettings>{};
  auto set = set_models_folder(shared, data_dir, **picked);
  if (!set) return set.take_error();
  return std::optional<AppSettings>{*set};
}

Result<AppSettings> set_models_folder(SharedSettings& shared, const fs::path& data_dir,
                                      const fs::path& folder) {
  const std::string text = path_text(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return err("No hay permisos de escritura en la carpeta seleccionada '" + text + "': " + ec.message());
  auto copy = shared.with([&](AppSettings& s) {
    s.models_dir = text;
    return s;
  });
  if (!copy) return err("Error al guardar la nueva carpeta en memoria.");
  auto saved = save_settings_to_disk(data_dir, *copy);
  if (!saved) return std::move(saved).take_error();
  return *copy;
}

Result<fs::path> typed_folder(std::string_view typed, const std::optional<fs::path>& home) {
  const std::string_view t = is_valid_utf8(typed) ? trim(typed) : typed;
  if (t.empty()) return err("Escribe la ruta de la carpeta de modelos.");
  fs::path folder{std::string(t)};
  // "~" and "~/…", as a shell reads them: the home folder the page shows as "~".
  if (home && (t == "~" || starts_with(t, "~/")))
    folder = *home / std::string(t.substr(std::min<std::size_t>(t.size(), 2)));
  if (!folder.is_absolute())
    return err("La carpeta de modelos debe ser una ruta absoluta, que empiece por / o por ~/: '" +
               utf8_lossy(t) + "' no lo es.");
  folder = folder.lexically_normal();
  // "/a/b/" names the same folder as "/a/b".
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

}  // namespace tesmira::settings
