// Exports and imports: the commands the page calls, with the system's dialogs in the
// desktop window, and the pieces browser mode's download and upload paths share.

#include <chrono>
#include <istream>

#include "common/clock.h"
#include "common/files.h"
#include "common/read_source.h"
#include "core/command_groups.h"

namespace tesmira::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFilesGone = "El selector de archivos se cerró inesperadamente.";
constexpr const char* kUploadsFolder = "uploads";

// Accepts exactly 32 lowercase hexadecimal characters. A slash, a dot or an uppercase letter
// fails, so an accepted id is one plain name directly inside the uploads folder.
bool is_upload_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// There are three outcomes: an error, an empty optional when no file was chosen, or the path.
// Callers must test both layers before using the path.
Result<std::optional<fs::path>> ask_for_file(App& app, settings::FileDialog kind, const std::string& title,
                                             const std::string& name) {
  return settings::wait_for_pick(
      [&](std::function<void(settings::PickedFolder)> report) {
        app.picker().pick_file(kind, title, name, std::move(report));
      },
      kFilesGone);
}

Result<Json> save_export(App& app, const ExportRequest& request) {
  // The name is built before the dialog opens, so a chat that cannot be read fails without asking
  // the user for a place.
  auto name = export_file_name(app, request);
  if (!name) return name.take_error();
  auto chosen = ask_for_file(app, settings::FileDialog::Save,
                             request.chat_id ? "Exportar chat" : "Exportar todos los chats", *name);
  if (!chosen) return chosen.take_error();
  // Closing the dialog without a choice is not an error: the page gets null instead of an object
  // with "path".
  if (!*chosen) return Json(nullptr);
  const fs::path path = **chosen;
  AtomicFile file;
  auto failed = [&](const std::string& why) {
    return err("No se pudo guardar " + path_text(path) + ": " + why);
  };
  if (auto opened = file.open(path, 0644); !opened) return failed(opened.error());
  // The writer can answer only true or false, so the file's own error text is kept here for use
  // after the export returns.
  std::string write_error;
  auto written = write_export(app, request, [&](std::string_view piece) {
    auto w = file.write(piece);
    if (!w) write_error = w.error();
    return bool(w);
  });
  // Tested before the export's result: a failed write also stops the export, and this message
  // names the file and the cause.
  if (!write_error.empty()) return failed(write_error);
  if (!written) return written.take_error();
  // The commit comes last, once all pieces are written, so a failed export returns without
  // reaching it.
  if (auto done = file.commit(); !done) return failed(done.error());
  Json answer = Json::object();
  answer["path"] = path_text(path);
  return answer;
}

Json summary_json(const db::ImportSummary& s) {
  Json j = Json::object();
  j["chatsAdded"] = s.chats_added;
  j["chatsExisting"] = s.chats_existing;
  j["foldersAdded"] = s.folders_added;
  j["messagesAdded"] = s.messages_added;
  j["messagesSkipped"] = s.messages_skipped;
  j["message"] = db::import_summary_text(s);
  return j;
}

Result<Json> import_file(App& app, const fs::path& path) {
  auto source = open_read_source(path, "conversations.json");
  if (!source) return source.take_error();
  ReadSource& bytes = **source;
  // The stream reads through the ReadSource, so the progress report can ask that same object how
  // many bytes were consumed. The source must outlive the stream.
  std::istream in(&bytes);
  auto& events = app.events();
  auto report = [&](const db::ImportProgress& p) {
    Json e = Json::object();
    e["chatsDone"] = p.chats_done;
    // The total may be unknown, and then the page gets null; the byte counts still let it show
    // progress.
    e["chatsTotal"] = or_null(p.chats_total);
    e["bytesDone"] = bytes.consumed();
    e["bytesTotal"] = bytes.total();
    events.emit("import-progress", e);
  };
  auto imported = db::import_chats(app.state().database, in, report);
  if (!imported) return imported.take_error();
  return summary_json(*imported);
}

