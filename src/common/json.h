// JSON at the edges: records keep their key order, output is compact UTF-8.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tesmira {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
inline std::string to_compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Pretty text with two-space indentation, no final newline.
inline std::string to_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// A 32-bit float as the JSON number of its shortest decimal text (0.7f -> 0.7).
double float_as_shortest_double(float f);

// Appends s as a JSON string literal, byte for byte as to_compact writes it (invalid UTF-8
// replaced as it replaces it).
void append_json_string(std::string& out, std::string_view s);
// The same for text already known to be valid UTF-8 (read through a strict reader), which
// is then not checked again.
void append_json_utf8(std::string& out, std::string_view s);
// Appends a number as to_compact writes a double.
void append_json_number(std::string& out, double v);

// The value, or null when there is none.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// x to one decimal, halves away from zero.
inline double round1(double x) { return std::round(x * 10.0) / 10.0; }

}  // namespace tesmira

namespace tesmira {

// Parsed JSON that remembers the first key given twice in any object, as a path of keys
// ("newSettings/temperature"); nlohmann alone would keep the last silently.
struct CheckedJson {
  Json value;
  std::optional<std::string> duplicate_key_path;
};

// Arrays and objects nested deeper than this are refused before any parsing: far above
// any real document, and a text of millions of '[' then costs little more than its bytes
// (the parser would build a node per level).
inline constexpr std::size_t kMaxJsonDepth = 128;
// Whether the text's arrays and objects nest at most `limit` deep (brackets inside strings
// do not count). One pass, no allocation.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);
// The text given when the depth is over the limit.
std::string json_too_deep_text();

// JSON read from outside: depth bounded first. Error text is the parser's own.
Result<Json> parse_json(std::string_view text);

// Depth bounded as parse_json. Error text is the parser's own.
Result<CheckedJson> parse_json_checked(std::string_view text);

}  // namespace tesmira
