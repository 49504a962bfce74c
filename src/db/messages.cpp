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
constexpr const char* kMessageColumns =
    "SELECT id, chat_id, role, content, tokens_per_sec, created_at, version, version_count FROM messages ";
// The shown path, then the rows no tree holds yet, which join its end (see tree.cpp).
constexpr const char* kShownPath = "WHERE chat_id = ?1 AND path_pos > 0 ORDER BY path_pos";
constexpr const char* kUnplaced = "WHERE chat_id = ?1 AND path_pos IS NULL ORDER BY created_at, rowid";

bool allowed_role(const std::string& role) {
  return role == "user" || role == "assistant" || role == "system";
}

// A number the tree keeps; a row no tree holds yet (NULL) is alone in its group.
std::int64_t tree_number(sqlite3_stmt* st, int col) {
  return sqlite3_column_type(st, col) == SQLITE_INTEGER ? sqlite3_column_int64(st, col) : 1;
}

MessageFields read_message_fields(RowReader& row, sqlite3_stmt* st) {
  MessageFields m{};
  m.id = row.text_view(0);
  m.chat_id = row.text_view(1);
  m.role = row.text_view(2);
  m.content = row.text_view(3);
  m.tokens_per_sec = row.opt_real(4);
  m.created_at = row.text_view(5);
  m.version = tree_number(st, 6);
  m.version_count = tree_number(st, 7);
  return m;
}

Message to_message(const MessageFields& f) {
  return Message{std::string(f.id), std::string(f.chat_id),    std::string(f.role), std::string(f.content),
                 f.tokens_per_sec,  std::string(f.created_at), f.version,           f.version_count};
}

// Steps the chat's shown path under the lock held by the caller, handing each row to
// on_row(RowReader&, sqlite3_stmt*); a row it could not read ends the list with its error.
template <class OnRow>
Status each_message(Database& db, const std::string& chat_id, OnRow&& on_row) {
  for (const char* part : {kShownPath, kUnplaced}) {
    Statement st;
    if (int rc = st.prepare(db.handle(), std::string(kMessageColumns) + part); rc != SQLITE_OK)
      return err("Error al preparar consulta de mensajes: " + describe(db.handle(), rc));
    if (int rc = st.bind_text(1, chat_id); rc != SQLITE_OK)
      return err("Error al leer los mensajes del chat: " + describe(db.handle(), rc));
    for (;;) {
      const int rc = st.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return err("Error en fila de mensaje: " + describe(db.handle(), rc));
      RowReader row(st);
      on_row(row, st.get());
      if (!row.ok()) return err("Error en fila de mensaje: " + row.error);
    }
  }
  return {};
}

Result<std::vector<Message>> read_shown_path(Database& db, const std::string& chat_id) {
  std::vector<Message> messages;
  auto done = each_message(db, chat_id, [&](RowReader& row, sqlite3_stmt* st) {
    const MessageFields f = read_message_fields(row, st);
    if (row.ok()) messages.push_back(to_message(f));
  });
  if (!done) return done.take_error();
  return messages;
}

// Runs f() -> Status inside one transaction; any failure rolls it back.
template <class F>
Status in_transaction(Database& db, F&& f) {
  if (int rc = exec(db.handle(), "BEGIN IMMEDIATE"); rc != SQLITE_OK) return err(describe(db.handle(), rc));
  Status r = f();
  if (r) {
    if (int rc = exec(db.handle(), "COMMIT"); rc != SQLITE_OK) r = err(describe(db.handle(), rc));
  }
  if (!r) rollback(db.handle());
  return r;
}

