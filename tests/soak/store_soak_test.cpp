// The chat store under SIGKILL: the real app in browser mode takes a stream of writes
// (folders, chats, messages, and chat turns through the real inference server storing
// their replies) and is killed at a random moment; the file is then opened with SQLite
// itself. It must pass its integrity checks and hold every write whose command had
// answered, and the app must start again on it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "soak/soak.h"
#include "support/needs.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A value the test last saw answered, and the one still in flight when the app died
// (either may be in the file).
template <typename T>
struct Register {
  T answered{};
  std::optional<T> in_flight;
  bool allows(const T& v) const { return v == answered || (in_flight && v == *in_flight); }
  std::string describe() const {
    std::ostringstream s;
    s << "'" << answered << "'";
    if (in_flight) s << " or '" << *in_flight << "'";
    return s.str();
  }
};

struct FolderLog {
  Register<std::string> name;
};
struct ChatLog {
  Register<std::string> title;
  Register<bool> pinned;
  Register<std::string> folder;  // "" for none
};
struct MessageLog {
  std::string chat_id, role, content;
  bool deleted = false;           // its delete_message answered
  bool delete_in_flight = false;  // the app died while deleting it
};

// The writes the app answered, kept on the test side. Created rows whose command never
// answered may or may not be in the file; rows it answered must be.
struct WriteLog {
  std::mutex mutex;
  std::map<std::string, FolderLog> folders;
  std::map<std::string, ChatLog> chats;
  std::map<std::string, MessageLog> messages;
  // What the store writer picks from: its own folders, chats and messages (the turns'
  // chats are named by the turn, and left alone). Ids of rows gone since stay listed.
  std::vector<std::string> folder_ids, chat_ids, message_ids;
  std::size_t answered = 0;
  std::size_t turns = 0;
};

struct Row {
  std::vector<std::optional<std::string>> cols;
};

