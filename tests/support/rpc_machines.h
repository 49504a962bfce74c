// Other machines of a split on loopback: llama.cpp's real rpc-server, and the faulty peers
// the app must bound (a port that accepts and never speaks, one that speaks another
// protocol version).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/fd.h"
#include "platform/platform.h"

namespace tesmira::testing {

// Why build/rpc-server cannot run here, if it cannot.
std::optional<std::string> rpc_server_missing();

// build/rpc-server on 127.0.0.1, one thread, ready (it answers the app's question) once
// constructed; killed with its group when destroyed.
class RpcServerProcess {
 public:
  RpcServerProcess();
  ~RpcServerProcess();
  RpcServerProcess(const RpcServerProcess&) = delete;
  RpcServerProcess& operator=(const RpcServerProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& entry() const { return entry_; }  // "127.0.0.1:PORT"

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::string entry_;
  bool ready_ = false;
};

// A loopback port whose connections are accepted and then left silent, or answered with a
// protocol version `major`.0.0 of ggml-rpc's handshake and then left silent, or (kAnswers)
// served as an rpc-server of our version with one device of kDoubleFreeBytes free.
class RpcPeerDouble {
 public:
  static constexpr std::uint8_t kAnswers = 0xff;
  static constexpr std::uint64_t kDoubleFreeBytes = 3ull << 30;
  explicit RpcPeerDouble(std::optional<std::uint8_t> hello_major = std::nullopt);
  ~RpcPeerDouble();
  RpcPeerDouble(const RpcPeerDouble&) = delete;
  RpcPeerDouble& operator=(const RpcPeerDouble&) = delete;

  const std::string& entry() const { return entry_; }

 private:
  void serve(int fd);

  UniqueFd listener_;
  std::string entry_;
  std::optional<std::uint8_t> hello_major_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// "127.0.0.1:PORT" of a port nothing listens on (free a moment ago).
std::string closed_entry();

}  // namespace tesmira::testing
