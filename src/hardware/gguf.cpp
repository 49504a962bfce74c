#include "hardware/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/fd.h"

namespace tesmira::hardware {

namespace {

// GGUF's value types, numbered as the format numbers them.
enum : std::uint32_t { kU8, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64 };

// Bytes of one value of a fixed-size type; 0 for strings, arrays and unknown types.
std::uint64_t fixed_size(std::uint32_t type) {
  switch (type) {
    case kU8:
    case kI8:
    case kBool: return 1;
    case kU16:
    case kI16: return 2;
    case kU32:
    case kI32:
    case kF32: return 4;
    case kU64:
    case kI64:
    case kF64: return 8;
    default: return 0;
  }
}

// Reads forward through the first `limit` bytes of a file; skips only move the position,
// so a skip past the end shows as a failed read afterwards.
class BoundedReader {
 public:
  BoundedReader(int fd, std::uint64_t limit) : fd_(fd), limit_(limit), buffer_(64 * 1024) {}

  bool read(void* out, std::size_t n) {
    if (n > limit_ - pos_) return false;
    auto* to = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ < start_ || pos_ >= start_ + filled_) {
        if (!fill()) return false;
      }
      const std::size_t at = static_cast<std::size_t>(pos_ - start_);
      const std::size_t take = std::min(n, filled_ - at);
      std::memcpy(to, buffer_.data() + at, take);
      to += take;
      n -= take;
      pos_ += take;
    }
    return true;
  }

  bool skip(std::uint64_t n) {
    if (n > limit_ - pos_) return false;
    pos_ += n;
    return true;
  }

  std::uint64_t left() const { return limit_ - pos_; }

  template <class T>
  bool value(T& out) {
    return read(&out, sizeof out);  // GGUF is little-endian, as every platform the app runs on
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      start_ = pos_;
      filled_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::uint64_t limit_;
  std::uint64_t pos_ = 0;
  std::vector<char> buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Keys are short in every real file; a longer one is not a key this reader looks for.
constexpr std::uint64_t kMaxKept = 4096;

bool read_string(BoundedReader& in, std::string* out) {
  std::uint64_t length = 0;
  if (!in.value(length) || length > in.left()) return false;
  if (!out || length > kMaxKept) return in.skip(length);
  out->resize(static_cast<std::size_t>(length));
  return in.read(out->data(), out->size());
}

bool skip_array(BoundedReader& in) {
  std::uint32_t type = 0;
  std::uint64_t count = 0;
  if (!in.value(type) || !in.value(count)) return false;
  if (type == kString) {
    if (count > in.left() / sizeof(std::uint64_t)) return false;
    for (std::uint64_t i = 0; i < count; ++i)
      if (!read_string(in, nullptr)) return false;
    return true;
  }
  const std::uint64_t size = fixed_size(type);
  if (size == 0 || count > in.left() / size) return false;  // arrays of arrays included
  return in.skip(count * size);
}

// An integer of any width, a negative one as 0.
std::optional<std::uint64_t> read_integer(BoundedReader& in, std::uint32_t type) {
  const std::uint64_t size = fixed_size(type);
  std::uint64_t raw = 0;  // little-endian bytes into the low end, as on every platform the app runs on
  if (!in.read(&raw, static_cast<std::size_t>(size))) return std::nullopt;
  const bool is_signed = type == kI8 || type == kI16 || type == kI32 || type == kI64;
  const unsigned unused = static_cast<unsigned>(64 - 8 * size);
  if (is_signed && (static_cast<std::int64_t>(raw << unused) >> unused) < 0) return std::uint64_t{0};
  return raw;
}

}  // namespace

std::optional<std::uint32_t> gguf_block_count(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the read.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  BoundedReader in(fd.get(), kGgufHeaderLimit);

  char magic[4];
  std::uint32_t version = 0;
  std::uint64_t tensors = 0, entries = 0;
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
  // Version 1 counted in 32 bits; no file of it is still in use.
  if (!in.value(version) || version < 2 || !in.value(tensors) || !in.value(entries)) return std::nullopt;

  std::optional<std::string> architecture;
  // Counts seen before the architecture is known: few, one per architecture named.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  const auto answer = [&]() -> std::optional<std::uint32_t> {
    if (!architecture) return std::nullopt;
    for (const auto& [key, count] : counts)
      if (key == *architecture + ".block_count") {
        if (count == 0 || count > 65535) return std::nullopt;
        return static_cast<std::uint32_t>(count);
      }
    return std::nullopt;
  };
  constexpr std::string_view kSuffix = ".block_count";
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::string key;
    std::uint32_t type = 0;
    if (!read_string(in, &key) || !in.value(type)) return std::nullopt;
    const bool wanted_count = key.size() > kSuffix.size() && key.ends_with(kSuffix) && counts.size() < 16;
    if (key == "general.architecture" && type == kString) {
      std::string name;
      if (!read_string(in, &name)) return std::nullopt;
      architecture = std::move(name);
    } else if (wanted_count && type != kF32 && type != kF64 && type != kBool && fixed_size(type) != 0) {
      const auto count = read_integer(in, type);
      if (!count) return std::nullopt;
      counts.emplace_back(std::move(key), *count);
    } else if (type == kString) {
      if (!read_string(in, nullptr)) return std::nullopt;
    } else if (type == kArray) {
      if (!skip_array(in)) return std::nullopt;
    } else {
      const std::uint64_t size = fixed_size(type);
      if (size == 0 || !in.skip(size)) return std::nullopt;
    }
    if (auto found = answer()) return found;
  }
  return answer();
}

}  // namespace tesmira::hardware
