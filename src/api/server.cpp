// The listener for other programs. Every request shows its key in its head, and a wrong
// one is refused there, before any body is read; no answer carries CORS headers, so a web
// page can never read one.
#include <httplib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "api/api.h"
#include "common/fd.h"
#include "common/text.h"
#include "common/watch.h"
#include "gate/gate.h"

namespace tesmira::api {

namespace {

constexpr std::size_t kMaxBodyBytes = 32u << 20;

std::string error_text(const std::string& message, const char* type, const char* code) {
  Json e = Json::object();
  e["message"] = message;
  e["type"] = type;
  e["code"] = code ? Json(code) : Json(nullptr);
  Json body = Json::object();
  body["error"] = e;
  return to_compact(body);
}

void send_error(httplib::Response& res, int status, const std::string& message, const char* type,
                const char* code) {
  res.status = status;
  res.set_content(error_text(message, type, code), "application/json");
}

// One model of the library as other programs name it: the catalog id, or the file name of
// a file of the user's own.
std::string public_id(const downloads::LocalModelInfo& m) { return engine::public_model_id(m.model_id); }

// When the file was last written, in seconds since 1970; 0 when it cannot be told.
std::int64_t file_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

// While an answer is being made: a client that closes its side stops it at once, even
// while llama-server is still reading the prompt and nothing is being written.
class ClientWatch {
 public:
  ClientWatch(int fd, std::shared_ptr<Watch<bool>> stop) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd < 0 || !wake_) return;
    thread_ = std::thread([fd, stop = std::move(stop), wake = wake_.get()] {
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      for (;;) {
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && p[0].revents) stop->send(true);
        return;
      }
    });
  }
  ~ClientWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace

struct ApiServer::Impl {
  explicit Impl(ApiDeps d) : deps(std::move(d)) {}

  ApiDeps deps;
  std::mutex key_mutex;
  std::string key;
  std::mutex run_mutex;  // start and stop
  std::unique_ptr<gate::GatedServer> server;
  std::thread listener;
  // The stop signals of the answers in flight, so that closing the listener ends them.
  std::mutex live_mutex;
  std::vector<std::weak_ptr<Watch<bool>>> live;

  void track(const std::shared_ptr<Watch<bool>>& stop) {
    std::lock_guard lock(live_mutex);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(stop);
  }
  void stop_all() {
    std::lock_guard lock(live_mutex);
    for (auto& w : live)
      if (auto s = w.lock()) s->send(true);
    live.clear();
  }

  std::string current_key() {
    std::lock_guard lock(key_mutex);
    return key;
  }

  // The gate's judgement of a head, before it reads any body: only a request with the key
  // may send one. A completion holds its worker for the whole answer, so completions have
  // workers of their own and never take the quick requests'.
  gate::GatedServer::Admission admit(const gate::GatedServer::Head& head) {
    gate::GatedServer::Admission a;
    if (!same_secret(head.header("Authorization"), "Bearer " + current_key())) return a;
    a.max_body = kMaxBodyBytes;
    if (head.method == "POST" && head.path == "/v1/chat/completions")
      a.lane = gate::GatedServer::Lane::Stream;
    return a;
  }

  std::optional<std::vector<downloads::LocalModelInfo>> library() {
    auto engine = deps.engine;
    downloads::EngineHooks hooks;
    hooks.current_model = [engine] { return engine->current_loaded_model_id(); };
    hooks.unload = [](const std::string&) {};
    auto models = deps.downloads->list_local_models(hooks);
    if (!models) return std::nullopt;
    return std::move(models).value();
  }

  static Json model_json(const downloads::LocalModelInfo& m) {
    Json j = Json::object();
    j["id"] = public_id(m);
    j["object"] = "model";
    j["created"] = file_time(m.local_path);
    j["owned_by"] = "tesmira";
    return j;
  }

