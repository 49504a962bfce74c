#include "common/text.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tesmira {
namespace {

// Decodes one scalar at s[i]. Answers its length (0 for an invalid start) and sets cp;
// `bad` receives the length of the maximal invalid subpart when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      bad = k;
      return 0;
    }
    v = (v << 6) | (t & 0x3F);
  }
  cp = v;
  return len;
}

// Decodes the scalar that ends at s[end-1] (s must be valid UTF-8).
std::size_t last_scalar(std::string_view s, std::size_t end, char32_t& cp) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t bad;
  const std::size_t n = decode(s, start, cp, bad);
  if (n == 0 || start + n != end) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode(bytes, i, cp, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

// Word-at-a-time over ASCII runs: every text read from the store and every text of an
// answer goes through here, so the plain scalar decoder was a large part of a listing's time.
bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && s[k] >= lo && s[k] <= hi;
  };
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      const std::uint64_t high = w & 0x8080808080808080ULL;
      if (high) {
        // Straight to the first byte of the next multi-byte sequence.
        if constexpr (std::endian::native == std::endian::little)
          i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    char32_t cp;
    const std::size_t n = last_scalar(s, end, cp);
    if (!is_unicode_space(cp)) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode(s, i, cp, bad);
    if (!n || !is_unicode_space(cp)) break;
    i += n;
  }
  return trim_end(s.substr(i));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode(s, i, cp, bad);
    const bool space = n && is_unicode_space(cp);
    if (!n) n = bad;
    if (space) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t scalar_prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_utf8_label(const std::string& lower) {
  return lower == "utf-8" || lower == "utf8" || lower == "unicode-1-1-utf-8" || lower == "unicode11utf8" ||
         lower == "unicode20utf8" || lower == "x-unicode20utf8";
}

// Converts all of `bytes` from `charset` to UTF-8; nullopt when iconv does not know the
// charset or the bytes do not decode (an invalid or a truncated sequence).
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  bool ok = true;
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t out_left = out.size() - used;
    // After the input, a call without it writes what a stateful decoder still holds.
    const std::size_t r =
        flushing ? iconv(cd, nullptr, nullptr, &dst, &out_left) : iconv(cd, &in, &in_left, &dst, &out_left);
    used = out.size() - out_left;
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      ok = false;  // EILSEQ or EINVAL: an invalid or a truncated sequence
      break;
    }
    if (flushing) break;
    flushing = true;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t i = content_type.find(';');
  while (i != std::string_view::npos && i < content_type.size()) {
    ++i;  // past ';'
    const std::size_t eq = content_type.find_first_of("=;", i);
    if (eq == std::string_view::npos || content_type[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string name = to_ascii_lower(trim_http(content_type.substr(i, eq - i)));
    std::string value;
    std::size_t j = eq + 1;
    while (j < content_type.size() && is_http_space(content_type[j])) ++j;
    if (j < content_type.size() && content_type[j] == '"') {
      for (++j; j < content_type.size() && content_type[j] != '"'; ++j) {
        if (content_type[j] == '\\' && j + 1 < content_type.size()) ++j;
        value += content_type[j];
      }
      i = content_type.find(';', j);
    } else {
      i = content_type.find(';', j);
      value = std::string(trim_http(content_type.substr(j, i == std::string_view::npos ? i : i - j)));
    }
    if (name == "charset") return value;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  // The byte-order mark first: it wins over the label.
  const auto has = [&](std::string_view bom) { return starts_with(bytes, bom); };
  if (has("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (has("\xFF\xFE")) return iconv_to_utf8(bytes.substr(2), "UTF-16LE").value_or("");
  if (has("\xFE\xFF")) return iconv_to_utf8(bytes.substr(2), "UTF-16BE").value_or("");

  const std::string label(trim_http(content_type_charset(content_type).value_or("")));
  if (label.empty()) return utf8_lossy(bytes);
  const std::string lower = to_ascii_lower(label);
  if (is_utf8_label(lower)) return utf8_lossy(bytes);
  for (unsigned char c : label)
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == ',') return {};
  // iconv reads a UTF-16 without a byte-order mark in its own default order; browsers
  // read it little-endian.
  const std::string name = lower == "utf-16" || lower == "utf16" ? "UTF-16LE" : label;
  return iconv_to_utf8(bytes, name).value_or("");
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string percent_encoded(std::string_view text, std::string_view plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      (c != 0 && plain.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string file_url(std::string_view absolute_path) {
  return "file://" + percent_encoded(absolute_path, "-._~/");
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tesmira
