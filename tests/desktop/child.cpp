#include "child.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace tesmira::testing {

namespace fs = std::filesystem;

struct Child::State {
  mutable std::mutex m;
  std::condition_variable cv;
  std::string out, err;
  std::optional<int> status;
};

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env)
    : state_(std::make_shared<State>()) {
  platform::SpawnOptions so;
  so.program = program;
  so.args = args;
  so.env = env;
  auto st = state_;
  auto child = platform::ChildProcess::spawn(so, [st](const platform::ChildEvent& e) {
    std::lock_guard lock(st->m);
    switch (e.kind) {
      case platform::ChildEvent::Kind::Stdout: st->out += e.line + "\n"; break;
      case platform::ChildEvent::Kind::Stderr: st->err += e.line + "\n"; break;
      case platform::ChildEvent::Kind::Terminated: st->status = e.exit_status; break;
    }
    st->cv.notify_all();
  });
  if (!child) throw std::runtime_error("no se pudo iniciar " + program + ": " + child.error());
  process_ = std::shared_ptr<platform::ChildProcess>(std::move(child).value());
}

Child::~Child() = default;  // the child's destruction kills its group and reaps it

pid_t Child::pid() const { return static_cast<platform::ChildProcess*>(process_.get())->pid(); }

void Child::signal(int sig) { (void)static_cast<platform::ChildProcess*>(process_.get())->signal(sig); }

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  state_->cv.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
  return state_->status;
}

std::string Child::out() const {
  std::lock_guard lock(state_->m);
  return state_->out;
}

std::string Child::err() const {
  std::lock_guard lock(state_->m);
  return state_->err;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.native();
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

namespace {

// A file of /proc/PID: empty when the process is gone. A process reaped between the
// open and the read fails the read with ESRCH, which a stream iterator throws.
std::string read_proc_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool process_alive(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace tesmira::testing
