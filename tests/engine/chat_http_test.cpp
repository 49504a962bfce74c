// A whole chat through the real binary and the real inference path with the test model.
#include <gtest/gtest.h>

#include "support/app_process.h"
#include "support/needs.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

class RealChat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = real_llama_server_missing()) TESMIRA_NEEDS(*why);
    fs::create_directories(dir_ / "models");
    fs::copy_file(test_model_path(), dir_ / "models" / "stories260K.gguf");
    app_ = std::make_unique<AppProcess>(dir_ / "data");
  }
  void TearDown() override {
    app_.reset();
    // Every llama-server this test started named a file in its folder.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processes_matching(dir_.path().native()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(processes_matching(dir_.path().native()).empty()) << "a server was left running";
  }

  void configure(std::uint32_t context_length) {
    Json s = app_->invoke("get_settings").body;
    s["modelsDir"] = (dir_ / "models").native();
    s["contextLength"] = context_length;
    ASSERT_EQ(app_->invoke("update_settings", Json{{"newSettings", s}}).status, 200);
  }

  std::string create_chat() {
    auto r = app_->invoke("create_chat", Json::object());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["id"].get<std::string>();
  }

  TempDir dir_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(RealChat, ReplyStreamsIsStoredAndNamesTheChat) {
  configure(512);  // the model rarely stops by itself: the context bounds the reply
  const std::string chat = create_chat();
  auto r = app_->invoke(
      "send_chat_message",
      Json{{"chatId", chat}, {"content", "Once upon a time"}, {"modelId", "local:stories260K.gguf"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(r.body["assistantMessage"].is_object()) << r.raw;
  EXPECT_FALSE(r.body["wasStopped"].get<bool>());
  EXPECT_TRUE(r.body["tokensPerSec"].is_number());
  EXPECT_EQ(r.body["userMessage"]["content"], Json("Once upon a time"));

  const auto pieces = app_->events_named("chat-stream");
  ASSERT_GE(pieces.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) joined += pieces[i].data["delta"].get<std::string>();
  EXPECT_EQ(joined, r.body["assistantMessage"]["content"].get<std::string>());
  EXPECT_TRUE(pieces.back().data["isDone"].get<bool>());
  EXPECT_EQ(pieces.back().data["savedMessage"], r.body["assistantMessage"]);

  auto stored = app_->invoke("get_chat_messages", Json{{"chatId", chat}});
  ASSERT_EQ(stored.body.size(), 2u);
  EXPECT_EQ(stored.body[1], r.body["assistantMessage"]);
  EXPECT_EQ(app_->invoke("get_chat", Json{{"chatId", chat}}).body["title"], Json("Once upon a time"));
  EXPECT_EQ(app_->events_named("chat-title-updated").size(), 1u);
  EXPECT_EQ(app_->invoke("get_engine_status").body["status"], Json("ready"));
}

TEST_F(RealChat, StopGenerationKeepsThePartialReply) {
  configure(8192);
  const std::string chat = create_chat();
  std::thread stopper([&] {
    app_->wait_event([](const ReceivedEvent& e) { return e.name == "chat-stream"; },
                     std::chrono::seconds(60));
    EXPECT_EQ(app_->invoke("stop_generation").body, Json(true));
  });
  auto r = app_->invoke(
      "send_chat_message",
      Json{{"chatId", chat}, {"content", "Tell me a story"}, {"modelId", "local:stories260K.gguf"}});
  stopper.join();
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["wasStopped"].get<bool>());
  ASSERT_TRUE(r.body["assistantMessage"].is_object());
  auto stored = app_->invoke("get_chat_messages", Json{{"chatId", chat}});
  ASSERT_EQ(stored.body.size(), 2u);
  EXPECT_EQ(stored.body[1], r.body["assistantMessage"]);
  EXPECT_EQ(app_->invoke("stop_generation").body, Json(false));
}

}  // namespace
}  // namespace tesmira::testing
