// Download throughput and resume soak, over loopback.
//
//   bench_download [--size BYTES] [--runs N] [--soak BYTES] [--offsets N] [--seed N] [--dir FOLDER]
//                  [--checksum 0|1]
//
// 1. A generated file (2 GB by default) from the download server running as a separate
//    process: the application's DownloadManager against `curl -s -o` of the same URL,
//    alternately, in the same run; wall time, MB/s, the ratio, and CPU time per GB
//    (getrusage of this process for the manager, of the child for curl). The manager's
//    time runs to its "completed" event, so it includes the fsync before the rename;
//    curl's is also shown followed by `sync --data` of its file. With the files on
//    tmpfs (/dev/shm, when it has room) the sync costs nothing and the two transfers
//    are compared alone. The server answers like a model hub (a redirect carrying the
//    file's SHA-256, which curl follows too), so the manager hashes the body as it
//    arrives and checks it before the rename; --checksum 0 serves the file directly.
// 2. The soak: a smaller file (200 MB by default) whose connection the server drops at
//    random offsets (30 by default); each time the download is resumed from its partial
//    file, and the result's SHA-256 is compared with the source's.
#if __has_include("support/download_server.h")

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/events.h"
#include "downloads/downloads.h"
#include "platform/platform.h"
#include "support/app_process.h"
#include "support/download_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tesmira;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t size = 2'000'000'000;
  int runs = 3;
  std::uint64_t soak = 200'000'000;
  int offsets = 30;
  std::uint32_t seed = 0;
  std::optional<fs::path> dir;
  bool checksum = true;
};

class FinalEvents final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    if (name != "download-progress" || payload["status"] == "downloading") return;
    std::lock_guard lock(mutex_);
    last_ = payload;
    cv_.notify_all();
  }
  Json wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return last_.has_value(); });
    Json j = *last_;
    last_.reset();
    return j;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Json> last_;
};

