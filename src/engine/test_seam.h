// What the engine's tests and benchmarks may see beyond the public surface; the app never
// uses it. Each answer is nullopt when the engine lock is broken.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/http.h"
#include "common/watch.h"
#include "engine/engine.h"

namespace tesmira::engine {

struct EngineTestSeam {
  static std::optional<std::uint32_t> process_id(EngineManager& engine);
  static std::optional<std::string> api_key(EngineManager& engine);
  static std::optional<std::deque<std::string>> diagnostic_lines(EngineManager& engine);
  // Whether the server the engine holds has exited (false when it holds none).
  static std::optional<bool> server_exited(EngineManager& engine);
  static std::optional<bool> has_stop_sender(EngineManager& engine);
  // The loopback client the engine talks to its server with.
  static HttpClient& http(EngineManager& engine);
  // A turn that generates with this stop signal, and its end, without a chat or a server.
  static void begin_turn(EngineManager& engine, std::shared_ptr<Watch<bool>> stop);
  static void end_turn(EngineManager& engine);
  static void break_engine_lock(EngineManager& engine);
};

}  // namespace tesmira::engine
