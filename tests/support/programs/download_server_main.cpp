// The loopback download server as a program of its own, so that a benchmark can measure
// the CPU time of a download without the server's share.
//
//   download_server_main (--size BYTES [--seed N] | --file PATH) [--path /model.gguf]
//                        [--trickle-bytes N --trickle-ms MS] [--hub /files/model.gguf]
//                        [--drop-at OFFSET]
//
// Serves a generated GGUF-looking file (see pattern_content) or a copy of a real file at
// the path, optionally N bytes per MS milliseconds (a slow link for the page's tests),
// prints the port on one line of standard output and runs until SIGTERM or SIGINT.
// With --hub, the path answers like a model hub's resolve URL: a redirect to the given
// path, where the file is, with the file's SHA-256 and size (X-Linked-Etag, -Size).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "support/download_server.h"

int main(int argc, char** argv) {
  std::uint64_t size = 0;
  std::uint32_t seed = 1;
  std::string path = "/model.gguf";
  std::string file;
  std::string hub;
  tesmira::testing::Faults faults;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) size = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seed") == 0)
      seed = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--path") == 0) path = argv[i + 1];
    if (std::strcmp(argv[i], "--file") == 0) file = argv[i + 1];
    if (std::strcmp(argv[i], "--hub") == 0) hub = argv[i + 1];
    if (std::strcmp(argv[i], "--trickle-bytes") == 0)
      faults.trickle_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--trickle-ms") == 0)
      faults.trickle_interval = std::chrono::milliseconds(std::strtoull(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--drop-at") == 0) faults.drop_at = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::shared_ptr<const tesmira::testing::Content> content;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || bytes.empty()) {
      std::fprintf(stderr, "no se pudo leer %s\n", file.c_str());
      return 2;
    }
    content = tesmira::testing::bytes_content(std::move(bytes));
  } else if (size > 0) {
    content = tesmira::testing::pattern_content(size, seed);
  } else {
    std::fprintf(stderr,
                 "uso: download_server_main (--size BYTES [--seed N] | --file PATH) [--path /model.gguf] "
                 "[--trickle-bytes N --trickle-ms MS] [--hub /files/model.gguf] [--drop-at OFFSET]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tesmira::testing::DownloadServer server;
  if (hub.empty())
    server.serve(path, std::move(content), faults);
  else
    server.serve_hub(path, hub, std::move(content), faults);
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
