/*
 * Provides the peers of a split: a real rpc-server child, and a double that speaks just enough of
 * the protocol from a thread of its own. The child's constructor blocks until a probe is answered
 * or its attempts run out, so callers look at ready() before using entry(). The double listens
 * before its thread starts, so its entry can be used as soon as it is constructed. Depending on
 * hello_major_, the thread holds a client in silence, sends one hello, or goes on answering
 * questions.
 */
#include "support/rpc_machines.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/engine.h"
#include "rpc/rpc.h"
#include "support/app_process.h"

namespace tesmira::testing {

std::optional<std::string> rpc_server_missing() {
  if (!std::filesystem::exists(build_dir() / "rpc-server")) return std::string("build/rpc-server is missing");
  return std::nullopt;
}

RpcServerProcess::RpcServerProcess() {
  // A port free a moment ago may be taken before rpc-server binds it: a few tries.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    // Lets go of a child from a failed attempt before another is spawned on a new port.
    child_.reset();
    auto port = engine::find_free_local_port();
    if (!port) continue;
    entry_ = "127.0.0.1:" + std::to_string(*port);
    platform::SpawnOptions o;
    o.program = (build_dir() / "rpc-server").native();
    o.args = {"-H", "127.0.0.1", "-p", std::to_string(*port), "-t", "1"};
    auto spawned = platform::ChildProcess::spawn(o, [](const platform::ChildEvent&) {});
    if (!spawned) continue;
    child_ = std::move(spawned).value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!child_->exited() && std::chrono::steady_clock::now() < deadline) {
      // The probe needs an answer in the protocol, so an open port alone does not make the server
      // ready.
      if (rpc::probe(entry_, std::chrono::milliseconds(1000)).answered()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

RpcServerProcess::~RpcServerProcess() = default;

namespace {

bool receive_all(int fd, void* out, std::size_t size) {
  // recv may return fewer bytes than asked for, so this gathers until `size` is reached; a close
  // or error midway gives false.
  auto* p = static_cast<char*>(out);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, p + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// | size (u64) | data |, as rpc-server answers.
void answer(int fd, const void* data, std::uint64_t size) {
  // The size goes first, in host byte order and in the same buffer as the data: the 28-byte hello
  // leaves as 36 bytes.
  std::string bytes(reinterpret_cast<const char*>(&size), sizeof size);
  bytes.append(static_cast<const char*>(data), size);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

// The handshake, then (for kAnswers) the device count and memory questions until the client
// leaves; any other command ends the conversation, as rpc-server's does.
void RpcPeerDouble::serve(int fd) {
  std::uint8_t cmd = 0;
  std::uint64_t size = 0;
  std::uint8_t caps[24];
  if (!receive_all(fd, &cmd, 1) || !receive_all(fd, &size, sizeof size) ||
      !receive_all(fd, caps, sizeof caps))
    return;
  std::uint8_t hello[28] = {};
  // kAnswers is a marker and never goes out as a version: 0xff is replaced by rpc::kProtocolMajor,
  // while 2 would be sent as 2. The bytes after it stay zero.
  hello[0] = *hello_major_ == kAnswers ? rpc::kProtocolMajor : *hello_major_;
  answer(fd, hello, sizeof hello);
  if (*hello_major_ != kAnswers) return;
  while (receive_all(fd, &cmd, 1) && receive_all(fd, &size, sizeof size)) {
    std::string input(size, '\0');
    if (!receive_all(fd, input.data(), size)) return;
    if (cmd == 15) {
      const std::uint32_t count = 1;
      answer(fd, &count, sizeof count);
    } else if (cmd == 11) {
      // With kDoubleFreeBytes at 3 << 30, the two figures are 3 GiB and 6 GiB.
      const std::uint64_t memory[2] = {kDoubleFreeBytes, 2 * kDoubleFreeBytes};
      answer(fd, memory, sizeof memory);
    } else {
      return;
    }
  }
}

RpcPeerDouble::RpcPeerDouble(std::optional<std::uint8_t> hello_major) : hello_major_(hello_major) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back for entry_.
  addr.sin_port = 0;
  ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_.get(), 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  entry_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  thread_ = std::thread([this] {
    std::vector<UniqueFd> held;  // open, so that the peer sees no end
    while (!stopping_) {
      pollfd pfd{listener_.get(), POLLIN, 0};
      // The 50 ms limit lets an idle thread notice stopping_ soon after it is set.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      // Runs on the accepting thread, so clients are served one after another and later ones wait
      // in the listen queue.
      if (hello_major_) serve(client.get());
      held.push_back(std::move(client));
    }
  });
}

RpcPeerDouble::~RpcPeerDouble() {
  // Set before the join, as it is what ends the loop. The join must come before the members go,
  // because the thread uses listener_ and hello_major_.
  stopping_ = true;
  thread_.join();
}

std::string closed_entry() {
  auto port = engine::find_free_local_port();
  return "127.0.0.1:" + std::to_string(port ? *port : 1);
}

}  // namespace tesmira::testing
