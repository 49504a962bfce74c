// The full catalog and the four recommendations, both as CatalogModel lists.

#include <cmath>
#include <limits>
#include <system_error>

#include "catalog/catalog.h"
#include "common/files.h"

namespace tesmira::catalog {

namespace fs = std::filesystem;

namespace {

// A stable insertion sort that stays well defined when `less` is not a strict weak order
// (estimates that are not numbers compare as neither smaller nor larger than anything),
// where std::stable_sort would be undefined. An element moves left only past elements it
// is strictly less than, so unordered ones keep their relative order. Quadratic, which
// suits catalogs of a few dozen entries; it shifts indices, not entries.
template <class T, class Less>
void stable_sort_partial(std::vector<T>& v, Less less) {
  std::vector<std::size_t> order(v.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  bool moved = false;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::size_t x = order[i];
    std::size_t j = i;
    for (; j > 0 && less(v[x], v[order[j - 1]]); --j) order[j] = order[j - 1];
    order[j] = x;
    moved = moved || j != i;
  }
  if (!moved) return;
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (std::size_t i : order) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
}

bool by_estimate(const CatalogEntry& a, const CatalogEntry& b) {
  return a.estimated_ram_gb < b.estimated_ram_gb;
}

// Estimates first; unordered or equal estimates fall to the size.
bool by_estimate_then_size(const CatalogEntry& a, const CatalogEntry& b) {
  if (a.estimated_ram_gb < b.estimated_ram_gb) return true;
  if (a.estimated_ram_gb > b.estimated_ram_gb) return false;
  return a.size_bytes < b.size_bytes;
}

// The index in [from, to] whose estimate is nearest to target; the lowest index wins a tie,
// and `from` when no distance is a number.
std::size_t nearest_index(const std::vector<CatalogEntry>& c, std::size_t from, std::size_t to,
                          double target) {
  std::size_t best_index = from;
  double best = std::numeric_limits<double>::max();
  for (std::size_t k = from; k <= to; ++k) {
    const double d = std::abs(c[k].estimated_ram_gb - target);
    if (d < best) {
      best = d;
      best_index = k;
    }
  }
  return best_index;
}

}  // namespace

std::string_view tier_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::Lite: return "Lite";
    case ModelTier::Standard: return "Standard";
    case ModelTier::Pro: return "Pro";
    case ModelTier::Max: return "Max";
  }
  return "Max";
}

Json to_json(const CatalogModel& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["tier"] = tier_name(m.tier);
  j["description"] = m.description;
  j["tags"] = m.tags;
  j["filename"] = m.filename;
  j["downloadUrl"] = m.download_url;
  j["sizeBytes"] = m.size_bytes;
  j["estimatedRamGB"] = m.estimated_ram_gb;
  j["quantization"] = m.quantization;
  j["recommended"] = m.recommended;
  j["isDownloaded"] = m.is_downloaded;
  j["localPath"] = or_null(m.local_path);
  j["fitsHardware"] = m.fits_hardware;
  j["placement"] = m.placement ? Json(*m.placement) : Json(nullptr);
  return j;
}

Json to_json(const std::vector<CatalogModel>& models) {
  Json j = Json::array();
  for (const auto& m : models) j.push_back(to_json(m));
  return j;
}

ModelTier tier_for_estimate(double e, double b) {
  if (e <= 0.4 * b) return ModelTier::Lite;
  if (e <= 0.7 * b) return ModelTier::Standard;
  if (e <= 0.9 * b) return ModelTier::Pro;
  return ModelTier::Max;
}

CatalogModel build_catalog_model(const CatalogEntry& entry, ModelTier tier, bool recommended,
                                 const fs::path& models_dir, double budget_gb) {
  CatalogModel m;
  m.id = entry.id;
  m.name = entry.name;
  m.tier = tier;
  m.description = entry.description;
  m.tags = entry.tags;
  m.filename = entry.filename;
  m.download_url = entry.download_url;
  m.size_bytes = entry.size_bytes;
  m.estimated_ram_gb = entry.estimated_ram_gb;
  m.quantization = entry.quantization;
  m.recommended = recommended;
  if (!models_dir.empty() && !entry.filename.empty()) {
    const fs::path file = models_dir / entry.filename;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      m.is_downloaded = true;
      m.local_path = path_text(file);
    }
  }
  m.fits_hardware = entry.estimated_ram_gb <= budget_gb;  // false for NaN
  return m;
}

std::vector<CatalogModel> select_four_tiers(std::vector<CatalogEntry> entries, const fs::path& models_dir,
                                            double b) {
  stable_sort_partial(entries, by_estimate_then_size);

  std::vector<CatalogEntry> c;
  for (const auto& e : entries)
    if (e.estimated_ram_gb <= b) c.push_back(e);
  if (c.size() < 4) {
    c.assign(entries.begin(),
             entries.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, entries.size())));
    if (c.size() < 4) {
      static constexpr ModelTier kTiers[] = {ModelTier::Lite, ModelTier::Standard, ModelTier::Pro};
      std::vector<CatalogModel> picks;
      for (std::size_t i = 0; i < c.size(); ++i)
        picks.push_back(
            build_catalog_model(c[i], kTiers[i], kTiers[i] == ModelTier::Standard, models_dir, b));
      return picks;
    }
  }

  const std::size_t n = c.size();
  const std::size_t i1 = nearest_index(c, 0, n - 4, 0.32 * b);
  const std::size_t i2 = nearest_index(c, i1 + 1, n - 3, 0.6 * b);
  const std::size_t i3 = nearest_index(c, i2 + 1, n - 2, 0.82 * b);
  const std::size_t i4 = n - 1;
  return {
      build_catalog_model(c[i1], ModelTier::Lite, false, models_dir, b),
      build_catalog_model(c[i2], ModelTier::Standard, true, models_dir, b),
      build_catalog_model(c[i3], ModelTier::Pro, false, models_dir, b),
      build_catalog_model(c[i4], ModelTier::Max, false, models_dir, b),
  };
}

std::vector<CatalogModel> full_catalog(std::vector<CatalogEntry> entries, const fs::path& models_dir,
                                       double b) {
  stable_sort_partial(entries, by_estimate);
  const std::vector<CatalogModel> picks = select_four_tiers(entries, models_dir, b);
  std::vector<CatalogModel> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const CatalogModel* pick = nullptr;
    for (const auto& p : picks)
      if (p.id == e.id) {
        pick = &p;
        break;
      }
    out.push_back(
        pick ? *pick
             : build_catalog_model(e, tier_for_estimate(e.estimated_ram_gb, b), false, models_dir, b));
  }
  return out;
}

Result<std::vector<CatalogModel>> get_full_catalog(const CatalogSources& sources, const fs::path& models_dir,
                                                   double budget_gb) {
  auto entries = load_catalog(sources, CatalogUse::Views);
  if (!entries) return entries.take_error();
  return full_catalog(std::move(entries).value(), models_dir, budget_gb);
}

Result<std::vector<CatalogModel>> get_recommended_models(const CatalogSources& sources,
                                                         const fs::path& models_dir, double budget_gb) {
  auto entries = load_catalog(sources, CatalogUse::Views);
  if (!entries) return entries.take_error();
  return select_four_tiers(std::move(entries).value(), models_dir, budget_gb);
}

}  // namespace tesmira::catalog