struct Cpu {
  double user = 0;
  double sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

Cpu cpu_of(int who) {
  rusage u{};
  getrusage(who, &u);
  return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
          static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string sha256_of_file(const fs::path& p) {
  auto r = platform::run_capture("sha256sum", {p.native()});
  if (!r || r->exit_status != 0) return "?";
  return r->output.substr(0, r->output.find(' '));
}

std::string sha256_of_content(const testing::Content& c) {
  const fs::path out = fs::temp_directory_path() / ("tesmira-bench-sha-" + random_hex(6));
  FILE* pipe = ::popen(("sha256sum > '" + out.native() + "'").c_str(), "w");
  if (!pipe) return "?";
  for (std::uint64_t off = 0; off < c.size();) {
    const auto piece = c.at(off, 4 << 20);
    std::fwrite(piece.data(), 1, piece.size(), pipe);
    off += piece.size();
  }
  ::pclose(pipe);
  std::ifstream f(out);
  std::string hash;
  f >> hash;
  fs::remove(out);
  return hash;
}

// A data directory whose catalog lists one model at `url`, and a manager over it.
struct AppSide {
  fs::path data_dir;
  fs::path models_dir;
  settings::SharedSettings settings;
  FinalEvents events;
  std::shared_ptr<downloads::DownloadManager> manager;

  AppSide(const fs::path& root, const std::string& url, std::uint64_t size) {
    data_dir = root / "data";
    models_dir = root / "models";
    testing::write_catalog_override(data_dir,
                                    {testing::CatalogFixture{"bench", "Bench", "bench.gguf", url, size}});
    settings.with([&](settings::AppSettings& s) {
      s = settings::default_settings();
      s.models_dir = models_dir.native();
    });
    downloads::DownloadConfig c;
    c.events = &events;
    c.settings = &settings;
    c.data_dir = data_dir;
    c.resource_dir = fs::path();
    manager = *downloads::DownloadManager::create(c);
  }
  fs::path final_file() const { return models_dir / "bench.gguf"; }
  fs::path part_file() const { return models_dir / "bench.gguf.part"; }
};

struct Timing {
  double wall = 0;
  Cpu cpu;
};

double mbps(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }

std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs st {};
  if (statvfs(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * (st.f_frsize ? st.f_frsize : st.f_bsize);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Part 1 in one folder. Answers false when a download failed.
bool throughput(const Options& o, const fs::path& root, const std::string& url,
                const std::string& source_sha) {
  fs::create_directories(root);
  AppSide app(root, url, o.size);
  const fs::path curl_file = root / "curl.bin";
  std::vector<double> app_rates, curl_rates, ratios;
  bool ok = true;
  std::printf("  files in %s\n", root.c_str());
  for (int run = 1; run <= o.runs; ++run) {
    // The application's manager.
    const Cpu cpu0 = cpu_of(RUSAGE_SELF);
    const auto t0 = Clock::now();
    if (auto s = app.manager->start_download("bench"); !s) {
      std::printf("  start_download failed: %s\n", s.error().c_str());
      return false;
    }
    const Json last = app.events.wait();
    Timing a{seconds_since(t0), cpu_of(RUSAGE_SELF) - cpu0};
    (void)app.manager->wait_idle(std::chrono::seconds(30));
    if (last["status"] != "completed") {
      std::printf("  download ended with %s\n", to_compact(last).c_str());
      return false;
    }

    // curl, then the same bytes made durable.
    const Cpu ccpu0 = cpu_of(RUSAGE_CHILDREN);
    const auto c0 = Clock::now();
    auto r = platform::run_capture("curl", {"-s", "-L", "-o", curl_file.native(), url});
    Timing c{seconds_since(c0), cpu_of(RUSAGE_CHILDREN) - ccpu0};
    if (!r || r->exit_status != 0) {
      std::printf("  curl failed\n");
      return false;
    }
    const auto s0 = Clock::now();
    (void)platform::run_capture("sync", {"--data", curl_file.native()});
    const double synced = c.wall + seconds_since(s0);

    const double gb = static_cast<double>(o.size) / 1e9;
    std::printf(
        "  run %d: app %6.1f MB/s (%.2f s, CPU %.2f s/GB: user %.2f, sys %.2f) | curl %6.1f MB/s (%.2f s, "
        "CPU %.2f s/GB: user %.2f, sys %.2f), curl + sync %6.1f MB/s | app/curl %.0f %%\n",
        run, mbps(o.size, a.wall), a.wall, a.cpu.total() / gb, a.cpu.user / gb, a.cpu.sys / gb,
        mbps(o.size, c.wall), c.wall, c.cpu.total() / gb, c.cpu.user / gb, c.cpu.sys / gb,
        mbps(o.size, synced), 100.0 * c.wall / a.wall);
    app_rates.push_back(mbps(o.size, a.wall));
    curl_rates.push_back(mbps(o.size, c.wall));
    ratios.push_back(c.wall / a.wall);
    if (run == 1) {
      const std::string app_sha = sha256_of_file(app.final_file());
      const std::string curl_sha = sha256_of_file(curl_file);
      const bool same = app_sha == source_sha && curl_sha == source_sha;
      std::printf("  sha256 app %s, curl %s: %s\n", app_sha.substr(0, 16).c_str(),
                  curl_sha.substr(0, 16).c_str(), same ? "both equal the source" : "MISMATCH");
      ok = ok && same;
    }
    fs::remove(app.final_file());
    fs::remove(curl_file);
  }
  std::printf("  median: app %.1f MB/s, curl %.1f MB/s, app/curl %.0f %%\n", median(app_rates),
              median(curl_rates), 100.0 * median(ratios));
  fs::remove_all(root);
  return ok;
}

bool soak(const Options& o, const fs::path& root) {
  std::mt19937_64 rng(o.seed);
  const std::string source = testing::gguf_bytes(o.soak, o.seed);
  testing::DownloadServer server;
  // Behind a hub, every resume is held to the checksum as well.
  const std::string file_path = o.checksum ? "/files/soak.gguf" : "/soak.gguf";
  if (o.checksum)
    server.serve_hub("/soak.gguf", file_path, testing::bytes_content(source));
  else
    server.serve("/soak.gguf", testing::bytes_content(source));
  fs::create_directories(root);
  AppSide app(root, server.url("/soak.gguf"), o.soak);

  std::vector<std::uint64_t> offsets;
  std::uniform_int_distribution<std::uint64_t> pick(1, o.soak - 1);
  for (int i = 0; i < o.offsets; ++i) offsets.push_back(pick(rng));
  std::sort(offsets.begin(), offsets.end());

  int kept_exactly = 0;
  const auto t0 = Clock::now();
  for (const std::uint64_t at : offsets) {
    server.push_once(file_path, testing::Faults{.drop_at = at});
    (void)app.manager->start_download("bench");
    const Json last = app.events.wait();
    (void)app.manager->wait_idle(std::chrono::seconds(30));
    std::error_code ec;
    const auto size = fs::file_size(app.part_file(), ec);
    if (last["status"] == "error" && !ec && size == at) ++kept_exactly;
  }
  (void)app.manager->start_download("bench");
  const Json last = app.events.wait();
  (void)app.manager->wait_idle(std::chrono::seconds(30));
  const double wall = seconds_since(t0);

  const fs::path source_file = root / "source.bin";
  std::ofstream(source_file, std::ios::binary)
      .write(source.data(), static_cast<std::streamsize>(source.size()));
  const std::string want = sha256_of_file(source_file);
  const std::string got = sha256_of_file(app.final_file());
  std::size_t ranged = 0;
  for (const auto& r : server.requests())
    if (r.header("range")) ++ranged;
  const bool ok = last["status"] == "completed" && want == got && kept_exactly == o.offsets;
  std::printf(
      "soak: %llu bytes, %d drops at random offsets (seed %u), %zu requests (%zu with a range), %.1f s\n",
      static_cast<unsigned long long>(o.soak), o.offsets, o.seed, server.request_count(), ranged, wall);
  std::printf("  partial file held exactly the bytes before the drop: %d of %d\n", kept_exactly, o.offsets);
  std::printf("  final status %s; sha256 %s (source %s): %s\n", last["status"].get<std::string>().c_str(),
              got.c_str(), want.c_str(), want == got ? "identical" : "MISMATCH");
  fs::remove_all(root);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.seed = static_cast<std::uint32_t>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--size") o.size = std::stoull(v);
    if (k == "--runs") o.runs = std::stoi(v);
    if (k == "--soak") o.soak = std::stoull(v);
    if (k == "--offsets") o.offsets = std::stoi(v);
    if (k == "--seed") o.seed = static_cast<std::uint32_t>(std::stoul(v));
    if (k == "--dir") o.dir = fs::path(v);
    if (k == "--checksum") o.checksum = v != "0";
  }

  // The server in a process of its own, so that this process's CPU time is the manager's.
  std::vector<std::string> server_args = {"--size", std::to_string(o.size), "--seed", std::to_string(o.seed)};
  if (o.checksum) server_args.insert(server_args.end(), {"--hub", "/files/model.gguf"});
  const fs::path program = testing::build_dir() / "test-programs" / "download_server_main";
  std::mutex m;
  std::condition_variable cv;
  std::string port;
  auto server = platform::ChildProcess::spawn(
      platform::SpawnOptions{program.native(), server_args, {}}, [&](const platform::ChildEvent& e) {
        std::lock_guard lock(m);
        if (e.kind == platform::ChildEvent::Kind::Stdout && port.empty()) port = e.line;
        if (e.kind == platform::ChildEvent::Kind::Terminated && port.empty()) port = "-";
        cv.notify_all();
      });
  if (!server) {
    std::printf("cannot start %s: %s\n", program.c_str(), server.error().c_str());
    return 1;
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !port.empty(); });
  }
  if (port == "-") {
    std::printf("the download server ended before listening\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + port + "/model.gguf";
  const std::string source_sha = sha256_of_content(*testing::pattern_content(o.size, o.seed));

  bool ok = true;
  std::printf(
      "throughput: %llu bytes over loopback, %d runs each, alternating; %s\n",
      static_cast<unsigned long long>(o.size), o.runs,
      o.checksum ? "the hub announces the SHA-256, the manager verifies it" : "no checksum announced");
  const std::string tag = "tesmira-bench-" + random_hex(6);
  std::vector<fs::path> roots;
  if (o.dir) {
    roots.push_back(*o.dir / tag);
  } else {
    roots.push_back(fs::temp_directory_path() / tag);
    if (fs::is_directory("/dev/shm") && free_bytes("/dev/shm") > 2 * o.size + 1'000'000'000)
      roots.push_back(fs::path("/dev/shm") / tag);
  }
  for (const auto& root : roots) ok = throughput(o, root, url, source_sha) && ok;
  server->reset();

  ok = soak(o, (o.dir ? *o.dir : fs::temp_directory_path()) / (tag + "-soak")) && ok;
  return ok ? 0 : 1;
}

#else
#include <cstdio>
int main() {
  std::printf("bench_download needs the tests' support library: configure with -DTESMIRA_TESTS=ON\n");
  return 1;
}
#endif
