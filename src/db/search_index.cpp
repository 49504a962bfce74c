// The background build of the search indexes: short batches under the database lock
// that bring the indexes of folded texts (trigrams and joins) up to the rows, and the
// thread that runs them.
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <string>
#include <thread>

#include "db/internal.h"
#include "db/search_fold.h"

namespace tesmira::db {

using namespace detail;

namespace {

Result<std::int64_t> read_int(sqlite3* db, const std::string& sql,
                              std::optional<std::int64_t> param = std::nullopt,
                              std::optional<std::int64_t> param2 = std::nullopt) {
  Statement st;
  if (int rc = st.prepare(db, sql); rc != SQLITE_OK) return err(describe(db, rc));
  if (param) st.bind_int(1, *param);
  if (param2) st.bind_int(2, *param2);
  const int rc = st.step();
  if (rc != SQLITE_ROW) return err(rc == SQLITE_DONE ? "no rows" : describe(db, rc));
  // NULL (no rows beyond the mark) reads as the complete mark.
  if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return kIndexComplete;
  return sqlite3_column_int64(st.get(), 0);
}

// Brings up to `budget` messages into the indexes of folded texts (the trigrams and the
// joins, written together): first the texts to take out, then the messages written since
// (only once no text is left to take out: a rowid used again must not lose the new text's
// terms to the old one's removal), then the build past the mark. Each step is one
// statement per index: FTS5 writes its pending terms out at every statement that opens a
// savepoint, so a statement per message wrote a segment per message. Answers the rows
// handled; nullopt when the store's indexes are not of folded texts (a version step that
// failed).
Result<std::optional<std::int64_t>> index_folded_some(sqlite3* db, std::int64_t budget) {
  {
    Statement probe;
    if (probe.prepare(db,
                      "SELECT joins_upto FROM search_index_progress WHERE (SELECT user_version FROM "
                      "pragma_user_version) >= ?1") != SQLITE_OK ||
        probe.bind_int(1, kFoldedIndexVersion) != SQLITE_OK || probe.step() != SQLITE_ROW)
      return std::optional<std::int64_t>();
  }
  std::int64_t done = 0;
  // The key of the last of the next `budget - done` rows of `keys` (rowids above `after`),
  // or kIndexComplete when there are none; then each of `writes` up to it (the first one
  // counts the rows).
  auto step = [&](const std::string& keys, std::int64_t after,
                  std::initializer_list<const char*> writes) -> Result<std::int64_t> {
    auto last = read_int(db, "SELECT max(k) FROM (" + keys + " LIMIT ?2)", after, budget - done);
    if (!last) return last.take_error();
    if (*last == kIndexComplete) return *last;
    bool first = true;
    for (const char* sql : writes) {
      auto n = run_write(db, sql, [&](Statement& st) {
        int rc = st.bind_int(1, after);
        if (rc == SQLITE_OK) rc = st.bind_int(2, *last);
        return rc;
      });
      if (!n) return err(n.error());
      if (first) done += *n;
      first = false;
    }
    return *last;
  };
  auto gone =
      step("SELECT id AS k FROM search_joins_gone WHERE id > ?1 ORDER BY id", INT64_MIN,
           {"INSERT INTO messages_joins (messages_joins, rowid, joins) SELECT 'delete', message_rowid,"
            " tesmira_join_terms(content) FROM search_joins_gone WHERE id > ?1 AND id <= ?2 ORDER BY id",
            "INSERT INTO messages_fts (messages_fts, rowid, content) SELECT 'delete', message_rowid,"
            " tesmira_fold(content) FROM search_joins_gone WHERE id > ?1 AND id <= ?2 ORDER BY id",
            "DELETE FROM search_joins_gone WHERE id > ?1 AND id <= ?2"});
  if (!gone) return gone.take_error();
  if (*gone != kIndexComplete) return std::optional(done);  // more may be left to take out
  auto pending = step(
      "SELECT message_rowid AS k FROM search_joins_pending WHERE message_rowid > ?1 ORDER BY message_rowid",
      INT64_MIN,
      {"INSERT INTO messages_joins (rowid, joins) SELECT p.message_rowid, tesmira_join_terms(m.content)"
       " FROM search_joins_pending p CROSS JOIN messages m ON m.rowid = p.message_rowid"
       " WHERE p.message_rowid > ?1 AND p.message_rowid <= ?2",
       "INSERT INTO messages_fts (rowid, content) SELECT p.message_rowid, tesmira_fold(m.content)"
       " FROM search_joins_pending p CROSS JOIN messages m ON m.rowid = p.message_rowid"
       " WHERE p.message_rowid > ?1 AND p.message_rowid <= ?2",
       "DELETE FROM search_joins_pending WHERE message_rowid > ?1 AND message_rowid <= ?2"});
  if (!pending) return pending.take_error();
  if (done >= budget) return std::optional(done);
  auto upto = read_int(db, "SELECT joins_upto FROM search_index_progress");
  if (!upto) return upto.take_error();
  if (*upto == kIndexComplete) return std::optional(done);
  // A batch that finds no rows past the mark closes the indexes; the rows a batch indexes
  // are never the last word, so rows written meanwhile are not passed over.
  auto hi =
      step("SELECT rowid AS k FROM messages WHERE rowid > ?1 ORDER BY rowid", *upto,
           {"INSERT INTO messages_joins (rowid, joins) SELECT rowid, tesmira_join_terms(content) FROM"
            " messages WHERE rowid > ?1 AND rowid <= ?2",
            "INSERT INTO messages_fts (rowid, content) SELECT rowid, tesmira_fold(content) FROM messages"
            " WHERE rowid > ?1 AND rowid <= ?2"});
  if (!hi) return hi.take_error();
  auto moved = run_write(db, "UPDATE search_index_progress SET joins_upto = ?1",
                         [&](Statement& st) { return st.bind_int(1, *hi); });
  if (!moved) return moved.take_error();
  return std::optional(done);
}

// Nothing left to build nor to bring in: a read, without a transaction. A store whose
// indexes are not of folded texts has nothing the builder may touch.
bool nothing_to_index(sqlite3* db) {
  Statement st;
  if (st.prepare(db,
                 "SELECT joins_upto = ?1 AND NOT EXISTS (SELECT 1 FROM search_joins_pending)"
                 " AND NOT EXISTS (SELECT 1 FROM search_joins_gone) FROM search_index_progress"
                 " WHERE (SELECT user_version FROM pragma_user_version) >= ?2") != SQLITE_OK)
    return true;
  st.bind_int(1, kIndexComplete);
  st.bind_int(2, kFoldedIndexVersion);
  const int rc = st.step();
  return rc != SQLITE_ROW || sqlite3_column_int64(st.get(), 0) == 1;
}

}  // namespace

namespace detail {

void register_search_functions(sqlite3* db) {
  // Direct only: the triggers stay plain SQL, so that other programs can write the store.
  sqlite3_create_function_v2(
      db, "tesmira_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value** args) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
        if (!p) return sqlite3_result_null(ctx);
        const std::string_view text(p, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
        // One buffer per thread: the scan folds every message it reads.
        thread_local std::string folded;
        folded.clear();
        append_fold(folded, text, 0, nullptr, SIZE_MAX, false);
        sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      },
      nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(
      db, "tesmira_join_terms", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value** args) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
        const std::string terms =
            search_join_terms(p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(args[0])))
                                : std::string_view());
        sqlite3_result_text(ctx, terms.data(), static_cast<int>(terms.size()), SQLITE_TRANSIENT);
      },
      nullptr, nullptr, nullptr);
}

}  // namespace detail