class Db {
 public:
  explicit Db(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "cannot open";
    }
  }
  ~Db() { sqlite3_close(db_); }
  const std::string& error() const { return error_; }

  std::vector<Row> query(const std::string& sql) {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        if (t)
          r.cols.emplace_back(reinterpret_cast<const char*>(t));
        else
          r.cols.emplace_back(std::nullopt);
      }
      out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }
  // Answers the error text, or "" when the statement ran.
  std::string exec(const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    std::string out = rc == SQLITE_OK ? "" : (msg ? msg : "error " + std::to_string(rc));
    sqlite3_free(msg);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

class StoreSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = real_llama_server_missing()) TESMIRA_NEEDS(*why);
    fs::create_directories(dir_ / "models");
    fs::copy_file(test_model_path(), dir_ / "models" / "stories260K.gguf");
  }

  // One thread's stream of store writes, until the app stops answering.
  void store_writer(AppProcess& app, std::mt19937_64 rng, int round) {
    auto pick = [&](const std::vector<std::string>& v) {
      return v.empty() ? std::string() : v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    };
    int n = 0;
    for (;;) {
      ++n;
      std::string folder_pick, chat_pick, message_pick;
      bool have_folders, have_chats;
      {
        std::lock_guard lock(log_.mutex);
        have_folders = !log_.folder_ids.empty();
        have_chats = !log_.chat_ids.empty();
        folder_pick = pick(log_.folder_ids);
        chat_pick = pick(log_.chat_ids);
        message_pick = pick(log_.message_ids);
        auto m = log_.messages.find(message_pick);
        if (m == log_.messages.end() || m->second.deleted) message_pick.clear();
      }
      const std::string tag = "r" + std::to_string(round) + "-" + std::to_string(n);
      int op = std::uniform_int_distribution<int>(0, 99)(rng);
      if (!have_folders)
        op = 0;
      else if (!have_chats)
        op = 10;

      if (op < 8) {  // create_folder
        const std::string name = "Carpeta " + tag;
        auto r = app.invoke("create_folder", Json{{"name", name}});
        if (!answered(r, "create_folder")) return;
        std::lock_guard lock(log_.mutex);
        const std::string id = r.body["id"].get<std::string>();
        log_.folders[id].name.answered = name;
        log_.folder_ids.push_back(id);
        ++log_.answered;
      } else if (op < 20) {  // create_chat, in a folder half of the time
        const std::string title = "Chat " + tag;
        const std::string folder = op % 2 ? folder_pick : "";
        auto r = app.invoke("create_chat", Json{{"title", title},
                                                {"folderId", folder.empty() ? Json() : Json(folder)},
                                                {"modelId", nullptr}});
        if (!answered(r, "create_chat")) return;
        std::lock_guard lock(log_.mutex);
        const std::string id = r.body["id"].get<std::string>();
        ChatLog& c = log_.chats[id];
        c.title.answered = title;
        c.folder.answered = folder;
        log_.chat_ids.push_back(id);
        ++log_.answered;
      } else if (op < 60) {  // add_message
        const std::string& chat = chat_pick;
        const std::string role = op % 2 ? "user" : "assistant";
        const std::string content = "Mensaje " + tag + " con acentos: ñandú, café";
        auto r = app.invoke(
            "add_message",
            Json{{"chatId", chat}, {"role", role}, {"content", content}, {"tokensPerSec", nullptr}});
        if (!answered(r, "add_message")) return;
        std::lock_guard lock(log_.mutex);
        const std::string id = r.body["id"].get<std::string>();
        log_.messages[id] = MessageLog{chat, role, content};
        log_.message_ids.push_back(id);
        ++log_.answered;
      } else {
        // The updates: the value goes in flight first, so that a kill leaves it allowed.
        struct Update {
          std::string command;
          Json args;
          std::function<void(bool)> settle;  // true: answered; false: died in flight
        };
        Update u;
        const std::string chat = chat_pick;
        if (op < 70) {
          const std::string title = "Renombrado " + tag;
          u = {"rename_chat", Json{{"chatId", chat}, {"newTitle", title}}, [this, chat, title](bool ok) {
                 auto& reg = log_.chats[chat].title;
                 if (ok)
                   reg.answered = title;
                 else
                   reg.in_flight = title;
               }};
        } else if (op < 78) {
          bool pinned;
          {
            std::lock_guard lock(log_.mutex);
            pinned = !log_.chats[chat].pinned.answered;
          }
          u = {"toggle_pin_chat", Json{{"chatId", chat}, {"isPinned", pinned}},
               [this, chat, pinned](bool ok) {
                 auto& reg = log_.chats[chat].pinned;
                 if (ok)
                   reg.answered = pinned;
                 else
                   reg.in_flight = pinned;
               }};
        } else if (op < 86) {
          const std::string folder = op % 3 ? folder_pick : "";
          u = {"move_chat_to_folder",
               Json{{"chatId", chat}, {"folderId", folder.empty() ? Json() : Json(folder)}},
               [this, chat, folder](bool ok) {
                 auto& reg = log_.chats[chat].folder;
                 if (ok)
                   reg.answered = folder;
                 else
                   reg.in_flight = folder;
               }};
        } else if (op < 92) {
          const std::string folder = folder_pick;
          const std::string name = "Carpeta renombrada " + tag;
          u = {"rename_folder", Json{{"folderId", folder}, {"newName", name}}, [this, folder, name](bool ok) {
                 auto& reg = log_.folders[folder].name;
                 if (ok)
                   reg.answered = name;
                 else
                   reg.in_flight = name;
               }};
        } else {
          if (message_pick.empty()) continue;
          const std::string message = message_pick;
          u = {"delete_message", Json{{"messageId", message}}, [this, message](bool ok) {
                 auto& m = log_.messages[message];
                 if (ok)
                   m.deleted = true;
                 else
                   m.delete_in_flight = true;
               }};
        }
        auto r = app.invoke(u.command, u.args);
        const bool ok = answered(r, u.command);
        std::lock_guard lock(log_.mutex);
        u.settle(ok);
        if (!ok) return;
        ++log_.answered;
      }
    }
  }

  // Chat turns through the real server, one new chat per turn.
  void turn_writer(AppProcess& app, int round) {
    for (int n = 1;; ++n) {
      auto c = app.invoke("create_chat", Json::object());
      if (!answered(c, "create_chat")) return;
      const std::string chat = c.body["id"].get<std::string>();
      {
        std::lock_guard lock(log_.mutex);
        // The turn names the chat after its first message: its title is not followed here.
        log_.chats[chat].title.answered = "";
        ++log_.answered;
      }
      const std::string text = "Once upon a time " + std::to_string(round) + "." + std::to_string(n);
      auto r = app.invoke("send_chat_message",
                          Json{{"chatId", chat}, {"content", text}, {"modelId", "local:stories260K.gguf"}});
      if (!answered(r, "send_chat_message")) return;
      std::lock_guard lock(log_.mutex);
      const Json& user = r.body["userMessage"];
      const Json& reply = r.body["assistantMessage"];
      log_.messages[user["id"].get<std::string>()] = MessageLog{chat, "user", text};
      if (reply.is_object())
        log_.messages[reply["id"].get<std::string>()] =
            MessageLog{chat, "assistant", reply["content"].get<std::string>()};
      ++log_.answered;
      ++log_.turns;
    }
  }

  // false once the app no longer answers (it was killed); any other failure is the test's.
  static bool answered(const InvokeResult& r, const std::string& command) {
    if (r.status == 0) return false;
    EXPECT_EQ(r.status, 200) << command << ": " << r.raw;
    return r.status == 200;
  }

  static bool index_complete(Db& db) {
    const auto r = db.query("SELECT joins_upto = 9223372036854775807 FROM search_index_progress");
    return r.size() == 1 && r[0].cols[0] == std::optional<std::string>("1");
  }

  void check_store(int round) {
    SCOPED_TRACE("after the kill of round " + std::to_string(round));
    Db db(dir_ / "data" / "tesmira.db");
    ASSERT_EQ(db.error(), "");
    const auto integrity = db.query("PRAGMA integrity_check");
    ASSERT_EQ(integrity.size(), 1u);
    EXPECT_EQ(integrity[0].cols[0], std::optional<std::string>("ok"));
    EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty()) << "a row points at nothing";
    // The search indexes agree with their tables (once built: a partial one holds only
    // the rows up to its marks, which FTS5's check cannot tell from a fault).
    if (index_complete(db)) {
      EXPECT_EQ(db.exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)"), "");
      EXPECT_EQ(db.exec("INSERT INTO messages_joins (messages_joins, rank) VALUES ('integrity-check', 1)"),
                "");
    }

    std::map<std::string, std::string> folders;
    for (const auto& r : db.query("SELECT id, name FROM folders")) folders[*r.cols[0]] = *r.cols[1];
    struct ChatRow {
      std::string title, folder;
      bool pinned;
    };
    std::map<std::string, ChatRow> chats;
    for (const auto& r : db.query("SELECT id, title, coalesce(folder_id, ''), is_pinned FROM chats"))
      chats[*r.cols[0]] = ChatRow{*r.cols[1], *r.cols[2], *r.cols[3] == "1"};
    std::map<std::string, std::array<std::string, 3>> messages;
    for (const auto& r : db.query("SELECT id, chat_id, role, content FROM messages"))
      messages[*r.cols[0]] = {*r.cols[1], *r.cols[2], *r.cols[3]};

    std::lock_guard lock(log_.mutex);
    for (auto& [id, f] : log_.folders) {
      auto it = folders.find(id);
      if (it == folders.end()) {
        ADD_FAILURE() << "answered folder " << id << " is missing";
        continue;
      }
      EXPECT_TRUE(f.name.allows(it->second))
          << "folder " << id << ": '" << it->second << "', answered " << f.name.describe();
      f.name = {it->second, std::nullopt};
    }
    for (auto& [id, c] : log_.chats) {
      auto it = chats.find(id);
      if (it == chats.end()) {
        ADD_FAILURE() << "answered chat " << id << " is missing";
        continue;
      }
      if (!c.title.answered.empty()) {
        EXPECT_TRUE(c.title.allows(it->second.title))
            << "chat " << id << ": '" << it->second.title << "', answered " << c.title.describe();
      }
      EXPECT_TRUE(c.pinned.allows(it->second.pinned)) << "chat " << id << " pin";
      EXPECT_TRUE(c.folder.allows(it->second.folder))
          << "chat " << id << " in '" << it->second.folder << "', answered " << c.folder.describe();
      // What the file holds is what the next round starts from.
      if (!c.title.answered.empty()) c.title = {it->second.title, std::nullopt};
      c.pinned = {it->second.pinned, std::nullopt};
      c.folder = {it->second.folder, std::nullopt};
    }
    for (auto it = log_.messages.begin(); it != log_.messages.end();) {
      auto& [id, m] = *it;
      auto row = messages.find(id);
      const bool present = row != messages.end();
      if (m.deleted) {
        EXPECT_FALSE(present) << "message " << id << " came back after its delete had answered";
      } else if (!present && !m.delete_in_flight) {
        ADD_FAILURE() << "answered message " << id << " (" << m.role << ") is missing";
      } else if (present) {
        EXPECT_EQ(row->second, (std::array<std::string, 3>{m.chat_id, m.role, m.content}))
            << "message " << id;
      }
      if (!present) {
        it = log_.messages.erase(it);
      } else {
        m.delete_in_flight = false;
        ++it;
      }
    }
    checked_rows_ = folders.size() + chats.size() + messages.size();
  }

  TempDir dir_;
  WriteLog log_;
  std::size_t checked_rows_ = 0;
};

