// The search over chats, its read connections and the background build of its index.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "db/internal.h"

namespace tesmira::db {

using namespace detail;

namespace {

// One pass over the chats: for each, the newest message whose text matches (equal
// created_at: the larger rowid), found backwards along idx_messages_chat_created, whose
// key ends in the rowid. A chat is kept when its title or one of its messages matches.
// Gives the rows of the plain LEFT JOIN + DISTINCT form without joining every message
// and de-duplicating: a common word stops each chat's walk at its newest message. A word
// found in few messages still reads them all, as LIKE cannot use an index. MATERIALIZED
// keeps the correlated lookup from being evaluated twice per chat.
constexpr const char* kScan = R"sql(
WITH candidates AS MATERIALIZED (
  SELECT c.id, c.title, c.folder_id, c.is_pinned, c.model_id, c.created_at, c.updated_at,
         (SELECT m.content FROM messages m
           WHERE m.chat_id = c.id AND m.content LIKE ?1
           ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1) AS matched_content
    FROM chats c)
SELECT id, title, folder_id, is_pinned, model_id, created_at, updated_at, matched_content
  FROM candidates
 WHERE matched_content IS NOT NULL OR title LIKE ?1
 ORDER BY is_pinned DESC, updated_at DESC
)sql";

// The same rows from the index: ?2 selects every row that can match (each trigram of the
// query's literal pieces, case folded more widely than LIKE does), and LIKE ?1 keeps
// exactly the rows of the scan. Every matching message is among the candidates, so the
// newest candidate that passes LIKE is the newest matching message.
constexpr const char* kIndexed = R"sql(
WITH hits AS MATERIALIZED (
  SELECT m.chat_id, m.content, m.created_at, m.rowid AS r
    FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid
   WHERE messages_fts MATCH ?2 AND m.content LIKE ?1),
newest AS MATERIALIZED (
  SELECT chat_id, content FROM (
    SELECT chat_id, content,
           row_number() OVER (PARTITION BY chat_id ORDER BY created_at DESC, r DESC) AS n
      FROM hits)
   WHERE n = 1),
matched(id) AS (
  SELECT chat_id FROM newest
  UNION
  SELECT c.id FROM chats_fts JOIN chats c ON c.rowid = chats_fts.rowid
   WHERE chats_fts MATCH ?2 AND c.title LIKE ?1)
SELECT c.id, c.title, c.folder_id, c.is_pinned, c.model_id, c.created_at, c.updated_at,
       newest.content AS matched_content
  FROM matched JOIN chats c ON c.id = matched.id LEFT JOIN newest ON newest.chat_id = c.id
 ORDER BY c.is_pinned DESC, c.updated_at DESC
)sql";

// Above this many candidate messages, reading each of them costs more than the scan,
// which stops at each chat's newest match of a frequent word.
constexpr int kMaxCandidates = 4000;
// Any subset of the trigrams still selects every matching row; a bounded number keeps a
// long query cheap to evaluate.
constexpr std::size_t kMaxTrigrams = 24;

constexpr std::size_t kSnippetScalars = 140;

// Line feeds become spaces; more than 140 scalar values are cut to 140 plus "…".
std::string snippet_of(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  if (count_scalars(text) <= kSnippetScalars) return text;
  text.resize(scalar_prefix_bytes(text, kSnippetScalars));
  return text + "\u2026";
}

// The index query for a trimmed search text: every trigram of the literal pieces
// between "%" and "_" (three scalar values or more), each as an FTS5 string, all
// required. nullopt when no piece is long enough. LIKE reads its pattern only up to a
// NUL, so the pieces end there too.
std::optional<std::string> index_query(std::string_view needle) {
  needle = needle.substr(0, needle.find('\0'));
  if (!is_valid_utf8(needle)) return std::nullopt;
  std::vector<std::string_view> grams;
  std::vector<std::size_t> starts;  // byte offset of each scalar value of the piece
  for (std::size_t i = 0; i <= needle.size(); ++i) {
    if (i < needle.size() && needle[i] != '%' && needle[i] != '_') {
      if ((static_cast<unsigned char>(needle[i]) & 0xC0) != 0x80) starts.push_back(i);
      continue;
    }
    starts.push_back(i);  // the end of the piece
    for (std::size_t k = 0; k + 3 < starts.size(); ++k)
      grams.push_back(needle.substr(starts[k], starts[k + 3] - starts[k]));
    starts.clear();
  }
  if (grams.empty()) return std::nullopt;
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  if (grams.size() > kMaxTrigrams) {
    std::vector<std::string_view> spread;
    for (std::size_t k = 0; k < kMaxTrigrams; ++k) spread.push_back(grams[k * grams.size() / kMaxTrigrams]);
    grams = std::move(spread);
  }
  std::string q;
  for (auto g : grams) {
    if (!q.empty()) q += ' ';
    q += '"';
    q += replace_all(std::string(g), "\"", "\"\"");
    q += '"';
  }
  return q;
}

