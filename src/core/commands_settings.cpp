#include "core/command_groups.h"
#include "platform/platform.h"

namespace tesmira::core {
namespace {

Result<Json> settings_result(Result<settings::AppSettings> r) {
  if (!r) return std::move(r).take_error();
  return settings::settings_to_json(*r);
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
         return settings_result(settings::update_settings(st.current_settings, st.data_dir, *decoded));
       }},
      {"reset_settings",
       Runs::Inline,
       {},
       [](App& app, const Args&) {
         auto& st = app.state();
         return settings_result(settings::reset_settings(st.current_settings, st.data_dir));
       }},
      {"pick_models_folder",
       Runs::Task,
       {},
       [](App& app, const Args&) -> Result<Json> {
         auto& st = app.state();
         auto r = settings::pick_models_folder(st.current_settings, st.data_dir, app.picker());
         if (!r) return std::move(r).take_error();
         if (!*r) return Json(nullptr);
         return settings::settings_to_json(**r);
       }},
      // Where no picker can open (browser mode), or the user prefers to type it.
      {"set_models_folder",
       Runs::Task,
       {{"path", ArgType::Text}},
       [](App& app, const Args& args) -> Result<Json> {
         auto folder = settings::typed_folder(args.text("path"), platform::home_dir());
         if (!folder) return folder.take_error();
         auto& st = app.state();
         auto r = settings::set_models_folder(st.current_settings, st.data_dir, *folder);
         if (!r) return std::move(r).take_error();
         return settings::settings_to_json(*r);
       }},
  };
}

}  // namespace tesmira::core
