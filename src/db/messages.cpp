// Messages and the locked-connection helpers of the chat turn.
#include <string>

#include "common/clock.h"
#include "db/internal.h"

namespace tesmira::db {

using namespace detail;

namespace {

constexpr const char* kInsertMessage =
    "INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kTouchChat = "UPDATE chats SET updated_at = ?1 WHERE id = ?2";
constexpr const char* kListMessages =
    "SELECT id, chat_id, role, content, tokens_per_sec, created_at FROM messages "
    "WHERE chat_id = ?1 ORDER BY created_at ASC, rowid ASC";

bool allowed_role(const std::string& role) {
  return role == "user" || role == "assistant" || role == "system";
}

MessageFields read_message_fields(RowReader& row) {
  MessageFields m{};
  m.id = row.text_view(0);
  m.chat_id = row.text_view(1);
  m.role = row.text_view(2);
  m.content = row.text_view(3);
  m.tokens_per_sec = row.opt_real(4);
  m.created_at = row.text_view(5);
  return m;
}

Message read_message(RowReader& row) {
  const MessageFields f = read_message_fields(row);
  return Message{std::string(f.id),      std::string(f.chat_id), std::string(f.role),
                 std::string(f.content), f.tokens_per_sec,       std::string(f.created_at)};
}

// Steps the chat's messages under the lock held by the caller, handing each row to
// on_row(RowReader&); a row it could not read ends the list with its error.
template <class OnRow>
Status each_message(Database& db, const std::string& chat_id, OnRow&& on_row) {
  Statement st;
  if (int rc = st.prepare(db.handle(), kListMessages); rc != SQLITE_OK)
    return err("Error al preparar consulta de mensajes: " + describe(db.handle(), rc));
  if (int rc = st.bind_text(1, chat_id); rc != SQLITE_OK)
    return err("Error al leer los mensajes del chat: " + describe(db.handle(), rc));
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err("Error en fila de mensaje: " + describe(db.handle(), rc));
    RowReader row(st);
    on_row(row);
    if (!row.ok()) return err("Error en fila de mensaje: " + row.error);
  }
  return {};
}

}  // namespace

std::variant<Message, InsertFailure> insert_message_and_touch(Database& db, const std::string& chat_id,
                                                              const std::string& role,
                                                              const std::string& content,
                                                              std::optional<double> tokens_per_sec) {
  sqlite3* h = db.handle();
  Message msg{new_uuid_v4(), chat_id, role, content, tokens_per_sec, db.now()};
  if (int rc = exec(h, "BEGIN DEFERRED"); rc != SQLITE_OK)
    return InsertFailure{InsertFailure::Step::Begin, describe(h, rc)};
  auto fail = [&](InsertFailure::Step step, std::string text) {
    rollback(h);
    return InsertFailure{step, std::move(text)};
  };
  auto inserted = run_write(h, kInsertMessage, [&](Statement& st) {
    int rc = st.bind_text(1, msg.id);
    if (rc == SQLITE_OK) rc = st.bind_text(2, msg.chat_id);
    if (rc == SQLITE_OK) rc = st.bind_text(3, msg.role);
    if (rc == SQLITE_OK) rc = st.bind_text(4, msg.content);
    if (rc == SQLITE_OK) rc = st.bind_opt_double(5, msg.tokens_per_sec);
    if (rc == SQLITE_OK) rc = st.bind_text(6, msg.created_at);
    return rc;
  });
  if (!inserted) return fail(InsertFailure::Step::Insert, inserted.error());
  auto touched = run_write(h, kTouchChat, [&](Statement& st) {
    int rc = st.bind_text(1, msg.created_at);
    if (rc == SQLITE_OK) rc = st.bind_text(2, msg.chat_id);
    return rc;
  });
  if (!touched) return fail(InsertFailure::Step::Touch, touched.error());
  if (int rc = exec(h, "COMMIT"); rc != SQLITE_OK) return fail(InsertFailure::Step::Commit, describe(h, rc));
  return msg;
}

Result<Message> add_message(SharedDatabase& shared, const std::string& chat_id, const std::string& role,
                            const std::string& content, std::optional<double> tokens_per_sec) {
  if (!allowed_role(role)) return err("El rol del mensaje debe ser 'user', 'assistant' o 'system'.");
  return locked<Message>(shared, [&](Database& db) -> Result<Message> {
    auto r = insert_message_and_touch(db, chat_id, role, content, tokens_per_sec);
    if (auto* m = std::get_if<Message>(&r)) return std::move(*m);
    const auto& f = std::get<InsertFailure>(r);
    switch (f.step) {
      case InsertFailure::Step::Begin: return err("No se pudo abrir transacción SQLite: " + f.sqlite_message);
      case InsertFailure::Step::Insert: return err("Error al guardar el mensaje: " + f.sqlite_message);
      case InsertFailure::Step::Touch:
        return err("Error al actualizar fecha de conversación: " + f.sqlite_message);
      case InsertFailure::Step::Commit:
        return err("Error al confirmar guardado en SQLite: " + f.sqlite_message);
    }
    return err("Error al guardar el mensaje: " + f.sqlite_message);
  });
}

