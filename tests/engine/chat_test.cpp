// Chat turns against the scripted llama-server double, with a real SQLite store.
#include <gtest/gtest.h>

#include <future>

#include "common/trouble.h"
#include "engine_fixture.h"

namespace tesmira::engine::test {
namespace {

namespace fs = std::filesystem;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string piece_line(const std::string& content) {
  return "data: " + to_compact(Json{{"choices", Json::array({Json{{"delta", {{"content", content}}}}})}}) +
         "\n\n";
}

class ChatTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto opened = db::init_db(dir_ / "tesmira.db");
    ASSERT_TRUE(opened.ok());
    database_.with([&](db::Database& d) { d = std::move(opened).value(); });
    model_ = add_model("modelo.gguf");
  }

  // A server whose chat replies follow `chat`; requests are logged to requests.jsonl.
  EngineManager& serve(Json chat, const std::string& behaviour = "") {
    Json script{{"chat", std::move(chat)}, {"request_log", (dir_ / "requests.jsonl").native()}};
    return start(fake(script, behaviour));
  }

  std::string new_chat(std::optional<std::string> title = std::nullopt,
                       std::optional<std::string> model = std::nullopt) {
    return db::create_chat(database_, title, std::nullopt, model)->id;
  }

  Result<SendChatResponse> send(const std::string& chat, const std::string& content,
                                std::optional<std::string> model = std::string("local:modelo.gguf")) {
    return send_chat_message(*engine_, database_, chat, content, model);
  }

  std::vector<db::Message> messages(const std::string& chat) {
    return *db::get_chat_messages(database_, chat);
  }

