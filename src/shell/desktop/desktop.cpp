// The desktop shell: one GTK window with the page, the GTK main loop as the main
// executor, and the native folder dialog.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "core/dispatcher.h"
#include "platform/platform.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/folder_picker.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/main_window.h"
#include "shell/desktop/page_channel.h"
#include "shell/desktop/page_protocol.h"

namespace tesmira::shell::desktop {

namespace {

bool has_display_variable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

struct Lifecycle {
  std::unique_ptr<core::App> app;
  bool quitting = false;

  // Runs again at every trigger; the actions are harmless when repeated.
  void shutdown() {
    if (app) app->shutdown_actions();
  }
  void quit() {
    shutdown();
    if (!quitting) {
      quitting = true;
      gtk_main_quit();
    }
  }
};

gboolean on_show_request(gint fd, GIOCondition, gpointer data) {
  if (platform::accept_show_request(fd)) static_cast<MainWindow*>(data)->present();
  return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gint fd, GIOCondition, gpointer data) {
  platform::wait_stop_signal(fd);
  static_cast<Lifecycle*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool available() {
  static const bool opened = [] {
    if (!has_display_variable()) return false;
    g_set_prgname("tesmira");
    g_set_application_name("Tesmira");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // GTK took the locale from the environment for its own texts; numbers keep the C
    // form that every writer and parser of this program expects.
    std::setlocale(LC_NUMERIC, "C");
    return true;
  }();
  return opened;
}

int run(const core::Options& options, int stop_fd, const std::filesystem::path& data_folder) {
  if (!available()) core::fatal("Error crítico al construir Tesmira: no se pudo abrir la pantalla");
  ::signal(SIGPIPE, SIG_IGN);
  Lifecycle life;
  // Stop requests wait, blocked, until the loop serves them; the web engine's helpers
  // keep the block, so Ctrl+C cannot end one halfway through its start.
  g_unix_fd_add(stop_fd, G_IO_IN, on_stop_signal, &life);

  MainQueue queue;
  PageEvents events(queue);
  PageChannel channel(queue);
  MainWindow* window_ptr = nullptr;
  WindowConfig config;
  config.page = page::find;
  config.open_external = [&window_ptr](const std::string& uri) {
    GtkWindow* parent = window_ptr ? window_ptr->window() : nullptr;
    gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, nullptr);
  };
  config.on_quit_request = [&life, &window_ptr] {
    life.shutdown();
    if (window_ptr) window_ptr->destroy();
  };
  config.on_destroyed = [&life] { life.quit(); };

  // The window first: the page starts loading while the back end starts.
  MainWindow window(std::move(config), channel, events, kPageUri);
  window_ptr = &window;
  // A later start on the same data folder brings this window forward.
  const platform::ShowListener show = platform::listen_for_show_requests(data_folder);
  for (const auto& warning : show.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  if (show.fd >= 0) g_unix_fd_add(show.fd, G_IO_IN, on_show_request, &window);
  follow_system_appearance();

  GtkFolderPicker picker(
      [&queue](std::function<void()> job) {
        queue.post(std::move(job));
        return true;
      },
      [&window] { return window.window(); });
  auto started = core::start_app(options, core::ShellServices{&events, &queue, &picker});
  if (!started) core::fatal(started.error());
  life.app = std::move(started).value();
  core::Dispatcher dispatcher(*life.app, core::command_table());
  // Calls that the page made while the back end started are served now, in order.
  channel.serve(
      [&dispatcher](const std::string& command, CheckedJson args, std::function<void(core::Reply)> reply) {
        dispatcher.invoke(command, std::move(args), std::move(reply));
      });

  gtk_main();
  life.shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker tasks may still hold the state; leave without running destructors.
  std::_Exit(0);
}

std::unique_ptr<settings::FolderPicker> make_display_folder_picker() {
  if (!has_display_variable()) return nullptr;
  return std::make_unique<GtkFolderPicker>(gtk_thread_post(),
                                           [] { return static_cast<GtkWindow*>(nullptr); });
}

}  // namespace tesmira::shell::desktop