// Both tables fully indexed, read in the search's own transaction so that the answer and
// the index it used belong to the same moment. Any failure counts as not indexed.
bool index_complete(sqlite3* db) {
  Statement st;
  if (st.prepare(db, "SELECT chats_upto, messages_upto FROM search_index_progress") != SQLITE_OK ||
      st.step() != SQLITE_ROW)
    return false;
  return sqlite3_column_int64(st.get(), 0) == kIndexComplete && sqlite3_column_int64(st.get(), 1) == kIndexComplete;
}

// Number of candidate messages, counted up to `limit`; nullopt on an error.
std::optional<int> count_candidates(sqlite3* db, const std::string& match, int limit) {
  Statement st;
  if (st.prepare(db, "SELECT count(*) FROM (SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2)") !=
          SQLITE_OK ||
      st.bind_text(1, match) != SQLITE_OK || st.bind_int(2, limit) != SQLITE_OK || st.step() != SQLITE_ROW)
    return std::nullopt;
  return static_cast<int>(sqlite3_column_int64(st.get(), 0));
}

// Ends the read transaction however the search leaves.
struct ReadTransaction {
  sqlite3* db;
  ~ReadTransaction() { rollback(db); }
};

Result<std::vector<ChatSearchResult>> run_search(sqlite3* db, const std::string& needle) {
  const std::string pattern = "%" + needle + "%";
  ReadTransaction txn{db};
  exec(db, "BEGIN");
  // A pattern beyond SQLite's limit keeps the scan, whose LIKE reports it.
  std::optional<std::string> match;
  if (pattern.size() <= static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)))
    match = index_query(needle);
  if (match && !index_complete(db)) match.reset();
  if (match) {
    auto n = count_candidates(db, *match, kMaxCandidates);
    if (!n || *n >= kMaxCandidates) match.reset();
  }
  Statement st;
  if (int rc = st.prepare(db, match ? kIndexed : kScan); rc != SQLITE_OK)
    return err("Error al preparar la búsqueda: " + describe(db, rc));
  int rc = st.bind_text(1, pattern);
  if (rc == SQLITE_OK && match) rc = st.bind_text(2, *match);
  if (rc != SQLITE_OK) return err("Error al ejecutar la búsqueda de chats: " + describe(db, rc));
  std::vector<ChatSearchResult> results;
  for (;;) {
    rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err("Error al leer resultado de búsqueda: " + describe(db, rc));
    RowReader row(st);
    ChatSearchResult r{read_chat(row), row.opt_text(7)};
    if (!row.ok()) return err("Error al leer resultado de búsqueda: " + row.error);
    if (r.matched_snippet) r.matched_snippet = snippet_of(std::move(*r.matched_snippet));
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace

Result<std::vector<ChatSearchResult>> search_chats(SharedDatabase& shared, const std::string& query) {
  const std::string needle = trimmed(query);
  if (needle.empty()) {
    auto chats = list_chats(shared);
    if (!chats) return chats.take_error();
    std::vector<ChatSearchResult> all;
    all.reserve(chats->size());
    for (auto& c : *chats) all.push_back(ChatSearchResult{std::move(c), std::nullopt});
    return all;
  }
  // The lock only to see that it is sound and to find the readers.
  auto readers = locked<std::shared_ptr<ReaderPool>>(
      shared, [](Database& db) -> Result<std::shared_ptr<ReaderPool>> { return db.readers(); });
  if (!readers) return readers.take_error();
  if (!*readers)
    return locked<std::vector<ChatSearchResult>>(shared, [&](Database& db) { return run_search(db.handle(), needle); });
  auto lease = (*readers)->acquire();
  if (!lease) return err("Error al preparar la búsqueda: " + lease.error());
  return run_search(lease->get(), needle);
}

// ---- Search index ----------------------------------------------------------------

namespace {

struct Indexed {
  const char* table;
  const char* column;
  const char* progress;  // column of search_index_progress
};
constexpr Indexed kIndexedTables[] = {{"chats", "title", "chats_upto"}, {"messages", "content", "messages_upto"}};

Result<std::int64_t> read_int(sqlite3* db, const std::string& sql, std::optional<std::int64_t> param = std::nullopt,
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

// Indexes up to `budget` rows of one table past its mark; answers the rows indexed.
Result<std::int64_t> index_some(sqlite3* db, const Indexed& t, std::int64_t budget) {
  const std::string progress = std::string(t.progress);
  auto upto = read_int(db, "SELECT " + progress + " FROM search_index_progress");
  if (!upto) return upto.take_error();
  if (*upto == kIndexComplete) return 0;
  const std::string table = t.table;
  auto hi = read_int(db, "SELECT max(rowid) FROM (SELECT rowid FROM " + table + " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)",
                     *upto, budget);
  if (!hi) return hi.take_error();
  // A batch that finds no rows past the mark closes the table; the rows a batch indexes
  // are never the last word, so rows written meanwhile are not passed over.
  std::int64_t added = 0;
  if (*hi != kIndexComplete) {
    auto n = run_write(db,
                       "INSERT INTO " + table + "_fts (rowid, " + t.column + ") SELECT rowid, " + t.column +
                           " FROM " + table + " WHERE rowid > ?1 AND rowid <= ?2",
                       [&](Statement& st) {
                         int rc = st.bind_int(1, *upto);
                         if (rc == SQLITE_OK) rc = st.bind_int(2, *hi);
                         return rc;
                       });
    if (!n) return n.take_error();
    added = *n;
  }
  auto moved = run_write(db, "UPDATE search_index_progress SET " + progress + " = ?1",
                         [&](Statement& st) { return st.bind_int(1, *hi); });
  if (!moved) return moved.take_error();
  return added;
}

}  // namespace

Result<IndexProgress> build_search_index_batch(SharedDatabase& shared, int rows) {
  return locked<IndexProgress>(shared, [&](Database& d) -> Result<IndexProgress> {
    sqlite3* db = d.handle();
    const std::string failure = "Error al construir el índice de búsqueda: ";
    if (int rc = exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return err(failure + describe(db, rc));
    IndexProgress p;
    for (const auto& t : kIndexedTables) {
      if (p.rows_indexed >= rows) break;
      auto n = index_some(db, t, rows - p.rows_indexed);
      if (!n) {
        rollback(db);
        return err(failure + n.error());
      }
      p.rows_indexed += *n;
    }
    auto done = read_int(db, "SELECT chats_upto = ?1 AND messages_upto = ?1 FROM search_index_progress",
                         kIndexComplete);
    if (!done) {
      rollback(db);
      return err(failure + done.error());
    }
    p.complete = *done == 1;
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
  std::thread thread;
};

SearchIndexBuilder::SearchIndexBuilder(SharedDatabase& db, int rows_per_batch)
    : state_(std::make_shared<State>(db, rows_per_batch)) {
  state_->thread = std::thread([s = state_.get()] {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      const auto t0 = Clock::now();
      auto r = build_search_index_batch(s->db, s->rows);
      // A failed batch leaves the search on the scan; it never loses an answer.
      if (!r) return;
      std::unique_lock lock(s->mutex);
      if (r->complete) {
        s->complete = true;
        return;
      }
      // As long a pause as the batch took: the builder holds the lock half the time at most.
      const auto pause = std::max<Clock::duration>(Clock::now() - t0, std::chrono::milliseconds(2));
      if (s->cv.wait_for(lock, pause, [&] { return s->stopping; })) return;
    }
  });
}

SearchIndexBuilder::~SearchIndexBuilder() {
  stop();
  wait();
}

void SearchIndexBuilder::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

bool SearchIndexBuilder::wait() {
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mutex);
  return state_->complete;
}

}  // namespace tesmira::db
