// llama-server's generation speed on the processor, straight over loopback (no engine in
// between), with the test model or the GGUF file named by TESMIRA_BENCH_MODEL:
//   1. the thread count the app chooses (from the cores and how many are busy when the
//      server starts) against llama.cpp's own default (one thread per core, polling), the
//      former choice (at most 4 threads, polling off) and fixed counts, on the machine as it
//      is and with busy loops of this bench keeping it at a load of twice its cores;
//   2. with TESMIRA_BASELINE_LLAMA_SERVER=/path/llama-server, this build's server against
//      that one (for example the build before the GPU backend), same arguments, alternating.
// Every request is bounded (64 pieces, 20 s), and the busy loops end with their phase.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
constexpr long kRequestSeconds = 20;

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
  body["ignore_eos"] = true;  // every turn as long, whatever the model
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

// The arguments of one server on `port`; the app's own choice is made when it starts.
using Arguments = std::function<std::vector<std::string>(std::uint16_t port)>;

Server start(const fs::path& program, const Arguments& arguments) {
  Server s;
  s.port = *engine::find_free_local_port();
  const std::vector<std::string> full = arguments(s.port);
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
// one measured. Each round starts one command later, since the first of a round after a
// pause ran about a fifth faster.
std::vector<double> alternate(const std::vector<std::pair<fs::path, Arguments>>& commands, int rounds) {
  std::vector<std::vector<double>> rates(commands.size());
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < commands.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % commands.size();
      Server s = start(commands[i].first, commands[i].second);
      rates[i].push_back(pieces_per_second(s.port));
    }
  std::vector<double> out;
  for (auto& v : rates) out.push_back(median(v));
  return out;
}

fs::path bench_model() {
  const char* chosen = std::getenv("TESMIRA_BENCH_MODEL");
  return chosen && *chosen ? fs::path(chosen) : testing::test_model_path();
}

// -m MODEL --host --port, the processor alone, a context of 1024 and one slot, then `extra`.
Arguments fixed(std::vector<std::string> extra) {
  return [extra](std::uint16_t port) {
    std::vector<std::string> a = {"-m",       bench_model().native(),
                                  "--host",   "127.0.0.1",
                                  "--port",   std::to_string(port),
                                  "--device", "none",
                                  "-c",       "1024",
                                  "-np",      "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
}

// What the engine passes, with the thread count chosen from the machine at this moment.
Arguments apps_choice(const hardware::CpuCores& cores, std::vector<std::uint32_t>* chosen) {
  return [&cores, chosen](std::uint16_t port) {
    server_api::LaunchPlan plan;
    plan.use_gpu = false;
    plan.threads = hardware::generation_threads(
        cores, hardware::measure_busy_cpus("/", cores.logical, server_api::kBusySample),
        fs::file_size(bench_model()));
    chosen->push_back(plan.threads.value_or(0));  // 0: llama.cpp's own count
    return server_api::server_arguments(bench_model(), port, 1024, plan);
  };
}

std::string counts(const std::vector<std::uint32_t>& v) {
  std::string s;
  for (auto n : v) s += (s.empty() ? "" : ",") + std::to_string(n);
  return s;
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
  const std::uint32_t p = std::max<std::uint32_t>(cores.performance, 1);
  const std::string most = std::to_string(std::max<std::uint32_t>(p - 1, 1));
  const std::string former = std::to_string(std::clamp<std::uint32_t>(p - 1, 1, 4));
  std::vector<std::uint32_t> chosen;
  const std::vector<std::pair<std::string, Arguments>> candidates = {
      {"llama default", fixed({})},
      {"app's choice", apps_choice(cores, &chosen)},
      {"default -ngl 0", fixed({"-ngl", "0"})},  // the app's processor arguments, llama's count
      {"-t " + former + " --poll 0", fixed({"-t", former, "--poll", "0"})},
      {"-t " + most, fixed({"-t", most})},
      {"-t " + most + " --poll 0", fixed({"-t", most, "--poll", "0"})},
      {"-t 1", fixed({"-t", "1"})},
  };
  std::vector<std::pair<fs::path, Arguments>> servers;
  for (const auto& c : candidates) servers.emplace_back(server, c.second);

  std::printf("%s, %d pieces a turn; %u logical, %u physical, %u performance cores\n",
              bench_model().filename().c_str(), kPieces, cores.logical, cores.physical, cores.performance);
  std::printf("pieces/s (median, alternating), and against llama's default\n%-26s", "");
  for (const auto& c : candidates) std::printf(" %16s", c.first.c_str());
  std::printf("\n");
  const auto row = [&](const std::string& what, const std::vector<double>& rates) {
    std::printf("%-26s", what.c_str());
    for (double r : rates) std::printf(" %16.1f", r);
    std::printf("\n%-26s", "  ratio");
    for (double r : rates) std::printf(" %16.2f", rates[0] > 0 ? r / rates[0] : 0.0);
    std::printf("\n  app's threads: %s\n", counts(chosen).c_str());
    chosen.clear();
  };
  {
    const double busy = hardware::measure_busy_cpus("/", cores.logical, std::chrono::seconds(1));
    std::printf("machine as it is: %.1f logical CPUs busy at the start\n", busy);
    row("machine as it is", alternate(servers, 5));
    const unsigned loops = 2 * std::max(1u, std::thread::hardware_concurrency());
    const int rounds = 3;
    Load load(loops, std::chrono::seconds(rounds * candidates.size() * (kRequestSeconds + 20)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    row("with " + std::to_string(loops) + " busy loops", alternate(servers, rounds));
  }

  const char* baseline = std::getenv("TESMIRA_BASELINE_LLAMA_SERVER");
  if (baseline && *baseline) {
    const auto choice = apps_choice(cores, &chosen);
    const std::vector<std::pair<fs::path, Arguments>> servers = {{baseline, choice}, {server, choice}};
    const auto rates = alternate(servers, 9);
    std::printf("\nthis build against %s, processor, same arguments\n", baseline);
    std::printf("%-44s %14.0f %14.0f %7.1f%%\n", "pieces/s baseline, this build, share", rates[0], rates[1],
                100.0 * rates[1] / rates[0]);
  }
  curl_global_cleanup();
  return 0;
}
