// The search's read paths and search_chats: the query built, the plan chosen from the
// store's figures, then the plan's path read in parts side by side in one read
// transaction per connection.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <initializer_list>
#include <string>
#include <thread>
#include <variant>

#include "db/internal.h"
#include "db/search.h"
#include "db/search_fold.h"

namespace tesmira::db {

using namespace detail;

namespace {

// The scan: one pass over the chats: for each, the newest message whose text matches
// (equal created_at: the larger rowid), found backwards along idx_messages_chat_created,
// whose key ends in the rowid. A chat is kept when its title or one of its messages
// matches. Gives the rows of the plain LEFT JOIN + DISTINCT form without joining every
// message and de-duplicating: a common word stops each chat's walk at its newest match. A
// word found in few messages still reads them all, as LIKE cannot use an index.
// MATERIALIZED keeps the correlated lookup from being evaluated twice per chat; it keeps
// rowids only, and the matched text is read once per result row: carrying the texts
// through the materialized rows and a sort copied megabytes per search. ?2 and ?3 bound
// the chats' rowids, so that parts of the store can be read side by side. Unordered: the
// caller puts the rows in list order.
constexpr const char* kScan = R"sql(
WITH candidates AS MATERIALIZED (
  SELECT c.rowid AS chat_row,
         (SELECT m.rowid FROM messages m
           WHERE m.chat_id = c.id AND tesmira_fold(m.content) LIKE ?1
           ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1) AS matched_row
    FROM chats c
   WHERE c.rowid > ?2 AND c.rowid <= ?3)
SELECT c.id, c.title, c.folder_id, c.is_pinned, c.model_id, c.created_at, c.updated_at,
       m.content AS matched_content
  FROM candidates JOIN chats c ON c.rowid = candidates.chat_row
  LEFT JOIN messages m ON m.rowid = candidates.matched_row
 WHERE candidates.matched_row IS NOT NULL OR tesmira_fold(c.title) LIKE ?1
)sql";

// The trigram and joins paths read in two phases on each of their parts' connections.
// First the candidates among the messages whose rowid lies in (?2, ?3]: ?1 selects every
// message whose folded text can match (the trigrams of the query's literal pieces, case
// folded more widely than LIKE does, or the joins' terms), with its chat and stamp but not
// its text, and the messages the indexes do not hold yet. A message whose old text is
// still in an index appears twice at most, which costs one more LIKE. Each chat's
// candidates are then gathered by one part, which tries them newest first with LIKE until
// one matches (kMatchedRow): every matching message is a candidate, so that one is the
// chat's newest match, and for a word found in several messages of a chat only the newest
// one's text is read. Sorting the candidates in SQL per chat (a window over the
// materialized rows) cost more than reading them. CROSS JOIN keeps the few pending rows
// outside: given the rowid range, the planner would otherwise walk every message of the
// range and look each up among them.
#define TESMIRA_CANDIDATES(index)                                                    \
  "SELECT m.chat_id, m.created_at, m.rowid"                                          \
  "  FROM " index " JOIN messages m ON m.rowid = " index                             \
  ".rowid"                                                                           \
  " WHERE " index " MATCH ?1 AND " index ".rowid > ?2 AND " index                    \
  ".rowid <= ?3"                                                                     \
  " UNION ALL"                                                                       \
  " SELECT m.chat_id, m.created_at, m.rowid"                                         \
  "  FROM search_joins_pending p CROSS JOIN messages m ON m.rowid = p.message_rowid" \
  " WHERE p.message_rowid > ?2 AND p.message_rowid <= ?3"
constexpr const char* kCandidates = TESMIRA_CANDIDATES("messages_fts");
constexpr const char* kJoinCandidates = TESMIRA_CANDIDATES("messages_joins");
#undef TESMIRA_CANDIDATES

// The chats whose title matches, read by the first part. Titles are few and short: their
// folding is read whole.
constexpr const char* kTitleMatches = "SELECT id FROM chats WHERE tesmira_fold(title) LIKE ?1";

// A candidate's row with its chat's, when its text matches.
constexpr const char* kMatchedRow = R"sql(
SELECT c.id, c.title, c.folder_id, c.is_pinned, c.model_id, c.created_at, c.updated_at, m.content AS matched_content
  FROM messages m JOIN chats c ON c.id = m.chat_id
 WHERE m.rowid = ?1 AND tesmira_fold(m.content) LIKE ?2
)sql";

// A chat whose title matches and none of whose messages does.
constexpr const char* kTitleRow = R"sql(
SELECT id, title, folder_id, is_pinned, model_id, created_at, updated_at, NULL AS matched_content
  FROM chats WHERE id = ?1 AND tesmira_fold(title) LIKE ?2
)sql";

