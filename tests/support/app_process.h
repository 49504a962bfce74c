// Test fixtures that start the real tesmira binary in browser mode and speak its
// HTTP channel, plus temporary folders.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace tesmira::testing {

std::filesystem::path build_dir();
std::filesystem::path source_dir();
// The test model, tests/fixtures/stories260K.gguf.
std::filesystem::path test_model_path();

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

struct InvokeResult {
  int status = 0;         // 200, 400, 401, ...
  tesmira::Json body;     // parsed body (null when it is not JSON)
  std::string raw;        // body bytes
  std::uint64_t seq = 0;  // X-Tesmira-Event-Seq
};

struct ReceivedEvent {
  std::uint64_t seq = 0;
  std::string name;
  tesmira::Json data;
};

// `tesmira --serve --data-dir DIR` as a child process, with an event listener that
// records every event from the moment it connects.
class AppProcess {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::vector<std::string> extra_args;
    std::vector<std::pair<std::string, std::string>> env;  // added to the environment
    std::filesystem::path binary;                          // default: build/tesmira
    bool listen_events = true;
  };
  explicit AppProcess(Options options);
  explicit AppProcess(const std::filesystem::path& data_dir) : AppProcess(with_dir(data_dir)) {}
  ~AppProcess();  // SIGTERM, then SIGKILL after 10 s; always reaped

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

  InvokeResult invoke(const std::string& command, const tesmira::Json& args = tesmira::Json::object(),
                      std::chrono::seconds timeout = std::chrono::seconds(300));
  // Raw POST for channel tests.
  InvokeResult post(const std::string& path, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers);

  std::vector<ReceivedEvent> events() const;
  std::vector<ReceivedEvent> events_named(const std::string& name) const;
  // Waits until an event satisfies pred; answers it.
  std::optional<ReceivedEvent> wait_event(const std::function<bool(const ReceivedEvent&)>& pred,
                                          std::chrono::milliseconds timeout);
  void clear_events();

  // Sends a signal and waits for the exit status (nullopt on timeout).
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  static Options with_dir(const std::filesystem::path& d) {
    Options o;
    o.data_dir = d;
    return o;
  }
  void listen();
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  bool exited_ = false;
  int exit_status_ = 0;
  std::thread listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ReceivedEvent> events_;
  bool listening_ = false;
  std::shared_ptr<void> child_;
  std::mutex client_mutex_;
  std::shared_ptr<void> client_;
};

// Runs the binary to its end with the given arguments (for start-up failures).
struct RunResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};
RunResult run_binary(const std::vector<std::string>& args,
                     std::chrono::seconds timeout = std::chrono::seconds(20));

// Why build/llama-server cannot run the test model here, if it cannot (the program or
// the model missing).
std::optional<std::string> real_llama_server_missing();

// A program at `wrapper` that runs build/llama-server as the app starts it, also writing its
// log at the debug level (where it says which device got which buffer) to `log`.
void write_logged_llama_server(const std::filesystem::path& wrapper, const std::filesystem::path& log);

// Processes whose command line contains `needle` (to check nothing is left behind).
std::vector<pid_t> processes_matching(const std::string& needle);

}  // namespace tesmira::testing
