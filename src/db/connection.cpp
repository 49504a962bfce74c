#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "db/internal.h"

namespace tesmira::db {

Database::Database(sqlite3* handle) : handle_(handle) {}
Database::Database(Database&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)),
      clock_(std::move(o.clock_)),
      readers_(std::move(o.readers_)),
      search_parts_(o.search_parts_) {}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    clock_ = std::move(o.clock_);
    readers_ = std::move(o.readers_);
    search_parts_ = o.search_parts_;
  }
  return *this;
}
Database::~Database() {
  if (handle_) sqlite3_close_v2(handle_);
}

std::string Database::now() const { return clock_ ? clock_() : now_timestamp(); }

using namespace detail;

namespace {

constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chats (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  folder_id TEXT NULL REFERENCES folders(id) ON DELETE SET NULL,
  is_pinned INTEGER NOT NULL DEFAULT 0,
  model_id TEXT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  tokens_per_sec REAL NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chats_pinned_updated ON chats(is_pinned DESC, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_chat_created ON messages(chat_id, created_at ASC);
)sql";

// Version 1: trigram indexes of titles and message texts, kept in step by triggers.
// search_index_progress says how far the background build has come: rows whose rowid is
// at most *_upto are indexed, the others not yet, and the triggers only touch the index
// for indexed rows, so a row is never indexed twice nor removed without having been
// added. A store without rows starts complete (kIndexComplete).
constexpr const char* kSearchIndexStep = R"sql(
CREATE TABLE search_index_progress (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  chats_upto INTEGER NOT NULL,
  messages_upto INTEGER NOT NULL
);
INSERT INTO search_index_progress (id, chats_upto, messages_upto) VALUES (1,
  CASE WHEN EXISTS (SELECT 1 FROM chats) THEN 0 ELSE 9223372036854775807 END,
  CASE WHEN EXISTS (SELECT 1 FROM messages) THEN 0 ELSE 9223372036854775807 END);
CREATE VIRTUAL TABLE chats_fts USING fts5(title, content='chats', tokenize='trigram', detail=none);
CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', tokenize='trigram', detail=none);
CREATE TRIGGER index_chats_insert AFTER INSERT ON chats
WHEN new.rowid <= (SELECT chats_upto FROM search_index_progress) BEGIN
  INSERT INTO chats_fts (rowid, title) VALUES (new.rowid, new.title);
END;
CREATE TRIGGER index_chats_delete AFTER DELETE ON chats
WHEN old.rowid <= (SELECT chats_upto FROM search_index_progress) BEGIN
  INSERT INTO chats_fts (chats_fts, rowid, title) VALUES ('delete', old.rowid, old.title);
END;
CREATE TRIGGER index_chats_update AFTER UPDATE ON chats
WHEN old.title IS NOT new.title OR old.rowid IS NOT new.rowid BEGIN
  INSERT INTO chats_fts (chats_fts, rowid, title)
    SELECT 'delete', old.rowid, old.title WHERE old.rowid <= (SELECT chats_upto FROM search_index_progress);
  INSERT INTO chats_fts (rowid, title)
    SELECT new.rowid, new.title WHERE new.rowid <= (SELECT chats_upto FROM search_index_progress);
END;
CREATE TRIGGER index_messages_insert AFTER INSERT ON messages
WHEN new.rowid <= (SELECT messages_upto FROM search_index_progress) BEGIN
  INSERT INTO messages_fts (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER index_messages_delete AFTER DELETE ON messages
WHEN old.rowid <= (SELECT messages_upto FROM search_index_progress) BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER index_messages_update AFTER UPDATE ON messages
WHEN old.content IS NOT new.content OR old.rowid IS NOT new.rowid BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, content)
    SELECT 'delete', old.rowid, old.content WHERE old.rowid <= (SELECT messages_upto FROM search_index_progress);
  INSERT INTO messages_fts (rowid, content)
    SELECT new.rowid, new.content WHERE new.rowid <= (SELECT messages_upto FROM search_index_progress);
END;
PRAGMA user_version = 1;
)sql";

// Version 2: the list's index carries every column of the list, so that listing the
// chats reads the index alone instead of looking each row up in the table. Same name,
// same order; the schema batch's CREATE INDEX IF NOT EXISTS leaves it as it is.
constexpr const char* kCoveringListIndexStep = R"sql(
DROP INDEX IF EXISTS idx_chats_pinned_updated;
CREATE INDEX idx_chats_pinned_updated ON chats(is_pinned DESC, updated_at DESC, id, title, folder_id, model_id, created_at);
PRAGMA user_version = 2;
)sql";

