#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd.h"
#include "common/files.h"

#include "platform/platform.h"

namespace tesmira::platform {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

Result<fs::path> data_dir() {
#ifdef __APPLE__
  auto home = home_dir();
  if (!home) return err("no se encontró la carpeta personal del usuario");
  return *home / "Library" / "Application Support" / kAppIdentifier;
#else
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return err("no se encontró la carpeta personal del usuario");
  return *home / ".local" / "share" / kAppIdentifier;
#endif
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> resource_dir() { return executable_dir(); }

std::string folder_opener() {
#ifdef __APPLE__
  return "/usr/bin/open";
#else
  return "xdg-open";
#endif
}

std::vector<std::string> library_path_variables() {
#ifdef __APPLE__
  return {"DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH"};
#else
  return {"LD_LIBRARY_PATH"};
#endif
}

std::string build_architecture() {
#if defined(__aarch64__) || defined(__arm64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

std::string user_agent_platform() {
  struct utsname u {};
  const std::string machine = ::uname(&u) == 0 ? std::string(u.machine) : build_architecture();
  return std::string(is_macos() ? "macOS" : "Linux") + "; " + machine;
}

bool is_macos() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

bool is_supported_native_build() {
  const std::string arch = build_architecture();
  if (is_macos()) return arch == "aarch64";
  return arch == "aarch64" || arch == "x86_64";
}

Status make_private_dir(const fs::path& dir, bool tighten) {
  // Component by component, so parents the app creates are private too (as the XDG rules
  // ask of a missing data directory), while existing parents keep their modes.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return err(system_error_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(system_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(system_error_text(ENOTDIR));
  if (tighten && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return err(system_error_text(errno));
  return {};
}

Status make_private_file(const fs::path& path, bool create) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  const UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP) return {};
    return err(system_error_text(errno));
  }
  struct stat st {};
  int rc = ::fstat(fd.get(), &st);
  if (rc == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) rc = ::fchmod(fd.get(), 0600);
  const int e = errno;
  if (rc != 0) return err(system_error_text(e));
  return {};
}

}  // namespace tesmira::platform
