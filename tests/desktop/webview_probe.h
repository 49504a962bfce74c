// The page channels inside a real web view: a child process (this test binary run with
// --webview-probe) shows a page of checks in the desktop shell's window, serves it with
// the real dispatcher over a small command table, and prints one JSON line with what the
// page saw.
#pragma once

namespace tesmira::testing {

inline constexpr const char* kProbeFlag = "--webview-probe";
int run_webview_probe();

// The window under a stand-in desktop portal on the session bus that the test provides:
// the portal answers "dark", then announces "light"; prints whether GTK and the page
// followed each.
inline constexpr const char* kAppearanceProbeFlag = "--appearance-probe";
int run_appearance_probe();

// The real embedded page in the desktop window over the real back end on DATA_DIR:
//   --page-probe DATA_DIR CHAT_ID TITLE SCREENSHOT_DIR CODE_CHAT_TITLE LONG_CHAT_TITLE
//                VERSIONS_CHAT_TITLE
// waits until the page lists the chat TITLE, emits a chat-title-updated event for CHAT_ID,
// saves the window in light and dark appearance, asks the page's two workers for an answer,
// opens the long chat, the chat with code and a table and the chat with two versions of a
// question, opens the settings at Otros equipos, its remote server and its machines of a
// split, saves each in both appearances, and prints one JSON line of findings.
inline constexpr const char* kPageProbeFlag = "--page-probe";
int run_page_probe(int argc, char** argv);

// A turn of the test model in the window: --turn-probe DATA_DIR CHAT_TITLE OTHER_CHAT_TITLE
// SCREENSHOT_DIR opens CHAT_TITLE (a chat of the test model), asks through the composer,
// waits for the reply and the context figure, opens OTHER_CHAT_TITLE and CHAT_TITLE again,
// saves it in both appearances, and prints one JSON line of findings. The engine finds
// llama-server beside this binary, as the app's finds it beside tesmira.
inline constexpr const char* kTurnProbeFlag = "--turn-probe";
int run_turn_probe(int argc, char** argv);

}  // namespace tesmira::testing
