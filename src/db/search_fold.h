// Private to the db module: the search's folding of text, as a table of the code points
// it changes and the pass that applies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesmira::db::detail {

// A code point and its folding in UTF-8 (`len` bytes; none for a dropped mark).
struct FoldEntry {
  char32_t cp;
  std::uint8_t len;
  char to[5];
};
// Every non-ASCII code point the folding changes, in code point order
// (search_fold_table.cpp, written by tools/search-fold/generate.py).
extern const FoldEntry kFoldTable[];
extern const std::size_t kFoldTableSize;

// Where a character's folding starts in the folded text, and the character in the text.
struct FoldStart {
  std::size_t folded, text;
};

// Appends to `out` the folding of `text` from byte `from` until `text` ends or `out` has
// grown by `limit` bytes or more (at a character's end); answers where it stopped. When
// `starts` is given, it gets one entry per character folded. Bytes that are not UTF-8 are
// kept, each a character of its own.
std::size_t append_fold(std::string& out, std::string_view text, std::size_t from = 0,
                        std::vector<FoldStart>* starts = nullptr, std::size_t limit = SIZE_MAX);

// The folding as SQLite's LIKE and the trigram tokenizer need it, appended to `out`:
// ASCII as it is (both fold its letters themselves), copied in runs, the rest folded. The
// scan folds every message it reads, nearly all of it ASCII.
void append_fold_for_like(std::string& out, std::string_view text);

// The snippet of a matched text: all of it when it has at most 140 characters, else 140
// of them from a little before the first match of the folded query `needle` (at the
// start of a word when one starts there), "…" before and after where text was left out;
// line feeds as spaces.
std::string snippet_around_match(std::string_view text, std::string_view needle);

}  // namespace tesmira::db::detail