TEST_F(StoreSoak, EveryAnsweredWriteSurvivesASigkillAndTheFileStaysSound) {
  auto rng = soak::generator("store");
  const int rounds = soak::rounds(3, 20);
  const auto started = std::chrono::steady_clock::now();
  std::map<std::string, int> kills_by_engine_state;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(soak::seed()));
    auto app = std::make_unique<AppProcess>(soak::without_events(dir_ / "data"));
    if (round == 1) {
      Json s = app->invoke("get_settings").body;
      s["modelsDir"] = (dir_ / "models").native();
      s["contextLength"] = 512;  // bounds a reply of this model, which rarely stops by itself
      ASSERT_EQ(app->invoke("update_settings", Json{{"newSettings", s}}).status, 200);
    }
    const std::size_t turns_before = log_.turns;
    std::thread store([&, seed = rng()] { store_writer(*app, std::mt19937_64(seed), round); });
    std::thread turns([&] { turn_writer(*app, round); });
    // From the first writes to well into a second turn (a load and a first reply of up to
    // 512 tokens take about two seconds here).
    std::this_thread::sleep_for(soak::uniform_ms(rng, 20, 4000));
    const std::string engine = app->invoke("get_engine_status").body.value("status", "");
    soak::kill_hard(*app);
    store.join();
    turns.join();
    ++kills_by_engine_state[engine];
    EXPECT_TRUE(soak::wait_gone(dir_.path().native()).empty()) << "a server outlived the app";
    app.reset();
    check_store(round);
    std::cout << "[soak] store round " << round << ": " << log_.answered << " answered writes so far, "
              << log_.turns - turns_before << " turns finished this round, " << checked_rows_
              << " rows in the file" << std::endl;
    if (HasFatalFailure()) return;
  }
  // The app opens the file it left, and finds what it answered.
  AppProcess app(soak::without_events(dir_ / "data"));
  auto chats = app.invoke("list_chats");
  ASSERT_EQ(chats.status, 200);
  EXPECT_GE(chats.body.size(), log_.chats.size());
  std::string states;
  for (const auto& [state, n] : kills_by_engine_state)
    states += (states.empty() ? "" : ", ") + std::to_string(n) + " " + state;
  std::cout << "[soak] store: " << rounds << " kills (engine " << states << "), " << log_.answered
            << " answered writes, " << log_.turns << " turns, all present; " << soak::seconds_since(started)
            << " s" << std::endl;
}

