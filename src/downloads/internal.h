// Shared by the files of the downloads module only; not part of its surface.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "catalog/catalog.h"
#include "common/fd.h"
#include "common/guarded.h"
#include "common/http.h"
#include "common/sha256.h"
#include "common/watch.h"
#include "downloads/downloads.h"

namespace tesmira::downloads {

inline constexpr std::uint64_t kSpaceMargin = 1'000'000'000;
inline constexpr const char* kBadFilename = "Nombre de archivo de modelo no válido.";

using SignalChannel = Watch<DownloadSignal>;

// One running transfer as the commands see it.
struct ActiveDownloadHandle {
  std::string filename;
  std::shared_ptr<SignalChannel> signal;
  std::uint64_t total_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
};

using ActiveMap = std::map<std::string, ActiveDownloadHandle>;

struct DownloadManager::Impl {
  DownloadConfig config;
  std::shared_ptr<HttpClient> http;
  Guarded<ActiveMap> active;

  // Transfer threads still running (they outlive their map entry by the last event).
  std::mutex tasks_mutex;
  std::condition_variable tasks_cv;
  int running_tasks = 0;

  catalog::CatalogSources catalog_sources() const;
  Result<std::filesystem::path> models_dir();
  void emit(const DownloadProgressEvent& e);
  void task_ended();
};

// Everything a transfer needs, fixed when Start registers it.
struct TransferJob {
  std::string model_id;
  std::string filename;
  std::string url;
  std::uint64_t size_bytes = 0;
  std::uint64_t existing = 0;
  std::filesystem::path part_path;
  std::filesystem::path final_path;
  std::shared_ptr<SignalChannel> signal;
};

// The body of the transfer thread; ends with exactly one final event.
void run_transfer(const std::shared_ptr<DownloadManager::Impl>& manager, TransferJob job);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Size of a file (following links), or nullopt when it is not a readable regular file.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& p);

// unlink(2): removes a file or a link, never a folder; failure ignored.
void remove_file_quietly(const std::filesystem::path& p);

// What a partial file must become, kept with it so that a resume (also after a restart)
// checks the same things: the hub's SHA-256 and size, and the validator of the server
// whose bytes it holds (a strong ETag, else Last-Modified) for If-Range.
struct PartMeta {
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::string validator;
  bool empty() const { return !sha256 && !size && validator.empty(); }
};

// Kept as the extended attribute "user.tesmira.download" of F.part where the file
// system has them, else in the side file F.part.meta.
// `xattrs` false: side files only, as where the file system has no attributes.
PartMeta read_part_meta(const std::filesystem::path& part, bool xattrs);
// An empty record removes what was kept.
void write_part_meta(const std::filesystem::path& part, const PartMeta& meta, bool xattrs);
// After the rename: the attribute travelled with the file and is dropped; the side
// file of the partial goes.
void clear_part_meta(const std::filesystem::path& part, const std::filesystem::path& final_path);
std::filesystem::path part_meta_side_file(const std::filesystem::path& part);
// F.part and what is kept with it; failures ignored.
void remove_partial(const std::filesystem::path& part);

// Hashes a partial file from byte 0 on a thread of its own, following the writer (which
// publishes how far the file is written), so the transfer never waits for the digest
// while the body arrives.
class PartHasher {
 public:
  // Null when the file cannot be opened for reading (the reason in `error`).
  static std::unique_ptr<PartHasher> start(const std::filesystem::path& part, std::string* error);
  ~PartHasher();
  PartHasher(const PartHasher&) = delete;
  PartHasher& operator=(const PartHasher&) = delete;

  // Bytes [0, end) are in the file.
  void publish(std::uint64_t end);
  // Waits until [0, end) is hashed (`end` published first) or `interrupted` answers true
  // (checked whenever wake() is called). The digest; nullopt when interrupted; an
  // error text in `error` when the file could not be read.
  std::optional<std::string> digest(std::uint64_t end, const std::function<bool()>& interrupted,
                                    std::string* error);
  void wake();

 private:
  PartHasher() = default;
  void loop();

  UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t published_ = 0;
  std::uint64_t hashed_ = 0;
  static constexpr std::uint64_t kHashBlock = 1 << 20;
  bool stop_ = false;
  bool woken_ = false;
  bool idle_ = false;   // the thread waits for work
  bool final_ = false;  // digest() was asked: hash what is published, whole block or not
  std::string read_error_;
  Sha256 sha_;
  std::thread thread_;
};

// 0 for an unknown total, else to one decimal and at most 100.
double progress_percent(std::uint64_t done, std::uint64_t total);

// "12.3" for a value already rounded to one decimal.
std::string one_decimal(double x);

}  // namespace tesmira::downloads