Result<std::vector<Message>> get_chat_messages(SharedDatabase& shared, const std::string& chat_id) {
  return locked<std::vector<Message>>(shared, [&](Database& db) -> Result<std::vector<Message>> {
    std::vector<Message> messages;
    auto done = each_message(db, chat_id, [&](RowReader& row) { messages.push_back(read_message(row)); });
    if (!done) return done.take_error();
    return messages;
  });
}

Result<std::string> get_chat_messages_text(SharedDatabase& shared, const std::string& chat_id) {
  return locked<std::string>(shared, [&](Database& db) -> Result<std::string> {
    std::string out = "[";
    auto done = each_message(db, chat_id, [&](RowReader& row) {
      if (out.size() > 1) out += ',';
      const MessageFields message = read_message_fields(row);
      if (row.ok()) append_message(out, message);
    });
    if (!done) return done.take_error();
    out += ']';
    return out;
  });
}

Status delete_message(SharedDatabase& shared, const std::string& message_id) {
  return locked<void>(shared, [&](Database& db) -> Status {
    auto r = run_write(db.handle(), "DELETE FROM messages WHERE id = ?1",
                       [&](Statement& st) { return st.bind_text(1, message_id); });
    if (!r) return err("Error al eliminar el mensaje: " + r.error());
    return {};
  });
}

// ---- Used by the chat turn -------------------------------------------------------

Result<ChatHead> read_chat_head(Database& db, const std::string& chat_id) {
  Statement st;
  if (int rc = st.prepare(db.handle(), "SELECT title, model_id FROM chats WHERE id = ?1"); rc != SQLITE_OK)
    return err(describe(db.handle(), rc));
  if (int rc = st.bind_text(1, chat_id); rc != SQLITE_OK) return err(describe(db.handle(), rc));
  const int rc = st.step();
  if (rc == SQLITE_DONE) return err("query returned no rows");
  if (rc != SQLITE_ROW) return err(describe(db.handle(), rc));
  RowReader row(st);
  ChatHead head{row.text(0), row.opt_text(1)};
  if (!row.ok()) return err(row.error);
  return head;
}

std::optional<std::int64_t> count_chat_messages(Database& db, const std::string& chat_id) {
  Statement st;
  if (st.prepare(db.handle(), "SELECT COUNT(*) FROM messages WHERE chat_id = ?1") != SQLITE_OK)
    return std::nullopt;
  if (st.bind_text(1, chat_id) != SQLITE_OK || st.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

Status set_chat_model(Database& db, const std::string& chat_id, const std::string& model_id) {
  auto r = run_write(db.handle(), "UPDATE chats SET model_id = ?1 WHERE id = ?2", [&](Statement& st) {
    int rc = st.bind_text(1, model_id);
    if (rc == SQLITE_OK) rc = st.bind_text(2, chat_id);
    return rc;
  });
  if (!r) return r.take_error();
  return {};
}

Status set_chat_title(Database& db, const std::string& chat_id, const std::string& title) {
  auto r = run_write(db.handle(), "UPDATE chats SET title = ?1 WHERE id = ?2", [&](Statement& st) {
    int rc = st.bind_text(1, title);
    if (rc == SQLITE_OK) rc = st.bind_text(2, chat_id);
    return rc;
  });
  if (!r) return r.take_error();
  return {};
}

std::variant<std::vector<HistoryEntry>, HistoryFailure> read_chat_history(Database& db,
                                                                          const std::string& chat_id) {
  Statement st;
  if (int rc = st.prepare(
          db.handle(),
          "SELECT role, content, id FROM messages WHERE chat_id = ?1 ORDER BY created_at ASC, rowid ASC");
      rc != SQLITE_OK)
    return HistoryFailure{HistoryFailure::Step::Prepare, describe(db.handle(), rc)};
  if (int rc = st.bind_text(1, chat_id); rc != SQLITE_OK)
    return HistoryFailure{HistoryFailure::Step::Query, describe(db.handle(), rc)};
  std::vector<HistoryEntry> entries;
  while (st.step() == SQLITE_ROW) {
    RowReader row(st);
    HistoryEntry e{row.text(0), row.text(1), row.text(2)};
    if (row.ok()) entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace tesmira::db
