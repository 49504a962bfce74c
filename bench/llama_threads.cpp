// llama-server's generation speed on the processor with the test model, straight over
// loopback (no engine in between):
//   1. the thread count and polling the app chooses against llama.cpp's own default (one
//      thread per core, busy polling), on the machine as it is and with busy loops of this
//      bench keeping it at a load of twice its cores;
//   2. with TESMIRA_BASELINE_LLAMA_SERVER=/path/llama-server, this build's server against
//      that one (for example the build before the GPU backend), same arguments, alternating.
// Every request is bounded (64 pieces, 60 s), and the busy loops end with their phase.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/server_api.h"
#include "hardware/cpu.h"
#include "hardware/placement.h"
#include "support/app_process.h"

namespace fs = std::filesystem;
using namespace tesmira;
namespace server_api = tesmira::engine::server_api;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPieces = 64;
constexpr long kRequestSeconds = 60;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Reader {
  server_api::LineSplitter lines;
  std::vector<Clock::time_point> at;
};

size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* r = static_cast<Reader*>(userp);
  r->lines.append(std::string_view(data, size * n));
  while (auto line = r->lines.next_line()) {
    const auto parsed = server_api::read_stream_line(*line);
    if (parsed.kind == server_api::StreamLine::Kind::Chunk && parsed.chunk.content)
      r->at.push_back(Clock::now());
  }
  return size * n;
}

// Pieces after the first per second of one greedy streamed turn; a turn cut by the time
// limit counts what came.
double pieces_per_second(std::uint16_t port) {
  Json body = server_api::chat_request_body({{"user", "Once upon a time"}}, 0.0f);
  body["max_tokens"] = kPieces;
  const std::string text = to_compact(body);
  const std::string url = server_api::chat_url(port);
  Reader reader;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reader);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestSeconds);
  const auto sent = Clock::now();
  curl_easy_perform(c);
  const auto ended = Clock::now();
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  if (reader.at.size() < 2) {
    // Not even two pieces in the whole time: at most one piece per elapsed time.
    return reader.at.size() / std::chrono::duration<double>(ended - sent).count();
  }
  const double span = std::chrono::duration<double>(reader.at.back() - reader.at.front()).count();
  return span > 0 ? static_cast<double>(reader.at.size() - 1) / span : 0;
}

bool healthy(std::uint16_t port) {
  CURL* c = curl_easy_init();
  const std::string url = server_api::health_url(port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status == 200;
}

struct Server {
  std::unique_ptr<platform::ChildProcess> child;
  std::uint16_t port = 0;
};

Server start(const fs::path& program, std::vector<std::string> args) {
  Server s;
  s.port = *engine::find_free_local_port();
  std::vector<std::string> full = {
      "-m", testing::test_model_path().native(), "--host", "127.0.0.1", "--port", std::to_string(s.port)};
  full.insert(full.end(), args.begin(), args.end());
  platform::SpawnOptions o;
  o.program = program.native();
  o.args = full;
  auto spawned = platform::ChildProcess::spawn(o, [](const platform::ChildEvent&) {});
  if (!spawned) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), spawned.error().c_str());
    std::exit(1);
  }
  s.child = std::move(spawned).value();
  for (int i = 0; i < 600 && !healthy(s.port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!healthy(s.port)) {
    std::fprintf(stderr, "%s never became ready\n", program.c_str());
    std::exit(1);
  }
  return s;
}

// Busy loops on every core twice over until stopped, and never past their deadline.
class Load {
 public:
  Load(unsigned threads, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this, deadline] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed) && Clock::now() < deadline)
          for (int k = 0; k < 100000; ++k) x = x + 1;
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Median pieces/s of each command over `rounds` turns taken in turn, each on a server of its
// own started for it: an idle server's polling threads would otherwise take cores from the
// one measured.
std::vector<double> alternate(const std::vector<std::pair<fs::path, std::vector<std::string>>>& commands,
                              int rounds) {
  std::vector<std::vector<double>> rates(commands.size());
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < commands.size(); ++i) {
      Server s = start(commands[i].first, commands[i].second);
      rates[i].push_back(pieces_per_second(s.port));
    }
  std::vector<double> out;
  for (auto& v : rates) out.push_back(median(v));
  return out;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto missing = testing::real_llama_server_missing()) {
    std::printf("skipped (%s)\n", missing->c_str());
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // llama.cpp's default must be its own: a count inherited from the environment would hide it.
  unsetenv("LLAMA_ARG_THREADS");
  const fs::path server = testing::build_dir() / "llama-server";
  const hardware::CpuCores cores = hardware::detect_cpu_cores();
  const std::uint32_t threads = hardware::generation_threads(cores);
  const std::vector<std::string> common = {"--device", "none", "-c", "1024", "-np", "1"};
  std::vector<std::string> chosen = common;
  chosen.insert(chosen.end(), {"-t", std::to_string(threads), "--poll", "0"});

  std::printf("stories260K, %d pieces a turn; %u logical, %u physical, %u performance cores\n", kPieces,
              cores.logical, cores.physical, cores.performance);
  std::printf("%-44s %14s %14s %8s\n", "pieces/s (median, alternating)", "llama default",
              ("-t " + std::to_string(threads) + " --poll 0").c_str(), "ratio");
  {
    const std::vector<std::pair<fs::path, std::vector<std::string>>> servers = {{server, common},
                                                                                {server, chosen}};
    const auto idle = alternate(servers, 5);
    std::printf("%-44s %14.0f %14.0f %8.2f\n", "machine as it is", idle[0], idle[1], idle[1] / idle[0]);
    const unsigned busy = 2 * std::max(1u, std::thread::hardware_concurrency());
    Load load(busy, std::chrono::seconds(6 * kRequestSeconds));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto loaded = alternate(servers, 3);
    std::printf("%-44s %14.1f %14.0f %8.1f\n", ("with " + std::to_string(busy) + " busy loops").c_str(),
                loaded[0], loaded[1], loaded[0] > 0 ? loaded[1] / loaded[0] : 0.0);
  }

  const char* baseline = std::getenv("TESMIRA_BASELINE_LLAMA_SERVER");
  if (baseline && *baseline) {
    const std::vector<std::pair<fs::path, std::vector<std::string>>> servers = {{baseline, chosen},
                                                                                {server, chosen}};
    const auto rates = alternate(servers, 9);
    std::printf("\nthis build against %s, processor, same arguments\n", baseline);
    std::printf("%-44s %14.0f %14.0f %7.1f%%\n", "pieces/s baseline, this build, share", rates[0], rates[1],
                100.0 * rates[1] / rates[0]);
  }
  curl_global_cleanup();
  return 0;
}
