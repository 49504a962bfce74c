// An in-process EngineManager with short waits, a recording event sink, a models folder
// and the scripted llama-server double.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/events.h"
#include "engine/engine.h"
#include "engine/test_seam.h"
#include "support/app_process.h"
#include "support/fake_llama.h"

namespace tesmira::engine::test {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  // The "status" of every engine-status event, in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("engine-status")) out.push_back(p["status"].get<std::string>());
    return out;
  }
  // Every event's name, in emission order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

inline EngineTimings fast_timings() {
  EngineTimings t;
  t.readiness_attempts = 40;
  t.readiness_interval = std::chrono::milliseconds(50);
  t.readiness_probe_timeout = std::chrono::milliseconds(500);
  t.fast_path_probe_timeout = std::chrono::milliseconds(300);
  t.terminate_grace = std::chrono::milliseconds(100);
  return t;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = dir_ / "models";
    std::filesystem::create_directories(models_);
    settings_.with([&](settings::AppSettings& s) {
      s = settings::default_settings();
      s.models_dir = models_.native();
    });
  }

  void TearDown() override {
    if (engine_) engine_->force_kill_sync();
    engine_.reset();
    // Every server a test started names a file in this test's folder. A killed process
    // may take a moment to be gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!testing::processes_matching(dir_.path().native()).empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(testing::processes_matching(dir_.path().native()).empty()) << "a server was left running";
  }

  // A model file with the GGUF magic.
  std::string add_model(const std::string& file_name, const std::string& bytes = "GGUF\3\0\0\0fake") {
    testing::write_text(models_ / file_name, bytes);
    return "local:" + file_name;
  }

  std::filesystem::path fake(const Json& script = Json::object(), const std::string& behaviour = "") {
    return testing::install_fake_server(dir_ / ("server-" + std::to_string(++servers_)), script, behaviour);
  }

  EngineManager& start(const std::filesystem::path& program, EngineConfig config = {}) {
    config.events = &events_;
    config.settings = &settings_;
    config.data_dir = dir_ / "data";
    config.server_program = program;
    if (config.resource_dir.empty()) config.resource_dir = dir_ / "resources-root";
    if (config.timings.readiness_attempts == EngineTimings{}.readiness_attempts)
      config.timings = fast_timings();
    std::filesystem::create_directories(config.data_dir);
    auto made = EngineManager::create(std::move(config));
    EXPECT_TRUE(made.ok());
    engine_ = *made;
    return *engine_;
  }

  std::optional<std::uint32_t> server_pid() { return EngineTestSeam::process_id(*engine_); }

  testing::TempDir dir_;
  std::filesystem::path models_;
  settings::SharedSettings settings_;
  RecordingSink events_;
  std::shared_ptr<EngineManager> engine_;
  int servers_ = 0;
};

}  // namespace tesmira::engine::test