  std::vector<Json> requests() {
    std::vector<Json> out;
    std::istringstream lines(testing::read_text(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Waits until `n` reply pieces have been emitted.
  bool wait_pieces(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t pieces = 0;
      for (const auto& e : events_.payloads("chat-stream"))
        if (!e["isDone"].get<bool>()) ++pieces;
      if (pieces >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool wait_generating() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (engine_->snapshot().status == EngineStateKind::Generating) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  db::SharedDatabase database_;
  std::string model_;
};

TEST_F(ChatTest, StreamShapes) {
  struct Case {
    std::string name;
    Json chat;
    std::optional<std::string> stored;  // the reply as stored, none when nothing is
    std::optional<std::string> error;   // the turn's error
    std::optional<double> tps;          // checked when set
  };
  const std::vector<Case> cases = {
      {"pieces with timings", Json{{"pieces", 3}}, "p1p2p3", std::nullopt, 42.3},
      {"no [DONE] at the end",
       Json{{"chunks", {piece_line("uno "), piece_line("dos")}}},
       "uno dos",
       std::nullopt,
       {}},
      {"lines that are not data, broken JSON, what follows [DONE]",
       Json{{"chunks",
             {": comentario\n", "event: message\n", "\n", "data: {roto\n", "data:\n", "id: 4\n",
              piece_line("ok"), "data: [DONE]\n\n", piece_line("después")}}},
       "ok",
       std::nullopt,
       {}},
      {"a line cut across chunks inside a character",
       Json{{"chunks",
             {Json{{"hex", hex("data: {\"choices\":[{\"delta\":{\"content\":\"a\xc3")}},
              Json{{"hex", hex("\xb1o\"}}]}\n\ndata: [DO")}}, "NE]\n\n"}}},
       "año",
       std::nullopt,
       {}},
      {"no piece at all", Json{{"chunks", {"data: [DONE]\n\n"}}}, std::nullopt, std::nullopt, {}},
      {"white space pieces are stored at a normal end",
       Json{{"chunks", {piece_line("  "), "data: [DONE]\n\n"}}},
       "  ",
       std::nullopt,
       {}},
      {"usage alone sets no speed without time",
       Json{{"chunks",
             {piece_line("x"), "data: {\"usage\":{\"completion_tokens\":7}}\n\n", "data: [DONE]\n\n"}}},
       "x",
       std::nullopt,
       {}},
      {"503 with a body",
       Json{{"status", 503}, {"content_type", "text/plain"}, {"body", "sin memoria"}},
       std::nullopt,
       sentence(Trouble::ServerUnreachable),
       {}},
      {"latin-1 error body",
       Json{{"status", 500}, {"content_type", "text/plain; charset=iso-8859-1"}, {"body", "fallo"}},
       std::nullopt,
       sentence(Trouble::ServerError),
       {}},
      {"the server's own context error",
       Json{
           {"status", 400},
           {"content_type", "application/json"},
           {"body",
            R"({"error":{"code":400,"message":"request (2097 tokens) exceeds the available context size (2048 tokens), try increasing it","type":"exceed_context_size_error"}})"}},
       std::nullopt,
       sentence(Trouble::ContextExceeded),
       {}},
      {"UTF-16 error body without a byte-order mark",
       Json{{"status", 500},
            {"content_type", "text/plain; charset=utf-16"},
            {"body_hex", hex(std::string("e\0x\0c\0e\0e\0d\0_\0c\0o\0n\0t\0e\0x\0t\0_\0s\0i\0z\0e\0", 38))}},
       std::nullopt,
       sentence(Trouble::ContextExceeded),
       {}},
      {"stream cut after two pieces",
       Json{{"pieces", 2}, {"end", "cut"}},
       "p1p2",
       sentence(Trouble::ReplyDropped),
       {}},
      {"stream cut after blank pieces",
       Json{{"chunks", {piece_line(" "), piece_line("\n")}}, {"end", "cut"}},
       std::nullopt,
       sentence(Trouble::ReplyDropped),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.chat);
    events_.clear();
    const std::string chat = new_chat();
    auto r = send(chat, "Hola");
    const auto stored = messages(chat);
    ASSERT_GE(stored.size(), 1u);
    EXPECT_EQ(stored[0].role, "user");
    EXPECT_EQ(stored[0].content, "Hola");
    const auto ends = events_.payloads("chat-stream");
    ASSERT_FALSE(ends.empty());
    const Json& end = ends.back();
    EXPECT_TRUE(end["isDone"].get<bool>());
    EXPECT_EQ(end["delta"], Json(""));
    EXPECT_FALSE(end["wasStopped"].get<bool>());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(end["error"], Json(r.error()));
      EXPECT_TRUE(end["tokensPerSec"].is_null());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(end["error"].is_null());
      EXPECT_FALSE(r->was_stopped);
      EXPECT_EQ(r->assistant_message.has_value(), c.stored.has_value());
      EXPECT_EQ(to_json(*r)["userMessage"], db::to_json(stored[0]));
    }
    if (c.stored) {
      ASSERT_EQ(stored.size(), 2u);
      EXPECT_EQ(stored[1].role, "assistant");
      EXPECT_EQ(stored[1].content, *c.stored);
      EXPECT_EQ(end["savedMessage"], db::to_json(stored[1]));
      if (c.error) {
        EXPECT_FALSE(stored[1].tokens_per_sec);
      }
    } else {
      EXPECT_EQ(stored.size(), 1u);
      EXPECT_TRUE(end["savedMessage"].is_null());
    }
    if (c.tps) {
      EXPECT_EQ(stored[1].tokens_per_sec, c.tps);
      EXPECT_EQ(end["tokensPerSec"], Json(*c.tps));
    }
    // The engine is back to ready after every outcome.
    EXPECT_EQ(engine_->snapshot().status, EngineStateKind::Ready);
  }
}

TEST_F(ChatTest, EventsOfATurnInOrder) {
  serve(Json{{"pieces", 3}});
  const std::string chat = new_chat();
  ASSERT_TRUE(send(chat, "Cuéntame un cuento").ok());
  // The load's own events come first; then the turn's.
  auto statuses = events_.statuses();
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(statuses.end() - 2, statuses.end()),
            (std::vector<std::string>{"generating", "ready"}));
  const auto pieces = events_.payloads("chat-stream");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0]["delta"], Json("p1"));
  EXPECT_TRUE(pieces[0]["tokensPerSec"].is_null());  // the first piece never has an estimate
  std::vector<std::string> keys;
  for (auto it = pieces[0].begin(); it != pieces[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"chatId", "delta", "isDone", "wasStopped", "tokensPerSec",
                                            "savedMessage", "error"}));
  EXPECT_EQ(pieces[0]["chatId"], Json(chat));
}

