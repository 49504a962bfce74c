// How fast reply pieces get from the inference server to the page's event sink.
//
// The program plays both sides: started with llama-server's command line it is a
// scripted server that streams N pieces as fast as it can, each stamped with the
// monotonic time it was written. As the benchmark it runs a real chat turn against
// itself (EngineManager, SQLite store, the browser-mode event hub) and compares with a
// plain libcurl reader draining the same stream.
#include <curl/curl.h>
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "db/db.h"
#include "engine/engine.h"
#include "shell/web/web.h"

namespace fs = std::filesystem;
using namespace tesmira;

namespace {

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int pieces_wanted() {
  const char* n = std::getenv("BENCH_STREAM_PIECES");
  return n ? std::atoi(n) : 20000;
}

// Pieces per second the scripted server paces itself to; 0 = as fast as it can.
int pace() {
  const char* r = std::getenv("BENCH_STREAM_RATE");
  return r ? std::atoi(r) : 0;
}

// --- the scripted server ------------------------------------------------------------

int serve(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  const int n = pieces_wanted();
  const int rate = pace();
  httplib::Server svr;
  svr.Get("/health",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  svr.Post("/v1/chat/completions", [n, rate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [n, rate](std::size_t, httplib::DataSink& sink) {
      const std::int64_t start = mono_ns();
      for (int i = 0; i < n; ++i) {
        if (rate > 0) {
          const std::int64_t due = start + static_cast<std::int64_t>(i) * 1000000000 / rate;
          while (mono_ns() < due) {}
        }
        char line[128];
        const int len =
            std::snprintf(line, sizeof line, "data: {\"choices\":[{\"delta\":{\"content\":\"%lld \"}}]}\n\n",
                          static_cast<long long>(mono_ns()));
        if (!sink.write(line, static_cast<std::size_t>(len))) return false;
      }
      const std::string done = "data: [DONE]\n\n";
      sink.write(done.data(), done.size());
      sink.done();
      return true;
    });
  });
  svr.listen("127.0.0.1", port);
  return 0;
}

// --- measuring ----------------------------------------------------------------------

struct Sample {
  std::int64_t sent;
  std::int64_t arrived;
};

struct Figures {
  std::size_t pieces = 0;
  double per_second = 0;
  double median_latency_us = 0;
};

Figures summarize(std::vector<Sample> samples) {
  Figures f;
  f.pieces = samples.size();
  if (samples.size() < 2) return f;
  const double span = static_cast<double>(samples.back().arrived - samples.front().arrived) / 1e9;
  f.per_second = span > 0 ? static_cast<double>(samples.size() - 1) / span : 0;
  std::vector<double> lat;
  for (const auto& s : samples) lat.push_back(static_cast<double>(s.arrived - s.sent) / 1e3);
  std::nth_element(lat.begin(), lat.begin() + static_cast<long>(lat.size() / 2), lat.end());
  f.median_latency_us = lat[lat.size() / 2];
  return f;
}

// The browser-mode hub, also timing each piece as it is handed over.
class TimingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override { emit_text(name, to_compact(payload)); }
  void emit_text(std::string_view name, std::string text) override {
    const std::int64_t now = mono_ns();
    if (name == "chat-stream") {
      const auto at = text.find("\"delta\":\"");
      if (at != std::string::npos && text[at + 9] != '"') {
        std::lock_guard lock(mutex_);
        samples_.push_back({std::atoll(text.c_str() + at + 9), now});
      }
    }
    hub_.emit_text(name, std::move(text));
  }
  std::vector<Sample> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  shell::web::EventHub hub_;
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

struct PlainReader {
  std::string buffer;
  std::vector<Sample> samples;
};

size_t plain_write(char* data, size_t size, size_t n, void* userp) {
  auto* r = static_cast<PlainReader*>(userp);
  r->buffer.append(data, size * n);
  std::size_t pos;
  while ((pos = r->buffer.find('\n')) != std::string::npos) {
    const std::string line = r->buffer.substr(0, pos);
    r->buffer.erase(0, pos + 1);
    const auto at = line.find("\"content\":\"");
    if (at == std::string::npos) continue;
    r->samples.push_back({std::atoll(line.c_str() + at + 11), mono_ns()});
  }
  return size * n;
}

Figures plain_curl(std::uint16_t port) {
  PlainReader reader;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, plain_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reader);
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return summarize(reader.samples);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "-m") return serve(argc, argv);
  if (argc > 1) setenv("BENCH_STREAM_RATE", argv[1], 1);  // optional pace, pieces/s

  const fs::path dir = fs::temp_directory_path() / ("tesmira-bench-stream-" + random_hex(6));
  fs::create_directories(dir / "models");
  std::ofstream(dir / "models" / "m.gguf") << "GGUF";
  auto database = db::init_db(dir / "tesmira.db");
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  db::SharedDatabase shared_db(std::move(database).value());
  settings::AppSettings s = settings::default_settings();
  s.models_dir = (dir / "models").native();
  settings::SharedSettings shared_settings(s);
  TimingSink sink;
  engine::EngineConfig config;
  config.events = &sink;
  config.settings = &shared_settings;
  config.data_dir = dir;
  config.server_program = fs::read_symlink("/proc/self/exe");
  auto manager = engine::EngineManager::create(config);
  if (!manager) return 1;
  auto chat = db::create_chat(shared_db, std::nullopt, std::nullopt, std::nullopt);

  const int n = pieces_wanted();
  std::printf("pieces per run: %d, server pace: %s\n", n,
              pace() > 0 ? (std::to_string(pace()) + " pieces/s").c_str() : "as fast as it can");
  std::vector<Figures> app_runs, plain_runs;
  for (int run = 0; run < 5; ++run) {
    auto before = sink.samples().size();
    auto turn =
        engine::send_chat_message(**manager, shared_db, chat->id, "hola", std::string("local:m.gguf"));
    if (!turn) {
      std::fprintf(stderr, "turn failed: %s\n", turn.error().c_str());
      return 1;
    }
    auto all = sink.samples();
    app_runs.push_back(summarize(std::vector<Sample>(all.begin() + static_cast<long>(before), all.end())));
    plain_runs.push_back(plain_curl(*(*manager)->snapshot().port));
  }
  (*manager)->force_kill_sync();

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> app_rate, plain_rate, app_lat, plain_lat;
  for (const auto& f : app_runs) {
    app_rate.push_back(f.per_second);
    app_lat.push_back(f.median_latency_us);
  }
  for (const auto& f : plain_runs) {
    plain_rate.push_back(f.per_second);
    plain_lat.push_back(f.median_latency_us);
  }
  const double ar = median(app_rate), pr = median(plain_rate);
  std::printf("event sink:   %10.0f pieces/s   median latency %8.1f us\n", ar, median(app_lat));
  std::printf("plain curl:   %10.0f pieces/s   median latency %8.1f us\n", pr, median(plain_lat));
  std::printf("rate ratio:   %.1f %% of the plain reader\n", 100.0 * ar / pr);
  std::printf("added median latency per piece: %.1f us\n", median(app_lat) - median(plain_lat));
  fs::remove_all(dir);
  return 0;
}