  void install(httplib::Server& svr) {
    svr.set_payload_max_length(kMaxBodyBytes);

    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      using R = httplib::Server::HandlerResponse;
      if (!same_secret(req.get_header_value("Authorization"), "Bearer " + current_key())) {
        send_error(res, 401, "Falta la clave de API o no es la de este servidor.", "invalid_request_error",
                   "invalid_api_key");
        return R::Handled;
      }
      if (req.has_header("Transfer-Encoding")) {
        send_error(res, 411, "El cuerpo de la petición debe indicar su tamaño (Content-Length).",
                   "invalid_request_error", nullptr);
        return R::Handled;
      }
      if (req.get_header_value<std::uint64_t>("Content-Length") > kMaxBodyBytes) {
        send_error(res, 413, "El cuerpo de la petición es demasiado grande.", "invalid_request_error",
                   nullptr);
        return R::Handled;
      }
      return R::Unhandled;
    });

    // The library's own refusals (an unknown path, a body it could not read) in the same shape.
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      if (res.status == 404)
        send_error(res, 404, "Esta ruta no existe en el servidor.", "invalid_request_error", "not_found");
      else
        send_error(res, res.status, "La petición no se pudo atender.", "invalid_request_error", nullptr);
    });

    svr.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      deps.engine->touch_activity();
      auto models = library();
      if (!models)
        return send_error(res, 500, "No se pudo leer la biblioteca de modelos.", "server_error", nullptr);
      Json data = Json::array();
      for (const auto& m : *models) data.push_back(model_json(m));
      Json body = Json::object();
      body["object"] = "list";
      body["data"] = std::move(data);
      res.set_content(to_compact(body), "application/json");
    });

    svr.Get(R"(/v1/models/([\s\S]+))", [this](const httplib::Request& req, httplib::Response& res) {
      deps.engine->touch_activity();
      const std::string id = req.matches[1];
      if (auto models = library())
        for (const auto& m : *models)
          if (public_id(m) == id) return res.set_content(to_compact(model_json(m)), "application/json");
      send_error(res, 404, "El modelo «" + id + "» no está en la biblioteca.", "invalid_request_error",
                 "model_not_found");
    });

    svr.Post("/v1/chat/completions",
             [this](const httplib::Request& req, httplib::Response& res) { chat(req, res); });
  }

  void chat(const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_json_checked(req.body);
    if (!parsed || !parsed->value.is_object())
      return send_error(res, 400, "El cuerpo de la petición no es un objeto JSON válido.",
                        "invalid_request_error", nullptr);
    const Json& body = parsed->value;
    auto model = body.find("model");
    if (model == body.end() || !model->is_string())
      return send_error(res, 400, "Falta «model»: el nombre de un modelo de la biblioteca.",
                        "invalid_request_error", nullptr);
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty())
      return send_error(res, 400, "Falta «messages»: una lista no vacía de mensajes.",
                        "invalid_request_error", nullptr);
    auto stream = body.find("stream");
    const bool streamed = stream != body.end() && stream->is_boolean() && stream->get<bool>();

    const std::string requested = model->get<std::string>();
    std::optional<std::string> engine_id;
    if (auto models = library())
      for (const auto& m : *models)
        if (public_id(m) == requested) engine_id = m.model_id;
    if (!engine_id)
      return send_error(res, 404, "El modelo «" + requested + "» no está en la biblioteca.",
                        "invalid_request_error", "model_not_found");

    auto turn = std::make_shared<engine::OtherAppTurn>(*deps.engine);
    if (auto ready = turn->prepare(*engine_id); ready.kind != engine::RelayOutcome::Kind::Relayed)
      return refuse(res, ready);
    const int fd = gate::GatedServer::current_socket();
    auto stop = std::make_shared<Watch<bool>>(false);
    track(stop);

    if (!streamed) {
      ClientWatch watch(fd, stop);
      long status = 0;
      std::string type, text;
      engine::RelayHandlers h;
      h.on_head = [&](long s, const std::string& t) {
        status = s;
        type = t.empty() ? "application/json" : t;
        return true;
      };
      h.on_body = [&](std::string_view chunk) {
        text.append(chunk);
        return true;
      };
      auto done = turn->relay(req.body, stop, h);
      turn.reset();
      if (status == 0) return refuse(res, done);
      res.status = static_cast<int>(status);
      res.set_content(std::move(text), type);
      return;
    }

    // The head goes out now; an error llama-server gives later comes as the stream's one
    // event, which the clients read as an error.
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream", [turn, stop, fd, body = req.body](std::size_t, httplib::DataSink& sink) mutable {
          ClientWatch watch(fd, stop);
          long status = 0;
          std::string held, error_body;
          engine::RelayHandlers h;
          h.on_head = [&](long s, const std::string&) {
            status = s;
            return true;
          };
          h.on_body = [&](std::string_view chunk) {
            if (status < 200 || status > 299) {
              error_body.append(chunk);
              return true;
            }
            // From "data: [DONE]" on, the stream waits until the turn is given back, so that
            // a client that asks again at once does not find the model busy.
            if (!held.empty()) {
              held.append(chunk);
              return true;
            }
            if (const auto end = chunk.find("data: [DONE]"); end != std::string_view::npos) {
              held.append(chunk.substr(end));
              chunk = chunk.substr(0, end);
            }
            if (chunk.empty() || sink.write(chunk.data(), chunk.size())) return true;
            stop->send(true);
            return false;
          };
          const auto done = turn->relay(body, stop, h);
          turn.reset();
          if (status == 0)
            held = "data: " + error_text(done.message, "server_error", "engine_unreachable") + "\n\n";
          else if (status < 200 || status > 299)
            held = "data: " + error_body + "\n\n";
          if (done.stopped && held.empty()) return false;
          if (!held.empty() && !sink.write(held.data(), held.size())) return false;
          sink.done();
          return true;
        });
  }

  static void refuse(httplib::Response& res, const engine::RelayOutcome& o) {
    using Kind = engine::RelayOutcome::Kind;
    switch (o.kind) {
      case Kind::Busy:
        res.set_header("Retry-After", "2");
        return send_error(res, 503,
                          "El modelo está respondiendo a otra petición. Inténtalo de nuevo en unos segundos.",
                          "server_error", "model_busy");
      case Kind::Loading:
        res.set_header("Retry-After", "5");
        return send_error(res, 503, "El modelo se está cargando. Inténtalo de nuevo en unos segundos.",
                          "server_error", "model_loading");
      case Kind::LoadFailed: return send_error(res, 500, o.message, "server_error", "model_load_failed");
      case Kind::Unreachable:
      case Kind::Relayed: return send_error(res, 502, o.message, "server_error", "engine_unreachable");
    }
  }
};

