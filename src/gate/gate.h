// An HTTP server whose worker threads only ever see whole requests: the gate reads each
// head, and the body only of a request its admission allows, within a total time limit, so
// connections that send nothing, or a byte at a time, never take a thread. Quick requests,
// slow commands and event streams are served by separate pools, so neither of the last two
// can take every thread from the first.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tesmira::gate {

class GatedServer final : public httplib::Server {
 public:
  enum class Lane { Quick, Slow, Stream };
  // A request head as the gate has read it.
  struct Head {
    std::string_view method;
    std::string_view path;  // without the query
    // The first value of a header (name in any case), empty when absent.
    std::function<std::string_view(std::string_view)> header;
  };
  struct Admission {
    Lane lane = Lane::Quick;
    // The longest body the gate reads for it; a longer one, or one without a length, is
    // left unread for the handler to refuse on its head.
    std::size_t max_body = 0;
    // The body is left for the worker to read from the socket (an upload streamed to a
    // file, too large to hold): within body_deadline plus a second per MiB announced.
    bool body_from_socket = false;
  };
  struct Limits {
    std::size_t quick_workers = 16;
    std::size_t slow_workers = 64;
    std::size_t stream_workers = 128;
    // A connection that has not sent its whole request head by then is cut.
    std::chrono::milliseconds head_deadline{2000};
    std::size_t max_head_bytes = 64 * 1024;
    // A body that has not arrived whole by then (counted from the end of its head) is cut:
    // its request is handed on with what came, and fails as a body that ended early.
    std::chrono::milliseconds body_deadline{5000};
    // After an answer, what the peer still sends (a refused body) is drained this long
    // before the close, so the close does not reset the connection under the answer.
    std::chrono::milliseconds linger{1000};
  };
  explicit GatedServer(Limits limits, std::function<Admission(const Head&)> admit);
  ~GatedServer() override;
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  // Once bound: a queue of waiting connections as long as the system allows (the library
  // asks for 5, so a burst of connections would wait for the client's SYN retry).
  void widen_backlog();

  // The connection the calling worker thread is answering, -1 elsewhere: a long answer
  // watches it to notice a client that went away.
  static int current_socket();

 private:
  struct Gate;
  // Called by the accept loop for each new connection; hands it to the gate at once.
  bool process_and_close_socket(socket_t sock) override;
  // One request on a connection whose head the gate has read; then the connection closes,
  // so an idle keep-alive connection holds no worker either.
  void serve_request(socket_t sock, std::string request, Lane lane,
                     std::optional<std::chrono::steady_clock::time_point> read_until);

  std::unique_ptr<Gate> gate_;
};

}  // namespace tesmira::gate
