// Which path reads a search: the figures of the store it is chosen from, and the cost
// model that chooses. Either way the answer is the same, only its cost differs.
#include <algorithm>
#include <cmath>
#include <string>

#include "db/internal.h"
#include "db/search.h"

namespace tesmira::db::detail {

namespace {

// A candidate of the index costs about this many rows the scan reads (a random table
// lookup, the sort for the newest one per chat, the grouping), measured at 10,000 chats
// and 1,000,000 messages on words placed in 10,000 to 50,000 messages, both paths in
// parts.
constexpr double kCandidateCost = 3;

// Fewer candidates than this always pay: the scan reads more rows for nearly any store.
constexpr double kFewCandidates = 4000;

std::int64_t read_count(sqlite3* db, const char* sql, const std::string& match = {}, std::int64_t a = 0,
                        std::int64_t b = 0) {
  Statement st;
  if (st.prepare(db, sql) != SQLITE_OK) return -1;
  if (!match.empty() && (st.bind_text(1, match) != SQLITE_OK || st.bind_int(2, a) != SQLITE_OK ||
                         st.bind_int(3, b) != SQLITE_OK))
    return -1;
  return st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : -1;
}

// The indexes of folded texts hold every message but those listed as pending. Both are
// built together, under one mark. False for a store whose folding step failed (its
// indexes hold other terms) and for any failure.
bool indexes_complete(sqlite3* db) {
  Statement st;
  if (st.prepare(db,
                 "SELECT joins_upto FROM search_index_progress WHERE (SELECT user_version FROM "
                 "pragma_user_version) >= ?1") != SQLITE_OK ||
      st.bind_int(1, kFoldedIndexVersion) != SQLITE_OK || st.step() != SQLITE_ROW)
    return false;
  return sqlite3_column_int64(st.get(), 0) == kIndexComplete;
}

// Candidates the index gives for `match`, estimated from the newest messages (2 % of
// them, at least 20,000): counting them all costs as much as reading them when the
// query's trigrams are common. Negative when they cannot be read.
#define TESMIRA_COUNT_CANDIDATES(index)                 \
  "SELECT (SELECT count(*) FROM " index " WHERE " index \
  " MATCH ?1 AND rowid > ?2 AND rowid <= ?3)"           \
  " + (SELECT count(*) FROM search_joins_pending WHERE message_rowid > ?2 AND message_rowid <= ?3)"
constexpr const char* kCountCandidates = TESMIRA_COUNT_CANDIDATES("messages_fts");
constexpr const char* kCountJoinCandidates = TESMIRA_COUNT_CANDIDATES("messages_joins");
#undef TESMIRA_COUNT_CANDIDATES

double candidates(sqlite3* db, std::int64_t messages, const char* count_sql, const std::string& match) {
  messages = std::max<std::int64_t>(messages, 0);
  const std::int64_t window = std::max<std::int64_t>(messages / 50, 20000);
  const std::int64_t in_window = read_count(db, count_sql, match, messages - window, INT64_MAX);
  if (in_window < 0) return -1;
  return static_cast<double>(in_window) * static_cast<double>(messages) /
         static_cast<double>(std::min(window, std::max<std::int64_t>(messages, 1)));
}

// The parts an index path reads `c` candidates in (split by message rowid).
unsigned index_parts(double c, const SearchParts& parts, unsigned most) {
  return static_cast<unsigned>(
      std::clamp<double>(c / std::max(parts.candidates_per_index_part, 1e-9), 1, most));
}

// Whether reading the index's `c` candidates is cheaper than the scan. The scan stops in
// each chat at its newest match, about M / C rows into the chat for a word found evenly
// in C of M messages, N * M / C rows over N chats, read by P parts side by side; the index
// reads C candidates split over Q parts. Both cost the same near
// C = sqrt(N * M * Q / (kCandidateCost * P)).
bool index_pays(const StoreFigures& f, const SearchParts& parts, unsigned most) {
  const double c = f.candidates;
  if (c < 0) return false;
  if (c < kFewCandidates) return true;
  const double scan = scan_plan(f.chats, parts, most).parts;
  return c < std::sqrt(static_cast<double>(f.chats) * static_cast<double>(f.messages) *
                       index_parts(c, parts, most) / (kCandidateCost * scan));
}

// The largest rowid of `table`'s rows (0 when empty, -1 when it cannot be read).
std::int64_t largest_rowid(sqlite3* db, const char* table) {
  return read_count(db, (std::string("SELECT max(rowid) FROM ") + table).c_str());
}

}  // namespace

SearchPlan scan_plan(std::int64_t chats, const SearchParts& parts, unsigned most) {
  return {SearchPath::kScan, static_cast<unsigned>(std::clamp<std::int64_t>(
                                 chats / std::max<std::int64_t>(parts.chats_per_scan_part, 1), 1, most))};
}

// A query with a space reads the joins index when it can: its terms hold both words'
// characters, which narrows far more than the trigrams of either word.
StoreFigures read_store_figures(sqlite3* db, const SearchQuery& query) {
  StoreFigures f;
  f.chats = largest_rowid(db, "chats");
  f.messages = largest_rowid(db, "messages");
  if (!query.trigrams || !indexes_complete(db)) return f;
  if (query.joins) f.candidates = candidates(db, f.messages, kCountJoinCandidates, *query.joins);
  f.by_joins = f.candidates >= 0;
  if (!f.by_joins) f.candidates = candidates(db, f.messages, kCountCandidates, *query.trigrams);
  return f;
}

SearchPlan choose_search_plan(const StoreFigures& f, const SearchParts& parts, unsigned most) {
  if (!index_pays(f, parts, most)) return scan_plan(f.chats, parts, most);
  const unsigned n = index_parts(f.candidates, parts, most);
  if (f.by_joins) return {SearchPath::kJoins, n};
  // A word most chats hold in several messages: walking each chat costs less than looking
  // every candidate up.
  if (f.candidates > parts.walk_candidates_per_chat * static_cast<double>(f.chats))
    return {SearchPath::kWalkChats, n};
  return {SearchPath::kTrigrams, n};
}

}  // namespace tesmira::db::detail
