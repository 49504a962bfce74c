// The answers of list_chats, get_chat_messages and search_chats are written straight
// from the rows: on a random store their bytes must equal the compact dump of the
// records' JSON trees, in process and through the real binary's HTTP channel.
#include <gtest/gtest.h>

#include <random>

#include "db/db.h"
#include "support/app_process.h"

namespace tesmira::testing {
namespace {

template <class T>
std::string dumped(const std::vector<T>& records) {
  Json list = Json::array();
  for (const auto& r : records) list.push_back(db::to_json(r));
  return to_compact(list);
}

// Texts with everything an encoder can get wrong: quotes, backslashes, every kind of
// control character (NUL included), DEL, accents, symbols beyond the BMP, U+2028.
std::string random_text(std::mt19937& gen, int max_pieces) {
  static const std::vector<std::string> pieces = {"hola",
                                                  "para",
                                                  " ",
                                                  "niño",
                                                  "Año",
                                                  "\"",
                                                  "\\",
                                                  "\n",
                                                  "\r\n",
                                                  "\t",
                                                  std::string(1, '\0'),
                                                  "\x01",
                                                  "\x1f",
                                                  "\x7f",
                                                  "\b",
                                                  "\f",
                                                  "€",
                                                  "😀",
                                                  "\u2028",
                                                  "ß",
                                                  "İ",
                                                  "/",
                                                  "</script>",
                                                  "%",
                                                  "_",
                                                  "{\"a\":[1]}"};
  std::string s;
  const int n = std::uniform_int_distribution<int>(1, max_pieces)(gen);
  for (int i = 0; i < n; ++i)
    s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(gen)];
  return s;
}

TEST(AnswerText, SameBytesAsTheRecordsJsonInProcessAndOverHttp) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::mt19937 gen(77);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); };
  const std::vector<std::optional<double>> speeds = {std::nullopt, 20.0,       0.1,  48.5,
                                                     1e-7,         123456.789, 1e21, 33.333333333333336};
  const std::vector<std::string> queries = {"a", "ño", "%", "para", "\"", "ñ_o", "\\", "hola para", "zzz"};

  std::vector<std::string> chat_ids;
  std::string list_text;
  std::vector<std::string> message_texts, search_texts;
  {
    auto opened = db::init_db(data / "tesmira.db");
    ASSERT_TRUE(opened) << opened.error();
    db::SharedDatabase store(std::move(opened).value());
    const auto folder = db::create_folder(store, "Carpeta \"uno\"");
    ASSERT_TRUE(folder) << folder.error();
    for (int c = 0; c < 40; ++c) {
      auto chat = db::create_chat(store, random_text(gen, 6), std::nullopt, std::nullopt);
      ASSERT_TRUE(chat) << chat.error();
      chat_ids.push_back(chat->id);
      if (pick(3) == 0) {
        ASSERT_TRUE(db::move_chat_to_folder(store, chat->id, folder->id));
      }
      if (pick(2) == 0) {
        ASSERT_TRUE(db::update_chat_model(store, chat->id, random_text(gen, 2)));
      }
      if (pick(5) == 0) {
        ASSERT_TRUE(db::toggle_pin_chat(store, chat->id, true));
      }
      for (int m = pick(12); m > 0; --m) {
        auto added = db::add_message(store, chat->id, pick(2) ? "user" : "assistant", random_text(gen, 60),
                                     speeds[static_cast<std::size_t>(pick(static_cast<int>(speeds.size())))]);
        ASSERT_TRUE(added) << added.error();
      }
    }

    auto list = db::list_chats(store);
    ASSERT_TRUE(list) << list.error();
    list_text = dumped(*list);
    auto written = db::list_chats_text(store);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, list_text);
    for (const auto& id : chat_ids) {
      auto messages = db::get_chat_messages(store, id);
      ASSERT_TRUE(messages) << messages.error();
      message_texts.push_back(dumped(*messages));
      auto text = db::get_chat_messages_text(store, id);
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, message_texts.back());
    }
    for (const auto& q : queries) {
      auto found = db::search_chats(store, q);
      ASSERT_TRUE(found) << found.error();
      search_texts.push_back(dumped(*found));
      EXPECT_EQ(db::json_array_text(*found), search_texts.back()) << q;
    }
    EXPECT_EQ(db::get_chat_messages_text(store, "no-such-chat").value(), "[]");
  }

  AppProcess app(data);
  const auto list = app.invoke("list_chats");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.raw, list_text);
  for (std::size_t i = 0; i < chat_ids.size(); ++i) {
    const auto messages = app.invoke("get_chat_messages", {{"chatId", chat_ids[i]}});
    ASSERT_EQ(messages.status, 200) << messages.raw;
    EXPECT_EQ(messages.raw, message_texts[i]);
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto found = app.invoke("search_chats", {{"query", queries[i]}});
    ASSERT_EQ(found.status, 200) << found.raw;
    EXPECT_EQ(found.raw, search_texts[i]) << queries[i];
  }
}

}  // namespace
}  // namespace tesmira::testing
