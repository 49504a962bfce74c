// Chats and folders.
#include <string>

#include "common/clock.h"
#include "db/internal.h"

namespace tesmira::db {

using namespace detail;

namespace detail {

namespace {

// stop_writes' mark on the writer connection.
bool writes_stopped(sqlite3* db) {
  Statement st;
  return st.prepare(db, "PRAGMA query_only") == SQLITE_OK && st.step() == SQLITE_ROW &&
         sqlite3_column_int(st.get(), 0) == 1;
}

}  // namespace

std::string describe(sqlite3* db, int rc) {
  // A store opened read-only, or a damaged one, says so in words, whatever the write was.
  if ((rc & 0xff) == SQLITE_READONLY && db && sqlite3_db_readonly(db, "main") == 1)
    return std::string(kReadOnlyStore);
  if ((rc & 0xff) == SQLITE_READONLY && db && writes_stopped(db)) return std::string(kDamagedStore);
  if ((rc & 0xff) == SQLITE_FULL) return "no queda espacio libre en el disco";
  if ((rc & 0xff) == SQLITE_CORRUPT) return "esta parte de la base de datos está dañada y no se puede leer";
  if (db && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) return errmsg(db);
  return sqlite3_errstr(rc);
}

ChatFields read_chat_fields(RowReader& row, int first) {
  ChatFields c{};
  c.id = row.text_view(first);
  c.title = row.text_view(first + 1);
  c.folder_id = row.opt_text_view(first + 2);
  c.is_pinned = row.flag(first + 3);
  c.model_id = row.opt_text_view(first + 4);
  c.created_at = row.text_view(first + 5);
  c.updated_at = row.text_view(first + 6);
  return c;
}

Chat to_chat(const ChatFields& f) {
  auto own = [](const std::optional<std::string_view>& s) {
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  return Chat{std::string(f.id), std::string(f.title),      own(f.folder_id),         f.is_pinned,
              own(f.model_id),   std::string(f.created_at), std::string(f.updated_at)};
}

Chat read_chat(RowReader& row, int first) { return to_chat(read_chat_fields(row, first)); }

}  // namespace detail

namespace {

const std::string kSelectChat = "SELECT " + std::string(kChatColumns) + " FROM chats WHERE id = ?1";
const std::string kListChats =
    "SELECT " + std::string(kChatColumns) + " FROM chats ORDER BY is_pinned DESC, updated_at DESC";

constexpr const char* kFolderNotFound = "No se encontró la carpeta indicada.";
constexpr const char* kEmptyFolderName = "El nombre de la carpeta no puede estar vacío.";

// One of the three updates that leave updated_at alone, then the read-back under the
// same lock hold.
template <class Bind>
Result<Chat> update_then_read(SharedDatabase& shared, const std::string& chat_id, const char* sql,
                              const char* failure, Bind&& bind) {
  return locked<Chat>(shared, [&](Database& db) -> Result<Chat> {
    auto changed = run_write(db.handle(), sql, bind);
    if (!changed) return err(failure + changed.error());
    if (*changed == 0) return err(kChatNotFound);
    return read_chat_by_id(db, chat_id);
  });
}

std::optional<std::size_t> count_rows(sqlite3* db, const char* sql) {
  Statement st;
  if (st.prepare(db, sql) != SQLITE_OK || st.step() != SQLITE_ROW) return std::nullopt;
  const auto n = sqlite3_column_int64(st.get(), 0);
  return n >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(n)) : std::nullopt;
}

}  // namespace

Result<Chat> read_chat_by_id(Database& db, const std::string& chat_id) {
  const std::string failure = "Error al consultar la conversación: ";
  Statement st;
  if (int rc = st.prepare(db.handle(), kSelectChat); rc != SQLITE_OK)
    return err(failure + describe(db.handle(), rc));
  if (int rc = st.bind_text(1, chat_id); rc != SQLITE_OK) return err(failure + describe(db.handle(), rc));
  const int rc = st.step();
  if (rc == SQLITE_DONE) return err(kChatNotFound);
  if (rc != SQLITE_ROW) return err(failure + describe(db.handle(), rc));
  RowReader row(st);
  Chat chat = read_chat(row);
  if (!row.ok()) return err(failure + row.error);
  return chat;
}

constexpr std::string_view kTitleTooLong = "El título del chat es demasiado largo";

Result<Chat> create_chat(SharedDatabase& shared, const std::optional<std::string>& title,
                         const std::optional<std::string>& folder_id,
                         const std::optional<std::string>& model_id) {
  Chat chat;
  chat.title = title ? trimmed(*title) : std::string();
  if (chat.title.empty()) chat.title = "Nuevo chat";
  if (auto s = check_length(chat.title, kMaxChatTitleChars, kTitleTooLong); !s) return s.take_error();
  chat.id = new_uuid_v4();
  chat.folder_id = folder_id;
  chat.model_id = model_id;
  return locked<Chat>(shared, [&](Database& db) -> Result<Chat> {
    // Stamped under the lock so that stamps follow the order in which writes happen.
    chat.created_at = chat.updated_at = db.now();
    auto r =
        run_write(db.handle(),
                  "INSERT INTO chats (id, title, folder_id, is_pinned, model_id, created_at, updated_at) "
                  "VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6)",
                  [&](Statement& st) {
                    int rc = st.bind_text(1, chat.id);
                    if (rc == SQLITE_OK) rc = st.bind_text(2, chat.title);
                    if (rc == SQLITE_OK) rc = st.bind_opt_text(3, chat.folder_id);
                    if (rc == SQLITE_OK) rc = st.bind_opt_text(4, chat.model_id);
                    if (rc == SQLITE_OK) rc = st.bind_text(5, chat.created_at);
                    if (rc == SQLITE_OK) rc = st.bind_text(6, chat.updated_at);
                    return rc;
                  });
    if (!r) return err("No se pudo crear la conversación: " + r.error());
    return chat;
  });
}

namespace {

// Steps the list under the lock held by the caller, handing each row to on_row(RowReader&)
// (a row it could not read ends the list with its error). `rows` gets the count first,
// so the caller can size its output once.
template <class OnRow>
Status each_listed_chat(Database& db, std::size_t& rows, OnRow&& on_row) {
  Statement st;
  if (int rc = st.prepare(db.handle(), kListChats); rc != SQLITE_OK)
    return err("Error al preparar listado de chats: " + describe(db.handle(), rc));
  rows = count_rows(db.handle(), "SELECT COUNT(*) FROM chats").value_or(0);
  for (bool first = true;; first = false) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) break;
    // Without parameters, the only way the query fails to start is its first step.
    if (rc != SQLITE_ROW)
      return err((first ? "Error al leer las conversaciones: " : "Error en fila de conversación: ") +
                 describe(db.handle(), rc));
    RowReader row(st);
    on_row(row);
    if (!row.ok()) return err("Error en fila de conversación: " + row.error);
  }
  return {};
}

}  // namespace

