// The tree of a chat's messages: versions side by side, the shown path, what switching
// restores, what deleting takes, the upgrade of older stores, and a restart.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/store_fixture.h"

namespace tesmira::testing {
namespace {

class VersionsTest : public StoreTest {
 protected:
  // A message stored where the chat turn stores its own.
  db::Message put(const std::string& chat_id, const std::string& role, const std::string& content,
                  const db::Placement& place = {}) {
    auto r = store().with([&](db::Database& d) {
      return db::insert_message_and_touch(d, chat_id, role, content, std::nullopt, place);
    });
    if (!r || !std::holds_alternative<db::Message>(*r)) throw std::runtime_error("insert failed");
    return std::get<db::Message>(*r);
  }

  // The shown path as "content v/n" texts.
  std::vector<std::string> shown(const std::string& chat_id) {
    auto path = db::get_chat_messages(store(), chat_id);
    EXPECT_TRUE(path) << path.error();
    return texts(path ? *path : std::vector<db::Message>{});
  }
  static std::vector<std::string> texts(const std::vector<db::Message>& path) {
    std::vector<std::string> out;
    for (const auto& m : path)
      out.push_back(m.content + " " + std::to_string(m.version) + "/" + std::to_string(m.version_count));
    return out;
  }

  std::vector<std::string> choose(const std::string& message_id, std::int64_t version) {
    auto path = db::choose_message_version(store(), message_id, version);
    EXPECT_TRUE(path) << path.error();
    return texts(path ? *path : std::vector<db::Message>{});
  }

