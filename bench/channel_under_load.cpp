// How long an authorised get_settings takes in browser mode, alone and beside what an
// attacker on the same machine can hold open: 200 slow senders (half without the token,
// half with it, each announcing 30 MB and trickling a byte every 2 s), then 64 event
// streams, then 64 streams whose clients leave. Prints the median and worst of 50 calls.
// An argument names another tesmira binary to measure (an older build, for a before).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/raw_http.h"

using namespace tesmira::testing;

namespace {

struct Figures {
  double median_ms = 0;
  double worst_ms = 0;
  int failures = 0;
};

Figures measure(AppProcess& app) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < 50; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = app.invoke("get_settings", tesmira::Json::object(), std::chrono::seconds(10));
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    // One call without an answer says enough; the next would wait as long.
    if (r.status != 200) {
      ++f.failures;
      break;
    }
  }
  std::sort(ms.begin(), ms.end());
  f.median_ms = ms[ms.size() / 2];
  f.worst_ms = ms.back();
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s median %7.2f ms, worst %7.2f ms%s\n", what, f.median_ms, f.worst_ms,
              f.failures ? " (a call got no answer within 10 s)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TempDir dir;
  AppProcess::Options options;
  options.data_dir = dir / "data";
  if (argc > 1) options.binary = argv[1];
  options.listen_events = false;
  AppProcess app(options);
  if (app.invoke("get_settings").status != 200) {
    std::fprintf(stderr, "the app does not answer\n");
    return 1;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  int failures = 0;
  auto run = [&](const char* what) {
    const Figures f = measure(app);
    print(what, f);
    failures += f.failures;
  };
  run("get_settings alone");

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConnection>(app.port()));
    const std::string token = i % 2 ? app.token() : std::string(32, '0');
    slow.back()->send("POST /api/invoke/get_settings HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                      "\r\nContent-Length: 31457280\r\n\r\n[");
  }
  run("beside 200 slow senders");
  for (auto& conn : slow) conn->send("[");
  slow.clear();

  const std::string stream = "GET /api/events?token=" + app.token() + " HTTP/1.1\r\n" + host + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<RawConnection>(app.port()));
    streams.back()->send(stream);
    streams.back()->until("stream-start", std::chrono::seconds(10));
  }
  run("beside 64 event streams");
  streams.clear();
  run("after 64 streams whose clients left");
  return failures ? 1 : 0;
}
