// The store's commands through the real binary's HTTP channel: argument keys, key
// order of the records, error texts, and a restart on the same data folder.
#include <gtest/gtest.h>

#include "support/app_process.h"

namespace tesmira::testing {
namespace {

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

const std::vector<std::string> kChatKeys = {"id",      "title",     "folderId", "isPinned",
                                            "modelId", "createdAt", "updatedAt"};

TEST(StoreHttp, CommandsAnswerRecordsInTheirKeyOrder) {
  TempDir dir;
  std::string chat_id, folder_id;
  {
    AppProcess app(dir / "data");
    auto folder = app.invoke("create_folder", {{"name", "  Recetas "}});
    ASSERT_EQ(folder.status, 200) << folder.raw;
    EXPECT_EQ(keys(folder.body), (std::vector<std::string>{"id", "name", "createdAt"}));
    EXPECT_EQ(folder.body["name"], "Recetas");
    folder_id = folder.body["id"];

    auto created = app.invoke("create_chat", Json::object());
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(keys(created.body), kChatKeys);
    EXPECT_EQ(created.body["title"], "Nuevo chat");
    EXPECT_EQ(created.body["folderId"], nullptr);
    EXPECT_EQ(created.body["isPinned"], false);
    EXPECT_EQ(created.body["modelId"], nullptr);
    EXPECT_EQ(created.body["createdAt"], created.body["updatedAt"]);
    chat_id = created.body["id"];

    auto moved = app.invoke("move_chat_to_folder", {{"chatId", chat_id}, {"folderId", folder_id}});
    ASSERT_EQ(moved.status, 200) << moved.raw;
    EXPECT_EQ(moved.body["folderId"], folder_id);

    auto msg = app.invoke("add_message", {{"chatId", chat_id}, {"role", "user"}, {"content", "Hola\nmundo"}});
    ASSERT_EQ(msg.status, 200) << msg.raw;
    EXPECT_EQ(keys(msg.body), (std::vector<std::string>{"id", "chatId", "role", "content", "tokensPerSec",
                                                        "createdAt", "version", "versionCount"}));
    EXPECT_EQ(msg.body["tokensPerSec"], nullptr);
    auto reply = app.invoke(
        "add_message",
        {{"chatId", chat_id}, {"role", "assistant"}, {"content", "¡Hola!"}, {"tokensPerSec", 48.5}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body["tokensPerSec"], 48.5);

    auto found = app.invoke("search_chats", {{"query", "MUNDO"}});
    ASSERT_EQ(found.status, 200) << found.raw;
    ASSERT_EQ(found.body.size(), 1u);
    EXPECT_EQ(keys(found.body[0]), (std::vector<std::string>{"chat", "matchedSnippet"}));
    EXPECT_EQ(keys(found.body[0]["chat"]), kChatKeys);
    EXPECT_EQ(found.body[0]["matchedSnippet"], "Hola mundo");

    auto pinned = app.invoke("toggle_pin_chat", {{"chatId", chat_id}, {"isPinned", true}});
    ASSERT_EQ(pinned.status, 200) << pinned.raw;
    EXPECT_EQ(pinned.body["isPinned"], true);
    EXPECT_EQ(app.invoke("update_chat_model", {{"chatId", chat_id}, {"modelId", "qwen"}}).body["modelId"],
              "qwen");
    EXPECT_EQ(app.invoke("rename_chat", {{"chatId", chat_id}, {"newTitle", " Cena "}}).body["title"], "Cena");
    EXPECT_EQ(app.invoke("rename_folder", {{"folderId", folder_id}, {"newName", "Cocina"}}).body["name"],
              "Cocina");
  }

  // A second start on the same folder finds everything.
  AppProcess app(dir / "data");
  auto list = app.invoke("list_chats");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["title"], "Cena");
  EXPECT_EQ(list.body[0]["folderId"], folder_id);
  EXPECT_EQ(list.body[0]["isPinned"], true);
  EXPECT_EQ(list.body[0]["modelId"], "qwen");
  auto one = app.invoke("get_chat", {{"chatId", chat_id}});
  EXPECT_EQ(one.body, list.body[0]);
  auto messages = app.invoke("get_chat_messages", {{"chatId", chat_id}});
  ASSERT_EQ(messages.body.size(), 2u);
  EXPECT_EQ(messages.body[0]["content"], "Hola\nmundo");
  EXPECT_EQ(messages.body[1]["role"], "assistant");
  auto folders = app.invoke("list_folders");
  ASSERT_EQ(folders.body.size(), 1u);
  EXPECT_EQ(folders.body[0]["name"], "Cocina");

  EXPECT_EQ(app.invoke("delete_message", {{"messageId", messages.body[0]["id"]}}).body, nullptr);
  EXPECT_EQ(app.invoke("delete_folder", {{"folderId", folder_id}}).body, nullptr);
  EXPECT_EQ(app.invoke("get_chat", {{"chatId", chat_id}}).body["folderId"], nullptr);
  auto deleted = app.invoke("delete_chat", {{"chatId", chat_id}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.raw, "null");
  EXPECT_EQ(app.invoke("list_chats").body, Json::array());
}

TEST(StoreHttp, ErrorsAreTheCommandsAndTheChannelsTexts) {
  TempDir dir;
  AppProcess app(dir / "data");
  const std::string chat_id =
      app.invoke("create_chat", {{"title", nullptr}, {"modelId", nullptr}}).body["id"];
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get_chat", {{"chatId", "nada"}}, "No se encontró la conversación solicitada."},
      {"rename_chat", {{"chatId", chat_id}, {"newTitle", " "}}, "El título del chat no puede estar vacío."},
      {"rename_folder", {{"folderId", "nada"}, {"newName", "x"}}, "No se encontró la carpeta indicada."},
      {"create_folder", {{"name", "\u3000"}}, "El nombre de la carpeta no puede estar vacío."},
      {"add_message",
       {{"chatId", chat_id}, {"role", "Assistant"}, {"content", "x"}},
       "El rol del mensaje debe ser 'user', 'assistant' o 'system'."},
      {"add_message",
       {{"chatId", "nada"}, {"role", "user"}, {"content", "x"}},
       "Error al guardar el mensaje: FOREIGN KEY constraint failed"},
      {"create_chat",
       {{"folderId", "nada"}},
       "No se pudo crear la conversación: FOREIGN KEY constraint failed"},
      {"move_chat_to_folder",
       {{"chatId", chat_id}, {"folderId", "nada"}},
       "Error al mover la conversación de carpeta: FOREIGN KEY constraint failed"},
      {"rename_chat",
       {{"chatId", chat_id}},
       "invalid args `newTitle` for command `rename_chat`: command rename_chat missing required key "
       "newTitle"},
      {"toggle_pin_chat",
       {{"chatId", chat_id}, {"isPinned", "sí"}},
       "invalid args `isPinned` for command `toggle_pin_chat`: invalid type: string, expected a boolean"},
      {"add_message",
       {{"chatId", chat_id}, {"role", "user"}, {"content", "x"}, {"tokensPerSec", "rápido"}},
       "invalid args `tokensPerSec` for command `add_message`: invalid type: string, expected a number or "
       "null"},
      {"update_chat_model",
       {{"chatId", chat_id}, {"modelId", nullptr}},
       "invalid args `modelId` for command `update_chat_model`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = app.invoke(c.command, c.args);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Json(c.error));
  }
  // Nothing above changed the chat.
  auto list = app.invoke("list_chats");
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["title"], "Nuevo chat");
  EXPECT_EQ(list.body[0]["folderId"], nullptr);
  EXPECT_EQ(app.invoke("get_chat_messages", {{"chatId", chat_id}}).body, Json::array());
}

}  // namespace
}  // namespace tesmira::testing
