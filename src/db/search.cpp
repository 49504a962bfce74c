// The search over chats, its read connections and the background build of its index.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <string>
#include <thread>
#include <type_traits>

#include "db/internal.h"

namespace tesmira::db {

using namespace detail;

namespace {

// One pass over the chats: for each, the newest message whose text matches (equal
// created_at: the larger rowid), found backwards along idx_messages_chat_created, whose
// key ends in the rowid. A chat is kept when its title or one of its messages matches.
// Gives the rows of the plain LEFT JOIN + DISTINCT form without joining every message
// and de-duplicating: a common word stops each chat's walk at its newest match. A word
// found in few messages still reads them all, as LIKE cannot use an index. MATERIALIZED
// keeps the correlated lookup from being evaluated twice per chat; it keeps rowids only,
// and the matched text is read once per result row: carrying the texts through the
// materialized rows and a sort copied megabytes per search. ?2 and ?3 bound the chats'
// rowids, so that parts of the store can be read side by side. Unordered: the caller
// puts the rows in list order.
constexpr const char* kScan = R"sql(
WITH candidates AS MATERIALIZED (
  SELECT c.rowid AS chat_row,
         (SELECT m.rowid FROM messages m
           WHERE m.chat_id = c.id AND m.content LIKE ?1
           ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1) AS matched_row
    FROM chats c
   WHERE c.rowid > ?2 AND c.rowid <= ?3)
SELECT c.id, c.title, c.folder_id, c.is_pinned, c.model_id, c.created_at, c.updated_at,
       m.content AS matched_content
  FROM candidates JOIN chats c ON c.rowid = candidates.chat_row
  LEFT JOIN messages m ON m.rowid = candidates.matched_row
 WHERE candidates.matched_row IS NOT NULL OR c.title LIKE ?1
)sql";

// The index path reads in two steps on each of its parts' connections, in one read
// transaction. First the candidates among the messages whose rowid lies in (?2, ?3]: ?1
// selects every message that can match (the trigrams of the query's literal
// pieces, case folded more widely than LIKE does), with its chat and stamp but not its
// text. Each chat's candidates are then gathered by one part, which tries them newest
// first with LIKE until one matches (kMatchedRow): every matching message is a candidate,
// so that one is the chat's newest match, and for a word found in several messages of a
// chat only the newest one's text is read. Sorting the candidates in SQL per chat
// (a window over the materialized rows) cost more than reading them.
constexpr const char* kCandidates = R"sql(
SELECT m.chat_id, m.created_at, m.rowid
  FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid
 WHERE messages_fts MATCH ?1 AND messages_fts.rowid > ?2 AND messages_fts.rowid <= ?3
)sql";

// The same from the joins index, with the messages whose terms it does not hold yet.
// A message whose old terms are still in it appears twice at most, which costs one more
// LIKE. CROSS JOIN keeps the few pending rows outside: given the rowid range, the planner
// would otherwise walk every message of the range and look each up among them.
constexpr const char* kJoinCandidates = R"sql(
SELECT m.chat_id, m.created_at, m.rowid
  FROM messages_joins JOIN messages m ON m.rowid = messages_joins.rowid
 WHERE messages_joins MATCH ?1 AND messages_joins.rowid > ?2 AND messages_joins.rowid <= ?3
UNION ALL
SELECT m.chat_id, m.created_at, m.rowid
  FROM search_joins_pending p CROSS JOIN messages m ON m.rowid = p.message_rowid
 WHERE p.message_rowid > ?2 AND p.message_rowid <= ?3
)sql";

// The chats whose title matches, read by the first part.
constexpr const char* kTitleMatches = R"sql(
SELECT c.id FROM chats_fts JOIN chats c ON c.rowid = chats_fts.rowid
 WHERE chats_fts MATCH ?1 AND c.title LIKE ?2
)sql";

// A candidate's row with its chat's, when its text matches.
constexpr const char* kMatchedRow = R"sql(
SELECT c.id, c.title, c.folder_id, c.is_pinned, c.model_id, c.created_at, c.updated_at, m.content AS matched_content
  FROM messages m JOIN chats c ON c.id = m.chat_id
 WHERE m.rowid = ?1 AND m.content LIKE ?2
)sql";

// A chat whose title matches and none of whose messages does.
constexpr const char* kTitleRow = R"sql(
SELECT id, title, folder_id, is_pinned, model_id, created_at, updated_at, NULL AS matched_content
  FROM chats WHERE id = ?1 AND title LIKE ?2
)sql";

// Any subset of the trigrams still selects every matching row; a bounded number keeps a
// long query cheap to evaluate.
constexpr std::size_t kMaxTrigrams = 24;

constexpr std::size_t kSnippetScalars = 140;

// Line feeds become spaces; more than 140 scalar values are cut to 140 plus "…". Only
// the start of the text is copied: matched messages are often long.
std::string snippet_of(std::string_view text) {
  const std::size_t cut = scalar_prefix_bytes(text, kSnippetScalars);
  std::string snippet(text.substr(0, cut));
  for (char& c : snippet)
    if (c == '\n') c = ' ';
  if (cut < text.size()) snippet += "\u2026";
  return snippet;
}

// Where the character starting at `i` ends: a byte that does not continue one, with the
// continuation bytes its lead announces that follow it. A text that is not UTF-8 is cut
// the same way wherever it holds a query's characters, so it holds the query's terms.
std::size_t char_end(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  std::size_t j = i + 1;
  for (; more > 0 && j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; --more) ++j;
  return j;
}