// Version 3: the joins index, which narrows a query holding a space (two words side by
// side, each common alone) to the texts where those characters meet. Its terms are made by
// the application, not by SQLite, so any other program can still write the store: the
// triggers only note what changed, in plain SQL. search_joins_pending holds the messages
// whose terms are not in messages_joins yet (the search reads them all), search_joins_gone
// the texts whose terms are still in it and must come out (FTS5 needs a contentless row's
// text to remove it). joins_upto is the background build's mark, as for the other indexes.
constexpr const char* kJoinsIndexStep = R"sql(
CREATE VIRTUAL TABLE messages_joins USING fts5(joins, content='', tokenize='ascii', detail=none, columnsize=0);
CREATE TABLE search_joins_pending (message_rowid INTEGER PRIMARY KEY);
CREATE TABLE search_joins_gone (id INTEGER PRIMARY KEY, message_rowid INTEGER NOT NULL, content TEXT NOT NULL);
ALTER TABLE search_index_progress ADD COLUMN joins_upto INTEGER NOT NULL DEFAULT 0;
UPDATE search_index_progress SET joins_upto =
  CASE WHEN EXISTS (SELECT 1 FROM messages) THEN 0 ELSE 9223372036854775807 END;
CREATE TRIGGER joins_messages_insert AFTER INSERT ON messages
WHEN new.rowid <= (SELECT joins_upto FROM search_index_progress) BEGIN
  INSERT OR IGNORE INTO search_joins_pending (message_rowid) VALUES (new.rowid);
END;
CREATE TRIGGER joins_messages_delete AFTER DELETE ON messages
WHEN old.rowid <= (SELECT joins_upto FROM search_index_progress) BEGIN
  INSERT INTO search_joins_gone (message_rowid, content) SELECT old.rowid, old.content
    WHERE NOT EXISTS (SELECT 1 FROM search_joins_pending WHERE message_rowid = old.rowid);
  DELETE FROM search_joins_pending WHERE message_rowid = old.rowid;
END;
CREATE TRIGGER joins_messages_update AFTER UPDATE ON messages
WHEN old.content IS NOT new.content OR old.rowid IS NOT new.rowid BEGIN
  INSERT INTO search_joins_gone (message_rowid, content) SELECT old.rowid, old.content
    WHERE old.rowid <= (SELECT joins_upto FROM search_index_progress)
      AND NOT EXISTS (SELECT 1 FROM search_joins_pending WHERE message_rowid = old.rowid);
  DELETE FROM search_joins_pending WHERE message_rowid = old.rowid;
  INSERT OR IGNORE INTO search_joins_pending (message_rowid)
    SELECT new.rowid WHERE new.rowid <= (SELECT joins_upto FROM search_index_progress);
END;
PRAGMA user_version = 3;
)sql";

// Version 4: the search folds case and accents (search_fold). The indexes hold folded
// texts, which only the application makes, so the triggers keep noting changes in plain
// SQL: the trigram index of the messages becomes contentless, written by the builder from
// the joins' lists under the joins' mark, and both are built again from the first
// message; the titles' index goes (titles are few and short, read whole). A change to the
// folding needs a step of its own that builds both again: removing a contentless row
// takes the very terms it was written with.
constexpr const char* kFoldedIndexStep = R"sql(
DROP TRIGGER index_chats_insert;
DROP TRIGGER index_chats_delete;
DROP TRIGGER index_chats_update;
DROP TRIGGER index_messages_insert;
DROP TRIGGER index_messages_delete;
DROP TRIGGER index_messages_update;
DROP TABLE chats_fts;
DROP TABLE messages_fts;
DROP TABLE messages_joins;
CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='', tokenize='trigram', detail=none, columnsize=0);
CREATE VIRTUAL TABLE messages_joins USING fts5(joins, content='', tokenize='ascii', detail=none, columnsize=0);
DELETE FROM search_joins_pending;
DELETE FROM search_joins_gone;
UPDATE search_index_progress SET chats_upto = 9223372036854775807, messages_upto = 9223372036854775807,
  joins_upto = CASE WHEN EXISTS (SELECT 1 FROM messages) THEN 0 ELSE 9223372036854775807 END;
PRAGMA user_version = 4;
)sql";

// Version 5: the messages of a chat form a tree (tree.cpp). The columns come empty, so the
// step takes no longer on a large store than its index needs: an existing chat reads as
// one path in its order (rows no tree holds read at the path's end, oldest first), and the
// first write to a chat places its rows. The children's index is partial, so it starts
// empty.
constexpr const char* kTreeStep = R"sql(
ALTER TABLE messages ADD COLUMN parent_id TEXT NULL;
ALTER TABLE messages ADD COLUMN chosen INTEGER NULL;
ALTER TABLE messages ADD COLUMN path_pos INTEGER NULL;
ALTER TABLE messages ADD COLUMN version INTEGER NULL;
ALTER TABLE messages ADD COLUMN version_count INTEGER NULL;
CREATE INDEX idx_messages_path ON messages(chat_id, path_pos, created_at);
CREATE INDEX idx_messages_children ON messages(chat_id, parent_id, created_at) WHERE path_pos IS NOT NULL;
)sql";