Result<Json> import_chats(App& app, const std::optional<std::string>& upload_id) {
  if (upload_id) {
    auto path = upload_path(app.state().data_dir, *upload_id);
    if (!path) return path.take_error();
    auto answer = import_file(app, *path);
    std::error_code ec;
    // The upload is removed whether the import worked or failed, so a retry needs a new upload.
    // The error code keeps a failed removal from replacing the import's answer.
    fs::remove(*path, ec);
    return answer;
  }
  auto chosen = ask_for_file(app, settings::FileDialog::Open, "Importar chats", "");
  if (!chosen) return chosen.take_error();
  if (!*chosen) return Json(nullptr);
  return import_file(app, **chosen);
}

}  // namespace

// The match is exact: "Markdown" with a capital is refused.
Result<ExportRequest::Format> export_format(std::string_view name) {
  if (name == "markdown") return ExportRequest::Format::Markdown;
  if (name == "json") return ExportRequest::Format::Json;
  return err(invalid_args("format", "export_chat", "expected \"markdown\" or \"json\""));
}

Result<std::string> export_file_name(App& app, const ExportRequest& request) {
  if (!request.chat_id) return std::string("Tesmira - chats.json");
  auto chat = db::get_chat(app.state().database, *request.chat_id);
  if (!chat) return chat.take_error();
  return db::export_file_name(chat->title, request.format == ExportRequest::Format::Markdown ? "md" : "json");
}

Status write_export(App& app, const ExportRequest& request, const db::ExportWrite& write) {
  auto& store = app.state().database;
  // Without a chat id the format is not looked at: the whole store is written as JSON even if
  // Markdown was asked for.
  if (!request.chat_id) return db::export_all_json(store, write);
  if (request.format == ExportRequest::Format::Markdown)
    return db::export_chat_markdown(store, *request.chat_id, write);
  return db::export_chat_json(store, *request.chat_id, write);
}

Result<Upload> new_upload(const fs::path& data_dir) {
  const fs::path folder = data_dir / kUploadsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err("No se pudo preparar la subida del archivo: " + ec.message());
  // An upload older than a day was left by a process that ended before importing it.
  const auto now = fs::file_time_type::clock::now();
  // Cleaning is best effort: a folder that cannot be opened gives no entries, and a file whose
  // time cannot be read is kept. One last written 25 hours ago goes, one of 23 hours stays.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code e;
    const auto at = fs::last_write_time(entry.path(), e);
    if (!e && now - at > std::chrono::hours(24)) fs::remove(entry.path(), e);
  }
  // Just the id and path are made here; the caller creates the file. The id has to pass
  // is_upload_id() later, or upload_path() will not find it.
  Upload u{random_hex(16), {}};
  u.path = folder / u.id;
  return u;
}

Result<fs::path> upload_path(const fs::path& data_dir, const std::string& id) {
  // The shape is checked before the id is joined to a path. A malformed id and a missing file give
  // the same sentence.
  if (!is_upload_id(id)) return err("No se encontró el archivo subido para importar.");
  fs::path path = data_dir / kUploadsFolder / id;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return err("No se encontró el archivo subido para importar.");
  return path;
}

std::string upload_too_large_text() {
  // The limit is written out in words, so a change to kMaxUploadBytes (4 << 30, or 4294967296
  // bytes) needs this text changed too.
  return "El archivo pesa más de 4 GiB, el máximo que se puede importar desde el navegador.";
}

std::vector<Command> exchange_commands() {
  using A = ArgType;
  return {
      {"export_chat",
       Runs::Task,
       {{"chatId", A::Text}, {"format", A::Text}},
       [](App& app, const Args& a) -> Result<Json> {
         // An unknown format ends the command here, before any dialog opens.
         auto format = export_format(a.text("format"));
         if (!format) return format.take_error();
         return save_export(app, ExportRequest{*format, a.text("chatId")});
       }},
      {"export_all_chats",
       Runs::Task,
       {},
       [](App& app, const Args&) {
         // The empty chat id selects the whole store, and with it the dialog's title and the fixed
         // file name.
         return save_export(app, ExportRequest{ExportRequest::Format::Json, {}});
       }},
      // Without an upload: the system's open dialog chooses the file.
      {"import_chats",
       Runs::Task,
       {{"uploadId", A::OptText}},
       [](App& app, const Args& a) { return import_chats(app, a.opt_text("uploadId")); }},
  };
}

}  // namespace tesmira::core