// The characters of `text` as byte ranges.
std::vector<std::string_view> chars_of(std::string_view text) {
  std::vector<std::string_view> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t j = char_end(text, i);
    chars.push_back(text.substr(i, j - i));
    i = j;
  }
  return chars;
}

// The literal pieces of a trimmed search text, between "%" and "_", each as its
// characters; nullopt when the text is not UTF-8. LIKE reads its pattern only up to a
// NUL, so the pieces end there too.
std::optional<std::vector<std::vector<std::string_view>>> literal_pieces(std::string_view needle) {
  needle = needle.substr(0, needle.find('\0'));
  if (!is_valid_utf8(needle)) return std::nullopt;
  std::vector<std::vector<std::string_view>> pieces;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= needle.size(); ++i) {
    if (i < needle.size() && needle[i] != '%' && needle[i] != '_') continue;
    pieces.push_back(chars_of(needle.substr(begin, i - begin)));
    begin = i + 1;
  }
  return pieces;
}

// The index query for a trimmed search text: trigrams of its literal pieces (three
// scalar values or more), each as an FTS5 string, all required; nullopt when no piece is
// long enough.
std::optional<std::string> index_query(std::string_view needle) {
  const auto pieces = literal_pieces(needle);
  if (!pieces) return std::nullopt;
  std::vector<std::string_view> grams;
  for (const auto& chars : *pieces) {
    // The three characters from chars[k] on.
    auto gram = [&](std::size_t k) {
      return std::string_view(
          chars[k].data(),
          static_cast<std::size_t>(chars[k + 2].data() + chars[k + 2].size() - chars[k].data()));
    };
    // Trigrams side by side cover the piece with a third of the terms; the last one
    // reaches its end.
    const std::size_t n = chars.size();
    for (std::size_t k = 0; k + 3 <= n; k += 3) grams.push_back(gram(k));
    if (n >= 3 && n % 3 != 0) grams.push_back(gram(n - 3));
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

// Up to three characters each side of a join.
constexpr std::size_t kJoinReach = 3;

// The term of the space chars[k]: its neighbours taken outward in turn (before, after,
// second before, second after, ...) until a side runs out, ASCII letters folded as LIKE
// folds them, in hex so that the ascii tokenizer keeps every byte. A query that reaches
// fewer characters than a text gives a prefix of the text's term.
std::size_t append_join_term(std::string& out, const std::vector<std::string_view>& chars, std::size_t k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t taken = 0;
  for (std::size_t d = 1; d <= kJoinReach; ++d) {
    for (int side = 0; side < 2; ++side) {
      const bool before = side == 0;
      if (before ? k < d : k + d >= chars.size()) return taken;
      for (unsigned char c : chars[before ? k - d : k + d]) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      ++taken;
    }
  }
  return taken;
}

// The query of the joins index for a trimmed search text, or nullopt. Each space inside a
// literal piece gives its term, exact when it reaches three characters each side, else
// as a prefix; only terms of four characters or more narrow enough to pay, and the three
// longest are required.
std::optional<std::string> joins_query(std::string_view needle) {
  const auto pieces = literal_pieces(needle);
  if (!pieces) return std::nullopt;
  struct Term {
    std::size_t reach;
    std::string hex;
  };
  std::vector<Term> terms;
  for (const auto& chars : *pieces)
    for (std::size_t k = 0; k < chars.size(); ++k) {
      if (chars[k] != " ") continue;
      Term t;
      t.reach = append_join_term(t.hex, chars, k);
      if (t.reach >= 4) terms.push_back(std::move(t));
    }
  if (terms.empty()) return std::nullopt;
  std::stable_sort(terms.begin(), terms.end(),
                   [](const Term& a, const Term& b) { return a.reach > b.reach; });
  std::string q;
  std::vector<std::string_view> used;
  for (const auto& t : terms) {
    if (used.size() == 3) break;
    if (std::find(used.begin(), used.end(), t.hex) != used.end()) continue;
    used.push_back(t.hex);
    if (!q.empty()) q += ' ';
    q += '"' + t.hex + '"';
    if (t.reach < 2 * kJoinReach) q += '*';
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
  return sqlite3_column_int64(st.get(), 0) == kIndexComplete &&
         sqlite3_column_int64(st.get(), 1) == kIndexComplete;
}

// The joins index holds every message but those it lists as pending. False for a store
// without it (a version step that failed).
bool joins_complete(sqlite3* db) {
  Statement st;
  if (st.prepare(db, "SELECT joins_upto FROM search_index_progress") != SQLITE_OK || st.step() != SQLITE_ROW)
    return false;
  return sqlite3_column_int64(st.get(), 0) == kIndexComplete;
}

std::int64_t read_count(sqlite3* db, const char* sql, const std::string& match = {}, std::int64_t a = 0,
                        std::int64_t b = 0) {
  Statement st;
  if (st.prepare(db, sql) != SQLITE_OK) return -1;
  if (!match.empty() && (st.bind_text(1, match) != SQLITE_OK || st.bind_int(2, a) != SQLITE_OK ||
                         st.bind_int(3, b) != SQLITE_OK))
    return -1;
  return st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : -1;
}

// Eight parts at most: past that, threads mostly wait on one another.
constexpr unsigned kMaxParts = 8;

// The reading a search may split, and over how many connections (none: one piece).
struct Split {
  SearchParts parts;
  ReaderPool* pool = nullptr;
  unsigned most() const {
    if (!pool) return 1;
    if (parts.max_parts) return parts.max_parts;
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParts);
  }
};

// The parts the scan of a store with this many chats runs in, side by side.
unsigned scan_parts(std::int64_t chats, const Split& split) {
  return static_cast<unsigned>(std::clamp<std::int64_t>(
      chats / std::max<std::int64_t>(split.parts.chats_per_scan_part, 1), 1, split.most()));
}

// What a candidate of the index costs against a row the scan reads (a random table
// lookup, the sort for the newest one per chat, the grouping), measured at 10,000 chats
// and 1,000,000 messages on words placed in 10,000 to 50,000 messages, both paths in
// parts.
constexpr double kCandidateCost = 3;

// Candidates the index gives for `match`, estimated from the newest messages (2 % of
// them, at least 20,000): counting them all costs as much as reading them when the
// query's trigrams are common. Negative when they cannot be read.
constexpr const char* kCountCandidates =
    "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid > ?2 AND rowid <= ?3";
constexpr const char* kCountJoinCandidates =
    "SELECT (SELECT count(*) FROM messages_joins WHERE messages_joins MATCH ?1 AND rowid > ?2 AND rowid <= "
    "?3)"
    " + (SELECT count(*) FROM search_joins_pending WHERE message_rowid > ?2 AND message_rowid <= ?3)";

double candidates(sqlite3* db, const char* count_sql, const std::string& match) {
  const std::int64_t messages = std::max<std::int64_t>(read_count(db, "SELECT max(rowid) FROM messages"), 0);
  const std::int64_t window = std::max<std::int64_t>(messages / 50, 20000);
  const std::int64_t in_window = read_count(db, count_sql, match, messages - window, INT64_MAX);
  if (in_window < 0) return -1;
  return static_cast<double>(in_window) * static_cast<double>(messages) /
         static_cast<double>(std::min(window, std::max<std::int64_t>(messages, 1)));
}

// The parts the index path reads `c` candidates in, side by side (split by message rowid).
unsigned index_parts(double c, const Split& split) {
  return static_cast<unsigned>(
      std::clamp<double>(c / std::max(split.parts.candidates_per_index_part, 1e-9), 1, split.most()));
}

// Whether reading the index's `c` candidates is cheaper than the scan. The scan stops in
// each chat at its newest match, about M / C rows into the chat for a word found evenly
// in C of M messages, N * M / C rows over N chats, read by P parts side by side; the index
// reads C candidates split over Q parts. Both cost the same near
// C = sqrt(N * M * Q / (kCandidateCost * P)). Either way the answer is the same, only its
// cost differs.
bool index_pays(sqlite3* db, double c, const Split& split) {
  if (c < 0) return false;
  if (c < 4000) return true;
  const double chats = static_cast<double>(read_count(db, "SELECT max(rowid) FROM chats"));
  const double messages = static_cast<double>(read_count(db, "SELECT max(rowid) FROM messages"));
  const double scan = scan_parts(static_cast<std::int64_t>(chats), split);
  return c < std::sqrt(chats * messages * index_parts(c, split) / (kCandidateCost * scan));
}

// Ends the read transaction however the search leaves.
struct ReadTransaction {
  sqlite3* db;
  ~ReadTransaction() { rollback(db); }
};

// The rows a search has read, kept until they are put in list order: as records, or as
// the JSON texts of the answer's entries (one buffer, no allocation per row). Both take
// the chat's columns and the whole matched text, checked as every text read is, and keep
// only the snippet.
class RecordRows {
 public:
  using Output = std::vector<ChatSearchResult>;
  void add(const ChatFields& chat, const std::optional<std::string_view>& matched) {
    rows_.push_back(ChatSearchResult{
        to_chat(chat), matched ? std::optional<std::string>(snippet_of(*matched)) : std::nullopt});
  }
  void reserve(std::size_t chats) { rows_.reserve(chats); }
  std::size_t size() const { return rows_.size(); }
  std::size_t room() const { return rows_.size(); }
  bool pinned(std::size_t i) const { return rows_[i].chat.is_pinned; }
  std::string_view updated_at(std::size_t i) const { return rows_[i].chat.updated_at; }
  void take(std::size_t i, Output& out) { out.push_back(std::move(rows_[i])); }
  static void start(Output& out, std::size_t room) { out.reserve(room); }
  static void finish(Output&) {}

 private:
  std::vector<ChatSearchResult> rows_;
};

class TextRows {
 public:
  using Output = std::string;
  void add(const ChatFields& chat, const std::optional<std::string_view>& matched) {
    Entry e{text_.size(), 0, keys_.size(), chat.updated_at.size(), chat.is_pinned};
    keys_ += chat.updated_at;
    text_ += "{\"chat\":";
    append_chat(text_, chat);
    text_ += ",\"matchedSnippet\":";
    if (matched) {
      snippet_ = snippet_of(*matched);
      append_json_utf8(text_, snippet_);
    } else {
      text_ += "null";
    }
    text_ += '}';
    e.end = text_.size();
    entries_.push_back(e);
  }
  // A common word answers nearly every chat; sized for that at once, as growing
  // megabytes step by step cost page faults and copies.
  void reserve(std::size_t chats) {
    text_.reserve(chats * 480);
    keys_.reserve(chats * 32);
    entries_.reserve(chats);
  }
  std::size_t size() const { return entries_.size(); }
  std::size_t room() const { return text_.size() + entries_.size(); }
  bool pinned(std::size_t i) const { return entries_[i].pinned; }
  std::string_view updated_at(std::size_t i) const {
    return std::string_view(keys_).substr(entries_[i].key_begin, entries_[i].key_size);
  }
  void take(std::size_t i, Output& out) {
    if (out.size() > 1) out += ',';
    out.append(text_, entries_[i].begin, entries_[i].end - entries_[i].begin);
  }
  static void start(Output& out, std::size_t room) {
    out.reserve(room + 2);
    out = "[";
  }
  static void finish(Output& out) { out += ']'; }

 private:
  struct Entry {
    std::size_t begin, end, key_begin, key_size;
    bool pinned;
  };
  std::string text_, keys_, snippet_;
  std::vector<Entry> entries_;
};

// Steps a prepared search into `rows`, in the statement's order.
template <class Rows>
Status read_results(Statement& st, Rows& rows) {
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return err("Error al leer resultado de búsqueda: " + describe(st.db(), rc));
    RowReader row(st);
    const ChatFields chat = read_chat_fields(row);
    const auto matched = row.opt_text_view(7);
    if (!row.ok()) return err("Error al leer resultado de búsqueda: " + row.error);
    rows.add(chat, matched);
  }
}

// The rows of every part in list order: pinned first, then newest updated_at first.
// Stable, so that chats in the same place keep the order in which they were read. Only
// the places are sorted; each row moves once.
template <class Rows>
typename Rows::Output in_list_order(std::vector<Rows>& parts) {
  struct Place {
    std::uint32_t part, row;
  };
  std::vector<Place> order;
  std::size_t rows = 0, room = 0;
  for (const auto& part : parts) {
    rows += part.size();
    room += part.room();
  }
  order.reserve(rows);
  for (std::uint32_t p = 0; p < parts.size(); ++p)
    for (std::uint32_t r = 0; r < parts[p].size(); ++r) order.push_back({p, r});
  std::stable_sort(order.begin(), order.end(), [&](const Place& a, const Place& b) {
    const bool pa = parts[a.part].pinned(a.row), pb = parts[b.part].pinned(b.row);
    if (pa != pb) return pa;
    return parts[a.part].updated_at(a.row) > parts[b.part].updated_at(b.row);
  });
  typename Rows::Output out;
  Rows::start(out, room);
  for (const Place& p : order) parts[p.part].take(p.row, out);
  Rows::finish(out);
  return out;
}

// Runs part(connection, i) for every i < parts side by side: part 0 on the caller's
// connection, in its transaction, each other one on a read connection of the pool in a
// read transaction of its own. Parts start together, so a write that lands meanwhile
// shows in some parts and not in others, as it would in a search started a moment
// earlier or later. The connections are all taken before any part starts, so that every
// part runs (the index path's parts wait for one another). The first failure is the
// answer.
template <class Part>
Status in_parts(sqlite3* db, ReaderPool* pool, unsigned parts, Part&& part) {
  std::vector<ReaderPool::Lease> leases;
  leases.reserve(parts);
  for (unsigned i = 1; i < parts; ++i) {
    auto lease = pool->acquire();
    if (!lease) return err("Error al preparar la búsqueda: " + lease.error());
    leases.push_back(std::move(*lease));
  }
  std::vector<Status> done(parts);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < parts; ++i)
    threads.emplace_back([&, i] {
      sqlite3* c = leases[i - 1].get();
      ReadTransaction txn{c};
      exec(c, "BEGIN");
      done[i] = part(c, i);
    });
  done[0] = part(db, 0u);
  for (auto& t : threads) t.join();
  for (auto& d : done)
    if (!d) return d;
  return {};
}

