#include <sys/xattr.h>

#include <cerrno>
#include <system_error>

#include "platform/platform.h"

namespace tesmira::platform {

namespace fs = std::filesystem;

Status set_xattr(const fs::path& file, const std::string& name, const std::string& value) {
#ifdef __APPLE__
  const int r = ::setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0, XATTR_NOFOLLOW);
#else
  const int r = ::lsetxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0);
#endif
  if (r != 0) return err(std::error_code(errno, std::generic_category()).message());
  return {};
}

std::optional<std::string> get_xattr(const fs::path& file, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
#ifdef __APPLE__
    const ssize_t n = ::getxattr(file.c_str(), name.c_str(), nullptr, 0, 0, XATTR_NOFOLLOW);
#else
    const ssize_t n = ::lgetxattr(file.c_str(), name.c_str(), nullptr, 0);
#endif
    if (n < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(n), '\0');
#ifdef __APPLE__
    const ssize_t got = ::getxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0, XATTR_NOFOLLOW);
#else
    const ssize_t got = ::lgetxattr(file.c_str(), name.c_str(), value.data(), value.size());
#endif
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew in between; ask again
  }
  return std::nullopt;
}

void remove_xattr(const fs::path& file, const std::string& name) {
#ifdef __APPLE__
  (void)::removexattr(file.c_str(), name.c_str(), XATTR_NOFOLLOW);
#else
  (void)::lremovexattr(file.c_str(), name.c_str());
#endif
}

}  // namespace tesmira::platform
