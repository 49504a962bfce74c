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

// The shown path's contents and "version/count", as the page reads them.
std::vector<std::string> path_of(const Json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    out.push_back(m["role"].get<std::string>() + " " + std::to_string(m["version"].get<int>()) + "/" +
                  std::to_string(m["versionCount"].get<int>()));
  return out;
}

TEST_F(RealChat, RegenerateAndEditStreamNewVersionsAndSwitchingBackRestoresThem) {
  configure(512);
  const std::string chat = create_chat();
  const Json model = "local:stories260K.gguf";
  auto sent = app_->invoke("send_chat_message",
                           Json{{"chatId", chat}, {"content", "Once upon a time"}, {"modelId", model}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  const Json user = sent.body["userMessage"], first = sent.body["assistantMessage"];

  // Regenerate: a second version of the reply, streamed like a send, under the same question.
  app_->clear_events();
  auto again = app_->invoke("regenerate_reply", Json{{"messageId", first["id"]}, {"modelId", nullptr}});
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["userMessage"], user);
  const Json second = again.body["assistantMessage"];
  ASSERT_TRUE(second.is_object()) << again.raw;
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(second["version"], Json(2));
  EXPECT_EQ(second["versionCount"], Json(2));
  const auto pieces = app_->events_named("chat-stream");
  ASSERT_GE(pieces.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) joined += pieces[i].data["delta"].get<std::string>();
  EXPECT_EQ(joined, second["content"].get<std::string>());
  EXPECT_EQ(pieces.back().data["savedMessage"], second);
  auto stored = app_->invoke("get_chat_messages", Json{{"chatId", chat}});
  EXPECT_EQ(path_of(stored.body), (std::vector<std::string>{"user 1/1", "assistant 2/2"}));
  EXPECT_EQ(stored.body[1]["id"], second["id"]);

  // Back to the first reply, and forward again.
  auto back = app_->invoke("choose_message_version", Json{{"messageId", second["id"]}, {"version", 1}});
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body[1]["id"], first["id"]);
  EXPECT_EQ(back.body[1]["content"], first["content"]);

  // Edit the question: its second version and a reply to it; the first turn stays.
  auto edited =
      app_->invoke("edit_message",
                   Json{{"messageId", user["id"]}, {"content", "  There was a cat  "}, {"modelId", model}});
  ASSERT_EQ(edited.status, 200) << edited.raw;
  EXPECT_EQ(edited.body["userMessage"]["content"], Json("There was a cat"));
  EXPECT_EQ(edited.body["userMessage"]["version"], Json(2));
  ASSERT_TRUE(edited.body["assistantMessage"].is_object()) << edited.raw;
  stored = app_->invoke("get_chat_messages", Json{{"chatId", chat}});
  EXPECT_EQ(path_of(stored.body), (std::vector<std::string>{"user 2/2", "assistant 1/1"}));
  auto original = app_->invoke("choose_message_version", Json{{"messageId", user["id"]}, {"version", 1}});
  ASSERT_EQ(original.status, 200) << original.raw;
  EXPECT_EQ(path_of(original.body), (std::vector<std::string>{"user 1/2", "assistant 1/2"}));
  EXPECT_EQ(original.body[1]["id"], first["id"]);
  // The title was made once, from the first send.
  EXPECT_EQ(app_->invoke("get_chat", Json{{"chatId", chat}}).body["title"], Json("Once upon a time"));
  EXPECT_EQ(app_->events_named("chat-title-updated").size(), 0u);  // none since the events were cleared
}

TEST_F(RealChat, RetryRunsAFailedTurnAgainAndRefusalsChangeNothing) {
  configure(512);
  const std::string chat = create_chat();
  // A turn whose model is not there leaves its question without a reply.
  auto failed = app_->invoke(
      "send_chat_message",
      Json{{"chatId", chat}, {"content", "Once upon a time"}, {"modelId", "local:missing.gguf"}});
  ASSERT_EQ(failed.status, 400) << failed.raw;
  auto stored = app_->invoke("get_chat_messages", Json{{"chatId", chat}});
  ASSERT_EQ(stored.body.size(), 1u);
  const Json question = stored.body[0];

  auto retried = app_->invoke("retry_message",
                              Json{{"messageId", question["id"]}, {"modelId", "local:stories260K.gguf"}});
  ASSERT_EQ(retried.status, 200) << retried.raw;
  EXPECT_EQ(retried.body["userMessage"], question);
  const Json reply = retried.body["assistantMessage"];
  ASSERT_TRUE(reply.is_object());
  stored = app_->invoke("get_chat_messages", Json{{"chatId", chat}});
  EXPECT_EQ(path_of(stored.body), (std::vector<std::string>{"user 1/1", "assistant 1/1"}));

  const std::string q = question["id"], a = reply["id"];
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"regenerate_reply",
       {{"messageId", "no-such-message"}, {"modelId", nullptr}},
       "No se encontró el mensaje indicado."},
      {"edit_message",
       {{"messageId", "no-such-message"}, {"content", "x"}, {"modelId", nullptr}},
       "No se encontró el mensaje indicado."},
      {"retry_message",
       {{"messageId", "no-such-message"}, {"modelId", nullptr}},
       "No se encontró el mensaje indicado."},
      {"choose_message_version",
       {{"messageId", "no-such-message"}, {"version", 1}},
       "No se encontró el mensaje indicado."},
      {"regenerate_reply",
       {{"messageId", q}, {"modelId", nullptr}},
       "Solo se puede regenerar una respuesta del modelo; para cambiar un mensaje tuyo, usa Editar."},
      {"edit_message",
       {{"messageId", a}, {"content", "x"}, {"modelId", nullptr}},
       "Solo se pueden editar tus mensajes; para otra respuesta del modelo, usa Regenerar."},
      {"edit_message",
       {{"messageId", q}, {"content", " \n\t "}, {"modelId", nullptr}},
       "El mensaje no puede estar vacío."},
      {"retry_message",
       {{"messageId", a}, {"modelId", nullptr}},
       "Solo se puede reintentar un mensaje tuyo; para otra respuesta del modelo, usa Regenerar."},
      {"retry_message",
       {{"messageId", q}, {"modelId", nullptr}},
       "Este mensaje ya tiene respuesta: solo se reintenta el último mensaje tuyo que se quedó sin ella."},
      {"choose_message_version",
       {{"messageId", a}, {"version", 2}},
       "Ese mensaje no tiene una versión 2: tiene una sola."},
      {"choose_message_version",
       {{"messageId", a}, {"version", 1.5}},
       "El número de versión debe ser un número entero desde 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = app_->invoke(c.command, c.args);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body, Json(c.error));
    EXPECT_EQ(app_->invoke("get_chat_messages", Json{{"chatId", chat}}).body, stored.body);
  }
}