// Bounds of `parts` rowid ranges (bound(i), bound(i + 1)] that cover every rowid, split
// evenly up to `last`.
std::int64_t part_bound(std::int64_t last, unsigned parts, unsigned i) {
  return i == 0 ? INT64_MIN : i == parts ? INT64_MAX : last * static_cast<std::int64_t>(i) / parts;
}

// The scan over the chats whose rowid lies in (lo, hi].
template <class Rows>
Status scan_part(sqlite3* db, const std::string& pattern, std::int64_t lo, std::int64_t hi, Rows& rows) {
  Statement st;
  if (int rc = st.prepare(db, kScan); rc != SQLITE_OK)
    return err("Error al preparar la búsqueda: " + describe(db, rc));
  int rc = st.bind_text(1, pattern);
  if (rc == SQLITE_OK) rc = st.bind_int(2, lo);
  if (rc == SQLITE_OK) rc = st.bind_int(3, hi);
  if (rc != SQLITE_OK) return err("Error al ejecutar la búsqueda de chats: " + describe(db, rc));
  return read_results(st, rows);
}

// The scan, split by chat rowid over several read connections: each chat is read by one
// part.
template <class Rows>
Result<typename Rows::Output> scan(sqlite3* db, const Split& split, const std::string& pattern) {
  const std::int64_t chats = read_count(db, "SELECT max(rowid) FROM chats");
  const unsigned parts = scan_parts(chats, split);
  std::vector<Rows> rows(parts);
  for (auto& r : rows) r.reserve(static_cast<std::size_t>(std::max<std::int64_t>(chats, 0)) / parts + 1);
  auto done = in_parts(db, split.pool, parts, [&](sqlite3* c, unsigned i) {
    return scan_part(c, pattern, part_bound(chats, parts, i), part_bound(chats, parts, i + 1), rows[i]);
  });
  if (!done) return done.take_error();
  return in_list_order(rows);
}

