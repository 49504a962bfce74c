// Servers that stand for "another machine" on loopback: this build's llama-server with the
// test model (with or without a key), and a TLS server whose certificate nobody signed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tesmira::testing {

// build/llama-server with a copy of the test model in `dir`, on 127.0.0.1 at a free port
// (kept across restarts), at most 2 threads, on the processor.
class RemoteLlama {
 public:
  struct Options {
    std::filesystem::path dir;
    std::string api_key;  // "" for none
    std::uint32_t context = 512;
  };
  explicit RemoteLlama(Options options);
  ~RemoteLlama();

  // Starts it and waits until /health answers 200; false (with the reason in `why`) when it
  // does not within a minute.
  bool start();
  // SIGKILL, as a machine that goes away: its connections close at once.
  void kill();
  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& why() const { return why_; }

 private:
  Options options_;
  std::filesystem::path model_;
  std::uint16_t port_ = 0;
  std::string why_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// `openssl s_server` on 127.0.0.1 with a certificate it made for itself.
class SelfSignedTls {
 public:
  explicit SelfSignedTls(const std::filesystem::path& dir);
  ~SelfSignedTls();
  // False when openssl is missing or the server did not listen.
  bool start();
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace tesmira::testing
