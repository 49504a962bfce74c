// Browser mode internals shared with tests: the event hub and the HTTP routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.h"
#include "core/dispatcher.h"

namespace httplib {
class Server;
}

namespace tesmira::shell::web {

// Numbers every event process-wide and keeps the recent ones for late listeners.
class EventHub final : public EventSink {
 public:
  struct Event {
    std::uint64_t seq;
    std::string name;
    std::string data;
  };
  static constexpr std::size_t kKept = 4096;

  void emit(std::string_view name, const Json& payload) override;
  void emit_text(std::string_view name, std::string json_text) override;
  std::uint64_t last_seq() const;
  // Events after `after`, waiting up to `timeout` for one; nullopt once closed.
  std::optional<std::vector<Event>> wait_after(std::uint64_t after, std::chrono::milliseconds timeout);
  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::uint64_t last_seq_ = 0;
  bool closed_ = false;
};

std::string format_event(const EventHub::Event& e);
bool host_allowed(const std::string& host, int port);
bool origin_allowed(const std::string& origin, int port);

struct PageFile {
  std::string_view bytes;
  std::string content_type;
  // A file whose name carries its content hash: cacheable for ever.
  bool immutable = false;
};

// The policy both shells send with every file of the page: nothing but the page's own
// files, no inline script or style, images only from the page or data: URLs (so an image
// in a model's reply never reaches the network), no plug-ins, no framing.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; frame-ancestors 'none'; base-uri 'none'";

struct EmbeddedFile {
  std::string_view name;  // "index.html", "assets/index-1a2b3c.js", ...
  std::string_view bytes;
};

// Every file of the built page, carried in the executable (generated at build time).
std::span<const EmbeddedFile> embedded_page_files();

// A page file by its name within the page ("index.html", "assets/...").
std::optional<PageFile> embedded_page(const std::string& path);
std::string page_content_type(std::string_view name);

// The stream's first message: the number of the last event emitted before the listener
// connected, so that a page knows which replies need not wait for an event.
std::string format_stream_start(std::uint64_t last_seq);

struct Routes {
  std::string token;
  std::shared_ptr<EventHub> hub;
  core::Dispatcher* dispatcher = nullptr;
  std::shared_ptr<int> port;  // known once bound
  std::function<std::optional<PageFile>(const std::string&)> page;
};

void install_routes(httplib::Server& svr, Routes routes);

}  // namespace tesmira::shell::web
