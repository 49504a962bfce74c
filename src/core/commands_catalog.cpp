#include "catalog/catalog.h"
#include "common/files.h"
#include "core/command_groups.h"
#include "hardware/hardware.h"
#include "platform/platform.h"

namespace tesmira::core {
namespace {

using CatalogView = Result<std::vector<catalog::CatalogModel>> (*)(const catalog::CatalogSources&,
                                                                   const std::filesystem::path&, double);

// One detection per call: its budget is passed on instead of detecting again.
Result<Json> catalog_view(App& app, CatalogView view) {
  const double budget = hardware::detect_hardware().safe_ram_budget_gb;
  auto& st = app.state();
  // Copied under the settings lock, which is released before any file work.
  const auto models_dir = st.current_settings.with([](settings::AppSettings& s) { return s.models_dir; });
  if (!models_dir) return err("Error al leer las preferencias de modelos.");
  const catalog::CatalogSources sources{st.data_dir,
                                        platform::resource_dir().value_or(std::filesystem::path())};
  auto models = view(sources, std::filesystem::path(*models_dir), budget);
  if (!models) return models.take_error();
  return catalog::to_json(*models);
}

}  // namespace

std::vector<Command> catalog_commands() {
  return {
      {"get_hardware_info",
       Runs::Inline,
       {},
       [](App&, const Args&) -> Result<Json> {
         Json info = hardware::to_json(hardware::detect_hardware());
         // The page writes folders inside it as "~/...": it cannot know the home itself.
         const auto home = platform::home_dir();
         info["homeDir"] = home ? Json(path_text(*home)) : Json(nullptr);
         return info;
       }},
      {"get_full_catalog",
       Runs::Inline,
       {},
       [](App& app, const Args&) { return catalog_view(app, catalog::get_full_catalog); }},
      {"get_recommended_models",
       Runs::Inline,
       {},
       [](App& app, const Args&) { return catalog_view(app, catalog::get_recommended_models); }},
  };
}

}  // namespace tesmira::core