// Steps `st`, its pattern bound as ?2, for `key` into `rows`; answers whether it gave
// one. The pattern is bound once: binding a LIKE pattern again makes SQLite prepare the
// statement anew at its next step.
template <class Rows, class Key>
Status read_row(Statement& st, Key key, Rows& rows, bool& found) {
  sqlite3_reset(st.get());
  int rc;
  if constexpr (std::is_integral_v<Key>)
    rc = st.bind_int(1, key);
  else
    rc = st.bind_text(1, key);
  if (rc != SQLITE_OK) return err("Error al ejecutar la búsqueda de chats: " + describe(st.db(), rc));
  const std::size_t before = rows.size();
  auto done = read_results(st, rows);
  found = rows.size() > before;
  return done;
}

// A message that may match, as the first step of the index path reads it.
struct Candidate {
  std::string chat_id, created_at;
  std::int64_t rowid = 0;
};

// The index path over `parts` read connections: each reads the candidates of a range of
// message rowids and hands each chat's to the part its id falls to, then finds the
// newest match of its own chats. Each chat is answered by one part. nullopt: the scan
// must answer (a stamp that is not a text, which SQLite orders by rules of its own).
template <class Rows>
Result<std::optional<typename Rows::Output>> from_index(sqlite3* db, ReaderPool* pool,
                                                        const std::string& pattern,
                                                        const std::string& title_match,
                                                        const char* candidates_sql, const std::string& match,
                                                        unsigned parts) {
  const std::int64_t messages = read_count(db, "SELECT max(rowid) FROM messages");
  auto owner = [parts](std::string_view chat_id) {
    return static_cast<unsigned>(std::hash<std::string_view>{}(chat_id) % parts);
  };
  // handed[from][to]: the candidates part `from` read of the chats of part `to`.
  std::vector<std::vector<std::vector<Candidate>>> handed(parts, std::vector<std::vector<Candidate>>(parts));
  std::vector<std::vector<std::string>> titles(parts);  // chats whose title matches, by part
  std::atomic<bool> stop{false}, untyped{false};
  std::barrier met(static_cast<std::ptrdiff_t>(parts));
  std::vector<Rows> rows(parts);

  auto read_candidates = [&](sqlite3* c, unsigned i) -> Status {
    Statement st;
    if (int rc = st.prepare(c, candidates_sql); rc != SQLITE_OK)
      return err("Error al preparar la búsqueda: " + describe(c, rc));
    int rc = st.bind_text(1, match);
    if (rc == SQLITE_OK) rc = st.bind_int(2, part_bound(messages, parts, i));
    if (rc == SQLITE_OK) rc = st.bind_int(3, part_bound(messages, parts, i + 1));
    if (rc != SQLITE_OK) return err("Error al ejecutar la búsqueda de chats: " + describe(c, rc));
    while ((rc = st.step()) == SQLITE_ROW) {
      if (sqlite3_column_type(st.get(), 1) != SQLITE_TEXT) {
        untyped = true;
        return {};
      }
      auto text = [&](int col) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), col)),
                           static_cast<std::size_t>(sqlite3_column_bytes(st.get(), col)));
      };
      Candidate k{text(0), text(1), sqlite3_column_int64(st.get(), 2)};
      handed[i][owner(k.chat_id)].push_back(std::move(k));
    }
    if (rc != SQLITE_DONE) return err("Error al leer resultado de búsqueda: " + describe(c, rc));
    if (i != 0) return {};
    if (rc = st.prepare(c, kTitleMatches); rc != SQLITE_OK)
      return err("Error al preparar la búsqueda: " + describe(c, rc));
    rc = st.bind_text(1, title_match);
    if (rc == SQLITE_OK) rc = st.bind_text(2, pattern);
    if (rc != SQLITE_OK) return err("Error al ejecutar la búsqueda de chats: " + describe(c, rc));
    while ((rc = st.step()) == SQLITE_ROW) {
      std::string id(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
      titles[owner(id)].push_back(std::move(id));
    }
    if (rc != SQLITE_DONE) return err("Error al leer resultado de búsqueda: " + describe(c, rc));
    return {};
  };

  auto answer_chats = [&](sqlite3* c, unsigned i) -> Status {
    std::vector<const Candidate*> mine;
    for (unsigned from = 0; from < parts; ++from)
      for (const Candidate& k : handed[from][i]) mine.push_back(&k);
    // Per chat, newest first: created_at, then rowid, as the plain statement orders them
    // (texts compare as bytes, as SQLite's BINARY collation does).
    std::sort(mine.begin(), mine.end(), [](const Candidate* a, const Candidate* b) {
      if (int d = a->chat_id.compare(b->chat_id); d != 0) return d < 0;
      if (int d = a->created_at.compare(b->created_at); d != 0) return d > 0;
      return a->rowid > b->rowid;
    });
    auto& title = titles[i];
    std::sort(title.begin(), title.end());
    title.erase(std::unique(title.begin(), title.end()), title.end());
    Statement matched, titled;
    if (int rc = matched.prepare(c, kMatchedRow); rc != SQLITE_OK)
      return err("Error al preparar la búsqueda: " + describe(c, rc));
    if (int rc = titled.prepare(c, kTitleRow); rc != SQLITE_OK)
      return err("Error al preparar la búsqueda: " + describe(c, rc));
    for (Statement* st : {&matched, &titled})
      if (int rc = st->bind_text(2, pattern); rc != SQLITE_OK)
        return err("Error al ejecutar la búsqueda de chats: " + describe(c, rc));
    rows[i].reserve(title.size() + mine.size() / 4 + 1);
    auto t = title.begin();
    for (std::size_t k = 0; k < mine.size();) {
      const std::string& chat = mine[k]->chat_id;
      for (; t != title.end() && *t < chat; ++t) {
        bool found = false;
        if (auto s = read_row(titled, std::string_view(*t), rows[i], found); !s) return s;
      }
      bool found = false;
      for (; k < mine.size() && mine[k]->chat_id == chat; ++k)
        if (!found)
          if (auto s = read_row(matched, mine[k]->rowid, rows[i], found); !s) return s;
      const bool by_title = t != title.end() && *t == chat;
      if (by_title) ++t;
      if (!found && by_title)
        if (auto s = read_row(titled, std::string_view(chat), rows[i], found); !s) return s;
    }
    for (; t != title.end(); ++t) {
      bool found = false;
      if (auto s = read_row(titled, std::string_view(*t), rows[i], found); !s) return s;
    }
    return {};
  };

  auto done = in_parts(db, pool, parts, [&](sqlite3* c, unsigned i) -> Status {
    Status read = read_candidates(c, i);
    if (!read) stop = true;
    met.arrive_and_wait();
    if (!read || stop || untyped) return read;
    return answer_chats(c, i);
  });
  if (!done) return done.take_error();
  if (untyped) return std::optional<typename Rows::Output>();
  return std::optional(in_list_order(rows));
}

