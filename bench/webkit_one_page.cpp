// What WebKitGTK itself needs for one page: a GTK window of the app's size with a web view
// set up as the app sets up its own (ephemeral context, document-viewer cache model, no
// accelerated compositing without a GPU), showing one paragraph. bench_page_window measures
// it beside the app, so that the app's figure can be read against it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "webkit_one_page");
  gtk_window_set_default_size(GTK_WINDOW(window), 1220, 800);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  std::error_code ec;
  bool render_node = false;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    render_node = render_node || it->path().filename().string().starts_with("renderD");
  if (!render_node)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view,
                            "<!doctype html><meta charset=utf-8><body style='font-family:sans-serif'>"
                            "<h1>Hola</h1><p>Una página de un párrafo.</p>",
                            "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
