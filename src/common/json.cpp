#include "common/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

namespace tesmira {

double float_as_shortest_double(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc{}) return static_cast<double>(f);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

namespace {

// 0: copied as it is; 1: escaped; 2: first byte of a multi-byte sequence.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when it is not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c = b(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF)
    return cont(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(i + 2) ? 3 : 0;
  if (c >= 0xF0 && c <= 0xF4)
    return cont(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// Whether any of the 8 bytes is above 0x7F, below 0x20, a quote or a backslash. With
// every byte below 0x80, a byte's top bit after the subtractions is set exactly when it
// matches or a borrow came from a lower byte that matches, so "any" is exact.
bool word_needs_look(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  if (w & highs) return true;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  return ((w - ones * 0x20) | (quote - ones) | (backslash - ones)) & highs;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Eight plain bytes at a time: most of a listing is identifiers and timestamps.
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!word_needs_look(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char kind = kByteClass[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      const std::size_t n = sequence_length(s, i);
      if (n == 0) {
        // Rare (texts of the store are checked when read): the library's own
        // replacement, so that the bytes equal to_compact's.
        out.resize(start);
        out += to_compact(Json(std::string(s)));
        return;
      }
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

void append_json_number(std::string& out, double v) { out += Json(v).dump(); }

}  // namespace tesmira

namespace tesmira {

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string json_too_deep_text() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

Result<Json> parse_json(std::string_view text) {
  if (!json_depth_within(text)) return err(json_too_deep_text());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return err(e.what());
  }
}

Result<CheckedJson> parse_json_checked(std::string_view text) {
  if (!json_depth_within(text)) return err(json_too_deep_text());
  struct Frame {
    bool is_object;
    std::vector<std::string> keys;
  };
  std::vector<Frame> stack;
  std::vector<std::string> path;  // key under which each open container sits
  std::string pending_key;
  std::optional<std::string> duplicate;

  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        path.push_back(stack.empty() ? std::string() : pending_key);
        stack.push_back(Frame{ev == Json::parse_event_t::object_start, {}});
        pending_key.clear();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        if (!path.empty()) path.pop_back();
        pending_key.clear();
        break;
      case Json::parse_event_t::key: {
        pending_key = parsed.get<std::string>();
        auto& keys = stack.back().keys;
        if (!duplicate && std::find(keys.begin(), keys.end(), pending_key) != keys.end()) {
          std::string p;
          for (std::size_t i = 1; i < path.size(); ++i) p += path[i] + "/";
          duplicate = p + pending_key;
        }
        keys.push_back(pending_key);
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    CheckedJson out;
    out.value = Json::parse(text.begin(), text.end(), cb);
    out.duplicate_key_path = duplicate;
    return out;
  } catch (const Json::exception& e) {
    return err(e.what());
  }
}

}  // namespace tesmira
