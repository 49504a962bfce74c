// One model spread over this machine and two real rpc-servers on loopback, through the
// engine as the app drives it, and the machines that do not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/events.h"
#include "common/trouble.h"
#include "db/db.h"
#include "engine/engine.h"
#include "support/app_process.h"
#include "support/needs.h"
#include "support/rpc_machines.h"

namespace tesmira::engine::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirst = "local:stories260K.gguf";
constexpr const char* kSecond = "local:otro-cuento.gguf";

class RpcSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::real_llama_server_missing()) TESMIRA_NEEDS(*why);
    if (auto why = testing::rpc_server_missing()) TESMIRA_NEEDS(*why);
    models_ = dir_ / "models";
    fs::create_directories(models_);
    fs::create_directories(dir_ / "data");
    fs::copy_file(testing::test_model_path(), models_ / "stories260K.gguf");
    fs::copy_file(testing::test_model_path(), models_ / "otro-cuento.gguf");
    log_ = dir_ / "server.log";
    testing::write_logged_llama_server(dir_ / "llama-server-logged", log_);
    settings_.with([&](settings::AppSettings& s) {
      s = settings::default_settings();
      s.models_dir = models_.native();
      s.context_length = 512;  // the model rarely stops by itself: the context bounds the reply
      s.temperature = 0.0f;
    });
    EngineConfig config;
    config.events = &events_;
    config.settings = &settings_;
    config.data_dir = dir_ / "data";
    config.server_program = dir_ / "llama-server-logged";
    config.resource_dir = dir_ / "resources-root";
    config.gpus = [] { return std::vector<hardware::GpuInfo>{}; };
    engine_ = *EngineManager::create(std::move(config));
    auto database = db::init_db(dir_ / "tesmira.db");
    ASSERT_TRUE(database.ok());
    database_ = std::make_unique<db::SharedDatabase>(std::move(database).value());
  }

  void TearDown() override {
    if (engine_) engine_->force_kill_sync();
  }

  void use_machines(std::vector<std::string> entries) {
    settings_.with([&](settings::AppSettings& s) { s.rpc_servers = std::move(entries); });
  }

  // One greedy turn in a new chat; the reply's text.
  std::string turn(const std::string& model_id) {
    auto chat = db::create_chat(*database_, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(chat.ok());
    auto r = send_chat_message(*engine_, *database_, chat->id, "Once upon a time", model_id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok() || !r->assistant_message) return "";
    EXPECT_FALSE(r->was_stopped);
    return r->assistant_message->content;
  }

  testing::TempDir dir_;
  fs::path models_, log_;
  settings::SharedSettings settings_;
  NullEventSink events_;
  std::shared_ptr<EngineManager> engine_;
  std::unique_ptr<db::SharedDatabase> database_;
};

TEST_F(RpcSplit, TwoMachinesHoldTheLayersAndGiveTheLocalReply) {
  const std::string local = turn(kFirst);
  ASSERT_GT(local.size(), 20u);
  EXPECT_EQ(engine_->snapshot().machines, std::nullopt);

  testing::RpcServerProcess a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  use_machines({a.entry(), b.entry()});
  EXPECT_EQ(engine_->rpc_offered_bytes({a.entry(), b.entry()}), 0u) << "not asked yet";
  // The ready model keeps running as it is; the next load spreads the other one.
  fs::remove(log_);
  const std::string split = turn(kSecond);
  EXPECT_EQ(split, local);
  EXPECT_EQ(engine_->snapshot().machines, 3u);
  const std::string log = testing::read_text(log_);
  for (const auto& e : {a.entry(), b.entry()})
    EXPECT_NE(log.find("RPC0[" + e + "] model buffer size"), std::string::npos) << e << "\n"
                                                                                << log.substr(0, 6000);
  EXPECT_GT(engine_->rpc_offered_bytes({a.entry(), b.entry()}), 0u);

  // While our server holds them they cannot answer anyone: they are shown in use.
  const auto started = std::chrono::steady_clock::now();
  const auto probes = engine_->probe_rpc_servers({a.entry(), b.entry()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  for (const auto& p : probes) {
    EXPECT_TRUE(p.answered() && p.in_use) << p.entry;
    EXPECT_GT(p.free_bytes(), 0u);
  }

  // Another model over the same machines: they are let go, asked, and taken again.
  const std::string again = turn(kFirst);
  EXPECT_EQ(again, local);
  EXPECT_EQ(engine_->snapshot().machines, 3u);
}

TEST_F(RpcSplit, AMachineThatDoesNotAnswerFailsTheLoadInSecondsAndTheLoadedModelStays) {
  const std::string local = turn(kFirst);
  ASSERT_FALSE(local.empty());
  testing::RpcServerProcess good;
  ASSERT_TRUE(good.ready());
  testing::RpcPeerDouble silent;
  for (const std::string& bad : {testing::closed_entry(), silent.entry()}) {
    SCOPED_TRACE(bad);
    use_machines({good.entry(), bad});
    const auto started = std::chrono::steady_clock::now();
    auto loaded = engine_->load_model_internal(kSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), rpc_machine_sentence(bad, false));
    const auto s = engine_->snapshot();
    EXPECT_EQ(s.status, EngineStateKind::Ready);
    EXPECT_EQ(s.loaded_model_id, kFirst);
    EXPECT_EQ(s.machines, std::nullopt);
    EXPECT_EQ(turn(kFirst), local) << "the loaded model still answers";
  }
}

TEST_F(RpcSplit, AMachineThatStopsAnsweringIsNamedByTheNextLoad) {
  testing::RpcServerProcess a;
  auto b = std::make_unique<testing::RpcServerProcess>();
  ASSERT_TRUE(a.ready() && b->ready());
  const std::string gone = b->entry();
  use_machines({a.entry(), gone});
  ASSERT_FALSE(turn(kFirst).empty());
  b.reset();  // the machine goes away under the running server
  const auto started = std::chrono::steady_clock::now();
  auto loaded = engine_->load_model_internal(kSecond);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), rpc_machine_sentence(gone, false));
  // Without it, this machine and the other one carry the model again.
  use_machines({a.entry()});
  EXPECT_FALSE(turn(kSecond).empty());
  EXPECT_EQ(engine_->snapshot().machines, 2u);
}

}  // namespace
}  // namespace tesmira::engine::test
