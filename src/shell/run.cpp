#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "shell/shell.h"

namespace tesmira::shell {

#ifndef TESMIRA_HAVE_DESKTOP
namespace desktop {
bool available() { return false; }
int run(const core::Options&, int) { return 1; }
std::unique_ptr<settings::FolderPicker> make_display_folder_picker() { return nullptr; }
}  // namespace desktop
#endif

int run(int argc, char** argv) {
  // First, while this is the only thread.
  const int stop_fd = platform::take_stop_signals();
  auto options = core::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  if (options->help || options->version) {
    std::fputs((options->help ? core::help_text() : core::version_text()).c_str(), stdout);
    return 0;
  }
  if (!options->serve && desktop::available()) return desktop::run(*options, stop_fd);
  return web::serve(*options, stop_fd, desktop::make_display_folder_picker());
}

}  // namespace tesmira::shell
