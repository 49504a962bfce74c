// A damaged store's readable rows, copied into a new file that takes its place; the
// damaged file is kept beside it as it was.
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>

#include "common/files.h"
#include "db/internal.h"

namespace tesmira::db {

using namespace detail;

namespace {

namespace fs = std::filesystem;

struct Table {
  const char* name;
  const char* columns;  // read in this order, bound as ?2.. after the rowid
  const char* insert;   // ?1 is the rowid
  const char* before;   // run with the same binding before the insert, or nullptr
};

// A chat whose folder is gone stays, outside any folder; a message whose chat is gone
// gets a chat of its own to be found in.
constexpr Table kTables[] = {
    {"folders", "id, name, created_at",
     "INSERT INTO folders (rowid, id, name, created_at) VALUES (?1, ?2, ?3, ?4)", nullptr},
    {"chats", "id, title, folder_id, is_pinned, model_id, created_at, updated_at",
     "INSERT INTO chats (rowid, id, title, folder_id, is_pinned, model_id, created_at, updated_at) "
     "VALUES (?1, ?2, ?3, (SELECT id FROM folders WHERE id = ?4), ?5, ?6, ?7, ?8)",
     nullptr},
    {"messages", "id, chat_id, role, content, tokens_per_sec, created_at",
     "INSERT INTO messages (rowid, id, chat_id, role, content, tokens_per_sec, created_at) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
     "INSERT OR IGNORE INTO chats (id, title, created_at, updated_at) "
     "VALUES (?3, 'Conversación recuperada', ?7, ?7)"},
};

bool unreadable(int rc) {
  const int p = rc & 0xff;
  return p == SQLITE_CORRUPT || p == SQLITE_NOTADB || p == SQLITE_IOERR || p == SQLITE_ERROR;
}

class Copier {
 public:
  Copier(sqlite3* from, sqlite3* to, const Table& t) : from_(from), to_(to), t_(t) {}

  Result<StoreRepair::Part> run() {
    if (int rc = insert_.prepare(to_, t_.insert); rc != SQLITE_OK) return err(describe(to_, rc));
    if (t_.before)
      if (int rc = before_.prepare(to_, t_.before); rc != SQLITE_OK) return err(describe(to_, rc));
    if (auto s = scan(); !s) return s.take_error();
    // Rows the table's own pages could not lead to, but an index still names: each is
    // looked up alone; one that cannot be read is lost.
    for (std::int64_t rowid : indexed_rowids()) {
      if (copied_.count(rowid)) continue;
      Statement one;
      const std::string sql =
          std::string("SELECT rowid, ") + t_.columns + " FROM " + t_.name + " WHERE rowid = ?1";
      int rc = one.prepare(from_, sql);
      if (rc == SQLITE_OK) rc = one.bind_int(1, rowid);
      if (rc == SQLITE_OK) rc = one.step();
      if (rc == SQLITE_ROW) {
        if (auto s = copy_row(one); !s) return s.take_error();
      } else {
        ++result_.lost;
      }
    }
    return result_;
  }

 private:
  // In rowid order from the start; where a page cannot be read, on from the next rowid
  // past it that can (found by steps that double).
  Status scan() {
    std::int64_t last = 0;
    const std::string sql =
        std::string("SELECT rowid, ") + t_.columns + " FROM " + t_.name + " WHERE rowid > ?1 ORDER BY rowid";
    for (;;) {
      Statement st;
      int rc = st.prepare(from_, sql);
      if (rc != SQLITE_OK) return unreadable(rc) ? Status{} : Status(err(describe(from_, rc)));
      st.bind_int(1, last);
      while ((rc = st.step()) == SQLITE_ROW) {
        if (auto s = copy_row(st); !s) return s;
        last = sqlite3_column_int64(st.get(), 0);
      }
      if (rc == SQLITE_DONE) return {};
      if (!unreadable(rc)) return err(describe(from_, rc));
      auto next = next_readable(last);
      if (!next) return {};
      last = *next;
    }
  }

  // A mark past the unreadable part after `last`, from which the table reads again.
  std::optional<std::int64_t> next_readable(std::int64_t last) {
    const std::string sql =
        std::string("SELECT rowid FROM ") + t_.name + " WHERE rowid > ?1 ORDER BY rowid LIMIT 1";
    // The step doubles up to 2^62 and stops before it could overflow.
    for (std::int64_t step = 1; last <= INT64_MAX - step;) {
      Statement st;
      if (st.prepare(from_, sql) != SQLITE_OK) return std::nullopt;
      st.bind_int(1, last + step);
      const int rc = st.step();
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) return last + step;
      if (step > INT64_MAX / 2) break;
      step *= 2;
    }
    return std::nullopt;
  }

