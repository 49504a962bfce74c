// What a search text asks: the LIKE pattern every path decides by, and the queries of the
// trigram and joins indexes that narrow the rows it reads. No connection here. All three
// come from the folded text (search_fold), as the indexes hold folded texts: an index
// query must select every row the pattern can match, and the joins index's terms
// (search_join_terms) are written by the same rule as a query's.
#include <algorithm>
#include <string>

#include "db/internal.h"
#include "db/search.h"

namespace tesmira::db {

using namespace detail;

namespace {

// Any subset of the trigrams still selects every matching row; a bounded number keeps a
// long query cheap to evaluate.
constexpr std::size_t kMaxTrigrams = 24;

// Up to three characters each side of a join.
constexpr std::size_t kJoinReach = 3;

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

// The joins index's term of the space chars[k], appended to `out`: its neighbours taken
// outward in turn (before, after, second before, second after, ...) until a side runs
// out, ASCII letters folded as LIKE folds them, in hex so that the ascii tokenizer keeps
// every byte. Answers how many it took. A query that reaches fewer characters than a text
// gives a prefix of the text's term.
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

// The trigram query: the trigrams of the literal pieces (three scalar values or more),
// each as an FTS5 string, all required; nullopt when no piece is long enough.
std::optional<std::string> trigram_query(const std::vector<std::vector<std::string_view>>& pieces) {
  std::vector<std::string_view> grams;
  for (const auto& chars : pieces) {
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

// The joins query: each space inside a literal piece gives its term, exact when it
// reaches three characters each side, else as a prefix; only terms of four characters or
// more narrow enough to pay, and the three longest are required.
std::optional<std::string> joins_query(const std::vector<std::vector<std::string_view>>& pieces) {
  struct Term {
    std::size_t reach;
    std::string hex;
  };
  std::vector<Term> terms;
  for (const auto& chars : pieces)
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

}  // namespace

namespace detail {

// The pattern is the folded text; the index queries come from its literal pieces, as the
// indexes hold folded texts.
SearchQuery build_search_query(std::string_view text, std::size_t like_limit) {
  SearchQuery q;
  const std::string folded = search_fold(text);
  q.pattern = "%" + folded + "%";
  if (q.pattern.size() > like_limit) return q;
  const auto pieces = literal_pieces(folded);
  if (!pieces) return q;
  q.trigrams = trigram_query(*pieces);
  if (q.trigrams) q.joins = joins_query(*pieces);
  return q;
}

}  // namespace detail

std::string search_join_terms(std::string_view text) {
  const std::string folded = search_fold(text);
  const auto chars = chars_of(folded);
  std::string terms;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    if (chars[k] != " ") continue;
    if (!terms.empty()) terms += ' ';
    if (append_join_term(terms, chars, k) == 0 && !terms.empty()) terms.pop_back();
  }
  return terms;
}

}  // namespace tesmira::db