ApiServer::ApiServer(ApiDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

ApiServer::~ApiServer() { stop(); }

void ApiServer::set_key(const std::string& key) {
  std::lock_guard lock(impl_->key_mutex);
  impl_->key = key;
}

Status ApiServer::start(std::uint16_t port, const std::string& key) {
  stop();
  set_key(key);
  std::lock_guard lock(impl_->run_mutex);
  auto server = std::make_unique<gate::GatedServer>(
      gate::GatedServer::Limits{},
      [impl = impl_.get()](const gate::GatedServer::Head& head) { return impl->admit(head); });
  // Each piece goes out as it comes: without it a piece waits for the client's delayed
  // acknowledgement of the one before.
  server->set_tcp_nodelay(true);
  impl_->install(*server);
  if (!server->bind_to_port("127.0.0.1", port))
    return err("No se pudo abrir el puerto " + std::to_string(port) +
               " en 127.0.0.1: lo usa otro programa. Elige otro puerto.");
  server->widen_backlog();
  impl_->listener = std::thread([s = server.get()] { s->listen_after_bind(); });
  impl_->server = std::move(server);
  return {};
}

void ApiServer::stop() {
  std::lock_guard lock(impl_->run_mutex);
  if (!impl_->server) return;
  impl_->stop_all();
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_->server.reset();
}

bool ApiServer::running() {
  std::lock_guard lock(impl_->run_mutex);
  return impl_->server != nullptr;
}

}  // namespace tesmira::api
