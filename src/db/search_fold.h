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

// Where a piece of the text starts in the folded text and in the text: a character that
// is not ASCII, or a run of ASCII (`run`), which folds byte for byte.
struct FoldStart {
  std::size_t folded, text;
  bool run;
};

// Appends to `out` the folding of `text` from byte `from` until `text` ends or `out` has
// grown by `limit` bytes or more; answers where it stopped. When `starts` is given, it
// gets one entry per piece folded. Bytes that are not UTF-8 are kept, each a character of
// its own. `lower_ascii` false keeps ASCII's case, as SQLite's LIKE and the trigram
// tokenizer fold it themselves (the scan folds every message it reads, nearly all of it
// ASCII).
std::size_t append_fold(std::string& out, std::string_view text, std::size_t from = 0,
                        std::vector<FoldStart>* starts = nullptr, std::size_t limit = SIZE_MAX,
                        bool lower_ascii = true);

// The snippet of a matched text: all of it when it has at most 140 characters, else 140
// of them from a little before the first match of the folded query `needle` (at the
// start of a word when one starts there), "…" before and after where text was left out;
// line feeds as spaces.
std::string snippet_around_match(std::string_view text, std::string_view needle);

}  // namespace tesmira::db::detail
