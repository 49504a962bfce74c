// The engine's state table: one pure function, so that every change of state is one
// event applied under the engine lock (EngineInner::apply in engine/internal.h).
#pragma once

#include <optional>

#include "engine/engine.h"

namespace tesmira::engine {

// Two parts that change independently: the server's (one load at a time, under the load
// lock) and the chat turn's (one turn at a time). A turn holds its reservation from its
// first check, through the load it may need, until it ends; the public status is
// "generating" only while it streams.
enum class ServerPhase { Unloaded, Loading, Ready, Error };
enum class TurnPhase { Idle, Reserved, Generating };

struct EngineState {
  ServerPhase server = ServerPhase::Unloaded;
  TurnPhase turn = TurnPhase::Idle;
  bool operator==(const EngineState&) const = default;
};

enum class EngineEvent {
  LoadStarts,     // a load announces its model and port
  ServerReady,    // a 2xx health answer while loading
  LoadFails,      // the server cannot be prepared or started, or never became ready
  ServerStops,    // a load stops the running server, unload, exit
  ServerExits,    // a ready server exited without being asked to
  TurnReserves,   // a chat turn's first check
  TurnGenerates,  // the turn's model answers and its request is about to go out
  TurnEnds,       // the turn ended, or failed before generating
};

// The table (a new engine is Unloaded/Idle):
//   server  Unloaded              + LoadStarts    -> Loading
//           Loading               + ServerReady   -> Ready
//           any                   + LoadFails     -> Error (until the next load or unload)
//           any                   + ServerStops   -> Unloaded
//           Ready                 + ServerExits   -> Error (until the next load or unload)
//   turn    Idle                  + TurnReserves  -> Reserved
//           Reserved              + TurnGenerates -> Generating
//           Generating            + ServerStops   -> Reserved (the turn stops at its next wait)
//           Generating            + ServerExits   -> Reserved
//           any                   + TurnEnds      -> Idle
// Any other pair is refused: nullopt, and the state stays. A refused TurnReserves means a
// turn runs already.
std::optional<EngineState> transition(EngineState state, EngineEvent event);

// What the snapshot shows: generating while a turn streams, else the server's phase.
EngineStateKind public_status(EngineState state);

}  // namespace tesmira::engine
