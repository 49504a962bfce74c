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

// Runs BODY (statements ending in a `return` of text) with `byRole(root, role, name)` in
// scope: the elements under ROOT of that role whose accessible name is NAME (or starts with
// it, for a name ending in "…"), as a person and a screen reader find them.
std::optional<std::string> page_run(WebKitWebView* view, const std::string& body) {
  static constexpr const char* kByRole = R"JS(
const roles = {
  button: 'button, [role=button]',
  complementary: 'aside, [role=complementary]',
  dialog: 'dialog, [role=dialog]',
  heading: 'h1, h2, h3, h4, h5, h6, [role=heading]',
  region: 'section[aria-label], section[aria-labelledby], [role=region]',
  textbox: 'textarea, input:not([type]), input[type=text], input[type=url], [role=textbox]',
};
const nameOf = (el) => {
  const by = el.getAttribute('aria-labelledby');
  if (by) return by.split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join(' ').trim();
  return (el.getAttribute('aria-label') ?? el.getAttribute('placeholder') ?? el.textContent).trim();
};
const byRole = (root, role, name) => [...root.querySelectorAll(roles[role])].filter((el) => {
  if (el.closest('[aria-hidden=true]') || el.closest('[inert]')) return false;
  const n = nameOf(el);
  return name.endsWith('…') ? n.startsWith(name.slice(0, -1)) : n === name;
});
)JS";
  return page_text(view, ("(() => {" + std::string(kByRole) + body + "})()").c_str());
}

// Whether BODY (run as page_run runs it) answers "true" within LIMIT.
bool page_holds(WebKitWebView* view, const std::string& body, std::chrono::seconds limit) {
  return spin_until([&] { return page_run(view, body) == std::optional<std::string>("true"); }, limit);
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

// Saves what the view shows as SHOTS/STEM-light.png and -dark.png, the appearance it has
// first, and notes each under KEY + "LightShot" / "DarkShot" in REPORT.
void save_both_appearances(WebKitWebView* view, const std::filesystem::path& shots, const std::string& stem,
                           Json& report, const std::string& key) {
  const bool dark = page_text(view, "String(matchMedia('(prefers-color-scheme: dark)').matches)") ==
                    std::optional<std::string>("true");
  for (bool in_dark : {dark, !dark}) {
    if (in_dark != dark) set_dark(view, in_dark);
    settle(std::chrono::milliseconds(800));
    const char* scheme = in_dark ? "dark" : "light";
    report[key + (in_dark ? "DarkShot" : "LightShot")] =
        save_view_png(view, shots / (stem + "-" + scheme + ".png"));
  }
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

// The desktop shell's window showing the real page, served by the real back end on a data
// folder, wired as the app's main wires them.
class PageWindow {
 public:
  explicit PageWindow(const std::filesystem::path& data_dir)
      : events_(queue_), channel_(queue_), window_(window_config(), channel_, events_, kPageUri) {
    core::Options options;
    options.data_dir = data_dir;
    auto started = core::start_app(options, core::ShellServices{&events_, &queue_, nullptr});
    if (!started) {
      error_ = started.error();
      return;
    }
    app_ = std::move(started).value();
    dispatcher_ = std::make_unique<core::Dispatcher>(*app_, core::command_table());
    channel_.serve(
        [this](const std::string& command, CheckedJson args, std::function<void(core::Reply)> reply) {
          dispatcher_->invoke(command, std::move(args), std::move(reply));
        });
  }
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  // GTK started and the window shown; null, said on stderr, when either failed.
  static std::unique_ptr<PageWindow> open(const std::filesystem::path& data_dir) {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "GTK could not start\n");
      return nullptr;
    }
    std::setlocale(LC_NUMERIC, "C");
    auto window = std::make_unique<PageWindow>(data_dir);
    if (window->error_.empty()) return window;
    std::fprintf(stderr, "%s\n", window->error_.c_str());
    return nullptr;
  }
  WebKitWebView* view() { return window_.view(); }
  PageEvents& events() { return events_; }

  // Prints the findings and ends the process the way the app does, its server stopped.
  [[noreturn]] void finish(const Json& report) {
    std::printf("%s\n", to_compact(report).c_str());
    std::fflush(stdout);
    app_->shutdown_actions();
    std::_Exit(0);
  }

 private:
  static WindowConfig window_config() {
    WindowConfig config;
    config.page = shell::page::find;
    config.on_destroyed = [] {};
    return config;
  }

  MainQueue queue_;
  PageEvents events_;
  PageChannel channel_;
  MainWindow window_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::Dispatcher> dispatcher_;
  std::string error_;
};

