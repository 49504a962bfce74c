// The channel through which a second start brings the window forward is private: a socket
// file in the user's own runtime folder, or abstract names whose peers are checked, so a
// process of another user that takes a name first is passed by.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"
#include "support/app_process.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

// XDG_RUNTIME_DIR for the life of the object (unset when `dir` is empty).
class RuntimeDir {
 public:
  explicit RuntimeDir(const std::string& dir) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (dir.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_)
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

// A process of user 65534 that listens for `folder` with the app's own code, as another
// user's copy of the app would (only root can start one).
class Squatter {
 public:
  explicit Squatter(const fs::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      const platform::ShowListener l = platform::listen_for_show_requests(folder);
      const char ok = l.fd >= 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    fd_ = ready[0];
    char ok = 0;
    listening_ = ::read(fd_, &ok, 1) == 1 && ok == '1';
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool listening_ = false;
};

bool request_arrives(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) > 0 && platform::accept_show_request(listen_fd);
}

TEST(ShowChannel, ASecondStartReachesItsOwnWindowOnly) {
  TempDir tmp;
  const fs::path folder = tmp / "datos";
  fs::create_directories(folder);
  const fs::path private_dir = tmp / "run-private";
  const fs::path open_dir = tmp / "run-open";
  fs::create_directories(private_dir);
  fs::create_directories(open_dir);
  ::chmod(private_dir.c_str(), 0700);
  ::chmod(open_dir.c_str(), 0755);
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::string runtime_dir;
    bool squatted;
    bool socket_file;  // a socket appears in the runtime folder
  };
  const std::vector<Case> cases = {
      {"private runtime folder", private_dir, false, true},
      {"private runtime folder, abstract name squatted", private_dir, true, true},
      {"no runtime folder", "", false, false},
      {"runtime folder open to others", open_dir, false, false},
      {"no runtime folder, abstract name squatted", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.squatted && !root) {
      std::printf("skipped (needs root to start another user's process): %s\n", c.name.c_str());
      continue;
    }
    RuntimeDir runtime(c.runtime_dir);
    std::unique_ptr<Squatter> squatter;
    if (c.squatted) {
      RuntimeDir none("");
      squatter = std::make_unique<Squatter>(folder);
      ASSERT_TRUE(squatter->listening());
    }
    const platform::ShowListener window = platform::listen_for_show_requests(folder);
    ASSERT_GE(window.fd, 0);
    // The squatter is said only where the window had to pass it by.
    EXPECT_EQ(window.warnings.size(), c.squatted && !c.socket_file ? 1u : 0u);
    std::size_t sockets = 0;
    if (!c.runtime_dir.empty())
      for (const auto& e : fs::directory_iterator(c.runtime_dir)) sockets += fs::is_socket(e.status());
    EXPECT_EQ(sockets, c.socket_file ? 1u : 0u);

    std::vector<std::string> warnings;
    EXPECT_TRUE(platform::ask_to_show(folder, &warnings));
    EXPECT_TRUE(request_arrives(window.fd));
    EXPECT_EQ(warnings.size(), c.squatted && !c.socket_file ? 1u : 0u);
    ::close(window.fd);
    // Once the window has gone, nobody of this user answers.
    EXPECT_FALSE(platform::ask_to_show(folder));
  }
}

}  // namespace
}  // namespace tesmira::testing