Result<std::vector<Chat>> list_chats(SharedDatabase& shared) {
  return locked<std::vector<Chat>>(shared, [&](Database& db) -> Result<std::vector<Chat>> {
    std::vector<Chat> chats;
    std::size_t rows = 0;
    auto done = each_listed_chat(db, rows, [&](RowReader& row) {
      // Sized once: growing a vector of ten thousand records step by step cost more
      // than this count.
      if (chats.empty()) chats.reserve(rows);
      chats.push_back(read_chat(row));
    });
    if (!done) return done.take_error();
    return chats;
  });
}

Result<std::string> list_chats_text(SharedDatabase& shared) {
  return locked<std::string>(shared, [&](Database& db) -> Result<std::string> {
    std::string out = "[";
    std::size_t rows = 0;
    auto done = each_listed_chat(db, rows, [&](RowReader& row) {
      // About 250 bytes a chat; one reallocation at most for long titles.
      if (out.size() == 1)
        out.reserve(rows * 256 + 2);
      else
        out += ',';
      const ChatFields chat = read_chat_fields(row);
      if (row.ok()) append_chat(out, chat);
    });
    if (!done) return done.take_error();
    out += ']';
    return out;
  });
}

Result<Chat> get_chat(SharedDatabase& shared, const std::string& chat_id) {
  return locked<Chat>(shared, [&](Database& db) { return read_chat_by_id(db, chat_id); });
}

Result<Chat> rename_chat(SharedDatabase& shared, const std::string& chat_id, const std::string& new_title) {
  const std::string title = trimmed(new_title);
  if (title.empty()) return err("El título del chat no puede estar vacío.");
  if (auto s = check_length(title, kMaxChatTitleChars, kTitleTooLong); !s) return s.take_error();
  return locked<Chat>(shared, [&](Database& db) -> Result<Chat> {
    const std::string now = db.now();
    auto changed = run_write(db.handle(), "UPDATE chats SET title = ?1, updated_at = ?2 WHERE id = ?3",
                             [&](Statement& st) {
                               int rc = st.bind_text(1, title);
                               if (rc == SQLITE_OK) rc = st.bind_text(2, now);
                               if (rc == SQLITE_OK) rc = st.bind_text(3, chat_id);
                               return rc;
                             });
    if (!changed) return err("Error al renombrar la conversación: " + changed.error());
    if (*changed == 0) return err(kChatNotFound);
    return read_chat_by_id(db, chat_id);
  });
}

Result<Chat> toggle_pin_chat(SharedDatabase& shared, const std::string& chat_id, bool is_pinned) {
  return update_then_read(shared, chat_id, "UPDATE chats SET is_pinned = ?1 WHERE id = ?2",
                          "Error al fijar o desfijar la conversación: ", [&](Statement& st) {
                            int rc = st.bind_int(1, is_pinned ? 1 : 0);
                            if (rc == SQLITE_OK) rc = st.bind_text(2, chat_id);
                            return rc;
                          });
}

