// What the crash soaks share: short or long rounds, a seed that replays a run, and the
// kill itself.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "support/app_process.h"

namespace tesmira::testing::soak {

// TESMIRA_SOAK=long runs the full counts (make soak); otherwise a few rounds for make test.
inline bool long_run() {
  const char* v = std::getenv("TESMIRA_SOAK");
  return v != nullptr && std::string(v) == "long";
}

inline int rounds(int short_count, int long_count) { return long_run() ? long_count : short_count; }

// TESMIRA_SOAK_SEED replays a run; otherwise a fresh seed. Printed either way, so that the
// moments of a failed run can be had again.
inline std::uint64_t seed() {
  static const std::uint64_t s = [] {
    if (const char* v = std::getenv("TESMIRA_SOAK_SEED"); v != nullptr && *v != '\0')
      return static_cast<std::uint64_t>(std::strtoull(v, nullptr, 10));
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) | rd();
  }();
  return s;
}

// One generator per soak, from the run's seed and the soak's name, so that each soak
// replays alone and does not depend on the ones before it.
inline std::mt19937_64 generator(const std::string& soak_name) {
  std::cout << "[soak] " << soak_name << ": TESMIRA_SOAK_SEED=" << seed()
            << (long_run() ? " (long)" : " (short)") << std::endl;
  ::testing::Test::RecordProperty("soak_seed", std::to_string(seed()));
  return std::mt19937_64(seed() ^ std::hash<std::string>{}(soak_name));
}

inline std::chrono::milliseconds uniform_ms(std::mt19937_64& rng, int lo, int hi) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
}

// The app on `data_dir` without an event listener: the soaks ask, they do not listen.
inline AppProcess::Options without_events(const std::filesystem::path& data_dir) {
  AppProcess::Options o;
  o.data_dir = data_dir;
  o.listen_events = false;
  return o;
}

// SIGKILL: no shutdown action runs. Waits until the process is reaped.
inline void kill_hard(AppProcess& app) {
  const auto status = app.stop(SIGKILL, std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the app was not reaped after SIGKILL";
}

// Waits for every process whose command line names `needle` (a test's temporary folder)
// to be gone; answers what is left.
inline std::vector<pid_t> wait_gone(const std::string& needle,
                                    std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = processes_matching(needle);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processes_matching(needle);
  }
  return left;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace tesmira::testing::soak
