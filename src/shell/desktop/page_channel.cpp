#include "shell/desktop/page_channel.h"

#include "common/text.h"
#include "shell/desktop/page_protocol.h"

namespace tesmira::shell::desktop {

// One pending call: WebKit's reply handle, used and released on the main thread only,
// whichever thread finishes the command.
struct PageChannel::Call {
  Call(MainQueue& q, WebKitScriptMessageReply* r, JSCContext* c)
      : queue(q), reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    queue.post([r = reply, c = context, answered = done, cmd = command] {
      if (!answered)
        webkit_script_message_reply_return_error_message(
            r, ("command `" + cmd + "` ended without a reply").c_str());
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  // Main thread.
  void answer(const core::Reply& r) {
    if (done) return;
    done = true;
    if (r.ok) {
      // Compact JSON text, parsed by the bridge: numbers and strings arrive exactly as
      // browser mode writes them.
      JSCValue* value = jsc_value_new_string(context, r.text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      // Replaced as browser mode's JSON writer replaces invalid UTF-8 (a path's bytes).
      const std::string text = utf8_lossy(r.text);
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }

  MainQueue& queue;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  bool done = false;
};

void PageChannel::install(WebKitUserContentManager* content) {
  const std::string source(bridge_script());
  const std::string allowed = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&PageChannel::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
}

gboolean PageChannel::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* channel = static_cast<PageChannel*>(self);
  // The bridge posts JSON text; anything else a script posts is read as JSON too.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto call = std::make_shared<Call>(channel->queue_, reply, jsc_value_get_context(value));
  if (!channel->invoke_) {
    channel->waiting_.emplace_back(std::move(text), std::move(call));
    return TRUE;
  }
  channel->handle(std::move(text), std::move(call));
  return TRUE;
}

void PageChannel::serve(InvokeFn invoke) {
  invoke_ = std::move(invoke);
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [text, call] : waiting) handle(std::move(text), std::move(call));
}

void PageChannel::handle(std::string text, std::shared_ptr<Call> call) {
  auto decoded = decode_page_message(text);
  // Every answer goes through the queue, behind the events emitted before it.
  auto reply = [call, &queue = queue_](core::Reply r) {
    queue.post([call, r = std::move(r)] { call->answer(r); });
  };
  if (!decoded) {
    reply(core::Reply{false, decoded.error()});
    return;
  }
  call->command = decoded->command;
  invoke_(decoded->command, std::move(decoded->args), std::move(reply));
}

void PageEvents::emit(std::string_view name, const Json& payload) { emit_text(name, to_compact(payload)); }

void PageEvents::emit_text(std::string_view name, std::string data) {
  std::lock_guard lock(mutex_);
  const std::uint64_t seq = ++seq_;
  // Posting under the lock keeps the queue in the order of the numbers.
  queue_.post([this, script = event_script(seq, name, data)] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

void PageEvents::attach(WebKitWebView* view) { view_ = view; }
void PageEvents::detach() { view_ = nullptr; }

}  // namespace tesmira::shell::desktop
