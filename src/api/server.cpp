// The listener for other programs. Every request shows its key in its head, and a wrong
// one is refused there, before any body is read; no answer carries CORS headers, so a web
// page can never read one.
#include <httplib.h>
#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "api/api.h"
#include "common/text.h"
#include "gate/gate.h"

namespace tesmira::api {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBodyBytes = 32u << 20;
// How often a waiting answer looks whether its client is still there.
constexpr auto kClientCheck = 20ms;

void send_error(httplib::Response& res, int status, const std::string& message, const char* type,
                const char* code) {
  Json e = Json::object();
  e["message"] = message;
  e["type"] = type;
  e["code"] = code ? Json(code) : Json(nullptr);
  Json body = Json::object();
  body["error"] = e;
  res.status = status;
  res.set_content(to_compact(body), "application/json");
}

// The client closed its side: it will not read the answer.
bool client_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// One model of the library as other programs name it: the catalog id, or the file name of
// a file of the user's own.
std::string public_id(const downloads::LocalModelInfo& m) {
  return m.is_catalog_model ? m.model_id : m.filename;
}

// What passes from the thread that talks to llama-server to the worker that answers.
struct Exchange {
  std::mutex mutex;
  std::condition_variable cv;
  bool head_known = false;
  long status = 0;
  std::string content_type;
  std::string pending;  // not yet written to the client
  // From the stream's "data: [DONE]" on: written once the turn is given back, so that a
  // client that asks again at once does not find the model busy.
  std::string held;
  bool finished = false;
  engine::RelayOutcome outcome;
  std::shared_ptr<Watch<bool>> stop = std::make_shared<Watch<bool>>(false);
  std::thread thread;

  ~Exchange() {
    if (thread.joinable()) thread.join();
  }

  void on_head(long s, const std::string& type) {
    {
      std::lock_guard lock(mutex);
      head_known = true;
      status = s;
      content_type = type.empty() ? "application/json" : type;
    }
    cv.notify_all();
  }

  void on_body(std::string_view chunk) {
    {
      std::lock_guard lock(mutex);
      if (held.empty()) {
        const auto end = std::string_view(chunk).find("data: [DONE]");
        if (end == std::string_view::npos) {
          pending.append(chunk);
        } else {
          pending.append(chunk.substr(0, end));
          held.append(chunk.substr(end));
        }
      } else {
        held.append(chunk);
      }
    }
    cv.notify_all();
  }

  void finish(engine::RelayOutcome o) {
    {
      std::lock_guard lock(mutex);
      outcome = std::move(o);
      pending += held;
      held.clear();
      finished = true;
    }
    cv.notify_all();
  }

  // Waits until `ready` holds, stopping the call when the client goes away meanwhile.
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, int fd, Pred ready) {
    while (!ready()) {
      if (cv.wait_for(lock, kClientCheck, ready)) return;
      if (client_gone(fd)) {
        lock.unlock();
        stop->send(true);
        lock.lock();
      }
    }
  }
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
    j["created"] = 0;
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

    const int fd = gate::GatedServer::current_socket();
    auto x = std::make_shared<Exchange>();
    track(x->stop);
    x->thread = std::thread([x_raw = x.get(), engine = deps.engine, id = *engine_id, text = req.body] {
      engine::RelayHandlers h;
      h.on_head = [x_raw](long s, const std::string& type) {
        x_raw->on_head(s, type);
        return true;
      };
      h.on_body = [x_raw](std::string_view chunk) {
        x_raw->on_body(chunk);
        return true;
      };
      x_raw->finish(engine::relay_chat_completion(*engine, id, text, x_raw->stop, h));
    });

    std::unique_lock lock(x->mutex);
    x->wait(lock, fd, [&] { return x->head_known || x->finished; });
    if (!x->head_known) return refuse(res, x->outcome);
    res.status = static_cast<int>(x->status);
    if (!streamed || x->status < 200 || x->status > 299) {
      x->wait(lock, fd, [&] { return x->finished; });
      res.set_content(std::move(x->pending), x->content_type);
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    const std::string type = x->content_type;
    lock.unlock();
    res.set_chunked_content_provider(type, [x, fd](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(x->mutex);
      x->wait(lock, fd, [&] { return !x->pending.empty() || x->finished || x->stop->get(); });
      if (x->pending.empty()) {
        if (!x->finished) return false;  // the client went away
        lock.unlock();
        sink.done();
        return true;
      }
      std::string out = std::move(x->pending);
      x->pending.clear();
      lock.unlock();
      if (sink.write(out.data(), out.size())) return true;
      x->stop->send(true);
      return false;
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
