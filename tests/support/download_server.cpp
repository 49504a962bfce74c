/*
 * Serves registered contents over loopback HTTP and spoils the answers on request, for tests of
 * downloads. An acceptor thread hands each connection to a thread of its own, which parses
 * requests, records them and answers from the route table. Routes, recorded requests, progress and
 * the connection lists share mutex_, so a test can change faults while downloads run. A pipe
 * polled beside the sockets tells the threads to stop. Bodies come from Content objects that hand
 * out views by offset, so a large pattern need not exist in memory as a whole. A last helper
 * writes a model catalog for the application.
 */
#include "support/download_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/json.h"
#include "common/sha256.h"

namespace tesmira::testing {

namespace {

std::uint64_t next_random(std::uint64_t& state) {  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t r = next_random(state);
    // The last copy is cut to what is left: for size 10 the second round copies 2 bytes. The same
    // seed gives the same bytes on each run.
    std::memcpy(out.data() + i, &r, std::min<std::size_t>(8, size - i));
  }
  return out;
}

class BytesContent final : public Content {
 public:
  explicit BytesContent(std::string b) : bytes_(std::move(b)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // The view points into bytes_, so it is valid only while this object lives. An offset equal to
  // the size gives an empty view; a larger one throws.
  std::string_view at(std::uint64_t offset, std::size_t max) const override {
    return std::string_view(bytes_).substr(offset, max);
  }

 private:
  std::string bytes_;
};

// block[i % period] for every i; the buffer holds one period plus the longest slice, so
// any offset has a contiguous view.
class PatternContent final : public Content {
 public:
  // Sharing no factor with power-of-two piece sizes, the period shifts the bytes from piece to
  // piece: offset 1,048,576 maps to position 3 of the block, not to its start.
  static constexpr std::size_t kPeriod = 1'048'573;  // prime
  static constexpr std::size_t kMaxSlice = 4 << 20;
  // The buffer grows in whole periods until it holds at least 5,242,877 bytes, which takes six of
  // them. The "GGUF" mark opens the content and recurs with each period.
  PatternContent(std::uint64_t size, std::uint32_t seed) : size_(size) {
    std::string block = random_bytes(kPeriod, seed);
    std::memcpy(block.data(), "GGUF", 4);
    buf_.reserve(kPeriod + kMaxSlice);
    while (buf_.size() < kPeriod + kMaxSlice) buf_ += block;
  }
  std::uint64_t size() const override { return size_; }
  std::string_view at(std::uint64_t offset, std::size_t max) const override {
    // offset must not exceed size_, since the subtraction is unsigned. The view can be shorter
    // than max, so callers advance by the size they got. Even from the last position of a period,
    // kMaxSlice bytes fit in the buffer.
    const std::uint64_t n = std::min<std::uint64_t>({max, kMaxSlice, size_ - offset});
    return std::string_view(buf_).substr(offset % kPeriod, n);
  }

