#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <tuple>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "common/trouble.h"
#include "engine/internal.h"
#include "engine/server_api.h"
#include "hardware/gguf.h"
#include "hardware/hardware.h"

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

// A machine that did not answer: the sentence, and what it said (or the system did) to the log.
std::string report_machine(const rpc::Probe& p) {
  log_line("rpc", p.entry + ": " + p.detail);
  return rpc::failure_sentence(p);
}

std::uint64_t offered_bytes(const std::vector<rpc::Probe>& answers) {
  std::uint64_t sum = 0;
  for (const auto& a : answers)
    if (a.answered()) sum += a.free_bytes();
  return sum;
}

// llama.cpp's own words when it could not reach a machine of --rpc
// ("Failed to connect to HOST:PORT"): one of ours that went away after our question.
std::optional<std::string> unreachable_machine(const std::deque<std::string>& lines,
                                               const std::vector<std::string>& machines) {
  for (const auto& line : lines) {
    const auto at = line.find("Failed to connect to ");
    if (at == std::string::npos) continue;
    const std::string_view rest = trim(std::string_view(line).substr(at + 21));
    for (const auto& m : machines)
      if (rest == m) return m;
  }
  return std::nullopt;
}

// Set by the process watcher when the server is gone; the readiness wait sleeps on it
// so that a server that dies ends the wait at once.
struct ExitFlag {
  std::atomic<bool> exited{false};
  std::atomic<std::uint32_t> pid{0};  // once spawned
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

// One load, under the load lock: keep a ready server, else resolve the model, start the
// server and wait until it answers; a server that lost its port is started again.
class Load {
 public:
  Load(EngineManager& engine, const std::string& model_id)
      : engine_(engine), in_(internals(engine)), timings_(in_.config.timings), model_id_(model_id) {}

  Result<EngineStatusSnapshot> run();

 private:
  bool ready_server_answers();
  Status find_model();
  std::vector<std::string> held_machines();
  Status ask_machines(const std::vector<std::string>& entries);
  Status reserve_port();
  void announce();
  void plan_launch();
  Result<std::shared_ptr<ExitFlag>> start_server(const std::string& libs);
  bool wait_ready(ExitFlag& exited);
  void read_contexts();
  Result<EngineStatusSnapshot> become_ready();
  bool lost_its_port(const ExitFlag& exited);
  Status move_to_new_port();
  bool on_gpu() const { return plan_.use_gpu && !gpus_.empty(); }
  void fall_back_to_processor();
  Result<EngineStatusSnapshot> fail_start(const std::string& message);
  Result<EngineStatusSnapshot> fail_not_ready(bool exited);

