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

}  // namespace

OtherAppTurn::OtherAppTurn(EngineManager& engine) : engine_(engine) {}

OtherAppTurn::~OtherAppTurn() {
  if (!reserved_) return;
  internals(engine_).inner.with([](EngineInner& in) {
    in.apply(EngineEvent::TurnEnds);
    in.turn_for_other_app = false;
    in.stop_sender.reset();
    in.last_activity = Clock::now();
  });
  engine_.emit_status();
}

// A running server of this model is used as it is: its process watcher would have told of
// an exit, and the health probe of a load costs a round trip on every request.
bool OtherAppTurn::ready_for(const std::string& model_id) {
  return internals(engine_)
      .inner
      .with([&](EngineInner& in) {
        return in.status() == EngineStateKind::Ready && in.loaded_model_id == model_id && in.child &&
               !in.child->exited();
      })
      .value_or(false);
}

RelayOutcome OtherAppTurn::prepare(const std::string& model_id) {
  // A load that runs without a turn (the page's "Cargar") refuses too.
  auto refused = internals(engine_).inner.with([](EngineInner& in) -> std::optional<Kind> {
    if (in.state().server == ServerPhase::Loading) return Kind::Loading;
    if (!in.apply(EngineEvent::TurnReserves)) return Kind::Busy;
    in.turn_for_other_app = true;
    in.last_activity = Clock::now();
    return std::nullopt;
  });
  if (!refused) return outcome(Kind::Unreachable, "Error de bloqueo interno del motor.");
  if (*refused) return outcome(**refused);
  reserved_ = true;
  engine_.emit_status();
  if (!ready_for(model_id)) {
    auto loaded = engine_.load_model_internal(model_id);
    if (!loaded) return outcome(Kind::LoadFailed, loaded.error());
  }
  return outcome(Kind::Relayed);
}

RelayOutcome OtherAppTurn::relay(const std::string& body, const std::shared_ptr<Watch<bool>>& stop,
                                 RelayHandlers& handlers) {
  EngineInternals& in = internals(engine_);
  struct Target {
    std::uint16_t port = 0;
    std::string api_key;
  };
  // Generating from here on; the stop signal is the one the page's stop and an unload send.
  auto target = in.inner.with([&](EngineInner& i) -> std::optional<Target> {
    if (!i.port || !i.apply(EngineEvent::TurnGenerates)) return std::nullopt;
    i.stop_sender = stop;
    i.last_activity = Clock::now();
    return Target{*i.port, i.api_key};
  });
  if (!target || !*target) return outcome(Kind::Unreachable, "El motor se detuvo antes de responder.");
  engine_.emit_status();

  HttpRequest request;
  request.method = "POST";
  request.url = server_api::chat_url((*target)->port);
  request.headers = {"Content-Type: application/json"};
  if (!(*target)->api_key.empty()) request.headers.push_back("Authorization: Bearer " + (*target)->api_key);
  request.body = body;

  HttpHandlers h;
  h.interrupted = [&] { return stop->get(); };
  h.on_start = [&](HttpCall& call) { stop->set_waker([&call] { call.wake(); }); };
  h.on_finish = [&] { stop->set_waker({}); };
  h.on_response = [&](const HttpResponseHead& head) {
    return handlers.on_head(head.status, head.content_type);
  };
  h.on_body = [&](std::string_view chunk) { return handlers.on_body(chunk); };
  const HttpResult r = in.http->perform(request, h);

  if (!r.got_response && r.outcome == HttpOutcome::Failed)
    return outcome(Kind::Unreachable, "Error al comunicarse con llama-server: " + r.error);
  RelayOutcome done = outcome(Kind::Relayed);
  done.stopped = r.outcome != HttpOutcome::Completed;
  return done;
}

}  // namespace tesmira::engine
