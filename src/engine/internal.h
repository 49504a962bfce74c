// The engine's inside, shared by its own files (the manager, the chat turn, the watcher, the
// test seam) and by nothing else: the fields behind the engine lock and what the manager
// holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/events.h"
#include "common/guarded.h"
#include "common/http.h"
#include "common/watch.h"
#include "engine/context_fit.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "platform/platform.h"

namespace tesmira::engine {

// --- the fields behind the engine lock -------------------------------------------------

inline constexpr std::size_t kMaxDiagnosticLines = 35;

struct EngineInner {
  std::deque<std::string> diagnostic_lines;  // newest last, at most kMaxDiagnosticLines
  std::optional<std::string> loaded_model_id;
  std::optional<std::string> loaded_model_name;
  std::optional<std::string> error_message;
  std::optional<std::string> device;  // the GPU of the running load; null on the processor
  std::optional<std::string> notice;
  std::optional<std::uint32_t> process_id;
  std::chrono::steady_clock::time_point last_activity;
  // Never destroy it under the engine lock: move it out first.
  std::unique_ptr<platform::ChildProcess> child;
  // Present (non-null) while a chat turn generates; true asks the turn to stop.
  std::shared_ptr<Watch<bool>> stop_sender;
  // The turn reserved is another program's request, not the page's.
  bool turn_for_other_app = false;
  // The chat of the page's turn, from its reservation to its end.
  std::optional<std::string> turn_chat_id;
  std::optional<std::uint16_t> port;
  // The address of the server on another machine that the loaded model runs on; then there
  // is no child and no port, and api_key is that server's key.
  std::optional<std::string> remote_base;
  // The started server's LLAMA_API_KEY; sent as "Authorization: Bearer" on chat requests.
  std::string api_key;
  // What the ready server reports: the context one request may fill, and the model's
  // trained context (the server caps the first at the second).
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint32_t> trained_context_length;
  // The other machines ("host:puerto") the started server spreads the model over.
  std::vector<std::string> rpc_servers;
  // The newest answer of each entry asked (by a load or by a probe).
  std::map<std::string, rpc::Probe> rpc_known;

  // The only way the state changes; false when the table refuses the event.
  bool apply(EngineEvent event);
  EngineState state() const { return state_; }
  EngineStateKind status() const { return public_status(state_); }

 private:
  EngineState state_;
};

// --- what the manager holds ------------------------------------------------------------

struct EngineInternals {
  EngineInternals(EngineConfig config, std::shared_ptr<HttpClient> http);

  EngineConfig config;
  std::shared_ptr<HttpClient> http;
  // For servers on other machines: http and https only, certificates checked against the
  // system's store (libcurl's default, never turned off).
  std::shared_ptr<HttpClient> remote_http;
  NullEventSink null_events;
  // Serialises whole loads and unloads, waits included.
  std::mutex load_lock;
  Guarded<EngineInner> inner;
  // Token counts of messages for the running server (its own lock).
  TokenCache token_cache;

  EventSink& events() { return config.events ? *config.events : null_events; }
  settings::SharedSettings& settings() { return *config.settings; }

  // Stores one line of the server's output (the child's reader thread calls it).
  void record_line(const std::string& raw);
  // Takes the child out of the state, marks the server stopped and stops a running turn;
  // the exit keeps the error message, a termination clears it.
  std::unique_ptr<platform::ChildProcess> take_child(bool clear_error);
};

EngineInternals& internals(EngineManager& engine);

// The load of a remote server's model, under the load lock (engine/remote.cpp).
Result<EngineStatusSnapshot> load_remote_model(EngineManager& engine, const std::string& model_id);

}  // namespace tesmira::engine
