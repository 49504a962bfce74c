// The disk-space probe and the GGUF magic check.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fd.h"
#include "common/files.h"
#include "downloads/internal.h"

namespace tesmira::downloads {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

std::optional<std::uint64_t> file_size_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

void remove_file_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

Result<DiskSpaceInfo> check_disk_space_for_path(const fs::path& folder) {
  const std::string shown = path_text(folder);
  // Checked before anything touches the disk: the system calls would stop at the NUL
  // and act on a shorter, different path.
  if (folder.native().find('\0') != std::string::npos)
    return err("La ruta de la carpeta contiene caracteres no válidos.");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return err("No se puede acceder o crear la carpeta de modelos '" + shown + "': " + ec.message());

  struct statvfs st {};
  int rc = 0;
  do {
    rc = ::statvfs(folder.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return err("No se pudo consultar el espacio libre del disco en '" + shown + "'.");

  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskSpaceInfo info;
  info.path = shown;
  info.total_bytes = saturating_mul(static_cast<std::uint64_t>(st.f_blocks), block);
  info.available_bytes = saturating_mul(static_cast<std::uint64_t>(st.f_bavail), block);
  info.total_gb = round1(static_cast<double>(info.total_bytes) / 1e9);
  info.available_gb = round1(static_cast<double>(info.available_bytes) / 1e9);
  return info;
}

bool has_valid_gguf_header(const fs::path& file) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the check.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  char magic[4];
  std::size_t got = 0;
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd.get(), magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof magic && magic[0] == 'G' && magic[1] == 'G' && magic[2] == 'U' && magic[3] == 'F';
}

}  // namespace tesmira::downloads
