// The desktop window from outside, on a private Xvfb: time from starting tesmira to the
// sidebar's first chat row being drawn (read back from the X server until its pixels
// appear), and the proportional set size of tesmira and its WebKit processes after start-up,
// by kind of mapping, in a run of its own with no setting of the bench's; then the same for
// WebKitGTK alone with one paragraph (webkit_one_page, built beside this program).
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
#include <functional>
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
  const pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24",
                           "-nolisten", "tcp", "-noreset"},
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

// What a mapping is, for the breakdown: the GL stack that WebKit's EGL display loads
// (Mesa, and LLVM behind its software rasteriser), WebKit's own code, the rest of the
// libraries, the heaps (JavaScript, DOM, malloc) and the shared window buffers.
std::string mapping_group(const std::string& path, const std::string& exe) {
  if (path.empty() || path == "[heap]") return "heap and anonymous memory";
  if (path.rfind("[stack", 0) == 0) return "stacks";
  if (path[0] == '[') return "kernel mappings";
  if (path.rfind("/memfd:", 0) == 0 || path.rfind("/dev/shm/", 0) == 0 || path.rfind("/SYSV", 0) == 0)
    return "shared memory (window buffers)";
  if (path == exe) return "the program itself";
  const std::string base = fs::path(path.substr(0, path.find(' '))).filename();
  if (base.find(".so") == std::string::npos) return "other files (fonts, caches, ICU data)";
  for (const char* gl : {"libLLVM", "_dri.so", "libgallium", "libGL", "libEGL", "libglapi", "libgbm",
                         "libdrm", "libz3", "libelf", "libsensors", "libxcb-glx", "libxcb-dri", "libvulkan"})
    if (base.find(gl) != std::string::npos) return "GL (Mesa, LLVM)";
  if (base.rfind("libwebkit2gtk", 0) == 0 || base.rfind("libjavascriptcoregtk", 0) == 0)
    return "WebKit and JavaScriptCore code";
  if (base.rfind("libflite", 0) == 0) return "speech synthesis voices (flite)";
  if (base.rfind("libicu", 0) == 0) return "ICU";
  return "other libraries";
}

struct ProcessPss {
  std::string name;
  double pss_mb = 0;
  double private_mb = 0;                               // memory that only this process holds
  std::vector<std::pair<std::string, double>> groups;  // PSS by mapping group, largest first
};

std::optional<ProcessPss> pss_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessPss r;
  std::ifstream comm(dir + "/comm");
  std::getline(comm, r.name);
  std::error_code ec;
  const std::string exe = fs::read_symlink(dir + "/exe", ec).string();
  std::ifstream smaps(dir + "/smaps");
  if (!smaps) return std::nullopt;
  std::vector<std::pair<std::string, double>> groups;
  std::string group;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    int path_at = -1;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &path_at) == 2 && path_at > 0) {
      group = mapping_group(line.substr(static_cast<std::size_t>(path_at)), exe);
      continue;
    }
    const auto kb = [&line](const char* key) {
      return line.rfind(key, 0) == 0 ? std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0 : 0.0;
    };
    if (const double mb = kb("Pss:"); mb > 0) {
      r.pss_mb += mb;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
      if (it == groups.end())
        groups.emplace_back(group, mb);
      else
        it->second += mb;
    }
    r.private_mb += kb("Private_Clean:") + kb("Private_Dirty:");
  }
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  r.groups = std::move(groups);
  return r;
}

std::vector<ProcessPss> pss_of_tree(pid_t root) {
  std::vector<ProcessPss> out;
  for (pid_t pid : descendants(root)) {
    auto p = pss_of(pid);
    if (p && p->name.find("llama") == std::string::npos) out.push_back(std::move(*p));
  }
  return out;
}

