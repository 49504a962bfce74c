#include "core/command_groups.h"

namespace tesmira::core {
namespace {

engine::EngineManager& engine_of(App& app) { return *app.state().engine_manager; }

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
         auto r = engine::send_chat_message(engine_of(app), app.state().database, args.text("chatId"),
                                            args.text("content"), args.opt_text("modelId"));
         if (!r) return r.take_error();
         return engine::to_json(*r);
       }},
      {"get_chat_context",
       Runs::Task,
       {{"chatId", ArgType::Text}},
       [](App& app, const Args& args) -> Result<Json> {
         auto r = engine::chat_context(engine_of(app), app.state().database, args.text("chatId"));
         if (!r) return r.take_error();
         return *r ? engine::to_json(**r) : Json(nullptr);
       }},
      {"stop_generation",
       Runs::Inline,
       {},
       [](App& app, const Args&) -> Result<Json> { return Json(engine_of(app).stop_generation_signal()); }},
  };
}

}  // namespace tesmira::core
