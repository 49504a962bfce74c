#include <gtest/gtest.h>

#include <thread>

#include "db/store_fixture.h"

namespace tesmira::testing {
namespace {

class MessagesTest : public StoreTest {};

TEST_F(MessagesTest, RolesAreCheckedExactlyBeforeAnythingIsWritten) {
  const db::Chat c = chat();
  struct Case {
    std::string role;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"user", true},       {"assistant", true}, {"system", true}, {"User", false},
      {"ASSISTANT", false}, {"System", false},   {" user", false}, {"user ", false},
      {"", false},          {"tool", false},     {"usér", false},  {"user\n", false},
  };
  int stored = 0;
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.role);
    const db::Chat before = reread(c.id);
    auto m = db::add_message(store(), c.id, c2.role, "hola", std::nullopt);
    if (c2.ok) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->role, c2.role);
      ++stored;
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), "El rol del mensaje debe ser 'user', 'assistant' o 'system'.");
      EXPECT_EQ(reread(c.id), before);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), stored);
  }
}

TEST_F(MessagesTest, ContentAndSpeedAreStoredExactly) {
  const db::Chat c = chat();
  std::string every_plane;
  for (char32_t cp : {0x1u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    if (cp < 0x80)
      every_plane += static_cast<char>(cp);
    else if (cp < 0x800)
      every_plane += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    else if (cp < 0x10000)
      every_plane += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    else
      every_plane += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  struct Case {
    std::string content;
    std::optional<double> speed;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"  sin recortar \n", 0.0},
      {"Robert'); DROP TABLE messages;-- ?1 ?2 %_ \"\\", 12.5},
      {std::string("antes\0después", 14), 1e-3},
      {every_plane, 1234.5},
      {"¡Señor! 👍🏾 ñ́ \r\n\t\u2028 fin", 99.9},
      {std::string(3'000'000, 'z') + "ü", 42.0},
  };
  std::vector<db::Message> written;
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.content.substr(0, 30));
    auto m = db::add_message(store(), c.id, "assistant", c2.content, c2.speed);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->content, c2.content);
    EXPECT_EQ(m->tokens_per_sec, c2.speed);
    EXPECT_EQ(m->chat_id, c.id);
    written.push_back(*m);
  }
  reopen();
  EXPECT_EQ(*db::get_chat_messages(store(), c.id), written);
}

TEST_F(MessagesTest, AddingTouchesTheChatAndLiftsItInItsGroup) {
  const db::Chat old = chat("vieja"), recent = chat("reciente");
  auto m = db::add_message(store(), old.id, "user", "hola", std::nullopt);
  ASSERT_TRUE(m);
  const db::Chat touched = reread(old.id);
  EXPECT_EQ(touched.updated_at, m->created_at);
  EXPECT_GT(touched.updated_at, old.updated_at);
  EXPECT_EQ(touched.created_at, old.created_at);
  auto list = db::list_chats(store());
  EXPECT_EQ((*list)[0].id, old.id);
  EXPECT_EQ((*list)[1].id, recent.id);
}

TEST_F(MessagesTest, MessageForAMissingChatIsRefusedAndChangesNothing) {
  const db::Chat c = chat();
  auto m = db::add_message(store(), "no-such-chat", "user", "hola", std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Error al guardar el mensaje: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(*db::list_chats(store()), std::vector<db::Chat>{c});
}

TEST_F(MessagesTest, FailedTouchRollsTheInsertBack) {
  const db::Chat c = chat();
  sql("CREATE TRIGGER refuse_touch BEFORE UPDATE OF updated_at ON chats "
      "BEGIN SELECT RAISE(ABORT, 'touch refused'); END;");
  auto m = db::add_message(store(), c.id, "user", "hola", std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Error al actualizar fecha de conversación: touch refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(reread(c.id), c);
  // The connection is usable again: no transaction was left open.
  sql("DROP TRIGGER refuse_touch");
  EXPECT_TRUE(db::add_message(store(), c.id, "user", "hola", std::nullopt));
}

TEST_F(MessagesTest, TransactionThatCannotBeginIsReported) {
  const db::Chat c = chat();
  sql("BEGIN");
  auto m = db::add_message(store(), c.id, "user", "hola", std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(),
            "No se pudo abrir transacción SQLite: cannot start a transaction within a transaction");
  sql("ROLLBACK");
}

// Rows an older build wrote (without the tree's columns) read by their stamps, then in the
// order stored, after the messages the tree holds; the next write places them there.
TEST_F(MessagesTest, RowsNoTreeHoldsJoinTheEndByTimestampThenInsertion) {
  const db::Chat c = chat();
  clock().hold = true;
  const db::Message placed = message(c.id, "placed");
  auto older = [&](const std::string& content, const std::string& role = "user") {
    db::Message m{"m-" + content, c.id, role, content, std::nullopt, clock().next()};
    sql("INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at) VALUES ('" + m.id +
        "', '" + c.id + "', '" + role + "', '" + content + "', NULL, '" + m.created_at + "')");
    return m;
  };
  const db::Message a = older("a"), b = older("b", "assistant"), d = older("d");
  ASSERT_EQ(a.created_at, d.created_at);
  // A stamp earlier than the others sorts first among them whatever the insertion order.
  clock().seconds -= 60;
  const db::Message early = older("early", "system");
  // Fractions sort after the whole second they extend.
  clock().seconds += 60;
  clock().nanos = 500'000'000;
  const db::Message half = older("half");
  clock().nanos = 0;
  const db::Message e = older("e");
  EXPECT_EQ(half.created_at.substr(19, 4), ".500");
  const std::vector<db::Message> path{placed, early, a, b, d, e, half};
  EXPECT_EQ(*db::get_chat_messages(store(), c.id), path);
  // A stamp that goes back does not move a message the tree holds.
  clock().seconds -= 3600;
  const db::Message last = message(c.id, "last");
  auto after = path;
  after.push_back(last);
  EXPECT_EQ(*db::get_chat_messages(store(), c.id), after);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE path_pos IS NULL"), 0);
  EXPECT_EQ(*db::get_chat_messages(store(), "no-such-chat"), std::vector<db::Message>{});
  EXPECT_EQ(*db::get_chat_messages(store(), chat("vacía").id), std::vector<db::Message>{});
}

TEST_F(MessagesTest, DeletingAMessageLeavesTheChatAlone) {
  const db::Chat c = chat();
  const db::Message a = message(c.id, "a"), b = message(c.id, "b");
  const db::Chat before = reread(c.id);
  ASSERT_TRUE(db::delete_message(store(), b.id));
  ASSERT_TRUE(db::delete_message(store(), b.id));
  ASSERT_TRUE(db::delete_message(store(), "nunca-existió"));
  EXPECT_EQ(reread(c.id), before);
  EXPECT_EQ(*db::get_chat_messages(store(), c.id), std::vector<db::Message>{a});
}

// Writers on several threads (the page and a chat turn) never move a chat's updatedAt
// backwards: it ends at the newest message's time.
TEST_F(MessagesTest, ConcurrentWritersLeaveUpdatedAtAtTheNewestMessage) {
  store().with([](db::Database& d) { d.set_clock({}); });
  const db::Chat c = chat();
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!db::add_message(store(), c.id, "user", std::to_string(t) + ":" + std::to_string(i),
                             std::nullopt))
          ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  auto all = db::get_chat_messages(store(), c.id);
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(reread(c.id).updated_at, all->back().created_at);
}

}  // namespace
}  // namespace tesmira::testing
