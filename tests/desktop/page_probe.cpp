#include "webview_probe.h"

#ifdef TESMIRA_HAVE_DESKTOP

#include <gtk/gtk.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/dispatcher.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/main_window.h"
#include "shell/desktop/page_channel.h"
#include "shell/desktop/page_protocol.h"
#include "shell/web/web.h"

namespace tesmira::testing {

namespace {

using namespace tesmira::shell::desktop;
using Clock = std::chrono::steady_clock;

bool spin_until(const std::function<bool()>& ok, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  return true;
}

// Runs a script in the page and answers its value as text (nullopt when it threw).
std::optional<std::string> page_text(WebKitWebView* view, const char* script) {
  struct Answer {
    bool done = false;
    std::optional<std::string> text;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          char* s = jsc_value_to_string(v);
          a->text = s;
          g_free(s);
          g_object_unref(v);
        }
        a->done = true;
      },
      &answer);
  spin_until([&] { return answer.done; }, std::chrono::seconds(10));
  return answer.text;
}

bool page_contains(WebKitWebView* view, const std::string& needle) {
  auto text = page_text(view, "document.body ? document.body.innerText : ''");
  return text && text->find(needle) != std::string::npos;
}

// Lets the web process paint what the page last drew.
void settle(std::chrono::milliseconds ms) {
  const auto until = Clock::now() + ms;
  spin_until([&] { return Clock::now() > until; }, std::chrono::seconds(10));
}

// What the view shows, as WebKit painted it.
bool save_view_png(WebKitWebView* view, const std::filesystem::path& path) {
  struct Answer {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } answer;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        a->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        a->done = true;
      },
      &answer);
  spin_until([&] { return answer.done; }, std::chrono::seconds(10));
  if (!answer.surface) return false;
  std::filesystem::create_directories(path.parent_path());
  const bool ok = cairo_surface_write_to_png(answer.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(answer.surface);
  return ok;
}

}  // namespace

int run_page_probe(int argc, char** argv) {
  // --page-probe DATA_DIR CHAT_ID TITLE SCREENSHOT_DIR
  if (argc < 6) return 2;
  const std::filesystem::path data_dir = argv[2];
  const std::string chat_id = argv[3];
  const std::string title = argv[4];
  const std::filesystem::path shots = argv[5];
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  std::setlocale(LC_NUMERIC, "C");

  MainQueue queue;
  PageEvents events(queue);
  PageChannel channel(queue);
  WindowConfig config;
  config.page = shell::web::embedded_page;
  config.on_destroyed = [] {};
  MainWindow window(std::move(config), channel, events, kPageUri);

  core::Options options;
  options.data_dir = data_dir;
  auto started = core::start_app(options, core::ShellServices{&events, &queue, nullptr});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 3;
  }
  core::Dispatcher dispatcher(**started, core::command_table());
  channel.serve([&dispatcher](const std::string& command, CheckedJson args, std::function<void(core::Reply)> reply) {
    dispatcher.invoke(command, std::move(args), std::move(reply));
  });

  Json report = Json::object();
  WebKitWebView* view = window.view();
  // Start-up's commands answered: the stored chat is listed in the sidebar.
  report["booted"] = spin_until([&] { return page_contains(view, title); }, std::chrono::seconds(60));
  report["sidebar"] = page_text(view, "String(!!document.querySelector('[aria-label=\"Barra lateral\"]'))").value_or("");
  // An event from the back end reaches the page and renames the row.
  events.emit("chat-title-updated", Json{{"chatId", chat_id}, {"title", "Renombrado por un evento"}});
  report["event"] = spin_until([&] { return page_contains(view, "Renombrado por un evento"); }, std::chrono::seconds(20));

  settle(std::chrono::milliseconds(800));
  report["lightShot"] = save_view_png(view, shots / "desktop-light.png");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  report["dark"] = spin_until([&] { return page_text(view, "String(matchMedia('(prefers-color-scheme: dark)').matches)") ==
                                           std::optional<std::string>("true"); },
                              std::chrono::seconds(10));
  settle(std::chrono::milliseconds(800));
  report["darkShot"] = save_view_png(view, shots / "desktop-dark.png");

  std::printf("%s\n", to_compact(report).c_str());
  std::fflush(stdout);
  (*started)->shutdown_actions();
  std::_Exit(0);
}

}  // namespace tesmira::testing

#endif