  EngineManager& engine_;
  EngineInternals& in_;
  const EngineTimings& timings_;
  const std::string& model_id_;
  ResolvedModel model_;
  std::uint32_t context_length_ = 0;
  settings::Acceleration acceleration_ = settings::Acceleration::Automatic;
  std::vector<hardware::GpuInfo> gpus_;
  server_api::LaunchPlan plan_;
  std::uint16_t port_ = 0;
  // The other machines of the split, as the settings list them, and what they answered.
  std::vector<std::string> machines_;
  std::vector<rpc::Probe> answers_;
};

Result<EngineStatusSnapshot> Load::run() {
  if (ready_server_answers()) {
    engine_.touch_activity();
    return engine_.snapshot();
  }
  // Failures before the announcement emit nothing and leave the running server alone.
  if (auto found = find_model(); !found) return found.take_error();
  if (auto reserved = reserve_port(); !reserved) return reserved.take_error();
  // The machines our running server holds answer only once it has let them go.
  const std::vector<std::string> held = held_machines();
  std::vector<std::string> free_now;
  for (const auto& m : machines_)
    if (std::find(held.begin(), held.end(), m) == held.end()) free_now.push_back(m);
  if (auto asked = ask_machines(free_now); !asked) return asked.take_error();
  engine_.terminate_child_gracefully();
  if (free_now.size() < machines_.size()) {
    std::vector<std::string> released;
    for (const auto& m : machines_)
      if (std::find(free_now.begin(), free_now.end(), m) == free_now.end()) released.push_back(m);
    if (auto asked = ask_machines(released); !asked) {
      engine_.emit_status();
      return asked.take_error();
    }
  }
  // In the settings' order, which is the order of the device names.
  std::sort(answers_.begin(), answers_.end(), [&](const rpc::Probe& a, const rpc::Probe& b) {
    return std::find(machines_.begin(), machines_.end(), a.entry) <
           std::find(machines_.begin(), machines_.end(), b.entry);
  });
  plan_launch();
  announce();

  const std::string libs = resolve_llama_libs_env(in_.config.resource_dir);
  for (int attempt = 1;; ++attempt) {
    auto exited = start_server(libs);
    if (!exited) return exited.take_error();
    if (wait_ready(**exited)) return become_ready();
    if (lost_its_port(**exited) && attempt < timings_.start_attempts) {
      if (auto moved = move_to_new_port(); !moved) return fail_start(moved.error());
      continue;
    }
    // A GPU that fails while loading (device memory, driver): once more on the processor.
    if (!on_gpu()) return fail_not_ready((*exited)->exited);
    fall_back_to_processor();
  }
}

// The model is ready and its server still answers. A server known to have exited is not
// probed: whatever answers on its old port now is not ours. A change to the machines of the
// split waits for the next load of a model, so a machine that went away never takes the
// running one with it.
bool Load::ready_server_answers() {
  auto port = engine_.ready_port_for_model(model_id_);
  if (!port) return false;
  const bool alive =
      in_.inner.with([](EngineInner& in) { return in.child && !in.child->exited(); }).value_or(false);
  return alive && ping_health(*in_.http, *port, timings_.fast_path_probe_timeout);
}

// The model's file, the context length and the acceleration, from the settings as they are now.
Status Load::find_model() {
  auto prefs = in_.settings().with([](settings::AppSettings& s) {
    return std::tuple(s.models_dir, s.context_length, s.acceleration, s.rpc_servers);
  });
  if (!prefs) return err("Error al leer las preferencias del motor.");
  context_length_ = std::get<1>(*prefs);
  acceleration_ = std::get<2>(*prefs);
  machines_ = std::get<3>(*prefs);
  auto resolved = resolve_model_path(catalog::CatalogSources{in_.config.data_dir, in_.config.resource_dir},
                                     fs::path(std::get<0>(*prefs)), model_id_);
  if (!resolved) return resolved.take_error();
  std::error_code ec;
  if (!fs::is_regular_file(resolved->path, ec))
    return err("El archivo del modelo no se encuentra en '" + path_text(resolved->path) +
               "'. Descárgalo primero.");
  model_ = std::move(resolved).value();
  return {};
}

// The machines the running server was started with.
std::vector<std::string> Load::held_machines() {
  return in_.inner
      .with([](EngineInner& in) { return in.child ? in.rpc_servers : std::vector<std::string>{}; })
      .value_or(std::vector<std::string>{});
}

// Every entry must answer in our protocol: llama-server itself would wait forever on one
// that accepts and never speaks, and abort on one that refuses.
Status Load::ask_machines(const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  auto answers = rpc::probe_all(entries);
  in_.inner.with([&](EngineInner& in) {
    for (const auto& a : answers) in.rpc_known[a.entry] = a;
  });
  for (const auto& a : answers)
    if (!a.answered()) return err(report_machine(a));
  answers_.insert(answers_.end(), answers.begin(), answers.end());
  return {};
}

Status Load::reserve_port() {
  auto reserved = in_.config.reserve_port();
  if (!reserved) return reserved.take_error();
  port_ = *reserved;
  return {};
}

// What llama-server is told besides the model: the GPU or the processor, the threads, the
// prompt cache's cap. LLAMA_ARG_THREADS in the environment is the user's own count.
void Load::plan_launch() {
  const hardware::HardwareInfo machine = hardware::detect_hardware();
  gpus_ = in_.config.gpus ? in_.config.gpus() : machine.gpus;
  std::error_code ec;
  const std::uintmax_t file_bytes = fs::file_size(model_.path, ec);
  const hardware::CpuCores cores = hardware::detect_cpu_cores();
  const bool user_threads = std::getenv("LLAMA_ARG_THREADS") != nullptr;
  plan_ = server_api::plan_launch(server_api::LaunchFacts{
      .file_bytes = ec ? 0 : static_cast<std::uint64_t>(file_bytes),
      .estimated_ram_gb = model_.estimated_ram_gb,
      .layer_count = hardware::gguf_block_count(model_.path),
      .acceleration = acceleration_,
      .gpus = gpus_,
      .cores = cores,
      .system_budget_bytes = static_cast<std::uint64_t>(machine.safe_ram_budget_gb * 1073741824.0),
      // Sampled after the previous server stopped, so that its own threads do not count.
      .busy_cpus =
          user_threads ? 0 : hardware::measure_busy_cpus("/", cores.logical, server_api::kBusySample),
      .threads_from_environment = user_threads,
      .rpc_free_bytes = offered_bytes(answers_),
      .rpc_servers = machines_,
      .rpc_devices = rpc::device_names(answers_)});
  plan_.alias = public_model_id(model_id_);
}

void Load::announce() {
  in_.inner.with([&](EngineInner& in) {
    in.apply(EngineEvent::LoadStarts);
    in.loaded_model_id = model_id_;
    in.loaded_model_name = model_.name;
    in.port = port_;
    in.error_message.reset();
    in.device = on_gpu() ? std::optional<std::string>(gpus_.front().name) : std::nullopt;
    in.notice.reset();
    in.diagnostic_lines.clear();
    in.rpc_servers = machines_;
  });
  engine_.emit_status();
}

// The failed server is stopped and the load starts again on the processor alone, on the
// same port (the dead server no longer holds it), saying so.
void Load::fall_back_to_processor() {
  engine_.terminate_child_gracefully();
  plan_.use_gpu = false;
  in_.inner.with([&](EngineInner& in) {
    in.apply(EngineEvent::LoadStarts);
    in.loaded_model_id = model_id_;
    in.loaded_model_name = model_.name;
    in.port = port_;
    in.notice = kGpuFallbackNotice;
    in.diagnostic_lines.clear();
    in.rpc_servers = machines_;
  });
  engine_.emit_status();
}

// The started server is held in the state; the flag says when it has exited.
Result<std::shared_ptr<ExitFlag>> Load::start_server(const std::string& libs) {
  const std::string api_key = random_hex(16);
  const platform::SpawnOptions command = server_api::server_command(
      in_.config.server_program, model_.path, port_, context_length_, plan_, libs, api_key);
  if (auto problem = unpreparable(command))
    return fail_start(
               report(Trouble::ServerNotStarted, "motor", "no se pudo preparar llama-server: " + *problem))
        .take_error();

  auto exited = std::make_shared<ExitFlag>();
  // The process watcher: runs on the child's reader thread, which the child handle joins
  // on destruction, so the internals outlive it.
  EngineInternals* in = &in_;
  EngineManager* engine = &engine_;
  auto spawned = platform::ChildProcess::spawn(command, [in, engine, exited](const platform::ChildEvent& e) {
    if (e.kind != platform::ChildEvent::Kind::Terminated) return in->record_line(e.line);
    exited->set();
    // A ready server gone without being asked: the status says so at once, rather than
    // "ready" on a dead port until the next turn. A stop or a new load has already moved
    // the state on (or forgotten this process), and the table refuses the event then.
    const std::uint32_t pid = exited->pid;
    const bool noticed = in->inner
                             .with([&](EngineInner& s) {
                               if (pid == 0 || s.process_id != pid || !s.apply(EngineEvent::ServerExits))
                                 return false;
                               s.error_message = sentence(Trouble::ServerExited);
                               return true;
                             })
                             .value_or(false);
    if (noticed) engine->emit_status("server_exited");
  });
  if (!spawned)
    return fail_start(report(Trouble::ServerNotStarted, "motor",
                             path_text(command.program) + ": " + spawned.error()))
        .take_error();

  std::unique_ptr<platform::ChildProcess> child = std::move(spawned).value();
  const auto pid = static_cast<std::uint32_t>(child->pid());
  exited->pid = pid;
  in_.inner.with([&](EngineInner& in) {
    std::swap(in.child, child);  // an earlier handle (none expected) leaves the lock with `child`
    in.process_id = pid;
    in.last_activity = Clock::now();
    in.api_key = api_key;
  });
  child.reset();  // null, or the new server when the engine lock is broken (killed here)
  return exited;
}

bool Load::wait_ready(ExitFlag& exited) {
  for (int i = 0; i < timings_.readiness_attempts && !exited.exited; ++i) {
    if (ping_health(*in_.http, port_, timings_.readiness_probe_timeout)) return true;
    exited.sleep_unless_exited(timings_.readiness_interval);
  }
  return false;
}

Result<EngineStatusSnapshot> Load::become_ready() {
  read_contexts();
  in_.inner.with([&](EngineInner& in) {
    in.apply(EngineEvent::ServerReady);
    in.last_activity = Clock::now();
    in.error_message.reset();
  });
  in_.settings().with([&](settings::AppSettings& s) { s.active_model_id = model_id_; });
  settings::persist_settings_snapshot(in_.settings(), in_.config.data_dir);
  engine_.emit_status();
  return engine_.snapshot();
}

// The context the server runs with is what it reports, not what it was asked for: it caps
// the slot's context at the model's trained one.
void Load::read_contexts() {
  const std::string key = in_.inner.with([](EngineInner& in) { return in.api_key; }).value_or("");
  constexpr std::chrono::milliseconds kTimeout{5000};
  const auto props = server_api::call_json(*in_.http, port_, key, "/props", std::nullopt, kTimeout);
  const auto models = server_api::call_json(*in_.http, port_, key, "/v1/models", std::nullopt, kTimeout);
  const auto slot = props ? server_api::slot_context(*props) : std::nullopt;
  const auto trained = models ? server_api::trained_context(*models) : std::nullopt;
  in_.inner.with([&](EngineInner& in) {
    in.context_length = slot;
    in.trained_context_length = trained;
  });
}

// Another process took the port between our reservation and the server's bind.
bool Load::lost_its_port(const ExitFlag& exited) {
  return exited.exited &&
         in_.inner.with([](EngineInner& in) { return says_port_taken(in.diagnostic_lines); }).value_or(false);
}

// The dead server is let go and a new port reserved, still in state loading.
Status Load::move_to_new_port() {
  std::unique_ptr<platform::ChildProcess> dead;
  in_.inner.with([&](EngineInner& in) {
    dead = std::move(in.child);
    in.process_id.reset();
  });
  dead.reset();
  if (auto again = reserve_port(); !again) {
    engine_.terminate_child_gracefully();
    return again;
  }
  in_.inner.with([&](EngineInner& in) {
    in.port = port_;
    in.diagnostic_lines.clear();
  });
  return {};
}

Result<EngineStatusSnapshot> Load::fail_start(const std::string& message) {
  in_.inner.with([&](EngineInner& in) {
    in.apply(EngineEvent::LoadFails);
    in.error_message = message;
    in.loaded_model_id.reset();
    in.loaded_model_name.reset();
    in.port.reset();
  });
  engine_.emit_status();
  return err(message);
}

// The server is stopped first; its last words make the message.
Result<EngineStatusSnapshot> Load::fail_not_ready(bool exited) {
  const auto lines = in_.inner.with([](EngineInner& in) { return in.diagnostic_lines; });
  engine_.terminate_child_gracefully();
  const auto said = lines.value_or(std::deque<std::string>{});
  const auto machine = unreachable_machine(said, machines_);
  const std::string message =
      machine ? rpc_machine_sentence(*machine, false) : not_ready_message(said, exited);
  in_.inner.with([&](EngineInner& in) {
    in.apply(EngineEvent::LoadFails);
    in.error_message = message;
  });
  engine_.emit_status();
  return err(message);
}

}  // namespace

