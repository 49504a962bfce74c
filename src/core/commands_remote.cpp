/*
 * Builds the command entries that store the remote server's key, report its status, test it and
 * list its models. The key handlers finish through remote_status, so the page receives the state
 * read again after the change and not an echo of what it sent. The two that use the network are
 * tasks, which keeps their wait on a worker thread and off the main executor.
 */
#include "common/text.h"
#include "core/command_groups.h"

namespace tesmira::core {
namespace {

engine::EngineManager& engine_of(App& app) { return *app.state().engine_manager; }

// What the page may know of the remote server: its address and whether a key is saved,
// never the key itself.
Result<Json> remote_status(App& app) {
  // The lambda returns the address by value, so the copy outlives the access that with() gives to
  // the settings.
  auto url = app.state().current_settings.with([](settings::AppSettings& s) { return s.remote_server_url; });
  if (!url) return err("Error interno al leer las preferencias en memoria.");
  return Json{{"url", *url}, {"hasKey", !engine::load_remote_key(app.state().data_dir).empty()}};
}

}  // namespace

std::vector<Command> remote_server_commands() {
  return {
      {"get_remote_server", Runs::Inline, {}, [](App& app, const Args&) { return remote_status(app); }},
      {"set_remote_server_key",
       Runs::Inline,
       {{"key", ArgType::Text}},
       [](App& app, const Args& args) -> Result<Json> {
         // Blank input is only refused, not tidied: a key that passes is saved exactly as typed.
         if (is_blank(args.text("key"))) return err("Escribe la clave del servidor remoto.");
         if (auto saved = engine::save_remote_key(app.state().data_dir, args.text("key")); !saved)
           return saved.take_error();
         return remote_status(app);
       }},
      {"remove_remote_server_key",
       Runs::Inline,
       {},
       [](App& app, const Args&) -> Result<Json> {
         if (auto removed = engine::save_remote_key(app.state().data_dir, ""); !removed)
           return removed.take_error();
         return remote_status(app);
       }},
      // Tasks: each waits for a server a network away.
      {"test_remote_server",
       Runs::Task,
       {{"url", ArgType::Text}, {"key", ArgType::OptText}},
       [](App& app, const Args& args) -> Result<Json> {
         // A key that is absent or null in the arguments arrives here as nullopt.
         auto r = engine::test_remote_server(engine_of(app), args.text("url"), args.opt_text("key"));
         if (!r) return r.take_error();
         return Json(*r);
       }},
      {"list_remote_models",
       Runs::Task,
       {},
       [](App& app, const Args&) -> Result<Json> {
         auto r = engine::list_remote_models(engine_of(app));
         Json models = Json::array();
         if (r)
           for (const auto& m : *r) models.push_back(engine::to_json(m));
         // A failed listing is still an ok reply, with an empty models array and the error text
         // beside it, so the page must look at error and not only at whether the command
         // succeeded.
         return Json{{"models", std::move(models)}, {"error", r ? Json(nullptr) : Json(r.error())}};
       }},
  };
}

}  // namespace tesmira::core