 private:
  std::uint64_t size_;
  std::string buf_;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  // The carriage return is stripped at the end only. A string of blanks has already returned empty
  // above.
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// "bytes=N-" or "bytes=N-M": N.
std::optional<std::uint64_t> range_start(const std::string& v) {
  if (v.rfind("bytes=", 0) != 0) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = 6;
  // A suffix range such as "bytes=-500" has no digit here and gives nullopt, so it is treated as
  // no range. For "bytes=100-199" the result is 100 and the end is ignored; answers run to the end
  // of the content.
  if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
    n = n * 10 + static_cast<std::uint64_t>(v[i++] - '0');
  if (i >= v.size() || v[i] != '-') return std::nullopt;
  return n;
}

}  // namespace

std::shared_ptr<const Content> bytes_content(std::string bytes) {
  return std::make_shared<BytesContent>(std::move(bytes));
}

std::shared_ptr<const Content> pattern_content(std::uint64_t size, std::uint32_t seed) {
  return std::make_shared<PatternContent>(size, seed);
}

std::string gguf_bytes(std::size_t size, std::uint32_t seed) {
  std::string b = random_bytes(size, seed);
  // A size below 4 gets only the first letters of the mark, which keeps the copy inside the
  // string.
  std::memcpy(b.data(), "GGUF", std::min<std::size_t>(4, size));
  return b;
}

std::string content_sha256(const Content& c) {
  Sha256 h;
  for (std::uint64_t off = 0; off < c.size();) {
    const auto piece = c.at(off, 4 << 20);
    h.update(piece);
    // Steps by what at() returned, not by what was asked, because a content may hand out less.
    off += piece.size();
  }
  return h.hex_digest();
}

// Names are stored in lower case by serve_connection, so a name with capitals finds nothing.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

DownloadServer::DownloadServer() {
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  stop_read_.reset(stop_pipe[0]);
  stop_write_.reset(stop_pipe[1]);
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one, for url().
  addr.sin_port = 0;
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The byte is never read, so the pipe stays readable and wakes every thread that polls it, however
// many there are.
DownloadServer::~DownloadServer() {
  (void)!::write(stop_write_.get(), "x", 1);
  // Joined first, so that no connection can be added while the lists below are being emptied.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each one takes mutex_ on its
    // way out to remove its descriptor.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::string DownloadServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void DownloadServer::serve(const std::string& path, std::shared_ptr<const Content> content, Faults faults) {
  std::lock_guard lock(mutex_);
  // Replaces the whole route, including one-time faults still queued for the path.
  routes_[path] = Route{std::move(content), faults, {}};
}

void DownloadServer::set_faults(const std::string& path, Faults faults) {
  std::lock_guard lock(mutex_);
  // On a path that was not served this creates a route without content, which answers 404. Queued
  // one-time faults are kept.
  routes_[path].faults = faults;
}

void DownloadServer::push_once(const std::string& path, Faults faults) {
  std::lock_guard lock(mutex_);
  // Queued faults are used up in order, one per request. Each replaces the standing faults for
  // that request and is not merged with them.
  routes_[path].once.push_back(faults);
}

// Sets up two routes: resolve_path redirects and carries the linked headers, file_path delivers
// the bytes. The given faults apply to file_path only.
void DownloadServer::serve_hub(const std::string& resolve_path, const std::string& file_path,
                               std::shared_ptr<const Content> content, Faults faults,
                               std::optional<std::string> linked_etag) {
  Faults hub;
  hub.redirect_to = file_path;
  // Without a given value the tag is the content's SHA-256 in double quotes. It is computed before
  // the lock is taken, so hashing a large content does not hold up running answers.
  hub.linked_etag = linked_etag.value_or("\"" + content_sha256(*content) + "\"");
  hub.linked_size = std::to_string(content->size());
  std::lock_guard lock(mutex_);
  routes_[resolve_path] = Route{content, hub, {}};
  routes_[file_path] = Route{std::move(content), faults, {}};
}

std::string DownloadServer::redirect_path(int hops, const std::string& path) {
  return "/redirect/" + std::to_string(hops) + path;
}

std::vector<RecordedRequest> DownloadServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t DownloadServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void DownloadServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a pending connection is not taken once stopping has begun.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Listed before its thread starts, so the removal at the thread's end finds the entry.
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void DownloadServer::serve_connection(int fd) {
  const UniqueFd owned(fd);
  std::string buf;
  char chunk[8192];
  bool keep = true;
  while (keep) {
    std::size_t end;
    // buf may already hold the next request, left over from the previous read, in which case
    // nothing is received first.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) {
        keep = false;
        break;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        keep = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (!keep || end == std::string::npos) break;
    RecordedRequest req;
    const std::string head = buf.substr(0, end);
    // The rest stays for the next round. Request bodies are not read, so what follows the blank
    // line is taken as a new request.
    buf.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos != std::string::npos) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string h =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = h.find(':');
      // When a header is repeated, the last value wins. Lines without a colon are skipped.
      if (colon != std::string::npos) req.headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
      pos = next;
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so requests whose answer is delayed, dropped or
      // stalled show up in requests() too.
      requests_.push_back(req);
    }
    keep = answer(fd, req) && lower(req.header("connection").value_or("")) != "close";
  }
  {
    std::lock_guard lock(mutex_);
    // Removed before owned closes the descriptor on return. Otherwise the destructor could shut
    // down a number the system has since given to something else.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
}

bool DownloadServer::send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send is continued with the remaining bytes.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the full time has passed; false when the server is stopping, polling fails or the
// client has gone. The time left is worked out anew in each round, so interruptions do not
// lengthen the wait.
bool DownloadServer::wait(int fd, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  bool watch_client = true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{stop_read_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = ::poll(fds, watch_client ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[0].revents) return false;
    if (watch_client && fds[1].revents) {
      char c;
      // Peeking leaves the byte in the socket for serve_connection to read later.
      const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;  // the client left
      // The unread byte would make each further poll return at once, so the client is no longer
      // watched and only the stop pipe can cut the wait short.
      if (n > 0) watch_client = false;  // a request queued behind this answer
    }
  }
}

std::uint64_t DownloadServer::sent_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = sent_to_.find(path);
  return it == sent_to_.end() ? 0 : it->second;
}

// Returns whether the connection may serve another request. The checks run in a fixed order:
// redirect chain, unknown path, delay, redirect, status, then the body, so a route with both
// redirect_to and status redirects.
bool DownloadServer::answer(int fd, const RecordedRequest& req) {
  // Redirect chains.
  if (req.target.rfind("/redirect/", 0) == 0) {
    // The prefix is 10 characters long. "/redirect/2/file" leaves "2/file" and points to
    // "/redirect/1/file", which in turn points to "/file".
    const std::string rest = req.target.substr(10);
    const auto slash = rest.find('/');
    const int hops = std::atoi(rest.substr(0, slash).c_str());
    const std::string tail = slash == std::string::npos ? "/" : rest.substr(slash);
    const std::string location = hops > 1 ? redirect_path(hops - 1, tail) : tail;
    return send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  }

  std::shared_ptr<const Content> content;
  Faults f;
  {
    // Content and faults are copied under the lock and used without it. The shared pointer keeps
    // the content alive if the route is replaced during a long answer.
    std::lock_guard lock(mutex_);
    auto it = routes_.find(req.target);
    if (it != routes_.end()) {
      content = it->second.content;
      f = it->second.faults;
      if (!it->second.once.empty()) {
        f = it->second.once.front();
        it->second.once.pop_front();
      }
    }
  }
  if (!content) return send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  if (f.head_delay.count() > 0 && !wait(fd, f.head_delay)) return false;
  std::string extra;  // headers every answer of the path carries
  if (!f.linked_etag.empty()) extra += "X-Linked-Etag: " + f.linked_etag + "\r\n";
  if (!f.linked_size.empty()) extra += "X-Linked-Size: " + f.linked_size + "\r\n";
  if (!f.redirect_to.empty()) {
    return send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + f.redirect_to + "\r\n" + extra +
                            "Content-Length: 0\r\n\r\n");
  }
  if (f.status) {
    return send_all(
        fd, "HTTP/1.1 " + std::to_string(*f.status) + " Fault\r\n" + extra + "Content-Length: 0\r\n\r\n");
  }
  // Added only here, so redirects and plain status answers do not carry these two headers.
  if (!f.etag.empty()) extra += "ETag: " + f.etag + "\r\n";
  if (!f.last_modified.empty()) extra += "Last-Modified: " + f.last_modified + "\r\n";

