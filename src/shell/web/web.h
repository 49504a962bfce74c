// Browser mode: its entry point, and the event hub and HTTP routes that tests reach.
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
#include "core/app.h"
#include "core/dispatcher.h"
#include "gate/gate.h"
#include "settings/settings.h"
#include "shell/page/page.h"

namespace tesmira::shell::web {

// Serves the page and the command channel on 127.0.0.1 until a stop request arrives on
// `stop_fd` (platform::take_stop_signals); answers the process's exit status. Without
// `picker` (no display) the folder picker goes away without reporting.
int serve(const core::Options& options, int stop_fd,
          std::unique_ptr<settings::FolderPicker> picker = nullptr);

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

// The stream's first message: the number of the last event emitted before the listener
// connected, so that a page knows which replies need not wait for an event.
std::string format_stream_start(std::uint64_t last_seq);

struct Routes {
  std::string token;
  std::shared_ptr<EventHub> hub;
  core::Dispatcher* dispatcher = nullptr;
  // Downloads of exports and uploads of files to import.
  core::App* app = nullptr;
  std::shared_ptr<int> port;  // known once bound
  std::function<std::optional<page::File>(const std::string&)> page;
};

void install_routes(httplib::Server& svr, Routes routes);

// How a request is judged on its head alone, by the gate before it reads a body and by the
// routes before they answer: only a command with the right token may send a body (up to
// kMaxBodyBytes), task commands get the slow lane, the event stream its own.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
gate::GatedServer::Admission admit_head(const Routes& routes, const gate::GatedServer::Head& head);

}  // namespace tesmira::shell::web
