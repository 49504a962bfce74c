// The shells that drive the core: the desktop window and browser mode.
#pragma once

#include <memory>

#include "core/app.h"
#include "settings/settings.h"

namespace tesmira::shell {

// The process entry point's whole body: picks the shell and runs it.
int run(int argc, char** argv);

namespace web {
// Browser mode: serves the page and the command channel on 127.0.0.1 until a stop
// request arrives on `stop_fd` (platform::take_stop_signals); answers the process's exit
// status. Without `picker` (no display) the folder picker goes away without reporting.
int serve(const core::Options& options, int stop_fd,
          std::unique_ptr<settings::FolderPicker> picker = nullptr);
}  // namespace web

namespace desktop {
// Whether a desktop window can be opened (a build with GTK and a display).
bool available();
// The window until it is closed, Control+Q, or a stop request on `stop_fd`.
// `data_folder` is the locked data folder: a later start on it brings this window forward.
int run(const core::Options& options, int stop_fd, const std::filesystem::path& data_folder);
// The native folder dialog for a shell without a GTK loop of its own (browser mode),
// shown by GTK on a thread of its own; nullptr when there is no display.
std::unique_ptr<settings::FolderPicker> make_display_folder_picker();
}  // namespace desktop

}  // namespace tesmira::shell