// A store written before its search index existed: the app builds the index in the
// background, in batches that each commit with their progress marks, while it takes
// writes whose triggers touch only the rows already indexed. Kills during the build must
// leave every answered write, and the index, once finished, must hold exactly its tables.
TEST_F(StoreSoak, AKillDuringTheSearchIndexBuildLosesNothingAndTheIndexEndsWhole) {
  auto rng = soak::generator("store-index");
  const int rounds = soak::rounds(3, 10);
  const fs::path file = dir_ / "data" / "tesmira.db";
  { AppProcess first(soak::without_events(dir_ / "data")); }

  // The rows of an earlier version, then its index as it had it: empty, marks at zero.
  constexpr int kChats = 300, kMessagesPerChat = 80;
  {
    Db db(file);
    ASSERT_EQ(db.error(), "");
    std::string sql = "BEGIN;";
    for (int c = 0; c < kChats; ++c) {
      const std::string chat = "00000000-0000-4000-8000-" + std::to_string(100000000000 + c);
      sql +=
          "INSERT INTO chats (id, title, folder_id, is_pinned, model_id, created_at, updated_at) VALUES ('" +
          chat + "', 'Antiguo " + std::to_string(c) +
          "', NULL, 0, NULL, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');";
      ChatLog& log = log_.chats[chat];
      log.title.answered = "Antiguo " + std::to_string(c);
      log_.chat_ids.push_back(chat);
      for (int m = 0; m < kMessagesPerChat; ++m) {
        const std::string id =
            "10000000-0000-4000-8000-" + std::to_string(100000000000 + c * kMessagesPerChat + m);
        const std::string content = "Historia antigua " + std::to_string(c) + "/" + std::to_string(m) +
                                    ": el faro, la marea y un gato llamado Ñoqui" +
                                    std::to_string(c * kMessagesPerChat + m);
        sql += "INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at) VALUES ('" +
               id + "', '" + chat + "', 'user', '" + content + "', NULL, '2025-01-01T00:00:01+00:00');";
        log_.messages[id] = MessageLog{chat, "user", content};
        log_.message_ids.push_back(id);
      }
    }
    sql +=
        "INSERT INTO messages_fts (messages_fts) VALUES ('delete-all');"
        "INSERT INTO messages_joins (messages_joins) VALUES ('delete-all');"
        "DELETE FROM search_joins_pending; DELETE FROM search_joins_gone;"
        "UPDATE search_index_progress SET joins_upto = 0;"
        "COMMIT;";
    ASSERT_EQ(db.exec(sql), "");
  }

  const auto started = std::chrono::steady_clock::now();
  std::string marks;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(soak::seed()));
    auto app = std::make_unique<AppProcess>(soak::without_events(dir_ / "data"));
    if (round == 1) {
      auto r = app->invoke("create_folder", Json{{"name", "Carpeta inicial"}});
      ASSERT_EQ(r.status, 200) << r.raw;
      log_.folders[r.body["id"].get<std::string>()].name.answered = "Carpeta inicial";
      log_.folder_ids.push_back(r.body["id"].get<std::string>());
    }
    std::thread store([&, seed = rng()] { store_writer(*app, std::mt19937_64(seed), round); });
    std::this_thread::sleep_for(soak::uniform_ms(rng, 20, 1500));
    soak::kill_hard(*app);
    store.join();
    app.reset();
    check_store(round);
    {
      Db db(file);
      const auto r = db.query("SELECT joins_upto FROM search_index_progress");
      if (r.size() == 1) marks += (marks.empty() ? "" : ", ") + r[0].cols[0].value_or("?");
    }
    if (HasFatalFailure()) return;
  }

  // A start left alone finishes the build; the index then holds exactly its tables.
  {
    AppProcess app(soak::without_events(dir_ / "data"));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool complete = false;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      Db db(file);
      complete = index_complete(db);
    }
    ASSERT_TRUE(complete) << "the index build did not finish";
    // The search finds an old row, one the writer left in place, through the index.
    std::optional<MessageLog> old_row;
    for (const auto& [id, m] : log_.messages)
      if (id.rfind("10000000-", 0) == 0 && !m.deleted && !m.delete_in_flight) old_row = m;
    ASSERT_TRUE(old_row.has_value());
    auto hit = app.invoke("search_chats", Json{{"query", old_row->content}});
    ASSERT_EQ(hit.status, 200) << hit.raw;
    bool found = false;
    for (const auto& r : hit.body) found = found || r["chat"]["id"] == old_row->chat_id;
    EXPECT_TRUE(found) << old_row->content << ": " << hit.raw;
    ASSERT_EQ(app.stop(SIGTERM), std::make_optional(0));
  }
  check_store(rounds + 1);
  {
    Db db(file);
    EXPECT_TRUE(index_complete(db));
  }
  std::cout << "[soak] store-index: " << rounds << " kills during the build of an index over " << kChats
            << " chats and " << kChats * kMessagesPerChat << " messages (the mark after each: " << marks
            << "), " << log_.answered << " answered writes, all present; the finished index checks whole; "
            << soak::seconds_since(started) << " s" << std::endl;
}

}  // namespace
}  // namespace tesmira::testing
