/*
 * Lets tests look into and steer the engine's inner state. Most calls pass a lambda through read,
 * which runs it on EngineInner by way of the engine lock; the lambdas that answer return copies,
 * so no reference to guarded data leaves the lock. http and break_engine_lock go to the internals
 * directly.
 */
#include "engine/test_seam.h"

#include "engine/internal.h"

namespace tesmira::engine {

namespace {

template <class F>
auto read(EngineManager& engine, F&& f) {
  return internals(engine).inner.with(std::forward<F>(f));
}

}  // namespace

std::optional<std::uint32_t> EngineTestSeam::process_id(EngineManager& engine) {
  // The field is itself optional, so the result is nested; value_or flattens it, and nullopt means
  // either a broken lock or no process id.
  return read(engine, [](EngineInner& in) { return in.process_id; }).value_or(std::nullopt);
}

std::optional<std::string> EngineTestSeam::api_key(EngineManager& engine) {
  return read(engine, [](EngineInner& in) { return in.api_key; });
}

std::optional<std::deque<std::string>> EngineTestSeam::diagnostic_lines(EngineManager& engine) {
  return read(engine, [](EngineInner& in) { return in.diagnostic_lines; });
}

std::optional<bool> EngineTestSeam::server_exited(EngineManager& engine) {
  return read(engine, [](EngineInner& in) { return in.child && in.child->exited(); });
}

std::optional<bool> EngineTestSeam::has_stop_sender(EngineManager& engine) {
  return read(engine, [](EngineInner& in) { return in.stop_sender != nullptr; });
}

HttpClient& EngineTestSeam::http(EngineManager& engine) { return *internals(engine).http; }

void EngineTestSeam::begin_turn(EngineManager& engine, std::shared_ptr<Watch<bool>> stop) {
  read(engine, [&](EngineInner& in) {
    // TurnGenerates is accepted only from Reserved, so the reservation must come first.
    in.apply(EngineEvent::TurnReserves);
    in.apply(EngineEvent::TurnGenerates);
    in.stop_sender = std::move(stop);
  });
}

void EngineTestSeam::end_turn(EngineManager& engine) {
  read(engine, [](EngineInner& in) {
    in.apply(EngineEvent::TurnEnds);
    in.stop_sender.reset();
  });
}

void EngineTestSeam::break_engine_lock(EngineManager& engine) { internals(engine).inner.break_for_test(); }

}  // namespace tesmira::engine