TEST_F(ChatTest, RequestCarriesTheConversationAndTheServerKey) {
  serve(Json{{"pieces", 1}});
  settings_.with([](settings::AppSettings& s) { s.system_prompt = "  Sé breve.  "; });
  const std::string chat = new_chat();
  ASSERT_TRUE(send(chat, "  Primera  ").ok());
  settings_.with([](settings::AppSettings& s) {
    s.system_prompt = " \n ";
    s.temperature = 1.2f;
  });
  ASSERT_TRUE(send(chat, "Segunda").ok());

  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string key = "Bearer " + EngineTestSeam::api_key(*engine_).value();
  EXPECT_GT(key.size(), 20u);
  std::vector<std::string> keys;
  for (auto it = reqs[0]["body"].begin(); it != reqs[0]["body"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "stream", "stream_options", "temperature"}));
  EXPECT_EQ(reqs[0]["authorization"], Json(key));
  EXPECT_EQ(reqs[0]["body"]["stream"], Json(true));
  EXPECT_EQ(reqs[0]["body"]["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(to_compact(reqs[0]["body"]["temperature"]), "0.699999988079071");
  EXPECT_EQ(reqs[0]["body"]["messages"],
            Json::parse(R"([{"role":"system","content":"Sé breve."},{"role":"user","content":"Primera"}])"));
  EXPECT_EQ(reqs[1]["body"]["messages"],
            Json::parse(R"([{"role":"user","content":"Primera"},{"role":"assistant","content":"p1"},
                            {"role":"user","content":"Segunda"}])"));
  EXPECT_EQ(to_compact(reqs[1]["body"]["temperature"]), to_compact(Json(static_cast<double>(1.2f))));
}

TEST_F(ChatTest, StopBeforeTheServerAnswers) {
  serve(Json{{"head_delay_ms", 20000}, {"pieces", 1}});
  const std::string chat = new_chat();
  auto turn = std::async(std::launch::async, [&] { return send(chat, "Hola"); });
  ASSERT_TRUE(wait_generating());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(engine_->stop_generation_signal());
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the stop did not interrupt the wait";
  auto r = turn.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->was_stopped);
  EXPECT_FALSE(r->assistant_message);
  EXPECT_FALSE(r->tokens_per_sec);
  EXPECT_EQ(messages(chat).size(), 1u);
  const Json end = events_.payloads("chat-stream").back();
  EXPECT_TRUE(end["isDone"].get<bool>());
  EXPECT_TRUE(end["wasStopped"].get<bool>());
  EXPECT_TRUE(end["savedMessage"].is_null());
  EXPECT_FALSE(engine_->stop_generation_signal());
}

TEST_F(ChatTest, StopAfterThreePiecesStoresThem) {
  serve(Json{{"pieces", 3}, {"end", "hang"}});
  const std::string chat = new_chat();
  auto turn = std::async(std::launch::async, [&] { return send(chat, "Hola"); });
  ASSERT_TRUE(wait_pieces(3));
  EXPECT_TRUE(engine_->stop_generation_signal());
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = turn.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->was_stopped);
  ASSERT_TRUE(r->assistant_message);
  EXPECT_EQ(r->assistant_message->content, "p1p2p3");
  const Json end = events_.payloads("chat-stream").back();
  EXPECT_TRUE(end["wasStopped"].get<bool>());
  EXPECT_EQ(end["savedMessage"], db::to_json(*r->assistant_message));
  EXPECT_EQ(messages(chat).size(), 2u);
  EXPECT_EQ(engine_->snapshot().status, EngineStateKind::Ready);
}

