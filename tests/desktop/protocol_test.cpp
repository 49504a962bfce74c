// The channel's wire format and the navigation rule, without a display.
#include <gtest/gtest.h>

#include "support/needs.h"

#ifdef TESMIRA_HAVE_DESKTOP

#include "shell/desktop/page_protocol.h"

namespace tesmira::shell::desktop {
namespace {

TEST(PageMessage, DecodesCallsAndRefusesMalformedOnes) {
  struct Case {
    std::string text;
    std::string command;  // empty: an error is expected
    Json args;
    std::optional<std::string> duplicate;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"command":"get_settings","args":{}})", "get_settings", Json::object(), {}, ""},
      {R"({"command":"get_settings"})", "get_settings", Json::object(), {}, ""},
      {R"({"args":{"chatId":"x"},"command":"get_chat"})", "get_chat", Json{{"chatId", "x"}}, {}, ""},
      // Arguments of the wrong shape reach the dispatcher, which reports them.
      {R"({"command":"c","args":null})", "c", Json(nullptr), {}, ""},
      {R"({"command":"c","args":[1]})", "c", Json::array({1}), {}, ""},
      {R"({"command":"c","args":{"newSettings":{"temperature":1,"temperature":2}}})", "c",
       Json{{"newSettings", Json{{"temperature", 2}}}}, "newSettings/temperature", ""},
      {R"({"command":"c","args":{"a":1,"a":2}})", "c", Json{{"a", 2}}, "a", ""},
      {R"({"command":"ñandú","args":{}})", "ñandú", Json::object(), {}, ""},
      {"", "", {}, {}, "invalid command message: "},
      {"[1]", "", {}, {}, "invalid command message: expected an object with `command` and `args`"},
      {R"("get_settings")",
       "",
       {},
       {},
       "invalid command message: expected an object with `command` and `args`"},
      {R"({"args":{}})", "", {}, {}, "invalid command message: `command` must be a string"},
      {R"({"command":7})", "", {}, {}, "invalid command message: `command` must be a string"},
      {R"({"command":"a","command":"b"})", "", {}, {}, "invalid command message: duplicate key `command`"},
      {R"({"command":"a","args":{},"args":{}})", "", {}, {}, "invalid command message: duplicate key `args`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_page_message(c.text);
    if (c.command.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->command, c.command);
    EXPECT_EQ(r->args.value, c.args);
    EXPECT_EQ(r->args.duplicate_key_path, c.duplicate);
  }
}

TEST(PageNavigation, OnlyThePageLoadsAndOnlyLinksLeave) {
  const std::vector<std::pair<std::string, Navigation>> cases = {
      {"tesmira://app/index.html", Navigation::Page},
      {"tesmira://app/assets/index-3f2a.js", Navigation::Page},
      {"tesmira://app", Navigation::Page},
      {"tesmira://app/#/chat", Navigation::Page},
      {"tesmira://app?x=1", Navigation::Page},
      {"about:blank", Navigation::Page},
      {"tesmira://application/index.html", Navigation::Refused},
      {"tesmira://app.example.com/", Navigation::Refused},
      {"tesmira://other/index.html", Navigation::Refused},
      {"https://huggingface.co/x", Navigation::External},
      {"HTTP://example.com/", Navigation::External},
      {"mailto:ana@example.com", Navigation::External},
      {"xmpp:ana@example.com", Navigation::External},
      {"file:///etc/passwd", Navigation::Refused},
      {"javascript:alert(1)", Navigation::Refused},
      {"data:text/html,<p>x</p>", Navigation::Refused},
      {"blob:tesmira://app/1234", Navigation::Refused},
      {"about:config", Navigation::Refused},
      {"", Navigation::Refused},
  };
  for (const auto& [uri, expected] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(classify_navigation(uri), expected);
  }
}

}  // namespace
}  // namespace tesmira::shell::desktop

#else

TEST(PageMessage, NeedsTheDesktopShell) { TESMIRA_NEEDS("built without GTK and WebKit"); }

#endif
