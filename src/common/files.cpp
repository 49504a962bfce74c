#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/clock.h"
#include "common/fd.h"
#include "common/text.h"

namespace tesmira {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

AtomicFile::~AtomicFile() {
  if (fd_) {
    fd_.reset();
    ::unlink(tmp_.c_str());
  }
}

Status AtomicFile::open(const std::filesystem::path& path, unsigned mode) {
  path_ = path;
  tmp_ = path;
  tmp_ += ".tmp-" + random_hex(6);
  fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd_) return err(system_error_text(errno));
  return {};
}

Status AtomicFile::write(std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Status AtomicFile::commit() {
  auto fail = [&](int e) {
    ::unlink(tmp_.c_str());
    return err(system_error_text(e));
  };
  if (::fsync(fd_.get()) != 0) {
    const int e = errno;
    fd_.reset();
    return fail(e);
  }
  if (const int e = fd_.close(); e != 0) return fail(e);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(errno);
  // The rename itself is durable only once the folder is synced.
  const auto dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  AtomicFile file;
  if (auto opened = file.open(path); !opened) return opened;
  if (auto written = file.write(bytes); !written) return written;
  return file.commit();
}

Result<int> open_regular_for_write(const std::filesystem::path& path, bool append, bool truncate) {
  // O_NONBLOCK: a FIFO in its place must not hang the open; cleared once it is known regular.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0);
  int fd = -1;
  do fd = ::open(path.c_str(), flags, 0644);
  while (fd < 0 && errno == EINTR);
  const auto refused = [] { return err(std::string(kNotARegularFile) + "."); };
  if (fd < 0) return errno == ELOOP || errno == ENXIO ? refused() : err(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    return refused();
  }
  (void)::fcntl(fd, F_SETFL, append ? O_APPEND : 0);
  if (truncate && ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    return err(system_error_text(e));
  }
  return fd;
}

Status rename_regular(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return err(system_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
    return err("'" + path_text(from) + "' " + std::string(kNotARegularFile) + ".");
  if (::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return err("'" + path_text(to) + "' " + std::string(kNotARegularFile) + ".");
  if (::rename(from.c_str(), to.c_str()) != 0) return err(system_error_text(errno));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(system_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tesmira
