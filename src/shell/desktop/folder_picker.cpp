#include "shell/desktop/folder_picker.h"

#include <future>
#include <mutex>
#include <thread>

#include "shell/desktop/main_queue.h"

namespace tesmira::shell::desktop {

namespace fs = std::filesystem;

namespace {

struct OpenDialog {
  std::function<void(settings::PickedFolder)> report;
};

settings::PickedFolder answer_of(GtkFileChooser* chooser, int response) {
  settings::PickedFolder picked;
  picked.kind = settings::PickedFolder::Kind::Cancelled;
  if (response != GTK_RESPONSE_ACCEPT) return picked;
  if (char* name = gtk_file_chooser_get_filename(chooser)) {
    picked.kind = settings::PickedFolder::Kind::Chosen;
    picked.path = fs::path(name);
    g_free(name);
    return picked;
  }
  picked.kind = settings::PickedFolder::Kind::NotLocal;
  char* uri = gtk_file_chooser_get_uri(chooser);
  picked.error = uri ? std::string("«") + uri + "» no es una carpeta de este equipo"
                     : std::string("el elemento elegido no es una carpeta de este equipo");
  g_free(uri);
  return picked;
}

void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  auto report = std::exchange(open->report, nullptr);
  if (report) report(answer_of(GTK_FILE_CHOOSER(dialog), response));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_open_dialog(gpointer data, GClosure*) { delete static_cast<OpenDialog*>(data); }

}  // namespace

namespace {

// One chooser for folders and files; it answers through `report` once, or drops it.
GtkFileChooser* present_chooser(const std::string& title, GtkFileChooserAction action, const char* accept,
                                GtkWindow* parent, std::function<void(settings::PickedFolder)> report) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancelar",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (parent) {
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  // Freed with the dialog, whether or not it answered.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new OpenDialog{std::move(report)},
                        free_open_dialog, GConnectFlags(0));
  return GTK_FILE_CHOOSER(dialog);
}

void add_filter(GtkFileChooser* chooser, const char* name, std::initializer_list<const char*> patterns) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name);
  for (const char* p : patterns) gtk_file_filter_add_pattern(filter, p);
  gtk_file_chooser_add_filter(chooser, filter);
}

}  // namespace

void show_folder_dialog(const std::string& title, const std::optional<fs::path>& start_dir, GtkWindow* parent,
                        std::function<void(settings::PickedFolder)> report) {
  GtkFileChooser* chooser = present_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Seleccionar",
                                            parent, std::move(report));
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  std::error_code ec;
  if (start_dir && fs::is_directory(*start_dir, ec))
    gtk_file_chooser_set_current_folder(chooser, start_dir->c_str());
  gtk_window_present(GTK_WINDOW(chooser));
}

void show_file_dialog(settings::FileDialog kind, const std::string& title, const std::string& suggested_name,
                      GtkWindow* parent, std::function<void(settings::PickedFolder)> report) {
  const bool save = kind == settings::FileDialog::Save;
  GtkFileChooser* chooser =
      present_chooser(title, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                      save ? "_Guardar" : "_Abrir", parent, std::move(report));
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  } else {
    add_filter(chooser, "Exportaciones de chats (.json, .zip)", {"*.json", "*.JSON", "*.zip", "*.ZIP"});
    add_filter(chooser, "Todos los archivos", {"*"});
  }
  if (const char* home = g_get_home_dir()) gtk_file_chooser_set_current_folder(chooser, home);
  gtk_window_present(GTK_WINDOW(chooser));
}

void GtkFolderPicker::pick(const std::string& title, const std::optional<fs::path>& start_dir,
                           std::function<void(settings::PickedFolder)> report) {
  // A failed post drops the job, and with it `report`: the picker went away.
  post_([this, title, start_dir, report = std::move(report)]() mutable {
    show_folder_dialog(title, start_dir, parent_ ? parent_() : nullptr, std::move(report));
  });
}

void GtkFolderPicker::pick_file(settings::FileDialog kind, const std::string& title,
                                const std::string& suggested_name,
                                std::function<void(settings::PickedFolder)> report) {
  post_([this, kind, title, suggested_name, report = std::move(report)]() mutable {
    show_file_dialog(kind, title, suggested_name, parent_ ? parent_() : nullptr, std::move(report));
  });
}

namespace {

class GtkThread {
 public:
  bool post(std::function<void()> job) {
    std::call_once(started_, [this] { start(); });
    if (!queue_) return false;
    queue_->post(std::move(job));
    return true;
  }

 private:
  void start() {
    std::promise<bool> ready;
    auto opened = ready.get_future();
    std::thread gtk([&ready] {
      // This process's other threads are already running; its locale stays as it is.
      gtk_disable_setlocale();
      g_set_prgname("tesmira");
      const bool ok = gtk_init_check(nullptr, nullptr);
      ready.set_value(ok);
      if (ok) gtk_main();
    });
    if (opened.get()) {
      queue_ = std::make_unique<MainQueue>();
      gtk.detach();
    } else {
      gtk.join();
    }
  }

  std::once_flag started_;
  std::unique_ptr<MainQueue> queue_;
};

}  // namespace

GtkPost gtk_thread_post() {
  auto thread = std::make_shared<GtkThread>();
  return [thread](std::function<void()> job) { return thread->post(std::move(job)); };
}

}  // namespace tesmira::shell::desktop