// Clicks the sidebar's button NAME: a chat's row, Ajustes, ...
bool click_in_sidebar(WebKitWebView* view, const std::string& name) {
  return page_run(view,
                  "const el = byRole(document, 'complementary', 'Barra lateral')"
                  ".flatMap((bar) => byRole(bar, 'button', " +
                      to_compact(Json(name)) + "))[0]; el?.click(); return String(!!el);") ==
         std::optional<std::string>("true");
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
  const auto opened = PageWindow::open(data_dir);
  if (!opened) return 3;
  PageWindow& window = *opened;
  PageEvents& events = window.events();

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

  // A long conversation opens whole; its oldest reply, drawn from the workers' markup, has
  // its code highlighted once it comes into view.
  report["longChatOpened"] = click_in_sidebar(view, long_title);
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
  report["oldCodeHighlighted"] = page_holds(
      view,
      "return String(document.querySelector('[data-role=assistant] .hljs-keyword')?.textContent === 'fn');",
      std::chrono::seconds(20));
  settle(std::chrono::milliseconds(500));
  report["longChatDarkShot"] = save_view_png(view, shots / "desktop-long-chat-dark.png");

  // A reply with a code block and a table, opened from its row, in both appearances.
  report["codeChatOpened"] = click_in_sidebar(view, code_title);
  report["codeHighlighted"] = page_holds(view,
                                         "return String(!!document.querySelector('[data-role=assistant] "
                                         ".hljs-keyword') && !!document.querySelector('[data-role=assistant] "
                                         "table'));",
                                         std::chrono::seconds(20));
  save_both_appearances(view, shots, "desktop-chat", report, "code");

  // A question with two versions, the newest without a reply: its switcher and Reintentar,
  // in both appearances.
  report["versionsOpened"] = click_in_sidebar(view, versions_title);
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
  save_both_appearances(view, shots, "desktop-versions", report, "versions");

  // The settings' Otros equipos: its remote server part, with the button that tries it.
  report["settingsOpened"] = click_in_sidebar(view, "Ajustes");
  std::string machines;
  spin_until(
      [&] {
        machines = page_run(view,
                            "const section = byRole(document, 'dialog', 'Ajustes')"
                            ".flatMap((d) => byRole(d, 'region', 'Otros equipos'))[0];"
                            "if (!section) return '';"
                            "section.scrollIntoView({ block: 'start' });"
                            "return [['heading', 'Servidor remoto'], ['button', 'Probar conexión']]"
                            ".filter(([role, name]) => byRole(section, role, name).length === 1)"
                            ".map(([, name]) => name).join(', ');")
                       .value_or("");
        return machines == "Servidor remoto, Probar conexión";
      },
      std::chrono::seconds(20));
  report["otherMachines"] = machines;
  save_both_appearances(view, shots, "desktop-other-machines", report, "otherMachines");

  // Its machines of a split, further down.
  report["machinesShown"] = page_holds(view,
                                       "const h = byRole(document, 'heading', 'Repartir el modelo entre "
                                       "equipos')[0]; h?.scrollIntoView(); return String(!!h && "
                                       "document.body.textContent.includes('torre-salon.local:50052'));",
                                       std::chrono::seconds(20));
  save_both_appearances(view, shots, "desktop-machines", report, "machines");

  window.finish(report);
}

int run_turn_probe(int argc, char** argv) {
  // --turn-probe DATA_DIR CHAT_TITLE OTHER_CHAT_TITLE SCREENSHOT_DIR
  if (argc < 6) return 2;
  const std::filesystem::path data_dir = argv[2];
  const std::string title = argv[3];
  const std::string other_title = argv[4];
  const std::filesystem::path shots = argv[5];
  const auto opened = PageWindow::open(data_dir);
  if (!opened) return 3;
  PageWindow& window = *opened;
  WebKitWebView* view = window.view();
  Json report = Json::object();
  report["booted"] = spin_until([&] { return page_contains(view, title); }, std::chrono::seconds(60));

  // The composer takes a question once the chat's model is chosen: its own, listed.
  report["opened"] = click_in_sidebar(view, title);
  const std::string composer = "byRole(document, 'textbox', 'Escribe un mensaje para…')[0]";
  report["composerReady"] = page_holds(
      view, "const box = " + composer + "; return String(!!box && !box.disabled);", std::chrono::seconds(20));
  page_run(view, "const box = " + composer +
                     ";"
                     "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, "
                     "'Once upon a time');"
                     "box.dispatchEvent(new Event('input', { bubbles: true })); return '';");
  report["sent"] = page_holds(view,
                              "const send = byRole(document, 'button', 'Enviar mensaje (Intro)')[0];"
                              "if (!send || send.disabled) return 'false'; send.click(); return 'true';",
                              std::chrono::seconds(10));

  // The window's back end starts this build's llama-server and the model answers; the
  // figure then tells how much of the context the turn took.
  const auto figure_after = [&](std::chrono::seconds limit) {
    std::string text;
    spin_until(
        [&] {
          text = page_run(view,
                          "const reply = document.querySelector('[data-role=assistant] .markdown');"
                          "const use = document.querySelector('[data-testid=context-use]');"
                          "return reply && reply.textContent.trim() && use ? use.textContent : '';")
                     .value_or("");
          return !text.empty();
        },
        limit);
    return text;
  };
  report["afterTurn"] = figure_after(std::chrono::seconds(180));

  // Opened again from the sidebar, the stored turn is counted by the model that runs.
  report["otherOpened"] = click_in_sidebar(view, other_title);
  report["otherHasNoFigure"] = page_holds(view,
                                          "return String(!document.querySelector('[data-role]') && "
                                          "!document.querySelector('[data-testid=context-use]'));",
                                          std::chrono::seconds(20));
  report["reopened"] = click_in_sidebar(view, title);
  report["afterOpening"] = figure_after(std::chrono::seconds(30));

  save_both_appearances(view, shots, "desktop-context", report, "context");

  window.finish(report);
}

}  // namespace tesmira::testing

#else

namespace tesmira::testing {
int run_page_probe(int, char**) { return 2; }
int run_turn_probe(int, char**) { return 2; }
}  // namespace tesmira::testing

#endif