// The candidates' rowids alone, for the walk below.
constexpr const char* kCandidateRowids = R"sql(
SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid > ?2 AND rowid <= ?3 ORDER BY rowid
)sql";

constexpr const char* kChatsInRange = "SELECT id FROM chats WHERE rowid > ?1 AND rowid <= ?2";

// A chat's messages in the plain statement's order, from the index alone.
constexpr const char* kNewestFirst = R"sql(
SELECT rowid FROM messages WHERE chat_id = ?1 ORDER BY created_at DESC, rowid DESC
)sql";

// The index path for a word that most chats hold in several messages: looking each
// candidate's chat and stamp up would cost more than walking every chat's messages
// newest first along idx_messages_chat_created, which reads only the index until a
// message is a candidate; LIKE decides there, as on the other path. Measured at a million
// messages, the two cost the same near three candidates per chat. The candidates are
// read in parts by message rowid, the chats in parts by chat rowid.
template <class Rows>
Result<typename Rows::Output> from_index_by_chat(sqlite3* db, ReaderPool* pool, const std::string& pattern,
                                                 const std::string& match, unsigned parts) {
  const std::int64_t messages = read_count(db, "SELECT max(rowid) FROM messages");
  const std::int64_t chats = read_count(db, "SELECT max(rowid) FROM chats");
  std::vector<std::vector<std::int64_t>> rowids(parts);  // by message rowid range
  std::vector<Rows> rows(parts);
  std::atomic<bool> stop{false};
  std::barrier met(static_cast<std::ptrdiff_t>(parts));
  auto is_candidate = [&](std::int64_t rowid) {
    unsigned lo = 0, hi = parts;  // the range holding rowid: bound(lo) < rowid <= bound(lo + 1)
    while (hi - lo > 1) {
      const unsigned mid = (lo + hi) / 2;
      if (rowid > part_bound(messages, parts, mid))
        lo = mid;
      else
        hi = mid;
    }
    return std::binary_search(rowids[lo].begin(), rowids[lo].end(), rowid);
  };
  auto read_candidates = [&](sqlite3* c, unsigned i) -> Status {
    Statement st;
    if (int rc = st.prepare(c, kCandidateRowids); rc != SQLITE_OK)
      return err("Error al preparar la búsqueda: " + describe(c, rc));
    int rc = st.bind_text(1, match);
    if (rc == SQLITE_OK) rc = st.bind_int(2, part_bound(messages, parts, i));
    if (rc == SQLITE_OK) rc = st.bind_int(3, part_bound(messages, parts, i + 1));
    if (rc != SQLITE_OK) return err("Error al ejecutar la búsqueda de chats: " + describe(c, rc));
    while ((rc = st.step()) == SQLITE_ROW) rowids[i].push_back(sqlite3_column_int64(st.get(), 0));
    if (rc != SQLITE_DONE) return err("Error al leer resultado de búsqueda: " + describe(c, rc));
    return {};
  };
  auto answer_chats = [&](sqlite3* c, unsigned i) -> Status {
    Statement ids, walk, matched, titled;
    for (auto [st, sql] : {std::pair{&ids, kChatsInRange},
                           {&walk, kNewestFirst},
                           {&matched, kMatchedRow},
                           {&titled, kTitleRow}})
      if (int rc = st->prepare(c, sql); rc != SQLITE_OK)
        return err("Error al preparar la búsqueda: " + describe(c, rc));
    for (Statement* st : {&matched, &titled})
      if (int rc = st->bind_text(2, pattern); rc != SQLITE_OK)
        return err("Error al ejecutar la búsqueda de chats: " + describe(c, rc));
    int rc = ids.bind_int(1, part_bound(chats, parts, i));
    if (rc == SQLITE_OK) rc = ids.bind_int(2, part_bound(chats, parts, i + 1));
    if (rc != SQLITE_OK) return err("Error al ejecutar la búsqueda de chats: " + describe(c, rc));
    while ((rc = ids.step()) == SQLITE_ROW) {
      const std::string_view chat(reinterpret_cast<const char*>(sqlite3_column_text(ids.get(), 0)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(ids.get(), 0)));
      sqlite3_reset(walk.get());
      if (int b = walk.bind_text(1, chat); b != SQLITE_OK)
        return err("Error al ejecutar la búsqueda de chats: " + describe(c, b));
      bool found = false;
      while (!found && (rc = walk.step()) == SQLITE_ROW) {
        const std::int64_t rowid = sqlite3_column_int64(walk.get(), 0);
        if (is_candidate(rowid))
          if (auto s = read_row(matched, rowid, rows[i], found); !s) return s;
      }
      if (!found && rc != SQLITE_ROW && rc != SQLITE_DONE)
        return err("Error al leer resultado de búsqueda: " + describe(c, rc));
      if (!found)
        if (auto s = read_row(titled, chat, rows[i], found); !s) return s;
    }
    if (rc != SQLITE_DONE) return err("Error al leer resultado de búsqueda: " + describe(c, rc));
    return {};
  };
  auto done = in_parts(db, pool, parts, [&](sqlite3* c, unsigned i) -> Status {
    Status read = read_candidates(c, i);
    if (!read) stop = true;
    met.arrive_and_wait();
    if (!read || stop) return read;
    return answer_chats(c, i);
  });
  if (!done) return done.take_error();
  return in_list_order(rows);
}

