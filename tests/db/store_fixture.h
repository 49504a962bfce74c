// A real store file in a temporary folder, a clock the test drives, and raw SQL on the
// same connection to arrange rows the commands cannot make.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "db/db.h"
#include "support/app_process.h"

namespace tesmira::testing {

// Answers 2024-05-01T10:00:00+00:00 and then one second later at every call, unless
// held, when it repeats the last stamp.
struct StepClock {
  std::int64_t seconds = 1714557600;
  std::uint32_t nanos = 0;
  bool hold = false;
  bool started = false;
  std::string next() {
    if (started && !hold) ++seconds;
    started = true;
    return format_timestamp(seconds, nanos);
  }
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { reopen(); }

  // Opens the file afresh, as a new start of the application would.
  void reopen() {
    store_.reset();
    auto opened = db::init_db(file());
    if (!opened) throw std::runtime_error(opened.error());
    auto clock = clock_;
    opened->set_clock([clock] { return clock->next(); });
    store_ = std::make_unique<db::SharedDatabase>(std::move(opened).value());
  }

  // Replaces the file by one that `write` makes on a bare connection (a store of an
  // older version, say), then opens it as a start would.
  void recreate(const std::function<void(sqlite3*)>& write) {
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file().string() + suffix);
    sqlite3* raw = nullptr;
    if (sqlite3_open(file().c_str(), &raw) != SQLITE_OK) throw std::runtime_error("open");
    write(raw);
    sqlite3_close(raw);
    reopen();
  }

  db::SharedDatabase& store() { return *store_; }
  StepClock& clock() { return *clock_; }
  std::filesystem::path file() const { return dir_ / "tesmira.db"; }

  // Runs SQL on the store's connection; the test fails on an SQLite error.
  void sql(const std::string& statements) {
    store().with([&](db::Database& d) {
      char* msg = nullptr;
      if (sqlite3_exec(d.handle(), statements.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        ADD_FAILURE() << statements << ": " << (msg ? msg : "?");
        sqlite3_free(msg);
      }
    });
  }

  // The first column of the first row as an integer.
  std::int64_t count(const std::string& query) {
    std::int64_t n = -1;
    store().with([&](db::Database& d) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(d.handle(), query.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      else
        ADD_FAILURE() << query << ": " << sqlite3_errmsg(d.handle());
      sqlite3_finalize(st);
    });
    return n;
  }

  db::Chat chat(const std::string& title = "Chat") {
    auto c = db::create_chat(store(), title, std::nullopt, std::nullopt);
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

  db::Message message(const std::string& chat_id, const std::string& content,
                      const std::string& role = "user") {
    auto m = db::add_message(store(), chat_id, role, content, std::nullopt);
    if (!m) throw std::runtime_error(m.error());
    return *m;
  }

  // The search index as a store written before it existed has it: present, its changes
  // noted by the triggers, but empty, so the search reads every row until it is built.
  void unbuild_search_index() {
    sql("INSERT INTO messages_fts (messages_fts) VALUES ('delete-all');"
        "INSERT INTO messages_joins (messages_joins) VALUES ('delete-all');"
        "DELETE FROM search_joins_pending; DELETE FROM search_joins_gone;"
        "UPDATE search_index_progress SET joins_upto = 0;");
  }

  // Builds the index to the end in batches of `rows`; answers the number of batches.
  int build_search_index(int rows = 1000) {
    for (int batches = 1;; ++batches) {
      auto r = db::build_search_index_batch(store(), rows);
      if (!r) throw std::runtime_error(r.error());
      if (r->complete) return batches;
    }
  }

  // FTS5's own check of both indexes; that the trigram index holds, term by term, the
  // trigrams of the folding of every message it does not list as pending and of every text
  // it lists as still to take out (an FTS5 table of those foldings, built here, says which);
  // and that the joins index likewise holds their terms.
  void expect_index_consistent() {
    sql("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1);"
        "INSERT INTO messages_joins (messages_joins, rank) VALUES ('integrity-check', 1);");
    std::map<std::string, std::int64_t> expected, held;
    auto each_row = [&](const char* query, const std::function<void(sqlite3_stmt*)>& f) {
      store().with([&](db::Database& d) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(d.handle(), query, -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(d.handle());
        while (sqlite3_step(st) == SQLITE_ROW) f(st);
        sqlite3_finalize(st);
      });
    };
    auto text = [](sqlite3_stmt* st, int col) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
    };
    std::vector<std::string> indexed;
    each_row(
        "SELECT content FROM messages WHERE rowid NOT IN (SELECT message_rowid FROM search_joins_pending)"
        " AND rowid <= (SELECT joins_upto FROM search_index_progress)"
        " UNION ALL SELECT content FROM search_joins_gone",
        [&](sqlite3_stmt* st) {
          indexed.push_back(text(st, 0));
          std::set<std::string> terms;
          std::istringstream in(db::search_join_terms(text(st, 0)));
          for (std::string t; in >> t;) terms.insert(t);
          for (const auto& t : terms) ++expected[t];
        });
    sql("CREATE VIRTUAL TABLE IF NOT EXISTS temp.joins_vocab USING fts5vocab(main, messages_joins, row)");
    each_row("SELECT term, doc FROM temp.joins_vocab",
             [&](sqlite3_stmt* st) { held[text(st, 0)] = sqlite3_column_int64(st, 1); });
    EXPECT_EQ(held, expected);

    sql("DROP TABLE IF EXISTS temp.folded_expected;"
        "CREATE VIRTUAL TABLE temp.folded_expected USING fts5(content, tokenize='trigram', detail=none);"
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.folded_expected_vocab USING fts5vocab(temp, folded_expected,"
        " row);"
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.folded_vocab USING fts5vocab(main, messages_fts, row);");
    store().with([&](db::Database& d) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(d.handle(), "INSERT INTO temp.folded_expected (content) VALUES (?1)", -1, &st,
                         nullptr);
      for (const auto& t : indexed) {
        const std::string f = db::search_fold(t);
        sqlite3_bind_text(st, 1, f.data(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
    });
    std::map<std::string, std::int64_t> trigrams_expected, trigrams_held;
    each_row("SELECT term, doc FROM temp.folded_expected_vocab",
             [&](sqlite3_stmt* st) { trigrams_expected[text(st, 0)] = sqlite3_column_int64(st, 1); });
    each_row("SELECT term, doc FROM temp.folded_vocab",
             [&](sqlite3_stmt* st) { trigrams_held[text(st, 0)] = sqlite3_column_int64(st, 1); });
    EXPECT_EQ(trigrams_held, trigrams_expected);
  }

  db::Chat reread(const std::string& chat_id) {
    auto c = db::get_chat(store(), chat_id);
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

 private:
  TempDir dir_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::unique_ptr<db::SharedDatabase> store_;
};

}  // namespace tesmira::testing
