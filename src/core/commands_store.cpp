#include "core/command_groups.h"

namespace tesmira::core {
namespace {

template <class T>
Result<Json> as_json(Result<T> r) {
  if (!r) return r.take_error();
  return db::to_json(*r);
}

template <class T>
Result<Json> as_json(Result<std::vector<T>> r) {
  if (!r) return r.take_error();
  Json list = Json::array();
  for (const auto& item : *r) list.push_back(db::to_json(item));
  return list;
}

Result<JsonText> as_text(Result<std::string> r) {
  if (!r) return r.take_error();
  return JsonText{std::move(*r)};
}

Result<Json> as_json(Status s) {
  if (!s) return s.take_error();
  return Json(nullptr);
}

db::SharedDatabase& store(App& app) { return app.state().database; }

}  // namespace

std::vector<Command> store_commands() {
  using A = ArgType;
  return {
      // For a page that opens after the background check: what it found, or null.
      {"get_store_damage",
       Runs::Inline,
       {},
       [](App& app, const Args&) -> Result<Json> {
         auto damage = app.state().store_damage.copy();
         if (!damage || !*damage) return Json(nullptr);
         return Json(**damage);
       }},
      // A task: it reads every row of the store.
      {"repair_store",
       Runs::Task,
       {},
       [](App& app, const Args&) -> Result<Json> {
         auto line = app.repair_store();
         if (!line) return line.take_error();
         return Json(*line);
       }},
      {"create_folder",
       Runs::Inline,
       {{"name", A::Text}},
       [](App& app, const Args& a) { return as_json(db::create_folder(store(app), a.text("name"))); }},
      {"list_folders",
       Runs::Inline,
       {},
       [](App& app, const Args&) { return as_json(db::list_folders(store(app))); }},
      {"rename_folder",
       Runs::Inline,
       {{"folderId", A::Text}, {"newName", A::Text}},
       [](App& app, const Args& a) {
         return as_json(db::rename_folder(store(app), a.text("folderId"), a.text("newName")));
       }},
      {"delete_folder",
       Runs::Inline,
       {{"folderId", A::Text}},
       [](App& app, const Args& a) { return as_json(db::delete_folder(store(app), a.text("folderId"))); }},
      {"create_chat",
       Runs::Inline,
       {{"title", A::OptText}, {"folderId", A::OptText}, {"modelId", A::OptText}},
       [](App& app, const Args& a) {
         return as_json(
             db::create_chat(store(app), a.opt_text("title"), a.opt_text("folderId"), a.opt_text("modelId")));
       }},
      {"list_chats",
       Runs::Inline,
       {},
       [](App& app, const Args&) { return as_text(db::list_chats_text(store(app))); }},
      {"get_chat",
       Runs::Inline,
       {{"chatId", A::Text}},
       [](App& app, const Args& a) { return as_json(db::get_chat(store(app), a.text("chatId"))); }},
      {"rename_chat",
       Runs::Inline,
       {{"chatId", A::Text}, {"newTitle", A::Text}},
       [](App& app, const Args& a) {
         return as_json(db::rename_chat(store(app), a.text("chatId"), a.text("newTitle")));
       }},
      {"toggle_pin_chat",
       Runs::Inline,
       {{"chatId", A::Text}, {"isPinned", A::Bool}},
       [](App& app, const Args& a) {
         return as_json(db::toggle_pin_chat(store(app), a.text("chatId"), a.boolean("isPinned")));
       }},
      {"move_chat_to_folder",
       Runs::Inline,
       {{"chatId", A::Text}, {"folderId", A::OptText}},
       [](App& app, const Args& a) {
         return as_json(db::move_chat_to_folder(store(app), a.text("chatId"), a.opt_text("folderId")));
       }},
      {"update_chat_model",
       Runs::Inline,
       {{"chatId", A::Text}, {"modelId", A::Text}},
       [](App& app, const Args& a) {
         return as_json(db::update_chat_model(store(app), a.text("chatId"), a.text("modelId")));
       }},
      {"delete_chat",
       Runs::Inline,
       {{"chatId", A::Text}},
       [](App& app, const Args& a) { return as_json(db::delete_chat(store(app), a.text("chatId"))); }},
      {"add_message",
       Runs::Inline,
       {{"chatId", A::Text}, {"role", A::Text}, {"content", A::Text}, {"tokensPerSec", A::OptNumber}},
       [](App& app, const Args& a) {
         return as_json(db::add_message(store(app), a.text("chatId"), a.text("role"), a.text("content"),
                                        a.opt_number("tokensPerSec")));
       }},
      {"get_chat_messages",
       Runs::Inline,
       {{"chatId", A::Text}},
       [](App& app, const Args& a) {
         return as_text(db::get_chat_messages_text(store(app), a.text("chatId")));
       }},
      {"delete_message",
       Runs::Inline,
       {{"messageId", A::Text}},
       [](App& app, const Args& a) { return as_json(db::delete_message(store(app), a.text("messageId"))); }},
      // A task: a search that reads every row (short queries, a store still being
      // indexed) must not hold up the main loop; it reads through its own connection.
      {"search_chats",
       Runs::Task,
       {{"query", A::Text}},
       [](App& app, const Args& a) { return as_text(db::search_chats_text(store(app), a.text("query"))); }},
  };
}

}  // namespace tesmira::core