Result<Chat> move_chat_to_folder(SharedDatabase& shared, const std::string& chat_id,
                                 const std::optional<std::string>& folder_id) {
  return update_then_read(shared, chat_id, "UPDATE chats SET folder_id = ?1 WHERE id = ?2",
                          "Error al mover la conversación de carpeta: ", [&](Statement& st) {
                            int rc = st.bind_opt_text(1, folder_id);
                            if (rc == SQLITE_OK) rc = st.bind_text(2, chat_id);
                            return rc;
                          });
}

Result<Chat> update_chat_model(SharedDatabase& shared, const std::string& chat_id,
                               const std::string& model_id) {
  return update_then_read(shared, chat_id, "UPDATE chats SET model_id = ?1 WHERE id = ?2",
                          "Error al asociar el modelo al chat: ", [&](Statement& st) {
                            int rc = st.bind_text(1, model_id);
                            if (rc == SQLITE_OK) rc = st.bind_text(2, chat_id);
                            return rc;
                          });
}

Status delete_chat(SharedDatabase& shared, const std::string& chat_id) {
  return locked<void>(shared, [&](Database& db) -> Status {
    auto r = run_write(db.handle(), "DELETE FROM chats WHERE id = ?1",
                       [&](Statement& st) { return st.bind_text(1, chat_id); });
    if (!r) return err("Error al eliminar la conversación: " + r.error());
    return {};
  });
}

// ---- Folders ---------------------------------------------------------------------

Result<Folder> create_folder(SharedDatabase& shared, const std::string& name) {
  Folder folder;
  folder.name = trimmed(name);
  if (folder.name.empty()) return err(kEmptyFolderName);
  folder.id = new_uuid_v4();
  return locked<Folder>(shared, [&](Database& db) -> Result<Folder> {
    folder.created_at = db.now();
    auto r = run_write(db.handle(), "INSERT INTO folders (id, name, created_at) VALUES (?1, ?2, ?3)",
                       [&](Statement& st) {
                         int rc = st.bind_text(1, folder.id);
                         if (rc == SQLITE_OK) rc = st.bind_text(2, folder.name);
                         if (rc == SQLITE_OK) rc = st.bind_text(3, folder.created_at);
                         return rc;
                       });
    if (!r) return err("No se pudo crear la carpeta: " + r.error());
    return folder;
  });
}

namespace {

Folder read_folder(RowReader& row) {
  Folder f;
  f.id = row.text(0);
  f.name = row.text(1);
  f.created_at = row.text(2);
  return f;
}

}  // namespace

Result<std::vector<Folder>> list_folders(SharedDatabase& shared) {
  return locked<std::vector<Folder>>(shared, [&](Database& db) -> Result<std::vector<Folder>> {
    Statement st;
    if (int rc = st.prepare(db.handle(),
                            "SELECT id, name, created_at FROM folders ORDER BY name COLLATE NOCASE ASC");
        rc != SQLITE_OK)
      return err("Error al preparar listado de carpetas: " + describe(db.handle(), rc));
    std::vector<Folder> folders;
    for (bool first = true;; first = false) {
      const int rc = st.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW)
        return err((first ? "Error al leer las carpetas: " : "Error en fila de carpeta: ") +
                   describe(db.handle(), rc));
      RowReader row(st);
      folders.push_back(read_folder(row));
      if (!row.ok()) return err("Error en fila de carpeta: " + row.error);
    }
    return folders;
  });
}

Result<Folder> rename_folder(SharedDatabase& shared, const std::string& folder_id,
                             const std::string& new_name) {
  const std::string name = trimmed(new_name);
  if (name.empty()) return err(kEmptyFolderName);
  return locked<Folder>(shared, [&](Database& db) -> Result<Folder> {
    auto changed = run_write(db.handle(), "UPDATE folders SET name = ?1 WHERE id = ?2", [&](Statement& st) {
      int rc = st.bind_text(1, name);
      if (rc == SQLITE_OK) rc = st.bind_text(2, folder_id);
      return rc;
    });
    if (!changed) return err("Error al renombrar la carpeta: " + changed.error());
    if (*changed == 0) return err(kFolderNotFound);

    const std::string failure = "Error al recuperar la carpeta actualizada: ";
    Statement st;
    if (int rc = st.prepare(db.handle(), "SELECT id, name, created_at FROM folders WHERE id = ?1");
        rc != SQLITE_OK)
      return err(failure + describe(db.handle(), rc));
    if (int rc = st.bind_text(1, folder_id); rc != SQLITE_OK) return err(failure + describe(db.handle(), rc));
    const int rc = st.step();
    if (rc == SQLITE_DONE) return err(failure + "query returned no rows");
    if (rc != SQLITE_ROW) return err(failure + describe(db.handle(), rc));
    RowReader row(st);
    Folder folder = read_folder(row);
    if (!row.ok()) return err(failure + row.error);
    return folder;
  });
}

Status delete_folder(SharedDatabase& shared, const std::string& folder_id) {
  return locked<void>(shared, [&](Database& db) -> Status {
    auto r = run_write(db.handle(), "DELETE FROM folders WHERE id = ?1",
                       [&](Statement& st) { return st.bind_text(1, folder_id); });
    if (!r) return err("Error al eliminar la carpeta: " + r.error());
    return {};
  });
}

}  // namespace tesmira::db
