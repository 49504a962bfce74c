// Unloads a model nobody has used for autoUnloadMinutes; the next turn loads it again. A
// model on another machine holds no memory here and is left alone.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/internal.h"

namespace tesmira::engine {

struct InactivityWatcher::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
};

InactivityWatcher::InactivityWatcher(std::shared_ptr<EngineManager> engine, WatcherTimings timings)
    : state_(std::make_shared<State>()) {
  thread_ = std::thread([engine = std::move(engine), timings, state = state_] {
    for (;;) {
      check_idle_once(*engine, timings.minute);
      std::unique_lock lock(state->mutex);
      if (state->cv.wait_for(lock, timings.tick, [&] { return state->stopping; })) return;
    }
  });
}

InactivityWatcher::~InactivityWatcher() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool check_idle_once(EngineManager& engine, std::chrono::milliseconds minute) {
  EngineInternals& internal = internals(engine);
  const std::uint32_t minutes =
      internal.settings().with([](settings::AppSettings& s) { return s.auto_unload_minutes; }).value_or(15);
  if (minutes == 0) return false;
  const auto limit = minute * minutes;
  const bool idle = internal.inner
                        .with([&](EngineInner& in) {
                          return in.state() == EngineState{ServerPhase::Ready, TurnPhase::Idle} &&
                                 in.loaded_model_id && !in.remote_base &&
                                 std::chrono::steady_clock::now() - in.last_activity >= limit;
                        })
                        .value_or(false);
  if (!idle) return false;
  engine.unload_internal("auto_inactivity");
  return true;
}

}  // namespace tesmira::engine
