// What hostile JSON bodies cost the real app in browser mode: one call whose body is
// 30,000,000 '[' (under the 32 MiB cap), then 800 calls with a 250 KB body nested 50,000
// deep. Prints the time to each answer and the resident memory (VmRSS, and the peak VmHWM
// from /proc) above the level before.
#include <chrono>
#include <cstdio>
#include <string>

#include "support/app_process.h"
#include "support/raw_http.h"

using namespace tesmira::testing;

namespace {

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

struct Answer {
  int status = 0;
  double seconds = 0;
};

Answer call(const AppProcess& app, const std::string& command, const std::string& body) {
  const auto started = std::chrono::steady_clock::now();
  RawConnection conn(app.port());
  conn.send("POST /api/invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
            "\r\nAuthorization: Bearer " + app.token() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  const auto answer = conn.until_close(std::chrono::seconds(120));
  Answer a;
  a.status = answer ? answer_status(*answer) : 0;
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return a;
}

}  // namespace

int main() {
  TempDir dir;
  AppProcess::Options options;
  options.data_dir = dir / "data";
  options.listen_events = false;
  AppProcess app(options);
  if (app.invoke("list_chats").status != 200) {
    std::fprintf(stderr, "the app does not answer\n");
    return 1;
  }
  const pid_t pid = app.pid();
  int failures = 0;

  const std::string brackets(30'000'000, '[');
  std::printf("one call, body of 30,000,000 '[' (%.1f MiB):\n", brackets.size() / 1048576.0);
  for (int round = 1; round <= 3; ++round) {
    const long before = resident_kib(pid);
    const bool reset = reset_peak_resident(pid);
    const Answer a = call(app, "create_folder", brackets);
    const long peak = peak_resident_kib(pid);
    const long after = resident_kib(pid);
    std::printf(
        "  round %d: status %d in %.3f s; resident %.1f MiB before, peak %+.1f MiB%s, after %+.1f MiB\n",
        round, a.status, a.seconds, mib(before), mib(peak - before), reset ? "" : " (process lifetime)",
        mib(after - before));
    if (a.status != 400) ++failures;
  }

  // 250,000 bytes: a long name, then 50,000 levels of arrays.
  const std::string nest = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string head = "{\"name\":\"";
  const std::string tail = "\",\"x\":" + nest + "}";
  const std::string deep = head + std::string(250'000 - head.size() - tail.size(), 'a') + tail;
  const long before = resident_kib(pid);
  const bool reset = reset_peak_resident(pid);
  const auto started = std::chrono::steady_clock::now();
  double slowest = 0;
  int refused = 0;
  for (int i = 0; i < 800; ++i) {
    const Answer a = call(app, "create_folder", deep);
    slowest = std::max(slowest, a.seconds);
    refused += a.status == 400;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak = peak_resident_kib(pid);
  const long after = resident_kib(pid);
  std::printf(
      "800 calls, body of %zu bytes nested 50,000 deep: %d answered 400, %.2f s in all (%.2f ms a call, "
      "slowest %.3f s); resident %.1f MiB before, peak %+.1f MiB%s, after %+.1f MiB\n",
      deep.size(), refused, seconds, seconds * 1000 / 800, slowest, mib(before), mib(peak - before),
      reset ? "" : " (process lifetime)", mib(after - before));
  if (refused != 800) ++failures;

  const auto normal = app.invoke("list_chats");
  std::printf("a normal call afterwards: status %d\n", normal.status);
  return failures == 0 && normal.status == 200 ? 0 : 1;
}