// The walk's candidates: their rowids alone, with the messages not indexed yet.
constexpr const char* kCandidateRowids = R"sql(
SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid > ?2 AND rowid <= ?3
UNION
SELECT message_rowid FROM search_joins_pending WHERE message_rowid > ?2 AND message_rowid <= ?3
ORDER BY 1
)sql";

constexpr const char* kChatsInRange = "SELECT id FROM chats WHERE rowid > ?1 AND rowid <= ?2";

// A chat's messages in the plain statement's order, from the index alone.
constexpr const char* kNewestFirst = R"sql(
SELECT rowid FROM messages WHERE chat_id = ?1 ORDER BY created_at DESC, rowid DESC
)sql";

constexpr const char* kPrepareFailed = "Error al preparar la búsqueda: ";
constexpr const char* kBindFailed = "Error al ejecutar la búsqueda de chats: ";
constexpr const char* kStepFailed = "Error al leer resultado de búsqueda: ";

// A parameter of a search statement. Later keeps its place for a key bound row by row.
struct Later {};
using Param = std::variant<Later, std::string_view, std::int64_t>;

int bind_param(Statement& st, int pos, const Param& p) {
  if (const auto* text = std::get_if<std::string_view>(&p)) return st.bind_text(pos, *text);
  if (const auto* n = std::get_if<std::int64_t>(&p)) return st.bind_int(pos, *n);
  return SQLITE_OK;
}

// Prepares `sql` on `db` with `params` bound as ?1, ?2, ...
Status prepare_search(Statement& st, sqlite3* db, const char* sql, std::initializer_list<Param> params) {
  if (int rc = st.prepare(db, sql); rc != SQLITE_OK) return err(kPrepareFailed + describe(db, rc));
  int pos = 1;
  for (const Param& p : params)
    if (int rc = bind_param(st, pos++, p); rc != SQLITE_OK) return err(kBindFailed + describe(db, rc));
  return {};
}

// Binds the next row's key as ?1 of a statement prepared with Later there. The other
// parameters stay: binding a LIKE pattern again makes SQLite prepare the statement anew
// at its next step, so the pattern is bound once.
Status rebind_key(Statement& st, const Param& key) {
  sqlite3_reset(st.get());
  if (int rc = bind_param(st, 1, key); rc != SQLITE_OK) return err(kBindFailed + describe(st.db(), rc));
  return {};
}

Status step_failed(sqlite3* db, int rc) { return err(kStepFailed + describe(db, rc)); }

// The text of column `col` of the current row.
std::string_view column_text(const Statement& st, int col) {
  return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), col)),
                          static_cast<std::size_t>(sqlite3_column_bytes(st.get(), col)));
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
  explicit RecordRows(std::string_view needle) : needle_(needle) {}
  void add(const ChatFields& chat, const std::optional<std::string_view>& matched) {
    rows_.push_back(ChatSearchResult{
        to_chat(chat),
        matched ? std::optional<std::string>(snippet_around_match(*matched, needle_)) : std::nullopt});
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
  std::string_view needle_;
  std::vector<ChatSearchResult> rows_;
};