// Puts a row just inserted into a settled chat where `place` says, and reads its numbers
// back.
Status place_new_message(sqlite3* h, Message& msg, const Placement& place) {
  std::optional<std::string> parent = place.parent_id;
  bool at_end = place.at_end;
  if (!at_end && parent) {
    // A parent deleted meanwhile (or of another chat): the message still goes in, at the end.
    auto node = read_tree_node(h, *parent);
    if (!node && node.error() != kMessageNotFound) return node.take_error();
    at_end = !node || node->chat_id != msg.chat_id;
  }
  if (at_end) {
    auto tail = shown_tail(h, msg.chat_id);
    if (!tail) return tail.take_error();
    parent = *tail ? std::optional((*tail)->first) : std::nullopt;
  }
  if (auto r = attach_message(h, msg.chat_id, msg.id, msg.role, parent); !r) return r;
  Statement st;
  if (int rc = st.prepare(h, "SELECT version, version_count FROM messages WHERE id = ?1"); rc != SQLITE_OK)
    return err(describe(h, rc));
  st.bind_text(1, msg.id);
  if (int rc = st.step(); rc != SQLITE_ROW) return err(describe(h, rc));
  msg.version = tree_number(st.get(), 0);
  msg.version_count = tree_number(st.get(), 1);
  return {};
}

}  // namespace

std::variant<Message, InsertFailure> insert_message_and_touch(Database& db, const std::string& chat_id,
                                                              const std::string& role,
                                                              const std::string& content,
                                                              std::optional<double> tokens_per_sec,
                                                              const Placement& place) {
  sqlite3* h = db.handle();
  Message msg{new_uuid_v4(), chat_id, role, content, tokens_per_sec, db.now()};
  if (int rc = exec(h, "BEGIN DEFERRED"); rc != SQLITE_OK)
    return InsertFailure{InsertFailure::Step::Begin, describe(h, rc)};
  auto fail = [&](InsertFailure::Step step, std::string text) {
    rollback(h);
    return InsertFailure{step, std::move(text)};
  };
  // Rows an older build wrote join the path before this one.
  if (auto settled = settle_chat(h, chat_id); !settled)
    return fail(InsertFailure::Step::Insert, settled.error());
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
  if (auto placed = place_new_message(h, msg, place); !placed)
    return fail(InsertFailure::Step::Insert, placed.error());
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
  return locked<std::vector<Message>>(
      shared, [&](Database& db) -> Result<std::vector<Message>> { return read_shown_path(db, chat_id); });
}

Result<std::string> get_chat_messages_text(SharedDatabase& shared, const std::string& chat_id) {
  return locked<std::string>(shared, [&](Database& db) -> Result<std::string> {
    std::string out = "[";
    auto done = each_message(db, chat_id, [&](RowReader& row, sqlite3_stmt* st) {
      if (out.size() > 1) out += ',';
      const MessageFields message = read_message_fields(row, st);
      if (row.ok()) append_message(out, message);
    });
    if (!done) return done.take_error();
    out += ']';
    return out;
  });
}

