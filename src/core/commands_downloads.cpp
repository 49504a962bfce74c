#include "core/command_groups.h"

namespace tesmira::core {

namespace {

downloads::DownloadManager& manager(App& app) { return *app.state().download_manager; }

// The library asks the engine which model runs and to unload it, through these hooks.
downloads::EngineHooks engine_hooks(App& app) {
  downloads::EngineHooks hooks;
  auto engine = app.state().engine_manager;
  if (!engine) return hooks;
  hooks.current_model = [engine] { return engine->current_loaded_model_id(); };
  hooks.unload = [engine](const std::string& reason) { (void)engine->unload_internal(reason); };
  return hooks;
}

Result<Json> done(Status s) {
  if (!s) return s.take_error();
  return Json(nullptr);
}

template <class T>
Result<Json> list(Result<std::vector<T>> r) {
  if (!r) return r.take_error();
  Json out = Json::array();
  for (const auto& item : *r) out.push_back(downloads::to_json(item));
  return out;
}

const std::vector<ArgSpec> kModelId = {{"modelId", ArgType::Text}};

}  // namespace

std::vector<Command> download_commands() {
  return {
      {"get_disk_space_info",
       Runs::Inline,
       {},
       [](App& app, const Args&) -> Result<Json> {
         auto r = manager(app).get_disk_space_info();
         if (!r) return r.take_error();
         return downloads::to_json(*r);
       }},
      {"start_download", Runs::Task, kModelId,
       [](App& app, const Args& a) { return done(manager(app).start_download(a.text("modelId"))); }},
      {"pause_download", Runs::Inline, kModelId,
       [](App& app, const Args& a) { return done(manager(app).pause_download(a.text("modelId"))); }},
      {"resume_download", Runs::Task, kModelId,
       [](App& app, const Args& a) { return done(manager(app).start_download(a.text("modelId"))); }},
      {"cancel_download", Runs::Inline, kModelId,
       [](App& app, const Args& a) { return done(manager(app).cancel_download(a.text("modelId"))); }},
      {"list_local_models",
       Runs::Inline,
       {},
       [](App& app, const Args&) { return list(manager(app).list_local_models(engine_hooks(app))); }},
      {"list_partial_downloads",
       Runs::Inline,
       {},
       [](App& app, const Args&) { return list(manager(app).list_partial_downloads()); }},
      {"open_models_folder",
       Runs::Inline,
       {},
       [](App& app, const Args&) { return done(manager(app).open_models_folder()); }},
      {"delete_local_model", Runs::Task, kModelId,
       [](App& app, const Args& a) {
         return done(manager(app).delete_local_model(a.text("modelId"), engine_hooks(app)));
       }},
  };
}

}  // namespace tesmira::core
