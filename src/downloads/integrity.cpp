// What is kept with a partial file, and the hashing of it while it is written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/json.h"
#include "downloads/internal.h"
#include "platform/platform.h"

namespace tesmira::downloads {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMetaAttribute = "user.tesmira.download";

PartMeta parse_meta(const std::string& text) {
  PartMeta m;
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return m;
  if (auto it = j.find("sha256"); it != j.end() && it->is_string())
    m.sha256 = parse_sha256_etag(it->get<std::string>());
  if (auto it = j.find("size"); it != j.end() && it->is_number_unsigned()) m.size = it->get<std::uint64_t>();
  if (auto it = j.find("validator"); it != j.end() && it->is_string()) m.validator = it->get<std::string>();
  return m;
}

std::string meta_text(const PartMeta& m) {
  Json j = Json::object();
  if (m.sha256) j["sha256"] = *m.sha256;
  if (m.size) j["size"] = *m.size;
  if (!m.validator.empty()) j["validator"] = m.validator;
  return to_compact(j);
}

}  // namespace

fs::path part_meta_side_file(const fs::path& part) {
  fs::path p = part;
  p += ".meta";
  return p;
}

PartMeta read_part_meta(const fs::path& part, bool xattrs) {
  if (xattrs)
    if (auto v = platform::get_xattr(part, kMetaAttribute)) return parse_meta(*v);
  if (auto text = read_file(part_meta_side_file(part))) return parse_meta(*text);
  return {};
}

void write_part_meta(const fs::path& part, const PartMeta& meta, bool xattrs) {
  if (meta.empty()) {
    platform::remove_xattr(part, kMetaAttribute);
    remove_file_quietly(part_meta_side_file(part));
    return;
  }
  const std::string text = meta_text(meta);
  if (xattrs && platform::set_xattr(part, kMetaAttribute, text)) {
    remove_file_quietly(part_meta_side_file(part));
    return;
  }
  // No extended attributes here (some network and FAT-like volumes, older tmpfs).
  (void)write_file_atomic(part_meta_side_file(part), text);
}

void clear_part_meta(const fs::path& part, const fs::path& final_path) {
  platform::remove_xattr(final_path, kMetaAttribute);
  remove_file_quietly(part_meta_side_file(part));
}

void remove_partial(const fs::path& part) {
  remove_file_quietly(part);
  remove_file_quietly(part_meta_side_file(part));
}

std::unique_ptr<PartHasher> PartHasher::start(const fs::path& part, std::string* error) {
  int fd = -1;
  do {
    fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = system_error_text(errno);
    return nullptr;
  }
  std::unique_ptr<PartHasher> h(new PartHasher());
  h->fd_ = UniqueFd(fd);
  h->thread_ = std::thread([p = h.get()] { p->loop(); });
  return h;
}

PartHasher::~PartHasher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PartHasher::publish(std::uint64_t end) {
  bool wake_thread = false;
  {
    std::lock_guard lock(mutex_);
    if (end <= published_) return;
    published_ = end;
    // The thread is woken for whole blocks only: one wake-up per body chunk would cost
    // more than the hashing saves the transfer.
    wake_thread = idle_ && published_ - hashed_ >= kHashBlock;
  }
  if (wake_thread) cv_.notify_all();
}

void PartHasher::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

void PartHasher::loop() {
  std::unique_ptr<char[]> buf(new char[kHashBlock]);
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    cv_.wait(lock, [&] {
      return stop_ || (read_error_.empty() &&
                       (published_ - hashed_ >= kHashBlock || (final_ && published_ > hashed_)));
    });
    idle_ = false;
    if (stop_) return;
    const std::uint64_t from = hashed_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(published_ - from, kHashBlock));
    lock.unlock();
    ssize_t got;
    do {
      got = ::pread(fd_.get(), buf.get(), want, static_cast<off_t>(from));
    } while (got < 0 && errno == EINTR);
    const int e = errno;
    if (got > 0) sha_.update(std::string_view(buf.get(), static_cast<std::size_t>(got)));
    lock.lock();
    if (got < 0) {
      read_error_ = system_error_text(e);
    } else if (got == 0) {
      read_error_ = system_error_text(EIO);  // shorter than the writer said
    } else {
      hashed_ += static_cast<std::uint64_t>(got);
    }
    cv_.notify_all();
  }
}

std::optional<std::string> PartHasher::digest(std::uint64_t end, const std::function<bool()>& interrupted,
                                              std::string* error) {
  std::unique_lock lock(mutex_);
  published_ = std::max(published_, end);
  final_ = true;  // the last, partial block too
  cv_.notify_all();
  woken_ = true;  // look at the predicate once before waiting
  for (;;) {
    if (!read_error_.empty()) {
      if (error) *error = read_error_;
      return std::nullopt;
    }
    if (hashed_ >= end) break;
    if (woken_) {
      woken_ = false;
      lock.unlock();
      const bool stop = interrupted && interrupted();
      lock.lock();
      if (stop) return std::nullopt;
      continue;
    }
    cv_.wait(lock);
  }
  // The thread is idle now: everything published is hashed.
  return sha_.hex_digest();
}

}  // namespace tesmira::downloads
