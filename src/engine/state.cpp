/*
 * Holds the engine's state as two independent phases, the server's and the chat turn's, and moves
 * them one event at a time. EngineInner::apply runs an event through transition and stores the
 * result only when it is accepted, so a refused event leaves the state as it was. public_status
 * then folds both phases into the one kind that state_text names.
 */
#include "engine/state.h"

#include "engine/internal.h"

namespace tesmira::engine {

std::optional<EngineState> transition(EngineState s, EngineEvent event) {
  switch (event) {
    case EngineEvent::LoadStarts:
      // Error is refused as well as Loading and Ready, so after a failure ServerStops has to come
      // before the next LoadStarts.
      if (s.server != ServerPhase::Unloaded) return std::nullopt;
      s.server = ServerPhase::Loading;
      return s;
    case EngineEvent::ServerReady:
      if (s.server != ServerPhase::Loading) return std::nullopt;
      s.server = ServerPhase::Ready;
      return s;
    // The turn is left alone, so a turn that reserved itself before the load keeps its reservation
    // until TurnEnds.
    case EngineEvent::LoadFails: s.server = ServerPhase::Error; return s;
    case EngineEvent::ServerStops:
      s.server = ServerPhase::Unloaded;
      // Falling back to Reserved, not Idle, keeps a second TurnReserves refused until the first
      // turn sends TurnEnds.
      if (s.turn == TurnPhase::Generating) s.turn = TurnPhase::Reserved;
      return s;
    case EngineEvent::ServerExits:
      if (s.server != ServerPhase::Ready) return std::nullopt;
      s.server = ServerPhase::Error;
      if (s.turn == TurnPhase::Generating) s.turn = TurnPhase::Reserved;
      return s;
    case EngineEvent::TurnReserves:
      if (s.turn != TurnPhase::Idle) return std::nullopt;
      s.turn = TurnPhase::Reserved;
      return s;
    case EngineEvent::TurnGenerates:
      if (s.turn != TurnPhase::Reserved) return std::nullopt;
      s.turn = TurnPhase::Generating;
      return s;
    case EngineEvent::TurnEnds: s.turn = TurnPhase::Idle; return s;
  }
  return std::nullopt;
}

EngineStateKind public_status(EngineState s) {
  // Tested first because a streaming turn hides the server's phase: Ready with Generating shows
  // Generating, Ready with Reserved shows Ready.
  if (s.turn == TurnPhase::Generating) return EngineStateKind::Generating;
  switch (s.server) {
    case ServerPhase::Unloaded: return EngineStateKind::Unloaded;
    case ServerPhase::Loading: return EngineStateKind::Loading;
    case ServerPhase::Ready: return EngineStateKind::Ready;
    case ServerPhase::Error: return EngineStateKind::Error;
  }
  return EngineStateKind::Error;
}

bool EngineInner::apply(EngineEvent event) {
  auto next = transition(state_, event);
  if (!next) return false;
  state_ = *next;
  return true;
}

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

}  // namespace tesmira::engine
