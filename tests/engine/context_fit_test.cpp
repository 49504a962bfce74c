// Which turns go to the server: the rule over a counter of our own, then whole chats
// against a small context through the real llama-server and the test model, which never
// ends a reply by itself, so every reply fills the context.
#include "engine/context_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "common/trouble.h"
#include "engine_fixture.h"

namespace tesmira::engine::test {
namespace {

using server_api::ChatMessage;

// One token per word, and two per message for its template.
std::size_t words(const std::vector<ChatMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) {
    std::istringstream in(m.content);
    std::string w;
    // With this flat price a message from repeat("u", 3) costs 5 tokens, so the expected indexes
    // below can be worked out by hand.
    n += 2;
    while (in >> w) ++n;
  }
  return n;
}

// Puts a space between copies but none before the first, so n copies of a single word count as
// exactly n words. Zero copies give an empty string.
std::string repeat(const std::string& word, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(FitHistory, KeepsTheNewestWholeTurnsThatLeaveRoomForAReply) {
  // A context of 256 leaves 192 tokens after the reply's reserve of 64.
  const std::vector<ChatMessage> many = [] {
    // Makes 40 user and assistant pairs and one last user message: 81 messages, with the newest at
    // index 80. A pair costs (3 + 2) + (5 + 2) = 12 tokens and the newest 1 + 2 = 3.
    std::vector<ChatMessage> h;
    for (int i = 0; i < 40; ++i) {
      h.push_back({"user", repeat("u", 3)});
      h.push_back({"assistant", repeat("a", 5)});
    }
    h.push_back({"user", "última"});
    return h;
  }();
  struct Case {
    const char* name;
    std::optional<ChatMessage> system;
    std::vector<ChatMessage> history;
    HistoryFit::Kind kind;
    // Index in history of the oldest message that is sent. When the result is TooLong it is the
    // index of the newest message, as nothing older could help.
    std::size_t first_sent;
  };
  // Fifteen turns and the newest message take 183 tokens and a sixteenth would make 195, so
  // sending starts at 80 - 30 = 50. The 98-word system prompt costs 100, which leaves room for
  // seven turns (100 + 3 + 84 = 187) and a start at 66. The TooLong cases go just over 192: one
  // message of 191 words costs 193, and a system prompt of 152 with a message of 42 makes 194.
  const std::vector<Case> cases = {
      {"everything fits",
       std::nullopt,
       {{"user", "hola"}, {"assistant", "hola"}, {"user", "otra"}},
       HistoryFit::Kind::Fits,
       0},
      // 12 tokens a turn, 3 for the newest message: 15 whole turns fit in 192.
      {"many short turns", std::nullopt, many, HistoryFit::Kind::Fits, 50},
      {"a long system prompt leaves less room", ChatMessage{"system", repeat("s", 98)}, many,
       HistoryFit::Kind::Fits, 66},
      {"one huge old turn is left out whole",
       std::nullopt,
       {{"user", repeat("x", 300)}, {"assistant", "a"}, {"user", "b"}, {"assistant", "c"}, {"user", "d"}},
       HistoryFit::Kind::Fits,
       2},
      {"a reply with no user message before it starts a turn",
       std::nullopt,
       {{"assistant", repeat("x", 300)}, {"user", "d"}},
       HistoryFit::Kind::Fits,
       1},
      {"the newest message alone is too long",
       std::nullopt,
       {{"user", "a"}, {"assistant", "b"}, {"user", repeat("x", 191)}},
       HistoryFit::Kind::TooLong,
       2},
      {"the system prompt and the newest message are too long",
       ChatMessage{"system", repeat("s", 150)},
       {{"user", repeat("x", 40)}},
       HistoryFit::Kind::TooLong,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int counts = 0;
    const HistoryFit fit = fit_history(c.system, c.history, 256, [&](const std::vector<ChatMessage>& m) {
      ++counts;
      return std::optional<std::size_t>(words(m));
    });
    EXPECT_EQ(fit.kind, c.kind);
    EXPECT_EQ(fit.first_sent, c.first_sent);
    if (c.kind == HistoryFit::Kind::Fits) {
      // The reported size must be that of the very prompt sent_messages builds from this start,
      // system prompt included, and not of some other prompt tried during the search.
      EXPECT_EQ(fit.prompt_tokens, words(sent_messages(c.system, c.history, fit.first_sent)));
      EXPECT_LE(fit.prompt_tokens, 192u);
      EXPECT_LE(counts, 10);  // a binary search, not one count per turn
    }
  }
}

TEST(FitHistory, ALongChatThatSendsItsLastTurnsHasOnlyThoseCounted) {
  // 1,000 turns of 12 tokens: 15 fit in 192. Each message counted for the first time costs
  // the server a round trip, so the oldest ones must never be in a counted prompt.
  std::vector<ChatMessage> history;
  for (int i = 0; i < 1000; ++i) {
    history.push_back({"user", repeat("u", 3)});
    history.push_back({"assistant", repeat("a", 5)});
  }
  history.push_back({"user", "última"});
  std::size_t counts = 0, longest = 0;
  const HistoryFit fit = fit_history(std::nullopt, history, 256, [&](const std::vector<ChatMessage>& m) {
    ++counts;
    // Remembers the largest prompt handed to the counter, in messages. The number of calls alone
    // would not show a search that begins by counting the whole chat.
    longest = std::max(longest, m.size());
    return std::optional<std::size_t>(words(m));
  });
  EXPECT_EQ(fit.kind, HistoryFit::Kind::Fits);
  // Fifteen turns of two messages and the newest one make 31, so of 2,001 messages the first sent
  // is at index 1970.
  EXPECT_EQ(fit.first_sent, history.size() - 31);
  EXPECT_LE(longest, 4 * 31u);  // the step back that overshot: a few times what fits, not 2,001
  EXPECT_LE(counts, 12u);
}

TEST(FitHistory, AServerThatCannotCountGetsEverything) {
  // An empty optional from the counter stands for a failed count. The result must then be
  // Uncounted with a start at 0, so the chat is sent whole instead of being cut on a guess.
  const HistoryFit fit =
      fit_history(std::nullopt, {{"user", "a"}, {"assistant", "b"}, {"user", "c"}}, 512,
                  [](const std::vector<ChatMessage>&) { return std::optional<std::size_t>(); });
  EXPECT_EQ(fit.kind, HistoryFit::Kind::Uncounted);
  EXPECT_EQ(fit.first_sent, 0u);
}

TEST(FitHistory, ReplyReserve) {
  // The values agree with a quarter of the context held between 64 and 1024: 512 gives 128 and
  // 2048 gives 512, while 128 is raised from 32 to 64 and 32768 is lowered from 8192 to 1024.
  EXPECT_EQ(reply_reserve(128), 64u);
  EXPECT_EQ(reply_reserve(512), 128u);
  EXPECT_EQ(reply_reserve(2048), 512u);
  EXPECT_EQ(reply_reserve(32768), 1024u);
}

class RealContext : public EngineTest {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp has run, so there is no engine yet. TearDown still
    // runs after a skip, which is why it checks engine_ first.
    if (auto why = testing::real_llama_server_missing()) GTEST_SKIP() << *why;
    // Has to come before the model is copied, because it sets models_ and creates that folder.
    EngineTest::SetUp();
    auto opened = db::init_db(dir_ / "tesmira.db");
    ASSERT_TRUE(opened.ok());
    database_.with([&](db::Database& d) { d = std::move(opened).value(); });
    std::filesystem::copy_file(testing::test_model_path(), models_ / "stories260K.gguf");
    EngineConfig config;
    config.timings = fast_timings();
    // At the 50 ms interval of fast_timings this allows about a minute of waiting for the real
    // server to load its model, against about two seconds for the scripted one.
    config.timings.readiness_attempts = 1200;
    start(testing::build_dir() / "llama-server", config);
  }

  // Changes the settings object whose address start() gave to the engine, so a test can call it
  // while the engine is alive.
  void set(std::uint32_t context, const std::string& system_prompt) {
    settings_.with([&](settings::AppSettings& s) {
      s.context_length = context;
      s.system_prompt = system_prompt;
    });
  }

  // Tokens of a prompt as the running server counts them.
  std::size_t tokens(const std::vector<ChatMessage>& messages) {
    // Needs a running server, since the port and the key are taken from the engine as it is now.
    // Call it after a turn or a load, not after an unload.
    const auto s = engine_->snapshot();
    return server_token_counter(EngineTestSeam::http(*engine_), *s.port,
                                EngineTestSeam::api_key(*engine_).value())(messages)
        .value();
  }

  db::SharedDatabase database_;
};

TEST_F(RealContext, EveryTurnAnswersAndTheNewestTurnsThatFitAreSent) {
  struct Case {
    const char* name;
    std::string system_prompt;
    std::vector<std::string> turns;
  };
  // Eight words repeated 30 times. It must be accepted as the newest message, yet weigh enough to
  // push older turns out later; the refusal test below uses 60 copies.
  const std::string huge = repeat("Once upon a time there was a dog.", 30);
  const std::vector<Case> cases = {
      {"many short turns", "", std::vector<std::string>(12, "The dog")},
      {"one huge turn", "", {"Hi", huge, "The cat", "The sun", "The end"}},
      {"a long system prompt",
       repeat("Tell short stories.", 15),
       {"The dog", "The cat", "The bird", "The fish"}},
  };
  set(512, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(512, c.system_prompt);
    const std::string chat = db::create_chat(database_, std::nullopt, std::nullopt, std::nullopt)->id;
    // The checks run after each turn and not just at the end, because the start of what is sent
    // moves forward as replies fill the context.
    for (std::size_t t = 0; t < c.turns.size(); ++t) {
      SCOPED_TRACE(t);
      auto r = send_chat_message(*engine_, database_, chat, c.turns[t], "local:stories260K.gguf");
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_TRUE(r->assistant_message) << "turn " << t << " has no reply";
      ASSERT_TRUE(r->context);
      const auto snapshot = engine_->snapshot();
      // Compared with the length the engine reports and not with the setting, because the server
      // may run with less than was asked for.
      EXPECT_EQ(r->context->length, *snapshot.context_length);
      EXPECT_GT(r->context->used, 0u);
      EXPECT_LE(r->context->used, r->context->length);

      // Opened again, the chat shows what this turn took.
      const auto opened = chat_context(*engine_, database_, chat);
      ASSERT_TRUE(opened.ok()) << opened.error();
      ASSERT_TRUE(*opened);
      EXPECT_EQ((*opened)->first_sent_message_id, r->context->first_sent_message_id);
      EXPECT_EQ((*opened)->length, r->context->length);
      EXPECT_NEAR(static_cast<double>((*opened)->used), static_cast<double>(r->context->used), 8.0);

      // What was sent: from the first message it names to the newest one, and it fits.
      const auto stored = *db::get_chat_messages(database_, chat);
      // With no id named, the whole chat was sent and the start stays at 0. A named id has to be
      // among the stored messages, since the search below ends only when it finds it.
      std::size_t first = 0;
      if (r->context->first_sent_message_id)
        while (stored[first].id != *r->context->first_sent_message_id) ++first;
      EXPECT_EQ(stored[first].role, "user");
      std::optional<ChatMessage> system;
      if (!c.system_prompt.empty()) system = ChatMessage{"system", c.system_prompt};
      std::vector<ChatMessage> history;
      // Leaves out the last stored message, the reply to this turn, which did not exist when the
      // prompt was sent.
      for (std::size_t i = 0; i + 1 < stored.size(); ++i)
        history.push_back({stored[i].role, stored[i].content});
      // 512 less a reserve of 128 leaves 384 tokens for the prompt.
      const std::size_t budget = 512 - reply_reserve(512);
      EXPECT_LE(tokens(sent_messages(system, history, first)), budget);
      // ...and the turn before it would not have.
      if (first > 0) {
        // Walks back to the user message that opens the previous turn. If first is 2, it starts at
        // the reply at index 1 and stops at 0. Adding that turn must go over the budget, which
        // shows that no turn was dropped needlessly.
        std::size_t earlier = first - 1;
        while (earlier > 0 && stored[earlier].role != "user") --earlier;
        EXPECT_GT(tokens(sent_messages(system, history, earlier)), budget);
      }
    }
  }
}

TEST_F(RealContext, AnOpenedChatIsCountedOnlyByTheServerItsNextTurnUses) {
  set(512, "");
  const std::string model = "local:stories260K.gguf";
  // The same model under another name. Its counts would be identical, so a null for it can only
  // come from the name of the loaded model.
  std::filesystem::copy_file(testing::test_model_path(), models_ / "otro.gguf");
  const std::string chat = db::create_chat(database_, std::nullopt, std::nullopt, std::nullopt)->id;
  const std::string empty = db::create_chat(database_, std::nullopt, std::nullopt, std::nullopt)->id;
  for (const char* text : {"The dog", "The cat", "The bird"})
    ASSERT_TRUE(send_chat_message(*engine_, database_, chat, text, model).ok());
  const auto before = chat_context(*engine_, database_, chat);
  // Without a value here, the case that loads the model again would expect "null" and prove
  // nothing.
  ASSERT_TRUE(before.ok() && *before);
  // Turns a result into text that can be compared. An error and a missing value both become
  // "null".
  const auto json = [](const Result<std::optional<ChatContextUse>>& r) {
    return r.ok() && *r ? to_compact(to_json(**r)) : std::string("null");
  };

  struct Case {
    const char* name;
    std::function<void()> step;
    std::string chat;
    std::string expected;
  };
  // The order matters: each step acts on the engine as the one before left it. The empty chat is
  // asked about while the model is still loaded, so its null is due to the chat alone.
  const std::vector<Case> cases = {
      {"an empty chat", [] {}, empty, "null"},
      {"no model loaded", [&] { engine_->unload_internal("manual"); }, chat, "null"},
      // A new server (as after a restart) counts the same.
      {"its model loaded again", [&] { ASSERT_TRUE(engine_->load_model_internal(model).ok()); }, chat,
       json(before)},
      {"another model loaded", [&] { ASSERT_TRUE(engine_->load_model_internal("local:otro.gguf").ok()); },
       chat, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.step();
    EXPECT_EQ(json(chat_context(*engine_, database_, c.chat)), c.expected);
  }
  // An unknown id is an error, unlike a known chat that has nothing to show.
  const auto missing = chat_context(*engine_, database_, "no-existe");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No se encontró la conversación indicada.");
}

TEST_F(RealContext, AMessageTooLongForTheContextIsRefusedAndNotStored) {
  set(512, "");
  const std::string chat = db::create_chat(database_, std::nullopt, std::nullopt, std::nullopt)->id;
  ASSERT_TRUE(send_chat_message(*engine_, database_, chat, "The dog", "local:stories260K.gguf").ok());
  auto r = send_chat_message(*engine_, database_, chat, repeat("Once upon a time there was a dog.", 60),
                             "local:stories260K.gguf");
  ASSERT_FALSE(r.ok());
  // Only the text around the message's token count is compared, as that number depends on the
  // model's tokenizer. The limit shown is the whole context of 512, not the 384 left for the
  // prompt.
  EXPECT_TRUE(r.error().starts_with("Este mensaje es demasiado largo para el contexto del modelo ("))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(" tokens de 512). Acórtalo o aumenta el contexto en Ajustes."))
      << r.error();
  // The first turn's message and its reply. The refused message must leave no row, or it would be
  // part of the history of the next turn.
  EXPECT_EQ(db::get_chat_messages(database_, chat)->size(), 2u);
  // The chat goes on.
  auto next = send_chat_message(*engine_, database_, chat, "The cat", "local:stories260K.gguf");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->assistant_message);
}

TEST_F(RealContext, TheContextIsWhatTheServerRunsWith) {
  // The test model was trained with 2,048 tokens: a larger setting is capped by the server.
  set(4096, "");
  ASSERT_TRUE(engine_->load_model_internal("local:stories260K.gguf").ok());
  // Fitting chats to the setting would go wrong here: even after a reserve of 1024, 4096 would
  // allow a prompt of 3072 tokens, more than the server holds.
  const auto s = engine_->snapshot();
  EXPECT_EQ(s.context_length, 2048u);
  EXPECT_EQ(s.trained_context_length, 2048u);
}

}  // namespace
}  // namespace tesmira::engine::test
