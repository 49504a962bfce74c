// Module functions of the engine: model paths, library folders, the free port, the
// health probe and the failure texts of a load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "common/trouble.h"
#include "engine/engine.h"
#include "engine/server_api.h"

#ifndef TESMIRA_DEV_LLAMA_LIBS
#define TESMIRA_DEV_LLAMA_LIBS ""
#endif

namespace tesmira::engine {

namespace fs = std::filesystem;

std::string local_display_name(std::string_view file_name) {
  std::string_view s = file_name;
  while (ends_with(s, ".gguf")) s.remove_suffix(5);
  while (ends_with(s, ".GGUF")) s.remove_suffix(5);
  std::string name(s);
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

std::string public_model_id(std::string_view model_id) {
  constexpr std::string_view kLocal = "local:";
  if (starts_with(model_id, kLocal)) model_id.remove_prefix(kLocal.size());
  return std::string(model_id);
}

Result<ResolvedModel> resolve_model_path(const catalog::CatalogSources& sources, const fs::path& models_dir,
                                         const std::string& model_id) {
  constexpr std::string_view kLocal = "local:";
  if (starts_with(model_id, kLocal)) {
    const std::string rest = model_id.substr(kLocal.size());
    // A NUL would cut the path short at the system call; an empty name is the folder.
    if (rest.empty() || rest.find('/') != std::string::npos || rest.find("..") != std::string::npos ||
        rest.find('\0') != std::string::npos)
      return err("Ruta de modelo local no válida.");
    return ResolvedModel{local_display_name(rest), models_dir / rest};
  }
  auto entries = catalog::load_catalog(sources, catalog::CatalogUse::Models);
  if (!entries) return entries.take_error();
  for (const auto& e : *entries)
    if (e.id == model_id) return ResolvedModel{e.name, models_dir / e.filename, e.estimated_ram_gb};
  return err("No se encontró ningún modelo con identificador '" + model_id + "'.");
}

std::string library_folder_list(const std::optional<fs::path>& resource_dir,
                                const std::optional<fs::path>& executable_dir, const fs::path& dev_dir) {
  std::vector<std::string> list;
  std::error_code ec;
  if (resource_dir && !resource_dir->empty()) {
    const fs::path libs = *resource_dir / "resources" / "llama-libs";
    if (fs::is_directory(libs, ec)) list.push_back(path_text(libs));
  }
  if (executable_dir && !executable_dir->empty()) list.push_back(path_text(*executable_dir));
  if (!dev_dir.empty() && fs::is_directory(dev_dir, ec)) {
    const std::string dev = path_text(dev_dir);
    if (std::find(list.begin(), list.end(), dev) == list.end()) list.push_back(dev);
  }
  return join(list, ":");
}

std::string resolve_llama_libs_env(const fs::path& resource_dir) {
  return library_folder_list(
      resource_dir.empty() ? platform::resource_dir() : std::optional<fs::path>(resource_dir),
      platform::executable_dir(), fs::path(TESMIRA_DEV_LLAMA_LIBS));
}

std::string resolve_llama_libs_env() { return resolve_llama_libs_env(fs::path()); }

fs::path locate_server_program(const fs::path& executable_dir) {
  const fs::path beside = executable_dir / "llama-server";
  const fs::path installed = executable_dir.parent_path() / "lib" / "tesmira" / "llama-server";
  std::error_code ec;
  if (!fs::exists(beside, ec) && fs::exists(installed, ec)) return installed;
  return beside;
}

Result<std::uint16_t> find_free_local_port() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return err("No se pudo reservar un puerto local libre: " + system_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return err("No se pudo reservar un puerto local libre: " + system_error_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return err("No se pudo leer el puerto local asignado: " + system_error_text(errno));
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

bool ping_health(HttpClient& http, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto status = http.get_status(server_api::health_url(port), timeout);
  return status && *status >= 200 && *status <= 299;
}

std::string pick_log_hint(const std::deque<std::string>& lines) {
  static constexpr std::string_view kMarks[] = {"placeholder", "error", "failed", "dyld", "gguf"};
  // Warnings (such as "warning: consult docs/build.md…" when no GPU is built in) never
  // name the problem.
  const std::string* newest = nullptr;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (is_warning_line(*it)) continue;
    if (!newest) newest = &*it;
    const std::string lower = to_ascii_lower(*it);
    for (auto mark : kMarks)
      if (lower.find(mark) != std::string::npos) return *it;
  }
  return newest ? *newest : std::string();
}

std::string not_ready_message(const std::deque<std::string>& lines, bool exited) {
  const std::string hint = pick_log_hint(lines);
  if (hint.find("llama-server placeholder") != std::string::npos)
    return "Aún está colocado el archivo marcador de la Fase 1. Completa el Paso 1 de la Fase 2 para "
           "instalar el "
           "binario real de llama-server.";
  Trouble trouble = load_trouble(lines);
  const bool said_error =
      std::any_of(lines.begin(), lines.end(), [](const auto& l) { return is_error_line(l); });
  // Still running and no error said: it was slow, not broken.
  if (trouble == Trouble::LoadFailed && !exited && !said_error) trouble = Trouble::NotReadyInTime;
  return report(trouble, "motor",
                (exited ? "llama-server terminó sin estar listo" : "llama-server no estuvo listo a tiempo") +
                    std::string(hint.empty() ? "" : "; última línea: ") + hint);
}

}  // namespace tesmira::engine
