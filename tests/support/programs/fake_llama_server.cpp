// A scripted stand-in for llama-server: the same arguments, /health and the
// streamed chat endpoint, with its behaviour chosen by the test.
//
// Behaviour comes from the JSON file named by FAKE_LLAMA_SCRIPT (see FakeScript in
// support/fake_llama.h for the keys), then from FAKE_LLAMA_BEHAVIOUR, a comma-separated
// list of short forms applied on top:
//   never_ready        /health answers 503 for ever
//   slow_ready:MS      /health answers 503 for the first MS milliseconds
//   placeholder        prints "llama-server placeholder" and exits 1 before listening
//   error_exit         prints an error line and exits 1 before listening
//   exit_after:MS      a ready server that dies on its own after MS milliseconds
//   quiet              prints no lines of its own
//   grandchild         leaves a second process in its process group
//   ignore_sigterm     the server (and its grandchild) ignore SIGTERM
//   chat_503           chat requests get 503 with a JSON error body
//   pieces:N           the reply streams N pieces "p1".."pN" (default 3)
//   delay:MS           pause before each streamed chunk
//   broken_json        a "data:" line with broken JSON among the pieces
//   cut_stream         the stream breaks off after the pieces, without [DONE]
//   hang_stream        after the pieces the stream stays open until the server is killed
// The chat endpoint checks "Authorization: Bearer $LLAMA_API_KEY" when that variable is set.
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

using tesmira::Json;
using Ms = std::chrono::milliseconds;

namespace {

struct Chunk {
  std::string data;
  int delay_ms = 0;
};

struct Script {
  std::vector<std::pair<std::string, std::string>> lines;  // (stdout|stderr, text)
  std::optional<int> exit_code;                            // exit after the lines, before listening
  int ready_after_ms = 0;
  bool never_ready = false;
  std::optional<int> exit_after_ms;
  std::string dump;
  bool grandchild = false;
  bool ignore_sigterm = false;
  bool check_gguf = true;
  bool quiet = false;      // no lines of its own, only the scripted ones
  bool gpu_fails = false;  // exits as a driver out of device memory does when asked for a GPU
  std::string request_log;
  // chat
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;  // for a non-2xx answer
  int head_delay_ms = 0;
  std::optional<std::vector<Chunk>> chunks;  // explicit SSE bytes; default: generated pieces
  int pieces = 3;
  int delay_ms = 0;
  bool broken_json = false;
  std::string end = "close";  // close | cut | hang
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Lines with bytes that JSON text cannot carry (invalid UTF-8).
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

void apply_json(Script& s, const Json& j) {
  if (!j.is_object()) return;
  if (j.contains("lines"))
    for (const auto& l : j["lines"]) {
      if (l.is_string())
        s.lines.emplace_back("stderr", l.get<std::string>());
      else if (l.contains("hex"))
        s.lines.emplace_back(l.value("to", "stderr"), from_hex(l.value("hex", "")));
      else
        s.lines.emplace_back(l.value("to", "stderr"), l.value("text", ""));
    }
  if (j.contains("exit_code") && j["exit_code"].is_number_integer()) s.exit_code = j["exit_code"].get<int>();
  s.ready_after_ms = j.value("ready_after_ms", s.ready_after_ms);
  s.never_ready = j.value("never_ready", s.never_ready);
  if (j.contains("exit_after_ms") && j["exit_after_ms"].is_number_integer())
    s.exit_after_ms = j["exit_after_ms"].get<int>();
  s.dump = j.value("dump", s.dump);
  s.grandchild = j.value("grandchild", s.grandchild);
  s.ignore_sigterm = j.value("ignore_sigterm", s.ignore_sigterm);
  s.check_gguf = j.value("check_gguf", s.check_gguf);
  s.quiet = j.value("quiet", s.quiet);
  s.request_log = j.value("request_log", s.request_log);
  if (j.contains("chat") && j["chat"].is_object()) {
    const Json& c = j["chat"];
    s.status = c.value("status", s.status);
    s.content_type = c.value("content_type", s.content_type);
    s.body = c.value("body", s.body);
    if (c.contains("body_hex")) s.body = from_hex(c.value("body_hex", ""));  // bytes in any charset
    s.head_delay_ms = c.value("head_delay_ms", s.head_delay_ms);
    s.pieces = c.value("pieces", s.pieces);
    s.delay_ms = c.value("delay_ms", s.delay_ms);
    s.broken_json = c.value("broken_json", s.broken_json);
    s.end = c.value("end", s.end);
    if (c.contains("chunks")) {
      std::vector<Chunk> chunks;
      for (const auto& k : c["chunks"]) {
        if (k.is_string())
          chunks.push_back({k.get<std::string>(), 0});
        else if (k.contains("hex"))  // bytes that are not valid UTF-8 on their own
          chunks.push_back({from_hex(k.value("hex", "")), k.value("delay_ms", 0)});
        else
          chunks.push_back({k.value("data", ""), k.value("delay_ms", 0)});
      }
      s.chunks = std::move(chunks);
    }
  }
}

void apply_short_forms(Script& s, const std::string& list) {
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    const auto colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const int n = colon == std::string::npos ? 0 : std::atoi(item.c_str() + colon + 1);
    if (name == "never_ready") {
      s.never_ready = true;
    } else if (name == "slow_ready") {
      s.ready_after_ms = n;
    } else if (name == "placeholder") {
      s.lines.emplace_back("stdout", "llama-server placeholder");
      s.exit_code = 1;
    } else if (name == "error_exit") {
      s.lines.emplace_back("stderr", "main: loading model");
      s.lines.emplace_back("stderr", "llama_model_load: error loading model: out of memory");
      s.lines.emplace_back("stderr", "main: exiting");
      s.exit_code = 1;
    } else if (name == "gpu_fails") {
      s.gpu_fails = true;
    } else if (name == "exit_after") {
      s.exit_after_ms = n;
    } else if (name == "quiet") {
      s.quiet = true;
    } else if (name == "grandchild") {
      s.grandchild = true;
    } else if (name == "ignore_sigterm") {
      s.ignore_sigterm = true;
    } else if (name == "chat_503") {
      s.status = 503;
      s.content_type = "application/json; charset=utf-8";
      s.body = R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})";
    } else if (name == "pieces") {
      s.pieces = n;
    } else if (name == "delay") {
      s.delay_ms = n;
    } else if (name == "broken_json") {
      s.broken_json = true;
    } else if (name == "cut_stream") {
      s.end = "cut";
    } else if (name == "hang_stream") {
      s.end = "hang";
    } else if (!name.empty()) {
      std::fprintf(stderr, "fake llama-server: unknown behaviour '%s'\n", name.c_str());
      std::exit(2);
    }
  }
}