template <class Rows>
Result<typename Rows::Output> run_search(sqlite3* db, const Split& split, const std::string& needle) {
  const std::string pattern = "%" + needle + "%";
  ReadTransaction txn{db};
  exec(db, "BEGIN");
  // A pattern beyond SQLite's limit keeps the scan, whose LIKE reports it.
  std::optional<std::string> match;
  if (pattern.size() <= static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)))
    match = index_query(needle);
  if (match && index_complete(db)) {
    // A query with a space reads the joins index: its terms hold both words' characters,
    // which narrows far more than the trigrams of either word.
    const auto joins = joins_query(needle);
    double c = joins && joins_complete(db) ? candidates(db, kCountJoinCandidates, *joins) : -1;
    const bool by_joins = c >= 0;
    if (!by_joins) c = candidates(db, kCountCandidates, *match);
    if (index_pays(db, c, split)) {
      if (!by_joins && c > split.parts.walk_candidates_per_chat *
                               static_cast<double>(read_count(db, "SELECT max(rowid) FROM chats")))
        return from_index_by_chat<Rows>(db, split.pool, pattern, *match, index_parts(c, split));
      auto rows = from_index<Rows>(db, split.pool, pattern, *match, by_joins ? kJoinCandidates : kCandidates,
                                   by_joins ? *joins : *match, index_parts(c, split));
      if (!rows) return rows.take_error();
      if (*rows) return std::move(**rows);
    }
  }
  return scan<Rows>(db, split, pattern);
}

