#include <cstdio>
#include <cstdlib>

#include "shell/shell.h"

namespace tesmira::shell {

#ifndef TESMIRA_HAVE_DESKTOP
namespace desktop {
bool available() { return false; }
int run(const core::Options&) { return 1; }
std::unique_ptr<settings::FolderPicker> make_display_folder_picker() { return nullptr; }
}  // namespace desktop
#endif

int run(int argc, char** argv) {
  auto options = core::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  if (options->help || options->version) {
    std::fputs((options->help ? core::help_text() : core::version_text()).c_str(), stdout);
    return 0;
  }
  if (!options->serve && desktop::available()) return desktop::run(*options);
  return web::serve(*options, desktop::make_display_folder_picker());
}

}  // namespace tesmira::shell