Status delete_message(SharedDatabase& shared, const std::string& message_id) {
  return locked<void>(shared, [&](Database& db) -> Status {
    sqlite3* h = db.handle();
    auto deleted = in_transaction(db, [&]() -> Status {
      auto node = read_tree_node(h, message_id);
      if (!node) return node.error() == kMessageNotFound ? Status() : node.take_error();
      if (auto r = settle_chat(h, node->chat_id); !r) return r;
      node = read_tree_node(h, message_id);
      if (!node) return node.take_error();
      // Its children take its place under its parent; where it was chosen, the child it
      // showed becomes the chosen one, so the conversation after it stays as it was.
      std::optional<std::string> heir;
      if (node->chosen) {
        Statement st;
        if (int rc = st.prepare(
                h,
                "SELECT id FROM messages WHERE chat_id = ?1 AND parent_id = ?2 AND path_pos IS NOT "
                "NULL ORDER BY chosen DESC, created_at DESC, rowid DESC LIMIT 1");
            rc != SQLITE_OK)
          return err(describe(h, rc));
        st.bind_text(1, node->chat_id);
        st.bind_text(2, message_id);
        if (st.step() == SQLITE_ROW) heir = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
      }
      auto moved = run_write(h,
                             "UPDATE messages SET parent_id = ?3, chosen = 0 "
                             "WHERE chat_id = ?1 AND parent_id = ?2 AND path_pos IS NOT NULL",
                             [&](Statement& st) {
                               st.bind_text(1, node->chat_id);
                               st.bind_text(2, message_id);
                               return st.bind_opt_text(3, node->parent_id);
                             });
      if (!moved) return moved.take_error();
      if (heir) {
        auto chosen =
            run_write(h,
                      "UPDATE messages SET chosen = (id = ?3) WHERE chat_id = ?1 AND parent_id IS ?2 AND "
                      "path_pos IS NOT NULL",
                      [&](Statement& st) {
                        st.bind_text(1, node->chat_id);
                        st.bind_opt_text(2, node->parent_id);
                        return st.bind_text(3, *heir);
                      });
        if (!chosen) return chosen.take_error();
      }
      auto gone = run_write(h, "DELETE FROM messages WHERE id = ?1",
                            [&](Statement& st) { return st.bind_text(1, message_id); });
      if (!gone) return gone.take_error();
      if (auto r = renumber_all_versions(h, node->chat_id); !r) return r;
      if (node->path_pos && *node->path_pos > 0) return lay_shown_path(h, node->chat_id);
      return {};
    });
    if (!deleted) return err("Error al eliminar el mensaje: " + deleted.error());
    return {};
  });
}

Result<std::string> message_chat_id(SharedDatabase& shared, const std::string& message_id) {
  return locked<std::string>(shared, [&](Database& db) -> Result<std::string> {
    auto node = read_tree_node(db.handle(), message_id);
    if (!node) return node.take_error();
    return node->chat_id;
  });
}

Result<std::vector<Message>> choose_message_version(SharedDatabase& shared, const std::string& message_id,
                                                    std::int64_t version) {
  return locked<std::vector<Message>>(shared, [&](Database& db) -> Result<std::vector<Message>> {
    sqlite3* h = db.handle();
    std::optional<std::string> refusal;
    std::string chat_id;
    auto chosen = in_transaction(db, [&]() -> Status {
      auto node = read_tree_node(h, message_id);
      if (!node) {
        if (node.error() == kMessageNotFound) refusal = node.error();
        return node.take_error();
      }
      chat_id = node->chat_id;
      if (auto r = settle_chat(h, chat_id); !r) return r;
      node = read_tree_node(h, message_id);
      if (!node) return node.take_error();
      Statement st;
      if (int rc =
              st.prepare(h,
                         "SELECT id FROM messages WHERE chat_id = ?1 AND parent_id IS ?2 AND role = ?3 AND "
                         "path_pos IS NOT NULL ORDER BY created_at, rowid");
          rc != SQLITE_OK)
        return err(describe(h, rc));
      st.bind_text(1, chat_id);
      st.bind_opt_text(2, node->parent_id);
      st.bind_text(3, node->role);
      std::vector<std::string> versions;
      while (st.step() == SQLITE_ROW)
        versions.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
      st = Statement();
      const auto count = static_cast<std::int64_t>(versions.size());
      if (version < 1 || version > count) {
        refusal = "Ese mensaje no tiene una versión " + std::to_string(version) + ": tiene " +
                  (count == 1 ? std::string("una sola") : "de la 1 a la " + std::to_string(count)) + ".";
        return err(*refusal);
      }
      return show_message(h, chat_id, versions[static_cast<std::size_t>(version - 1)]);
    });
    if (refusal) return err(*refusal);
    if (!chosen) return err("Error al cambiar de versión: " + chosen.error());
    return read_shown_path(db, chat_id);
  });
}

