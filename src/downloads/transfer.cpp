// The transfer task: one GET (with an open-ended Range to resume) streamed into F.part,
// then the GGUF check and the rename to F.
//
// States, as the events show them:
//
//   (start) --"downloading"--> waiting for the response
//   waiting   --Cancel--> cancelled (F.part removed)     --Pause--> paused (F.part kept)
//   waiting   --no connection--> error                   --416 on a full F.part--> completed
//   waiting   --200/206--> streaming                     --other status--> error
//   streaming --chunk--> streaming ("downloading" at most every 0.22 s)
//   streaming --Cancel--> cancelled                      --Pause--> paused
//   streaming --connection lost or stalled--> error (F.part kept)
//   streaming --end of body--> finishing --> completed | error
//
// A 206 whose Content-Range does not start at the partial file's size is never appended:
// the partial file is emptied and the file is fetched again from byte 0, once. So is a
// resume of a file that changed on the server: the hub announces another checksum, or
// the answering server's validator differs from the one the partial was fetched under.
// A resume also sends that validator as If-Range, so a server whose file changed sends
// it whole (200). With a checksum known (the hub's X-Linked-Etag, kept with the partial
// file), the bytes are hashed as they are written, on a thread of their own, and the
// file is renamed only when the digest and the announced size match; otherwise it is
// removed, since no resume can make it right.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "common/trouble.h"
#include "downloads/internal.h"

namespace tesmira::downloads {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// F.part opened for writing, with a buffer in front of write(2).
class PartFile {
 public:
  static Result<PartFile> open(const fs::path& path, bool append) {
    auto fd = open_regular_for_write(path, append, /*truncate=*/!append);
    if (!fd) return fd.take_error();
    PartFile f(*fd);
    struct stat st {};
    if (::fstat(*fd, &st) == 0) f.size_at_open_ = static_cast<std::uint64_t>(st.st_size);
    f.written_to_ = f.flushed_to_ = f.size_at_open_;
    return f;
  }

  PartFile(PartFile&& o) noexcept
      : fd_(std::move(o.fd_)),
        buf_(std::move(o.buf_)),
        used_(o.used_),
        size_at_open_(o.size_at_open_),
        written_to_(o.written_to_),
        flushed_to_(o.flushed_to_) {}
  PartFile& operator=(PartFile&&) = delete;

  std::uint64_t size_at_open() const { return size_at_open_; }
  // File offset after the last write(2): bytes before it are in the file.
  std::uint64_t written_to() const { return written_to_; }

  // Chunks of a few kilobytes or more go straight to the file (copying them into the
  // buffer first cost more than the extra system calls); the crumbs of a slow
  // connection are gathered.
  Status write(std::string_view data) {
    if (used_ == 0 && data.size() >= kDirect) return write_all(data);
    if (used_ + data.size() > kCapacity) {
      if (auto s = flush(); !s) return s;
      if (data.size() >= kDirect) return write_all(data);
    }
    std::memcpy(buf_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }

  Status flush() {
    const std::size_t n = used_;
    used_ = 0;
    return write_all(std::string_view(buf_.get(), n));
  }

  void sync() {
    if (fd_) (void)::fsync(fd_.get());
  }

  void close() { fd_.reset(); }

 private:
  static constexpr std::size_t kCapacity = 1 << 20;
  static constexpr std::size_t kDirect = 8 << 10;
  // Writeback is started every this many bytes: the page cache would otherwise hold
  // gigabytes of dirty pages for the final fsync to write all at once, after the
  // network is done, instead of while it still delivers.
  static constexpr std::uint64_t kWritebackStep = 32 << 20;

  explicit PartFile(int fd) : fd_(fd), buf_(new char[kCapacity]) {}

  Status write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(system_error_text(errno));
      }
      if (n == 0) return err(system_error_text(EIO));
      data.remove_prefix(static_cast<std::size_t>(n));
      written_to_ += static_cast<std::uint64_t>(n);
    }
#ifdef __linux__
    if (written_to_ - flushed_to_ >= kWritebackStep) {
      (void)::sync_file_range(fd_.get(), static_cast<off_t>(flushed_to_),
                              static_cast<off_t>(written_to_ - flushed_to_), SYNC_FILE_RANGE_WRITE);
      flushed_to_ = written_to_;
    }
#endif
    return {};
  }

  UniqueFd fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  std::uint64_t size_at_open_ = 0;
  std::uint64_t written_to_ = 0;  // file offset after the last write
  std::uint64_t flushed_to_ = 0;  // writeback started up to here
};