  // The chat's three turns: u1 a1 u2 a2 u3 a3.
  std::vector<db::Message> three_turns(const std::string& chat_id) {
    std::vector<db::Message> out;
    for (const char* n : {"1", "2", "3"}) {
      out.push_back(put(chat_id, "user", std::string("u") + n));
      out.push_back(put(chat_id, "assistant", std::string("a") + n, db::Placement::under(out.back().id)));
    }
    return out;
  }
};

TEST_F(VersionsTest, EditAndRegenerateAddVersionsAndSwitchingBackRestoresWhatFollowed) {
  const db::Chat c = chat();
  const auto m = three_turns(c.id);
  EXPECT_EQ(shown(c.id),
            (std::vector<std::string>{"u1 1/1", "a1 1/1", "u2 1/1", "a2 1/1", "u3 1/1", "a3 1/1"}));

  // Edit the first message: a sibling with no parent, and its reply.
  const db::Message u1b = put(c.id, "user", "u1b", db::Placement::under(std::nullopt));
  EXPECT_EQ(u1b.version, 2);
  EXPECT_EQ(u1b.version_count, 2);
  put(c.id, "assistant", "a1b", db::Placement::under(u1b.id));
  EXPECT_EQ(shown(c.id), (std::vector<std::string>{"u1b 2/2", "a1b 1/1"}));

  // Back to the first version: the three turns as they were, counts updated.
  const std::vector<std::string> original{"u1 1/2", "a1 1/1", "u2 1/1", "a2 1/1", "u3 1/1", "a3 1/1"};
  EXPECT_EQ(choose(u1b.id, 1), original);
  EXPECT_EQ(shown(c.id), original);
  EXPECT_EQ(choose(m[0].id, 2), (std::vector<std::string>{"u1b 2/2", "a1b 1/1"}));
  EXPECT_EQ(choose(m[0].id, 1), original);

  // Regenerate the second reply twice: three versions, the newest shown, the turn after
  // the first one kept under it.
  put(c.id, "assistant", "a2b", db::Placement::under(m[2].id));
  put(c.id, "assistant", "a2c", db::Placement::under(m[2].id));
  EXPECT_EQ(shown(c.id), (std::vector<std::string>{"u1 1/2", "a1 1/1", "u2 1/1", "a2c 3/3"}));
  EXPECT_EQ(choose(m[3].id, 2), (std::vector<std::string>{"u1 1/2", "a1 1/1", "u2 1/1", "a2b 2/3"}));
  EXPECT_EQ(choose(m[3].id, 1),
            (std::vector<std::string>{"u1 1/2", "a1 1/1", "u2 1/1", "a2 1/3", "u3 1/1", "a3 1/1"}));

  // A new message goes after the shown path's end, under the version shown.
  put(c.id, "user", "u4");
  EXPECT_EQ(shown(c.id).back(), "u4 1/1");
  EXPECT_EQ(choose(m[3].id, 3), (std::vector<std::string>{"u1 1/2", "a1 1/1", "u2 1/1", "a2c 3/3"}));
  EXPECT_EQ(choose(m[3].id, 1).back(), "u4 1/1");

  // Nothing was deleted on the way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE chat_id = '" + c.id + "'"), 11);

  // A restart keeps every version and every choice.
  const auto before = shown(c.id);
  reopen();
  EXPECT_EQ(shown(c.id), before);
  EXPECT_EQ(choose(m[3].id, 2).back(), "a2b 2/3");
}

TEST_F(VersionsTest, ChoosingRefusesAndChangesNothing) {
  const db::Chat c = chat();
  const auto m = three_turns(c.id);
  put(c.id, "assistant", "a1b", db::Placement::under(m[0].id));
  const auto before = shown(c.id);
  struct Case {
    std::string id;
    std::int64_t version;
    std::string error;
  };
  const Case cases[] = {
      {"no-such-message", 1, "No se encontró el mensaje indicado."},
      {m[1].id, 0, "Ese mensaje no tiene una versión 0: tiene de la 1 a la 2."},
      {m[1].id, 3, "Ese mensaje no tiene una versión 3: tiene de la 1 a la 2."},
      {m[0].id, 2, "Ese mensaje no tiene una versión 2: tiene una sola."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id + " " + std::to_string(k.version));
    auto r = db::choose_message_version(store(), k.id, k.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
    EXPECT_EQ(shown(c.id), before);
  }
}

TEST_F(VersionsTest, DeletingAMessageLeavesWhatFollowedItInItsPlace) {
  const db::Chat c = chat();
  const auto m = three_turns(c.id);
  const db::Message a1b = put(c.id, "assistant", "a1b", db::Placement::under(m[0].id));
  put(c.id, "assistant", "a1c", db::Placement::under(m[0].id));
  EXPECT_EQ(choose(a1b.id, 1).size(), 6u);

  // The shown reply goes; the turns after it stay shown, a step up, and its versions are
  // numbered again.
  ASSERT_TRUE(db::delete_message(store(), m[1].id));
  EXPECT_EQ(shown(c.id), (std::vector<std::string>{"u1 1/1", "u2 1/1", "a2 1/1", "u3 1/1", "a3 1/1"}));
  EXPECT_EQ(choose(a1b.id, 2), (std::vector<std::string>{"u1 1/1", "a1c 2/2"}));
  // A version off the shown path goes alone.
  ASSERT_TRUE(db::delete_message(store(), a1b.id));
  EXPECT_EQ(shown(c.id), (std::vector<std::string>{"u1 1/1", "a1c 1/1"}));
  // A message in the middle of a path: the shown path closes over it.
  ASSERT_TRUE(db::delete_message(store(), m[0].id));
  EXPECT_EQ(shown(c.id), (std::vector<std::string>{"a1c 1/1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 5);
  EXPECT_TRUE(db::delete_message(store(), "no-such-message"));
  // A reply whose question went while it was written is kept, at the end.
  EXPECT_EQ(put(c.id, "assistant", "tarde", db::Placement::under(m[0].id)).version, 1);
  EXPECT_EQ(shown(c.id), (std::vector<std::string>{"a1c 1/1", "tarde 1/1"}));
  // Deleting the chat takes every version.
  ASSERT_TRUE(db::delete_chat(store(), c.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

// Rows an older build wrote: deleting one in the middle leaves the others in their order.
TEST_F(VersionsTest, DeletingFromAChatNoTreeHoldsYetKeepsTheRestInOrder) {
  const db::Chat c = chat();
  for (const char* id : {"o1", "o2", "o3"})
    sql(std::string("INSERT INTO messages (id, chat_id, role, content, created_at) VALUES ('") + id + "', '" +
        c.id + "', 'user', '" + id + "', '" + clock().next() + "')");
  ASSERT_TRUE(db::delete_message(store(), "o2"));
  EXPECT_EQ(shown(c.id), (std::vector<std::string>{"o1 1/1", "o3 1/1"}));
}

TEST_F(VersionsTest, SearchFindsAWordOnlyAnOldVersionHolds) {
  const db::Chat c = chat("Viaje");
  const auto m = three_turns(c.id);
  put(c.id, "user", "ballena azul", db::Placement::under(m[1].id));
  put(c.id, "user", "otra cosa", db::Placement::under(m[1].id));
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "read whole");
    if (indexed) build_search_index();
    auto found = db::search_chats(store(), "ballena");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].chat.id, c.id);
  }
}

// The store as the build before the tree left it (version 4), or the one before that (3,
// whose search objects the step to 4 replaces): the tree's columns and indexes taken away.
std::string back_to(int version) {
  std::string sql =
      "DROP INDEX idx_messages_path; DROP INDEX idx_messages_children;"
      "ALTER TABLE messages DROP COLUMN parent_id; ALTER TABLE messages DROP COLUMN chosen;"
      "ALTER TABLE messages DROP COLUMN path_pos; ALTER TABLE messages DROP COLUMN version;"
      "ALTER TABLE messages DROP COLUMN version_count; PRAGMA user_version = 4;";
  if (version == 3)
    sql +=
        "DROP TABLE messages_fts;"
        "CREATE VIRTUAL TABLE chats_fts USING fts5(title, content='chats', tokenize='trigram', detail=none);"
        "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', tokenize='trigram', "
        "detail=none);"
        "CREATE TRIGGER index_chats_insert AFTER INSERT ON chats BEGIN SELECT 1; END;"
        "CREATE TRIGGER index_chats_delete AFTER DELETE ON chats BEGIN SELECT 1; END;"
        "CREATE TRIGGER index_chats_update AFTER UPDATE ON chats BEGIN SELECT 1; END;"
        "CREATE TRIGGER index_messages_insert AFTER INSERT ON messages BEGIN SELECT 1; END;"
        "CREATE TRIGGER index_messages_delete AFTER DELETE ON messages BEGIN SELECT 1; END;"
        "CREATE TRIGGER index_messages_update AFTER UPDATE ON messages BEGIN SELECT 1; END;"
        "PRAGMA user_version = 3;";
  return sql;
}

// Rows as an older build (or another program) writes them, without the tree's columns.
constexpr const char* kOlderRows = R"sql(
INSERT INTO chats VALUES ('c1', 'Uno', NULL, 0, NULL, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:09+00:00');
INSERT INTO chats VALUES ('c2', 'Dos', NULL, 0, NULL, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:09+00:00');
INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at) VALUES
  ('m1', 'c1', 'user', 'hola', NULL, '2024-01-01T00:00:01+00:00'),
  ('m3', 'c1', 'user', 'tercero', NULL, '2024-01-01T00:00:03+00:00'),
  ('m2', 'c1', 'assistant', 'qué tal', 12.5, '2024-01-01T00:00:02+00:00'),
  ('m4', 'c2', 'user', 'otro chat', NULL, '2024-01-01T00:00:04+00:00');
)sql";

TEST_F(VersionsTest, AnOlderStoreBecomesOnePathPerChatWithNothingLost) {
  for (const int version : {3, 4}) {
    SCOPED_TRACE(version);
    sql("DELETE FROM chats");
    sql(back_to(version));
    sql(kOlderRows);
    ASSERT_EQ(count("PRAGMA user_version"), version);
    reopen();
    EXPECT_EQ(count("PRAGMA user_version"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
    const std::vector<std::string> c1{"hola 1/1", "qué tal 1/1", "tercero 1/1"};
    EXPECT_EQ(shown("c1"), c1);
    EXPECT_EQ(shown("c2"), (std::vector<std::string>{"otro chat 1/1"}));
    auto first = db::get_chat_messages(store(), "c1");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[1].tokens_per_sec, 12.5);
    EXPECT_EQ((*first)[1].created_at, "2024-01-01T00:00:02+00:00");

    // An older build writes again after the upgrade: its row joins the end.
    sql("INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at) VALUES "
        "('m5', 'c1', 'assistant', 'de otra versión', NULL, '2024-01-01T00:00:05+00:00')");
    auto with_older = c1;
    with_older.push_back("de otra versión 1/1");
    EXPECT_EQ(shown("c1"), with_older);
    // The first write of this build places the chat's rows where they read.
    const db::Message reply =
        put("c1", "assistant", "otra respuesta", db::Placement::under(std::string("m3")));
    EXPECT_EQ(reply.version, 2);
    EXPECT_EQ(shown("c1"),
              (std::vector<std::string>{"hola 1/1", "qué tal 1/1", "tercero 1/1", "otra respuesta 2/2"}));
    EXPECT_EQ(choose("m5", 1).back(), "de otra versión 1/2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE path_pos IS NULL"), 1);  // c2's, not written to
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
    reopen();
    EXPECT_EQ(shown("c1").back(), "de otra versión 1/2");
    EXPECT_EQ(shown("c2"), (std::vector<std::string>{"otro chat 1/1"}));
  }
}

// The step is one transaction: a process killed in the middle of it leaves the store as
// it was, and the next start runs the whole step.
TEST_F(VersionsTest, AKillDuringTheStepLosesNothingAndTheNextStartCompletesIt) {
  sql("DELETE FROM chats");
  sql(back_to(4));
  sql(kOlderRows);
  store().with([](db::Database& d) { d = db::Database(); });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Half of the step written, and the process gone before its commit.
    sqlite3* raw = nullptr;
    sqlite3_open(file().c_str(), &raw);
    sqlite3_exec(raw,
                 "BEGIN IMMEDIATE; ALTER TABLE messages ADD COLUMN parent_id TEXT NULL;"
                 "ALTER TABLE messages ADD COLUMN chosen INTEGER NULL;"
                 "CREATE INDEX idx_messages_path ON messages(chat_id, created_at);",
                 nullptr, nullptr, nullptr);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  reopen();
  EXPECT_EQ(count("PRAGMA user_version"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(shown("c1"), (std::vector<std::string>{"hola 1/1", "qué tal 1/1", "tercero 1/1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_index_list('messages') WHERE name = 'idx_messages_children'"),
            1);
  put("c1", "assistant", "al final", db::Placement{});
  EXPECT_EQ(shown("c1").back(), "al final 1/1");
}

}  // namespace
}  // namespace tesmira::testing
