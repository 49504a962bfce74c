#include <cstdio>
#include <cstdlib>

#include "core/app.h"
#include "platform/platform.h"
#include "shell/desktop/desktop.h"
#include "shell/web/web.h"

// The process: picks the shell and runs it.
using namespace tesmira;
using namespace tesmira::shell;

#ifndef TESMIRA_HAVE_DESKTOP
namespace tesmira::shell::desktop {
bool available() { return false; }
int run(const core::Options&, int, const std::filesystem::path&) { return 1; }
std::unique_ptr<settings::FolderPicker> make_display_folder_picker() { return nullptr; }
}  // namespace tesmira::shell::desktop
#endif

int main(int argc, char** argv) {
  // First, while this is the only thread.
  const int stop_fd = platform::take_stop_signals();
  platform::release_freed_memory();
  auto options = core::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  if (options->help || options->version) {
    std::fputs((options->help ? core::help_text() : core::version_text()).c_str(), stdout);
    return 0;
  }
  auto folder = core::open_data_folder(*options);
  if (!folder) core::fatal(folder.error());
  const bool window = !options->serve && desktop::available();
  if (folder->in_use) {
    // The person wanted the app: the window that has it comes forward.
    if (window) {
      std::vector<std::string> warnings;
      platform::ask_to_show(folder->path, &warnings);
      for (const auto& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    }
    core::fatal(core::folder_in_use_message(folder->path));
  }
  if (window) return desktop::run(*options, stop_fd, folder->path);
  return web::serve(*options, stop_fd, desktop::make_display_folder_picker());
}
