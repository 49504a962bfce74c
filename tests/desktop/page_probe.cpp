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
#include "shell/page/page.h"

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
        if (JSCValue* v =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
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

// Turns the GTK theme dark or light and waits until the page's media query follows.
bool set_dark(WebKitWebView* view, bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  const std::optional<std::string> want(dark ? "true" : "false");
  return spin_until(
      [&] { return page_text(view, "String(matchMedia('(prefers-color-scheme: dark)').matches)") == want; },
      std::chrono::seconds(10));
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

// The page's file whose name starts with PREFIX ("assets/highlight.worker-"), or "".
std::string page_file(std::string_view prefix) {
  for (const auto& f : shell::page::embedded_files())
    if (f.name.starts_with(prefix)) return std::string(f.name);
  return {};
}

// Starts the worker FILE as the page starts its workers, posts it REQUEST (a JSON object)
// and answers its first reply as JSON text, or what went wrong ("error ...", "refused ...").
std::string worker_answer(WebKitWebView* view, const std::string& file, const std::string& request) {
  const std::string start =
      "(() => { window.__workerAnswer = ''; const refused = (e) => { window.__workerAnswer = 'refused ' + "
      "e.violatedDirective + ' ' + e.blockedURI; }; document.addEventListener('securitypolicyviolation', "
      "refused); "
      "try { const w = new Worker(new URL('" +
      file +
      "', location.href), { type: 'module' }); "
      "w.onmessage = (e) => { window.__workerAnswer = JSON.stringify(e.data); w.terminate(); }; "
      "w.onerror = (e) => { window.__workerAnswer = 'error ' + (e.message || 'loading'); }; "
      "w.postMessage(" +
      request + "); } catch (e) { window.__workerAnswer = 'error ' + e; } return 'started'; })()";
  if (page_text(view, start.c_str()) != std::optional<std::string>("started")) return "not started";
  std::string answer;
  spin_until(
      [&] {
        answer = page_text(view, "window.__workerAnswer").value_or("");
        return !answer.empty();
      },
      std::chrono::seconds(20));
  return answer;
}

}  // namespace

int run_page_probe(int argc, char** argv) {
  // --page-probe DATA_DIR CHAT_ID TITLE SCREENSHOT_DIR CODE_CHAT_TITLE LONG_CHAT_TITLE VERSIONS_CHAT_TITLE
  if (argc < 9) return 2;
  const std::filesystem::path data_dir = argv[2];
  const std::string chat_id = argv[3];
  const std::string title = argv[4];
  const std::filesystem::path shots = argv[5];
  const std::string code_title = argv[6];
  const std::string long_title = argv[7];
  const std::string versions_title = argv[8];
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  std::setlocale(LC_NUMERIC, "C");

  MainQueue queue;
  PageEvents events(queue);
  PageChannel channel(queue);
  WindowConfig config;
  config.page = shell::page::find;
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
  channel.serve(
      [&dispatcher](const std::string& command, CheckedJson args, std::function<void(core::Reply)> reply) {
        dispatcher.invoke(command, std::move(args), std::move(reply));
      });

  Json report = Json::object();
  WebKitWebView* view = window.view();
  // Start-up's commands answered: the stored chat is listed in the sidebar.
  report["booted"] = spin_until([&] { return page_contains(view, title); }, std::chrono::seconds(60));
  report["sidebar"] =
      page_text(view, "String(!!document.querySelector('[aria-label=\"Barra lateral\"]'))").value_or("");
  // An event from the back end reaches the page and renames the row.
  events.emit("chat-title-updated", Json{{"chatId", chat_id}, {"title", "Renombrado por un evento"}});
  report["event"] =
      spin_until([&] { return page_contains(view, "Renombrado por un evento"); }, std::chrono::seconds(20));

  settle(std::chrono::milliseconds(800));
  report["lightShot"] = save_view_png(view, shots / "desktop-light.png");
  report["dark"] = set_dark(view, true);
  settle(std::chrono::milliseconds(800));
  report["darkShot"] = save_view_png(view, shots / "desktop-dark.png");

  // The workers that highlight code and parse long conversations load under the page's
  // content policy from the page's own scheme, and answer.
  const std::string highlighted = worker_answer(view, page_file("assets/highlight.worker-"),
                                                R"({"id":7,"code":"const a = 1;","language":"javascript"})");
  report["highlightWorker"] = highlighted.find("hljs-keyword") != std::string::npos ? "ok" : highlighted;
  const std::string rendered =
      worker_answer(view, page_file("assets/markdown.worker-"),
                    R"({"id":8,"messages":[{"role":"assistant","content":"**a**","tokensPerSec":null}]})");
  report["markdownWorker"] = rendered.find("<strong>a</strong>") != std::string::npos ? "ok" : rendered;

  // A chat opened from its row in the sidebar.
  const auto open_chat = [&](const std::string& chat_title) {
    const std::string click =
        "(() => { const el = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
        to_compact(Json(chat_title)) + "); el?.click(); return String(!!el); })()";
    return page_text(view, click.c_str()) == std::optional<std::string>("true");
  };

  // A long conversation opens whole; its oldest reply, drawn from the workers' markup, has
  // its code highlighted once it comes into view.
  report["longChatOpened"] = open_chat(long_title);
  std::string whole;
  spin_until(
      [&] {
        whole =
            page_text(
                view,
                "document.querySelectorAll('[data-role]').length + ' ' + "
                "String(!!document.querySelector('[data-role=assistant]')?.closest('[data-markup-from]'))")
                .value_or("");
        return whole == "80 true";
      },
      std::chrono::seconds(20));
  report["longChatWhole"] = whole;
  page_text(view, "document.querySelector('[data-role]').scrollIntoView(), 'ok'");
  report["oldCodeHighlighted"] = spin_until(
      [&] {
        return page_text(view,
                         "String(document.querySelector('[data-role=assistant] .hljs-keyword')?.textContent "
                         "=== 'fn')") == std::optional<std::string>("true");
      },
      std::chrono::seconds(20));
  settle(std::chrono::milliseconds(500));
  report["longChatDarkShot"] = save_view_png(view, shots / "desktop-long-chat-dark.png");

  // A reply with a code block and a table, opened from its row, in both appearances.
  report["codeChatOpened"] = open_chat(code_title);
  report["codeHighlighted"] = spin_until(
      [&] {
        return page_text(view,
                         "String(!!document.querySelector('[data-role=assistant] .hljs-keyword') && "
                         "!!document.querySelector('[data-role=assistant] table'))") ==
               std::optional<std::string>("true");
      },
      std::chrono::seconds(20));
  settle(std::chrono::milliseconds(800));
  report["codeDarkShot"] = save_view_png(view, shots / "desktop-chat-dark.png");
  set_dark(view, false);
  settle(std::chrono::milliseconds(800));
  report["codeLightShot"] = save_view_png(view, shots / "desktop-chat-light.png");

  // A question with two versions, the newest without a reply: its switcher and Reintentar,
  // in both appearances.
  report["versionsOpened"] = open_chat(versions_title);
  std::string shown;
  spin_until(
      [&] {
        shown = page_text(view,
                          "(() => { const u = document.querySelector('[data-role=user]'); return u ? "
                          "u.querySelector('[data-versions] > span')?.textContent + ' ' + "
                          "u.querySelector('[data-action=retry]')?.textContent : ''; })()")
                    .value_or("");
        return shown == "2 / 2 Reintentar";
      },
      std::chrono::seconds(20));
  report["versionsShown"] = shown;
  settle(std::chrono::milliseconds(800));
  report["versionsLightShot"] = save_view_png(view, shots / "desktop-versions-light.png");
  set_dark(view, true);
  settle(std::chrono::milliseconds(800));
  report["versionsDarkShot"] = save_view_png(view, shots / "desktop-versions-dark.png");

  // The settings window at its machines of a split, in both appearances.
  page_text(
      view,
      "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Ajustes')?.click(), "
      "'ok'");
  report["machinesShown"] = spin_until(
      [&] {
        return page_text(
                   view,
                   "(() => { const h = [...document.querySelectorAll('h4')].find((e) => "
                   "e.textContent.trim() === 'Repartir el modelo entre equipos'); h?.scrollIntoView(); "
                   "return "
                   "String(!!h && document.body.textContent.includes('torre-salon.local:50052')); })()") ==
               std::optional<std::string>("true");
      },
      std::chrono::seconds(20));
  settle(std::chrono::milliseconds(800));
  report["machinesDarkShot"] = save_view_png(view, shots / "desktop-machines-dark.png");
  set_dark(view, false);
  settle(std::chrono::milliseconds(800));
  report["machinesLightShot"] = save_view_png(view, shots / "desktop-machines-light.png");

  std::printf("%s\n", to_compact(report).c_str());
  std::fflush(stdout);
  (*started)->shutdown_actions();
  std::_Exit(0);
}

}  // namespace tesmira::testing

#endif