std::string sse(const Json& j) { return "data: " + tesmira::to_compact(j) + "\n\n"; }

Json piece_json(const std::string& content) {
  return Json{
      {"choices",
       Json::array({Json{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"content", content}}}}})},
      {"created", 1700000000},
      {"id", "chatcmpl-fake"},
      {"model", "fake"},
      {"object", "chat.completion.chunk"}};
}

std::vector<Chunk> generated_chunks(const Script& s) {
  std::vector<Chunk> out;
  for (int i = 1; i <= s.pieces; ++i) {
    out.push_back({sse(piece_json("p" + std::to_string(i))), s.delay_ms});
    if (s.broken_json && i == 1) out.push_back({"data: {\"choices\": [\n\n", s.delay_ms});
  }
  if (s.end == "close") {
    Json last = piece_json("");
    last["choices"][0]["finish_reason"] = "stop";
    last["choices"][0]["delta"] = Json::object();
    last["usage"] =
        Json{{"completion_tokens", s.pieces}, {"prompt_tokens", 5}, {"total_tokens", s.pieces + 5}};
    last["timings"] = Json{{"predicted_n", s.pieces}, {"predicted_per_second", 42.25}};
    out.push_back({sse(last), s.delay_ms});
    out.push_back({"data: [DONE]\n\n", s.delay_ms});
  }
  return out;
}

std::string env_or_null(const char* name, Json& into) {
  const char* v = std::getenv(name);
  into[name] = v ? Json(v) : Json(nullptr);
  return v ? v : "";
}

Json open_descriptors() {
  Json fds = Json::array();
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  return fds;
}

void write_dump(const std::string& path, const Json& j) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << tesmira::to_pretty(j);
  }
  std::rename(tmp.c_str(), path.c_str());
}

void say(const std::string& to, const std::string& text) {
  std::FILE* f = to == "stdout" ? stdout : stderr;
  std::fprintf(f, "%s\n", text.c_str());
  std::fflush(f);
}