// Start of "bytes START-END/TOTAL".
std::optional<std::uint64_t> content_range_start(std::string_view v) {
  if (!starts_with(to_ascii_lower(v.substr(0, 6)), "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  std::uint64_t start = 0;
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') {
    if (__builtin_mul_overflow(start, 10, &start) ||
        __builtin_add_overflow(start, static_cast<std::uint64_t>(v[digits] - '0'), &start))
      return std::nullopt;
    ++digits;
  }
  if (digits == 0 || digits >= v.size() || v[digits] != '-') return std::nullopt;
  return start;
}

const std::string kChecksumMismatch = sentence(Trouble::ChecksumMismatch);
constexpr const char* kSizeMismatch =
    "El archivo descargado no tiene el tamaño anunciado por el servidor; se descartó.";

std::optional<std::uint64_t> parse_size(std::string_view v) {
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

// What If-Range may carry: a strong entity tag, else the modification date. A weak tag
// never (a range under it could splice two versions).
std::string strong_validator(const HttpResponseHead& head) {
  const auto printable = [](const std::string& v) {
    for (unsigned char c : v)
      if (c < 0x20 || c == 0x7F) return false;
    return !v.empty();
  };
  if (printable(head.etag) && !starts_with(head.etag, "W/") && head.etag.front() == '"') return head.etag;
  if (printable(head.last_modified)) return head.last_modified;
  return {};
}

class Transfer {
 public:
  Transfer(std::shared_ptr<DownloadManager::Impl> manager, TransferJob job)
      : m_(std::move(manager)), job_(std::move(job)), existing_(job_.existing) {}

  void run() {
    // What the partial file was fetched under; nothing is kept for an empty one.
    if (existing_ > 0)
      stored_ = read_part_meta(job_.part_path, xattrs());
    else
      write_part_meta(job_.part_path, {}, xattrs());
    for (bool retried = false;;) {
      const Stop stop = attempt();
      if (stop != Stop::RangeMismatch && stop != Stop::Changed) return conclude(stop);
      hasher_.reset();
      file_.reset();
      if (retried || existing_ == 0) {
        return finish("error", existing_, job_.size_bytes,
                      report(Trouble::SourceRefused, "descargas", job_.filename + ": 206 at a wrong offset"));
      }
      // Appending a range that starts elsewhere, or the rest of another version of the
      // file, would corrupt it: start over.
      if (auto emptied = open_regular_for_write(job_.part_path, false, /*truncate=*/true); !emptied) {
        error_ = emptied.error();
        return conclude(Stop::OpenFailed);
      } else {
        ::close(*emptied);
      }
      write_part_meta(job_.part_path, {}, xattrs());
      stored_ = {};
      existing_ = 0;
      retried = true;
    }
  }

 private:
  enum class Stop {
    Completed,      // the body ended
    Signalled,      // Pause or Cancel
    Failed,         // no connection, or the connection broke
    Rename416,      // the server has nothing more for a complete partial file
    BadStatus,      // any other status
    OpenFailed,     // F.part could not be opened
    WriteFailed,    // a chunk could not be written
    RangeMismatch,  // a 206 that does not continue the partial file
    Changed,        // the file on the server is not the one the partial file began
  };

  bool xattrs() const { return m_->config.extended_attributes; }

  Stop attempt() {
    HttpRequest request;
    request.url = job_.url;
    if (existing_ > 0) {
      request.headers.push_back("Range: bytes=" + std::to_string(existing_) + "-");
      if (!stored_.validator.empty()) request.headers.push_back("If-Range: " + stored_.validator);
    }
    request.stall_timeout = m_->config.stall_timeout;

    Stop stop = Stop::Completed;
    HttpHandlers h;
    h.interrupted = [this] { return signalled(); };
    // A signal wakes the call out of its network wait at once. Clearing the waker waits
    // for a wake-up in progress, so the call never outlives it.
    h.on_start = [&](HttpCall& call) { job_.signal->set_waker([&call] { call.wake(); }); };
    h.on_finish = [&] { job_.signal->set_waker({}); };
    h.on_response = [&](const HttpResponseHead& head) {
      stop = on_response(head);
      return stop == Stop::Completed;
    };
    h.on_body = [&](std::string_view chunk) {
      if (auto s = file_->write(chunk); !s) {
        error_ = s.error();
        stop = Stop::WriteFailed;
        return false;
      }
      if (hasher_) hasher_->publish(file_->written_to());
      downloaded_ += chunk.size();
      window_bytes_ += chunk.size();
      maybe_report();
      return true;
    };

    const HttpResult r = m_->http->perform(request, h);
    switch (r.outcome) {
      case HttpOutcome::Interrupted: return Stop::Signalled;
      case HttpOutcome::Aborted: return stop;
      case HttpOutcome::Failed: error_ = r.error; return Stop::Failed;
      case HttpOutcome::Completed: return file_ ? Stop::Completed : Stop::Failed;
    }
    return Stop::Failed;
  }

  Stop on_response(const HttpResponseHead& head) {
    status_ = head.status;
    const auto announced = parse_sha256_etag(head.linked_etag);
    const auto announced_size = parse_size(head.linked_size);
    const std::string validator = strong_validator(head);
    // The hub names another file than the one the partial file holds the start of: its
    // rest must not be appended (a 200 brings the new file whole and is used as such).
    if (existing_ > 0 && announced && stored_.sha256 && *announced != *stored_.sha256 && head.status != 200)
      return Stop::Changed;
    expected_sha_ = announced ? announced : stored_.sha256;
    expected_size_ = announced_size ? announced_size : stored_.size;

    bool append = false;
    if (head.status == 416 && existing_ > 0 && existing_ >= job_.size_bytes &&
        has_valid_gguf_header(job_.part_path)) {
      return Stop::Rename416;
    } else if (head.status == 206) {
      if (!head.content_range.empty()) {
        const auto start = content_range_start(head.content_range);
        if (!start || *start != existing_) return Stop::RangeMismatch;
      }
      // A server that ignored If-Range still says by its validator that its file changed.
      if (!stored_.validator.empty() && !validator.empty() && validator != stored_.validator)
        return Stop::Changed;
      total_ = head.content_length ? saturating_add(*head.content_length, existing_)
                                   : std::max(existing_, job_.size_bytes);
      downloaded_ = existing_;
      append = true;
    } else if (head.status == 200) {
      // The whole file again: what was kept describes it only if it is the same version.
      if (!announced && !stored_.validator.empty() && validator != stored_.validator) {
        expected_sha_.reset();
        expected_size_ = announced_size;
      }
      total_ = head.content_length.value_or(job_.size_bytes);
      downloaded_ = 0;
    } else {
      return Stop::BadStatus;
    }
    if (expected_size_) total_ = *expected_size_;
    auto f = PartFile::open(job_.part_path, append);
    if (!f) {
      error_ = f.error();
      return Stop::OpenFailed;
    }
    // The file changed size since Start measured it: the range no longer continues it.
    if (append && f->size_at_open() != existing_) return Stop::RangeMismatch;
    file_.emplace(std::move(f).value());
    // Before the first body byte, so that a crash never leaves bytes without their record.
    const std::string kept_validator = validator.empty() && append ? stored_.validator : validator;
    write_part_meta(job_.part_path, PartMeta{expected_sha_, expected_size_, kept_validator}, xattrs());
    if (expected_sha_) {
      // The bytes already there are hashed first, while the rest arrives.
      hasher_ = PartHasher::start(job_.part_path, &error_);
      if (!hasher_) return Stop::OpenFailed;
      hasher_->publish(file_->written_to());
    }
    window_start_ = Clock::now();
    window_bytes_ = 0;
    speed_ = 0;
    return Stop::Completed;
  }

  // A change of the channel's value since its creation; served before any data.
  bool signalled() {
    const auto [value, version] = job_.signal->snapshot();
    if (version == 0) return false;
    signal_ = value;
    return true;
  }

  void maybe_report() {
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - window_start_).count();
    if (elapsed <= 219'999'999) return;
    const double inst = static_cast<double>(window_bytes_) / 1e6 / (static_cast<double>(elapsed) / 1e9);
    speed_ = speed_ <= 0.01 ? inst : speed_ * 0.65 + inst * 0.35;
    std::optional<std::uint64_t> eta;
    if (speed_ > 0.05 && downloaded_ < total_)
      eta =
          static_cast<std::uint64_t>(std::llround(static_cast<double>(total_ - downloaded_) / 1e6 / speed_));
    m_->active.with([&](ActiveMap& map) {
      auto it = map.find(job_.model_id);
      if (it == map.end()) return;
      it->second.downloaded_bytes = downloaded_;
      it->second.total_bytes = total_;
    });
    m_->emit(build_progress_event(job_.model_id, job_.filename, "downloading", downloaded_, total_, speed_,
                                  eta, std::nullopt));
    window_start_ = now;
    window_bytes_ = 0;
  }

  void conclude(Stop stop) {
    const bool streaming = file_.has_value();
    switch (stop) {
      case Stop::Signalled:
        if (streaming) close_quietly();
        return streaming ? end_by_signal(downloaded_, total_) : end_by_signal(existing_, job_.size_bytes);
      case Stop::Failed:
        if (!streaming)
          return finish("error", existing_, job_.size_bytes,
                        report(Trouble::DownloadUnreachable, "descargas", error_));
        close_quietly();
        return finish("error", downloaded_, total_, report(Trouble::DownloadDropped, "descargas", error_));
      case Stop::Rename416: {
        // A partial file that was complete already is checked like a finished one.
        if (expected_size_ && existing_ != *expected_size_) return discard(kSizeMismatch, job_.size_bytes);
        if (expected_sha_) {
          std::string error;
          hasher_ = PartHasher::start(job_.part_path, &error);
          const auto digest = hasher_ ? wait_digest(existing_, error) : std::nullopt;
          if (!digest) {
            if (!error.empty()) return finish("error", existing_, job_.size_bytes, check_failed(error));
            return end_by_signal(existing_, job_.size_bytes);
          }
          if (*digest != *expected_sha_) return discard(kChecksumMismatch, job_.size_bytes);
        }
        if (auto renamed = rename_regular(job_.part_path, job_.final_path); !renamed)
          return finish("error", existing_, job_.size_bytes,
                        report(disk_write_trouble(renamed.error()), "descargas",
                               path_text(job_.final_path) + ": " + renamed.error()));
        clear_part_meta(job_.part_path, job_.final_path);
        sync_folder();
        return finish("completed", existing_, existing_, std::nullopt, 0);
      }
      case Stop::BadStatus:
        return finish("error", existing_, job_.size_bytes,
                      report(source_status_trouble(status_), "descargas",
                             job_.filename + ": HTTP " + std::to_string(status_)));
      case Stop::OpenFailed:
        return finish(
            "error", downloaded_, total_,
            report(disk_write_trouble(error_), "descargas", path_text(job_.part_path) + ": " + error_));
      case Stop::WriteFailed:
        close_quietly();
        return finish(
            "error", downloaded_, total_,
            report(disk_write_trouble(error_), "descargas", path_text(job_.part_path) + ": " + error_));
      case Stop::RangeMismatch:  // handled by run()
      case Stop::Changed: return;
      case Stop::Completed: return complete();
    }
  }

  void complete() {
    if (auto s = file_->flush(); !s) {
      file_.reset();
      return finish(
          "error", downloaded_, total_,
          report(disk_write_trouble(s.error()), "descargas", path_text(job_.part_path) + ": " + s.error()));
    }
    file_->sync();
    file_.reset();
    if (expected_size_ && downloaded_ != *expected_size_) {
      // A body that ended early (a proxy's truncated 200) is resumed like a dropped one.
      if (downloaded_ < *expected_size_)
        return finish("error", downloaded_, total_,
                      report(Trouble::DownloadDropped, "descargas",
                             "el servidor envió " + std::to_string(downloaded_) + " de " +
                                 std::to_string(*expected_size_) + " bytes"));
      return discard(kSizeMismatch, total_);
    }
    if (hasher_) {
      std::string error;
      const auto digest = wait_digest(downloaded_, error);
      if (!digest) {
        if (!error.empty()) return finish("error", downloaded_, total_, check_failed(error));
        return end_by_signal(downloaded_, total_);
      }
      if (*digest != *expected_sha_) return discard(kChecksumMismatch, total_);
    }
    if (!has_valid_gguf_header(job_.part_path)) {
      remove_partial(job_.part_path);
      return finish("error", 0, total_, sentence(Trouble::NotGguf));
    }
    if (auto renamed = rename_regular(job_.part_path, job_.final_path); !renamed)
      return finish("error", downloaded_, total_,
                    report(disk_write_trouble(renamed.error()), "descargas",
                           path_text(job_.final_path) + ": " + renamed.error()));
    clear_part_meta(job_.part_path, job_.final_path);
    sync_folder();
    const std::uint64_t size = file_size_of(job_.final_path).value_or(downloaded_);
    finish("completed", size, size, std::nullopt, 0);
  }

  // The digest of [0, end), waiting for the hashing thread; a Pause or Cancel ends the
  // wait (nullopt, `error` empty).
  std::optional<std::string> wait_digest(std::uint64_t end, std::string& error) {
    PartHasher* h = hasher_.get();
    job_.signal->set_waker([h] { h->wake(); });
    auto digest = h->digest(
        end, [this] { return signalled(); }, &error);
    job_.signal->set_waker({});
    hasher_.reset();
    return digest;
  }

  // A file that can never become the right one: removed, with what was kept for it.
  // The partial file could not be read back to be checked; it stays for another try.
  std::string check_failed(const std::string& error) const {
    return report(Trouble::CheckUnreadable, "descargas", path_text(job_.part_path) + ": " + error);
  }

  void discard(const std::string& message, std::uint64_t total) {
    hasher_.reset();
    remove_partial(job_.part_path);
    finish("error", 0, total, message);
  }

  void end_by_signal(std::uint64_t downloaded, std::uint64_t total) {
    hasher_.reset();
    if (signal_ == DownloadSignal::Cancel) {
      remove_partial(job_.part_path);
      return finish("cancelled", 0, total);
    }
    finish("paused", downloaded, total);
  }

  void close_quietly() {
    (void)file_->flush();
    file_.reset();
  }

  // Makes the rename itself durable; failure changes nothing for the user.
  void sync_folder() {
    const UniqueFd fd(::open(job_.final_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
  }

  // Leaves the active map first, so that a new start is possible once the event arrives.
  void finish(const std::string& status, std::uint64_t downloaded, std::uint64_t total,
              std::optional<std::string> message = std::nullopt,
              std::optional<std::uint64_t> eta = std::nullopt) {
    m_->active.with([&](ActiveMap& map) { map.erase(job_.model_id); });
    m_->emit(build_progress_event(job_.model_id, job_.filename, status, downloaded, total, 0, eta,
                                  std::move(message)));
  }

  std::shared_ptr<DownloadManager::Impl> m_;
  TransferJob job_;
  std::uint64_t existing_ = 0;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_ = 0;
  long status_ = 0;
  std::string error_;
  DownloadSignal signal_ = DownloadSignal::Run;
  PartMeta stored_;                          // kept with the partial file at the start
  std::optional<std::string> expected_sha_;  // the checksum this attempt is held to
  std::optional<std::uint64_t> expected_size_;
  std::optional<PartFile> file_;
  std::unique_ptr<PartHasher> hasher_;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  double speed_ = 0;
};

}  // namespace

void run_transfer(const std::shared_ptr<DownloadManager::Impl>& manager, TransferJob job) {
  const std::string id = job.model_id;
  const std::string filename = job.filename;
  const std::uint64_t size = job.size_bytes;
  try {
    Transfer(manager, std::move(job)).run();
  } catch (const std::exception&) {
    // Only a bug or exhausted memory gets here; the model must not stay registered.
    manager->active.with([&](ActiveMap& map) { map.erase(id); });
    manager->emit(build_progress_event(id, filename, "error", 0, size, 0, std::nullopt,
                                       "Error interno en el gestor de descargas."));
  }
  manager->task_ended();
}

}  // namespace tesmira::downloads
