// Files the store did not write itself: tables of an older shape and values of the
// wrong type. Each operation answers its own text with SQLite's (or the reader's)
// description and returns nothing partial.
#include <gtest/gtest.h>

#include <functional>

#include "db/store_fixture.h"

namespace tesmira::testing {
namespace {

struct Op {
  std::string name;
  std::function<std::string(db::SharedDatabase&)> run;  // the error text, or "ok"
};

template <class R>
std::string error_of(const R& r) {
  return r ? std::string("ok") : r.error();
}

TEST(StoreOlderSchema, OperationsReportTheMissingColumns) {
  struct Case {
    std::string schema;  // run before the store opens the file
    std::vector<std::pair<Op, std::string>> expectations;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, folder_id TEXT, "
       "is_pinned INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
       "INSERT INTO chats VALUES ('c1', 'Vieja', NULL, 0, '2024-01-01T00:00:00+00:00', "
       "'2024-01-01T00:00:00+00:00');",
       {
           {{"create_chat",
             [](auto& s) { return error_of(db::create_chat(s, "t", std::nullopt, std::nullopt)); }},
            "No se pudo crear la conversación: table chats has no column named model_id"},
           {{"list_chats", [](auto& s) { return error_of(db::list_chats(s)); }},
            "Error al preparar listado de chats: no such column: model_id"},
           {{"list_chats_text", [](auto& s) { return error_of(db::list_chats_text(s)); }},
            "Error al preparar listado de chats: no such column: model_id"},
           {{"get_chat", [](auto& s) { return error_of(db::get_chat(s, "c1")); }},
            "Error al consultar la conversación: no such column: model_id"},
           {{"toggle_pin_chat", [](auto& s) { return error_of(db::toggle_pin_chat(s, "c1", true)); }},
            "Error al consultar la conversación: no such column: model_id"},
           {{"update_chat_model", [](auto& s) { return error_of(db::update_chat_model(s, "c1", "m")); }},
            "Error al asociar el modelo al chat: no such column: model_id"},
           {{"search_chats", [](auto& s) { return error_of(db::search_chats(s, "vieja")); }},
            "Error al preparar la búsqueda: no such column: c.model_id"},
           {{"search_chats blank", [](auto& s) { return error_of(db::search_chats(s, "")); }},
            "Error al preparar listado de chats: no such column: model_id"},
           {{"delete_chat", [](auto& s) { return error_of(db::delete_chat(s, "c1")); }}, "ok"},
       }},
      {"CREATE TABLE messages (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, content TEXT NOT NULL, "
       "created_at TEXT NOT NULL);",
       {
           {{"add_message",
             [](auto& s) {
               auto c = db::create_chat(s, "t", std::nullopt, std::nullopt);
               return error_of(db::add_message(s, c->id, "user", "hola", std::nullopt));
             }},
            "Error al guardar el mensaje: no such column: role"},
           {{"get_chat_messages", [](auto& s) { return error_of(db::get_chat_messages(s, "c1")); }},
            "Error al preparar consulta de mensajes: no such column: role"},
           {{"get_chat_messages_text", [](auto& s) { return error_of(db::get_chat_messages_text(s, "c1")); }},
            "Error al preparar consulta de mensajes: no such column: role"},
           {{"history",
             [](auto& s) {
               std::string text;
               s.with([&](db::Database& d) {
                 auto h = db::read_chat_history(d, "c1");
                 const auto* f = std::get_if<db::HistoryFailure>(&h);
                 text = !f ? "ok"
                           : (f->step == db::HistoryFailure::Step::Prepare ? "prepare: " : "query: ") +
                                 f->sqlite_message;
               });
               return text;
             }},
            "prepare: no such column: role"},
       }},
      {"CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
       "INSERT INTO folders VALUES ('f1', 'Vieja');",
       {
           {{"create_folder", [](auto& s) { return error_of(db::create_folder(s, "Nueva")); }},
            "No se pudo crear la carpeta: table folders has no column named created_at"},
           {{"list_folders", [](auto& s) { return error_of(db::list_folders(s)); }},
            "Error al preparar listado de carpetas: no such column: created_at"},
           {{"rename_folder", [](auto& s) { return error_of(db::rename_folder(s, "f1", "Otra")); }},
            "Error al recuperar la carpeta actualizada: no such column: created_at"},
           {{"delete_folder", [](auto& s) { return error_of(db::delete_folder(s, "f1")); }}, "ok"},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema.substr(0, 40));
    TempDir dir;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "tesmira.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, c.schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    auto opened = db::init_db(dir / "tesmira.db");
    ASSERT_TRUE(opened) << opened.error();
    db::SharedDatabase store(std::move(opened).value());
    for (const auto& [op, expected] : c.expectations) {
      SCOPED_TRACE(op.name);
      EXPECT_EQ(op.run(store), expected);
    }
  }
}

class WrongTypesTest : public StoreTest {
 protected:
  std::string chat_id_, folder_id_;
};

TEST_F(WrongTypesTest, RowsWithValuesOfTheWrongTypeAreUnreadable) {
  struct Case {
    std::string damage;  // SQL run on a store holding chat c, message m and folder f
    std::vector<std::pair<Op, std::string>> expectations;
  };
  const std::vector<Case> cases = {
      {"UPDATE chats SET is_pinned = 'sí'",
       {
           {{"list_chats", [](auto& s) { return error_of(db::list_chats(s)); }},
            "Error en fila de conversación: invalid column type TEXT at index 3 (is_pinned)"},
           {{"list_chats_text", [](auto& s) { return error_of(db::list_chats_text(s)); }},
            "Error en fila de conversación: invalid column type TEXT at index 3 (is_pinned)"},
           {{"get_chat", [this](auto& s) { return error_of(db::get_chat(s, chat_id_)); }},
            "Error al consultar la conversación: invalid column type TEXT at index 3 (is_pinned)"},
           {{"rename_chat", [this](auto& s) { return error_of(db::rename_chat(s, chat_id_, "x")); }},
            "Error al consultar la conversación: invalid column type TEXT at index 3 (is_pinned)"},
           {{"search_chats", [](auto& s) { return error_of(db::search_chats(s, "%")); }},
            "Error al leer resultado de búsqueda: invalid column type TEXT at index 3 (is_pinned)"},
           {{"search_chats_text", [](auto& s) { return error_of(db::search_chats_text(s, "%")); }},
            "Error al leer resultado de búsqueda: invalid column type TEXT at index 3 (is_pinned)"},
           {{"toggle_pin_chat repairs it",
             [this](auto& s) { return error_of(db::toggle_pin_chat(s, chat_id_, false)); }},
            "ok"},
       }},
      {"UPDATE chats SET title = X'C328'",
       {
           {{"list_chats", [](auto& s) { return error_of(db::list_chats(s)); }},
            "Error en fila de conversación: invalid column type BLOB at index 1 (title)"},
           {{"list_chats_text", [](auto& s) { return error_of(db::list_chats_text(s)); }},
            "Error en fila de conversación: invalid column type BLOB at index 1 (title)"},
       }},
      {"UPDATE chats SET model_id = CAST(X'C328' AS TEXT)",
       {
           {{"list_chats", [](auto& s) { return error_of(db::list_chats(s)); }},
            "Error en fila de conversación: invalid UTF-8 text at index 4 (model_id)"},
           {{"list_chats_text", [](auto& s) { return error_of(db::list_chats_text(s)); }},
            "Error en fila de conversación: invalid UTF-8 text at index 4 (model_id)"},
           {{"update_chat_model repairs it",
             [this](auto& s) { return error_of(db::update_chat_model(s, chat_id_, "m")); }},
            "ok"},
       }},
      {"UPDATE messages SET tokens_per_sec = 'rápido'",
       {
           {{"get_chat_messages", [this](auto& s) { return error_of(db::get_chat_messages(s, chat_id_)); }},
            "Error en fila de mensaje: invalid column type TEXT at index 4 (tokens_per_sec)"},
           {{"get_chat_messages_text",
             [this](auto& s) { return error_of(db::get_chat_messages_text(s, chat_id_)); }},
            "Error en fila de mensaje: invalid column type TEXT at index 4 (tokens_per_sec)"},
       }},
      {"UPDATE messages SET content = CAST(X'6ED1' AS TEXT) || 'clave'",
       {
           {{"search_chats", [](auto& s) { return error_of(db::search_chats(s, "clave")); }},
            "Error al leer resultado de búsqueda: invalid UTF-8 text at index 7 (matched_content)"},
           {{"search_chats_text", [](auto& s) { return error_of(db::search_chats_text(s, "clave")); }},
            "Error al leer resultado de búsqueda: invalid UTF-8 text at index 7 (matched_content)"},
           {{"get_chat_messages", [this](auto& s) { return error_of(db::get_chat_messages(s, chat_id_)); }},
            "Error en fila de mensaje: invalid UTF-8 text at index 3 (content)"},
           {{"get_chat_messages_text",
             [this](auto& s) { return error_of(db::get_chat_messages_text(s, chat_id_)); }},
            "Error en fila de mensaje: invalid UTF-8 text at index 3 (content)"},
       }},
      {"UPDATE folders SET name = X'00'",
       {
           {{"list_folders", [](auto& s) { return error_of(db::list_folders(s)); }},
            "Error en fila de carpeta: invalid column type BLOB at index 1 (name)"},
           {{"rename_folder repairs it",
             [this](auto& s) { return error_of(db::rename_folder(s, folder_id_, "F")); }},
            "ok"},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    sql("DELETE FROM chats; DELETE FROM folders;");
    chat_id_ = chat("clave").id;
    message(chat_id_, "texto");
    folder_id_ = db::create_folder(store(), "F")->id;
    sql(c.damage);
    for (const auto& [op, expected] : c.expectations) {
      SCOPED_TRACE(op.name);
      EXPECT_EQ(op.run(store()), expected);
    }
  }
}

// Text columns must hold UTF-8: each malformed form makes the row unreadable, and
// every well-formed one reads back byte for byte.
TEST_F(WrongTypesTest, TextMustBeWellFormedUtf8) {
  struct Case {
    std::string hex;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"C328", false},                                     // lead byte without continuation
      {"61626364656667E282", false},                       // truncated at the end, after an ASCII word
      {"C0AF", false},                                     // overlong
      {"E080AF", false},                                   // overlong, three bytes
      {"EDA080", false},                                   // surrogate
      {"F4908080", false},                                 // beyond U+10FFFF
      {"F5808080", false},                                 // invalid lead byte
      {"80", false},                                       // lone continuation
      {"6162636465666768C3A9FF", false},                   // good until the last byte
      {"C3B1", true},                                      // ñ
      {"EFBFBF", true},                                    // U+FFFF
      {"F48FBFBF", true},                                  // U+10FFFF
      {"6162636465666768C3A96A6B6C6D6E6F70E282AC", true},  // ASCII runs around é and €
  };
  const db::Chat c = chat();
  for (const auto& x : cases) {
    SCOPED_TRACE(x.hex);
    sql("UPDATE chats SET model_id = CAST(X'" + x.hex + "' AS TEXT)");
    auto r = db::get_chat(store(), c.id);
    if (!x.valid) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Error al consultar la conversación: invalid UTF-8 text at index 4 (model_id)");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    std::string bytes;
    for (std::size_t i = 0; i < x.hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(x.hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(r->model_id, bytes);
  }
}

}  // namespace
}  // namespace tesmira::testing