// Each versioned step runs once, in one transaction with the version it brings; a store
// of a later version is left as it is. The search's steps only make the store faster, so
// one that fails (a file whose tables another program shaped) is rolled back and the
// store is used as it stands: the search then reads every row, as it would without an
// index. The tree's step does not depend on them: it runs whatever became of those.
struct SchemaStep {
  int version;
  const char* sql;
};

void upgrade(sqlite3* db) {
  Statement st;
  if (st.prepare(db, "PRAGMA user_version") != SQLITE_OK || st.step() != SQLITE_ROW) return;
  const auto version = sqlite3_column_int64(st.get(), 0);
  st = Statement();
  static constexpr SchemaStep kSteps[] = {{1, kSearchIndexStep},
                                          {2, kCoveringListIndexStep},
                                          {3, kJoinsIndexStep},
                                          {kFoldedIndexVersion, kFoldedIndexStep}};
  auto run = [db](const char* sql) {
    if (exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return false;
    if (exec(db, sql) != SQLITE_OK || exec(db, "COMMIT") != SQLITE_OK) {
      rollback(db);
      return false;
    }
    return true;
  };
  std::int64_t reached = version;
  for (const auto& step : kSteps) {
    if (version >= step.version) continue;
    if (!run(step.sql)) break;
    reached = step.version;
  }
  if (reached >= kTreeVersion) return;
  // The version only says "tree" once the steps before it are done too, so that a step
  // that failed is tried again at the next start.
  const std::string mark = reached == kFoldedIndexVersion ? "PRAGMA user_version = 5;" : "";
  Statement probe;
  if (probe.prepare(db, "SELECT path_pos FROM messages LIMIT 0") != SQLITE_OK) {
    run((std::string(kTreeStep) + mark).c_str());
  } else if (!mark.empty()) {
    probe = Statement();
    exec(db, mark.c_str());
  }
}

}  // namespace

namespace detail {

void tune_connection(sqlite3* db) {
  // SQLite's default page cache (2 MiB) is smaller than the chats table with its index
  // at 10,000 chats, so every listing re-read every page from the OS; 16 MiB keeps the
  // list and the recently opened chats in memory. A failure here only costs speed.
  exec(db, "PRAGMA cache_size = -16384");
}

void mark_index_from_existing_rows(sqlite3* db) {
  for (const char* column : {"chats_upto", "messages_upto", "joins_upto"}) {
    const std::string table = std::string(column) == "chats_upto" ? "chats" : "messages";
    const std::string sql = "UPDATE search_index_progress SET " + std::string(column) +
                            " = coalesce((SELECT max(rowid) FROM " + table + "), 0) WHERE " + column +
                            " = 9223372036854775807";
    exec(db, sql.c_str());
  }
}

void keep_file_as_is(Database& db) {
  if (!db) return;
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (db.readers()) db.readers()->keep_file_as_is();
}

}  // namespace detail

void ReaderPool::keep_file_as_is() {
  std::lock_guard lock(mutex_);
  keep_file_ = true;
  for (sqlite3* db : idle_) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

ReaderPool::~ReaderPool() {
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
}

ReaderPool::Lease::~Lease() {
  if (db_) pool_->give_back(db_);
}

void ReaderPool::give_back(sqlite3* db) {
  std::lock_guard lock(mutex_);
  if (keep_file_) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // A few idle connections cover searches that overlap while the user types.
  if (idle_.size() < 8) {
    idle_.push_back(db);
    return;
  }
  sqlite3_close_v2(db);
}

Result<ReaderPool::Lease> ReaderPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return Lease(shared_from_this(), db);
    }
  }
  sqlite3* raw = nullptr;
  // Not created: the writer made the file. query_only keeps this connection a reader.
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags_ | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = raw ? errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return err(detail);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  exec(raw, "PRAGMA query_only = 1");
  {
    std::lock_guard lock(mutex_);
    if (keep_file_) sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  tune_connection(raw);
  register_search_functions(raw);
  // A search touches a row here and there across the whole file: mapped pages spare a
  // system call and a copy for each. The file is ours alone (nothing truncates it), the
  // writer keeps plain reads.
  exec(raw, kReaderMmap);
  return Lease(shared_from_this(), raw);
}

void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SQLite counts every allocation under one process-wide mutex. Searches read on
    // several connections side by side, and with the counting on, FTS5 queries (which
    // allocate per term and per row) ran three times slower in four threads than alone.
    // Nothing here reads the counts or sets a heap limit. Refused (and harmless) when
    // SQLite is already in use.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

