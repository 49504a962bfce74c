// The real llama-server on Mesa's software Vulkan device (lavapipe), made visible to
// llama.cpp as a user would force it. Its own test program: the device choice lives in the
// environment, which every child and the process-wide GPU detection read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "common/events.h"
#include "db/db.h"
#include "engine/engine.h"
#include "hardware/gpu.h"
#include "support/app_process.h"

namespace tesmira::engine::test {
namespace {

namespace fs = std::filesystem;

const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Fixture around one engine, one chat and one reply. turn() has to run first, because it starts
// the server that fills the log and it sets device_; log() and device_ have nothing to show before
// that.
class VulkanTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::real_llama_server_missing()) GTEST_SKIP() << *why;
    if (!fs::exists(kLavapipe)) GTEST_SKIP() << "Mesa's software Vulkan driver is not installed";
    if (!fs::exists(testing::build_dir() / "libggml-vulkan.so"))
      GTEST_SKIP() << "llama-server was built without its Vulkan backend";
    // Lavapipe alone, as device 0; llama.cpp leaves a CPU-type device out unless it is listed.
    setenv("VK_ICD_FILENAMES", kLavapipe, 1);
    // Both variables are set before turn() creates the engine, since a child process gets its copy
    // of the environment when it starts. The final 1 overwrites a value already set in the shell
    // that runs the tests.
    setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    models_ = dir_ / "models";
    fs::create_directories(models_);
    fs::create_directories(dir_ / "data");
    // The file name has to match the part after "local:" in the model id that turn() sends, and
    // the folder has to be the models_dir it puts in the settings.
    fs::copy_file(testing::test_model_path(), models_ / "stories260K.gguf");
    log_ = dir_ / "server.log";
    server_ = dir_ / "llama-server-logged";
    testing::write_logged_llama_server(server_, log_);
  }

  // One turn of the real model, greedy, bounded by a 512-token context.
  std::string turn(settings::Acceleration acceleration) {
    settings_.with([&](settings::AppSettings& s) {
      s = settings::default_settings();
      s.models_dir = models_.native();
      s.acceleration = acceleration;
      s.context_length = 512;
      s.temperature = 0.0f;
    });
    EngineConfig config;
    config.events = &events_;
    config.settings = &settings_;
    config.data_dir = dir_ / "data";
    config.server_program = server_;
    config.resource_dir = dir_ / "resources-root";
    // The software device compiles its shaders at load: up to two minutes.
    config.timings.readiness_attempts = 600;
    // Kept in a member rather than a local so that TearDown can still stop the engine after an
    // early return from turn().
    engine_ = *EngineManager::create(std::move(config));
    EngineManager& engine = *engine_;
    auto database = db::init_db(dir_ / "tesmira.db");
    EXPECT_TRUE(database.ok());
    db::SharedDatabase shared(std::move(database).value());
    auto chat = db::create_chat(shared, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(chat.ok());
    auto r = send_chat_message(engine, shared, chat->id, "Once upon a time", "local:stories260K.gguf");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // A failed turn leaves device_ unset and returns an empty reply, so the length check in the
    // calling test fails as well.
    if (!r.ok()) return "";
    EXPECT_FALSE(r->was_stopped);
    // Read while the engine is still up, before TearDown kills it.
    device_ = engine.snapshot().device;
    return r->assistant_message ? r->assistant_message->content : "";
  }

  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no engine has been created and the pointer is
    // null.
    if (engine_) engine_->force_kill_sync();
  }

  std::string log() const { return testing::read_text(log_); }

  // Members are destroyed in reverse order: the engine goes before the events and settings whose
  // addresses it was given, and the folder goes last.
  testing::TempDir dir_;
  fs::path models_, server_, log_;
  settings::SharedSettings settings_;
  NullEventSink events_;
  std::shared_ptr<EngineManager> engine_;
  std::optional<std::string> device_;
};

// Letters, spaces and punctuation of plain English prose: not the "####" of a broken shader.
double prose_share(const std::string& text) {
  // The parameter is unsigned char because isalpha is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes. Digits do not count: "Hi, 42." has 5 prose characters out
  // of 7, about 0.71.
  const auto prose = std::count_if(text.begin(), text.end(), [](unsigned char c) {
    return std::isalpha(c) || c == ' ' || c == '.' || c == ',' || c == '\n' || c == '"' || c == '\'' ||
           c == '!';
  });
  // An empty reply scores 0 instead of dividing zero by zero, so it fails the 0.95 threshold.
  return text.empty() ? 0.0 : static_cast<double>(prose) / static_cast<double>(text.size());
}

TEST_F(VulkanTurn, AutomaticOffloadsEveryLayerToTheDeviceAndStreamsSaneText) {
  const std::string reply = turn(settings::Acceleration::Automatic);
  const std::string text = log();
  EXPECT_NE(text.find("Vulkan0 model buffer size"), std::string::npos) << text.substr(0, 4000);
  EXPECT_NE(text.find("Vulkan0 KV buffer size"), std::string::npos);
  // The test model has five blocks and llama.cpp counts the output layer as one more, hence six.
  EXPECT_NE(text.find("offloaded 6/6 layers to GPU"), std::string::npos);
  ASSERT_TRUE(device_);
  // Lavapipe reports its device under the name llvmpipe.
  EXPECT_NE(device_->find("llvmpipe"), std::string::npos) << *device_;
  EXPECT_GT(reply.size(), 100u) << reply;
  EXPECT_GT(prose_share(reply), 0.95) << reply;
}

TEST_F(VulkanTurn, ProcessorOnlyKeepsEveryLayerOffTheDevice) {
  const std::string reply = turn(settings::Acceleration::ProcessorOnly);
  const std::string text = log();
  EXPECT_EQ(text.find("Vulkan0 model buffer"), std::string::npos) << text.substr(0, 4000);
  // A positive match is needed beside the absent Vulkan line: an empty log would pass the absence
  // check too.
  EXPECT_NE(text.find("CPU_Mapped model buffer size"), std::string::npos);
  EXPECT_FALSE(device_);
  EXPECT_GT(reply.size(), 100u) << reply;
  EXPECT_GT(prose_share(reply), 0.95) << reply;
}

TEST(VulkanDetection, AVisibleSoftwareDeviceIsTheGpu) {
  if (!fs::exists(kLavapipe)) GTEST_SKIP() << "Mesa's software Vulkan driver is not installed";
  setenv("VK_ICD_FILENAMES", kLavapipe, 1);
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
  // The environment is set before this call because the detection is shared by the whole process.
  // The other tests here set the same two values, so the order of tests does not change the
  // result.
  const auto& gpus = hardware::detect_gpus();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_NE(gpus[0].name.find("llvmpipe"), std::string::npos);
  EXPECT_EQ(gpus[0].kind, hardware::GpuKind::Integrated);
  EXPECT_GT(gpus[0].memory_bytes, 0u);
}

}  // namespace
}  // namespace tesmira::engine::test
