// Private to the db module: a move-only prepared statement with positional binding and
// strict column reading.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesmira::db::detail {

// The connection's last error text.
std::string errmsg(sqlite3* db);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // SQLITE_OK or the error code; on failure the statement stays empty.
  int prepare(sqlite3* db, std::string_view sql);

  // Positions count from 1 (?1, ?2, ...). Each answers SQLITE_OK or the error code.
  // Texts are bound with their byte length, so embedded NULs are kept.
  int bind_text(int pos, std::string_view text);
  int bind_opt_text(int pos, const std::optional<std::string>& text);
  int bind_int(int pos, std::int64_t value);
  int bind_opt_double(int pos, std::optional<double> value);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();

  sqlite3_stmt* get() const { return stmt_; }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads the columns of the current row by their promised storage types. The first
// mismatch is kept in `error` and later reads answer empty values.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : stmt_(st.get()) {}

  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  // The same checks without a copy; the text lives until the statement moves on.
  std::string_view text_view(int col);
  std::optional<std::string_view> opt_text_view(int col);
  // INTEGER; any non-zero value is true.
  bool flag(int col);
  std::int64_t integer(int col);
  // REAL (or INTEGER) or NULL.
  std::optional<double> opt_real(int col);

  bool ok() const { return error.empty(); }
  std::string error;

 private:
  bool expect(int col, int type);
  sqlite3_stmt* stmt_;
};

// Runs one statement that takes no parameters and answers no rows (BEGIN, COMMIT, ...).
int exec(sqlite3* db, const char* sql);

// Rolls back the open transaction, if SQLite has not already done so.
void rollback(sqlite3* db);

}  // namespace tesmira::db::detail
