// What a load and an unload cost around the server itself: the engine's own overhead
// with the scripted double (which is ready at once), the fast path, the two ways a
// server is stopped; then the real build/llama-server with the test model at 4 threads:
// its cold load, chat turns through the engine against requests sent straight to the
// same server process, alternating, and what counting a 100-turn chat's tokens adds to a
// turn.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "db/db.h"
#include "engine/context_fit.h"
#include "engine/engine.h"
#include "engine/server_api.h"
#include "engine/test_seam.h"
#include "shell/web/web.h"
#include "support/app_process.h"
#include "support/fake_llama.h"

namespace fs = std::filesystem;
using namespace tesmira;
namespace server_api = tesmira::engine::server_api;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int runs, const std::function<void()>& setup, const std::function<void()>& measured) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    if (setup) setup();
    const auto t0 = Clock::now();
    measured();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The arrival time of each reply piece, from the moment a request was sent.
struct Pieces {
  Clock::time_point sent;
  std::vector<Clock::time_point> at;

  double first_piece_ms() const {
    return at.empty() ? 0 : std::chrono::duration<double, std::milli>(at.front() - sent).count();
  }
  // Pieces after the first over the time from the first to the last.
  double per_second() const {
    if (at.size() < 2) return 0;
    const double span = std::chrono::duration<double>(at.back() - at.front()).count();
    return span > 0 ? static_cast<double>(at.size() - 1) / span : 0;
  }
};

// The browser-mode event hub, as the app has it, also timing each chat-stream piece.
class TimingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override { emit_text(name, to_compact(payload)); }
  void emit_text(std::string_view name, std::string text) override {
    if (name == "chat-stream" && text.find("\"delta\":\"\"") == std::string::npos) {
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      if (recording_) recording_->at.push_back(now);
    }
    hub_.emit_text(name, std::move(text));
  }
  void record(Pieces* p) {
    std::lock_guard lock(mutex_);
    recording_ = p;
  }

 private:
  shell::web::EventHub hub_;
  std::mutex mutex_;
  Pieces* recording_ = nullptr;
};

struct DirectReader {
  server_api::LineSplitter lines;
  Pieces* pieces;
};

size_t direct_write(char* data, size_t size, size_t n, void* userp) {
  auto* r = static_cast<DirectReader*>(userp);
  r->lines.append(std::string_view(data, size * n));
  while (auto line = r->lines.next_line()) {
    const auto parsed = server_api::read_stream_line(*line);
    if (parsed.kind == server_api::StreamLine::Kind::Chunk && parsed.chunk.content)
      r->pieces->at.push_back(Clock::now());
  }
  return size * n;
}

// The same request the engine sends, read by a plain libcurl client.
Pieces direct_turn(std::uint16_t port, const std::string& key,
                   const std::vector<server_api::ChatMessage>& messages, float temperature) {
  Pieces p;
  DirectReader reader{{}, &p};
  const std::string url = server_api::chat_url(port);
  const std::string body = to_compact(server_api::chat_request_body(messages, temperature));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, direct_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reader);
  p.sent = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) std::fprintf(stderr, "direct request failed: %s\n", curl_easy_strerror(rc));
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  return p;
}

struct Bench {
  testing::TempDir dir;
  settings::SharedSettings settings;
  NullEventSink null_events;
  std::shared_ptr<engine::EngineManager> engine;

  explicit Bench(const fs::path& program, EventSink* events = nullptr) {
    fs::create_directories(dir / "models");
    fs::create_directories(dir / "data");
    settings.with([&](settings::AppSettings& s) {
      s = settings::default_settings();
      s.models_dir = (dir / "models").native();
    });
    engine::EngineConfig c;
    c.events = events ? events : &null_events;
    c.settings = &settings;
    c.data_dir = dir / "data";
    c.server_program = program;
    c.resource_dir = dir / "res";
    engine = *engine::EngineManager::create(std::move(c));
  }
  ~Bench() { engine->force_kill_sync(); }