Result<IndexProgress> build_search_index_batch(SharedDatabase& shared, int rows) {
  return locked<IndexProgress>(shared, [&](Database& d) -> Result<IndexProgress> {
    sqlite3* db = d.handle();
    const std::string failure = "Error al construir el índice de búsqueda: ";
    if (nothing_to_index(db)) return IndexProgress{true, 0};
    // Without a sync at the commit: a crash may lose the last batches, never corrupt the
    // file, and they are built again. Restored before the lock is left, so every other
    // write keeps the connection's own setting.
    const auto sync = read_int(db, "PRAGMA synchronous");
    exec(db, "PRAGMA synchronous = NORMAL");
    struct RestoreSync {
      sqlite3* db;
      std::string sql;
      ~RestoreSync() { exec(db, sql.c_str()); }
    } restore{db, "PRAGMA synchronous = " + std::to_string(sync ? *sync : 2)};
    IndexProgress p;
    if (int rc = exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return err(failure + describe(db, rc));
    auto n = index_folded_some(db, rows);
    if (!n) {
      rollback(db);
      return err(failure + n.error());
    }
    p.rows_indexed += n->value_or(0);
    p.complete = nothing_to_index(db);
    if (int rc = exec(db, "COMMIT"); rc != SQLITE_OK) {
      const std::string detail = describe(db, rc);
      rollback(db);
      return err(failure + detail);
    }
    return p;
  });
}

struct SearchIndexBuilder::State {
  SharedDatabase& db;
  int rows;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  bool complete = false;
  bool ended = false;
  std::thread thread;
};

namespace {
// How often a complete index looks for messages written since: the search reads those
// anyway, so this only bounds how many it reads without the index.
constexpr auto kIdlePoll = std::chrono::seconds(1);
}  // namespace

SearchIndexBuilder::SearchIndexBuilder(SharedDatabase& db, int rows_per_batch)
    : state_(std::make_shared<State>(db, rows_per_batch)) {
  state_->thread = std::thread([s = state_.get()] {
    using Clock = std::chrono::steady_clock;
    auto end = [s] {
      std::lock_guard lock(s->mutex);
      s->ended = true;
      s->cv.notify_all();
    };
    for (;;) {
      const auto t0 = Clock::now();
      auto r = build_search_index_batch(s->db, s->rows);
      // A failed batch leaves the search on the scan; it never loses an answer.
      if (!r) return end();
      std::unique_lock lock(s->mutex);
      if (r->complete && !s->complete) {
        s->complete = true;
        s->cv.notify_all();
      }
      // While building, as long a pause as the batch took: the builder holds the lock half
      // the time at most.
      const auto pause = r->complete
                             ? Clock::duration(kIdlePoll)
                             : std::max<Clock::duration>(Clock::now() - t0, std::chrono::milliseconds(2));
      if (s->cv.wait_for(lock, pause, [&] { return s->stopping; })) {
        lock.unlock();
        return end();
      }
    }
  });
}

SearchIndexBuilder::~SearchIndexBuilder() {
  stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void SearchIndexBuilder::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

bool SearchIndexBuilder::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->complete || state_->ended; });
  return state_->complete;
}

}  // namespace tesmira::db
