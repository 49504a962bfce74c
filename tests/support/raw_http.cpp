#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace tesmira::testing {

RawConnection::RawConnection(int port, std::chrono::seconds guard)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  timeval tv{static_cast<time_t>(guard.count()), 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int RawConnection::status() {
  std::string got;
  char c;
  while (got.find("\r\n") == std::string::npos && ::recv(fd_.get(), &c, 1, 0) == 1) got += c;
  return answer_status(got);
}

std::string RawConnection::rest() {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd_.get(), buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

std::optional<std::string> RawConnection::until_close(std::chrono::milliseconds deadline) {
  std::string got;
  if (!read_for(got, {}, deadline)) return std::nullopt;
  return got;
}

std::string RawConnection::until(std::string_view marker, std::chrono::milliseconds deadline) {
  std::string got;
  read_for(got, marker, deadline);
  return got;
}

bool RawConnection::read_for(std::string& got, std::string_view marker, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[16384];
  for (;;) {
    if (!marker.empty() && got.find(marker) != std::string::npos) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return false;
    // With a marker, a byte at a time: nothing after it is taken from the connection.
    const ssize_t n = ::recv(fd_.get(), buf, marker.empty() ? sizeof(buf) : 1, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return true;  // closed, or reset after the answer
  }
}

bool RawConnection::closed_by_server() {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

int answer_status(std::string_view answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

std::string_view answer_body(std::string_view answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : answer.substr(end + 4);
}

long proc_status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

long resident_kib(pid_t pid) { return proc_status_kib(pid, "VmRSS:"); }
long peak_resident_kib(pid_t pid) { return proc_status_kib(pid, "VmHWM:"); }

bool reset_peak_resident(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace tesmira::testing
