#include "support/plain_search.h"

#include "common/text.h"

namespace tesmira::testing {

namespace {

// length and substr count characters, as the snippet does.
constexpr const char* kPlainSearch = R"sql(
SELECT id, title, updated_at, is_pinned,
       CASE WHEN matched IS NULL THEN NULL
            WHEN length(replace(matched, char(10), ' ')) <= 140 THEN replace(matched, char(10), ' ')
            ELSE substr(replace(matched, char(10), ' '), 1, 140) || '…' END
  FROM (SELECT DISTINCT c.id, c.title, c.folder_id, c.is_pinned, c.model_id, c.created_at, c.updated_at,
               (SELECT m.content FROM messages m WHERE m.chat_id = c.id AND m.content LIKE ?1
                 ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1) AS matched
          FROM chats c LEFT JOIN messages m2 ON m2.chat_id = c.id
         WHERE c.title LIKE ?1 OR m2.content LIKE ?1
         ORDER BY c.is_pinned DESC, c.updated_at DESC)
)sql";

std::string column(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
}

}  // namespace

Result<std::vector<PlainHit>> plain_search(sqlite3* db, std::string_view query) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kPlainSearch, -1, &st, nullptr) != SQLITE_OK)
    return err(std::string("plain search: ") + sqlite3_errmsg(db));
  const std::string pattern = "%" + std::string(trim(query)) + "%";
  sqlite3_bind_text(st, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  std::vector<PlainHit> hits;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    PlainHit h{column(st, 0), column(st, 1), column(st, 2), sqlite3_column_int(st, 3) != 0, std::nullopt};
    if (sqlite3_column_type(st, 4) != SQLITE_NULL) h.snippet = column(st, 4);
    hits.push_back(std::move(h));
  }
  const std::string error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return err("plain search: " + error);
  return hits;
}

}  // namespace tesmira::testing
