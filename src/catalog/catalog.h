// The catalog document (built in, or overridden by model_catalog.json), its reader, and the
// catalog views with the four recommendations.
//
// Everything here is stateless and takes no lock; concurrent calls are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tesmira::catalog {

// One entry of the document.
struct CatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::string filename;
  std::string download_url;
  std::uint64_t size_bytes = 0;
  double estimated_ram_gb = 0;
  std::string quantization;
};

// What the catalog is read for. The views show all nine keys of an entry. Downloads, the
// local library and the engine need seven: description and tags, like any extra key, are
// then not read (left empty) whatever they hold.
enum class CatalogUse { Views, Models };

// Where the documents are looked for: the data directory, then <resource_dir>/resources
// (skipped when resource_dir is empty), then the built-in copy.
struct CatalogSources {
  std::filesystem::path data_dir;
  std::filesystem::path resource_dir;
};

// The first source holding a usable document with at least one entry wins; an override
// that is unreadable, does not decode for the reader, holds an unusable entry (see
// unusable_entry_reason) or has no entries is skipped silently. Only a built-in document
// that does not decode is an error. Entries keep document order. `builtin_document` stands
// in for the document carried in the executable.
std::string_view builtin_catalog_document();
Result<std::vector<CatalogEntry>> load_catalog(
    const CatalogSources& sources, CatalogUse use,
    std::string_view builtin_document = builtin_catalog_document());

// Why an entry cannot be used safely, or nullopt. The file name becomes a path inside the
// models folder, so it must be one plain name: not empty, not "." or "..", without a
// path separator or NUL. The URL must be https, or http to a loopback host only.
std::optional<std::string> unusable_entry_reason(std::string_view filename, std::string_view download_url);

// --- views ---------------------------------------------------------------------------

enum class ModelTier { Lite, Standard, Pro, Max };

// "Lite", "Standard", "Pro", "Max".
std::string_view tier_name(ModelTier tier);

struct CatalogModel {
  std::string id;
  std::string name;
  ModelTier tier = ModelTier::Lite;
  std::string description;
  std::vector<std::string> tags;
  std::string filename;
  std::string download_url;
  std::uint64_t size_bytes = 0;
  double estimated_ram_gb = 0;
  std::string quantization;
  bool recommended = false;
  bool is_downloaded = false;
  std::optional<std::string> local_path;
  bool fits_hardware = false;
  // Where it will run ("gpu", "partial", "processor"); set on Linux only.
  std::optional<std::string> placement;
};

Json to_json(const CatalogModel& model);
Json to_json(const std::vector<CatalogModel>& models);

// The tier a non-pick gets in the full catalog: Lite up to 0.4 of the budget, Standard up
// to 0.7, Pro up to 0.9, Max above (and for an estimate that is not a number).
ModelTier tier_for_estimate(double estimated_ram_gb, double budget_gb);

// Fills the record and looks for a regular file named `filename` in the models folder
// (an empty folder path counts as missing).
CatalogModel build_catalog_model(const CatalogEntry& entry, ModelTier tier, bool recommended,
                                 const std::filesystem::path& models_dir, double budget_gb);

// Four picks (Lite, Standard recommended, Pro, Max) against the budget; fewer only when
// the catalog itself has fewer than four entries.
std::vector<CatalogModel> select_four_tiers(std::vector<CatalogEntry> entries,
                                            const std::filesystem::path& models_dir, double budget_gb);

// Every entry in ascending estimate order; the picks carry their tier and flag.
std::vector<CatalogModel> full_catalog(std::vector<CatalogEntry> entries,
                                       const std::filesystem::path& models_dir, double budget_gb);

// The views over the loaded catalog; the error is the reader's.
Result<std::vector<CatalogModel>> get_full_catalog(const CatalogSources& sources,
                                                   const std::filesystem::path& models_dir, double budget_gb);
Result<std::vector<CatalogModel>> get_recommended_models(const CatalogSources& sources,
                                                         const std::filesystem::path& models_dir,
                                                         double budget_gb);

}  // namespace tesmira::catalog