TEST_F(ChatTest, OneTurnAtATime) {
  serve(Json{{"pieces", 1}, {"end", "hang"}});
  const std::string first = new_chat(), second = new_chat();
  auto turn = std::async(std::launch::async, [&] { return send(first, "Uno"); });
  ASSERT_TRUE(wait_pieces(1));
  auto refused = send(second, "Dos");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Ya hay una respuesta generándose. Detén la actual antes de enviar otra.");
  EXPECT_TRUE(messages(second).empty());
  engine_->stop_generation_signal();
  ASSERT_TRUE(turn.get().ok());
}

TEST_F(ChatTest, TurnsStartedTogetherDoNotBothPass) {
  serve(Json{{"pieces", 1}, {"head_delay_ms", 300}});
  std::vector<std::string> chats;
  for (int i = 0; i < 6; ++i) chats.push_back(new_chat());
  std::vector<std::future<Result<SendChatResponse>>> turns;
  for (const auto& c : chats)
    turns.push_back(std::async(std::launch::async, [&, c] { return send(c, "Hola"); }));
  int passed = 0, refused = 0;
  for (auto& t : turns) {
    auto r = t.get();
    if (r.ok())
      ++passed;
    else if (r.error() == "Ya hay una respuesta generándose. Detén la actual antes de enviar otra.")
      ++refused;
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(refused, 5);
}

TEST_F(ChatTest, ValidationFailuresStoreNothing) {
  serve(Json{{"pieces", 1}});
  const std::string chat = new_chat();
  struct Case {
    std::string name;
    std::string chat;
    std::string content;
    std::optional<std::string> model;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank content", chat, " \n\t\u3000", std::string("local:modelo.gguf"),
       "El mensaje no puede estar vacío."},
      {"no such chat", "00000000-0000-4000-8000-000000000000", "Hola", std::string("local:modelo.gguf"),
       "No se encontró la conversación indicada."},
      {"no model anywhere", chat, "Hola", std::string("   "),
       "No hay ningún modelo seleccionado. Descarga o carga un modelo para empezar a chatear."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto r = send(c.chat, c.content, c.model);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(messages(chat).empty());
    EXPECT_TRUE(events_.payloads("chat-stream").empty());
  }
}

TEST_F(ChatTest, ModelChoiceOrder) {
  serve(Json{{"pieces", 1}});
  add_model("otro.gguf");
  // A blank argument falls back to the chat's model, which the turn keeps on the chat.
  const std::string chat = new_chat(std::nullopt, std::string("local:otro.gguf"));
  ASSERT_TRUE(send(chat, "Hola", std::string("  ")).ok());
  EXPECT_EQ(engine_->current_loaded_model_id(), "local:otro.gguf");
  // Neither argument nor chat model: the loaded one.
  const std::string bare = new_chat();
  ASSERT_TRUE(send(bare, "Hola", std::nullopt).ok());
  EXPECT_EQ(db::get_chat(database_, bare)->model_id, "local:otro.gguf");
  // Nothing loaded: the last chosen one from the settings.
  engine_->unload_internal("manual");
  settings_.with([](settings::AppSettings& s) { s.active_model_id = "local:modelo.gguf"; });
  const std::string third = new_chat();
  ASSERT_TRUE(send(third, "Hola", std::nullopt).ok());
  EXPECT_EQ(db::get_chat(database_, third)->model_id, "local:modelo.gguf");
}

TEST_F(ChatTest, FirstMessageNamesTheChatBeforeAnyPiece) {
  serve(Json{{"pieces", 2}});
  const std::string chat = new_chat();
  ASSERT_TRUE(send(chat, "# ¿Cómo hago **pan** casero?\nCon detalle").ok());
  EXPECT_EQ(db::get_chat(database_, chat)->title, "¿Cómo hago pan casero?");
  ASSERT_TRUE(send(chat, "Otra pregunta").ok());
  EXPECT_EQ(db::get_chat(database_, chat)->title, "¿Cómo hago pan casero?");
  const auto titles = events_.payloads("chat-title-updated");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], (Json{{"chatId", chat}, {"title", "¿Cómo hago pan casero?"}}));

  // A title the user set before the first message stays; an empty chat renamed to
  // "Nuevo chat" by hand is named by its first message.
  const std::string named = new_chat(std::string("Mi título"));
  ASSERT_TRUE(send(named, "Hola").ok());
  EXPECT_EQ(db::get_chat(database_, named)->title, "Mi título");
  const std::string fence = new_chat();
  ASSERT_TRUE(send(fence, "```\ncódigo").ok());
  EXPECT_EQ(db::get_chat(database_, fence)->title, "Nuevo chat");
  EXPECT_EQ(events_.payloads("chat-title-updated").size(), 2u);
}

