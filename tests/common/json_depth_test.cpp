// The nesting bound on JSON read from outside.
#include <gtest/gtest.h>

#include "common/json.h"

namespace tesmira {
namespace {

TEST(JsonDepth, CountsContainersOutsideStrings) {
  const auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string why;
    std::string text;
    bool within;
  };
  const std::vector<Case> cases = {
      {"at the limit", nest(kMaxJsonDepth), true},
      {"one over", nest(kMaxJsonDepth + 1), false},
      {"objects count too", std::string(kMaxJsonDepth + 1, '{'), false},
      {"siblings do not add up", "[" + nest(100) + "," + nest(100) + "]", true},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"thirty million", std::string(30'000'000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(json_depth_within(c.text), c.within);
    const auto parsed = parse_json(c.text);
    if (!c.within) {
      EXPECT_EQ(parsed.ok() ? "" : parsed.error(), json_too_deep_text());
    }
  }
  EXPECT_EQ(*parse_json(nest(3)), Json::parse(nest(3)));
}

}  // namespace
}  // namespace tesmira
