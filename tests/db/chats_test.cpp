#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>
#include <set>

#include "db/store_fixture.h"

namespace tesmira::testing {
namespace {

using db::Chat;

const std::string kNotFound = "No se encontró la conversación solicitada.";

std::vector<std::string> ids(const std::vector<Chat>& chats) {
  std::vector<std::string> out;
  for (const auto& c : chats) out.push_back(c.id);
  return out;
}

TEST(StoreOpen, CreatesSchemaWithForeignKeysAndWal) {
  TempDir dir;
  auto opened = db::init_db(dir / "tesmira.db");
  ASSERT_TRUE(opened) << opened.error();
  auto pragma = [&](const char* q) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(opened->handle(), q, -1, &st, nullptr);
    sqlite3_step(st);
    std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema "
                   "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "chats,folders,idx_chats_pinned_updated,idx_messages_chat_created,idx_messages_children,"
            "idx_messages_path,joins_messages_delete,joins_messages_insert,joins_messages_update,messages,"
            "messages_fts,messages_fts_config,messages_fts_data,messages_fts_idx,"
            "messages_joins,messages_joins_config,messages_joins_data,messages_joins_idx,"
            "search_index_progress,search_joins_gone,search_joins_pending");
  EXPECT_EQ(pragma("PRAGMA user_version"), "5");
  // A new store has nothing to index: the index is complete from the start.
  EXPECT_EQ(pragma("SELECT chats_upto = messages_upto AND messages_upto = joins_upto "
                   "AND joins_upto = 9223372036854775807 FROM search_index_progress"),
            "1");
}

class ChatsTest : public StoreTest {};

TEST_F(ChatsTest, ReopeningTheFileKeepsEverythingAndChangesNoSchema) {
  auto folder = db::create_folder(store(), "Trabajo");
  ASSERT_TRUE(folder);
  auto c = db::create_chat(store(), "Plan", folder->id, "qwen");
  ASSERT_TRUE(c);
  auto m = message(c->id, "¿Qué tal?");
  auto schema = [&] {
    std::string s;
    store().with([&](db::Database& d) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(d.handle(), "SELECT group_concat(sql, ';') FROM sqlite_schema", -1, &st, nullptr);
      sqlite3_step(st);
      s = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    });
    return s;
  };
  const std::string before = schema();
  const Chat touched = reread(c->id);

  reopen();
  reopen();
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(reread(c->id), touched);
  EXPECT_EQ(*db::list_folders(store()), std::vector<db::Folder>{*folder});
  EXPECT_EQ(*db::get_chat_messages(store(), c->id), std::vector<db::Message>{m});
}

TEST_F(ChatsTest, IdentifiersAndTimestampsHaveTheStoredForm) {
  store().with([](db::Database& d) { d.set_clock({}); });  // the real clock
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  auto f = db::create_folder(store(), "F");
  ASSERT_TRUE(f);
  std::vector<std::pair<std::string, std::string>> made;  // id, timestamp
  for (int i = 0; i < 20; ++i) {
    Chat c = chat();
    made.emplace_back(c.id, c.created_at);
    auto m = message(c.id, "x");
    made.emplace_back(m.id, m.created_at);
  }
  made.emplace_back(f->id, f->created_at);
  for (const auto& [id, at] : made) {
    SCOPED_TRACE(id + " " + at);
    EXPECT_TRUE(std::regex_match(id, uuid));
    EXPECT_TRUE(std::regex_match(at, stamp));
    // The fewest digits that show the fraction: never three trailing zeros.
    if (at.find('.') != std::string::npos) {
      EXPECT_NE(at.substr(at.size() - 9, 3), "000");
    }
  }
  // UTC whatever the process's time zone: the date part is today's in UTC.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[11];
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  EXPECT_EQ(made.front().second.substr(0, 10), day);
}

TEST_F(ChatsTest, CreateChatTitlesAndStoredValues) {
  struct Case {
    std::optional<std::string> title;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Nuevo chat"},
      {"", "Nuevo chat"},
      {"   ", "Nuevo chat"},
      {"\t\n\r\v\f \u00a0\u1680\u2003\u2028\u2029\u202f\u205f\u3000\u0085", "Nuevo chat"},
      {"  Hola  ", "Hola"},
      {"\u3000Día\u00a0de  campo\u2029", "Día\u00a0de  campo"},
      {"'; DROP TABLE chats; --", "'; DROP TABLE chats; --"},
      {"?1 %_ \" ` [x] \\", "?1 %_ \" ` [x] \\"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"👩🏽‍💻 עברית e\u0301 \u200b",
       "👩🏽‍💻 עברית e\u0301 \u200b"},  // a zero-width space is not white space
      {std::string(500, 'n'), std::string(500, 'n')},
      // The cap counts characters, not bytes.
      {"  " +
           [] {
             std::string t;
             for (int i = 0; i < 500; ++i) t += "ñ";
             return t;
           }() +
           "  ",
       [] {
         std::string t;
         for (int i = 0; i < 500; ++i) t += "ñ";
         return t;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.substr(0, 40));
    auto made = db::create_chat(store(), c.title, std::nullopt, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->title, c.stored);
    EXPECT_FALSE(made->is_pinned);
    EXPECT_EQ(made->folder_id, std::nullopt);
    EXPECT_EQ(made->model_id, std::nullopt);
    EXPECT_EQ(made->created_at, made->updated_at);
    EXPECT_EQ(reread(made->id), *made);
  }
}

TEST_F(ChatsTest, CreateChatStoresFolderAndModelAsGiven) {
  auto folder = db::create_folder(store(), "Carpeta");
  ASSERT_TRUE(folder);
  auto made = db::create_chat(store(), std::nullopt, folder->id, "  local:modelo raro.gguf ");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->folder_id, folder->id);
  EXPECT_EQ(made->model_id, "  local:modelo raro.gguf ");
  EXPECT_EQ(reread(made->id), *made);

  auto orphan = db::create_chat(store(), "Huérfano", "no-such-folder", std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "No se pudo crear la conversación: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chats"), 1);
}

