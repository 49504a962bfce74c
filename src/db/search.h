// Private to the db module: how a search goes from its text to a path. The query and the
// plan's choice are pure, so that tests call them directly.
//
//   search_query.cpp  what a search text asks: the LIKE pattern and the index queries
//   search_plan.cpp   which path reads it, from the store's figures
//   search_read.cpp   the read paths and search_chats
//   search_index.cpp  the background build of the indexes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "db/sqlite_util.h"

namespace tesmira::db::detail {

// What a trimmed, non-blank search text asks, built without a connection. Every path
// decides by `pattern` with LIKE; the index queries only narrow which rows are read, so
// each must select every row LIKE can match.
struct SearchQuery {
  std::string pattern;  // "%" + folded text + "%"
  std::string_view needle() const { return std::string_view(pattern).substr(1, pattern.size() - 2); }
  // FTS5 query of the trigram indexes: the trigrams of the literal pieces (between "%"
  // and "_"), all required. nullopt when no piece has three characters, the text is not
  // UTF-8 or the pattern is beyond SQLite's LIKE limit (the scan's LIKE reports it).
  std::optional<std::string> trigrams;
  // FTS5 query of the joins index: the terms of the spaces inside the literal pieces.
  // nullopt without trigrams or without a space that reaches four characters.
  std::optional<std::string> joins;
  bool operator==(const SearchQuery&) const = default;
};
SearchQuery build_search_query(std::string_view text, std::size_t like_limit);

// The ways a search can read the store; each gives the same answer, at its own cost.
enum class SearchPath {
  kScan,       // every chat, its messages newest first until one matches LIKE
  kTrigrams,   // the trigram index's candidates, tried newest first per chat
  kJoins,      // the joins index's candidates (a query with a space), likewise
  kWalkChats,  // the trigram candidates' rowids; every chat walked newest first to one
};

struct SearchPlan {
  SearchPath path;
  unsigned parts;  // read side by side on this many connections
  bool operator==(const SearchPlan&) const = default;
};

// What the plan is chosen from, read in the search's own transaction.
struct StoreFigures {
  std::int64_t chats = 0, messages = 0;  // the largest rowids
  // Estimated candidates of the index the query can use; negative when none can be
  // used (no index query, the index not complete, its count failed).
  double candidates = -1;
  bool by_joins = false;  // the candidates are the joins index's
};

// `most`: the connections a search may read on side by side.
SearchPlan choose_search_plan(const StoreFigures& figures, const SearchParts& parts, unsigned most);
// The scan's plan, also where an index path gives the answer back to it.
SearchPlan scan_plan(std::int64_t chats, const SearchParts& parts, unsigned most);
StoreFigures read_store_figures(sqlite3* db, const SearchQuery& query);

}  // namespace tesmira::db::detail