Json to_json(const EngineStatusSnapshot& s) {
  Json j = Json::object();
  j["status"] = std::string(state_text(s.status));
  j["loadedModelId"] = or_null(s.loaded_model_id);
  j["loadedModelName"] = or_null(s.loaded_model_name);
  j["port"] = or_null(s.port);
  j["errorMessage"] = or_null(s.error_message);
  j["reason"] = or_null(s.reason);
  j["device"] = or_null(s.device);
  j["notice"] = or_null(s.notice);
  j["contextLength"] = or_null(s.context_length);
  j["trainedContextLength"] = or_null(s.trained_context_length);
  j["servingOtherApp"] = s.serving_other_app;
  j["machines"] = or_null(s.machines);
  return j;
}

EngineInternals::EngineInternals(EngineConfig c, std::shared_ptr<HttpClient> h)
    : config(std::move(c)), http(std::move(h)) {
  inner.with([](EngineInner& in) { in.last_activity = Clock::now(); });
}

EngineInternals& internals(EngineManager& engine) { return *engine.in_; }

void EngineInternals::record_line(const std::string& raw) {
  const std::string decoded = utf8_lossy(raw);
  const std::string_view line = trim(decoded);
  if (line.empty()) return;
  inner.with([&](EngineInner& in) {
    while (in.diagnostic_lines.size() >= kMaxDiagnosticLines) in.diagnostic_lines.pop_front();
    in.diagnostic_lines.emplace_back(line);
  });
}

