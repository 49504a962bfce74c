#include "webview_probe.h"

#ifdef TESMIRA_HAVE_DESKTOP

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <thread>

#include "core/dispatcher.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/main_window.h"
#include "shell/desktop/page_channel.h"
#include "shell/desktop/page_protocol.h"

namespace tesmira::testing {

namespace {

using namespace tesmira::shell::desktop;

// The page of checks. It sends one call at once, then sets its title to "sent"; the probe
// starts serving only then, so that call must have waited. It ends with a link that the
// test clicks.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>prueba</title></head>
<body><p>Canal de comandos: ñandú</p>
<script>window.inlineRan = true;</script>
<script src="probe.js"></script></body></html>
)HTML";

// Served as a file of the page: the content policy allows no inline script.
constexpr std::string_view kProbeScript = R"JS((async () => {
  const T = window.__TESMIRA_DESKTOP__;
  const out = { hasBridge: !!T, charset: document.characterSet, secure: window.isSecureContext,
                origin: location.origin, literal: 'ñandú', inlineRan: window.inlineRan === true };
  try {
    out.evalRan = eval('true');
  } catch (e) {
    out.evalRan = false;
  }
  const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const events = [];
  T.onEvent((name, payload, seq) => events.push({ name, payload, seq }));
  const early = settle(T.invoke('echo', { value: { early: true } }));
  document.title = 'sent';
  out.early = await early;

  out.echo = await settle(T.invoke('echo', { value: {
    texto: 'ñandú 🦙 "comillas" \\ \u2028 <\/script>', n: 1.5, big: 4294967295, neg: -7,
    lista: [1, null, true, 'x'], anidado: { a: { b: 'c' } }, vacio: {} } }));
  out.noArgs = await settle(T.invoke('echo'));
  out.nullArgs = await settle(T.invoke('echo', null));
  out.failure = await settle(T.invoke('fail'));
  out.unknown = await settle(T.invoke('nope', {}));
  out.badType = await settle(T.invoke('typed', { key: 5 }));
  out.unserialisable = await settle(T.invoke('echo', { value: { n: 1n } }));
  out.unserialisableType = typeof out.unserialisable.error;
  out.failureType = typeof out.failure.error;
  out.inlineOnMain = await settle(T.invoke('on_main'));
  out.taskOnMain = await settle(T.invoke('on_main_task'));
  out.order = await Promise.all(Array.from({ length: 20 }, () => T.invoke('next')));

  let from = events.length;
  out.inlineEmit = await T.invoke('inline_emit').then((value) => ({ value, seen: events.slice(from) }));
  from = events.length;
  out.burst = await T.invoke('burst', { count: 200 }).then((value) => ({ value, seen: events.slice(from) }));

  // Script navigations never leave the page nor open anything outside.
  window.open('https://example.com/');
  location.href = 'file:///etc/hostname';
  await new Promise((resolve) => setTimeout(resolve, 300));
  out.stayed = location.href;
  // Last, a link that the test clicks: it opens outside, and the page stays.
  document.body.innerHTML = '<a href="https://example.com/enlace" target="_blank" rel="noreferrer">enlace</a>';
  document.body.firstChild.style.cssText = 'position:fixed;inset:0;display:block;font-size:40px';
  await T.invoke('report', { results: out });
})().catch((e) => window.__TESMIRA_DESKTOP__.invoke('report', { results: { crashed: String(e) } }));
)JS";

std::vector<core::Command> probe_commands(std::thread::id main_thread, std::atomic<bool>& reported,
                                          tesmira::Json& report) {
  using core::ArgType;
  using core::Runs;
  auto counter = std::make_shared<int>(0);
  return {
      {"echo",
       Runs::Inline,
       {{"value", ArgType::Record}},
       [](core::App&, const core::Args& a) -> Result<Json> { return a.record("value"); }},
      {"fail",
       Runs::Inline,
       {},
       [](core::App&, const core::Args&) -> Result<Json> {
         return err("No se pudo completar la prueba: ñ.");
       }},
      {"typed",
       Runs::Inline,
       {{"key", ArgType::Text}},
       [](core::App&, const core::Args& a) -> Result<Json> { return Json(a.text("key")); }},
      {"on_main",
       Runs::Inline,
       {},
       [main_thread](core::App&, const core::Args&) -> Result<Json> {
         return Json(std::this_thread::get_id() == main_thread);
       }},
      {"on_main_task",
       Runs::Task,
       {},
       [main_thread](core::App&, const core::Args&) -> Result<Json> {
         return Json(std::this_thread::get_id() == main_thread);
       }},
      {"next",
       Runs::Inline,
       {},
       [counter](core::App&, const core::Args&) -> Result<Json> { return Json((*counter)++); }},
      {"inline_emit",
       Runs::Inline,
       {},
       [](core::App& app, const core::Args&) -> Result<Json> {
         app.events().emit("aviso", Json{{"texto", "antes de la respuesta"}});
         return Json("hecho");
       }},
      {"burst",
       Runs::Task,
       {{"count", ArgType::OptNumber}},
       [](core::App& app, const core::Args& a) -> Result<Json> {
         const int count = static_cast<int>(a.opt_number("count").value_or(0));
         for (int i = 0; i < count; ++i)
           app.events().emit("prueba", Json{{"i", i}, {"texto", "ñ \u2028 </script>"}});
         return Json(count);
       }},
      {"report",
       Runs::Inline,
       {{"results", ArgType::Record}},
       [&reported, &report](core::App&, const core::Args& a) -> Result<Json> {
         report["results"] = a.record("results");
         reported = true;
         // The test clicks the link now; the probe ends once it opened outside.
         std::printf("click\n");
         std::fflush(stdout);
         return Json(nullptr);
       }},
  };
}

