// Browser mode: the page and the command channel on 127.0.0.1, guarded by a random
// token and by Host and Origin checks.
#include <httplib.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <future>
#include <thread>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "core/dispatcher.h"
#include "db/db.h"
#include "gate/gate.h"
#include "platform/platform.h"
#include "shell/web/web.h"

namespace tesmira::shell::web {

namespace {

// No native dialogs without a window: the picker goes away without reporting.
class NoWindowPicker final : public settings::FolderPicker {
 public:
  void pick(const std::string&, const std::optional<std::filesystem::path>&,
            std::function<void(settings::PickedFolder)>) override {}
};

// A file name in a header: the ASCII fallback for old readers, and the name itself for
// those that read filename* (RFC 5987).
std::string ascii_file_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
  return out;
}

using Clock = std::chrono::steady_clock;
// A stream whose client has gone is noticed within one slice.
constexpr std::chrono::milliseconds kStreamSlice{400};
constexpr std::chrono::seconds kStreamPing{15};

}  // namespace

void EventHub::emit(std::string_view name, const Json& payload) { emit_text(name, to_compact(payload)); }

void EventHub::emit_text(std::string_view name, std::string data) {
  {
    std::lock_guard lock(mutex_);
    ++last_seq_;
    events_.push_back(Event{last_seq_, std::string(name), std::move(data)});
    while (events_.size() > kKept) events_.pop_front();
  }
  cv_.notify_all();
}

std::uint64_t EventHub::last_seq() const {
  std::lock_guard lock(mutex_);
  return last_seq_;
}

std::optional<std::vector<EventHub::Event>> EventHub::wait_after(std::uint64_t after,
                                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || last_seq_ > after; });
  if (closed_) return std::nullopt;
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.seq > after) out.push_back(e);
  return out;
}

void EventHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::string format_event(const EventHub::Event& e) {
  return "id: " + std::to_string(e.seq) + "\nevent: " + e.name + "\ndata: " + e.data + "\n\n";
}

// Without an id line, so that the stream's event numbering (and a reconnecting browser's
// Last-Event-ID) stays that of the real events.
std::string format_stream_start(std::uint64_t last_seq) {
  return "event: stream-start\ndata: {\"lastSeq\":" + std::to_string(last_seq) + "}\n\n";
}

