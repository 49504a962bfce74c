// The locked-connection routines that the chat turn stores and reads messages with.
#include <gtest/gtest.h>

#include "db/store_fixture.h"

namespace tesmira::testing {
namespace {

class TurnHelpersTest : public StoreTest {
 protected:
  template <class F>
  auto locked(F&& f) {
    return *store().with([&](db::Database& d) { return f(d); });
  }
};

TEST_F(TurnHelpersTest, InsertAndTouchReportsTheFailedStep) {
  const db::Chat c = chat();
  auto ok = locked(
      [&](db::Database& d) { return db::insert_message_and_touch(d, c.id, "assistant", "listo", 33.3); });
  ASSERT_TRUE(std::holds_alternative<db::Message>(ok));
  const auto& m = std::get<db::Message>(ok);
  EXPECT_EQ(reread(c.id).updated_at, m.created_at);
  EXPECT_EQ(*db::get_chat_messages(store(), c.id), std::vector<db::Message>{m});

  auto missing = locked(
      [&](db::Database& d) { return db::insert_message_and_touch(d, "nadie", "user", "x", std::nullopt); });
  ASSERT_TRUE(std::holds_alternative<db::InsertFailure>(missing));
  EXPECT_EQ(std::get<db::InsertFailure>(missing).step, db::InsertFailure::Step::Insert);
  EXPECT_EQ(std::get<db::InsertFailure>(missing).sqlite_message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(TurnHelpersTest, HeadCountModelAndTitle) {
  const db::Chat c = chat("Nuevo chat");
  message(c.id, "uno");
  message(c.id, "dos");
  const db::Chat before = reread(c.id);
  locked([&](db::Database& d) {
    auto head = db::read_chat_head(d, c.id);
    EXPECT_TRUE(head);
    EXPECT_EQ(head->title, "Nuevo chat");
    EXPECT_EQ(head->model_id, std::nullopt);
    EXPECT_FALSE(db::read_chat_head(d, "nadie"));
    EXPECT_EQ(db::count_chat_messages(d, c.id), 2);
    EXPECT_EQ(db::count_chat_messages(d, "nadie"), 0);
    EXPECT_TRUE(db::set_chat_model(d, c.id, "local:x.gguf"));
    EXPECT_TRUE(db::set_chat_title(d, c.id, "Título automático"));
    return 0;
  });
  db::Chat expected = before;  // neither update is activity
  expected.model_id = "local:x.gguf";
  expected.title = "Título automático";
  EXPECT_EQ(reread(c.id), expected);
}

TEST_F(TurnHelpersTest, HistoryInMessageOrderSkippingUnreadableRows) {
  const db::Chat c = chat();
  clock().hold = true;
  message(c.id, "primero");
  const db::Message bad_role = message(c.id, "rol binario", "assistant");
  const db::Message bad_content = message(c.id, "contenido binario", "assistant");
  message(c.id, "último", "assistant");
  clock().seconds -= 10;
  message(c.id, "instrucción", "system");  // an older stamp: still listed where it was stored
  sql("UPDATE messages SET role = X'75736572' WHERE id = '" + bad_role.id + "'");
  sql("UPDATE messages SET content = X'0102' WHERE id = '" + bad_content.id + "'");
  auto history = locked([&](db::Database& d) { return db::read_chat_history(d, c.id); });
  ASSERT_TRUE(std::holds_alternative<std::vector<db::HistoryEntry>>(history));
  std::vector<std::pair<std::string, std::string>> read;
  for (const auto& e : std::get<std::vector<db::HistoryEntry>>(history)) {
    EXPECT_FALSE(e.id.empty());
    read.emplace_back(e.role, e.content);
  }
  EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{
                      {"user", "primero"}, {"assistant", "último"}, {"system", "instrucción"}}));
}

}  // namespace
}  // namespace tesmira::testing
