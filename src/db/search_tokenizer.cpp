// The tokenizer of the search index: FTS5's trigrams, and for every space the three
// characters on either side of it (a "join"). Trigrams of common words are in nearly
// every message, so a query of two common words side by side ("año para") selected most
// of the store; the join "año par" is in few messages. Positions (detail=full) would
// have done the same at five times the index's size.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>

#include "db/internal.h"

namespace tesmira::db::detail {

namespace {

// One character as LIKE reads it (SQLite's sqlite3Utf8Read): malformed sequences give
// the values LIKE compares, so that a text LIKE matches holds the query's joins. Stops
// at `end` where LIKE stops at the text's terminating NUL, which only drops joins LIKE
// cannot match.
std::uint32_t read_char(const unsigned char*& p, const unsigned char* end) {
  static constexpr unsigned char kLead[] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  std::uint32_t c = *p++;
  if (c < 0xC0) return c;
  c = kLead[c - 0xC0];
  while (p < end && (*p & 0xC0) == 0x80) c = (c << 6) + (0x3F & *p++);
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}

// LIKE folds ASCII letters only, and so does a join: two characters LIKE takes as equal
// give the same bytes.
void append_folded(std::string& out, std::uint32_t c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Beyond U+10FFFF only a malformed text reaches here; no query holds such a value.
    out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr int kJoinChars = 2 * kJoinSide + 1;

using Emit = int (*)(void*, int, const char*, int, int, int);

// Every join of the text, in order: the character windows whose middle one is a space.
int emit_joins(void* ctx, const char* text, int n, Emit emit) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text);
  const auto* end = begin + n;
  std::array<std::uint32_t, kJoinChars> window{};
  std::array<int, kJoinChars + 1> offset{};  // byte offset of each character, and the end
  int filled = 0;
  std::string token;
  for (const unsigned char* p = begin; p < end && *p;) {
    const int at = static_cast<int>(p - begin);
    const std::uint32_t c = read_char(p, end);
    if (filled == kJoinChars) {
      for (int i = 1; i < kJoinChars; ++i) {
        window[i - 1] = window[i];
        offset[i - 1] = offset[i];
      }
      --filled;
    }
    window[filled] = c;
    offset[filled] = at;
    ++filled;
    if (filled < kJoinChars || window[kJoinSide] != ' ') continue;
    token.clear();
    for (std::uint32_t w : window) append_folded(token, w);
    if (int rc = emit(ctx, 0, token.data(), static_cast<int>(token.size()), offset[0],
                      static_cast<int>(p - begin));
        rc != SQLITE_OK)
      return rc;
  }
  return SQLITE_OK;
}

// A query string that is one join, as index_query writes them: one token, folded.
bool emit_if_join(void* ctx, const char* text, int n, Emit emit, int& rc) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + n;
  std::array<std::uint32_t, kJoinChars> chars{};
  int count = 0;
  while (p < end) {
    if (count == kJoinChars) return false;
    chars[count++] = read_char(p, end);
  }
  if (count != kJoinChars || chars[kJoinSide] != ' ') return false;
  std::string token;
  for (std::uint32_t c : chars) append_folded(token, c);
  rc = emit(ctx, 0, token.data(), static_cast<int>(token.size()), 0, n);
  return true;
}

struct JoinTokenizer {
  fts5_tokenizer trigram;
  Fts5Tokenizer* inner = nullptr;
};

int create(void* api_ptr, const char** args, int n_args, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(api_ptr);
  void* trigram_ctx = nullptr;
  auto tok = new JoinTokenizer;
  int rc = api->xFindTokenizer(api, "trigram", &trigram_ctx, &tok->trigram);
  if (rc == SQLITE_OK) rc = tok->trigram.xCreate(trigram_ctx, args, n_args, &tok->inner);
  if (rc != SQLITE_OK) {
    delete tok;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(tok);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* t) {
  auto* tok = reinterpret_cast<JoinTokenizer*>(t);
  tok->trigram.xDelete(tok->inner);
  delete tok;
}

int tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n, Emit emit) {
  auto* tok = reinterpret_cast<JoinTokenizer*>(t);
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  if (int rc = SQLITE_OK; query && emit_if_join(ctx, text, n, emit, rc)) return rc;
  if (int rc = tok->trigram.xTokenize(tok->inner, ctx, flags, text, n, emit); rc != SQLITE_OK) return rc;
  return query ? SQLITE_OK : emit_joins(ctx, text, n, emit);
}

// Registers the tokenizer on each connection as it opens.
int register_on(sqlite3* db, char**, const sqlite3_api_routines*) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return SQLITE_OK;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  // Without FTS5 the versioned step that needs it fails and the store keeps the scan.
  if (!api) return SQLITE_OK;
  fts5_tokenizer tokenizer{create, destroy, tokenize};
  api->xCreateTokenizer(api, kSearchTokenizer, api, &tokenizer, nullptr);
  return SQLITE_OK;
}

}  // namespace

void register_search_tokenizer() {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_on));
}

}  // namespace tesmira::db::detail
