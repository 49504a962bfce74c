#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/files.h"
#include "platform/platform.h"

extern char** environ;

namespace tesmira::platform {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(system_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs jobs on one thread that lives as long as the process. A child's parent-death
// signal fires when the thread that forked it ends, not the process, so children are
// never forked from a task thread that may end before them.
class SpawnThread {
 public:
  static SpawnThread& get() {
    static SpawnThread* const instance = new SpawnThread;  // never destroyed, never joined
    return *instance;
  }
  template <class F>
  auto run(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto done = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  SpawnThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Between fork and exec: only async-signal-safe calls, nothing allocated.
[[noreturn]] void exec_child(const char* program, bool search_path, char* const* argv, char* const* envp,
                             int out_fd, int err_fd, bool new_group, bool die_with_parent, pid_t parent,
                             int report_fd) {
  auto fail = [report_fd](int e) {
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  };
  if (die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have died before the flag was set: then nobody would send it.
    if (::getppid() != parent) ::_exit(127);
  }
  if (new_group && ::setpgid(0, 0) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  if (null_in < 0 || null_out < 0) fail(errno);
  if (::dup2(null_in, 0) < 0 || ::dup2(out_fd >= 0 ? out_fd : null_out, 1) < 0 ||
      ::dup2(err_fd >= 0 ? err_fd : null_out, 2) < 0)
    fail(errno);
  // Everything above 2 closes at exec, the report pipe included (its end tells success).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  if (search_path)
    ::execvpe(program, argv, envp);
  else
    ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

// Spawns with stdin from /dev/null, stdout/stderr to the given descriptors (or
// /dev/null for -1), every other descriptor closed, signals as a fresh process has
// them, optionally in a new process group and killed when this process dies.
Result<pid_t> spawn_raw(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& extra_env, int out_fd,
                        int err_fd, bool new_group, bool die_with_parent) {
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : extra_env)
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=')
        replaced = true;
    if (!replaced) env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : extra_env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool search_path = program.find('/') == std::string::npos;
  return SpawnThread::get().run([&]() -> Result<pid_t> {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return err(system_error_text(errno));
    UniqueFd report_read(report[0]), report_write(report[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return err(system_error_text(errno));
    if (pid == 0)
      exec_child(program.c_str(), search_path, argv.data(), envp.data(), out_fd, err_fd, new_group,
                 die_with_parent, parent, report_write.get());
    report_write.reset();
    int child_errno = 0;
    ssize_t got;
    while ((got = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
    if (got == 0) return pid;  // exec closed the pipe: the program runs
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return err(system_error_text(got == sizeof child_errno ? child_errno : EIO));
  });
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out, errp;
  std::function<void(const ChildEvent&)> on_event;
  std::thread reader;
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool reaped = false;

  void deliver_lines(std::string& buf, ChildEvent::Kind kind, bool flush) {
    std::size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf.erase(0, pos + 1);
      on_event(ChildEvent{kind, std::move(line), 0});
    }
    if (flush && !buf.empty()) {
      on_event(ChildEvent{kind, std::move(buf), 0});
      buf.clear();
    }
  }

  void run() {
    std::string bufs[2];
    bool open[2] = {out.get() >= 0, errp.get() >= 0};
    const ChildEvent::Kind kinds[2] = {ChildEvent::Kind::Stdout, ChildEvent::Kind::Stderr};
    int fds[2] = {out.get(), errp.get()};
    bool child_done = false;
    int exit_status = 0;
    // Read until the child is gone; then drain what its pipes still hold. A grandchild
    // holding the pipes open must not keep the termination from being reported.
    while (!child_done || open[0] || open[1]) {
      pollfd p[3];
      int n = 0;
      int idx[2] = {-1, -1};
      for (int i = 0; i < 2; ++i)
        if (open[i]) {
          idx[i] = n;
          p[n++] = pollfd{fds[i], POLLIN, 0};
        }
      int pid_idx = -1;
      if (!child_done) {
        pid_idx = n;
        p[n++] = pollfd{pidfd.get(), POLLIN, 0};
      }
      const int timeout = child_done ? 200 : -1;
      const int r = ::poll(p, static_cast<nfds_t>(n), timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0 && child_done) break;  // pipes held open by someone else: stop reading
      for (int i = 0; i < 2; ++i) {
        if (idx[i] < 0 || !(p[idx[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[8192];
        const ssize_t got = ::read(fds[i], chunk, sizeof chunk);
        if (got > 0) {
          bufs[i].append(chunk, static_cast<std::size_t>(got));
          deliver_lines(bufs[i], kinds[i], false);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          open[i] = false;
        }
      }
      if (pid_idx >= 0 && (p[pid_idx].revents & POLLIN)) {
        int status = 0;
        {
          // Until it is reaped the leader keeps its group id from being reused, so what
          // it left in its group can still be ended safely: nothing outlives the child.
          // signal() takes the same lock, so it never aims at a reaped id.
          std::lock_guard lock(mutex);
          ::kill(-pid, SIGKILL);
          if (::waitpid(pid, &status, 0) == pid) exit_status = status_code(status);
          reaped = true;
        }
        child_done = true;
      }
    }
    if (!child_done) {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid) exit_status = status_code(status);
      std::lock_guard lock(mutex);
      reaped = true;
    }
    for (int i = 0; i < 2; ++i) deliver_lines(bufs[i], kinds[i], true);
    on_event(ChildEvent{ChildEvent::Kind::Terminated, {}, exit_status});
    cv.notify_all();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnOptions& options,
                                                          std::function<void(const ChildEvent&)> on_event) {
  auto out = make_pipe();
  if (!out) return out.take_error();
  auto errp = make_pipe();
  if (!errp) return errp.take_error();
  auto pid =
      spawn_raw(options.program, options.args, options.env, out->write.get(), errp->write.get(), true, true);
  if (!pid) return pid.take_error();
  auto impl = std::make_unique<Impl>();
  impl->pid = *pid;
  impl->pidfd = UniqueFd(pidfd_open(*pid));
  impl->out = std::move(out->read);
  impl->errp = std::move(errp->read);
  out->write.reset();
  errp->write.reset();
  impl->on_event = std::move(on_event);
  if (impl->pidfd.get() < 0) {
    const int e = errno;
    ::kill(-*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return err(system_error_text(e));
  }
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
  (void)signal(SIGKILL);
  if (impl_->reader.joinable()) {
    if (impl_->reader.get_id() == std::this_thread::get_id())
      impl_->reader.detach();  // destroyed from its own event callback
    else
      impl_->reader.join();
  }
}

pid_t ChildProcess::pid() const { return impl_->pid; }

bool ChildProcess::exited() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reaped;
}

Status ChildProcess::signal(int sig) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->reaped) return err(system_error_text(ESRCH));
  // The leader is not reaped, so its pid (and group id) cannot have been reused.
  if (::kill(-impl_->pid, sig) != 0 && ::kill(impl_->pid, sig) != 0) return err(system_error_text(errno));
  return {};
}

bool ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->reaped; });
}

std::optional<CapturedRun> run_capture(const std::string& program, const std::vector<std::string>& args) {
  auto out = make_pipe();
  if (!out) return std::nullopt;
  auto pid = spawn_raw(program, args, {}, out->write.get(), -1, false, true);
  out->write.reset();
  if (!pid) return std::nullopt;
  CapturedRun run;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
  run.exit_status = status_code(status);
  return run;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // A folder window the user asked for may outlive us.
  auto pid = spawn_raw(program, args, {}, -1, -1, true, false);
  if (!pid) return pid.take_error();
  std::thread([p = *pid] {
    while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {}
  }).detach();
  return {};
}

void signal_pid(pid_t pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}

namespace {

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::optional<int>> lock_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(system_error_text(errno));
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
  if (rc == 0) return std::optional<int>(fd.release());
  const int e = errno;
  if (e == EWOULDBLOCK) return std::optional<int>();
  return err(system_error_text(e));
}

namespace {

constexpr int kAbstractNames = 8;

// A socket address and the name a person would be told about.
struct ShowAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  std::string shown;
  bool is_file = false;
};

// The user's runtime folder when it is what it should be: a folder of this user that no
// one else may enter. Anything else (unset, relative, a link, open to others) is not used.
std::optional<std::filesystem::path> private_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return std::filesystem::path(dir);
}

// Where a window of `folder` may listen, in the order both sides try them: a socket file
// in the private runtime folder, then abstract names (no permissions: a process of another
// user may bind one first, so there are several and the peer's user is checked).
std::vector<ShowAddress> show_addresses(const std::filesystem::path& folder) {
  // FNV-1a: a short, stable name for a path of any length.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : folder.native()) h = (h ^ c) * 1099511628211ull;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
  std::vector<ShowAddress> out;
  if (const auto runtime = private_runtime_dir()) {
    const std::string path = (*runtime / (std::string(kAppIdentifier) + ".show." + hash)).native();
    ShowAddress a;
    if (path.size() < sizeof(a.addr.sun_path)) {
      a.addr.sun_family = AF_UNIX;
      std::memcpy(a.addr.sun_path, path.data(), path.size());
      a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
      a.shown = path;
      a.is_file = true;
      out.push_back(a);
    }
  }
  for (int i = 0; i < kAbstractNames; ++i) {
    std::string name = std::string(kAppIdentifier) + "/show/" + hash;
    if (i > 0) name += "/" + std::to_string(i);
    ShowAddress a;
    a.addr.sun_family = AF_UNIX;
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    a.shown = "@" + name;
    out.push_back(a);
  }
  return out;
}

// The user of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer.uid;
}

// Connected to `a`; empty when nobody listens there.
UniqueFd connect_to(const ShowAddress& a) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.length) != 0) fd.reset();
  return fd;
}

std::string taken_message(const ShowAddress& a, uid_t uid) {
  return "Aviso: el nombre " + a.shown +
         " que Tesmira usa para traer su ventana al frente lo ocupa otro usuario (uid " +
         std::to_string(uid) + "); se usa otro.";
}

}  // namespace

ShowListener listen_for_show_requests(const std::filesystem::path& folder) {
  ShowListener out;
  for (const ShowAddress& a : show_addresses(folder)) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return out;
    // The folder's lock is held: a socket file left there is a dead window's.
    if (a.is_file) (void)::unlink(a.addr.sun_path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.length) == 0 &&
        ::listen(fd.get(), 4) == 0) {
      out.fd = fd.release();
      return out;
    }
    if (errno != EADDRINUSE) continue;
    // Only another user's process can hold this folder's name while the folder is locked.
    if (const UniqueFd held = connect_to(a))
      if (const auto uid = peer_uid(held.get()); uid && *uid != ::getuid())
        out.warnings.push_back(taken_message(a, *uid));
  }
  return out;
}

