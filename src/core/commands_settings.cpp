#include "core/command_groups.h"
#include "platform/platform.h"

namespace tesmira::core {
namespace {

Result<Json> settings_result(Result<settings::AppSettings> r) {
  if (!r) return std::move(r).take_error();
  return settings::settings_to_json(*r);
}

// The settings as a command that may have moved the models folder answers them: the new
// folder already watched.
Result<Json> folder_result(App& app, Result<settings::AppSettings> r) {
  if (r) app.models_folder_set();
  return settings_result(std::move(r));
}

}  // namespace

std::vector<Command> settings_commands() {
  return {
      {"get_settings",
       Runs::Inline,
       {},
       [](App& app, const Args&) {
         return settings_result(settings::get_settings(app.state().current_settings));
       }},
      {"update_settings",
       Runs::Inline,
       {{"newSettings", ArgType::Record}},
       [](App& app, const Args& args) -> Result<Json> {
         auto decoded = settings::settings_from_json(args.record("newSettings"));
         if (!decoded) return err(invalid_args("newSettings", "update_settings", decoded.error()));
         auto& st = app.state();
         return folder_result(app, settings::update_settings(st.current_settings, st.data_dir, *decoded));
       }},
      {"reset_settings",
       Runs::Inline,
       {},
       [](App& app, const Args&) {
         auto& st = app.state();
         return folder_result(app, settings::reset_settings(st.current_settings, st.data_dir));
       }},
      {"pick_models_folder",
       Runs::Task,
       {},
       [](App& app, const Args&) -> Result<Json> {
         auto& st = app.state();
         auto r = settings::pick_models_folder(st.current_settings, st.data_dir, app.picker());
         if (!r) return std::move(r).take_error();
         if (!*r) return Json(nullptr);
         return folder_result(app, **r);
       }},
      // Where no picker can open (browser mode), or the user prefers to type it.
      {"set_models_folder",
       Runs::Task,
       {{"path", ArgType::Text}},
       [](App& app, const Args& args) -> Result<Json> {
         auto folder = settings::typed_folder(args.text("path"), platform::home_dir());
         if (!folder) return folder.take_error();
         auto& st = app.state();
         return folder_result(app, settings::set_models_folder(st.current_settings, st.data_dir, *folder));
       }},
  };
}

}  // namespace tesmira::core