[[noreturn]] void exit_when_orphaned(pid_t parent) {
  constexpr int kGraceSeconds = 30;
  int orphaned_for = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t now = ::getppid();
    orphaned_for = now == parent && now != 1 ? 0 : orphaned_for + 1;
    if (orphaned_for >= kGraceSeconds) std::_Exit(4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Script s;
  if (const char* path = std::getenv("FAKE_LLAMA_SCRIPT"); path && *path) {
    const Json j = Json::parse(slurp(path), nullptr, false);
    if (j.is_discarded()) {
      std::fprintf(stderr, "fake llama-server: unreadable script %s\n", path);
      return 2;
    }
    apply_json(s, j);
  }
  if (const char* b = std::getenv("FAKE_LLAMA_BEHAVIOUR"); b && *b) apply_short_forms(s, b);

  // Taken before anything of ours is opened: what the parent let leak in.
  const Json fds_at_start = open_descriptors();

  std::string model, host = "127.0.0.1";
  int port = 8080;
  bool on_gpu = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "-m" && has_value) {
      model = argv[++i];
    } else if (a == "--host" && has_value) {
      host = argv[++i];
    } else if (a == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (a == "--fit" && has_value) {
      on_gpu = std::string(argv[++i]) == "on";
    } else if ((a == "-ngl" || a == "-c" || a == "-np" || a == "--device" || a == "--rpc" || a == "-t" ||
                a == "--poll" || a == "--alias" || a == "--cache-ram") &&
               has_value) {
      ++i;
    } else {
      std::fprintf(stderr, "error: invalid argument: %s\n", a.c_str());
      return 1;
    }
  }

  if (s.gpu_fails && on_gpu) {
    std::fprintf(stderr, "ggml_vulkan: Device memory allocation of size 1073741824 failed.\n");
    std::fprintf(
        stderr,
        "llama_model_load: error loading model: vk::Device::allocateMemory: ErrorOutOfDeviceMemory\n");
    return 1;
  }

  if (s.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  pid_t grandchild = -1;
  if (s.grandchild) {
    // Before any thread exists; it stays in our process group and holds our pipes.
    grandchild = ::fork();
    if (grandchild == 0) {
      const pid_t parent = ::getppid();
      exit_when_orphaned(parent);
    }
  }
  // A test that crashed or was killed leaves no server behind. The grace is far longer
  // than any test waits, so it never hides a process that the engine failed to end.
  std::thread([parent = ::getppid()] { exit_when_orphaned(parent); }).detach();

  if (!s.dump.empty()) {
    Json dump;
    dump["argv"] = Json::array();
    for (int i = 1; i < argc; ++i) dump["argv"].push_back(argv[i]);
    Json env = Json::object();
    env_or_null("LD_LIBRARY_PATH", env);
    env_or_null("DYLD_LIBRARY_PATH", env);
    env_or_null("DYLD_FALLBACK_LIBRARY_PATH", env);
    env_or_null("LLAMA_API_KEY", env);
    dump["env"] = env;
    dump["pid"] = ::getpid();
    dump["pgid"] = ::getpgrp();
    dump["grandchild_pid"] = grandchild > 0 ? Json(grandchild) : Json(nullptr);
    dump["fds"] = fds_at_start;
    write_dump(s.dump, dump);
  }

  for (const auto& [to, text] : s.lines) say(to, text);
  if (s.exit_code) return *s.exit_code;

  httplib::Server svr;
  // Plain SO_REUSEADDR: a port another process listens on must fail to bind here.
  // TCP_NODELAY (inherited by accepted sockets) keeps Nagle's delay out of the figures.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  if (!svr.bind_to_port(host, port)) {
    say("stderr", "couldn't bind HTTP server socket, hostname: " + host + ", port: " + std::to_string(port));
    return 1;
  }
  if (!s.quiet) say("stderr", "main: server is listening on http://" + host + ":" + std::to_string(port));

  if (s.check_gguf) {
    const std::string head = slurp(model).substr(0, 4);
    if (head != "GGUF") {
      say("stderr", "gguf_init_from_file_impl: invalid magic characters: '" + head + "', expected 'GGUF'");
      say("stderr", "llama_model_load_from_file_impl: failed to load model");
      say("stderr", "main: exiting due to model loading error");
      return 1;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  const std::string api_key = std::getenv("LLAMA_API_KEY") ? std::getenv("LLAMA_API_KEY") : "";
  std::mutex log_mutex;

  svr.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    const bool ready = !s.never_ready && std::chrono::steady_clock::now() - started >= Ms(s.ready_after_ms);
    if (ready) {
      res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
    } else {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json; charset=utf-8");
    }
  });

  svr.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    if (!s.request_log.empty()) {
      std::lock_guard lock(log_mutex);
      Json entry{{"authorization", auth}, {"content_type", req.get_header_value("Content-Type")}};
      const Json body = Json::parse(req.body, nullptr, false);
      entry["body"] = body.is_discarded() ? Json(req.body) : body;
      std::ofstream f(s.request_log, std::ios::app | std::ios::binary);
      f << tesmira::to_compact(entry) << "\n";
    }
    if (!api_key.empty() && auth != "Bearer " + api_key) {
      res.status = 401;
      res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                      "application/json; charset=utf-8");
      return;
    }
    if (s.head_delay_ms > 0) std::this_thread::sleep_for(Ms(s.head_delay_ms));
    if (s.status < 200 || s.status > 299) {
      res.status = s.status;
      res.set_content(s.body, s.content_type.c_str());
      return;
    }
    auto chunks = std::make_shared<std::vector<Chunk>>(s.chunks ? *s.chunks : generated_chunks(s));
    const std::string end = s.end;
    res.status = s.status;
    res.set_chunked_content_provider(
        s.content_type, [chunks, end, next = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
          if (next < chunks->size()) {
            const Chunk& c = (*chunks)[next++];
            if (c.delay_ms > 0) std::this_thread::sleep_for(Ms(c.delay_ms));
            return sink.write(c.data.data(), c.data.size());
          }
          if (end == "cut") return false;  // the connection breaks without the last chunk
          if (end == "hang") {
            std::this_thread::sleep_for(Ms(50));
            return true;
          }
          sink.done();
          return true;
        });
  });

  if (s.exit_after_ms) {
    std::thread([ms = *s.exit_after_ms] {
      std::this_thread::sleep_for(Ms(ms));
      say("stderr", "fake llama-server: exiting on its own");
      std::_Exit(3);
    }).detach();
  }

  svr.listen_after_bind();
  return 0;
}
