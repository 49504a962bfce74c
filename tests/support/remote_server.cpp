/*
 * Runs two kinds of child server on loopback: llama-server with a copied model, and openssl with a
 * certificate made on the spot. Each class picks its port in the constructor and launches the
 * child in start(), which returns true only once the server responds. Readiness differs: one must
 * answer an HTTP health request, the other only has to accept a TCP connection. The destructors
 * kill whatever child is still held.
 */
#include "support/remote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/http.h"
#include "engine/engine.h"
#include "support/app_process.h"

namespace tesmira::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A completed connect is enough and no TLS handshake is tried, so the self-signed certificate
// plays no part in the readiness check.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

RemoteLlama::RemoteLlama(Options options) : options_(std::move(options)) {
  fs::create_directories(options_.dir);
  model_ = options_.dir / "stories260K.gguf";
  std::error_code ec;
  fs::copy_file(test_model_path(), model_, fs::copy_options::overwrite_existing, ec);
  // Chosen once here and not in start(), so that a server started again after kill() comes back
  // under the same base(). It stays 0 when no port is found.
  if (auto p = engine::find_free_local_port(); p) port_ = *p;
}

RemoteLlama::~RemoteLlama() { kill(); }

bool RemoteLlama::start() {
  platform::SpawnOptions o;
  o.program = (build_dir() / "llama-server").native();
  o.args = {"-m",       model_.native(),
            "--host",   "127.0.0.1",
            "--port",   std::to_string(port_),
            "-c",       std::to_string(options_.context),
            "-np",      "1",
            "-t",       "2",
            "--poll",   "0",
            "--device", "none",
            "-ngl",     "0"};
  // The key travels in the environment and so stays out of the argument list.
  if (!options_.api_key.empty()) o.env.emplace_back("LLAMA_API_KEY", options_.api_key);
  auto spawned = platform::ChildProcess::spawn(o, [](const platform::ChildEvent&) {});
  if (!spawned) {
    why_ = spawned.error();
    return false;
  }
  child_ = std::move(spawned).value();
  auto http = HttpClient::create({});
  if (!http) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // A child that exits early ends the wait at once, without using up the 60 seconds. A request may
  // itself take up to a second, so the last one can run slightly past the deadline.
  while (Clock::now() < deadline && !child_->exited()) {
    if ((*http)->get_status(base() + "/health", std::chrono::milliseconds(1000)) == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = "llama-server did not become ready";
  return false;
}

void RemoteLlama::kill() {
  if (!child_) return;
  (void)child_->signal(SIGKILL);
  // Waits for the process to be gone before dropping the handle, since a following start() binds
  // the same port.
  child_->wait_exit(std::chrono::seconds(5));
  child_.reset();
}

SelfSignedTls::SelfSignedTls(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  if (auto p = engine::find_free_local_port(); p) port_ = *p;
}

SelfSignedTls::~SelfSignedTls() {
  if (child_) (void)child_->signal(SIGKILL);
}

bool SelfSignedTls::start() {
  const std::string key = (dir_ / "key.pem").native();
  const std::string cert = (dir_ / "cert.pem").native();
  auto made =
      platform::run_capture("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                 key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
  // The exit status alone is not relied on: the certificate file must exist before s_server is
  // pointed at it.
  if (!made || made->exit_status != 0 || !fs::exists(cert)) return false;
  platform::SpawnOptions o;
  o.program = "/usr/bin/openssl";
  o.args = {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert,
            "-key",     key,      "-www"};
  auto spawned = platform::ChildProcess::spawn(o, [](const platform::ChildEvent&) {});
  if (!spawned) return false;
  child_ = std::move(spawned).value();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && !child_->exited()) {
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tesmira::testing