void print_pss(const char* what, const std::vector<ProcessPss>& pss, const char* note) {
  double total = 0, total_private = 0;
  for (const auto& p : pss) total += p.pss_mb, total_private += p.private_mb;
  std::printf("%s: %.1f MB total (held by these processes alone: %.1f MB)%s\n", what, total, total_private,
              note);
  for (const auto& p : pss) {
    std::printf("  %-20s %7.1f MB (alone %.1f MB)\n", p.name.c_str(), p.pss_mb, p.private_mb);
    for (const auto& [group, mb] : p.groups)
      if (mb >= 0.5) std::printf("      %-40s %6.1f MB\n", group.c_str(), mb);
  }
}

// A window may go away between finding it and reading it (GTK's windows come and go while
// the app starts and stops); Xlib's default handler would end the bench for that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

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
  XSetErrorHandler(ignore_x_error);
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

  const std::vector<std::string> env{"DISPLAY=" + display,
                                     "GDK_BACKEND=x11",
                                     "WAYLAND_DISPLAY=",
                                     "HOME=" + home,
                                     "XDG_CACHE_HOME=" + home + "/.cache",
                                     "NO_AT_BRIDGE=1",
                                     "GTK_THEME=Adwaita"};
  // Starts tesmira and waits until the layout shows its chats; `measure` runs while it is up.
  const auto start_to_drawn = [&](const std::vector<std::string>& extra_env,
                                  const std::function<void(pid_t)>& measure) -> std::optional<double> {
    std::vector<std::string> all = env;
    all.insert(all.end(), extra_env.begin(), extra_env.end());
    const auto t0 = Clock::now();
    const pid_t app = spawn({tesmira, "--data-dir", data}, all);
    std::optional<double> ms;
    while (Clock::now() - t0 < 30s) {
      std::vector<Window> windows;
      find_windows(d, DefaultRootWindow(d), "Tesmira", windows);
      if (std::any_of(windows.begin(), windows.end(), [&](Window w) { return first_row_drawn(d, w); })) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    if (measure) measure(app);
    stop(app);
    return ms;
  };

  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    // Without a GPU the view paints into the window itself, where the X server can read
    // it back; the app chooses so itself where the machine has no GPU.
    if (auto ms = start_to_drawn({"WEBKIT_DISABLE_COMPOSITING_MODE=1"}, nullptr))
      times.push_back(*ms);
    else
      std::fprintf(stderr, "run %d: the layout never showed its chats\n", run + 1);
  }
  // Memory as the app runs by itself, with no setting of the bench's.
  std::vector<ProcessPss> pss;
  const auto drawn = start_to_drawn({}, [&pss](pid_t app) {
    std::this_thread::sleep_for(2s);  // settled after start-up
    pss = pss_of_tree(app);
  });
  // The same measure for WebKitGTK alone with one paragraph, the part no page can remove.
  std::vector<ProcessPss> one_page;
  std::error_code ec;
  const fs::path one_page_program = fs::read_symlink("/proc/self/exe", ec).parent_path() / "webkit_one_page";
  if (fs::exists(one_page_program)) {
    const pid_t pid = spawn({one_page_program.string()}, env);
    const auto t0 = Clock::now();
    bool shown = false;
    while (!shown && Clock::now() - t0 < 30s) {
      std::vector<Window> windows;
      find_windows(d, DefaultRootWindow(d), "webkit_one_page", windows);
      for (Window w : windows) {
        XWindowAttributes attrs{};
        shown = shown || (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable);
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(3s);  // one paragraph: drawn and settled well within this
    if (shown) one_page = pss_of_tree(pid);
    stop(pid);
  }
  XCloseDisplay(d);
  stop(xvfb);

  std::printf("desktop window, process start to layout drawn with its chats: median %.0f ms over %zu runs (",
              median(times), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) std::printf("%s%.0f", i ? ", " : "", times[i]);
  std::printf(")\n");
  print_pss("desktop window, PSS after start-up", pss, drawn ? "" : " [the layout was not seen drawn]");
  if (!one_page.empty())
    print_pss("WebKitGTK alone, one window with one paragraph (for comparison)", one_page, "");
  return times.empty() ? 1 : 0;
}