bool host_allowed(const std::string& host, int port) {
  const std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool origin_allowed(const std::string& origin, int port) {
  if (origin.empty()) return true;
  const std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

namespace {

// Every answer of browser mode: no type guessing, no referrer to the outside, and the
// page's content policy.
void set_security_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", std::string(page::kContentSecurityPolicy));
}

// Hashed assets never change under their name; everything else (index.html above all,
// which names the current assets) is fetched afresh each time. Sent as a sized stream,
// which the library does not compress: on loopback, compressing the script on every load
// (brotli took over a second for it) costs far more than the bytes it saves.
void serve_page_file(const page::File& file, httplib::Response& res) {
  res.set_header("Cache-Control", file.immutable ? "public, max-age=31536000, immutable" : "no-store");
  res.set_content_provider(
      file.bytes.size(), file.content_type.c_str(),
      [bytes = file.bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(bytes.data() + offset, length);
      });
}

}  // namespace

gate::GatedServer::Admission admit_head(const Routes& routes, const gate::GatedServer::Head& head) {
  gate::GatedServer::Admission a;
  constexpr std::string_view invoke = "/api/invoke/";
  if (head.path == "/api/events") {
    a.lane = gate::GatedServer::Lane::Stream;
  } else if (head.method == "POST" && head.path == "/api/upload" &&
             same_secret(head.header("Authorization"), "Bearer " + routes.token)) {
    // Streamed to a file by its worker, never held in memory.
    a.lane = gate::GatedServer::Lane::Slow;
    a.max_body = core::kMaxUploadBytes;
    a.body_from_socket = true;
  } else if (head.method == "POST" && head.path.substr(0, invoke.size()) == invoke &&
             same_secret(head.header("Authorization"), "Bearer " + routes.token)) {
    a.max_body = kMaxBodyBytes;
    // The name as sent: the route sees it with its escapes undone, and an unknown or
    // escaped name is answered at once anyway.
    const auto runs =
        routes.dispatcher ? routes.dispatcher->runs(head.path.substr(invoke.size())) : std::nullopt;
    if (runs == core::Runs::Task) a.lane = gate::GatedServer::Lane::Slow;
  }
  return a;
}

void install_routes(httplib::Server& svr, Routes routes) {
  auto shared = std::make_shared<Routes>(std::move(routes));
  // Commands' bodies are held to kMaxBodyBytes before they are read (below); an upload is
  // streamed to a file and has a cap of its own.
  svr.set_payload_max_length(core::kMaxUploadBytes);

  svr.set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { set_security_headers(res); });

  // Everything that can refuse a request is decided here, on its head alone, before any
  // body is read: a refused sender costs no more than its headers.
  svr.set_pre_routing_handler([shared](const httplib::Request& req, httplib::Response& res) {
    const int port = *shared->port;
    auto refuse = [&](int status, const char* body) {
      res.status = status;
      res.set_content(body, "application/json");
      set_security_headers(res);
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!host_allowed(req.get_header_value("Host"), port) ||
        !origin_allowed(req.get_header_value("Origin"), port))
      return refuse(403, "\"Forbidden\"");
    if (req.path.rfind("/api/invoke/", 0) == 0 &&
        !same_secret(req.get_header_value("Authorization"), "Bearer " + shared->token))
      return refuse(401, "\"Unauthorized\"");
    if (req.path == "/api/upload" &&
        !same_secret(req.get_header_value("Authorization"), "Bearer " + shared->token))
      return refuse(401, "\"Unauthorized\"");
    if ((req.path == "/api/events" || req.path == "/api/export") &&
        !same_secret(req.get_param_value("token"), shared->token))
      return refuse(401, "\"Unauthorized\"");
    // No body is read unless it comes with a command and the right token.
    const bool has_body =
        req.has_header("Transfer-Encoding") || req.get_header_value<std::uint64_t>("Content-Length") > 0;
    if (has_body) {
      gate::GatedServer::Head head{req.method, req.path, [&req](std::string_view name) -> std::string_view {
                                     auto it = req.headers.find(std::string(name));
                                     return it == req.headers.end() ? std::string_view()
                                                                    : std::string_view(it->second);
                                   }};
      if (admit_head(*shared, head).max_body == 0) return refuse(413, "\"Payload Too Large\"");
    }
    // The size cap holds only for bodies that announce their length; the page always does.
    if (req.has_header("Transfer-Encoding")) return refuse(411, "\"Length Required\"");
    // Refused here rather than by the reader, which would first read the whole body.
    const auto length = req.get_header_value<std::uint64_t>("Content-Length");
    if (req.path == "/api/upload") {
      if (length > core::kMaxUploadBytes) {
        const std::string text = to_compact(Json(core::upload_too_large_text()));
        return refuse(413, text.c_str());
      }
    } else if (length > kMaxBodyBytes) {
      return refuse(413, "\"Payload Too Large\"");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Any name, a line break included ('.' would not match one, and the call would get a 404
  // instead of the channel's answer).
  svr.Post(R"(/api/invoke/([\s\S]*))", [shared](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    // `text`: the result's JSON text, or the error text, sent as a JSON string.
    auto answer = [&](bool ok, std::string text, std::uint64_t seq) {
      res.status = ok ? 200 : 400;
      res.set_header("X-Tesmira-Event-Seq", std::to_string(seq));
      res.set_header("Cache-Control", "no-store");
      // A sized stream, like the page files, so the library does not compress it: brotli
      // took ~850 ms for the 380 KB answer of a chat of 1,000 messages.
      auto body = std::make_shared<std::string>(ok ? std::move(text) : to_compact(Json(std::move(text))));
      res.set_content_provider(body->size(), "application/json",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                               });
    };
    if (!shared->dispatcher->has(name)) {
      answer(false, "Command " + name + " not found", shared->hub->last_seq());
      return;
    }
    const std::string_view body = req.body.empty() ? std::string_view("{}") : std::string_view(req.body);
    auto parsed = parse_json_checked(body);
    if (!parsed) {
      answer(false, "invalid args for command `" + name + "`: " + parsed.error(), shared->hub->last_seq());
      return;
    }
    std::promise<std::pair<core::Reply, std::uint64_t>> done;
    auto future = done.get_future();
    auto hub = shared->hub;
    shared->dispatcher->invoke(name, std::move(parsed).value(), [&done, hub](core::Reply r) {
      done.set_value({std::move(r), hub->last_seq()});
    });
    auto [reply, seq] = future.get();
    answer(reply.ok, std::move(reply.text), seq);
  });

  // A file to import, as its bytes: written to the data folder as it arrives, refused after
  // its first block when it cannot be an export (a large file of anything else costs no
  // more than that block). Answers {"uploadId"} for import_chats.
  svr.Post("/api/upload",
           [shared](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& content) {
             auto fail = [&](int status, const std::string& text) {
               res.status = status;
               res.set_header("Cache-Control", "no-store");
               res.set_content(to_compact(Json(text)), "application/json");
             };
             auto upload = core::new_upload(shared->app->state().data_dir);
             if (!upload) return fail(500, upload.error());
             AtomicFile file;
             if (auto opened = file.open(upload->path); !opened)
               return fail(500, "No se pudo guardar el archivo subido: " + opened.error());
             std::string start, problem;
             bool sure = false;
             const bool read = content([&](const char* data, std::size_t size) {
               if (!sure) {
                 start.append(data, std::min<std::size_t>(size, 64));
                 if (auto refused = db::import_start_problem(start)) {
                   problem = *refused;
                   return false;
                 }
                 sure = start.find_first_not_of(" \t\r\n\xEF\xBB\xBF") != std::string::npos;
               }
               auto written = file.write(std::string_view(data, size));
               if (!written) problem = "No se pudo guardar el archivo subido: " + written.error();
               return bool(written);
             });
             if (!problem.empty()) return fail(400, problem);
             if (!read) return fail(400, "La subida del archivo se interrumpió.");
             if (auto done = file.commit(); !done)
               return fail(500, "No se pudo guardar el archivo subido: " + done.error());
             Json answer = Json::object();
             answer["uploadId"] = upload->id;
             res.set_header("Cache-Control", "no-store");
             res.set_content(to_compact(answer), "application/json");
           });

  // An export as a download: ?chatId=ID&format=markdown|json for one chat, nothing for
  // every chat. Written to the connection as it is read from the store.
  svr.Get("/api/export", [shared](const httplib::Request& req, httplib::Response& res) {
    core::ExportRequest request;
    if (req.has_param("chatId")) request.chat_id = req.get_param_value("chatId");
    auto format = core::export_format(req.has_param("format") ? req.get_param_value("format") : "json");
    auto refuse = [&](int status, const std::string& text) {
      res.status = status;
      res.set_content(text, "text/plain; charset=utf-8");
    };
    if (!format) return refuse(400, format.error());
    request.format = *format;
    if (!request.chat_id && request.format != core::ExportRequest::Format::Json)
      return refuse(400, "Exportar todos los chats solo se puede en JSON.");
    core::App& app = *shared->app;
    auto name = core::export_file_name(app, request);
    if (!name) return refuse(404, name.error());
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"" + ascii_file_name(*name) +
                                              "\"; filename*=UTF-8''" + percent_encoded(*name, "-._~"));
    const bool markdown = request.format == core::ExportRequest::Format::Markdown;
    res.set_chunked_content_provider(
        markdown ? "text/markdown; charset=utf-8" : "application/json",
        [&app, request](std::size_t, httplib::DataSink& sink) {
          // A failure part-way cuts the download short, which the
          // browser shows as failed.
          auto done = core::write_export(
              app, request, [&](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
          if (done) sink.done();
          return bool(done);
        });
  });

  // Whether a token is this process's: a tab opened before a restart learns that its token is
  // stale from an answer the browser does not log as an error, as it would a 401.
  svr.Post("/api/token", [shared](const httplib::Request& req, httplib::Response& res) {
    const bool accepted = same_secret(req.get_header_value("Authorization"), "Bearer " + shared->token);
    res.set_header("Cache-Control", "no-store");
    res.set_content(accepted ? "true" : "false", "application/json");
  });

  svr.Get("/api/events", [shared](const httplib::Request& req, httplib::Response& res) {
    auto hub = shared->hub;
    auto cursor = std::make_shared<std::uint64_t>(hub->last_seq());
    // A reconnecting page continues after the last event it saw.
    std::string last = req.get_header_value("Last-Event-ID");
    if (last.empty()) last = req.get_param_value("lastEventId");
    if (!last.empty()) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(last.c_str(), &end, 10);
      if (end && !*end) *cursor = std::min<std::uint64_t>(v, *cursor);
    }
    auto greeted = std::make_shared<bool>(false);
    auto quiet_since = std::make_shared<Clock::time_point>(Clock::now());
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [hub, cursor, greeted, quiet_since](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            const std::string start = format_stream_start(*cursor);
            return sink.write(start.data(), start.size());
          }
          // Short waits, so that a client that has gone is
          // noticed within one.
          auto batch = hub->wait_after(*cursor, kStreamSlice);
          if (!batch) {
            sink.done();
            return false;
          }
          if (batch->empty()) {
            // The connection says whether its peer has gone.
            if (!sink.is_writable()) return false;
            if (Clock::now() - *quiet_since < kStreamPing) return true;
            *quiet_since = Clock::now();
            const std::string ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          *quiet_since = Clock::now();
          std::string text;
          for (const auto& e : *batch) {
            text += format_event(e);
            *cursor = e.seq;
          }
          return sink.write(text.data(), text.size());
        });
  });

  svr.Get(R"(/(.*))", [shared](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.matches[1];
    if (auto file = shared->page(path.empty() ? "index.html" : path)) {
      serve_page_file(*file, res);
      return;
    }
    res.status = 404;
    res.set_content("No encontrado", "text/plain; charset=utf-8");
  });
}

int serve(const core::Options& options, int stop_fd, std::unique_ptr<settings::FolderPicker> display_picker) {
  ::signal(SIGPIPE, SIG_IGN);

  auto hub = std::make_shared<EventHub>();
  core::ThreadExecutor main_executor;
  NoWindowPicker no_window;
  settings::FolderPicker* picker = display_picker ? display_picker.get() : &no_window;
  auto started = core::start_app(options, core::ShellServices{hub.get(), &main_executor, picker});
  if (!started) core::fatal(started.error());
  core::App& app = **started;
  core::Dispatcher dispatcher(app, core::command_table());

  auto port = std::make_shared<int>(0);
  Routes routes;
  routes.token = random_hex(16);
  routes.hub = hub;
  routes.dispatcher = &dispatcher;
  routes.app = &app;
  routes.port = port;
  routes.page = page::find;
  gate::GatedServer svr(gate::GatedServer::Limits{},
                        [&routes](const gate::GatedServer::Head& head) { return admit_head(routes, head); });
  install_routes(svr, routes);

  if (options.port && *options.port != 0) {
    if (!svr.bind_to_port("127.0.0.1", *options.port))
      core::fatal("No se pudo abrir el puerto " + std::to_string(*options.port) + " en 127.0.0.1");
    *port = *options.port;
  } else {
    *port = svr.bind_to_any_port("127.0.0.1");
    if (*port <= 0) core::fatal("No se pudo abrir un puerto en 127.0.0.1");
  }
  svr.widen_backlog();
  std::printf("Tesmira está lista en http://127.0.0.1:%d/#token=%s\n", *port, routes.token.c_str());
  std::printf(
      "Abre la dirección completa: sin su #token=… la página no tiene acceso, y cambia en cada arranque.\n");
  std::fflush(stdout);

  std::thread([&app, &svr, hub, stop_fd] {
    platform::wait_stop_signal(stop_fd);
    app.shutdown_actions();
    hub->close();
    svr.stop();
  }).detach();

  svr.listen_after_bind();
  app.shutdown_actions();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker tasks may still hold the state; leave without running destructors.
  std::_Exit(0);
}

}  // namespace tesmira::shell::web
