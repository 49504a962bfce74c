// Generation speed of the test model spread over this machine and two rpc-servers on
// loopback, beside the same model here alone: greedy turns through the engine as the app
// runs them (context 512, the reply fills it), alternating, medians of the turn's pieces per
// second; the llama-server log says whether the layers went to the RPC devices.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/events.h"
#include "db/db.h"
#include "engine/engine.h"
#include "support/app_process.h"
#include "support/rpc_machines.h"

namespace fs = std::filesystem;
using namespace tesmira;

namespace {

// Takes its own copy, so sorting leaves the caller's order alone. With five values it returns
// index 2, the third smallest; an even count gives the upper of the two middle values, and an
// empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // Line buffering lets each line out as it is finished, even when stdout is a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A missing program counts as a skip with exit code 0, so only a real failure ends with 1.
  if (auto missing = testing::real_llama_server_missing()) {
    std::printf("skipped (%s)\n", missing->c_str());
    return 0;
  }
  if (auto missing = testing::rpc_server_missing()) {
    std::printf("skipped (%s)\n", missing->c_str());
    return 0;
  }
  testing::TempDir dir;
  const fs::path models = dir / "models";
  fs::create_directories(models);
  fs::create_directories(dir / "data");
  fs::copy_file(testing::test_model_path(), models / "stories260K.gguf");
  const fs::path log = dir / "server.log";
  // The same path goes into config.server_program below, and turn reads the log back after a split
  // reply.
  testing::write_logged_llama_server(dir / "llama-server-logged", log);

  testing::RpcServerProcess a, b;
  if (!a.ready() || !b.ready()) {
    std::printf("the rpc-servers did not start\n");
    return 1;
  }
  // The engine's config keeps pointers to settings and events, so both are declared before the
  // engine and outlive it.
  settings::SharedSettings settings;
  settings.with([&](settings::AppSettings& s) {
    s = settings::default_settings();
    s.models_dir = models.native();
    s.context_length = 512;
    s.temperature = 0.0f;
  });
  NullEventSink events;
  engine::EngineConfig config;
  config.events = &events;
  config.settings = &settings;
  config.data_dir = dir / "data";
  config.server_program = dir / "llama-server-logged";
  config.resource_dir = dir / "resources-root";
  auto engine = *engine::EngineManager::create(std::move(config));
  auto database = db::init_db(dir / "tesmira.db");
  db::SharedDatabase shared(std::move(database).value());

  // One turn on a fresh load over `machines`: its pieces per second, and whether it ended.
  bool split_on_rpc = false;
  const auto turn = [&](const std::vector<std::string>& machines, std::string* reply) {
    engine->unload_internal("manual");
    // Removed after the unload and before the next load, so the text searched below comes from
    // this turn alone. On the first turn there may be no log, which fs::remove accepts.
    fs::remove(log);
    settings.with([&](settings::AppSettings& s) { s.rpc_servers = machines; });
    // A new chat each turn keeps earlier replies out of the prompt, so every turn starts from the
    // same text.
    auto chat = db::create_chat(shared, std::nullopt, std::nullopt, std::nullopt);
    auto r =
        engine::send_chat_message(*engine, shared, chat->id, "Once upon a time", "local:stories260K.gguf");
    if (!r.ok()) {
      std::printf("turn failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    if (reply && r->assistant_message) *reply = r->assistant_message->content;
    // Runs only for split turns and needs two entries in machines. Each split turn overwrites the
    // flag, so the last one decides the result.
    if (!machines.empty()) {
      const std::string text = testing::read_text(log);
      split_on_rpc = text.find("RPC0[" + machines[0] + "] model buffer size") != std::string::npos &&
                     text.find("RPC0[" + machines[1] + "] model buffer size") != std::string::npos;
    }
    return r->tokens_per_sec.value_or(0);
  };

  constexpr int kRounds = 5;
  std::vector<double> local, split;
  std::string local_reply, split_reply;
  // Alternating spreads a slow drift in the machine's load over both medians.
  for (int i = 0; i < kRounds; ++i) {
    local.push_back(turn({}, &local_reply));
    split.push_back(turn({a.entry(), b.entry()}, &split_reply));
  }
  engine->force_kill_sync();
  std::printf("stories260K, context 512, greedy; %d turns each, alternating\n", kRounds);
  std::printf("%-46s %12.0f\n", "pieces/s, this machine alone (median)", median(local));
  std::printf("%-46s %12.0f\n", "pieces/s, spread over 2 rpc-servers (median)", median(split));
  // The floor avoids dividing by zero when the local median is 0: 0 / 1e-9 prints 0.00 instead of
  // nan.
  std::printf("%-46s %12.2f\n", "ratio (spread / alone)", median(split) / std::max(median(local), 1e-9));
  std::printf("layers on both RPC devices (llama-server log): %s\n", split_on_rpc ? "yes" : "NO");
  std::printf("same reply at temperature 0: %s\n", local_reply == split_reply ? "yes" : "NO");
  // The replies compared are those of the last round; speed has no part in the exit code.
  return split_on_rpc && local_reply == split_reply ? 0 : 1;
}
