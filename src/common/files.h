// File helpers whose failure texts are the system's own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace tesmira {

// Replaces `path` with `bytes` atomically: a temporary file in the same folder, written,
// flushed to disk, then renamed over. A crash leaves the old file or the new one. The new
// file is private to the user (0600).
// The error is the system's description.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same, written piece by piece: nothing appears under `path` until commit, and a
// writer dropped before it leaves nothing behind.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();
  Status open(const std::filesystem::path& path, unsigned mode = 0600);
  Status write(std::string_view bytes);
  Status commit();

 private:
  std::filesystem::path path_, tmp_;
  UniqueFd fd_;
};

// Whole file, or the system's error description.
Result<std::string> read_file(const std::filesystem::path& path);

// Text of a path, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// strerror text for errno values.
std::string system_error_text(int err);

}  // namespace tesmira