TEST_F(ChatTest, TitleEventPrecedesThePieces) {
  serve(Json{{"pieces", 1}});
  ASSERT_TRUE(send(new_chat(), "Hola").ok());
  const auto names = events_.names();
  const auto title = std::find(names.begin(), names.end(), "chat-title-updated");
  const auto piece = std::find(names.begin(), names.end(), "chat-stream");
  ASSERT_NE(title, names.end());
  EXPECT_LT(title, piece);
}

TEST_F(ChatTest, LoadFailureKeepsTheUserMessage) {
  start(fake(Json::object(), "placeholder"));
  const std::string chat = new_chat();
  auto r = send(chat, "Hola");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error(),
      "Aún está colocado el archivo marcador de la Fase 1. Completa el Paso 1 de la Fase 2 para instalar el "
      "binario real de llama-server.");
  ASSERT_EQ(messages(chat).size(), 1u);
  EXPECT_TRUE(events_.payloads("chat-stream").empty());
}

TEST_F(ChatTest, ServerDyingMidReplyEndsTheTurnWithTheStreamError) {
  start(fake(Json{{"chat", {{"pieces", 2}, {"end", "hang"}}}, {"exit_after_ms", 1500}}));
  const std::string chat = new_chat();
  auto r = send(chat, "Hola");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), sentence(Trouble::ServerExited));
  const auto stored = messages(chat);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "p1p2");
}

TEST_F(ChatTest, LoadingAnotherModelStopsTheRunningTurn) {
  serve(Json{{"pieces", 1}, {"end", "hang"}});
  add_model("otro.gguf");
  const std::string chat = new_chat();
  auto turn = std::async(std::launch::async, [&] { return send(chat, "Hola"); });
  ASSERT_TRUE(wait_pieces(1));
  ASSERT_TRUE(engine_->load_model_internal("local:otro.gguf").ok());
  auto r = turn.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->was_stopped);
  EXPECT_EQ(engine_->snapshot().status, EngineStateKind::Ready);
  EXPECT_EQ(engine_->current_loaded_model_id(), "local:otro.gguf");
}

