// UTF-8 text helpers with Unicode's notion of white space and scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmira {

// Valid UTF-8, each invalid sequence replaced by U+FFFD (maximal subparts, as WHATWG).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The charset parameter of a Content-Type value (first one wins; quotes and escapes
// removed, case kept); nullopt when none is named.
std::optional<std::string> content_type_charset(std::string_view content_type);

// A response body as UTF-8 text, in the charset its Content-Type names. Browsers' rules
// where iconv's differ: a byte-order mark wins over the label, and UTF-16 without one is
// little-endian. No charset, or any UTF-8 label: invalid sequences replaced (utf8_lossy).
// A charset iconv does not know, a name that iconv would read as options ('/' or ','),
// or bytes that do not decode give "".
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Leading and trailing Unicode white space removed; the input must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// Words separated by runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s);

// Number of Unicode scalar values.
std::size_t count_scalars(std::string_view s);
// Byte length of the first n scalar values (all of s when shorter).
std::size_t scalar_prefix_bytes(std::string_view s, std::size_t n);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
std::string to_ascii_lower(std::string_view s);
// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Every byte but ASCII letters, digits and those in `plain` as %XX.
std::string percent_encoded(std::string_view text, std::string_view plain);
// The file:// address of an absolute path, every byte but unreserved ones and '/' escaped,
// so that an opener can never read it as another kind of address or as an option.
std::string file_url(std::string_view absolute_path);
std::string to_ascii_upper(std::string_view s);

// Compares two secrets in a time that depends on their length only, not on where they
// first differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tesmira
