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

// A file the app writes in a folder a person chose (where someone else may have put a
// link): opened for writing without following a link, and only if it is a regular file
// with a single name. `truncate` empties it after that check, never before. The fd, or the
// error text (kNotARegularFile for a link or a file that is not regular, else the system's).
Result<int> open_regular_for_write(const std::filesystem::path& path, bool append, bool truncate);

// Renames the regular file `from` over `to`, refusing when `from` is a link or not a
// regular file with a single name, or `to` is a link (kNotARegularFile after its name);
// otherwise the system's error text.
Status rename_regular(const std::filesystem::path& from, const std::filesystem::path& to);

// Why a file was refused by the two above (after its name, or after a colon).
inline constexpr std::string_view kNotARegularFile =
    "es un enlace o no es un archivo normal; Tesmira no escribe a través de enlaces y no lo ha tocado";

// Whole file, or the system's error description.
Result<std::string> read_file(const std::filesystem::path& path);

// Text of a path, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// strerror text for errno values.
std::string system_error_text(int err);

}  // namespace tesmira
