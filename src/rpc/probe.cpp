// The client half of ggml-rpc's handshake, enough to ask for memory: every message is
// | command (1 byte) | size (u64) | data | and every answer | size (u64) | data |, in the
// machines' own byte order (little-endian on every platform llama.cpp's RPC runs on).
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <variant>

#include "common/fd.h"
#include "common/files.h"
#include "common/trouble.h"
#include "rpc/rpc.h"

namespace tesmira::rpc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kCmdGetDeviceMemory = 11;
constexpr std::uint8_t kCmdHello = 14;
constexpr std::uint8_t kCmdDeviceCount = 15;
constexpr std::size_t kCapsSize = 24;  // transport capabilities; all zero: plain TCP
// More devices than any machine has: an answer beyond it is not an rpc-server's.
constexpr std::uint32_t kMaxDevices = 64;

// Why an exchange stopped; probe copies both fields into its result.
struct Failure {
  Probe::Kind kind;
  std::string detail;
};

// Owns a non-blocking socket and one deadline that all its exchanges share. Each read or write
// first waits for readiness within the time left, so a peer that sends a byte at a time cannot
// stretch the total. An empty optional means success.
class Connection {
 public:
  Connection(UniqueFd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}

  std::optional<Failure> send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (auto f = wait(POLLOUT)) return f;
      // MSG_NOSIGNAL makes a peer that hung up show as an error here, not as a SIGPIPE that could
      // end the process. The kernel may take only part of the bytes, hence the loop over `done`.
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      // Neither error is final: going back to wait also checks the deadline again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return Failure{Probe::Kind::NoAnswer, "send: " + system_error_text(errno)};
      done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

  std::optional<Failure> receive(void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
      if (auto f = wait(POLLIN)) return f;
      const ssize_t n = ::recv(fd_.get(), p + done, size - done, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // At least one byte is always asked for here, so zero can only mean an orderly close by the
      // peer.
      if (n == 0) return Failure{Probe::Kind::NotRpc, "the peer closed the connection"};
      if (n < 0) return Failure{Probe::Kind::NoAnswer, "recv: " + system_error_text(errno)};
      done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

  // One command and its answer, which must be exactly `size` bytes long.
  std::optional<Failure> call(std::uint8_t cmd, const void* input, std::uint64_t input_size, void* output,
                              std::uint64_t size) {
    // Built as one buffer: the hello is 1 + 8 + 24 = 33 bytes, and a command without input is 9.
    std::string message(1, static_cast<char>(cmd));
    message.append(reinterpret_cast<const char*>(&input_size), sizeof input_size);
    message.append(static_cast<const char*>(input), input_size);
    if (auto f = send(message)) return f;
    std::uint64_t answer_size = 0;
    if (auto f = receive(&answer_size, sizeof answer_size)) return f;
    // Compared before the body is read, because `output` has room for `size` bytes and the peer
    // chooses the number it announces.
    if (answer_size != size)
      return Failure{Probe::Kind::NotRpc, "answer of " + std::to_string(answer_size) + " bytes to command " +
                                              std::to_string(cmd) + ", expected " + std::to_string(size)};
    return receive(output, size);
  }

  std::optional<Failure> wait(short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      // The cast drops fractions, so less than a millisecond left already counts as out of time.
      if (left.count() <= 0) return Failure{Probe::Kind::NoAnswer, "no answer in time"};
      pollfd pfd{fd_.get(), events, 0};
      const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Failure{Probe::Kind::NoAnswer, "poll: " + system_error_text(errno)};
      // A result of 0 is poll's own timeout: the loop turns and the check at its top ends it. A
      // positive one may also stand for an error or hang-up on the socket, which the caller's next
      // socket call brings out.
      if (rc > 0) return std::nullopt;
    }
  }

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  Clock::time_point deadline_;
};

// A non-blocking connection to the first address of `host` that takes one.
std::variant<Connection, Failure> connect_to(const std::string& host, const std::string& port,
                                             Clock::time_point deadline) {
  addrinfo hints{};
  // IPv4 only, in line with check_entry, which refuses addresses with more than one colon.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Failure{Probe::Kind::NoAnswer, std::string("name not resolved: ") + ::gai_strerror(rc)};
  // Frees the address list on each way out of the function; `a` points into it during the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = "socket: " + system_error_text(errno);
      continue;
    }
    // On a non-blocking socket EINPROGRESS is the usual start of a connection, not a failure.
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = "connect: " + system_error_text(errno);
      continue;
    }
    Connection c(std::move(fd), deadline);
    // Ends the search instead of trying the next address: the deadline is shared, so after a
    // timeout no time would be left for another.
    if (auto f = c.wait(POLLOUT)) return *f;
    // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded. A
    // refusal moves on to the next address.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      last = "connect: " + system_error_text(error);
      continue;
    }
    return c;
  }
  return Failure{Probe::Kind::NoAnswer, last};
}

}  // namespace