// An edit whose turn fails keeps its new version, shown and without a reply, for Reintentar.
TEST_F(RealChat, AnEditWhoseTurnFailsKeepsItsVersionForARetry) {
  configure(512);
  const std::string chat = create_chat();
  for (const auto& [role, content] :
       {std::pair("user", "Once upon a time"), std::pair("assistant", "there was")})
    ASSERT_EQ(
        app_->invoke("add_message",
                     Json{{"chatId", chat}, {"role", role}, {"content", content}, {"tokensPerSec", nullptr}})
            .status,
        200);
  const std::string first = app_->invoke("get_chat_messages", Json{{"chatId", chat}}).body[0]["id"];
  auto failed = app_->invoke(
      "edit_message", Json{{"messageId", first}, {"content", "A cat"}, {"modelId", "local:missing.gguf"}});
  ASSERT_EQ(failed.status, 400) << failed.raw;
  auto stored = app_->invoke("get_chat_messages", Json{{"chatId", chat}}).body;
  EXPECT_EQ(path_of(stored), (std::vector<std::string>{"user 2/2"}));
  EXPECT_EQ(stored[0]["content"], Json("A cat"));

  auto retried = app_->invoke("retry_message",
                              Json{{"messageId", stored[0]["id"]}, {"modelId", "local:stories260K.gguf"}});
  ASSERT_EQ(retried.status, 200) << retried.raw;
  EXPECT_EQ(retried.body["userMessage"], stored[0]);
  EXPECT_EQ(path_of(app_->invoke("get_chat_messages", Json{{"chatId", chat}}).body),
            (std::vector<std::string>{"user 2/2", "assistant 1/1"}));
  // The first version and its reply are still there.
  auto back = app_->invoke("choose_message_version", Json{{"messageId", first}, {"version", 1}}).body;
  EXPECT_EQ(path_of(back), (std::vector<std::string>{"user 1/2", "assistant 1/1"}));
  EXPECT_EQ(back[1]["content"], Json("there was"));
}

TEST_F(RealChat, WhileAReplyStreamsTheChatsMessagesStayAsTheyAre) {
  configure(8192);
  const std::string chat = create_chat();
  auto added = [&](const char* role, const char* content) {
    auto r =
        app_->invoke("add_message",
                     Json{{"chatId", chat}, {"role", role}, {"content", content}, {"tokensPerSec", nullptr}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["id"].get<std::string>();
  };
  const std::string q = added("user", "Tell me a story"), a = added("assistant", "Once upon a time");

  std::vector<InvokeResult> refused;
  std::thread during([&] {
    app_->wait_event([](const ReceivedEvent& e) { return e.name == "chat-stream"; },
                     std::chrono::seconds(60));
    refused.push_back(app_->invoke("regenerate_reply", Json{{"messageId", a}, {"modelId", nullptr}}));
    refused.push_back(
        app_->invoke("edit_message", Json{{"messageId", q}, {"content", "x"}, {"modelId", nullptr}}));
    refused.push_back(app_->invoke("retry_message", Json{{"messageId", q}, {"modelId", nullptr}}));
    refused.push_back(app_->invoke("choose_message_version", Json{{"messageId", a}, {"version", 1}}));
    EXPECT_EQ(app_->invoke("stop_generation").body, Json(true));
  });
  auto stopped =
      app_->invoke("regenerate_reply", Json{{"messageId", a}, {"modelId", "local:stories260K.gguf"}});
  during.join();
  ASSERT_EQ(refused.size(), 4u);
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body,
              Json("Se está generando una respuesta en este chat. Espera a que termine o detenla antes de "
                   "cambiar sus mensajes."));
  }
  // The stopped reply is kept as a version of its own.
  ASSERT_EQ(stopped.status, 200) << stopped.raw;
  EXPECT_TRUE(stopped.body["wasStopped"].get<bool>());
  ASSERT_TRUE(stopped.body["assistantMessage"].is_object()) << stopped.raw;
  auto after = app_->invoke("get_chat_messages", Json{{"chatId", chat}}).body;
  EXPECT_EQ(path_of(after), (std::vector<std::string>{"user 1/1", "assistant 2/2"}));
  EXPECT_EQ(after[1], stopped.body["assistantMessage"]);
  auto first = app_->invoke("choose_message_version", Json{{"messageId", a}, {"version", 1}}).body;
  EXPECT_EQ(path_of(first), (std::vector<std::string>{"user 1/1", "assistant 1/2"}));
  EXPECT_EQ(first[1]["content"], Json("Once upon a time"));
}

}  // namespace
}  // namespace tesmira::testing
