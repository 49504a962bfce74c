// The search's folding: what makes "parrafo", "PÁRRAFO" and "párrafo" the same text.
#include "db/search_fold.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.h"
#include "db/db.h"

namespace tesmira::db {

namespace detail {

namespace {

// The code point starting at s[i] and its length, or -1 (one byte) when the bytes there
// are not a UTF-8 sequence: overlong forms, surrogates and values past U+10FFFF included.
std::pair<std::int32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  std::int32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Code points below this are looked up directly: Latin, Greek, Cyrillic and the Latin
// letters with several marks, nearly every one a person types.
constexpr char32_t kDirect = 0x2000;

// Per code point below kDirect, 1 + its entry's place in the table, 0 when unchanged.
const std::array<std::uint16_t, kDirect>& direct_table() {
  static const auto table = [] {
    std::array<std::uint16_t, kDirect> t{};
    for (std::size_t k = 0; k < kFoldTableSize && kFoldTable[k].cp < kDirect; ++k)
      t[kFoldTable[k].cp] = static_cast<std::uint16_t>(k + 1);
    return t;
  }();
  return table;
}

const FoldEntry* entry_of(char32_t cp) {
  if (cp < kDirect) {
    const std::uint16_t k = direct_table()[cp];
    return k ? &kFoldTable[k - 1] : nullptr;
  }
  const FoldEntry* end = kFoldTable + kFoldTableSize;
  const FoldEntry* e =
      std::lower_bound(kFoldTable, end, cp, [](const FoldEntry& x, char32_t c) { return x.cp < c; });
  return e != end && e->cp == cp ? e : nullptr;
}

}  // namespace

std::size_t append_fold(std::string& out, std::string_view text, std::size_t from,
                        std::vector<FoldStart>* starts, std::size_t limit, bool lower_ascii) {
  const std::size_t base = out.size();
  std::size_t i = from;
  while (i < text.size() && out.size() - base < limit) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      // The ASCII run from i, eight bytes at a time while no byte has its high bit set.
      std::size_t j = i;
      for (std::uint64_t word; j + 8 <= text.size(); j += 8) {
        std::memcpy(&word, text.data() + j, 8);
        if (word & 0x8080808080808080ull) break;
      }
      while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
      if (starts) starts->push_back({out.size(), i, true});
      const std::size_t at = out.size();
      out.append(text.data() + i, j - i);
      if (lower_ascii)
        for (char* p = out.data() + at; p != out.data() + out.size(); ++p)
          if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
      i = j;
      continue;
    }
    if (starts) starts->push_back({out.size(), i, false});
    const auto [cp, n] = decode(text, i);
    const FoldEntry* e = cp < 0 ? nullptr : entry_of(static_cast<char32_t>(cp));
    if (e)
      out.append(e->to, e->len);
    else
      out.append(text.data() + i, n);
    i += n;
  }
  return i;
}

namespace {

// A character as SQLite's LIKE reads one: a byte and the continuation bytes after it.
std::size_t like_char_end(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i++]) >= 0xC0)
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Whether the LIKE pattern `p` ("%" any characters, "_" one) matches the start of `s`;
// both folded, so bytes compare as they are. A "%" is tried at its shortest first, and
// only the last one met is widened: every earlier choice still fits then.
bool matches_start(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, star_s = 0;
  for (;;) {
    if (pi == p.size()) return true;
    if (p[pi] == '%') {
      star = ++pi;
      star_s = si;
      continue;
    }
    if (si < s.size() && (p[pi] == '_' || p[pi] == s[si])) {
      si = p[pi] == '_' ? like_char_end(s, si) : si + 1;
      ++pi;
      continue;
    }
    if (star == std::string_view::npos || star_s >= s.size()) return false;
    star_s = like_char_end(s, star_s);
    si = star_s;
    pi = star;
  }
}

// Where the first match of `needle` starts in `text`, as a byte of `text`; the text's
// start when there is none (the caller found one by LIKE, which also sees a NUL as the
// pattern's end). A literal needle is looked for in a folding that grows until it holds
// the match; one with wildcards in the whole folding, at each character in turn.
std::size_t first_match(std::string_view text, std::string_view needle) {
  needle = needle.substr(0, needle.find('\0'));
  std::string folded;
  std::vector<FoldStart> starts;
  std::size_t found = std::string::npos;
  if (needle.find_first_of("%_") == std::string_view::npos) {
    std::size_t done = 0;
    for (std::size_t limit = std::max<std::size_t>(256, 2 * needle.size());
         found == std::string::npos && done < text.size(); limit *= 2) {
      const std::size_t from = folded.size() >= needle.size() ? folded.size() - needle.size() + 1 : 0;
      done = append_fold(folded, text, done, &starts, limit);
      found = folded.find(needle, from);
    }
  } else {
    append_fold(folded, text, 0, &starts);
    for (std::size_t j = 0; j < folded.size(); j = like_char_end(folded, j))
      if (matches_start(needle, std::string_view(folded).substr(j))) {
        found = j;
        break;
      }
  }
  if (found == std::string::npos) return 0;
  // The character whose folding holds the match's first byte: in the last piece starting
  // at or before it (a mark that folds to nothing starts where the next piece does).
  auto it = std::upper_bound(starts.begin(), starts.end(), found,
                             [](std::size_t j, const FoldStart& s) { return j < s.folded; });
  if (it == starts.begin()) return 0;
  --it;
  return it->run ? it->text + (found - it->folded) : it->text;
}

constexpr std::size_t kSnippetScalars = 140;
// Characters shown before the match, so that it is read in its context.
constexpr std::size_t kSnippetLead = 20;

}  // namespace

std::string snippet_around_match(std::string_view text, std::string_view needle) {
  const std::size_t n = count_scalars(text);
  std::size_t begin = 0, end = text.size();
  if (n > kSnippetScalars) {
    const std::size_t at = first_match(text, needle);
    const std::size_t match = count_scalars(text.substr(0, at));
    std::size_t first = std::min(match > kSnippetLead ? match - kSnippetLead : 0, n - kSnippetScalars);
    begin = scalar_prefix_bytes(text, first);
    if (first > 0) {
      // From the start of the first word that starts before the match.
      auto space = [&](std::size_t b) { return text[b] == ' ' || text[b] == '\n'; };
      std::size_t b = begin;
      while (b < at && !space(b)) ++b;
      if (b < at) {
        while (b < at && space(b)) ++b;
        begin = b;
      }
    }
    end = begin + scalar_prefix_bytes(text.substr(begin), kSnippetScalars);
  }
  std::string snippet;
  snippet.reserve(end - begin + 6);
  if (begin > 0) snippet += "\u2026";
  snippet.append(text.substr(begin, end - begin));
  for (std::size_t k = begin > 0 ? 3 : 0; k < snippet.size(); ++k)
    if (snippet[k] == '\n') snippet[k] = ' ';
  if (end < text.size()) snippet += "\u2026";
  return snippet;
}

}  // namespace detail

std::string search_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::append_fold(out, text);
  return out;
}

}  // namespace tesmira::db