  void load(const std::string& id) {
    auto r = engine->load_model_internal(id);
    if (!r) std::fprintf(stderr, "load failed: %s\n", r.error().c_str());
  }
};

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::TempDir scripts;
  const int runs = 15;
  std::printf("%-58s %10s\n", "operation (median of runs)", "ms");
  {
    Bench b(testing::install_fake_server(scripts / "ok", Json::object()));
    testing::write_text(b.dir / "models" / "m.gguf", "GGUF\3\0\0\0");
    std::printf("%-58s %10.2f\n", "cold load, scripted server ready at once",
                median_ms(
                    runs, [&] { b.engine->unload_internal("manual"); }, [&] { b.load("local:m.gguf"); }));
    b.load("local:m.gguf");
    std::printf("%-58s %10.2f\n", "load of the ready model (fast path)",
                median_ms(runs, nullptr, [&] { b.load("local:m.gguf"); }));
    std::printf("%-58s %10.2f\n", "unload, server ends on SIGTERM",
                median_ms(
                    runs, [&] { b.load("local:m.gguf"); }, [&] { b.engine->unload_internal("manual"); }));
    std::printf("%-58s %10.2f\n", "force_kill_sync (exit)",
                median_ms(
                    runs, [&] { b.load("local:m.gguf"); }, [&] { b.engine->force_kill_sync(); }));
  }
  {
    Bench b(testing::install_fake_server(scripts / "stubborn", Json{{"ignore_sigterm", true}}));
    testing::write_text(b.dir / "models" / "m.gguf", "GGUF\3\0\0\0");
    std::printf("%-58s %10.2f\n", "unload, server ignores SIGTERM (250 ms grace, then SIGKILL)",
                median_ms(
                    5, [&] { b.load("local:m.gguf"); }, [&] { b.engine->unload_internal("manual"); }));
  }
  const fs::path real = testing::build_dir() / "llama-server";
  if (auto missing = testing::real_llama_server_missing()) {
    std::printf("real server: skipped (%s)\n", missing->c_str());
    return 0;
  }
  // The app passes no thread count; llama.cpp reads this from the environment it inherits.
  setenv("LLAMA_ARG_THREADS", "4", 0);
  std::printf("\nbuild/llama-server, stories260K, LLAMA_ARG_THREADS=%s\n", getenv("LLAMA_ARG_THREADS"));
  TimingSink sink;
  Bench b(real, &sink);
  fs::copy_file(testing::test_model_path(), b.dir / "models" / "stories260K.gguf");
  const std::string model = "local:stories260K.gguf";
  std::printf("%-58s %10.2f\n", "cold load (median of 5)",
              median_ms(
                  5, [&] { b.engine->unload_internal("manual"); }, [&] { b.load(model); }));

  // Greedy sampling and a 1024-token context: both sides get the same reply, which fills
  // the context (the test model seldom ends by itself).
  b.settings.with([](settings::AppSettings& s) {
    s.temperature = 0.0f;
    s.context_length = 1024;
  });
  b.engine->unload_internal("manual");
  b.load(model);
  auto database = db::init_db(b.dir / "tesmira.db");
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  db::SharedDatabase shared_db(std::move(database).value());
  const std::string prompt = "Once upon a time";
  const std::uint16_t port = *b.engine->snapshot().port;
  const std::string key = engine::EngineTestSeam::api_key(*b.engine).value();
  const std::vector<server_api::ChatMessage> messages = {{"user", prompt}};

  std::vector<double> app_first, app_rate, app_count, direct_first, direct_rate, direct_count;
  const int turns = 7;
  for (int i = 0; i < turns; ++i) {
    // A fresh chat each time, so the prompt stays the same.
    auto chat = db::create_chat(shared_db, std::nullopt, std::nullopt, std::nullopt);
    Pieces app;
    sink.record(&app);
    app.sent = Clock::now();
    auto turn = engine::send_chat_message(*b.engine, shared_db, chat->id, prompt, model);
    sink.record(nullptr);
    if (!turn) {
      std::fprintf(stderr, "turn failed: %s\n", turn.error().c_str());
      return 1;
    }
    app_first.push_back(app.first_piece_ms());
    app_rate.push_back(app.per_second());
    app_count.push_back(static_cast<double>(app.at.size()));
    const Pieces direct = direct_turn(port, key, messages, 0.0f);
    direct_first.push_back(direct.first_piece_ms());
    direct_rate.push_back(direct.per_second());
    direct_count.push_back(static_cast<double>(direct.at.size()));
  }
  std::printf("%d turns each, alternating (medians)   %12s %12s %12s\n", turns, "first ms", "pieces/s",
              "pieces");
  std::printf("%-38s %12.1f %12.0f %12.0f\n", "through the app (engine, store, events)", median(app_first),
              median(app_rate), median(app_count));
  std::printf("%-38s %12.1f %12.0f %12.0f\n", "straight to the same server", median(direct_first),
              median(direct_rate), median(direct_count));
  std::printf("app rate: %.1f %% of the direct rate\n", 100.0 * median(app_rate) / median(direct_rate));

  // What a turn of a 100-turn chat spends choosing what to send: with the server's count
  // (each message counted once by its template and tokenizer over loopback, then kept) and
  // without it (the whole history as it is). Each measured turn adds a new reply and a new
  // message, as a turn does; the first turn of a chat not yet counted is shown apart.
  b.settings.with([](settings::AppSettings& s) { s.context_length = 2048; });
  b.engine->unload_internal("manual");
  b.load(model);
  const std::uint16_t fit_port = *b.engine->snapshot().port;
  const std::uint32_t context = b.engine->snapshot().context_length.value_or(2048);
  const auto exact = engine::server_token_counter(engine::EngineTestSeam::http(*b.engine), fit_port,
                                                  engine::EngineTestSeam::api_key(*b.engine).value());
  auto reply_of = [](std::size_t words, int salt) {
    std::string reply = "Reply " + std::to_string(salt) + ":";
    for (std::size_t w = 0; w < words; ++w) reply += w % 7 == 6 ? " park." : " dog";
    return reply;
  };
  const std::string heading = "a 100-turn chat, context " + std::to_string(context) + " (median of 25)";
  std::printf("\n%-46s %12s %10s %10s %8s\n", heading.c_str(), "first turn", "with ms", "without", "sent");
  for (const auto& [name, words] : {std::pair<const char*, std::size_t>{"short replies", 1},
                                    std::pair<const char*, std::size_t>{"long replies", 120}}) {
    std::vector<server_api::ChatMessage> history;
    for (int t = 0; t < 100; ++t) {
      history.push_back({"user", "The dog " + std::to_string(t)});
      history.push_back({"assistant", reply_of(words, t)});
    }
    history.push_back({"user", "The cat"});
    engine::TokenCache cache;
    const auto count = cache.counter(std::to_string(fit_port), exact);
    std::size_t sent = 0;
    auto fit_once = [&] {
      const auto fit = engine::fit_history(std::nullopt, history, context, count);
      sent = engine::sent_messages(std::nullopt, history, fit.first_sent).size();
    };
    const double first = median_ms(1, nullptr, fit_once);
    int turn = 100;
    auto next_turn = [&] {
      history.push_back({"assistant", reply_of(words, ++turn)});
      history.push_back({"user", "The cat " + std::to_string(turn)});
    };
    const double with = median_ms(25, next_turn, fit_once);
    const double without = median_ms(
        25, next_turn, [&] { sent = engine::sent_messages(std::nullopt, history, 0).size() > 0 ? sent : 0; });
    std::printf("%-46s %12.2f %10.2f %10.3f %8zu\n", name, first, with, without, sent);
  }

  // Opening a stored 100-turn chat: what get_chat_context spends counting its last turn
  // again, first on a server that has counted none of it (as after a restart), then again.
  std::printf("\n%-46s %12s %10s\n", "opening a stored 100-turn chat (median of 9)", "first", "again");
  for (const auto& [name, words] : {std::pair<const char*, std::size_t>{"short replies", 1},
                                    std::pair<const char*, std::size_t>{"long replies", 120}}) {
    const std::string chat = db::create_chat(shared_db, std::nullopt, std::nullopt, std::nullopt)->id;
    for (int t = 0; t < 100; ++t) {
      (void)engine::save_message_sqlite(shared_db, chat, "user", "The dog " + std::to_string(t),
                                        std::nullopt);
      (void)engine::save_message_sqlite(shared_db, chat, "assistant", reply_of(words, t), std::nullopt);
    }
    auto open = [&] {
      if (auto r = engine::chat_context(*b.engine, shared_db, chat); !r || !*r)
        std::fprintf(stderr, "the chat was not counted\n");
    };
    const double first = median_ms(
        9,
        [&] {
          b.engine->unload_internal("manual");
          b.load(model);
        },
        open);
    const double again = median_ms(9, nullptr, open);
    std::printf("%-46s %12.2f %10.2f\n", name, first, again);
  }
  return 0;
}
