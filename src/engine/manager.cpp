#include <signal.h>

#include <atomic>
#include <condition_variable>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "engine/engine.h"
#include "engine/server_api.h"

namespace tesmira::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kEngineLockBroken = "Error de bloqueo interno del motor.";

// The server's own words when the port we reserved was taken before it could bind it
// (llama.cpp: "couldn't bind HTTP server socket"; Node: "EADDRINUSE").
bool says_port_taken(const std::deque<std::string>& lines) {
  for (const auto& line : lines) {
    const std::string lower = to_ascii_lower(line);
    for (std::string_view mark :
         {"couldn't bind", "could not bind", "failed to bind", "address already in use", "eaddrinuse"})
      if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Why a command cannot be handed to the system, if it cannot.
std::optional<std::string> unpreparable(const platform::SpawnOptions& o) {
  if (o.program.empty()) return std::string("no se conoce la carpeta del ejecutable");
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(o.program)) return std::string("la ruta del programa contiene un carácter nulo");
  for (const auto& a : o.args)
    if (has_nul(a)) return std::string("un argumento contiene un carácter nulo");
  for (const auto& [k, v] : o.env)
    if (has_nul(k) || has_nul(v)) return std::string("una variable de entorno contiene un carácter nulo");
  return std::nullopt;
}

}  // namespace

std::string_view state_text(EngineStateKind kind) {
  switch (kind) {
    case EngineStateKind::Unloaded: return "unloaded";
    case EngineStateKind::Loading: return "loading";
    case EngineStateKind::Ready: return "ready";
    case EngineStateKind::Generating: return "generating";
    case EngineStateKind::Error: return "error";
  }
  return "error";
}

Json to_json(const EngineStatusSnapshot& s) {
  Json j = Json::object();
  j["status"] = std::string(state_text(s.status));
  j["loadedModelId"] = or_null(s.loaded_model_id);
  j["loadedModelName"] = or_null(s.loaded_model_name);
  j["port"] = or_null(s.port);
  j["errorMessage"] = or_null(s.error_message);
  j["reason"] = or_null(s.reason);
  return j;
}

// Set by the process watcher when the server is gone; the readiness wait sleeps on it
// so that a server that dies ends the wait at once.
struct EngineManager::ExitFlag {
  std::atomic<bool> exited{false};
  std::mutex mutex;
  std::condition_variable cv;

  void set() {
    {
      std::lock_guard lock(mutex);
      exited = true;
    }
    cv.notify_all();
  }
  void sleep_unless_exited(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, d, [&] { return exited.load(); });
  }
};

EngineManager::EngineManager(EngineConfig config, std::shared_ptr<HttpClient> http)
    : config_(std::move(config)), http_(std::move(http)) {
  inner_.with([](EngineInner& in) { in.last_activity = Clock::now(); });
}

Result<std::shared_ptr<EngineManager>> EngineManager::create(EngineConfig config) {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  auto http = HttpClient::create(options);
  if (!http) return http.take_error();
  if (config.resource_dir.empty()) config.resource_dir = platform::resource_dir().value_or(fs::path());
  if (!config.reserve_port) config.reserve_port = find_free_local_port;
  return std::shared_ptr<EngineManager>(new EngineManager(std::move(config), std::move(*http)));
}

EngineManager::~EngineManager() {
  // The child's reader calls back into this object; it must be gone before we are.
  auto child = take_child(/*clear_error=*/false);
  if (child) {
    (void)child->signal(SIGKILL);
    child.reset();
  }
}

EngineStatusSnapshot EngineManager::snapshot(std::optional<std::string> reason) {
  auto s = inner_.with([&](EngineInner& in) {
    return EngineStatusSnapshot{in.status, in.loaded_model_id, in.loaded_model_name,
                                in.port,   in.error_message,   reason};
  });
  if (!s) {
    EngineStatusSnapshot broken;
    broken.status = EngineStateKind::Error;
    broken.error_message = kEngineLockBroken;
    return broken;
  }
  return *s;
}

void EngineManager::emit_status(std::optional<std::string> reason) {
  const Json payload = to_json(snapshot(std::move(reason)));
  try {
    events().emit("engine-status", payload);
  } catch (...) {
    // A failed emission is ignored.
  }
}

std::optional<std::string> EngineManager::current_loaded_model_id() {
  auto id = inner_.with([](EngineInner& in) { return in.loaded_model_id; });
  return id ? *id : std::nullopt;
}

