/*
 * Starts the tesmira binary as a child process, talks to it over loopback HTTP and records the
 * events it streams. The constructor spawns the child, takes port and token from its first output
 * line, then starts a thread running listen(), which parses the stream into events_. mutex_ and
 * cv_ guard and announce that list, and invoke and wait_event block on them. The child's output
 * and exit status sit in a separate shared Child with its own mutex, filled by the spawn callback.
 * The free functions cover temporary folders, one-shot runs, checks for absent parts and a scan of
 * /proc.
 */
#include "support/app_process.h"
#include "support/needs.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/clock.h"
#include "platform/platform.h"

namespace tesmira::testing {

namespace fs = std::filesystem;

fs::path build_dir() { return fs::path(TESMIRA_BUILD_DIR); }
fs::path source_dir() { return fs::path(TESMIRA_SOURCE_DIR); }
fs::path test_model_path() {
  return fs::weakly_canonical(fs::path(TESMIRA_FIXTURES_DIR) / "stories260K.gguf");
}

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / ("tesmira-test-" + random_hex(8));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not keep their contents from being removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before increment descends into the entry, so a folder has its owner rights back by the
    // time it is listed. A failure here does not end the loop, because increment sets ec anew.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// State shared by the spawn callback and AppProcess. The callback holds its own reference, so the
// object outlives a constructor that throws. mutex guards the output, terminated and status; cv is
// notified after each event.
struct Child {
  std::unique_ptr<platform::ChildProcess> proc;
  std::mutex mutex;
  std::condition_variable cv;
  std::string first_line;
  std::string err_text;
  bool terminated = false;
  int status = 0;
};

}  // namespace

AppProcess::AppProcess(Options options) {
  if (options.binary.empty()) options.binary = build_dir() / "tesmira";
  platform::SpawnOptions so;
  so.program = options.binary.native();
  // Port 0 leaves the choice to the server, so the real port has to be read from its first output
  // line.
  so.args = {"--serve", "--port", "0"};
  if (!options.data_dir.empty()) {
    so.args.push_back("--data-dir");
    so.args.push_back(options.data_dir.native());
  }
  so.args.insert(so.args.end(), options.extra_args.begin(), options.extra_args.end());
  so.env = options.env;

  auto child = std::make_shared<Child>();
  auto spawned = platform::ChildProcess::spawn(so, [child](const platform::ChildEvent& e) {
    std::lock_guard lock(child->mutex);
    if (e.kind == platform::ChildEvent::Kind::Stdout && child->first_line.empty()) {
      child->first_line = e.line;
    } else if (e.kind == platform::ChildEvent::Kind::Stderr) {
      child->err_text += e.line + "\n";
    } else if (e.kind == platform::ChildEvent::Kind::Terminated) {
      child->terminated = true;
      child->status = e.exit_status;
    }
    child->cv.notify_all();
  });
  if (!spawned) throw std::runtime_error("cannot start tesmira: " + spawned.error());
  child->proc = std::move(spawned).value();
  pid_ = child->proc->pid();
  child_ = child;

  std::unique_lock lock(child->mutex);
  // Termination also ends the wait, so a child that dies at start-up is reported at once and not
  // after 20 seconds. The separate check of first_line then tells the two outcomes apart.
  if (!child->cv.wait_for(lock, std::chrono::seconds(20),
                          [&] { return !child->first_line.empty() || child->terminated; }) ||
      child->first_line.empty()) {
    throw std::runtime_error("tesmira did not announce its address; stderr: " + child->err_text);
  }
  const std::string& line = child->first_line;
  const auto host = line.find("http://127.0.0.1:");
  const auto hash = line.find("/#token=");
  if (host == std::string::npos || hash == std::string::npos)
    throw std::runtime_error("unexpected first line: " + line);
  port_ = std::stoi(line.substr(host + 17, hash - host - 17));
  token_ = line.substr(hash + 8);
  // The spawn callback needs this mutex to record output, so it must not stay held during the wait
  // for the listener below.
  lock.unlock();

  if (options.listen_events) {
    listener_ = std::thread([this] { listen(); });
    std::unique_lock l(mutex_);
    // Waiting for the stream to open lets a test cause events right after construction and still
    // find them recorded.
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return listening_; });
  }
}