struct Probe {
  PageChannel* channel = nullptr;
  core::Dispatcher* dispatcher = nullptr;
  bool serving = false;
};

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (probe->serving || !title || std::string_view(title) != "sent") return;
  probe->serving = true;
  probe->channel->serve([d = probe->dispatcher](const std::string& c, CheckedJson args,
                                                std::function<void(core::Reply)> reply) {
    d->invoke(c, std::move(args), std::move(reply));
  });
}

}  // namespace

int run_webview_probe() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf("{\"error\":\"no display\"}\n");
    return 2;
  }
  std::setlocale(LC_NUMERIC, "C");
  MainQueue queue;
  PageEvents events(queue);
  PageChannel channel(queue);
  Json report = Json::object();
  report["external"] = Json::array();
  std::atomic<bool> reported{false};

  WindowConfig config;
  config.page = [](const std::string& name) -> std::optional<shell::page::File> {
    if (name == "index.html") return shell::page::File{kPage, "text/html; charset=utf-8"};
    if (name == "probe.js") return shell::page::File{kProbeScript, "text/javascript; charset=utf-8"};
    return std::nullopt;
  };
  config.open_external = [&report](const std::string& uri) {
    report["external"].push_back(uri);
    g_timeout_add(
        300,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  config.on_destroyed = [] { gtk_main_quit(); };
  MainWindow window(std::move(config), channel, events, kPageUri);

  core::App app(std::make_unique<core::AppState>(), core::ShellServices{&events, &queue, nullptr});
  core::Dispatcher dispatcher(app, probe_commands(std::this_thread::get_id(), reported, report));
  Probe probe{&channel, &dispatcher};
  g_signal_connect(window.view(), "notify::title", G_CALLBACK(on_title), &probe);
  g_timeout_add_seconds(
      90,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  if (!reported) report["error"] = "the page never reported";
  std::printf("%s\n", to_compact(report).c_str());
  std::fflush(stdout);
  // WebKit's helper processes end with this one.
  std::_Exit(reported ? 0 : 1);
}

namespace {

constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// Answers color-scheme 1 (dark), wrapped in one variant too many, as older portals do.
void portal_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer) {
  const char* ns = nullptr;
  const char* key = nullptr;
  g_variant_get(parameters, "(&s&s)", &ns, &key);
  if (std::string_view(ns) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(1))));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                             "no such setting");
}

bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// Spins the loop until `ok` holds or the time is up.
bool spin_until(const std::function<bool()>& ok, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  return true;
}

std::optional<bool> page_is_dark(WebKitWebView* view) {
  struct Answer {
    bool done = false;
    std::optional<bool> dark;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, "matchMedia('(prefers-color-scheme: dark)').matches", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        if (JSCValue* v =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          a->dark = jsc_value_to_boolean(v);
          g_object_unref(v);
        }
        a->done = true;
      },
      &answer);
  spin_until([&] { return answer.done; }, std::chrono::seconds(10));
  return answer.dark;
}

}  // namespace

int run_appearance_probe() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 3;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
  const GDBusInterfaceVTable vtable{portal_method, nullptr, nullptr, {}};
  constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!owned) return 4;
  g_variant_unref(owned);

  MainQueue queue;
  PageEvents events(queue);
  PageChannel channel(queue);
  WindowConfig config;
  config.page = [](const std::string&) -> std::optional<shell::page::File> {
    return shell::page::File{"<!doctype html><p>apariencia</p>", "text/html; charset=utf-8"};
  };
  MainWindow window(std::move(config), channel, events, kPageUri);
  follow_system_appearance();

  Json report = Json::object();
  report["darkSetting"] = spin_until(prefers_dark, std::chrono::seconds(20));
  report["darkPage"] =
      spin_until([&] { return page_is_dark(window.view()) == true; }, std::chrono::seconds(10));
  g_dbus_connection_emit_signal(
      bus, nullptr, kPath, "org.freedesktop.portal.Settings", "SettingChanged",
      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2)), nullptr);
  report["lightSetting"] = spin_until([] { return !prefers_dark(); }, std::chrono::seconds(10));
  report["lightPage"] =
      spin_until([&] { return page_is_dark(window.view()) == false; }, std::chrono::seconds(10));
  std::printf("%s\n", to_compact(report).c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace tesmira::testing

#else

namespace tesmira::testing {
int run_webview_probe() { return 2; }
int run_appearance_probe() { return 2; }
}  // namespace tesmira::testing

#endif
