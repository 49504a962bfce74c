// The page's two channels inside the web view: command calls from the page (a script
// message handler with reply) and events to the page (scripts run in the page).
// Everything here runs on the GTK main thread unless it says otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/events.h"
#include "core/dispatcher.h"
#include "shell/desktop/main_queue.h"

namespace tesmira::shell::desktop {

// What serves the page's calls: the dispatcher's invoke. It must reply exactly once,
// from any thread.
using InvokeFn =
    std::function<void(const std::string& command, CheckedJson args, std::function<void(core::Reply)> reply)>;

class PageChannel {
 public:
  explicit PageChannel(MainQueue& queue) : queue_(queue) {}
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Adds the bridge script and the message handler to a web view's content manager.
  void install(WebKitUserContentManager* content);
  // Starts serving; calls that arrived before wait until now and go first, in order.
  void serve(InvokeFn invoke);

  struct Call;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(std::string text, std::shared_ptr<Call> call);

  MainQueue& queue_;
  InvokeFn invoke_;
  std::vector<std::pair<std::string, std::shared_ptr<Call>>> waiting_;
};

// Numbers events process-wide (1, 2, ...) and runs each in the page in emission order.
// Events for a page that is not there (still loading, or gone) are dropped, as browser
// mode drops those sent before a listener connects.
class PageEvents final : public EventSink {
 public:
  explicit PageEvents(MainQueue& queue) : queue_(queue) {}
  void emit(std::string_view name, const Json& payload) override;  // any thread
  void emit_text(std::string_view name, std::string json_text) override;
  void attach(WebKitWebView* view);
  void detach();

 private:
  MainQueue& queue_;
  std::mutex mutex_;
  std::uint64_t seq_ = 0;
  WebKitWebView* view_ = nullptr;  // main thread only
};

}  // namespace tesmira::shell::desktop
