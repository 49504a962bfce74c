// Files read as streams, counted as they are read so that a long import can say how far it
// has come; a .zip is read through the entry that holds the document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <streambuf>

#include "common/result.h"

namespace tesmira {

class ReadSource : public std::streambuf {
 public:
  ~ReadSource() override = default;
  // Bytes handed to the reader so far, and how many there are (of the entry, for a .zip).
  std::uint64_t consumed() const { return consumed_ - static_cast<std::uint64_t>(egptr() - gptr()); }
  std::uint64_t total() const { return total_; }

 protected:
  explicit ReadSource(std::uint64_t total) : total_(total) {}
  // Fills `buffer` with up to `size` bytes; 0 at the end, negative on an error.
  virtual std::int64_t fill(char* buffer, std::size_t size) = 0;

 private:
  int_type underflow() override;
  static constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBlock);
  std::uint64_t consumed_ = 0;
  std::uint64_t total_;
};

// The file itself, or, when it is a .zip (told by its first bytes, not its name), its
// entry named `entry` (at the top or in a folder; the shortest such path). Errors are
// Spanish texts.
Result<std::unique_ptr<ReadSource>> open_read_source(const std::filesystem::path& file, const char* entry);

}  // namespace tesmira
