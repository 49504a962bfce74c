// The native folder and file choosers (GTK's dialogs), for both shells. The dialog lives on
// the thread that runs GTK and reports from there.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "settings/settings.h"

namespace tesmira::shell::desktop {

// Runs a job on the GTK thread; answers false (and drops the job unrun) when GTK cannot
// run there.
using GtkPost = std::function<bool(std::function<void()>)>;

class GtkFolderPicker final : public settings::FolderPicker {
 public:
  // `parent` is asked on the GTK thread for the window the dialog belongs to (or null).
  GtkFolderPicker(GtkPost post, std::function<GtkWindow*()> parent)
      : post_(std::move(post)), parent_(std::move(parent)) {}
  void pick(const std::string& title, const std::optional<std::filesystem::path>& start_dir,
            std::function<void(settings::PickedFolder)> report) override;
  void pick_file(settings::FileDialog kind, const std::string& title, const std::string& suggested_name,
                 std::function<void(settings::PickedFolder)> report) override;

 private:
  GtkPost post_;
  std::function<GtkWindow*()> parent_;
};

// GTK started on a thread of its own the first time it is needed, for a shell that has
// no GTK main loop (browser mode). A display that cannot be opened makes every post fail.
GtkPost gtk_thread_post();

// Shows the dialog now (GTK thread). A dialog destroyed without an answer drops `report`
// unused, which tells the waiting command that the picker went away.
void show_folder_dialog(const std::string& title, const std::optional<std::filesystem::path>& start_dir,
                        GtkWindow* parent, std::function<void(settings::PickedFolder)> report);

}  // namespace tesmira::shell::desktop

namespace tesmira::shell::desktop {

// The save or open dialog of an export or an import, shown now (GTK thread), answering as
// the folder dialog does.
void show_file_dialog(settings::FileDialog kind, const std::string& title, const std::string& suggested_name,
                      GtkWindow* parent, std::function<void(settings::PickedFolder)> report);

}  // namespace tesmira::shell::desktop