std::unique_ptr<platform::ChildProcess> EngineInternals::take_child(bool clear_error) {
  std::shared_ptr<Watch<bool>> stop;
  std::unique_ptr<platform::ChildProcess> child;
  inner.with([&](EngineInner& in) {
    stop = std::move(in.stop_sender);
    child = std::move(in.child);
    in.stop_sender.reset();
    in.process_id.reset();
    in.port.reset();
    in.remote_base.reset();
    in.loaded_model_id.reset();
    in.loaded_model_name.reset();
    in.device.reset();
    in.notice.reset();
    in.context_length.reset();
    in.trained_context_length.reset();
    in.rpc_servers.clear();
    if (clear_error) in.error_message.reset();
    in.apply(EngineEvent::ServerStops);
    in.api_key.clear();
  });
  // A running chat turn stops at its next wait.
  if (stop) stop->send(true);
  return child;
}

EngineManager::EngineManager(std::unique_ptr<EngineInternals> internals) : in_(std::move(internals)) {}

Result<std::shared_ptr<EngineManager>> EngineManager::create(EngineConfig config) {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  auto http = HttpClient::create(options);
  if (!http) return http.take_error();
  HttpClientOptions remote_options;
  remote_options.connect_timeout = std::chrono::seconds(5);
  remote_options.protocols = "http,https";
  auto remote_http = HttpClient::create(remote_options);
  if (!remote_http) return remote_http.take_error();
  if (config.resource_dir.empty()) config.resource_dir = platform::resource_dir().value_or(fs::path());
  if (!config.reserve_port) config.reserve_port = find_free_local_port;
  auto internals = std::make_unique<EngineInternals>(std::move(config), std::move(*http));
  internals->remote_http = std::move(*remote_http);
  return std::shared_ptr<EngineManager>(new EngineManager(std::move(internals)));
}

