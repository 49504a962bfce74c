// The main window: a GTK window holding the web view that shows the embedded page from
// the custom scheme, with the page channels attached. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/desktop/page_channel.h"
#include "shell/page/page.h"

namespace tesmira::shell::desktop {

struct WindowConfig {
  // The page's files by name ("index.html", "assets/..."); their bytes must outlive the
  // window (the embedded page's do), as responses are read from them without a copy.
  std::function<std::optional<page::File>(const std::string&)> page;
  // A link the user followed to the outside (http, https, mailto, ...).
  std::function<void(const std::string& uri)> open_external;
  // Ctrl+Q.
  std::function<void()> on_quit_request;
  // The window is gone (closed by the user or destroyed).
  std::function<void()> on_destroyed;
};

class MainWindow {
 public:
  static constexpr int kWidth = 1220;
  static constexpr int kHeight = 800;
  static constexpr int kMinWidth = 920;
  static constexpr int kMinHeight = 620;

  // Creates the window and its view, visible and focused, and starts loading `uri`.
  MainWindow(WindowConfig config, PageChannel& channel, PageEvents& events, const std::string& uri);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Null once the window is destroyed.
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void destroy();
  // Shows the window and gives it the focus.
  void present();

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_quit_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self);
  static void on_window_destroy(GtkWidget*, gpointer self);

  WindowConfig config_;
  PageEvents& events_;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  gint64 last_crash_reload_us_ = 0;
};

// Follows the desktop's light or dark preference (the freedesktop settings portal) through
// GTK's prefer-dark flag, which GTK's widgets and the page's prefers-color-scheme follow.
// Without a portal, GTK's theme decides.
void follow_system_appearance();

}  // namespace tesmira::shell::desktop