void EngineManager::touch_activity() {
  inner_.with([](EngineInner& in) { in.last_activity = Clock::now(); });
}

std::optional<std::uint16_t> EngineManager::ready_port_for_model(const std::string& model_id) {
  auto port = inner_.with([&](EngineInner& in) -> std::optional<std::uint16_t> {
    if (in.status == EngineStateKind::Ready && in.loaded_model_id == model_id) return in.port;
    return std::nullopt;
  });
  return port ? *port : std::nullopt;
}

std::string EngineManager::extract_last_log_hint() {
  auto hint = inner_.with([](EngineInner& in) { return pick_log_hint(in.diagnostic_lines); });
  return hint ? *hint : std::string();
}

bool EngineManager::stop_generation_signal() {
  // Copied out, sent outside the engine lock: the turn's waker may take locks of its own.
  auto sender = inner_.with([](EngineInner& in) { return in.stop_sender; });
  if (!sender || !*sender) return false;
  (*sender)->send(true);
  return true;
}

void EngineManager::record_line(const std::string& raw) {
  const std::string decoded = utf8_lossy(raw);
  const std::string_view line = trim(decoded);
  if (line.empty()) return;
  inner_.with([&](EngineInner& in) {
    while (in.diagnostic_lines.size() >= kMaxDiagnosticLines) in.diagnostic_lines.pop_front();
    in.diagnostic_lines.emplace_back(line);
  });
}

void EngineManager::terminate_child_gracefully() {
  auto child = take_child(/*clear_error=*/true);
  if (child) {
    // Signals go through the handle, which refuses once the server has been reaped: a
    // bare pid could by then belong to an unrelated process.
    (void)child->signal(SIGTERM);
    child->wait_exit(config_.timings.terminate_grace);
    (void)child->signal(SIGKILL);
    child.reset();  // reaps it and ends its watcher
  }
}

std::unique_ptr<platform::ChildProcess> EngineManager::take_child(bool clear_error) {
  std::shared_ptr<Watch<bool>> stop;
  std::unique_ptr<platform::ChildProcess> child;
  inner_.with([&](EngineInner& in) {
    stop = std::move(in.stop_sender);
    child = std::move(in.child);
    in.stop_sender.reset();
    in.process_id.reset();
    in.port.reset();
    in.loaded_model_id.reset();
    in.loaded_model_name.reset();
    if (clear_error) in.error_message.reset();
    in.generating = false;
    in.status = EngineStateKind::Unloaded;
    in.api_key.clear();
  });
  // A running chat turn stops at its next wait.
  if (stop) stop->send(true);
  return child;
}

void EngineManager::force_kill_sync() {
  auto child = take_child(/*clear_error=*/false);
  if (!child) return;
  (void)child->signal(SIGTERM);
  (void)child->signal(SIGKILL);
  // Reaping a killed process takes no real time; the handle's destruction does it.
  child.reset();
}

EngineStatusSnapshot EngineManager::unload_internal(const std::string& reason) {
  std::lock_guard load(load_lock_);
  terminate_child_gracefully();
  EngineStatusSnapshot s = snapshot(reason);
  try {
    events().emit("engine-status", to_json(s));
  } catch (...) {}
  return s;
}

Result<EngineStatusSnapshot> EngineManager::fail_start(const std::string& message) {
  inner_.with([&](EngineInner& in) {
    in.status = EngineStateKind::Error;
    in.error_message = message;
    in.loaded_model_id.reset();
    in.loaded_model_name.reset();
    in.port.reset();
  });
  emit_status();
  return err(message);
}

Result<EngineStatusSnapshot> EngineManager::load_model_internal(const std::string& model_id) {
  std::lock_guard load(load_lock_);
  return load_locked(model_id);
}

