// JSON text written without a tree: byte for byte what the library's compact dump writes
// for the same value, invalid UTF-8 included.
#include <gtest/gtest.h>

#include <random>

#include "common/json.h"
#include "common/text.h"

namespace tesmira {
namespace {

std::string written(std::string_view s) {
  std::string out = "x";  // what is already in the buffer stays
  append_json_string(out, s);
  return out.substr(1);
}

std::string written_utf8(std::string_view s) {
  std::string out = "x";
  append_json_utf8(out, s);
  return out.substr(1);
}

TEST(JsonText, StringsAsTheDumpWritesThem) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"every ASCII byte, NUL and DEL included", every_ascii},
      {"quotes and backslashes", R"(dijo "hola" \ C:\ruta\ \"ya\")"},
      {"accents, ñ, € and an emoji", "Canción de año: 5 € \xF0\x9F\x98\x80"},
      {"U+FFFF and U+10FFFF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"U+2028 and U+2029 stay as they are",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"},
      {"lead byte without continuation", "a\xC3(b"},
      {"truncated at the end", "abcdefg\xE2\x82"},
      {"overlong two bytes", "\xC0\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"surrogate", "x\xED\xA0\x80y"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"invalid lead byte", "\xF5\x80\x80\x80"},
      {"lone continuation", "\x80"},
      {"valid, then invalid, then a control character", "\xC3\xA9\xFF\n\"fin\""},
      {"a valid byte after a broken sequence",
       "\xE2\x82"
       "a\xE2\x82\xAC"},
  };
  for (const auto& [why, s] : cases) {
    SCOPED_TRACE(why);
    EXPECT_EQ(written(s), to_compact(Json(s)));
    if (is_valid_utf8(s)) {
      EXPECT_EQ(written_utf8(s), to_compact(Json(s)));
    }
  }
}

// Random bytes, weighted towards the ones that need care.
TEST(JsonText, RandomBytesAsTheDumpWritesThem) {
  std::mt19937 gen(1234);
  const std::string tricky =
      "\"\\\n\r\t\b\f\x01\x1F\x7F\x80\xBF\xC2\xC3\xA9\xE0\xE2\x82\xAC\xED\xA0\xF0\x9F\x98\xF4\x8F\x90\xF5"
      "\xFF";
  for (int n = 0; n < 5000; ++n) {
    std::string s(std::uniform_int_distribution<int>(0, 24)(gen), ' ');
    for (char& c : s) {
      const int pick = std::uniform_int_distribution<int>(0, 3)(gen);
      c = pick == 0   ? static_cast<char>(std::uniform_int_distribution<int>(0, 255)(gen))
          : pick == 1 ? static_cast<char>(std::uniform_int_distribution<int>('a', 'z')(gen))
                      : tricky[std::uniform_int_distribution<std::size_t>(0, tricky.size() - 1)(gen)];
    }
    ASSERT_EQ(written(s), to_compact(Json(s))) << ::testing::PrintToString(s);
  }
}

// Valid text of every kind of scalar, the escaped ones next to multi-byte ones, at every
// position of an eight-byte word.
TEST(JsonText, RandomValidTextAsTheDumpWritesIt) {
  std::mt19937 gen(99);
  const std::vector<std::string> scalars = {
      "\"",     "\\",           "\n", std::string(1, '\0'), "\x1f", "\x7f", "a", "Z", " ", "é", "ñ", "€",
      "\u2028", "\xEF\xBF\xBF", "😀",  "\xF4\x8F\xBF\xBF"};
  for (int n = 0; n < 5000; ++n) {
    std::string s;
    for (int k = std::uniform_int_distribution<int>(0, 30)(gen); k > 0; --k)
      s += scalars[std::uniform_int_distribution<std::size_t>(0, scalars.size() - 1)(gen)];
    ASSERT_TRUE(is_valid_utf8(s));
    ASSERT_EQ(written_utf8(s), to_compact(Json(s))) << ::testing::PrintToString(s);
    ASSERT_EQ(written(s), to_compact(Json(s))) << ::testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace tesmira
