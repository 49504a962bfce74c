// A request from another program: the same turn reservation and load as the page's, the
// body sent to llama-server as it came and its answer handed on as it arrives.
#include <chrono>

#include "engine/internal.h"
#include "engine/server_api.h"

namespace tesmira::engine {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = RelayOutcome::Kind;

RelayOutcome outcome(Kind kind, std::string message = {}) {
  return RelayOutcome{kind, std::move(message), false};
}

// Holds the turn from its reservation to its end, and gives it back on every path.
class OtherAppTurn {
 public:
  explicit OtherAppTurn(EngineManager& engine) : engine_(engine), in_(internals(engine)) {}
  ~OtherAppTurn() {
    if (!reserved_) return;
    in_.inner.with([](EngineInner& in) {
      in.apply(EngineEvent::TurnEnds);
      in.turn_for_other_app = false;
      in.stop_sender.reset();
      in.last_activity = Clock::now();
    });
    engine_.emit_status();
  }
  OtherAppTurn(const OtherAppTurn&) = delete;
  OtherAppTurn& operator=(const OtherAppTurn&) = delete;

  // nullopt once reserved; a load that runs without a turn (the page's "Cargar") counts too.
  std::optional<Kind> reserve() {
    auto refused = in_.inner.with([](EngineInner& in) -> std::optional<Kind> {
      if (in.state().server == ServerPhase::Loading) return Kind::Loading;
      if (!in.apply(EngineEvent::TurnReserves)) return Kind::Busy;
      in.turn_for_other_app = true;
      in.last_activity = Clock::now();
      return std::nullopt;
    });
    if (!refused) return Kind::Unreachable;
    if (*refused) return *refused;
    reserved_ = true;
    engine_.emit_status();
    return std::nullopt;
  }

  struct Target {
    std::uint16_t port = 0;
    std::string api_key;
  };
  // Generating from here on; the stop signal is the one the page's stop and an unload send.
  std::optional<Target> start_generating(const std::shared_ptr<Watch<bool>>& stop) {
    auto target = in_.inner.with([&](EngineInner& in) -> std::optional<Target> {
      if (!in.port || !in.apply(EngineEvent::TurnGenerates)) return std::nullopt;
      in.stop_sender = stop;
      in.last_activity = Clock::now();
      return Target{*in.port, in.api_key};
    });
    if (!target || !*target) return std::nullopt;
    engine_.emit_status();
    return *target;
  }

 private:
  EngineManager& engine_;
  EngineInternals& in_;
  bool reserved_ = false;
};

}  // namespace

RelayOutcome relay_chat_completion(EngineManager& engine, const std::string& model_id,
                                   const std::string& body, const std::shared_ptr<Watch<bool>>& stop,
                                   RelayHandlers& handlers) {
  OtherAppTurn turn(engine);
  if (auto refused = turn.reserve()) return outcome(*refused, "Error interno del motor.");
  auto loaded = engine.load_model_internal(model_id);
  if (!loaded) return outcome(Kind::LoadFailed, loaded.error());
  auto target = turn.start_generating(stop);
  if (!target) return outcome(Kind::Unreachable, "El motor se detuvo antes de responder.");

  HttpRequest request;
  request.method = "POST";
  request.url = server_api::chat_url(target->port);
  request.headers = {"Content-Type: application/json"};
  if (!target->api_key.empty()) request.headers.push_back("Authorization: Bearer " + target->api_key);
  request.body = body;

  HttpHandlers h;
  h.interrupted = [&] { return stop->get(); };
  h.on_start = [&](HttpCall& call) { stop->set_waker([&call] { call.wake(); }); };
  h.on_finish = [&] { stop->set_waker({}); };
  h.on_response = [&](const HttpResponseHead& head) {
    return handlers.on_head(head.status, head.content_type);
  };
  h.on_body = [&](std::string_view chunk) { return handlers.on_body(chunk); };
  const HttpResult r = internals(engine).http->perform(request, h);

  if (!r.got_response && r.outcome == HttpOutcome::Failed)
    return outcome(Kind::Unreachable, "Error al comunicarse con llama-server: " + r.error);
  RelayOutcome done = outcome(Kind::Relayed);
  done.stopped = r.outcome != HttpOutcome::Completed;
  return done;
}

}  // namespace tesmira::engine