TEST_F(ChatsTest, ListPutsPinnedFirstThenNewestActivity) {
  const Chat a = chat("a"), b = chat("b"), c = chat("c"), d = chat("d");
  EXPECT_EQ(ids(*db::list_chats(store())), (std::vector<std::string>{d.id, c.id, b.id, a.id}));

  // Pinning an old chat lifts it to the top without touching its updatedAt.
  auto pinned = db::toggle_pin_chat(store(), b.id, true);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->updated_at, b.updated_at);
  EXPECT_EQ(ids(*db::list_chats(store())), (std::vector<std::string>{b.id, d.id, c.id, a.id}));

  // A rename and a message count as activity; they move a chat within its group.
  ASSERT_TRUE(db::rename_chat(store(), a.id, "a2"));
  EXPECT_EQ(ids(*db::list_chats(store())), (std::vector<std::string>{b.id, a.id, d.id, c.id}));
  message(c.id, "hola");
  EXPECT_EQ(ids(*db::list_chats(store())), (std::vector<std::string>{b.id, c.id, a.id, d.id}));
  ASSERT_TRUE(db::toggle_pin_chat(store(), d.id, true));
  EXPECT_EQ(ids(*db::list_chats(store())), (std::vector<std::string>{d.id, b.id, c.id, a.id}));

  // Model and folder changes are not activity.
  auto folder = db::create_folder(store(), "F");
  ASSERT_TRUE(db::update_chat_model(store(), a.id, "m"));
  ASSERT_TRUE(db::move_chat_to_folder(store(), a.id, folder->id));
  EXPECT_EQ(ids(*db::list_chats(store())), (std::vector<std::string>{d.id, b.id, c.id, a.id}));
}

TEST_F(ChatsTest, ListWithEqualTimestampsKeepsTheGroups) {
  clock().hold = true;
  const Chat a = chat("a"), b = chat("b"), c = chat("c");
  ASSERT_TRUE(db::toggle_pin_chat(store(), b.id, true));
  auto list = db::list_chats(store());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, b.id);
  EXPECT_EQ(std::set<std::string>({(*list)[1].id, (*list)[2].id}), std::set<std::string>({a.id, c.id}));
}

TEST_F(ChatsTest, AnyNonZeroPinValueReadsAsPinned) {
  const Chat a = chat();
  sql("UPDATE chats SET is_pinned = 7 WHERE id = '" + a.id + "'");
  EXPECT_TRUE(reread(a.id).is_pinned);
}

TEST_F(ChatsTest, UpdatesOnMissingChatsAndTheirEffects) {
  auto folder = db::create_folder(store(), "Proyectos");
  ASSERT_TRUE(folder);
  struct Case {
    std::string name;
    std::function<Result<Chat>(const std::string& id)> run;
    std::function<void(Chat& expected)> effect;
    bool moves_updated_at;
  };
  const std::vector<Case> cases = {
      {"rename", [&](const std::string& id) { return db::rename_chat(store(), id, " \tNuevo nombre\n"); },
       [](Chat& e) { e.title = "Nuevo nombre"; }, true},
      {"pin", [&](const std::string& id) { return db::toggle_pin_chat(store(), id, true); },
       [](Chat& e) { e.is_pinned = true; }, false},
      {"pin again", [&](const std::string& id) { return db::toggle_pin_chat(store(), id, true); },
       [](Chat& e) { e.is_pinned = true; }, false},
      {"unpin", [&](const std::string& id) { return db::toggle_pin_chat(store(), id, false); },
       [](Chat& e) { e.is_pinned = false; }, false},
      {"move into folder",
       [&](const std::string& id) { return db::move_chat_to_folder(store(), id, folder->id); },
       [&](Chat& e) { e.folder_id = folder->id; }, false},
      {"move out of folder",
       [&](const std::string& id) { return db::move_chat_to_folder(store(), id, std::nullopt); },
       [](Chat& e) { e.folder_id = std::nullopt; }, false},
      {"set model",
       [&](const std::string& id) { return db::update_chat_model(store(), id, "no-está-en-el-catálogo"); },
       [](Chat& e) { e.model_id = "no-está-en-el-catálogo"; }, false},
  };
  Chat expected = chat("Original");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto missing = c.run("00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kNotFound);

    auto updated = c.run(expected.id);
    ASSERT_TRUE(updated) << updated.error();
    c.effect(expected);
    if (c.moves_updated_at) {
      EXPECT_GT(updated->updated_at, expected.updated_at);
      expected.updated_at = updated->updated_at;
    }
    EXPECT_EQ(*updated, expected);
    EXPECT_EQ(reread(expected.id), expected);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chats"), 1);
}

// A title of 31 MB made every later chat list 32 MB: one over the cap is refused whole,
// on creation and on renaming, and nothing is stored.
TEST_F(ChatsTest, TitlesOverTheCapAreRefused) {
  const Chat a = chat("Mantener");
  for (const std::size_t length : {std::size_t{501}, std::size_t{100'000}, std::size_t{31'000'000}}) {
    SCOPED_TRACE(length);
    const std::string title(length, 'n');
    const std::string message = "El título del chat es demasiado largo (" + std::to_string(length) +
                                " caracteres); el máximo es 500.";
    auto made = db::create_chat(store(), title, std::nullopt, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), message);
    auto renamed = db::rename_chat(store(), a.id, title);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), message);
  }
  EXPECT_EQ(reread(a.id), a);
  EXPECT_EQ(db::list_chats(store())->size(), 1u);
}

