#include "x_display.h"

#include "child.h"

#ifdef TESMIRA_HAVE_DESKTOP

// Before Xlib, which defines Status, None and Bool as macros.
#include "platform/platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tesmira::testing {

namespace fs = std::filesystem;

namespace {

Display* dpy(void* p) { return static_cast<Display*>(p); }

std::string text_property(Display* d, Window w, const char* name, const char* type) {
  Atom prop = XInternAtom(d, name, False);
  Atom want = XInternAtom(d, type, False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, want, &actual, &format, &count, &after, &data) ==
          Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

std::vector<std::string> atom_list(Display* d, Window w, const char* name) {
  Atom prop = XInternAtom(d, name, False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, XA_ATOM, &actual, &format, &count, &after, &data) ==
          Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* n = XGetAtomName(d, atoms[i]);
      out.emplace_back(n ? n : "");
      if (n) XFree(n);
    }
    XFree(data);
  }
  return out;
}

WindowInfo describe(Display* d, Window w) {
  WindowInfo info;
  info.id = w;
  info.title = text_property(d, w, "_NET_WM_NAME", "UTF8_STRING");
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    info.wm_class =
        std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, w, &attrs)) {
    info.width = attrs.width;
    info.height = attrs.height;
    info.viewable = attrs.map_state == IsViewable;
  }
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, w, &hints, &supplied)) {
    if (hints.flags & PMinSize) info.min_size = std::make_pair(hints.min_width, hints.min_height);
    if (hints.flags & PMaxSize) info.max_size = std::make_pair(hints.max_width, hints.max_height);
  }
  info.net_wm_state = atom_list(d, w, "_NET_WM_STATE");
  return info;
}

}  // namespace

bool XServer::installed() { return find_program("Xvfb").has_value(); }

XServer::XServer() {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::string line;
    bool ended = false;
  };
  auto shared = std::make_shared<Shared>();
  platform::SpawnOptions so;
  so.program = find_program("Xvfb").value_or("Xvfb");
  // -displayfd: the server picks a free display and writes its number once it listens.
  so.args = {"-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp", "-noreset"};
  auto child = platform::ChildProcess::spawn(so, [shared](const platform::ChildEvent& e) {
    std::lock_guard lock(shared->m);
    if (e.kind == platform::ChildEvent::Kind::Stdout && shared->line.empty()) shared->line = e.line;
    if (e.kind == platform::ChildEvent::Kind::Terminated) shared->ended = true;
    shared->cv.notify_all();
  });
  if (!child) throw std::runtime_error("Xvfb no arrancó: " + child.error());
  process_ = std::shared_ptr<platform::ChildProcess>(std::move(child).value());
  std::unique_lock lock(shared->m);
  shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !shared->line.empty() || shared->ended; });
  if (shared->line.empty()) throw std::runtime_error("Xvfb no indicó su pantalla");
  display_ = ":" + shared->line;
}

XServer::~XServer() = default;  // the child's destruction kills and reaps it

XClient::XClient(const std::string& display) {
  // Windows come and go while we look at them; Xlib's default handler would end the test
  // process on the first BadWindow.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("no se pudo abrir la pantalla " + display);
}

XClient::~XClient() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::vector<WindowInfo> XClient::windows_titled(const std::string& title) {
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<WindowInfo> out;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    WindowInfo info = describe(d, children[i]);
    if (info.viewable && info.title == title) out.push_back(std::move(info));
  }
  if (children) XFree(children);
  return out;
}

std::optional<WindowInfo> XClient::wait_window(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = windows_titled(title);
    if (found.size() == 1) return found.front();
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool XClient::has_focus(unsigned long window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy(display_), &focus, &revert);
  return focus == window;
}

void XClient::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
}

void XClient::press_keys(unsigned long window, const std::vector<std::string>& keysyms) {
  Display* d = dpy(display_);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  std::vector<KeyCode> codes;
  for (const auto& name : keysyms) codes.push_back(XKeysymToKeycode(d, XStringToKeysym(name.c_str())));
  for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
}

void XClient::click_centre(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, window, &attrs);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &x, &y, &child);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void XClient::save_screenshot(const fs::path& path) {
  Display* d = dpy(display_);
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << attrs.width << " " << attrs.height << "\n255\n";
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      const unsigned long px = XGetPixel(image, x, y);
      const char rgb[3] = {static_cast<char>((px >> 16) & 0xff), static_cast<char>((px >> 8) & 0xff),
                           static_cast<char>(px & 0xff)};
      out.write(rgb, 3);
    }
  }
  XDestroyImage(image);
}

}  // namespace tesmira::testing

#endif