AppProcess::~AppProcess() {
  stopping_ = true;
  if (!exited_) (void)stop(SIGTERM, std::chrono::seconds(10));
  auto child = std::static_pointer_cast<Child>(child_);
  if (child && !child->proc->exited()) (void)child->proc->signal(SIGKILL);
  {
    // listen() may sit in a read that is allowed to last an hour, and it looks at stopping_ only
    // when data arrives. Stopping the client ends that read, so this has to come before the join.
    std::lock_guard lock(client_mutex_);
    if (client_) static_cast<httplib::Client*>(client_.get())->stop();
  }
  if (listener_.joinable()) listener_.join();
  if (child) child->proc.reset();
}

void AppProcess::listen() {
  auto client = std::make_shared<httplib::Client>("127.0.0.1", port_);
  client->set_read_timeout(3600, 0);
  {
    std::lock_guard lock(client_mutex_);
    client_ = client;
  }
  std::string buffer;
  ReceivedEvent current;
  client->Get(("/api/events?token=" + token_).c_str(), [&](const char* data, size_t len) {
    buffer.append(data, len);
    std::size_t pos;
    // Chunks can end in the middle of a line. Only complete lines are taken out; the rest waits in
    // buffer for the next chunk.
    while ((pos = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, pos);
      buffer.erase(0, pos + 1);
      // A blank line closes an event. "stream-start" only raises listening_ and is not stored, an
      // event without a name is dropped, and current is reset so that no field leaks into the next
      // one.
      if (line.empty()) {
        if (current.name == "stream-start") {
          std::lock_guard lock(mutex_);
          listening_ = true;
          cv_.notify_all();
        } else if (!current.name.empty()) {
          std::lock_guard lock(mutex_);
          events_.push_back(current);
          cv_.notify_all();
        }
        current = ReceivedEvent{};
      } else if (line[0] == ':') {
        // a keep-alive comment
      } else if (line.rfind("id: ", 0) == 0) {
        current.seq = std::stoull(line.substr(4));
      } else if (line.rfind("event: ", 0) == 0) {
        current.name = line.substr(7);
      } else if (line.rfind("data: ", 0) == 0) {
        current.data = Json::parse(line.substr(6), nullptr, false);
      }
    }
    return !stopping_.load();
  });
}

namespace {

InvokeResult to_invoke_result(const httplib::Result& res) {
  InvokeResult r;
  // A request that got no reply keeps status 0, which no HTTP answer has.
  if (!res) return r;
  r.status = res->status;
  r.raw = res->body;
  r.body = Json::parse(res->body, nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  const auto seq = res->get_header_value("X-Tesmira-Event-Seq");
  if (!seq.empty()) r.seq = std::stoull(seq);
  return r;
}

}  // namespace

// Adds no token and does not wait for events, unlike invoke, so the caller decides on every header
// but the content type.
InvokeResult AppProcess::post(const std::string& path, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(600, 0);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto res = client.Post(path.c_str(), h, body, "application/json");
  return to_invoke_result(res);
}

InvokeResult AppProcess::invoke(const std::string& command, const Json& args, std::chrono::seconds timeout) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(timeout.count(), 0);
  httplib::Headers h{{"Authorization", "Bearer " + token_}};
  auto res = client.Post(("/api/invoke/" + command).c_str(), h, to_compact(args), "application/json");
  InvokeResult r = to_invoke_result(res);
  // The reply does not overtake the events before it: wait until the listener has them.
  if (listener_.joinable() && r.seq > 0) {
    std::unique_lock lock(mutex_);
    // Looks at the last event only, which relies on sequence numbers growing in arrival order.
    // With a reply of seq 7 and a last event of seq 5, it waits until 7 or later is in. A reply
    // without the header has seq 0 and skips the wait.
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return !events_.empty() && events_.back().seq >= r.seq; });
  }
  return r;
}

std::vector<ReceivedEvent> AppProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<ReceivedEvent> AppProcess::events_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