class TextRows {
 public:
  using Output = std::string;
  explicit TextRows(std::string_view needle) : needle_(needle) {}
  void add(const ChatFields& chat, const std::optional<std::string_view>& matched) {
    Entry e{text_.size(), 0, keys_.size(), chat.updated_at.size(), chat.is_pinned};
    keys_ += chat.updated_at;
    text_ += "{\"chat\":";
    append_chat(text_, chat);
    text_ += ",\"matchedSnippet\":";
    if (matched) {
      snippet_ = snippet_around_match(*matched, needle_);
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
  std::string_view needle_;
  std::string text_, keys_, snippet_;
  std::vector<Entry> entries_;
};

// Steps a prepared search into `rows`, in the statement's order.
template <class Rows>
Status read_results(Statement& st, Rows& rows) {
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return step_failed(st.db(), rc);
    RowReader row(st);
    const ChatFields chat = read_chat_fields(row);
    const auto matched = row.opt_text_view(7);
    if (!row.ok()) return err(kStepFailed + row.error);
    rows.add(chat, matched);
  }
}

// Steps `st` for the row of `key` (bound as ?1) into `rows`; answers whether it gave one.
template <class Rows>
Status read_row(Statement& st, const Param& key, Rows& rows, bool& found) {
  if (auto bound = rebind_key(st, key); !bound) return bound;
  const std::size_t before = rows.size();
  auto done = read_results(st, rows);
  found = rows.size() > before;
  return done;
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
    if (!lease) return err(kPrepareFailed + lease.error());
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

// The index paths' one shape, on `parts` connections side by side: read(c, i) gathers
// part i's candidates; once every part has read (a barrier), answer(c, i) answers the
// chats part i owns from what all of them read, so each chat is answered by one part.
// A read that fails, or that gives up (answers false), keeps every part from answering.
// Answers false when one gave up: the scan must answer.
template <class Read, class Answer>
Result<bool> in_two_phases(sqlite3* db, ReaderPool* pool, unsigned parts, Read&& read, Answer&& answer) {
  std::atomic<bool> stop{false}, gave_up{false};
  std::barrier met(static_cast<std::ptrdiff_t>(parts));
  auto done = in_parts(db, pool, parts, [&](sqlite3* c, unsigned i) -> Status {
    Result<bool> go_on = read(c, i);
    if (!go_on)
      stop = true;
    else if (!*go_on)
      gave_up = true;
    met.arrive_and_wait();
    if (!go_on) return go_on.take_error();
    if (stop || gave_up) return {};
    return answer(c, i);
  });
  if (!done) return done.take_error();
  return !gave_up;
}

// The scan, split by chat rowid over several read connections: each chat is read by one
// part.
template <class Rows>
Result<typename Rows::Output> scan(sqlite3* db, ReaderPool* pool, const SearchQuery& query,
                                   std::int64_t chats, unsigned parts) {
  std::vector<Rows> rows(parts, Rows(query.needle()));
  for (auto& r : rows) r.reserve(static_cast<std::size_t>(std::max<std::int64_t>(chats, 0)) / parts + 1);
  auto done = in_parts(db, pool, parts, [&](sqlite3* c, unsigned i) -> Status {
    Statement st;
    if (auto s = prepare_search(
            st, c, kScan, {query.pattern, part_bound(chats, parts, i), part_bound(chats, parts, i + 1)});
        !s)
      return s;
    return read_results(st, rows[i]);
  });
  if (!done) return done.take_error();
  return in_list_order(rows);
}

// A message that may match, as the first phase of the candidates path reads it.
struct Candidate {
  std::string chat_id, created_at;
  std::int64_t rowid = 0;
};

// The trigram or joins path: each part reads the candidates of a range of message rowids
// and hands each chat's to the part its id falls to, then finds the newest match of its
// own chats. nullopt: the scan must answer (a stamp that is not a text, which SQLite
// orders by rules of its own).
template <class Rows>
Result<std::optional<typename Rows::Output>> from_candidates(sqlite3* db, ReaderPool* pool,
                                                             const SearchQuery& query, bool by_joins,
                                                             std::int64_t messages, unsigned parts) {
  const char* candidates_sql = by_joins ? kJoinCandidates : kCandidates;
  const std::string& match = by_joins ? *query.joins : *query.trigrams;
  auto owner = [parts](std::string_view chat_id) {
    return static_cast<unsigned>(std::hash<std::string_view>{}(chat_id) % parts);
  };
  // handed[from][to]: the candidates part `from` read of the chats of part `to`.
  std::vector<std::vector<std::vector<Candidate>>> handed(parts, std::vector<std::vector<Candidate>>(parts));
  std::vector<std::vector<std::string>> titles(parts);  // chats whose title matches, by part
  std::vector<Rows> rows(parts, Rows(query.needle()));

  auto read_candidates = [&](sqlite3* c, unsigned i) -> Result<bool> {
    Statement st;
    if (auto s = prepare_search(st, c, candidates_sql,
                                {match, part_bound(messages, parts, i), part_bound(messages, parts, i + 1)});
        !s)
      return s.take_error();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      if (sqlite3_column_type(st.get(), 1) != SQLITE_TEXT) return false;
      Candidate k{std::string(column_text(st, 0)), std::string(column_text(st, 1)),
                  sqlite3_column_int64(st.get(), 2)};
      handed[i][owner(k.chat_id)].push_back(std::move(k));
    }
    if (rc != SQLITE_DONE) return step_failed(c, rc).take_error();
    if (i != 0) return true;
    if (auto s = prepare_search(st, c, kTitleMatches, {query.pattern}); !s) return s.take_error();
    while ((rc = st.step()) == SQLITE_ROW) {
      std::string id(column_text(st, 0));
      titles[owner(id)].push_back(std::move(id));
    }
    if (rc != SQLITE_DONE) return step_failed(c, rc).take_error();
    return true;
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
    if (auto s = prepare_search(matched, c, kMatchedRow, {Later{}, query.pattern}); !s) return s;
    if (auto s = prepare_search(titled, c, kTitleRow, {Later{}, query.pattern}); !s) return s;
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

  auto answered = in_two_phases(db, pool, parts, read_candidates, answer_chats);
  if (!answered) return answered.take_error();
  if (!*answered) return std::optional<typename Rows::Output>();
  return std::optional(in_list_order(rows));
}

// The path for a word that most chats hold in several messages: looking each candidate's
// chat and stamp up would cost more than walking every chat's messages newest first along
// idx_messages_chat_created, which reads only the index until a message is a candidate;
// LIKE decides there, as on the other paths. Measured at a million messages, the two cost
// the same near three candidates per chat. The candidates are read in parts by message
// rowid, the chats in parts by chat rowid.
template <class Rows>
Result<typename Rows::Output> walk_chats(sqlite3* db, ReaderPool* pool, const SearchQuery& query,
                                         std::int64_t chats, std::int64_t messages, unsigned parts) {
  std::vector<std::vector<std::int64_t>> rowids(parts);  // by message rowid range
  std::vector<Rows> rows(parts, Rows(query.needle()));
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
  auto read_candidates = [&](sqlite3* c, unsigned i) -> Result<bool> {
    Statement st;
    if (auto s = prepare_search(
            st, c, kCandidateRowids,
            {*query.trigrams, part_bound(messages, parts, i), part_bound(messages, parts, i + 1)});
        !s)
      return s.take_error();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) rowids[i].push_back(sqlite3_column_int64(st.get(), 0));
    if (rc != SQLITE_DONE) return step_failed(c, rc).take_error();
    return true;
  };
  auto answer_chats = [&](sqlite3* c, unsigned i) -> Status {
    Statement ids, walk, matched, titled;
    if (auto s = prepare_search(ids, c, kChatsInRange,
                                {part_bound(chats, parts, i), part_bound(chats, parts, i + 1)});
        !s)
      return s;
    if (auto s = prepare_search(walk, c, kNewestFirst, {Later{}}); !s) return s;
    if (auto s = prepare_search(matched, c, kMatchedRow, {Later{}, query.pattern}); !s) return s;
    if (auto s = prepare_search(titled, c, kTitleRow, {Later{}, query.pattern}); !s) return s;
    int rc;
    while ((rc = ids.step()) == SQLITE_ROW) {
      const std::string_view chat = column_text(ids, 0);
      if (auto s = rebind_key(walk, chat); !s) return s;
      bool found = false;
      while (!found && (rc = walk.step()) == SQLITE_ROW) {
        const std::int64_t rowid = sqlite3_column_int64(walk.get(), 0);
        if (is_candidate(rowid))
          if (auto s = read_row(matched, rowid, rows[i], found); !s) return s;
      }
      if (!found && rc != SQLITE_ROW && rc != SQLITE_DONE) return step_failed(c, rc);
      if (!found)
        if (auto s = read_row(titled, chat, rows[i], found); !s) return s;
    }
    if (rc != SQLITE_DONE) return step_failed(c, rc);
    return {};
  };
  auto answered = in_two_phases(db, pool, parts, read_candidates, answer_chats);
  if (!answered) return answered.take_error();
  return in_list_order(rows);
}

template <class Rows>
Result<typename Rows::Output> run_search(sqlite3* db, const Split& split, const std::string& needle) {
  const SearchQuery query = build_search_query(
      needle, static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)));
  ReadTransaction txn{db};
  exec(db, "BEGIN");
  const StoreFigures figures = read_store_figures(db, query);
  const SearchPlan plan = choose_search_plan(figures, split.parts, split.most());
  switch (plan.path) {
    case SearchPath::kScan: break;
    case SearchPath::kWalkChats:
      return walk_chats<Rows>(db, split.pool, query, figures.chats, figures.messages, plan.parts);
    case SearchPath::kTrigrams:
    case SearchPath::kJoins: {
      auto rows = from_candidates<Rows>(db, split.pool, query, plan.path == SearchPath::kJoins,
                                        figures.messages, plan.parts);
      if (!rows) return rows.take_error();
      if (*rows) return std::move(**rows);
      break;
    }
  }
  return scan<Rows>(db, split.pool, query, figures.chats,
                    scan_plan(figures.chats, split.parts, split.most()).parts);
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
  if (!lease) return err(kPrepareFailed + lease.error());
  return run_search<Rows>(lease->get(), Split{parts, readers.get()}, needle);
}

}  // namespace

constexpr std::string_view kQueryTooLong = "La búsqueda es demasiado larga";

Result<std::vector<ChatSearchResult>> search_chats(SharedDatabase& shared, const std::string& query) {
  const std::string needle = trimmed(query);
  if (auto s = check_length(needle, kMaxSearchQueryChars, kQueryTooLong); !s) return s.take_error();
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
  if (auto s = check_length(needle, kMaxSearchQueryChars, kQueryTooLong); !s) return s.take_error();
  if (needle.empty()) {
    auto all = search_chats(shared, query);
    if (!all) return all.take_error();
    return json_array_text(*all);
  }
  return search<TextRows>(shared, needle);
}

}  // namespace tesmira::db
