// The desktop's light or dark preference, read from the freedesktop settings portal
// ("org.freedesktop.appearance" "color-scheme": 0 no preference, 1 dark, 2 light).
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "shell/desktop/main_window.h"

namespace tesmira::shell::desktop {

namespace {

constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

void apply_color_scheme(GVariant* value) {
  // Older portals wrap the value in one more variant.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const gboolean dark = g_variant_get_uint32(v) == 1;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  g_variant_unref(v);
}

void on_setting_changed(GDBusProxy*, const char*, const char* signal, GVariant* parameters, gpointer) {
  if (std::strcmp(signal, "SettingChanged") != 0 ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
    return;
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (std::strcmp(ns, kNamespace) == 0 && std::strcmp(key, kKey) == 0) apply_color_scheme(value);
  g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
  if (!reply) return;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply_color_scheme(value);
    g_variant_unref(value);
  }
  g_variant_unref(reply);
}

void on_proxy(GObject*, GAsyncResult* result, gpointer) {
  // No session bus or no portal: GTK's theme decides.
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
  if (!proxy) return;
  // The proxy lives as long as the process, to keep hearing changes.
  g_signal_connect(proxy, "g-signal", G_CALLBACK(on_setting_changed), nullptr);
  g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", kNamespace, kKey), G_DBUS_CALL_FLAGS_NONE, -1,
                    nullptr, on_read, nullptr);
}

}  // namespace

void follow_system_appearance() {
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                           "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", nullptr, on_proxy, nullptr);
}

}  // namespace tesmira::shell::desktop
