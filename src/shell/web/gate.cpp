#include "shell/web/gate.h"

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
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/fd.h"

namespace tesmira::shell::web {

namespace {

using Clock = std::chrono::steady_clock;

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

// A connection whose first bytes (the request head) the gate has already read.
class HeadFirstStream final : public httplib::Stream {
 public:
  HeadFirstStream(int fd, std::string head, time_t read_sec, time_t read_usec, time_t write_sec,
                  time_t write_usec)
      : fd_(fd),
        buffer_(std::move(head)),
        read_sec_(read_sec),
        read_usec_(read_usec),
        write_sec_(write_sec),
        write_usec_(write_usec) {}

  bool is_readable() const override {
    return offset_ < buffer_.size() || wait_for(fd_, POLLIN, read_sec_, read_usec_);
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_sec_, write_usec_); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ >= buffer_.size()) {
      // Refill in blocks: the request parser reads a byte at a time.
      if (!wait_for(fd_, POLLIN, read_sec_, read_usec_)) return -1;
      buffer_.resize(kBlock);
      ssize_t n;
      do n = ::recv(fd_, buffer_.data(), kBlock, 0);
      while (n < 0 && errno == EINTR);
      buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      offset_ = 0;
      if (n <= 0) return n;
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
  static constexpr std::size_t kBlock = 16 * 1024;
  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  time_t read_sec_, read_usec_, write_sec_, write_usec_;
};

bool head_complete(const std::string& head, std::size_t searched_from) {
  const std::size_t from = searched_from > 3 ? searched_from - 3 : 0;
  return head.find("\r\n\r\n", from) != std::string::npos || head.find("\n\n", from) != std::string::npos;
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

// One thread with an epoll set of the connections still sending their request head, and of
// those being drained after their answer. Nothing here blocks.
struct GatedServer::Gate {
  struct Pending {
    Clock::time_point deadline;
    std::string head;
    bool lingering = false;
    UniqueFd socket;
  };

  Gate(GatedServer& server, Limits limits) : server(server), limits(limits), workers(limits.workers) {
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
    workers.shutdown();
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

  void readable(int fd) {
    auto it = pending.find(fd);
    if (it == pending.end()) return;
    Pending& p = it->second;
    char block[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, block, sizeof(block), MSG_DONTWAIT);
      if (n > 0) {
        if (p.lingering) continue;
        const std::size_t before = p.head.size();
        p.head.append(block, static_cast<std::size_t>(n));
        if (head_complete(p.head, before)) {
          std::string head = std::move(p.head);
          ::epoll_ctl(epfd.get(), EPOLL_CTL_DEL, fd, nullptr);
          p.socket.release();  // the worker's now
          pending.erase(it);
          workers.enqueue(
              [this, fd, head = std::move(head)]() mutable { server.serve_head(fd, std::move(head)); });
          return;
        }
        if (p.head.size() > limits.max_head_bytes) return drop(fd);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return drop(fd);  // end of stream or error
    }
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
      for (int fd : expired) drop(fd);
    }
  }

  GatedServer& server;
  Limits limits;
  httplib::ThreadPool workers;
  UniqueFd epfd;
  UniqueFd wakefd;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<std::pair<UniqueFd, bool>> incoming;  // (socket, lingering), handed over by other threads
  std::unordered_map<int, Pending> pending;         // the gate thread's own
};

GatedServer::GatedServer(Limits limits) : gate_(std::make_unique<Gate>(*this, limits)) {
  new_task_queue = [] { return new InlineQueue; };
}

GatedServer::~GatedServer() = default;

void GatedServer::widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

bool GatedServer::process_and_close_socket(socket_t sock) {
  gate_->add(sock, /*lingering=*/false);
  return true;
}

void GatedServer::serve_head(socket_t sock, std::string head) {
  {
    HeadFirstStream stream(sock, without_accept_encoding(std::move(head)), read_timeout_sec_,
                           read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
  // The answer is out; what the peer still sends is drained by the gate before the close.
  ::shutdown(sock, SHUT_WR);
  gate_->add(sock, /*lingering=*/true);
}

}  // namespace tesmira::shell::web
