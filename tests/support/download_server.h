// A file server on 127.0.0.1 for download tests and benchmarks: byte ranges, keep-alive,
// redirect chains and faults injected at exact byte offsets. Raw sockets, so that a
// connection can be dropped mid-body or left silent exactly where a test says.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace tesmira::testing {

// The bytes a path serves.
class Content {
 public:
  virtual ~Content() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `max` contiguous bytes starting at `offset` (< size()).
  virtual std::string_view at(std::uint64_t offset, std::size_t max) const = 0;
};

std::shared_ptr<const Content> bytes_content(std::string bytes);
// `size` bytes without storing them: a pseudo-random block (from `seed`) of a prime
// length, repeated; the block, and so the content, begins with "GGUF".
std::shared_ptr<const Content> pattern_content(std::uint64_t size, std::uint32_t seed);
// "GGUF" followed by `size` - 4 pseudo-random bytes, all held in memory.
std::string gguf_bytes(std::size_t size, std::uint32_t seed);
// SHA-256 of the whole content, in lower-case hexadecimal.
std::string content_sha256(const Content& c);

// How one request on a path is answered; the defaults serve the file faithfully.
struct Faults {
  // Answer this status with an empty body instead of the file.
  std::optional<int> status{};
  // Answer 302 with this Location instead of the file (when not empty).
  std::string redirect_to{};
  // Answer 200 with the whole file even to a Range request.
  bool ignore_range = false;
  // Always a 206 whose Content-Range (and body) start here, whatever the client asked.
  std::optional<std::uint64_t> range_start{};
  // No Content-Length: the body ends when the connection closes.
  bool no_content_length = false;
  // Content-Length that claims this many body bytes, whatever is sent.
  std::optional<std::uint64_t> claimed_length{};
  // Wait this long before the response head (the wait ends if the client leaves).
  std::chrono::milliseconds head_delay{0};
  // Close the connection once the bytes before this file offset have been sent.
  std::optional<std::uint64_t> drop_at{};
  // Send nothing more from this file offset on, keeping the connection open.
  std::optional<std::uint64_t> stall_at{};
  // Send the body in pieces of this many bytes, one piece per interval.
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_interval{0};
  // Send the byte at this file offset with its bits flipped.
  std::optional<std::uint64_t> corrupt_at{};
  // X-Linked-Etag and X-Linked-Size headers, sent as written on every answer of the path
  // (a redirect included), as a model hub does on its resolve URL.
  std::string linked_etag{};
  std::string linked_size{};
  // Validators of the file (sent as written when not empty). A request with If-Range
  // gets its range only when If-Range equals one of them; otherwise the whole file.
  std::string etag{};
  std::string last_modified{};
  // Serve the range even when If-Range names another version (a broken cache).
  bool ignore_if_range = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case

  std::optional<std::string> header(const std::string& lower_name) const;
};

class DownloadServer {
 public:
  DownloadServer();   // listening on 127.0.0.1, any free port
  ~DownloadServer();  // closes every connection and joins every thread
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:PORT + path
  std::string url(const std::string& path) const;

  // Serves `content` at `path` with standing faults.
  void serve(const std::string& path, std::shared_ptr<const Content> content, Faults faults = {});
  void set_faults(const std::string& path, Faults faults);
  // Faults for the next request on `path` only; queued, one per request.
  void push_once(const std::string& path, Faults faults);

  // GET /redirect/N/<rest> answers 302 to /redirect/N-1/<rest>, and /redirect/1/<rest>
  // to /<rest>: N hops in all.
  static std::string redirect_path(int hops, const std::string& path);

  // A hub in front of the file at `file_path`: `resolve_path` answers 302 to it with
  // X-Linked-Etag "<sha256>" and X-Linked-Size (the file's true ones unless given),
  // and `file_path` serves `content` with `faults`. Calling it again replaces the file.
  void serve_hub(const std::string& resolve_path, const std::string& file_path,
                 std::shared_ptr<const Content> content, Faults faults = {},
                 std::optional<std::string> linked_etag = std::nullopt);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The file offset after the last body byte sent on `path` by its latest answer (0 before
  // any): how far a transfer has come on the wire, whatever the client has written yet.
  std::uint64_t sent_to(const std::string& path) const;

 private:
  struct Route {
    std::shared_ptr<const Content> content;
    Faults faults;
    std::deque<Faults> once;
  };
  void accept_loop();
  void serve_connection(int fd);
  // false: close the connection.
  bool answer(int fd, const RecordedRequest& req);
  bool send_all(int fd, std::string_view bytes);
  // Sleeps up to `d`; false when the server stops or the client has gone.
  bool wait(int fd, std::chrono::milliseconds d);

  UniqueFd listen_fd_;
  UniqueFd stop_read_, stop_write_;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::uint64_t> sent_to_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

// A catalog override entry that points at a test server.
struct CatalogFixture {
  std::string id;
  std::string name;
  std::string filename;
  std::string url;
  std::uint64_t size_bytes = 0;
  double estimated_ram_gb = 1.0;
  std::string quantization = "Q4_K_M";
};

// Writes model_catalog.json (every key both readers want) into the data directory.
void write_catalog_override(const std::filesystem::path& data_dir,
                            const std::vector<CatalogFixture>& entries);

}  // namespace tesmira::testing