TEST_F(ChatsTest, RenameRefusesBlankTitlesBeforeLookingAnythingUp) {
  const Chat a = chat("Mantener");
  for (const std::string blank : {"", "   ", "\n\t", "\u00a0\u3000"}) {
    SCOPED_TRACE(blank);
    for (const std::string& id : {a.id, std::string("sin-chat")}) {
      auto r = db::rename_chat(store(), id, blank);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "El título del chat no puede estar vacío.");
    }
  }
  EXPECT_EQ(reread(a.id), a);
}

TEST_F(ChatsTest, MoveToAFolderThatDoesNotExistIsRefusedByTheForeignKey) {
  auto folder = db::create_folder(store(), "F");
  const Chat a = chat();
  ASSERT_TRUE(db::move_chat_to_folder(store(), a.id, folder->id));
  auto r = db::move_chat_to_folder(store(), a.id, "ninguna");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error al mover la conversación de carpeta: FOREIGN KEY constraint failed");
  EXPECT_EQ(reread(a.id).folder_id, folder->id);
}

TEST_F(ChatsTest, DeletingAChatRemovesItsMessagesOnly) {
  const Chat keep = chat("keep"), gone = chat("gone");
  message(keep.id, "uno");
  message(gone.id, "dos");
  message(gone.id, "tres");
  const Chat kept = reread(keep.id);
  ASSERT_TRUE(db::delete_chat(store(), gone.id));
  ASSERT_TRUE(db::delete_chat(store(), gone.id));  // already gone: not an error
  ASSERT_TRUE(db::delete_chat(store(), "nunca-existió"));
  auto g = db::get_chat(store(), gone.id);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), kNotFound);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE chat_id = '" + gone.id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(*db::list_chats(store()), std::vector<Chat>{kept});
}

TEST_F(ChatsTest, BrokenLockAnswersItsMessageEverywhere) {
  const Chat a = chat();
  auto f = db::create_folder(store(), "F");
  store().break_for_test();
  const std::string broken = "Error de acceso a la base de datos.";
  const std::vector<std::pair<std::string, std::function<std::string()>>> ops = {
      {"create_chat", [&] { return db::create_chat(store(), "t", std::nullopt, std::nullopt).error(); }},
      {"list_chats", [&] { return db::list_chats(store()).error(); }},
      {"get_chat", [&] { return db::get_chat(store(), a.id).error(); }},
      {"rename_chat", [&] { return db::rename_chat(store(), a.id, "x").error(); }},
      {"toggle_pin_chat", [&] { return db::toggle_pin_chat(store(), a.id, true).error(); }},
      {"move_chat_to_folder", [&] { return db::move_chat_to_folder(store(), a.id, std::nullopt).error(); }},
      {"update_chat_model", [&] { return db::update_chat_model(store(), a.id, "m").error(); }},
      {"delete_chat", [&] { return db::delete_chat(store(), a.id).error(); }},
      {"create_folder", [&] { return db::create_folder(store(), "G").error(); }},
      {"list_folders", [&] { return db::list_folders(store()).error(); }},
      {"rename_folder", [&] { return db::rename_folder(store(), f->id, "H").error(); }},
      {"delete_folder", [&] { return db::delete_folder(store(), f->id).error(); }},
      {"add_message", [&] { return db::add_message(store(), a.id, "user", "hola", 1.0).error(); }},
      {"get_chat_messages", [&] { return db::get_chat_messages(store(), a.id).error(); }},
      {"delete_message", [&] { return db::delete_message(store(), "m").error(); }},
      {"search_chats", [&] { return db::search_chats(store(), "hola").error(); }},
      {"search_chats blank", [&] { return db::search_chats(store(), " ").error(); }},
  };
  for (const auto& [name, run] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(), broken);
  }
}

}  // namespace
}  // namespace tesmira::testing