Result<EngineStatusSnapshot> EngineManager::load_locked(const std::string& model_id) {
  const EngineTimings& t = config_.timings;

  // Fast path: the model is ready and its server still answers. A server known to have
  // exited is not probed: whatever answers on its old port now is not ours.
  if (auto port = ready_port_for_model(model_id)) {
    const bool alive =
        inner_.with([](EngineInner& in) { return in.child && !in.child->exited(); }).value_or(false);
    if (alive && ping_health(*http_, *port, t.fast_path_probe_timeout)) {
      touch_activity();
      return snapshot();
    }
  }

  terminate_child_gracefully();

  auto prefs = config_.settings->with(
      [](settings::AppSettings& s) { return std::pair(s.models_dir, s.context_length); });
  if (!prefs) return err("Error al leer las preferencias del motor.");
  const auto& [models_dir, context_length] = *prefs;

  auto resolved = resolve_model_path(catalog::CatalogSources{config_.data_dir, config_.resource_dir},
                                     fs::path(models_dir), model_id);
  if (!resolved) return resolved.take_error();
  const ResolvedModel model = std::move(resolved).value();

  std::error_code ec;
  if (!fs::is_regular_file(model.path, ec))
    return err("El archivo del modelo no se encuentra en '" + path_text(model.path) +
               "'. Descárgalo primero.");

  auto reserved = config_.reserve_port();
  if (!reserved) return reserved.take_error();
  std::uint16_t port = *reserved;

  inner_.with([&](EngineInner& in) {
    in.status = EngineStateKind::Loading;
    in.loaded_model_id = model_id;
    in.loaded_model_name = model.name;
    in.port = port;
    in.error_message.reset();
    in.diagnostic_lines.clear();
  });
  emit_status();

  const std::string libs = resolve_llama_libs_env(config_.resource_dir);
  for (int attempt = 1;; ++attempt) {
    const std::string api_key = random_hex(16);
    const platform::SpawnOptions command =
        server_api::server_command(config_.server_program, model.path, port, context_length, libs, api_key);
    if (auto problem = unpreparable(command))
      return fail_start("No se pudo preparar el Sidecar llama-server: " + *problem);

    auto exited = std::make_shared<ExitFlag>();
    // The process watcher: runs on the child's reader thread, which the child handle
    // joins on destruction, so `this` outlives it.
    auto spawned = platform::ChildProcess::spawn(command, [this, exited](const platform::ChildEvent& e) {
      if (e.kind == platform::ChildEvent::Kind::Terminated)
        exited->set();
      else
        record_line(e.line);
    });
    if (!spawned) return fail_start("No se pudo iniciar llama-server: " + spawned.error());

    std::unique_ptr<platform::ChildProcess> child = std::move(spawned).value();
    const auto pid = static_cast<std::uint32_t>(child->pid());
    inner_.with([&](EngineInner& in) {
      std::swap(in.child, child);  // an earlier handle (none expected) leaves the lock with `child`
      in.process_id = pid;
      in.last_activity = Clock::now();
      in.api_key = api_key;
    });
    child.reset();  // null, or the new server when the engine lock is broken (killed here)

    bool ready = false;
    for (int i = 0; i < t.readiness_attempts && !exited->exited; ++i) {
      if (ping_health(*http_, port, t.readiness_probe_timeout)) {
        ready = true;
        break;
      }
      exited->sleep_unless_exited(t.readiness_interval);
    }

    if (ready) {
      inner_.with([&](EngineInner& in) {
        in.status = EngineStateKind::Ready;
        in.last_activity = Clock::now();
        in.error_message.reset();
      });
      config_.settings->with([&](settings::AppSettings& s) { s.active_model_id = model_id; });
      settings::persist_settings_snapshot(*config_.settings, config_.data_dir);
      emit_status();
      return snapshot();
    }

    // Another process took the port between our reservation and the server's bind:
    // reserve a new one and start again, still in state loading.
    const bool port_taken =
        exited->exited &&
        inner_.with([](EngineInner& in) { return says_port_taken(in.diagnostic_lines); }).value_or(false);
    if (port_taken && attempt < t.start_attempts) {
      std::unique_ptr<platform::ChildProcess> dead;
      inner_.with([&](EngineInner& in) {
        dead = std::move(in.child);
        in.process_id.reset();
      });
      dead.reset();
      auto again = config_.reserve_port();
      if (!again) {
        terminate_child_gracefully();
        return fail_start(again.error());
      }
      port = *again;
      inner_.with([&](EngineInner& in) {
        in.port = port;
        in.diagnostic_lines.clear();
      });
      continue;
    }

    const std::string hint = extract_last_log_hint();
    terminate_child_gracefully();
    const std::string message = not_ready_message(hint);
    inner_.with([&](EngineInner& in) {
      in.status = EngineStateKind::Error;
      in.error_message = message;
    });
    emit_status();
    return err(message);
  }
}

}  // namespace tesmira::engine