// A search that is not blank. The lock only to see that it is sound and to find the
// readers.
template <class Rows>
Result<typename Rows::Output> search(SharedDatabase& shared, const std::string& needle) {
  using Setup = std::pair<std::shared_ptr<ReaderPool>, SearchParts>;
  auto setup = locked<Setup>(shared, [](Database& db) -> Result<Setup> {
    return Setup{db.readers(), db.search_parts()};
  });
  if (!setup) return setup.take_error();
  auto& [readers, parts] = *setup;
  if (!readers)
    return locked<typename Rows::Output>(shared, [&](Database& db) {
      return run_search<Rows>(db.handle(), Split{parts, nullptr}, needle);
    });
  auto lease = readers->acquire();
  if (!lease) return err("Error al preparar la búsqueda: " + lease.error());
  return run_search<Rows>(lease->get(), Split{parts, readers.get()}, needle);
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
  return search<RecordRows>(shared, needle);
}

Result<std::string> search_chats_text(SharedDatabase& shared, const std::string& query) {
  const std::string needle = trimmed(query);
  if (needle.empty()) {
    auto all = search_chats(shared, query);
    if (!all) return all.take_error();
    return json_array_text(*all);
  }
  return search<TextRows>(shared, needle);
}

// ---- Search index ----------------------------------------------------------------