// Runs the hello, the device count and one memory query per device over a single connection, in
// that order. An invalid entry returns before the network is touched, with the default kind
// NoAnswer and the reason in `detail`.
Probe probe(const std::string& entry, std::chrono::milliseconds timeout) {
  Probe p;
  p.entry = entry;
  if (auto ok = check_entry(entry); !ok) {
    p.detail = ok.error();
    return p;
  }
  const auto colon = entry.rfind(':');
  // Fixed before connecting, so the connection and all later answers draw on the same budget.
  const auto deadline = Clock::now() + timeout;
  auto connected = connect_to(entry.substr(0, colon), entry.substr(colon + 1), deadline);
  if (auto* f = std::get_if<Failure>(&connected)) {
    p.kind = f->kind;
    p.detail = f->detail;
    return p;
  }
  Connection& c = std::get<Connection>(connected);
  // Clears the devices so that a failure midway leaves no partial list: if the third query fails,
  // the first two results go too.
  auto fail = [&](const Failure& f) {
    p.kind = f.kind;
    p.detail = f.detail;
    p.devices.clear();
    return p;
  };

  const std::uint8_t caps[kCapsSize] = {};
  // The answer must be 4 + 24 = 28 bytes long, of which only the first three are used.
  std::uint8_t hello[4 + kCapsSize] = {};
  if (auto f = c.call(kCmdHello, caps, sizeof caps, hello, sizeof hello)) return fail(*f);
  // Stored before the check, so a result of kind OtherVersion still carries the version. With ours
  // at 6.0, both 5.0 and 6.1 are refused; the patch number is not compared.
  p.major = hello[0];
  p.minor = hello[1];
  p.patch = hello[2];
  // The client's rule: the same major version, a minor one no newer than ours.
  if (p.major != kProtocolMajor || p.minor > kProtocolMinor)
    return fail({Probe::Kind::OtherVersion, "protocol " + std::to_string(p.major) + "." +
                                                std::to_string(p.minor) + "." + std::to_string(p.patch)});

  std::uint32_t count = 0;
  if (auto f = c.call(kCmdDeviceCount, nullptr, 0, &count, sizeof count)) return fail(*f);
  // The count comes from the peer and drives the loop below, so the limit also bounds the number
  // of queries to 64.
  if (count == 0 || count > kMaxDevices)
    return fail({Probe::Kind::NotRpc, "device count " + std::to_string(count)});
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t memory[2] = {};
    if (auto f = c.call(kCmdGetDeviceMemory, &i, sizeof i, memory, sizeof memory)) return fail(*f);
    // The first number is the free memory and the second the total, matching the field order of
    // DeviceMemory.
    p.devices.push_back({memory[0], memory[1]});
  }
  p.kind = Probe::Kind::Answered;
  return p;
}

std::vector<Probe> probe_all(const std::vector<std::string>& entries, std::chrono::milliseconds timeout) {
  // Sized before the threads start: each writes only its own slot, which needs no lock and keeps
  // the order of the entries. The vector must not be resized while they run.
  std::vector<Probe> out(entries.size());
  std::vector<std::thread> threads;
  threads.reserve(entries.size());
  // `i` is captured by value because the loop goes on changing it. The rest is captured by
  // reference, so the threads must be joined before this function returns.
  for (std::size_t i = 0; i < entries.size(); ++i)
    threads.emplace_back([&, i] { out[i] = probe(entries[i], timeout); });
  for (auto& t : threads) t.join();
  return out;
}

// Only OtherVersion is told apart; NoAnswer and NotRpc pass the same flag and differ only in
// `detail`.
std::string failure_sentence(const Probe& p) {
  return rpc_machine_sentence(p.entry, p.kind == Probe::Kind::OtherVersion);
}

}  // namespace tesmira::rpc
