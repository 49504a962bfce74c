#include "shell/desktop/page_protocol.h"

#include "common/text.h"

namespace tesmira::shell::desktop {

namespace {

constexpr std::string_view kArgsPrefix = "args/";

Error invalid_message(std::string_view detail) {
  return err("invalid command message: " + std::string(detail));
}

}  // namespace

Result<PageCall> decode_page_message(std::string_view text) {
  auto parsed = parse_json_checked(text);
  if (!parsed) return invalid_message(parsed.error());
  Json& message = parsed->value;
  if (!message.is_object()) return invalid_message("expected an object with `command` and `args`");
  if (const auto& dup = parsed->duplicate_key_path) {
    if (*dup == "command" || *dup == "args") return invalid_message("duplicate key `" + *dup + "`");
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return invalid_message("`command` must be a string");

  PageCall call;
  call.command = command->get<std::string>();
  auto args = message.find("args");
  call.args.value = args == message.end() ? Json::object() : std::move(*args);
  if (const auto& dup = parsed->duplicate_key_path; dup && dup->starts_with(kArgsPrefix))
    call.args.duplicate_key_path = dup->substr(kArgsPrefix.size());
  return call;
}

std::string event_script(std::uint64_t seq, std::string_view name, std::string_view compact_payload) {
  // JSON is valid JavaScript (U+2028 and U+2029 included since ES2019).
  return "window.__tesmiraEvent&&window.__tesmiraEvent(" + std::to_string(seq) + "," +
         to_compact(Json(std::string(name))) + "," + std::string(compact_payload) + ")";
}

Navigation classify_navigation(std::string_view uri) {
  const std::string origin = kPageOrigin;
  if (uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?") ||
      uri.starts_with(origin + "#"))
    return Navigation::Page;
  if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Page;
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return Navigation::Refused;
  const std::string scheme = to_ascii_lower(uri.substr(0, colon));
  // The schemes that the page's message links may carry.
  for (const char* external : {"http", "https", "mailto", "irc", "ircs", "xmpp"})
    if (scheme == external) return Navigation::External;
  return Navigation::Refused;
}

std::string page_file_name(std::string_view uri_path) {
  if (uri_path.starts_with('/')) uri_path.remove_prefix(1);
  return uri_path.empty() ? std::string("index.html") : std::string(uri_path);
}

std::string_view bridge_script() {
  static constexpr std::string_view script = R"JS((() => {
  'use strict';
  if (window.__TESMIRA_DESKTOP__ || !window.webkit || !window.webkit.messageHandlers.tesmira) return;
  const port = window.webkit.messageHandlers.tesmira;
  const listeners = new Set();
  const errorText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
  Object.defineProperty(window, '__tesmiraEvent', {
    value(seq, name, payload) {
      for (const listener of Array.from(listeners)) {
        try {
          listener(name, payload, seq);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.defineProperty(window, '__TESMIRA_DESKTOP__', {
    value: Object.freeze({
      invoke(command, args) {
        let message;
        try {
          message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
        } catch (e) {
          return Promise.reject(errorText(e));
        }
        return port.postMessage(message).then(
          (reply) => JSON.parse(reply),
          (e) => Promise.reject(errorText(e)));
      },
      onEvent(listener) {
        listeners.add(listener);
        return () => { listeners.delete(listener); };
      },
    }),
  });
})();
)JS";
  return script;
}

}  // namespace tesmira::shell::desktop