namespace {

struct Indexed {
  const char* table;
  const char* column;
  const char* progress;  // column of search_index_progress
};
constexpr Indexed kIndexedTables[] = {{"chats", "title", "chats_upto"},
                                      {"messages", "content", "messages_upto"}};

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

// Indexes up to `budget` rows of one table past its mark; answers the rows indexed.
Result<std::int64_t> index_some(sqlite3* db, const Indexed& t, std::int64_t budget) {
  const std::string progress = std::string(t.progress);
  auto upto = read_int(db, "SELECT " + progress + " FROM search_index_progress");
  if (!upto) return upto.take_error();
  if (*upto == kIndexComplete) return 0;
  const std::string table = t.table;
  auto hi = read_int(
      db, "SELECT max(rowid) FROM (SELECT rowid FROM " + table + " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)",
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

// Brings up to `budget` messages into the joins index: first the texts to take out, then
// the messages written since (only once no text is left to take out: a rowid used again
// must not lose the new text's terms to the old one's removal), then the build past the
// mark. Each step is one statement: FTS5 writes its pending terms out at every statement
// that opens a savepoint, so a statement per message wrote a segment per message. Answers
// the rows handled; nullopt when the store has no joins index.
Result<std::optional<std::int64_t>> index_joins_some(sqlite3* db, std::int64_t budget) {
  {
    Statement probe;
    if (probe.prepare(db, "SELECT joins_upto FROM search_index_progress") != SQLITE_OK ||
        probe.step() != SQLITE_ROW)
      return std::optional<std::int64_t>();
  }
  std::int64_t done = 0;
  // The key of the last of the next `budget - done` rows of `keys` (rowids above `after`),
  // or kIndexComplete when there are none; then `write` and `forget` up to it.
  auto step = [&](const std::string& keys, std::int64_t after, const char* write,
                  const char* forget) -> Result<std::int64_t> {
    auto last = read_int(db, "SELECT max(k) FROM (" + keys + " LIMIT ?2)", after, budget - done);
    if (!last) return last.take_error();
    if (*last == kIndexComplete) return *last;
    for (const char* sql : {write, forget}) {
      if (!sql) continue;
      auto n = run_write(db, sql, [&](Statement& st) {
        int rc = st.bind_int(1, after);
        if (rc == SQLITE_OK) rc = st.bind_int(2, *last);
        return rc;
      });
      if (!n) return err(n.error());
      if (sql == write) done += *n;
    }
    return *last;
  };
  auto gone =
      step("SELECT id AS k FROM search_joins_gone WHERE id > ?1 ORDER BY id", INT64_MIN,
           "INSERT INTO messages_joins (messages_joins, rowid, joins) SELECT 'delete', message_rowid,"
           " tesmira_join_terms(content) FROM search_joins_gone WHERE id > ?1 AND id <= ?2 ORDER BY id",
           "DELETE FROM search_joins_gone WHERE id > ?1 AND id <= ?2");
  if (!gone) return gone.take_error();
  if (*gone != kIndexComplete) return std::optional(done);  // more may be left to take out
  auto pending = step(
      "SELECT message_rowid AS k FROM search_joins_pending WHERE message_rowid > ?1 ORDER BY message_rowid",
      INT64_MIN,
      "INSERT INTO messages_joins (rowid, joins) SELECT p.message_rowid, tesmira_join_terms(m.content)"
      " FROM search_joins_pending p CROSS JOIN messages m ON m.rowid = p.message_rowid"
      " WHERE p.message_rowid > ?1 AND p.message_rowid <= ?2",
      "DELETE FROM search_joins_pending WHERE message_rowid > ?1 AND message_rowid <= ?2");
  if (!pending) return pending.take_error();
  if (done >= budget) return std::optional(done);
  auto upto = read_int(db, "SELECT joins_upto FROM search_index_progress");
  if (!upto) return upto.take_error();
  if (*upto == kIndexComplete) return std::optional(done);
  // A batch that finds no rows past the mark closes the index, as for the trigrams.
  auto hi =
      step("SELECT rowid AS k FROM messages WHERE rowid > ?1 ORDER BY rowid", *upto,
           "INSERT INTO messages_joins (rowid, joins) SELECT rowid, tesmira_join_terms(content) FROM messages"
           " WHERE rowid > ?1 AND rowid <= ?2",
           nullptr);
  if (!hi) return hi.take_error();
  auto moved = run_write(db, "UPDATE search_index_progress SET joins_upto = ?1",
                         [&](Statement& st) { return st.bind_int(1, *hi); });
  if (!moved) return moved.take_error();
  return std::optional(done);
}

// Nothing left to build nor to bring in: a read, without a transaction.
bool nothing_to_index(sqlite3* db) {
  auto marks = read_int(db, "SELECT chats_upto = ?1 AND messages_upto = ?1 FROM search_index_progress",
                        kIndexComplete);
  if (!marks || *marks != 1) return false;
  Statement st;
  if (st.prepare(db,
                 "SELECT joins_upto = ?1 AND NOT EXISTS (SELECT 1 FROM search_joins_pending)"
                 " AND NOT EXISTS (SELECT 1 FROM search_joins_gone) FROM search_index_progress") != SQLITE_OK)
    return true;  // no joins index
  st.bind_int(1, kIndexComplete);
  return st.step() == SQLITE_ROW && sqlite3_column_int64(st.get(), 0) == 1;
}

}  // namespace

namespace detail {

void register_search_functions(sqlite3* db) {
  // Direct only: the triggers stay plain SQL, so that other programs can write the store.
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

std::string search_join_terms(std::string_view text) {
  const auto chars = chars_of(text);
  std::string terms;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    if (chars[k] != " ") continue;
    if (!terms.empty()) terms += ' ';
    if (append_join_term(terms, chars, k) == 0 && !terms.empty()) terms.pop_back();
  }
  return terms;
}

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
    for (const auto& t : kIndexedTables) {
      if (p.rows_indexed >= rows) break;
      auto n = index_some(db, t, rows - p.rows_indexed);
      if (!n) {
        rollback(db);
        return err(failure + n.error());
      }
      p.rows_indexed += *n;
    }
    if (p.rows_indexed < rows) {
      auto n = index_joins_some(db, rows - p.rows_indexed);
      if (!n) {
        rollback(db);
        return err(failure + n.error());
      }
      p.rows_indexed += n->value_or(0);
    }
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
