// What differs between macOS and Linux, in one place: folders, child processes, the
// folder opener, the library-path variables for llama-server and the build architecture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tesmira::platform {

inline constexpr const char* kAppIdentifier = "com.tesmira.app";

// The per-user data directory: macOS ~/Library/Application Support/<id>; Linux
// $XDG_DATA_HOME/<id> or ~/.local/share/<id>. Error when no home can be found.
Result<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> home_dir();
// Folder of the running executable.
std::optional<std::filesystem::path> executable_dir();
// The application's resource folder (beside the executable in this build).
std::optional<std::filesystem::path> resource_dir();

// Program that shows a folder to the user: /usr/bin/open or xdg-open.
std::string folder_opener();
// Environment variables that carry llama-server's library folders.
std::vector<std::string> library_path_variables();
// "aarch64", "x86_64", ... as the build targets.
std::string build_architecture();
// The system and processor the app runs on, as a user agent names them: "Linux; x86_64",
// "macOS; arm64".
std::string user_agent_platform();
// Whether this build counts as a supported native build on this platform.
bool is_supported_native_build();
bool is_macos();

// Creates `dir` and every missing parent with mode 0700, so what the app keeps there is the
// user's alone. With `tighten`, an existing `dir` open to group or others becomes 0700.
// The error is the system's description.
Status make_private_dir(const std::filesystem::path& dir, bool tighten);
// Gives the regular file at `path` mode 0600, first creating it empty when `create` is set
// and it is missing. Anything else at `path` (a symlink, a folder) is left alone.
Status make_private_file(const std::filesystem::path& path, bool create);

// --- extended attributes ---------------------------------------------------------------

// Extended attributes of a file itself, never of what a link names. set_xattr fails (with the system's
// description) where the file system has none.
Status set_xattr(const std::filesystem::path& file, const std::string& name, const std::string& value);
// The value, or nullopt when the file has no such attribute or it cannot be read.
std::optional<std::string> get_xattr(const std::filesystem::path& file, const std::string& name);
void remove_xattr(const std::filesystem::path& file, const std::string& name);

// --- child processes -----------------------------------------------------------------

struct SpawnOptions {
  std::string program;
  std::vector<std::string> args;                         // without argv[0]
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited ones
};

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Terminated };
  Kind kind;
  std::string line;     // raw bytes of one line, without the line break
  int exit_status = 0;  // Terminated: exit code, or 128 + signal
};

// A child in its own process group with both output pipes read by one thread that
// delivers lines and finally the termination (after reaping). Descriptors of this
// process do not leak into the child. Destruction kills the group and waits for the
// reader, so every child is reaped.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options,
                                                     std::function<void(const ChildEvent&)> on_event);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  bool exited() const;
  // Sends sig to the whole group while the leader has not been reaped. The error is the
  // system's text.
  Status signal(int sig);
  // Blocks until the reader has delivered Terminated (or the timeout passes).
  bool wait_exit(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct CapturedRun {
  int exit_status = 0;
  std::string output;  // standard output
};

// Runs a program to its end and captures standard output; nullopt when it cannot start.
std::optional<CapturedRun> run_capture(const std::string& program, const std::vector<std::string>& args);

// Starts a program without waiting for it (it is still reaped in the background).
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Sends sig to a process id (group-wide when the id leads a group).
void signal_pid(pid_t pid, int sig);

// --- one instance per data folder -------------------------------------------------------

// An exclusive lock on the folder itself: flock on its open descriptor, so no file
// appears in it and the lock goes with a process that dies. Answers the descriptor
// (kept open, close-on-exec, for the life of the process), nullopt when another
// process holds the lock, or the system's error text.
Result<std::optional<int>> lock_folder(const std::filesystem::path& folder);
// A listening socket through which a later start asks the running window to come
// forward: a socket file in the user's runtime folder where that folder is private (0700,
// the user's own), else an abstract Unix socket named after the folder, whose peers are
// checked to be of this user on both sides. `fd` is -1 when none can be made; `warnings`
// say which names another user holds (the next one is taken then).
struct ShowListener {
  int fd = -1;
  std::vector<std::string> warnings;
};
ShowListener listen_for_show_requests(const std::filesystem::path& folder);
// Takes one request from that socket; true when it came from a process of this user.
bool accept_show_request(int listen_fd);
// Asks the window of this user that listens for `folder` to come forward; false when
// none listens. Listeners of another user met on the way are passed by, and said in
// `warnings`.
bool ask_to_show(const std::filesystem::path& folder, std::vector<std::string>* warnings = nullptr);

// --- memory ----------------------------------------------------------------------------

// Freed memory goes back to the system rather than staying with the allocator. glibc
// otherwise raises its mmap threshold to the size of each large block freed, up to 32 MiB:
// after one big request body, later buffers of a few MiB come from the threads' heaps and
// stay resident there (three such bodies left 70 MB behind); and it keeps dozens of heaps,
// one per thread that allocates. Called once at start, before any thread exists.
void release_freed_memory();

// --- folder watch ----------------------------------------------------------------------

// Calls `changed` with the folder watched, on a thread of its own, when an entry of it
// whose name `wanted` accepts is added, removed, renamed or closed after writing; events
// that come close together give one call, once `calm` has passed without another. Linux:
// inotify; macOS would use FSEvents. The folder is asked again every `recheck`: a new
// folder is watched from then on (one that does not exist, or cannot be watched, until it
// can). Ends its thread when destroyed.
class FolderWatch {
 public:
  using Folder = std::function<std::optional<std::filesystem::path>()>;
  FolderWatch(Folder folder, std::function<bool(const std::string&)> wanted,
              std::function<void(const std::filesystem::path&)> changed,
              std::chrono::milliseconds calm = std::chrono::milliseconds(300),
              std::chrono::milliseconds recheck = std::chrono::seconds(2));
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  // Asks for the folder now, and returns once the one it answers is watched (or could
  // not be): a change made after this is heard of.
  void recheck();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- stop requests ---------------------------------------------------------------------

// SIGINT and SIGTERM as a readable descriptor: a handler writes to a pipe. Both are
// blocked in the calling thread, so this is called before any thread exists: every
// thread then inherits the block, and so does every helper a library starts (the web
// engine's). A signal sent to our process group (Ctrl+C in a terminal) therefore cannot
// kill such a helper halfway through its start; the helpers end with us. Our own
// children get the block cleared (ChildProcess). Exits with a message on failure.
int take_stop_signals();
// Blocks until a stop request arrives on that descriptor.
void wait_stop_signal(int fd);

}  // namespace tesmira::platform