namespace {

namespace fs = std::filesystem;

bool disk_nearly_full(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  const std::uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
  return static_cast<std::uint64_t>(st.f_bavail) * block < (1u << 20);
}

// What a person can do about a store that did not open, in their words; SQLite's text
// only where it is all there is.
std::string startup_error(const fs::path& file, int rc, const std::string& detail) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string f = path_text(file), d = path_text(folder);
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return "No queda espacio libre en el disco de la carpeta de datos (" + d +
             "). Libera espacio y vuelve a abrir Tesmira; tus chats no se han tocado.";
    case SQLITE_NOTADB:
      return "El archivo " + f +
             " no es una base de datos de Tesmira. Muévelo a otra carpeta o cámbiale el nombre y vuelve a "
             "abrir "
             "Tesmira, que creará una nueva; o pon en su lugar una copia de seguridad.";
    case SQLITE_CORRUPT:
      return "La base de datos " + f +
             " está dañada y no se puede abrir. Pon en su lugar una copia de seguridad, o muévela a otra "
             "carpeta "
             "y vuelve a abrir Tesmira para empezar con una nueva.";
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return "No se puede escribir en la carpeta de datos (" + d +
             ") y aún no hay una base de datos que leer en ella. Da permiso de escritura a la carpeta, o "
             "abre "
             "Tesmira con --data-dir en otra carpeta.";
    case SQLITE_IOERR:
      if (disk_nearly_full(folder)) return startup_error(file, SQLITE_FULL, detail);
      return "Error del disco al abrir la base de datos " + f + " (" + detail +
             "). Comprueba el disco y vuelve a abrir Tesmira.";
    default: return "Error al crear las tablas SQLite: " + detail;
  }
}

// The store as it is, read-only: the folder or the file refuses writes. Without a -shm
// file that the folder would let SQLite make, it is read as an immutable file (what the
// journal still holds is then not shown).
Result<Database> open_read_only(const fs::path& file) {
  for (const bool immutable : {false, true}) {
    const std::string name = file_url(file.native()) + (immutable ? "?immutable=1" : "?mode=ro");
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) continue;
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    Statement probe;
    const int probed = probe.prepare(raw, "SELECT count(*) FROM chats");
    const int stepped = probed == SQLITE_OK ? probe.step() : probed;
    probe = Statement();
    if (stepped != SQLITE_ROW) {
      const int code = sqlite3_extended_errcode(raw);
      if (!immutable && ((code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_READONLY)) continue;
      return err(startup_error(file, code, errmsg(raw)));
    }
    tune_connection(raw);
    register_search_functions(raw);
    db.set_readers(std::make_shared<ReaderPool>(name, flags));
    return db;
  }
  return err(startup_error(file, SQLITE_CANTOPEN, "unable to open database file"));
}

bool readable_file(const fs::path& file) { return ::access(file.c_str(), R_OK) == 0; }

bool refuses_writes(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM;
}

}  // namespace

Result<Database> init_db(const std::filesystem::path& file) {
  configure_sqlite();
  sqlite3* raw = nullptr;
  // No SQLite mutex: the database lock already serialises every use of the connection.
  const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    if (refuses_writes(rc) && readable_file(file)) return open_read_only(file);
    const std::string detail = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return err(startup_error(file, raw ? sqlite3_extended_errcode(raw) : rc, detail));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  char* msg = nullptr;
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(raw);
    const std::string detail = msg ? msg : sqlite3_errmsg(raw);
    sqlite3_free(msg);
    if ((refuses_writes(code) || sqlite3_db_readonly(raw, "main") == 1) && readable_file(file)) {
      db = Database();
      return open_read_only(file);
    }
    return err(startup_error(file, code, detail));
  }
  upgrade(raw);
  tune_connection(raw);
  register_search_functions(raw);
  db.set_readers(std::make_shared<ReaderPool>(file.string(), SQLITE_OPEN_READWRITE));
  return db;
}

namespace {
bool stopped_writes(sqlite3* db) {
  Statement st;
  return st.prepare(db, "PRAGMA query_only") == SQLITE_OK && st.step() == SQLITE_ROW &&
         sqlite3_column_int64(st.get(), 0) == 1;
}
}  // namespace

bool is_read_only(const Database& db) { return db && sqlite3_db_readonly(db.handle(), "main") == 1; }

void checkpoint(SharedDatabase& db) {
  (void)db.with([](Database& d) {
    // A store that has stopped taking writes (damaged) is left as it is.
    if (d && !stopped_writes(d.handle()))
      sqlite3_wal_checkpoint_v2(d.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  });
}

}  // namespace tesmira::db
