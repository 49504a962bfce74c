#include "shell/desktop/main_window.h"

#include <gdk/gdkkeysyms.h>

#include <filesystem>
#include <system_error>

#include "shell/desktop/page_protocol.h"

namespace tesmira::shell::desktop {

namespace {

constexpr const char* kTitle = "Tesmira";
// A page that keeps crashing is not reloaded in a loop.
constexpr gint64 kCrashReloadGapUs = 5 * G_USEC_PER_SEC;

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No encontrado");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The same content policy as browser mode, as a response header (a meta tag cannot carry
// frame-ancestors). With headers of its own, WebKit reads the type from them alone.
void set_page_headers(WebKitURISchemeResponse* response, const std::string& content_type) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  const std::string policy(page::kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Takes ownership of the headers.
  webkit_uri_scheme_response_set_http_headers(response, headers);
}

// Without a GPU render node, GL is Mesa's software rasteriser: accelerated compositing
// then keeps every layer's tiles as textures in the web process's own memory (about
// 150 MB more for this page) and draws nothing faster than the CPU path does.
bool has_gpu_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace

MainWindow::MainWindow(WindowConfig config, PageChannel& channel, PageEvents& events, const std::string& uri)
    : config_(std::move(config)), events_(events) {
  // Ephemeral: the page keeps nothing, so the web engine writes nothing to disk.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, kScheme, &MainWindow::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // A secure context, so that the page may use the clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  channel.install(content);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!has_gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&MainWindow::on_web_process_terminated), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, kTitle);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_decorated(window_, TRUE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(&MainWindow::on_quit_accel), this, nullptr));
  gtk_window_add_accel_group(window_, accels);
  g_object_unref(accels);
  g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_window_destroy), this);

  events_.attach(view_);
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_window_present(window_);
}

MainWindow::~MainWindow() {
  destroy();
  g_object_unref(context_);
}

void MainWindow::destroy() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::present() {
  if (window_) gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

void MainWindow::on_window_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->events_.detach();
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->config_.on_destroyed) w->config_.on_destroyed();
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (classify_navigation(webkit_uri_scheme_request_get_uri(request)) != Navigation::Page) {
    finish_not_found(request);
    return;
  }
  auto file = w->config_.page(page_file_name(webkit_uri_scheme_request_get_path(request)));
  if (!file) {
    finish_not_found(request);
    return;
  }
  // The page's files live as long as the program: the stream reads them in place.
  GBytes* bytes = g_bytes_new_static(file->bytes.data(), file->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  set_page_headers(response, file->content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<MainWindow*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const Navigation where = classify_navigation(uri);
  if (where == Navigation::Page && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Only a link the user followed leaves the app; a script cannot open anything.
  if (where == Navigation::External && webkit_navigation_action_is_user_gesture(action) &&
      w->config_.open_external)
    w->config_.open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // A crashed page would leave a blank window; the page reloads its state by itself.
  const gint64 now = g_get_monotonic_time();
  if (w->last_crash_reload_us_ != 0 && now - w->last_crash_reload_us_ < kCrashReloadGapUs) return;
  w->last_crash_reload_us_ = now;
  webkit_web_view_reload(view);
}

gboolean MainWindow::on_quit_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (w->config_.on_quit_request) w->config_.on_quit_request();
  return TRUE;
}

}  // namespace tesmira::shell::desktop