EngineManager::~EngineManager() {
  // The child's reader calls into the internals; it must be gone before they are.
  auto child = in_->take_child(/*clear_error=*/false);
  if (child) {
    (void)child->signal(SIGKILL);
    child.reset();
  }
}

EngineStatusSnapshot EngineManager::snapshot(std::optional<std::string> reason) {
  auto s = in_->inner.with([&](EngineInner& in) {
    return EngineStatusSnapshot{
        in.status(),
        in.loaded_model_id,
        in.loaded_model_name,
        in.port,
        in.error_message,
        reason,
        in.device,
        in.notice,
        in.context_length,
        in.trained_context_length,
        in.turn_for_other_app,
        in.rpc_servers.empty() ? std::nullopt : std::optional<std::uint32_t>(in.rpc_servers.size() + 1)};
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
    in_->events().emit("engine-status", payload);
  } catch (...) {
    // A failed emission is ignored.
  }
}

std::optional<std::string> EngineManager::current_loaded_model_id() {
  auto id = in_->inner.with([](EngineInner& in) { return in.loaded_model_id; });
  return id ? *id : std::nullopt;
}

void EngineManager::touch_activity() {
  in_->inner.with([](EngineInner& in) { in.last_activity = Clock::now(); });
}

std::optional<std::uint16_t> EngineManager::ready_port_for_model(const std::string& model_id) {
  auto port = in_->inner.with([&](EngineInner& in) -> std::optional<std::uint16_t> {
    if (in.status() == EngineStateKind::Ready && in.loaded_model_id == model_id) return in.port;
    return std::nullopt;
  });
  return port ? *port : std::nullopt;
}

std::string EngineManager::extract_last_log_hint() {
  auto hint = in_->inner.with([](EngineInner& in) { return pick_log_hint(in.diagnostic_lines); });
  return hint ? *hint : std::string();
}

bool EngineManager::stop_generation_signal() {
  // Copied out, sent outside the engine lock: the turn's waker may take locks of its own.
  auto sender = in_->inner.with([](EngineInner& in) { return in.stop_sender; });
  if (!sender || !*sender) return false;
  (*sender)->send(true);
  return true;
}

std::optional<std::string> EngineManager::turn_chat_id() {
  return in_->inner.with([](EngineInner& in) { return in.turn_chat_id; }).value_or(std::nullopt);
}

void EngineManager::terminate_child_gracefully() {
  auto child = in_->take_child(/*clear_error=*/true);
  if (child) {
    // Signals go through the handle, which refuses once the server has been reaped: a
    // bare pid could by then belong to an unrelated process.
    (void)child->signal(SIGTERM);
    child->wait_exit(in_->config.timings.terminate_grace);
    (void)child->signal(SIGKILL);
    child.reset();  // reaps it and ends its watcher
  }
}

void EngineManager::force_kill_sync() {
  auto child = in_->take_child(/*clear_error=*/false);
  if (!child) return;
  (void)child->signal(SIGTERM);
  (void)child->signal(SIGKILL);
  // Reaping a killed process takes no real time; the handle's destruction does it.
  child.reset();
}

EngineStatusSnapshot EngineManager::unload_internal(const std::string& reason) {
  std::lock_guard load(in_->load_lock);
  terminate_child_gracefully();
  EngineStatusSnapshot s = snapshot(reason);
  try {
    in_->events().emit("engine-status", to_json(s));
  } catch (...) {}
  return s;
}

std::vector<rpc::Probe> EngineManager::probe_rpc_servers(const std::vector<std::string>& entries) {
  const auto held = in_->inner
                        .with([&](EngineInner& in) {
                          std::map<std::string, rpc::Probe> held;
                          if (!in.child) return held;
                          for (const auto& m : in.rpc_servers)
                            if (auto it = in.rpc_known.find(m); it != in.rpc_known.end())
                              held[m] = it->second;
                          return held;
                        })
                        .value_or(std::map<std::string, rpc::Probe>{});
  std::vector<std::string> ask;
  for (const auto& e : entries)
    if (!held.count(e)) ask.push_back(e);
  auto answers = rpc::probe_all(ask);
  in_->inner.with([&](EngineInner& in) {
    for (const auto& a : answers) in.rpc_known[a.entry] = a;
  });
  std::vector<rpc::Probe> out;
  for (const auto& e : entries) {
    if (auto it = held.find(e); it != held.end()) {
      out.push_back(it->second);
      out.back().in_use = true;
    } else {
      out.push_back(
          *std::find_if(answers.begin(), answers.end(), [&](const rpc::Probe& a) { return a.entry == e; }));
    }
  }
  return out;
}

std::uint64_t EngineManager::rpc_offered_bytes(const std::vector<std::string>& entries) {
  return in_->inner
      .with([&](EngineInner& in) {
        std::uint64_t sum = 0;
        for (const auto& e : entries)
          if (auto it = in.rpc_known.find(e); it != in.rpc_known.end() && it->second.answered())
            sum += it->second.free_bytes();
        return sum;
      })
      .value_or(0);
}

Result<EngineStatusSnapshot> EngineManager::load_model_internal(const std::string& model_id) {
  std::lock_guard load(in_->load_lock);
  const auto previous = in_->inner.with([](EngineInner& in) -> std::optional<std::string> {
    if (in.status() == EngineStateKind::Ready || in.status() == EngineStateKind::Generating)
      return in.loaded_model_id;
    return std::nullopt;
  });
  const auto load_one = [this](const std::string& id) {
    return is_remote_model(id) ? load_remote_model(*this, id) : Load(*this, id).run();
  };
  auto loaded = load_one(model_id);
  // A model that fails to load does not take the working one with it.
  const bool stopped_previous =
      !loaded && previous && *previous && **previous != model_id && current_loaded_model_id() != **previous;
  if (stopped_previous) (void)load_one(**previous);
  return loaded;
}

}  // namespace tesmira::engine
