// Server error bodies decoded in the charset their Content-Type names.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace tesmira {
namespace {

using namespace std::string_literals;

TEST(ContentTypeCharset, FindsTheParameter) {
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  };
  const std::vector<Case> cases = {
      {"text/plain", std::nullopt},
      {"", std::nullopt},
      {"text/plain; charset=UTF-16", "UTF-16"},
      {"text/plain;charset=utf-8", "utf-8"},
      {"text/plain; CharSet = \"windows-1252\" ; format=flowed", "windows-1252"},
      {"text/plain; format=flowed; charset=iso-8859-15", "iso-8859-15"},
      {"text/plain; name=\"a;charset=koi8-r\"; charset=utf-16le", "utf-16le"},
      {"text/plain; xcharset=koi8-r", std::nullopt},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=latin1; charset=utf-16", "latin1"},
      {"text/plain; ; charset", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(content_type_charset(c.content_type), c.charset);
  }
}

TEST(DecodeBodyText, FollowsTheCharsetAndTheWebsRules) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  const std::string cafe_le = "c\0a\0f\0\xE9\0"s;
  const std::string cafe_be = "\0c\0a\0f\0\xE9"s;
  const std::vector<Case> cases = {
      {"no charset: UTF-8", "text/plain", "caf\xC3\xA9", "café"},
      {"no content type at all", "", "caf\xC3\xA9", "café"},
      {"UTF-8 keeps replacing invalid sequences", "text/plain; charset=utf-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"no charset keeps replacing too", "text/plain", "a\xC3", "a\xEF\xBF\xBD"},
      {"utf8 spelled without a dash", "text/plain; charset=UTF8", "caf\xC3\xA9", "café"},
      {"UTF-16 without a mark is little-endian", "text/plain; charset=utf-16", cafe_le, "café"},
      {"quoted, upper case, parameters around", "text/plain; format=x; charset=\"UTF-16\"; q=1", cafe_le,
       "café"},
      {"UTF-16 with a little-endian mark", "text/plain; charset=utf-16", "\xFF\xFE" + cafe_le, "café"},
      {"UTF-16 with a big-endian mark", "text/plain; charset=utf-16", "\xFE\xFF" + cafe_be, "café"},
      {"UTF-16BE named", "text/plain; charset=UTF-16BE", cafe_be, "café"},
      {"UTF-16LE named", "application/json;charset=utf-16le", cafe_le, "café"},
      {"the mark wins over the label", "text/plain; charset=utf-16be", "\xFF\xFE" + cafe_le, "café"},
      {"a UTF-16 mark without a label", "text/plain", "\xFE\xFF" + cafe_be, "café"},
      {"a UTF-8 mark wins over latin-1", "text/plain; charset=iso-8859-1",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "café"},
      {"latin-1", "text/plain; charset=ISO-8859-1", "caf\xE9", "café"},
      {"windows-1252 euro sign", "text/plain; charset=windows-1252", "5 \x80", "5 €"},
      {"ISO-8859-15 euro sign", "text/plain; charset=iso-8859-15", "5 \xA4", "5 €"},
      {"KOI8-R", "text/plain; charset=koi8-r", "\xD0\xD2\xC9\xD7\xC5\xD4", "привет"},
      {"Shift_JIS", "text/plain; charset=Shift_JIS", "\x83\x65\x83\x58\x83\x67", "テスト"},
      {"an unknown charset", "text/plain; charset=x-no-such-charset", "fallo", ""},
      {"a name with options for iconv", "text/plain; charset=\"utf-16//IGNORE\"", cafe_le, ""},
      {"a name with a comma", "text/plain; charset=\"latin1,TRANSLIT\"", "fallo", ""},
      {"bytes that do not decode", "text/plain; charset=utf-16le", "\x00\xD8"s + "a\0"s, ""},
      {"a truncated sequence", "text/plain; charset=utf-16le", "a\0b"s, ""},
      {"ASCII with a byte above 127", "text/plain; charset=us-ascii", "caf\xE9", ""},
      {"an empty body", "text/plain; charset=utf-16", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text);
  }
}

}  // namespace
}  // namespace tesmira
