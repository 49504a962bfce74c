// The download manager: Start, Pause, Cancel and the exit pause.
#include <system_error>
#include <thread>

#include "common/files.h"
#include "downloads/internal.h"
#include "platform/platform.h"

namespace tesmira::downloads {

namespace fs = std::filesystem;

namespace {

// Large enough for few callbacks per megabyte, small enough that what recv(2) copies in
// is still in the CPU cache when write(2) copies it out (512 KiB cost about a fifth
// more CPU per gigabyte here).
constexpr long kReceiveBufferBytes = 128 * 1024;

}  // namespace

catalog::CatalogSources DownloadManager::Impl::catalog_sources() const {
  catalog::CatalogSources s;
  s.data_dir = config.data_dir;
  if (config.resource_dir) {
    s.resource_dir = *config.resource_dir;
  } else if (auto r = platform::resource_dir()) {
    s.resource_dir = *r;
  }
  return s;
}

Result<fs::path> DownloadManager::Impl::models_dir() {
  if (!config.settings) return err("Error al leer la ruta de la carpeta de modelos.");
  auto dir = config.settings->with([](settings::AppSettings& s) { return s.models_dir; });
  if (!dir) return err("Error al leer la ruta de la carpeta de modelos.");
  // System calls would stop at a NUL and act on a shorter path: another folder, or a
  // file that a deletion would then remove.
  if (dir->find('\0') != std::string::npos)
    return err("La ruta de la carpeta contiene caracteres no válidos.");
  if (!fs::path(*dir).is_absolute()) return err(settings::models_dir_not_absolute(*dir));
  return fs::path(*dir);
}

void DownloadManager::Impl::emit(const DownloadProgressEvent& e) {
  if (!config.events) return;
  try {
    config.events->emit("download-progress", to_json(e));
  } catch (...) {
    // A failed emission is ignored; the transfer carries on.
  }
}

void DownloadManager::Impl::task_ended() {
  {
    std::lock_guard lock(tasks_mutex);
    --running_tasks;
  }
  tasks_cv.notify_all();
}

DownloadManager::DownloadManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DownloadManager::~DownloadManager() = default;

Result<std::shared_ptr<DownloadManager>> DownloadManager::create(DownloadConfig config) {
  HttpClientOptions options;
  options.user_agent =
      std::string("Tesmira/") + TESMIRA_VERSION + " (" + platform::user_agent_platform() + ")";
  options.max_redirects = 10;
  options.connect_timeout = std::chrono::seconds(20);
  options.receive_buffer_bytes = kReceiveBufferBytes;
  // A catalog URL is a web address; never file:, ftp: or the like.
  options.protocols = "http,https";
  auto http = HttpClient::create(options);
  if (!http) return http.take_error();
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->http = *http;
  return std::shared_ptr<DownloadManager>(new DownloadManager(std::move(impl)));
}

Result<fs::path> DownloadManager::current_models_dir() { return impl_->models_dir(); }

Status DownloadManager::start_download(const std::string& model_id) {
  Impl& m = *impl_;
  // 1-3. Folder, catalog, entry.
  auto dir = m.models_dir();
  if (!dir) return dir.take_error();
  auto entries = catalog::load_catalog(m.catalog_sources(), catalog::CatalogUse::Models);
  if (!entries) return entries.take_error();
  const catalog::CatalogEntry* entry = nullptr;
  for (const auto& e : *entries)
    if (e.id == model_id) entry = &e;
  if (!entry) return err("No se encontró el modelo '" + model_id + "' en el catálogo.");
  // A catalog file name must never place a file outside the models folder.
  if (!is_safe_model_filename(entry->filename)) return err(kBadFilename);

  // 4. One transfer per model.
  auto active = m.active.with([&](ActiveMap& map) { return map.count(model_id) > 0; });
  if (!active) return err("Error interno en el gestor de descargas.");
  if (*active) return {};

  const fs::path final_path = *dir / entry->filename;
  fs::path part_path = final_path;
  part_path += ".part";

  // 5. Already there and valid.
  std::error_code ec;
  if (fs::is_regular_file(final_path, ec) && has_valid_gguf_header(final_path)) {
    const std::uint64_t size = file_size_of(final_path).value_or(entry->size_bytes);
    m.emit(build_progress_event(model_id, entry->filename, "completed", size, size, 0, 0, std::nullopt));
    return {};
  }

  // 6-8. What is left to fetch must fit, with a margin.
  const std::uint64_t existing = file_size_of(part_path).value_or(0);
  auto disk = check_disk_space_for_path(*dir);
  if (!disk) return disk.take_error();
  const std::uint64_t remainder = entry->size_bytes > existing ? entry->size_bytes - existing : 0;
  const std::uint64_t needed = saturating_add(remainder, kSpaceMargin);
  if (disk->available_bytes < needed) {
    return err("Espacio insuficiente en el disco. Se necesitan al menos " +
               one_decimal(round1(static_cast<double>(needed) / 1e9)) +
               " GB libres (incluyendo 1 GB de margen de seguridad para macOS), pero solo quedan " +
               one_decimal(disk->available_gb) + " GB disponibles en '" + disk->path + "'.");
  }

  // 9-10. Register. Two starts may both pass step 4; only the first one registers, so
  // two transfers never write the same partial file.
  auto signal = std::make_shared<SignalChannel>(DownloadSignal::Run);
  auto inserted = m.active.with([&](ActiveMap& map) {
    return map.emplace(model_id, ActiveDownloadHandle{entry->filename, signal, entry->size_bytes, existing})
        .second;
  });
  if (!inserted) return err("Error al registrar la descarga activa.");
  if (!*inserted) return {};

  // 11-12. Announce and start in the background.
  m.emit(build_progress_event(model_id, entry->filename, "downloading", existing, entry->size_bytes, 0,
                              std::nullopt, std::nullopt));
  TransferJob job{model_id, entry->filename, entry->download_url, entry->size_bytes,
                  existing, part_path,       final_path,          signal};
  {
    std::lock_guard lock(m.tasks_mutex);
    ++m.running_tasks;
  }
  try {
    std::thread([impl = impl_, job = std::move(job)]() mutable {
      run_transfer(impl, std::move(job));
    }).detach();
  } catch (const std::system_error& e) {
    m.task_ended();
    m.active.with([&](ActiveMap& map) { map.erase(model_id); });
    const std::string message = std::string("No se pudo iniciar la descarga: ") + e.what();
    m.emit(build_progress_event(model_id, entry->filename, "error", existing, entry->size_bytes, 0,
                                std::nullopt, message));
    return err(message);
  }
  return {};
}

Status DownloadManager::pause_download(const std::string& model_id) {
  auto ok = impl_->active.with([&](ActiveMap& map) {
    auto it = map.find(model_id);
    if (it != map.end()) it->second.signal->send(DownloadSignal::Pause);
  });
  if (!ok) return err("Error interno al pausar la descarga.");
  return {};
}

Status DownloadManager::cancel_download(const std::string& model_id) {
  Impl& m = *impl_;
  auto sent = m.active.with([&](ActiveMap& map) {
    auto it = map.find(model_id);
    if (it == map.end()) return false;
    it->second.signal->send(DownloadSignal::Cancel);
    return true;
  });
  if (!sent) return err("Error interno al cancelar la descarga.");
  if (*sent) return {};  // the transfer deletes its partial file and reports

  auto dir = m.models_dir();
  if (!dir) return dir.take_error();
  auto entries = catalog::load_catalog(m.catalog_sources(), catalog::CatalogUse::Models);
  if (!entries) return entries.take_error();
  for (const auto& e : *entries) {
    if (e.id != model_id) continue;
    if (!is_safe_model_filename(e.filename)) return err(kBadFilename);
    fs::path part = *dir / e.filename;
    part += ".part";
    remove_partial(part);
    m.emit(build_progress_event(model_id, e.filename, "cancelled", 0, e.size_bytes, 0, std::nullopt,
                                std::nullopt));
    return {};
  }
  return {};
}

void DownloadManager::cancel_all_sync() {
  impl_->active.with([](ActiveMap& map) {
    for (auto& [id, handle] : map) handle.signal->send(DownloadSignal::Pause);
  });
  // The pause reaches a network wait at once; waiting briefly lets each transfer write
  // out its buffer and close the partial file before the process ends.
  (void)wait_idle(std::chrono::seconds(2));
}

bool DownloadManager::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->tasks_mutex);
  return impl_->tasks_cv.wait_for(lock, timeout, [&] { return impl_->running_tasks == 0; });
}

bool DownloadManager::is_active(const std::string& model_id) {
  return impl_->active.with([&](ActiveMap& map) { return map.count(model_id) > 0; }).value_or(false);
}

void DownloadManager::break_active_lock_for_test() { impl_->active.break_for_test(); }

}  // namespace tesmira::downloads
