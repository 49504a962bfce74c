#include <tuple>

#include "catalog/catalog.h"
#include "common/files.h"
#include "core/command_groups.h"
#include "hardware/gguf.h"
#include "hardware/hardware.h"
#include "hardware/placement.h"
#include "platform/platform.h"

namespace tesmira::core {
namespace {

using CatalogView = Result<std::vector<catalog::CatalogModel>> (*)(const catalog::CatalogSources&,
                                                                   const std::filesystem::path&, double);

constexpr double kGiB = 1073741824.0;

// One detection per call: its budget is passed on instead of detecting again. On Linux a
// discrete GPU adds its memory to what a model may take (llama.cpp splits one that does
// not fit it), and each model says where it will run on this machine. The other machines of
// a split add to the budget what they last said they offer.
Result<Json> catalog_view(App& app, CatalogView view) {
  const hardware::HardwareInfo machine = hardware::detect_hardware();
  auto& st = app.state();
  // Copied under the settings lock, which is released before any file work.
  const auto prefs = st.current_settings.with(
      [](settings::AppSettings& s) { return std::tuple(s.models_dir, s.acceleration, s.rpc_servers); });
  if (!prefs) return err("Error al leer las preferencias de modelos.");
  const auto& [models_dir, acceleration, machines] = *prefs;
  const bool linux_rules = !platform::is_macos();
  const std::vector<hardware::GpuInfo> gpus =
      acceleration == settings::Acceleration::Automatic ? machine.gpus : std::vector<hardware::GpuInfo>{};
  double budget = machine.safe_ram_budget_gb;
  if (linux_rules) budget += static_cast<double>(hardware::gpu_extra_budget_bytes(gpus)) / kGiB;
  const std::uint64_t remote = st.engine_manager ? st.engine_manager->rpc_offered_bytes(machines) : 0;
  budget += static_cast<double>(remote) / kGiB;
  const catalog::CatalogSources sources{st.data_dir,
                                        platform::resource_dir().value_or(std::filesystem::path())};
  auto models = view(sources, std::filesystem::path(models_dir), budget);
  if (!models) return models.take_error();
  if (linux_rules) {
    const auto system_budget = static_cast<std::uint64_t>(machine.safe_ram_budget_gb * kGiB);
    for (auto& m : *models) {
      // A downloaded file tells its own layer count.
      const auto layers = m.local_path ? hardware::gguf_block_count(*m.local_path) : std::nullopt;
      const auto plan = hardware::plan_placement(
          hardware::without_remote_share(hardware::footprint_of(m.size_bytes, m.estimated_ram_gb, layers),
                                         remote),
          gpus, system_budget);
      m.placement = std::string(hardware::placement_name(plan.where));
    }
  }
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
