#include "gate/gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/fd.h"

namespace tesmira::gate {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int serving_socket = -1;

// Runs each task where it is enqueued: the accept loop's only task is to hand the new
// connection to the gate, which never blocks.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

bool wait_for(int fd, short events, time_t sec, time_t usec) {
  pollfd p{fd, events, 0};
  const int ms = static_cast<int>(sec * 1000 + usec / 1000);
  for (;;) {
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

void socket_address(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  ip = text;
  port = ntohs(in->sin_port);
}

// A request the gate has read whole (its head, and the body its admission allowed). Reads
// never wait on the socket: what did not come in time is not coming.
class ReadRequestStream final : public httplib::Stream {
 public:
  ReadRequestStream(int fd, std::string request, bool hangup_ends_writes, time_t write_sec, time_t write_usec,
                    std::optional<Clock::time_point> read_until)
      : fd_(fd),
        buffer_(std::move(request)),
        hangup_ends_writes_(hangup_ends_writes),
        write_sec_(write_sec),
        write_usec_(write_usec),
        read_until_(read_until) {}

  bool is_readable() const override { return offset_ < buffer_.size() || socket_readable(); }
  // For an event stream, a peer that has gone (its end closed) ends the writes too: the
  // stream checks this between events, so its thread is freed at once.
  bool is_writable() const override {
    if (hangup_ends_writes_) {
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    }
    return wait_for(fd_, POLLOUT, write_sec_, write_usec_);
  }

  ssize_t read(char* ptr, size_t size) override {
    // A body left on the socket comes from it, until its time is up.
    if (offset_ >= buffer_.size() && read_until_) {
      if (!socket_readable()) return -1;
      ssize_t n;
      do n = ::recv(fd_, ptr, size, 0);
      while (n < 0 && errno == EINTR);
      return n;
    }
    const std::size_t take = std::min(size, buffer_.size() - offset_);
    std::copy_n(buffer_.data() + offset_, take, ptr);
    offset_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    socket_address(fd_, false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socket_address(fd_, true, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool socket_readable() const {
    if (!read_until_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*read_until_ - Clock::now()).count();
    return left > 0 && wait_for(fd_, POLLIN, left / 1000, (left % 1000) * 1000);
  }

  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool hangup_ends_writes_;
  time_t write_sec_, write_usec_;
  std::optional<Clock::time_point> read_until_;
};

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// The first value of header `name` in a request head, empty when absent.
std::string_view header_in(std::string_view head, std::string_view name) {
  std::size_t line = head.find('\n');
  while (line != std::string_view::npos) {
    const std::size_t start = line + 1;
    const std::size_t next = head.find('\n', start);
    const std::string_view text = head.substr(start, next == std::string_view::npos ? next : next - start);
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && same_name(text.substr(0, colon), name))
      return trimmed(text.substr(colon + 1));
    line = next;
  }
  return {};
}

// The announced body length; nullopt when there is none or it is not a plain number.
std::optional<std::size_t> content_length(std::string_view head) {
  const std::string_view v = header_in(head, "Content-Length");
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

std::size_t head_end(const std::string& head) {
  const std::size_t crlf = head.find("\r\n\r\n");
  const std::size_t lf = head.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 <= lf)) return crlf + 4;
  return lf == std::string::npos ? std::string::npos : lf + 2;
}

// The head without its Accept-Encoding lines. Answers on loopback gain nothing from
// compression, and the library compresses with brotli at its highest quality, which took
// seconds for a list of 10,000 chats and delayed every page file.
std::string without_accept_encoding(std::string head) {
  std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) end = head.find("\n\n");
  std::size_t line = head.find('\n');  // the request line stays
  while (line != std::string::npos && line < end) {
    const std::size_t start = line + 1;
    const std::size_t next = head.find('\n', start);
    constexpr std::string_view name = "accept-encoding:";
    bool match = head.size() - start >= name.size();
    for (std::size_t i = 0; match && i < name.size(); ++i)
      match = std::tolower(static_cast<unsigned char>(head[start + i])) == name[i];
    if (match && next != std::string::npos) {
      head.erase(start, next + 1 - start);
      end -= next + 1 - start;
      line = start - 1;
    } else {
      line = next;
    }
  }
  return head;
}

}  // namespace

// One thread with an epoll set of the connections still sending their request (head, then
// the body their admission allows), and of those being drained after their answer. Nothing
// here blocks.
struct GatedServer::Gate {
  struct Pending {
    Clock::time_point deadline;
    std::string request;
    bool lingering = false;
    UniqueFd socket;
    // Set once the head is whole: the request's full size and where it goes.
    std::size_t wanted = 0;
    Lane lane = Lane::Quick;
    std::optional<Clock::time_point> read_until;  // a body the worker reads from the socket
  };

  Gate(GatedServer& server, Limits limits, std::function<Admission(const Head&)> admit)
      : server(server),
        limits(limits),
        admit(std::move(admit)),
        quick(limits.quick_workers),
        slow(limits.slow_workers),
        streams(limits.stream_workers) {
    epfd.reset(::epoll_create1(EPOLL_CLOEXEC));
    wakefd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd.get();
    ::epoll_ctl(epfd.get(), EPOLL_CTL_ADD, wakefd.get(), &ev);
    thread = std::thread([this] { run(); });
  }

  ~Gate() {
    stopping = true;
    wake();
    thread.join();
    quick.shutdown();
    slow.shutdown();
    streams.shutdown();
  }

  void add(int fd, bool lingering) {
    {
      std::lock_guard lock(mutex);
      incoming.emplace_back(UniqueFd(fd), lingering);
    }
    wake();
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakefd.get(), &one, sizeof(one));
  }

  void drop(int fd) {
    ::epoll_ctl(epfd.get(), EPOLL_CTL_DEL, fd, nullptr);
    pending.erase(fd);
  }

  void take_incoming() {
    std::uint64_t count;
    (void)!::read(wakefd.get(), &count, sizeof(count));
    std::vector<std::pair<UniqueFd, bool>> fresh;
    {
      std::lock_guard lock(mutex);
      fresh.swap(incoming);
    }
    const auto now = Clock::now();
    for (auto& [socket, lingering] : fresh) {
      const int fd = socket.get();
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (::epoll_ctl(epfd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;
      Pending p;
      p.deadline = now + (lingering ? limits.linger : limits.head_deadline);
      p.lingering = lingering;
      p.socket = std::move(socket);
      pending.emplace(fd, std::move(p));
    }
  }

  // The request leaves the gate for its lane's workers.
  void hand_on(int fd) {
    auto it = pending.find(fd);
    std::string request = std::move(it->second.request);
    const Lane lane = it->second.lane;
    const auto read_until = it->second.read_until;
    ::epoll_ctl(epfd.get(), EPOLL_CTL_DEL, fd, nullptr);
    it->second.socket.release();  // the worker's now
    pending.erase(it);
    auto task = [this, fd, lane, read_until, request = std::move(request)]() mutable {
      server.serve_request(fd, std::move(request), lane, read_until);
    };
    (lane == Lane::Stream ? streams : lane == Lane::Slow ? slow : quick).enqueue(std::move(task));
  }

  // The head has just become whole: decide on it alone how much body to read, if any.
  void judge(Pending& p, std::size_t end) {
    const std::string_view head(p.request.data(), end);
    const std::size_t line_end = head.find_first_of("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    Head h;
    if (sp1 != std::string_view::npos) {
      h.method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
      h.path = target.substr(0, target.find('?'));
    }
    h.header = [head](std::string_view name) { return header_in(head, name); };
    const Admission a = admit(h);
    p.lane = a.lane;
    p.wanted = end;
    const auto length = content_length(head);
    const bool body = length && *length <= a.max_body && header_in(head, "Transfer-Encoding").empty();
    p.deadline = Clock::now() + limits.body_deadline;
    if (body && a.body_from_socket)
      p.read_until = p.deadline + std::chrono::seconds(*length >> 20);
    else if (body)
      p.wanted += *length;
  }

  void readable(int fd) {
    auto it = pending.find(fd);
    if (it == pending.end()) return;
    Pending& p = it->second;
    char block[16 * 1024];
    for (;;) {
      const std::size_t room =
          p.wanted ? std::min(sizeof(block), p.wanted - p.request.size()) : sizeof(block);
      if (room == 0 && !p.lingering) return hand_on(fd);
      const ssize_t n = ::recv(fd, block, p.lingering ? sizeof(block) : room, MSG_DONTWAIT);
      if (n > 0) {
        if (p.lingering) continue;
        const std::size_t before = p.request.size();
        p.request.append(block, static_cast<std::size_t>(n));
        if (p.wanted == 0) {
          const std::size_t from = before > 3 ? before - 3 : 0;
          if (p.request.find("\n\n", from) != std::string::npos ||
              p.request.find("\r\n\r\n", from) != std::string::npos) {
            const std::size_t end = head_end(p.request);
            if (end > limits.max_head_bytes) return drop(fd);
            judge(p, end);
            // What came after the head beyond the body is not this request's (unless the
            // worker reads the body on from the socket).
            if (p.read_until) return hand_on(fd);
            if (p.request.size() > p.wanted) p.request.resize(p.wanted);
          } else if (p.request.size() > limits.max_head_bytes) {
            return drop(fd);
          }
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return drop(fd);  // end of stream or error
    }
  }

  void expire(int fd) {
    const Pending& p = pending.at(fd);
    // A body cut short still gets its answer (a bad request), from a worker that reads
    // nothing more from the socket.
    if (!p.lingering && p.wanted != 0) return hand_on(fd);
    drop(fd);
  }

  void run() {
    std::vector<epoll_event> events(256);
    while (!stopping) {
      int timeout_ms = 1000;
      const auto now = Clock::now();
      for (const auto& [fd, p] : pending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, timeout_ms));
      }
      const int n = ::epoll_wait(epfd.get(), events.data(), static_cast<int>(events.size()), timeout_ms);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wakefd.get())
          take_incoming();
        else
          readable(events[i].data.fd);
      }
      const auto later = Clock::now();
      std::vector<int> expired;
      for (const auto& [fd, p] : pending)
        if (p.deadline <= later) expired.push_back(fd);
      for (int fd : expired) expire(fd);
    }
  }

  GatedServer& server;
  Limits limits;
  std::function<Admission(const Head&)> admit;
  httplib::ThreadPool quick, slow, streams;
  UniqueFd epfd;
  UniqueFd wakefd;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<std::pair<UniqueFd, bool>> incoming;  // (socket, lingering), handed over by other threads
  std::unordered_map<int, Pending> pending;         // the gate thread's own
};

GatedServer::GatedServer(Limits limits, std::function<Admission(const Head&)> admit)
    : gate_(std::make_unique<Gate>(*this, limits, std::move(admit))) {
  new_task_queue = [] { return new InlineQueue; };
  // The library's default adds SO_REUSEPORT, with which a second process binds a port that
  // one already listens on and takes a share of its connections: a taken port must fail.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

GatedServer::~GatedServer() = default;

void GatedServer::widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

bool GatedServer::process_and_close_socket(socket_t sock) {
  gate_->add(sock, /*lingering=*/false);
  return true;
}

int GatedServer::current_socket() { return serving_socket; }

void GatedServer::serve_request(socket_t sock, std::string request, Lane lane,
                                std::optional<Clock::time_point> read_until) {
  serving_socket = sock;
  {
    ReadRequestStream stream(sock, without_accept_encoding(std::move(request)), lane == Lane::Stream,
                             write_timeout_sec_, write_timeout_usec_, read_until);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
  serving_socket = -1;
  // The answer is out; what the peer still sends is drained by the gate before the close.
  ::shutdown(sock, SHUT_WR);
  gate_->add(sock, /*lingering=*/true);
}

}  // namespace tesmira::gate
