// One HTTP client over libcurl: pooled connections, streamed bodies, and calls that a
// stop or pause interrupts at once (curl_multi_poll woken by curl_multi_wakeup).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tesmira {

struct HttpClientOptions {
  std::string user_agent;
  long max_redirects = 0;  // 0: redirects are not followed
  std::chrono::milliseconds connect_timeout{10000};
  long receive_buffer_bytes = 0;  // 0: libcurl's default
  // Schemes allowed, for the first URL and every redirect, e.g. "http,https"; empty:
  // libcurl's default.
  std::string protocols{};
};

struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // of this response's body
  std::string content_type;
  std::string content_range;
  std::string etag;           // of this response
  std::string last_modified;  // of this response
  // A hub's description of the file a redirect leads to (X-Linked-Etag, X-Linked-Size):
  // from the first response of the call that carries each, the redirects included.
  std::string linked_etag;
  std::string linked_size;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // whole call; none = no limit
  // Ends the call as failed when fewer than one byte per second arrives for this long.
  std::optional<std::chrono::seconds> stall_timeout;
};

enum class HttpOutcome {
  Completed,    // the whole response was received
  Interrupted,  // the interrupt predicate answered true
  Aborted,      // a callback asked to stop
  Failed,       // no response, or the transfer broke; see `error`
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::Failed;
  bool got_response = false;  // the head reached on_response
  std::string error;          // libcurl's description for Failed
  // Failed because the peer's TLS certificate did not verify against the system's store.
  bool certificate_refused = false;
};

// One call in flight; wake() may be called from any thread to make the call look at its
// interrupt predicate at once.
class HttpCall {
 public:
  virtual ~HttpCall() = default;
  virtual void wake() = 0;
};

struct HttpHandlers {
  // Checked before every wait and before every delivered chunk, so an interrupt wins over
  // data that arrive at the same moment.
  std::function<bool()> interrupted;
  // Once, when the final response's head is known. Return false to abort.
  std::function<bool(const HttpResponseHead&)> on_response;
  // Each body chunk as it arrives. Return false to abort.
  std::function<bool(std::string_view)> on_body;
  // Called with the live call before the transfer starts, to arrange wake-ups.
  std::function<void(HttpCall&)> on_start;
  // Called when the call is over, before perform returns (to clear wake-ups).
  std::function<void()> on_finish;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(const HttpClientOptions& options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Thread-safe; blocks the calling thread until the call ends.
  HttpResult perform(const HttpRequest& request, HttpHandlers& handlers);

  // Status of a GET within `timeout`, or nullopt on any failure.
  std::optional<long> get_status(const std::string& url, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The address of an OpenAI-compatible server typed by a person, as stored: white space
// trimmed, scheme and host in lower case, trailing "/" and a final "/v1" taken off (the
// endpoints add it). "" stays "" (no server). Only http:// and https://, with a host and no
// user, password, query or fragment; the error is a Spanish sentence.
Result<std::string> server_address(std::string_view typed);

}  // namespace tesmira