// Each wake-up scans the list from its start, so an event recorded before the call also counts;
// call clear_events first to wait for a new one. pred runs with mutex_ held and must not call back
// into methods that lock it.
std::optional<ReceivedEvent> AppProcess::wait_event(const std::function<bool(const ReceivedEvent&)>& pred,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<ReceivedEvent> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

void AppProcess::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// After a timeout exited_ stays false, so the destructor signals the child again. Once the child
// has terminated, the wait returns its stored status at once.
std::optional<int> AppProcess::stop(int sig, std::chrono::milliseconds timeout) {
  auto child = std::static_pointer_cast<Child>(child_);
  if (!child) return std::nullopt;
  (void)child->proc->signal(sig);
  std::unique_lock lock(child->mutex);
  if (!child->cv.wait_for(lock, timeout, [&] { return child->terminated; })) return std::nullopt;
  exited_ = true;
  exit_status_ = child->status;
  return child->status;
}

RunResult run_binary(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  platform::SpawnOptions so;
  so.program = (build_dir() / "tesmira").native();
  so.args = args;
  struct State {
    std::mutex m;
    std::condition_variable cv;
    RunResult r;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  auto proc = platform::ChildProcess::spawn(so, [st](const platform::ChildEvent& e) {
    std::lock_guard lock(st->m);
    if (e.kind == platform::ChildEvent::Kind::Stdout) st->r.out += e.line + "\n";
    if (e.kind == platform::ChildEvent::Kind::Stderr) st->r.err += e.line + "\n";
    if (e.kind == platform::ChildEvent::Kind::Terminated) {
      st->r.exit_status = e.exit_status;
      st->done = true;
    }
    st->cv.notify_all();
  });
  if (!proc) return RunResult{};
  std::unique_lock lock(st->m);
  if (!st->cv.wait_for(lock, timeout, [&] { return st->done; })) {
    // The callback needs this mutex to record the termination, so it is released while the killed
    // process is awaited. Output gathered up to then is still returned.
    lock.unlock();
    (void)(*proc)->signal(SIGKILL);
    (*proc)->wait_exit(std::chrono::seconds(5));
    lock.lock();
  }
  return st->r;
}

// Unset, empty, "0" and "false" count as no; other values, such as "1" or "true", count as yes.
// The comparison is case-sensitive.
bool missing_parts_fail() {
  const char* ci = std::getenv("CI");
  if (!ci) return false;
  const std::string_view v(ci);
  return !v.empty() && v != "0" && v != "false";
}

// Both macros return from this function alone, so the calling test has to return by itself.
void missing_part(const std::string& why, const char* file, int line) {
  if (missing_parts_fail()) {
    GTEST_FAIL_AT(file, line) << "under CI=true every part must be installed, but: " << why;
  }
  GTEST_SKIP() << why;
}

std::optional<std::string> real_llama_server_missing() {
  const fs::path server = build_dir() / "llama-server";
  if (::access(server.c_str(), X_OK) != 0) return "build/llama-server is missing";
  if (!fs::exists(test_model_path())) return "the test model is missing";
  return std::nullopt;
}

// exec replaces the shell, so signals sent to the started process reach llama-server itself.
// write_text creates a plain file, hence the chmod afterwards.
void write_logged_llama_server(const fs::path& wrapper, const fs::path& log) {
  write_text(wrapper, "#!/bin/sh\nLLAMA_ARG_LOG_VERBOSITY=4 exec '" +
                          (build_dir() / "llama-server").native() + "' \"$@\" --log-file '" + log.native() +
                          "'\n");
  ::chmod(wrapper.c_str(), 0755);
}

std::vector<pid_t> processes_matching(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_text(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes; turning them into spaces lets needle span
    // several arguments.
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(needle) != std::string::npos && std::stoi(name) != getpid()) {
      // Skip zombies and processes already gone.
      const std::string stat = read_text(entry.path() / "stat");
      // The process name stands in parentheses and may itself contain one, so the last ')' is
      // used. In "42 (sh) Z 1" it is at index 6 and the state letter at 8.
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

}  // namespace tesmira::testing