TEST_F(ChatTest, InactivityWatcherUnloadsAnIdleModelOnly) {
  serve(Json{{"pieces", 1}, {"end", "hang"}});
  settings_.with([](settings::AppSettings& s) { s.auto_unload_minutes = 1; });
  const auto minute = std::chrono::milliseconds(300);

  // Never while a turn runs, however long it lasts.
  const std::string chat = new_chat();
  auto turn = std::async(std::launch::async, [&] { return send(chat, "Hola"); });
  ASSERT_TRUE(wait_pieces(1));
  std::this_thread::sleep_for(minute * 2);
  EXPECT_FALSE(check_idle_once(*engine_, minute));
  engine_->stop_generation_signal();
  ASSERT_TRUE(turn.get().ok());

  // 0 switches it off.
  settings_.with([](settings::AppSettings& s) { s.auto_unload_minutes = 0; });
  std::this_thread::sleep_for(minute * 2);
  EXPECT_FALSE(check_idle_once(*engine_, minute));

  // Idle for longer than the setting: the watcher unloads with its reason.
  settings_.with([](settings::AppSettings& s) { s.auto_unload_minutes = 1; });
  events_.clear();
  {
    InactivityWatcher watcher(engine_, WatcherTimings{std::chrono::milliseconds(50), minute});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine_->snapshot().status != EngineStateKind::Unloaded &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(engine_->snapshot().status, EngineStateKind::Unloaded);
  const auto unloads = events_.payloads("engine-status");
  ASSERT_FALSE(unloads.empty());
  EXPECT_EQ(unloads.back()["reason"], Json("auto_inactivity"));
  EXPECT_EQ(unloads.back()["status"], Json("unloaded"));
  // An error state is never unloaded by the watcher.
  EXPECT_FALSE(check_idle_once(*engine_, minute));
}

// --- another program's turn ---------------------------------------------------------

constexpr const char* kOtherAppBusy =
    "El modelo está respondiendo a otra aplicación. Espera a que termine y vuelve a enviar tu mensaje.";

TEST_F(ChatTest, AnotherProgramsTurnAndThePagesNeverMix) {
  serve(Json{{"pieces", 2}, {"end", "hang"}});
  const std::string chat = new_chat();
  auto other = std::make_unique<OtherAppTurn>(*engine_);
  ASSERT_EQ(other->prepare(model_).kind, RelayOutcome::Kind::Relayed);
  EXPECT_TRUE(engine_->snapshot().serving_other_app);
  EXPECT_EQ(events_.payloads("engine-status").back()["servingOtherApp"], Json(true));

  // The page is told whose turn it is; a second program is told the model is busy.
  auto refused = send(chat, "Hola");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kOtherAppBusy);
  EXPECT_TRUE(messages(chat).empty());
  EXPECT_EQ(OtherAppTurn(*engine_).prepare(model_).kind, RelayOutcome::Kind::Busy);

  // The body goes as it came; the page's stop ends the relay too.
  auto stop = std::make_shared<Watch<bool>>(false);
  std::string relayed;
  long status = 0;
  RelayHandlers h;
  h.on_head = [&](long s, const std::string&) {
    status = s;
    return true;
  };
  std::promise<void> first_piece;
  h.on_body = [&](std::string_view chunk) {
    if (relayed.empty()) first_piece.set_value();
    relayed.append(chunk);
    return true;
  };
  auto done =
      std::async(std::launch::async, [&] { return other->relay(R"({"messages":[],"seed":7})", stop, h); });
  ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(engine_->stop_generation_signal());
  const RelayOutcome o = done.get();
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(status, 200);
  const Json sent = requests().back();
  EXPECT_EQ(sent["body"], Json::parse(R"({"messages":[],"seed":7})"));
  EXPECT_EQ(sent["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
  other.reset();
  EXPECT_FALSE(engine_->snapshot().serving_other_app);
  EXPECT_EQ(events_.payloads("engine-status").back()["servingOtherApp"], Json(false));
  EXPECT_TRUE(messages(chat).empty());
}

TEST_F(ChatTest, APageTurnKeepsAnotherProgramOut) {
  serve(Json{{"pieces", 1}, {"end", "hang"}});
  const std::string chat = new_chat();
  auto turn = std::async(std::launch::async, [&] { return send(chat, "Uno"); });
  ASSERT_TRUE(wait_pieces(1));
  EXPECT_EQ(OtherAppTurn(*engine_).prepare(model_).kind, RelayOutcome::Kind::Busy);
  EXPECT_FALSE(engine_->snapshot().serving_other_app);
  engine_->stop_generation_signal();
  ASSERT_TRUE(turn.get().ok());
}

TEST_F(ChatTest, AnotherProgramsLoadFailsAsThePagesDoesAndGivesTheTurnBack) {
  serve(Json{{"pieces", 1}});
  {
    OtherAppTurn other(*engine_);
    const RelayOutcome o = other.prepare("local:falta.gguf");
    EXPECT_EQ(o.kind, RelayOutcome::Kind::LoadFailed);
    EXPECT_EQ(o.message.rfind("El archivo del modelo no se encuentra", 0), 0u) << o.message;
  }
  EXPECT_FALSE(engine_->snapshot().serving_other_app);
  EXPECT_TRUE(send(new_chat(), "Hola").ok());
}

}  // namespace
}  // namespace tesmira::engine::test
