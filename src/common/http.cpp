#include "common/http.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>

#include "common/text.h"

namespace tesmira {

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<HttpClient::Impl*>(userp)->locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<HttpClient::Impl*>(userp)->locks[static_cast<std::size_t>(data)].unlock();
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

class CallImpl final : public HttpCall {
 public:
  explicit CallImpl(CURLM* multi) : multi_(multi) {}
  void wake() override {
    std::lock_guard lock(mutex_);
    if (multi_) curl_multi_wakeup(multi_);
  }
  void retire() {
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
  }

 private:
  std::mutex mutex_;
  CURLM* multi_;
};

struct Transfer {
  HttpHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  HttpResponseHead head;
  bool head_sent = false;
  bool interrupted = false;
  bool aborted = false;
  bool follows_redirects = false;
  bool saw_location = false;

  bool check_interrupt() {
    if (!interrupted && handlers->interrupted && handlers->interrupted()) interrupted = true;
    return interrupted;
  }

  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      head.content_length = static_cast<std::uint64_t>(len);
    if (handlers->on_response && !handlers->on_response(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

std::string header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return {};
  if (to_ascii_lower(line.substr(0, name.size())) != name) return {};
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return std::string(v);
}

bool is_followed_redirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view line(data, size * n);
  if (starts_with(line, "HTTP/")) {
    // A new response of the chain; what a hub said on an earlier one is kept.
    HttpResponseHead next;
    next.linked_etag = std::move(t->head.linked_etag);
    next.linked_size = std::move(t->head.linked_size);
    t->head = std::move(next);
    t->saw_location = false;
  } else if (line == "\r\n" || line == "\n") {
    // End of a head: deliver it now if it is the final response's, so that the caller
    // knows the response began even when no body byte ever follows. Interim (1xx),
    // proxy CONNECT (status 0) and followed redirects are not final.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = t->follows_redirects && t->saw_location && is_followed_redirect(status);
    if (status >= 200 && !redirect && !t->head_sent) {
      if (t->check_interrupt() || !t->send_head()) return 0;
    }
  } else if (auto v = header_value(line, "content-type"); !v.empty()) {
    t->head.content_type = v;
  } else if (auto r = header_value(line, "content-range"); !r.empty()) {
    t->head.content_range = r;
  } else if (auto e = header_value(line, "etag"); !e.empty()) {
    t->head.etag = e;
  } else if (auto m = header_value(line, "last-modified"); !m.empty()) {
    t->head.last_modified = m;
  } else if (auto le = header_value(line, "x-linked-etag"); !le.empty()) {
    if (t->head.linked_etag.empty()) t->head.linked_etag = le;
  } else if (auto ls = header_value(line, "x-linked-size"); !ls.empty()) {
    if (t->head.linked_size.empty()) t->head.linked_size = ls;
  } else if (!header_value(line, "location").empty()) {
    t->saw_location = true;
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t bytes = size * n;
  if (t->check_interrupt()) return bytes == 0 ? 1 : 0;
  if (!t->send_head()) return bytes == 0 ? 1 : 0;
  if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, bytes))) {
    t->aborted = true;
    return bytes == 0 ? 1 : 0;
  }
  return bytes;
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return err(curl_easy_strerror(global));

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->share = curl_share_init();
  if (!impl->share) return err("curl_share_init failed");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpResult HttpClient::perform(const HttpRequest& request, HttpHandlers& handlers) {
  HttpResult result;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    result.error = "no se pudo crear la petición HTTP";
    return result;
  }
  const auto& o = impl_->options;
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.handlers = &handlers;
  t.easy = e;
  t.follows_redirects = o.max_redirects > 0;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  }

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
  }
  if (o.receive_buffer_bytes > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, o.receive_buffer_bytes);
  if (!o.protocols.empty()) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.protocols.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.stall_timeout) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  curl_multi_add_handle(multi.get(), e);
  CallImpl call(multi.get());
  if (handlers.on_start) handlers.on_start(call);

  CURLcode code = CURLE_OK;
  bool done = false;
  for (;;) {
    if (t.check_interrupt()) break;
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      done = true;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) {
      done = true;
      break;
    }
    if (t.check_interrupt()) break;
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  call.retire();
  curl_multi_remove_handle(multi.get(), e);
  if (handlers.on_finish) handlers.on_finish();

  if (t.interrupted) {
    result.outcome = HttpOutcome::Interrupted;
  } else if (t.aborted) {
    result.outcome = HttpOutcome::Aborted;
  } else if (done && code == CURLE_OK) {
    if (!t.send_head()) {
      result.outcome = HttpOutcome::Aborted;
    } else {
      result.outcome = HttpOutcome::Completed;
    }
  } else {
    result.outcome = HttpOutcome::Failed;
    result.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    result.certificate_refused = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR;
  }
  result.got_response = t.head_sent;
  return result;
}

std::optional<long> HttpClient::get_status(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  long status = 0;
  HttpHandlers h;
  h.on_response = [&](const HttpResponseHead& head) {
    status = head.status;
    return true;
  };
  const HttpResult r = perform(req, h);
  if (r.outcome != HttpOutcome::Completed) return std::nullopt;
  return status;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<std::string> server_address(std::string_view typed) {
  const std::string text(trim(typed));
  if (text.empty()) return std::string();
  const std::string kept = ". Se mantiene la dirección anterior.";
  const std::string lower = to_ascii_lower(text);
  if (!starts_with(lower, "http://") && !starts_with(lower, "https://"))
    return err(
        "La dirección del servidor remoto debe empezar por http:// o https:// (por ejemplo, "
        "http://192.168.1.20:8080)" +
        kept);
  const std::string invalid =
      "La dirección del servidor remoto no es válida: '" + utf8_lossy(text) + "'" + kept;
  if (!is_valid_utf8(text) || text.find_first_of(" \t\r\n") != std::string::npos) return err(invalid);
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return err(invalid);
  if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD))
    return err(
        "La dirección del servidor remoto no puede llevar usuario ni contraseña: escribe la clave en "
        "su campo" +
        kept);
  if (url_part(u.get(), CURLUPART_QUERY) || url_part(u.get(), CURLUPART_FRAGMENT)) return err(invalid);
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  const auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return err(invalid);
  std::string out = to_ascii_lower(*scheme) + "://" + to_ascii_lower(*host);
  if (auto port = url_part(u.get(), CURLUPART_PORT)) out += ":" + *port;
  std::string path = url_part(u.get(), CURLUPART_PATH).value_or("");
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (ends_with(path, "/v1")) path.resize(path.size() - 3);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return out + path;
}

}  // namespace tesmira
