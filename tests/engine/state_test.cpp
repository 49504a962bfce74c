#include <gtest/gtest.h>

#include "engine/state.h"

namespace tesmira::engine::test {
namespace {

using S = ServerPhase;
using T = TurnPhase;
using E = EngineEvent;

std::string name(EngineState s) {
  constexpr const char* servers[] = {"Unloaded", "Loading", "Ready", "Error"};
  constexpr const char* turns[] = {"Idle", "Reserved", "Generating"};
  return std::string(servers[static_cast<int>(s.server)]) + "/" + turns[static_cast<int>(s.turn)];
}

TEST(EngineStateTable, EveryPairOfStateAndEvent) {
  struct Case {
    EngineState from;
    EngineEvent event;
    std::optional<EngineState> to;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      // A load from an idle engine, and its ends.
      {{S::Unloaded, T::Idle}, E::LoadStarts, EngineState{S::Loading, T::Idle}},
      {{S::Loading, T::Idle}, E::ServerReady, EngineState{S::Ready, T::Idle}},
      {{S::Loading, T::Idle}, E::LoadFails, EngineState{S::Error, T::Idle}},
      {{S::Unloaded, T::Idle}, E::LoadFails, EngineState{S::Error, T::Idle}},
      {{S::Ready, T::Idle}, E::ServerStops, EngineState{S::Unloaded, T::Idle}},
      {{S::Error, T::Idle}, E::ServerStops, EngineState{S::Unloaded, T::Idle}},
      {{S::Loading, T::Idle}, E::ServerStops, EngineState{S::Unloaded, T::Idle}},
      // Only an unloaded server starts loading (a load stops the old one first); only a
      // loading one becomes ready (not one stopped at exit meanwhile).
      {{S::Ready, T::Idle}, E::LoadStarts, std::nullopt},
      {{S::Error, T::Idle}, E::LoadStarts, std::nullopt},
      {{S::Unloaded, T::Idle}, E::ServerReady, std::nullopt},
      {{S::Error, T::Idle}, E::ServerReady, std::nullopt},
      // A turn: reserved, loading its model, generating, ended.
      {{S::Unloaded, T::Idle}, E::TurnReserves, EngineState{S::Unloaded, T::Reserved}},
      {{S::Unloaded, T::Reserved}, E::LoadStarts, EngineState{S::Loading, T::Reserved}},
      {{S::Loading, T::Reserved}, E::ServerReady, EngineState{S::Ready, T::Reserved}},
      {{S::Ready, T::Reserved}, E::TurnGenerates, EngineState{S::Ready, T::Generating}},
      {{S::Ready, T::Generating}, E::TurnEnds, EngineState{S::Ready, T::Idle}},
      {{S::Error, T::Reserved}, E::TurnEnds, EngineState{S::Error, T::Idle}},
      // One turn at a time.
      {{S::Ready, T::Reserved}, E::TurnReserves, std::nullopt},
      {{S::Ready, T::Generating}, E::TurnReserves, std::nullopt},
      {{S::Ready, T::Idle}, E::TurnGenerates, std::nullopt},
      {{S::Ready, T::Generating}, E::TurnGenerates, std::nullopt},
      // Stopping the server under a generating turn leaves the turn its reservation until
      // it ends; a turn that ends during another load leaves that load's phase alone.
      {{S::Ready, T::Generating}, E::ServerStops, EngineState{S::Unloaded, T::Reserved}},
      {{S::Unloaded, T::Reserved}, E::LoadStarts, EngineState{S::Loading, T::Reserved}},
      {{S::Loading, T::Reserved}, E::TurnEnds, EngineState{S::Loading, T::Idle}},
      {{S::Unloaded, T::Reserved}, E::TurnEnds, EngineState{S::Unloaded, T::Idle}},
      // A ready server that exits by itself is an error; one that a stop or a load has
      // already let go, or that never became ready, changes nothing.
      {{S::Ready, T::Idle}, E::ServerExits, EngineState{S::Error, T::Idle}},
      {{S::Ready, T::Generating}, E::ServerExits, EngineState{S::Error, T::Reserved}},
      {{S::Unloaded, T::Idle}, E::ServerExits, std::nullopt},
      {{S::Loading, T::Idle}, E::ServerExits, std::nullopt},
      {{S::Error, T::Idle}, E::ServerExits, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.from) + " + event " + std::to_string(static_cast<int>(c.event)));
    const auto to = transition(c.from, c.event);
    ASSERT_EQ(to.has_value(), c.to.has_value()) << (to ? name(*to) : "refused");
    if (to) {
      EXPECT_EQ(name(*to), name(*c.to));
    }
  }
}

TEST(EngineStateTable, PublicStatusIsGeneratingOnlyWhileATurnStreams) {
  struct Case {
    EngineState state;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{S::Unloaded, T::Idle}, "unloaded"},
      {{S::Loading, T::Idle}, "loading"},
      {{S::Ready, T::Idle}, "ready"},
      {{S::Error, T::Idle}, "error"},
      {{S::Loading, T::Reserved}, "loading"},
      {{S::Ready, T::Reserved}, "ready"},
      {{S::Ready, T::Generating}, "generating"},
      {{S::Unloaded, T::Generating}, "generating"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_text(public_status(c.state)), c.status) << name(c.state);
}

}  // namespace
}  // namespace tesmira::engine::test