bool accept_show_request(int listen_fd) {
  const UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  // Abstract names have no permissions: anyone on the machine may connect.
  return fd && peer_uid(fd.get()) == ::getuid();
}

bool ask_to_show(const std::filesystem::path& folder, std::vector<std::string>* warnings) {
  for (const ShowAddress& a : show_addresses(folder)) {
    const UniqueFd fd = connect_to(a);
    if (!fd) continue;
    // A listener of another user is not the window: it is passed by, and said.
    const auto uid = peer_uid(fd.get());
    if (uid == ::getuid()) return true;
    if (uid && warnings) warnings->push_back(taken_message(a, *uid));
  }
  return false;
}

int take_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0 ||
      ::sigaction(SIGTERM, &sa, nullptr) != 0 || ::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
    std::fprintf(stderr, "No se pudo preparar la señal de parada: %s\n", system_error_text(errno).c_str());
    std::exit(1);
  }
  // One thread takes them, so a signal always finds a thread to run the handler; a
  // library thread that clears its own mask (the JavaScript engine has one) runs the
  // same handler.
  std::thread([stop] {
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    for (;;) ::pause();
  }).detach();
  return g_stop_pipe[0];
}

void wait_stop_signal(int fd) {
  char byte;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {}
}

}  // namespace tesmira::platform
