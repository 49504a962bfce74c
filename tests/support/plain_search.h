// The chat search as its rule reads, in one plain statement, for tests and benchmarks to
// compare the store's search with: same rows, same order, same snippets.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tesmira::testing {

struct PlainHit {
  std::string chat_id, title, updated_at;
  bool pinned = false;
  std::optional<std::string> snippet;
};

// Every chat joined to every message, compared through the store's folding (search_fold)
// with SQLite's LIKE, duplicates removed, in list order, each chat's newest matching
// message cut to its snippet around the first match; `query` trimmed as the store trims
// it.
Result<std::vector<PlainHit>> plain_search(sqlite3* db, std::string_view query);

}  // namespace tesmira::testing
