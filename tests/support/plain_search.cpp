/*
 * Runs the chat search as one SQL statement over every message and turns each row into a PlainHit.
 * The query text is trimmed, folded and wrapped in "%", and SQL compares it with titles and
 * messages folded by plain_fold, which therefore has to be registered on the connection before the
 * statement is prepared. A matched message then goes through snippet, which asks match_start where
 * the match lies in the unfolded text and cuts around it. The same connection serves the outer
 * statement and the small LIKE queries made while its rows are being read.
 */
#include "support/plain_search.h"

#include <algorithm>

#include "common/text.h"
#include "db/db.h"

namespace tesmira::testing {

namespace {

// Every chat joined to every message through the folding, registered on the connection
// as plain_fold.
constexpr const char* kPlainSearch = R"sql(
SELECT id, title, updated_at, is_pinned, matched
  FROM (SELECT DISTINCT c.id, c.title, c.folder_id, c.is_pinned, c.model_id, c.created_at, c.updated_at,
               (SELECT m.content FROM messages m WHERE m.chat_id = c.id AND plain_fold(m.content) LIKE ?1
                 ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1) AS matched
          FROM chats c LEFT JOIN messages m2 ON m2.chat_id = c.id
         WHERE plain_fold(c.title) LIKE ?1 OR plain_fold(m2.content) LIKE ?1
         ORDER BY c.is_pinned DESC, c.updated_at DESC)
)sql";

std::string column(sqlite3_stmt* st, int col) {
  // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8 form;
  // NULL comes back as an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
}

void register_fold(sqlite3* db) {
  sqlite3_create_function_v2(
      db, "plain_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
      [](sqlite3_context* ctx, int, sqlite3_value** args) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
        // NULL folds like empty text, as for the message column of a chat that has no messages.
        const std::string f = db::search_fold(
            p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(args[0]))) : "");
        // SQLite must copy the bytes, because `f` is destroyed when the callback returns.
        sqlite3_result_text(ctx, f.data(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
      },
      nullptr, nullptr, nullptr);
}

// SQLite's LIKE, asked one pair at a time.
bool like(sqlite3* db, const std::string& text, const std::string& pattern) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT ?1 LIKE ?2", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  const bool yes = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
  sqlite3_finalize(st);
  return yes;
}

// The byte of `text` where the character starts whose folding holds the first byte of
// the first match of `needle` (folded) in the folding of `text`.
std::size_t match_start(sqlite3* db, const std::string& text, const std::string& needle) {
  const std::string folded = db::search_fold(text);
  std::size_t at = 0;
  // "%" and "_" typed in the query act as LIKE wildcards, so a byte search would miss such
  // matches. The other branch tries LIKE at each character start, with "%" only at the end to
  // anchor the match there.
  if (needle.find_first_of("%_") == std::string::npos) {
    at = folded.find(needle);
  } else {
    for (at = 0; at < folded.size(); ++at)
      if ((static_cast<unsigned char>(folded[at]) & 0xC0) != 0x80 &&
          like(db, folded.substr(at), needle + "%"))
        break;
  }
  // Folding can change a character's byte length, so offsets are mapped by adding up folded sizes.
  // If a two-byte first character folds to one byte and the match is at folded offset 1, `seen`
  // goes 1, 2 and the answer is byte 2.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    seen += db::search_fold(text.substr(i, next - i)).size();
    if (seen > at) return i;
    i = next;
  }
  return 0;
}

// 140 characters from 20 before the match (or the last 140), from the first word that
// starts in those 20 when one does (after a run of spaces and line feeds); line feeds as spaces, "…" for what
// is left out.
std::string snippet(sqlite3* db, const std::string& text, const std::string& needle) {
  std::string cut = text;
  bool before = false, after = false;
  const std::size_t n = count_scalars(text);
  if (n > 140) {
    const std::size_t at = match_start(db, text, needle);
    const std::size_t match = count_scalars(text.substr(0, at));
    // Counted in characters: with n = 300, a match at 100 starts the cut at 80, while one at 290
    // gives 270, pulled back to 160.
    std::size_t first = match > 20 ? match - 20 : 0;
    if (first > n - 140) first = n - 140;
    std::size_t begin = scalar_prefix_bytes(text, first);
    if (first > 0) {
      const std::size_t space = text.find_first_of(" \n", begin);
      // When no space is found, npos fails this test too. The min keeps the cut from starting past
      // the match.
      if (space < at) begin = std::min(text.find_first_not_of(" \n", space), at);
    }
    const std::size_t end = begin + scalar_prefix_bytes(text.substr(begin), 140);
    cut = text.substr(begin, end - begin);
    before = begin > 0;
    after = end < text.size();
  }
  cut = replace_all(cut, "\n", " ");
  return (before ? "\u2026" : "") + cut + (after ? "\u2026" : "");
}

}  // namespace

Result<std::vector<PlainHit>> plain_search(sqlite3* db, std::string_view query) {
  register_fold(db);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kPlainSearch, -1, &st, nullptr) != SQLITE_OK)
    return err(std::string("plain search: ") + sqlite3_errmsg(db));
  const std::string needle = db::search_fold(trim(query));
  const std::string pattern = "%" + needle + "%";
  sqlite3_bind_text(st, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  std::vector<PlainHit> hits;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    PlainHit h{column(st, 0), column(st, 1), column(st, 2), sqlite3_column_int(st, 3) != 0, std::nullopt};
    // NULL means that only the title matched, so the hit carries no snippet.
    if (sqlite3_column_type(st, 4) != SQLITE_NULL) h.snippet = snippet(db, column(st, 4), needle);
    hits.push_back(std::move(h));
  }
  // Copied before finalizing, since later calls on the connection may overwrite SQLite's message.
  const std::string error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return err("plain search: " + error);
  return hits;
}

}  // namespace tesmira::testing
