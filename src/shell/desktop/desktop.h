// The desktop window (GTK and WebKitGTK), in a build that has their libraries.
#pragma once

#include <filesystem>
#include <memory>

#include "core/app.h"
#include "settings/settings.h"

namespace tesmira::shell::desktop {

// Whether a desktop window can be opened (a build with GTK and a display).
bool available();
// The window until it is closed, Control+Q, or a stop request on `stop_fd`.
// `data_folder` is the locked data folder: a later start on it brings this window forward.
int run(const core::Options& options, int stop_fd, const std::filesystem::path& data_folder);
// The native folder dialog for a shell without a GTK loop of its own (browser mode),
// shown by GTK on a thread of its own; nullptr when there is no display.
std::unique_ptr<settings::FolderPicker> make_display_folder_picker();

}  // namespace tesmira::shell::desktop