  const std::uint64_t size = content->size();
  std::uint64_t begin = 0;
  std::string head;
  const auto range = req.header("range");
  // If-Range: the range only for the same version of the file (strong comparison).
  bool same_version = true;
  if (const auto if_range = req.header("if-range"); if_range && !f.ignore_if_range) {
    // A weak tag, one starting with W/, does not match even when equal. Without a match the range
    // is dropped and the full content goes out with status 200.
    same_version = (!f.etag.empty() && *if_range == f.etag && f.etag.rfind("W/", 0) != 0) ||
                   (!f.last_modified.empty() && *if_range == f.last_modified);
  }
  const auto asked = range && same_version ? range_start(*range) : std::nullopt;
  // Applies even when the client sent no range, and takes precedence over the one it asked for. A
  // start at or past the end is ignored.
  if (f.range_start && *f.range_start < size) {
    begin = *f.range_start;
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(begin) + "-" +
           std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
  } else if (asked && !f.ignore_range) {
    // For a content of 100 bytes, "bytes=100-" gets 416, while "bytes=40-" gets "bytes 40-99/100".
    if (*asked >= size) {
      return send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                              std::to_string(size) + "\r\n" + extra + "Content-Length: 0\r\n\r\n");
    }
    begin = *asked;
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(begin) + "-" +
           std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
  } else {
    head = "HTTP/1.1 200 OK\r\n";
  }
  head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n" + extra;
  // In these cases the announced length is absent or may not match what is sent, so the connection
  // cannot carry another answer.
  const bool close_after = f.no_content_length || f.drop_at || f.claimed_length;
  if (!f.no_content_length)
    head += "Content-Length: " + std::to_string(f.claimed_length.value_or(size - begin)) + "\r\n";
  if (close_after) head += "Connection: close\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return false;

  std::uint64_t offset = begin;
  while (offset < size) {
    // Fault offsets count from the start of the content, not of the answer. With drop_at 1000, a
    // range from 2000 is cut right after the headers.
    if (f.drop_at && offset >= *f.drop_at) return false;
    if (f.stall_at && offset >= *f.stall_at) {
      // Holds the connection open without sending until the client leaves or the server stops;
      // each full hour merely starts another wait.
      while (wait(fd, std::chrono::seconds(3600))) {}
      return false;
    }
    std::uint64_t limit = size;
    // Pieces are cut to end exactly at the fault: with drop_at 30 the first piece has at most 30
    // bytes, and the check above then ends the answer.
    if (f.drop_at && *f.drop_at > offset) limit = std::min(limit, *f.drop_at);
    if (f.stall_at && *f.stall_at > offset) limit = std::min(limit, *f.stall_at);
    std::size_t max = f.trickle_bytes > 0 ? f.trickle_bytes : (4u << 20);
    max = static_cast<std::size_t>(std::min<std::uint64_t>(max, limit - offset));
    const std::string_view piece = content->at(offset, max);
    if (f.corrupt_at && *f.corrupt_at >= offset && *f.corrupt_at < offset + piece.size()) {
      std::string bad(piece);
      // Flipping every bit guarantees a different byte while the length stays the same. With
      // corrupt_at 10 and a piece from 8, index 2 is changed.
      bad[static_cast<std::size_t>(*f.corrupt_at - offset)] ^= static_cast<char>(0xFF);
      if (!send_all(fd, bad)) return false;
    } else if (!send_all(fd, piece)) {
      return false;
    }
    offset += piece.size();
    {
      std::lock_guard lock(mutex_);
      // Holds the position reached in the content, not a byte count: 50 bytes sent from offset 100
      // store 150. A later request for the path overwrites it.
      sent_to_[req.target] = offset;
    }
    if (f.trickle_bytes > 0 && offset < size && !wait(fd, f.trickle_interval)) return false;
  }
  return !close_after;
}

void write_catalog_override(const std::filesystem::path& data_dir,
                            const std::vector<CatalogFixture>& entries) {
  Json models = Json::array();
  for (const auto& e : entries) {
    Json m = Json::object();
    m["id"] = e.id;
    m["name"] = e.name;
    m["description"] = "Modelo de prueba.";
    m["tags"] = Json::array({"Prueba"});
    m["filename"] = e.filename;
    m["downloadUrl"] = e.url;
    m["sizeBytes"] = e.size_bytes;
    m["estimatedRamGB"] = e.estimated_ram_gb;
    m["quantization"] = e.quantization;
    models.push_back(m);
  }
  Json doc = Json::object();
  doc["version"] = "1.0.0";
  doc["updatedAt"] = "2026-12-18";
  doc["models"] = models;
  std::filesystem::create_directories(data_dir);
  // The temporary stream is closed at the end of this statement, so the file is written out when
  // the function returns. An existing catalog is replaced.
  std::ofstream(data_dir / "model_catalog.json") << to_pretty(doc);
}

}  // namespace tesmira::testing
