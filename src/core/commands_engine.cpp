#include "core/command_groups.h"
#include "rpc/rpc.h"

namespace tesmira::core {
namespace {

engine::EngineManager& engine_of(App& app) { return *app.state().engine_manager; }

Result<Json> answer_of(Result<engine::SendChatResponse> r) {
  if (!r) return r.take_error();
  return engine::to_json(*r);
}

// "entry", "reachable", "inUse" (held by the loaded model), "devices", "freeBytes",
// "totalBytes" and "error" (the Spanish sentence when it did not answer, else null).
Json probe_json(const rpc::Probe& p) {
  Json j = Json::object();
  j["entry"] = p.entry;
  j["reachable"] = p.answered();
  j["inUse"] = p.in_use;
  j["devices"] = p.devices.size();
  j["freeBytes"] = p.free_bytes();
  j["totalBytes"] = p.total_bytes();
  j["error"] = p.answered() ? Json(nullptr) : Json(rpc::failure_sentence(p));
  return j;
}

}  // namespace

std::vector<Command> engine_commands() {
  return {
      {"load_model",
       Runs::Task,
       {{"modelId", ArgType::Text}},
       [](App& app, const Args& args) -> Result<Json> {
         auto r = engine_of(app).load_model_internal(args.text("modelId"));
         if (!r) return r.take_error();
         return engine::to_json(*r);
       }},
      {"unload_model",
       Runs::Task,
       {},
       [](App& app, const Args&) -> Result<Json> {
         return engine::to_json(engine_of(app).unload_internal("manual"));
       }},
      {"get_engine_status",
       Runs::Inline,
       {},
       [](App& app, const Args&) -> Result<Json> { return engine::to_json(engine_of(app).snapshot()); }},
      {"send_chat_message",
       Runs::Task,
       {{"chatId", ArgType::Text}, {"content", ArgType::Text}, {"modelId", ArgType::OptText}},
       [](App& app, const Args& args) -> Result<Json> {
         return answer_of(engine::send_chat_message(engine_of(app), app.state().database, args.text("chatId"),
                                                    args.text("content"), args.opt_text("modelId")));
       }},
      {"get_chat_context",
       Runs::Task,
       {{"chatId", ArgType::Text}},
       [](App& app, const Args& args) -> Result<Json> {
         auto r = engine::chat_context(engine_of(app), app.state().database, args.text("chatId"));
         if (!r) return r.take_error();
         return *r ? engine::to_json(**r) : Json(nullptr);
       }},
      {"regenerate_reply",
       Runs::Task,
       {{"messageId", ArgType::Text}, {"modelId", ArgType::OptText}},
       [](App& app, const Args& args) -> Result<Json> {
         return answer_of(engine::regenerate_reply(engine_of(app), app.state().database,
                                                   args.text("messageId"), args.opt_text("modelId")));
       }},
      {"edit_message",
       Runs::Task,
       {{"messageId", ArgType::Text}, {"content", ArgType::Text}, {"modelId", ArgType::OptText}},
       [](App& app, const Args& args) -> Result<Json> {
         return answer_of(engine::edit_message(engine_of(app), app.state().database, args.text("messageId"),
                                               args.text("content"), args.opt_text("modelId")));
       }},
      {"retry_message",
       Runs::Task,
       {{"messageId", ArgType::Text}, {"modelId", ArgType::OptText}},
       [](App& app, const Args& args) -> Result<Json> {
         return answer_of(engine::retry_message(engine_of(app), app.state().database, args.text("messageId"),
                                                args.opt_text("modelId")));
       }},
      // Inline: it only moves which version is shown. Refused, like the turns that change
      // messages, while the chat's reply is generated.
      {"choose_message_version",
       Runs::Inline,
       {{"messageId", ArgType::Text}, {"version", ArgType::OptNumber}},
       [](App& app, const Args& args) -> Result<JsonText> {
         const std::optional<double> asked = args.opt_number("version");
         if (!asked || !(*asked >= 1 && *asked <= 1e15) ||
             *asked != static_cast<double>(static_cast<std::int64_t>(*asked)))
           return err("El número de versión debe ser un número entero desde 1.");
         const double version = *asked;
         auto& database = app.state().database;
         const std::string id = args.text("messageId");
         auto chat = db::message_chat_id(database, id);
         if (!chat) return chat.take_error();
         // A core without an engine (a bench of the store) runs no turns.
         const auto& engine = app.state().engine_manager;
         if (engine && engine->turn_chat_id() == *chat) return err(std::string(engine::kChatBusy));
         auto path = db::choose_message_version(database, id, static_cast<std::int64_t>(version));
         if (!path) return path.take_error();
         return JsonText{db::json_array_text(*path)};
       }},
      // "Probar" for one machine of the split; a bad entry is refused as the settings refuse it.
      {"probe_rpc_server",
       Runs::Task,
       {{"entry", ArgType::Text}},
       [](App& app, const Args& args) -> Result<Json> {
         const std::string entry = args.text("entry");
         if (auto ok = rpc::check_entry(entry); !ok) return err(ok.error());
         return probe_json(engine_of(app).probe_rpc_servers({entry}).front());
       }},
      {"stop_generation",
       Runs::Inline,
       {},
       [](App& app, const Args&) -> Result<Json> { return Json(engine_of(app).stop_generation_signal()); }},
  };
}

}  // namespace tesmira::core
