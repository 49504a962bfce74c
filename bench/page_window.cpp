// The desktop window from outside, on a private Xvfb: time from starting tesmira to the
// sidebar's first chat row being drawn (read back from the X server until its pixels
// appear), and the proportional set size of tesmira and its WebKit processes afterwards.
//
//   bench_page_window TESMIRA DATA_DIR HOME [RUNS]
//
// DATA_DIR must hold chats and HOME/Modelos a model, so the main layout shows (bench/page.mjs
// prepares both).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  if (!std::getenv("BENCH_VERBOSE")) dup2(null, 2);
  if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Xvfb picks a free display and writes its number to the pipe.
std::pair<pid_t, std::string> start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten",
                           "tcp", "-noreset"},
                          {}, fds[1]);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  return {pid, ":" + number};
}

// Every window with this name (GTK names its hidden leader window too).
void find_windows(Display* d, Window w, const char* title, std::vector<Window>& out) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    if (std::strcmp(name, title) == 0) out.push_back(w);
    XFree(name);
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) find_windows(d, children[i], title, out);
  if (children) XFree(children);
}

// The first row of the sidebar's chat list: dark text (light appearance) on the sidebar.
bool first_row_drawn(Display* d, Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable || attrs.width < 300) return false;
  XImage* image = XGetImage(d, w, 40, 236, 180, 22, AllPlanes, ZPixmap);
  if (!image) return false;
  int dark = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const unsigned long px = XGetPixel(image, x, y);
      const int lum = (((px >> 16) & 0xff) * 3 + ((px >> 8) & 0xff) * 6 + (px & 0xff)) / 10;
      if (lum < 110) ++dark;
    }
  XDestroyImage(image);
  return dark > 40;
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      int ppid;
      if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == out[i])
        out.push_back(std::stoi(name));
    }
  }
  return out;
}

struct Pss {
  double total_mb = 0;
  std::vector<std::pair<std::string, double>> parts;
};

Pss pss_of_tree(pid_t root) {
  Pss r;
  for (pid_t pid : descendants(root)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.find("llama") != std::string::npos) continue;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(smaps, line);) {
      if (line.rfind("Pss:", 0) == 0) {
        const double mb = std::strtod(line.c_str() + 4, nullptr) / 1024.0;
        r.total_mb += mb;
        r.parts.emplace_back(name, mb);
      }
    }
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_page_window TESMIRA DATA_DIR HOME [RUNS]\n");
    return 2;
  }
  const std::string tesmira = argv[1], data = argv[2], home = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  signal(SIGPIPE, SIG_IGN);
  auto [xvfb, display] = start_xvfb();
  Display* d = nullptr;
  for (int i = 0; i < 100 && !d; ++i) {
    d = XOpenDisplay(display.c_str());
    if (!d) std::this_thread::sleep_for(50ms);
  }
  if (!d) {
    std::fprintf(stderr, "cannot open %s\n", display.c_str());
    stop(xvfb);
    return 1;
  }

  std::vector<double> times;
  Pss last;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    const pid_t app = spawn({tesmira, "--data-dir", data},
                            {"DISPLAY=" + display, "GDK_BACKEND=x11", "WAYLAND_DISPLAY=", "HOME=" + home,
                             "XDG_CACHE_HOME=" + home + "/.cache", "NO_AT_BRIDGE=1", "GTK_THEME=Adwaita",
                             // Without a GPU the view paints into the window itself, where the X
                             // server can read it back.
                             "WEBKIT_DISABLE_COMPOSITING_MODE=1"});
    std::optional<double> ms;
    bool seen_window = false;
    while (Clock::now() - t0 < 30s) {
      std::vector<Window> windows;
      find_windows(d, DefaultRootWindow(d), "Tesmira", windows);
      seen_window = seen_window || !windows.empty();
      if (std::any_of(windows.begin(), windows.end(), [&](Window w) { return first_row_drawn(d, w); })) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    if (!ms) {
      std::fprintf(stderr, "run %d: the layout never showed its chats (window %s)\n", run + 1,
                   seen_window ? "shown" : "never shown");
    } else {
      times.push_back(*ms);
      if (run == runs - 1) {
        std::this_thread::sleep_for(2s);  // settled after start-up
        last = pss_of_tree(app);
      }
    }
    stop(app);
  }
  XCloseDisplay(d);
  stop(xvfb);

  std::printf("desktop window, process start to layout drawn with its chats: median %.0f ms over %zu runs (",
              median(times), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) std::printf("%s%.0f", i ? ", " : "", times[i]);
  std::printf(")\n");
  std::printf("desktop window, PSS after start-up: %.1f MB total\n", last.total_mb);
  for (const auto& [name, mb] : last.parts) std::printf("  %-20s %7.1f MB\n", name.c_str(), mb);
  return times.empty() ? 1 : 0;
}
