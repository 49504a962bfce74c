// The local model library: what the models folder holds, its free space, showing it to
// the user, and deleting a model.
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "downloads/internal.h"
#include "platform/platform.h"

namespace tesmira::downloads {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> engine_model(const EngineHooks& engine) {
  return engine.current_model ? engine.current_model() : std::nullopt;
}

// Regular files of the folder (links followed), in listing order; unreadable entries
// are skipped. The error is the system's text.
Result<std::vector<std::pair<std::string, fs::path>>> regular_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(ec.message());
  std::vector<std::pair<std::string, fs::path>> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st;
    if (!it->is_regular_file(st) || st) continue;
    out.emplace_back(it->path().filename().native(), it->path());
  }
  if (ec) return err(ec.message());
  return out;
}

}  // namespace

Result<std::vector<LocalModelInfo>> DownloadManager::list_local_models(const EngineHooks& engine) {
  Impl& m = *impl_;
  auto dir = m.models_dir();
  if (!dir) return dir.take_error();
  std::error_code ec;
  (void)fs::status(*dir, ec);
  if (ec) return std::vector<LocalModelInfo>{};

  auto entries = catalog::load_catalog(m.catalog_sources(), catalog::CatalogUse::Models);
  if (!entries) return entries.take_error();
  const auto loaded = engine_model(engine);

  auto files = regular_files(*dir);
  if (!files) return err("No se pudo leer la carpeta de modelos '" + path_text(*dir) + "': " + files.error());

  std::vector<LocalModelInfo> out;
  for (const auto& [name, path] : *files) {
    if (!ends_with(to_ascii_lower(name), ".gguf")) continue;
    LocalModelInfo info;
    info.filename = name;
    info.local_path = path_text(path);
    info.size_bytes = file_size_of(path).value_or(0);
    info.size_gb = round1(static_cast<double>(info.size_bytes) / 1e9);
    const auto match = std::find_if(entries->begin(), entries->end(),
                                    [&](const catalog::CatalogEntry& e) { return e.filename == name; });
    if (match != entries->end()) {
      info.model_id = match->id;
      info.name = match->name;
      info.quantization = match->quantization;
      info.estimated_ram_gb = match->estimated_ram_gb;
      info.is_catalog_model = true;
    } else {
      info.model_id = "local:" + name;
      info.name = display_name_for_file(name);
      info.quantization = detect_quantization(name);
      info.estimated_ram_gb = round1(static_cast<double>(info.size_bytes) / 1e9 * 1.18 + 0.6);
      info.is_catalog_model = false;
    }
    info.is_loaded_in_ram = loaded && *loaded == info.model_id;
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalModelInfo& a, const LocalModelInfo& b) {
    return a.size_bytes < b.size_bytes;
  });
  return out;
}

Result<std::vector<PartialDownloadInfo>> DownloadManager::list_partial_downloads() {
  Impl& m = *impl_;
  auto dir = m.models_dir();
  if (!dir) return dir.take_error();
  std::error_code ec;
  (void)fs::status(*dir, ec);
  if (ec) return std::vector<PartialDownloadInfo>{};

  auto entries = catalog::load_catalog(m.catalog_sources(), catalog::CatalogUse::Models);
  if (!entries) return entries.take_error();

  using Progress = std::pair<std::uint64_t, std::uint64_t>;
  auto active = m.active.with([](ActiveMap& map) {
    std::map<std::string, Progress> copy;
    for (const auto& [id, h] : map) copy.emplace(id, Progress{h.downloaded_bytes, h.total_bytes});
    return copy;
  });
  if (!active) return err("Error al consultar las descargas activas.");

  auto files = regular_files(*dir);
  if (!files) return err("No se pudo leer la carpeta de modelos: " + files.error());

  std::vector<PartialDownloadInfo> out;
  for (const auto& [name, path] : *files) {
    if (!ends_with(name, ".gguf.part")) continue;
    std::string final_name = name;
    while (ends_with(final_name, ".part")) final_name.resize(final_name.size() - 5);
    const auto entry = std::find_if(entries->begin(), entries->end(),
                                    [&](const catalog::CatalogEntry& e) { return e.filename == final_name; });
    if (entry == entries->end()) continue;
    const std::uint64_t size = file_size_of(path).value_or(0);
    PartialDownloadInfo p;
    p.model_id = entry->id;
    p.name = entry->name;
    p.filename = entry->filename;
    if (auto a = active->find(entry->id); a != active->end()) {
      p.status = "downloading";
      p.downloaded_bytes = std::max(size, a->second.first);
      p.total_bytes = std::max(entry->size_bytes, a->second.second);
    } else {
      p.status = "paused";
      p.downloaded_bytes = size;
      p.total_bytes = entry->size_bytes;
    }
    p.progress_percent = progress_percent(p.downloaded_bytes, p.total_bytes);
    out.push_back(std::move(p));
  }
  return out;
}

Result<DiskSpaceInfo> DownloadManager::get_disk_space_info() {
  auto dir = impl_->models_dir();
  if (!dir) return dir.take_error();
  return check_disk_space_for_path(*dir);
}

Status DownloadManager::open_models_folder() {
  auto dir = impl_->models_dir();
  if (!dir) return dir.take_error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (!ec && !fs::is_directory(*dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return err("No se pudo acceder a la carpeta '" + path_text(*dir) + "': " + ec.message());
  const std::string opener =
      impl_->config.folder_opener.empty() ? platform::folder_opener() : impl_->config.folder_opener;
  if (auto s = platform::spawn_detached(opener, {file_url(dir->native())}); !s)
    return err("No se pudo abrir la carpeta en Finder: " + s.error());
  return {};
}

Status DownloadManager::delete_local_model(const std::string& model_id, const EngineHooks& engine) {
  Impl& m = *impl_;
  // 1. The server lets go of the file before it is removed.
  if (const auto loaded = engine_model(engine); loaded && *loaded == model_id && engine.unload)
    engine.unload("model_deleted");
  // 2. A running transfer removes its own partial file; a broken lock skips this.
  m.active.with([&](ActiveMap& map) {
    if (auto it = map.find(model_id); it != map.end()) it->second.signal->send(DownloadSignal::Cancel);
  });
  // 3-5. Which file.
  auto dir = m.models_dir();
  if (!dir) return dir.take_error();
  std::string filename;
  if (starts_with(model_id, "local:")) {
    filename = model_id.substr(6);
  } else {
    auto entries = catalog::load_catalog(m.catalog_sources(), catalog::CatalogUse::Models);
    if (!entries) return entries.take_error();
    filename = model_id;
    for (const auto& e : *entries)
      if (e.id == model_id) filename = e.filename;
  }
  if (!is_safe_model_filename(filename)) return err(kBadFilename);
  // 6-7. The model file, then its partial file. unlink(2) never removes a folder.
  const fs::path file = *dir / filename;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return err("No se pudo eliminar el archivo del disco: " + system_error_text(errno));
  fs::path part = file;
  part += ".part";
  remove_partial(part);
  // 8-9. Forget it as the active model; the settings file is rewritten in any case.
  if (m.config.settings) {
    m.config.settings->with([&](settings::AppSettings& s) {
      if (s.active_model_id && *s.active_model_id == model_id) s.active_model_id.reset();
    });
    settings::persist_settings_snapshot(*m.config.settings, m.config.data_dir);
  }
  return {};
}

}  // namespace tesmira::downloads