  // Every rowid each of the table's indexes holds, as far as it reads.
  std::set<std::int64_t> indexed_rowids() {
    std::vector<std::string> indexes;
    {
      Statement list;
      if (list.prepare(from_, std::string("SELECT name FROM pragma_index_list('") + t_.name + "')") ==
          SQLITE_OK)
        while (list.step() == SQLITE_ROW)
          indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0)));
    }
    std::set<std::int64_t> rowids;
    for (const auto& index : indexes) {
      Statement st;
      if (st.prepare(from_, std::string("SELECT rowid FROM ") + t_.name + " INDEXED BY \"" + index + "\"") !=
          SQLITE_OK)
        continue;
      while (st.step() == SQLITE_ROW) rowids.insert(sqlite3_column_int64(st.get(), 0));
    }
    return rowids;
  }

  Status copy_row(Statement& row) {
    const int n = sqlite3_column_count(row.get());
    for (Statement* st : {&before_, &insert_}) {
      if (!st->get()) continue;
      sqlite3_reset(st->get());
      for (int i = 0; i < n; ++i) sqlite3_bind_value(st->get(), i + 1, sqlite3_column_value(row.get(), i));
      const int rc = st->step();
      if (rc != SQLITE_DONE) {
        // A row the new store's rules refuse (a value of the wrong kind) is lost, not copied.
        if ((rc & 0xff) == SQLITE_CONSTRAINT) {
          ++result_.lost;
          return {};
        }
        return err(describe(to_, rc));
      }
    }
    copied_.insert(sqlite3_column_int64(row.get(), 0));
    ++result_.saved;
    return {};
  }

  sqlite3* from_;
  sqlite3* to_;
  const Table& t_;
  Statement insert_, before_;
  std::set<std::int64_t> copied_;
  StoreRepair::Part result_;
};

std::string stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return buf;
}

std::string count_text(std::int64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

Result<StoreRepair> copy_readable_rows(sqlite3* from, const fs::path& to) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(to.native() + suffix, ec);
  auto made = init_db(to);
  if (!made) return made.take_error();
  sqlite3* db = made->handle();
  if (int rc = exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return err(describe(db, rc));
  mark_index_from_existing_rows(db);
  StoreRepair r;
  StoreRepair::Part* parts[] = {&r.folders, &r.chats, &r.messages};
  for (int i = 0; i < 3; ++i) {
    auto copied = Copier(from, db, kTables[i]).run();
    if (!copied) {
      rollback(db);
      return copied.take_error();
    }
    *parts[i] = *copied;
  }
  if (int rc = exec(db, "COMMIT"); rc != SQLITE_OK) {
    const std::string failure = describe(db, rc);
    rollback(db);
    return err(failure);
  }
  // Closing the only connection writes the journal into the file, which alone is the store.
  *made = Database();
  return r;
}

}  // namespace

fs::path damaged_store_name(const fs::path& store) { return store.native() + ".dañada-" + stamp(); }

std::string repair_summary_text(const StoreRepair& r) {
  auto n = [](std::int64_t k, const char* one, const char* many) {
    return count_text(k) + " " + (k == 1 ? one : many);
  };
  const std::int64_t lost = r.folders.lost + r.chats.lost + r.messages.lost;
  return "Base de datos reparada: se salvaron " + n(r.chats.saved, "chat", "chats") + ", " +
         n(r.messages.saved, "mensaje", "mensajes") + " y " + n(r.folders.saved, "carpeta", "carpetas") +
         (lost == 0 ? "; no se perdió nada"
                    : "; se perdieron " + n(lost, "fila", "filas") + " que no se podían leer") +
         ". La copia dañada queda en " + path_text(r.damaged_copy) + ".";
}

Result<StoreRepair> repair_store(SharedDatabase& shared, const fs::path& file) {
  auto readers = shared.with([](Database& d) { return d.readers(); });
  if (!readers || !*readers) return err(kLockBroken);
  const fs::path fresh = file.native() + ".reparando";
  Result<StoreRepair> repaired = err(kLockBroken);
  {
    auto lease = (*readers)->acquire();
    if (!lease) return lease.take_error();
    repaired = copy_readable_rows(lease->get(), fresh);
  }
  if (!repaired) return repaired.take_error();
  repaired->damaged_copy = damaged_store_name(file);
  auto swapped = locked<bool>(shared, [&](Database& d) -> Result<bool> {
    // Neither the writer nor a reader may write the journal into the damaged file as it closes.
    keep_file_as_is(d);
    d = Database();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path from = file.native() + suffix;
      if (!fs::exists(from, ec)) continue;
      fs::rename(from, repaired->damaged_copy.native() + suffix, ec);
      if (ec) return err("No se pudo apartar la base de datos dañada (" + ec.message() + ").");
    }
    fs::rename(fresh, file, ec);
    if (ec) return err("No se pudo poner en su lugar la base de datos reparada (" + ec.message() + ").");
    auto opened = init_db(file);
    if (!opened) return opened.take_error();
    d = std::move(*opened);
    return true;
  });
  if (!swapped) return swapped.take_error();
  return repaired;
}

}  // namespace tesmira::db