Result<TreeMessage> read_tree_message(Database& db, const std::string& message_id) {
  sqlite3* h = db.handle();
  auto node = read_tree_node(h, message_id);
  if (!node) return node.take_error();
  // Rows no tree holds yet may follow the shown path (an older build wrote them since): the
  // message's place is read once they are placed.
  Statement unplaced;
  if (int rc = unplaced.prepare(h, "SELECT 1 FROM messages WHERE chat_id = ?1 AND path_pos IS NULL LIMIT 1");
      rc != SQLITE_OK)
    return err(describe(h, rc));
  unplaced.bind_text(1, node->chat_id);
  const bool settle = unplaced.step() == SQLITE_ROW;
  unplaced = Statement();
  if (settle) {
    auto settled = in_transaction(db, [&] { return settle_chat(h, node->chat_id); });
    if (!settled) return err("Error al guardar el mensaje: " + settled.error());
  }
  Statement st;
  if (int rc = st.prepare(h, std::string(kMessageColumns) + "WHERE id = ?1"); rc != SQLITE_OK)
    return err(describe(h, rc));
  st.bind_text(1, message_id);
  if (int rc = st.step(); rc != SQLITE_ROW)
    return err(rc == SQLITE_DONE ? kMessageNotFound : describe(h, rc));
  RowReader row(st);
  TreeMessage out{to_message(read_message_fields(row, st.get())), std::nullopt, false};
  if (!row.ok()) return err(row.error);
  st = Statement();
  node = read_tree_node(h, message_id);
  if (!node) return node.take_error();
  out.parent_id = node->parent_id;
  auto tail = shown_tail(h, node->chat_id);
  if (!tail) return tail.take_error();
  out.last_shown = *tail && (*tail)->first == message_id;
  return out;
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

namespace {

std::variant<std::vector<HistoryEntry>, HistoryFailure> read_history(Database& db, const std::string& sql,
                                                                     const std::string& param) {
  Statement st;
  if (int rc = st.prepare(db.handle(), sql); rc != SQLITE_OK)
    return HistoryFailure{HistoryFailure::Step::Prepare, describe(db.handle(), rc)};
  if (int rc = st.bind_text(1, param); rc != SQLITE_OK)
    return HistoryFailure{HistoryFailure::Step::Query, describe(db.handle(), rc)};
  std::vector<HistoryEntry> entries;
  while (st.step() == SQLITE_ROW) {
    RowReader row(st);
    HistoryEntry e{row.text(0), row.text(1), row.text(2)};
    if (row.ok()) entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

std::variant<std::vector<HistoryEntry>, HistoryFailure> read_chat_history(Database& db,
                                                                          const std::string& chat_id) {
  auto placed =
      read_history(db, std::string("SELECT role, content, id FROM messages ") + kShownPath, chat_id);
  auto* entries = std::get_if<std::vector<HistoryEntry>>(&placed);
  if (!entries) return placed;
  auto unplaced =
      read_history(db, std::string("SELECT role, content, id FROM messages ") + kUnplaced, chat_id);
  auto* more = std::get_if<std::vector<HistoryEntry>>(&unplaced);
  if (!more) return unplaced;
  for (auto& e : *more) entries->push_back(std::move(e));
  return placed;
}

std::variant<std::vector<HistoryEntry>, HistoryFailure> read_path_history(
    Database& db, const std::optional<std::string>& last) {
  if (!last) return std::vector<HistoryEntry>();
  return read_history(
      db,
      "WITH RECURSIVE up(id, parent_id, depth) AS (SELECT id, parent_id, 0 FROM messages WHERE id = ?1 "
      "UNION ALL SELECT m.id, m.parent_id, up.depth + 1 FROM messages m JOIN up ON m.id = up.parent_id "
      "WHERE up.depth < " +
          std::to_string(kMaxPathLength) +
          ") SELECT m.role, m.content, m.id FROM up JOIN messages m ON m.id = up.id ORDER BY up.depth "
          "DESC",
      *last);
}

}  // namespace tesmira::db
