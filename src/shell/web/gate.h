// An HTTP server whose worker threads only ever see connections that have sent a whole
// request head, so connections that send nothing, or their head a byte at a time, cannot
// take the threads that answer commands and carry the event stream.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tesmira::shell::web {

class GatedServer final : public httplib::Server {
 public:
  struct Limits {
    std::size_t workers = 64;
    // A connection that has not sent its whole request head by then is cut.
    std::chrono::milliseconds head_deadline{2000};
    std::size_t max_head_bytes = 64 * 1024;
    // After an answer, what the peer still sends (a refused body) is drained this long
    // before the close, so the close does not reset the connection under the answer.
    std::chrono::milliseconds linger{1000};
  };
  explicit GatedServer(Limits limits);
  ~GatedServer() override;
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  // Once bound: a queue of waiting connections as long as the system allows (the library
  // asks for 5, so a burst of connections would wait for the client's SYN retry).
  void widen_backlog();

 private:
  struct Gate;
  // Called by the accept loop for each new connection; hands it to the gate at once.
  bool process_and_close_socket(socket_t sock) override;
  // One request on a connection whose head the gate has read; then the connection closes,
  // so an idle keep-alive connection holds no worker either.
  void serve_head(socket_t sock, std::string head);

  std::unique_ptr<Gate> gate_;
};

}  // namespace tesmira::shell::web
