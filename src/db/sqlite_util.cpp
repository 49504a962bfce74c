#include "db/sqlite_util.h"

#include <cstring>
#include <utility>

#include "common/text.h"

namespace tesmira::db::detail {

std::string errmsg(sqlite3* db) {
  const char* m = sqlite3_errmsg(db);
  return m ? m : "unknown error";
}

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int Statement::prepare(sqlite3* db, std::string_view sql) {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  db_ = db;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  return rc;
}

int Statement::bind_text(int pos, std::string_view text) {
  // Texts beyond SQLite's length limit are refused by SQLite itself (SQLITE_TOOBIG).
  return sqlite3_bind_text64(stmt_, pos, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::bind_opt_text(int pos, const std::optional<std::string>& text) {
  return text ? bind_text(pos, *text) : sqlite3_bind_null(stmt_, pos);
}

int Statement::bind_int(int pos, std::int64_t value) { return sqlite3_bind_int64(stmt_, pos, value); }

int Statement::bind_opt_double(int pos, std::optional<double> value) {
  return value ? sqlite3_bind_double(stmt_, pos, *value) : sqlite3_bind_null(stmt_, pos);
}

int Statement::step() { return sqlite3_step(stmt_); }

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

bool RowReader::expect(int col, int type) {
  if (!error.empty()) return false;
  const int actual = sqlite3_column_type(stmt_, col);
  if (actual == type) return true;
  const char* name = sqlite3_column_name(stmt_, col);
  error = std::string("invalid column type ") + type_name(actual) + " at index " + std::to_string(col) +
          " (" + (name ? name : "?") + ")";
  return false;
}

std::string_view RowReader::text_view(int col) {
  if (!expect(col, SQLITE_TEXT)) return {};
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  const auto n = p ? static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)) : 0;
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n))) {
    const char* name = sqlite3_column_name(stmt_, col);
    error = "invalid UTF-8 text at index " + std::to_string(col) + " (" + (name ? name : "?") + ")";
    return {};
  }
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

std::optional<std::string_view> RowReader::opt_text_view(int col) {
  if (error.empty() && sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return text_view(col);
}

std::string RowReader::text(int col) { return std::string(text_view(col)); }

std::optional<std::string> RowReader::opt_text(int col) {
  if (error.empty() && sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return text(col);
}

bool RowReader::flag(int col) { return integer(col) != 0; }

std::int64_t RowReader::integer(int col) {
  if (!expect(col, SQLITE_INTEGER)) return 0;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<double> RowReader::opt_real(int col) {
  if (!error.empty()) return std::nullopt;
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  if (!expect(col, SQLITE_FLOAT)) return std::nullopt;
  return sqlite3_column_double(stmt_, col);
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void rollback(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
}

}  // namespace tesmira::db::detail
