#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace tesmira {

double float_as_shortest_double(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc{}) return static_cast<double>(f);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

namespace {

// Whether any of the 8 bytes is below 0x20, a quote or a backslash. Each test is the
// classic "has a zero byte" form, exact for "any": a byte's top bit is set only when it
// matches or a borrow came from a lower byte that matches; bytes above 0x7F never match.
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

}  // namespace

void append_json_utf8(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Eight bytes at a time: escapes are rare in identifiers, stamps and prose.
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!word_needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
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

void append_json_string(std::string& out, std::string_view s) {
  if (is_valid_utf8(s)) {
    append_json_utf8(out, s);
    return;
  }
  // The library's own replacement, so that the bytes equal to_compact's.
  out += to_compact(Json(std::string(s)));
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
      case Json::parse_event_t::value: break;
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
