// The chat store: one SQLite connection, its schema, and the operations on chats,
// folders and messages.
//
// Every operation takes the database lock for all its statements and answers its
// result or one Spanish text; a broken lock answers "Error de acceso a la base de
// datos.". Rows are read strictly: a column whose storage type is not the one the
// schema promises (or text that is not UTF-8) makes the row unreadable rather than
// silently converted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guarded.h"
#include "common/json.h"
#include "common/result.h"

struct sqlite3;

namespace tesmira::db {

// Connections of their own for the search (private to the module).
class ReaderPool;

// How far a search splits its reading over read connections side by side. The defaults
// fit the machine; tests lower them to read small stores in parts.
struct SearchParts {
  // A scan of fewer chats than this runs in one piece.
  std::int64_t chats_per_scan_part = 1500;
  // The index path reads fewer candidates than this in one piece.
  double candidates_per_index_part = 1000;
  // 0: eight at most, and no more than the processors.
  unsigned max_parts = 0;
  // A word with more candidates than this many per chat is found by walking each chat's
  // messages newest first (SearchPath::kWalkChats) rather than by looking each candidate up.
  double walk_candidates_per_chat = 3;
};

// Owns the one connection (move-only); closing happens on destruction.
class Database {
 public:
  // Answers the timestamp text that new rows are stamped with.
  using Clock = std::function<std::string()>;

  Database() = default;
  explicit Database(sqlite3* handle);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  sqlite3* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // The current UTC time as store text (see common/clock.h), or the clock set below.
  std::string now() const;
  // Replaces the clock; tests use it to stamp rows with chosen or equal times.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Read connections to the same file, which the search uses so that it never holds the
  // database lock while it reads (WAL lets them read beside the writer). Empty for a
  // Database that init_db did not open.
  const std::shared_ptr<ReaderPool>& readers() const { return readers_; }
  void set_readers(std::shared_ptr<ReaderPool> readers) { readers_ = std::move(readers); }
  const SearchParts& search_parts() const { return search_parts_; }
  void set_search_parts(const SearchParts& parts) { search_parts_ = parts; }

 private:
  sqlite3* handle_ = nullptr;
  Clock clock_;
  std::shared_ptr<ReaderPool> readers_;
  SearchParts search_parts_;
};

using SharedDatabase = Guarded<Database>;

// Process-wide SQLite settings. They only take effect before SQLite's first use in the
// process, so a program that touches SQLite before init_db calls this first; init_db
// calls it too. Idempotent.
void configure_sqlite();

// A store whose file or folder refuses writes is opened read-only: it reads as ever, and
// each write fails with this text after the write's own.
inline constexpr std::string_view kReadOnlyStore =
    "la base de datos está abierta solo para lectura (su archivo o su carpeta no admiten cambios): puedes "
    "leer "
    "el historial, pero no se guarda nada nuevo";
bool is_read_only(const Database& db);

// Opens (creating when missing), runs the idempotent schema batch, then the versioned
// steps the file has not had yet (PRAGMA user_version). A store that can be read but not
// written (its file or folder refuses writes) opens read-only, as it is; any other
// failure answers in Spanish what happened and what to do.
Result<Database> init_db(const std::filesystem::path& file);

// Under the database lock, copies every committed page from the journal into the file
// and empties the journal (TRUNCATE checkpoint), so that a copy of tesmira.db alone holds
// every chat. A later write goes to the journal again. Best effort: a reader in the middle
// of a read leaves part of the journal for the next checkpoint.
void checkpoint(SharedDatabase& db);

// ---- Records ---------------------------------------------------------------------

struct Chat {
  std::string id;
  std::string title;
  std::optional<std::string> folder_id;
  bool is_pinned = false;
  std::optional<std::string> model_id;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Chat&) const = default;
};

struct Folder {
  std::string id;
  std::string name;
  std::string created_at;
  bool operator==(const Folder&) const = default;
};

struct Message {
  std::string id;
  std::string chat_id;
  std::string role;
  std::string content;
  std::optional<double> tokens_per_sec;
  std::string created_at;
  // Its place among its versions (the messages with the same parent and role, oldest
  // first), from 1; and how many there are.
  std::int64_t version = 1;
  std::int64_t version_count = 1;
  bool operator==(const Message&) const = default;
};

struct ChatSearchResult {
  Chat chat;
  std::optional<std::string> matched_snippet;
  bool operator==(const ChatSearchResult&) const = default;
};

// Command-surface JSON, keys in the record's fixed order.
Json to_json(const Chat& chat);
Json to_json(const Folder& folder);
Json to_json(const Message& message);
Json to_json(const ChatSearchResult& result);

// The text to_compact writes for to_json of the record, byte for byte, appended to `out`
// without building the tree: the answers of the list, the messages and the search are
// large enough for the tree to cost more than reading the rows.
void append_json(std::string& out, const Chat& chat);
void append_json(std::string& out, const Message& message);
void append_json(std::string& out, const ChatSearchResult& result);

// A JSON array of the records' texts.
template <class T>
std::string json_array_text(const std::vector<T>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    append_json(out, item);
  }
  out += ']';
  return out;
}

// ---- Chats -----------------------------------------------------------------------

// Far above any real title, low enough that one title cannot make the chat list heavy.
inline constexpr std::size_t kMaxChatTitleChars = 500;

// Title trimmed, "Nuevo chat" when absent or blank, refused above kMaxChatTitleChars
// characters; folder and model stored as given.
Result<Chat> create_chat(SharedDatabase& db, const std::optional<std::string>& title,
                         const std::optional<std::string>& folder_id,
                         const std::optional<std::string>& model_id);
// Pinned first, then newest updated_at first.
Result<std::vector<Chat>> list_chats(SharedDatabase& db);
// The same list as the JSON text json_array_text gives, written as the rows are read.
Result<std::string> list_chats_text(SharedDatabase& db);
Result<Chat> get_chat(SharedDatabase& db, const std::string& chat_id);
// Only the rename moves updated_at. The title's rules are create_chat's.
Result<Chat> rename_chat(SharedDatabase& db, const std::string& chat_id, const std::string& new_title);
Result<Chat> toggle_pin_chat(SharedDatabase& db, const std::string& chat_id, bool is_pinned);
Result<Chat> move_chat_to_folder(SharedDatabase& db, const std::string& chat_id,
                                 const std::optional<std::string>& folder_id);
Result<Chat> update_chat_model(SharedDatabase& db, const std::string& chat_id, const std::string& model_id);
// Removes the chat with its messages; an unknown id is not an error.
Status delete_chat(SharedDatabase& db, const std::string& chat_id);

// One chat row on an already locked connection.
Result<Chat> read_chat_by_id(Database& db, const std::string& chat_id);

// ---- Folders ---------------------------------------------------------------------

Result<Folder> create_folder(SharedDatabase& db, const std::string& name);
// By name, ASCII case folded (SQLite NOCASE), ascending.
Result<std::vector<Folder>> list_folders(SharedDatabase& db);
Result<Folder> rename_folder(SharedDatabase& db, const std::string& folder_id, const std::string& new_name);
// Its chats stay, outside any folder; an unknown id is not an error.
Status delete_folder(SharedDatabase& db, const std::string& folder_id);

// ---- Messages and search ---------------------------------------------------------

// A chat's messages form a tree (docs/versions.md): each has a parent, the message before
// it on its path (none for a first message); the versions of a message are its siblings
// of the same role. Each message shows one child (the one chosen, else the newest) and
// the chat one first message: following them gives the shown path, which is what the
// page draws and what the next turn sends.

// Stores the message at the end of the shown path and moves the chat's updated_at to its
// created_at, atomically.
Result<Message> add_message(SharedDatabase& db, const std::string& chat_id, const std::string& role,
                            const std::string& content, std::optional<double> tokens_per_sec);
// The shown path, in order.
Result<std::vector<Message>> get_chat_messages(SharedDatabase& db, const std::string& chat_id);
// The same messages as the JSON text json_array_text gives, written as the rows are read.
Result<std::string> get_chat_messages_text(SharedDatabase& db, const std::string& chat_id);
// Removes the message alone: its children take its place under its parent (where it was
// shown, the child it showed stays shown, so the rest of the path reads as before), and
// the versions are numbered again. Leaves the chat's updated_at alone; an unknown id is
// not an error.
Status delete_message(SharedDatabase& db, const std::string& message_id);
// The chat of a message; "No se encontró el mensaje indicado." for an unknown id.
Result<std::string> message_chat_id(SharedDatabase& db, const std::string& message_id);
// Shows version `version` (from 1) of the message: it becomes chosen among its siblings
// and the path goes on through its own chosen children. Answers the new shown path.
// Nothing changes for an unknown id or a version out of range.
Result<std::vector<Message>> choose_message_version(SharedDatabase& db, const std::string& message_id,
                                                    std::int64_t version);

// SQLite LIKE on the folding (search_fold) of titles and message texts ("%" + folded
// trimmed query + "%", not escaped), one entry per chat in list order; the snippet is cut
// from the chat's newest matching message (equal created_at: the one stored last): at
// most 140 characters, from a little before its first match, line feeds as spaces, "…"
// where text was left out. A blank query lists every
// chat without snippets. Reads through a connection of its own, holding the database
// lock only for a moment; the trigram index narrows the rows to read once it is complete,
// and every candidate is checked with the same LIKE, so the answer does not depend on it.
// A query above kMaxSearchQueryChars characters is refused before SQLite sees it (its LIKE
// refuses long patterns in English).
inline constexpr std::size_t kMaxSearchQueryChars = 1000;
Result<std::vector<ChatSearchResult>> search_chats(SharedDatabase& db, const std::string& query);
// The same answer as the JSON text json_array_text gives, written as the rows are read.
Result<std::string> search_chats_text(SharedDatabase& db, const std::string& query);

// ---- Export and import ----------------------------------------------------------
// Tesmira's own document of chats (docs/export-format.md): the folders, then the chats
// with their messages, written as the rows are read. An export of everything imported
// into an empty store and exported again gives the same bytes.

inline constexpr std::string_view kExportFormatName = "tesmira-chats";
inline constexpr int kExportFormatVersion = 2;
// Version 1 files (without the messages' tree) still import, each chat as one path.
inline constexpr int kOldestExportFormatVersion = 1;

// Takes each piece of the document in order; false stops the export (the reader went away).
using ExportWrite = std::function<bool(std::string_view)>;

// Every folder and chat, read through a connection of its own in one read transaction,
// so the database lock is not held while the file is written.
Status export_all_json(SharedDatabase& db, const ExportWrite& write);
// One chat, with its folder, as the same document.
Status export_chat_json(SharedDatabase& db, const std::string& chat_id, const ExportWrite& write);
// One chat to be read as plain text: its title as a heading, each message under its
// role's name, the messages' Markdown as written.
Status export_chat_markdown(SharedDatabase& db, const std::string& chat_id, const ExportWrite& write);
// The chat's title as a file name: characters no file name holds replaced.
std::string export_file_name(std::string_view title, std::string_view extension);

struct ImportProgress {
  std::int64_t chats_done = 0;
  std::optional<std::int64_t> chats_total;  // when the file says it
};
struct ImportSummary {
  std::int64_t chats_added = 0;
  std::int64_t chats_existing = 0;  // skipped: a chat with the same id is already stored
  std::int64_t folders_added = 0;
  std::int64_t messages_added = 0;
  std::int64_t messages_skipped = 0;  // another service's nodes or parts that are not text
  bool operator==(const ImportSummary&) const = default;
};
using ImportReport = std::function<void(const ImportProgress&)>;

// Reads a Tesmira export or another service's conversations.json from `in` as it comes
// (never the whole document in memory) and adds it in one transaction through a
// connection of its own; a file that is not a valid export adds nothing and answers a
// Spanish text naming the first problem. The search index takes the new rows in the
// background, as after an upgrade.
Result<ImportSummary> import_chats(SharedDatabase& db, std::istream& in, const ImportReport& report);
// The error import_chats gives a file whose first bytes no export starts with (neither
// JSON nor a .zip), so that an upload is refused after its first block; nullopt while the
// bytes may start one.
std::optional<std::string> import_start_problem(std::string_view first_bytes);
// "Se importaron 1.234 chats (12 ya existían)." and what was left out.
std::string import_summary_text(const ImportSummary& summary);

// ---- Search index ----------------------------------------------------------------
// A store written before the index existed is indexed in the background; until that is
// done, the search reads every row.

struct IndexProgress {
  bool complete = false;
  std::int64_t rows_indexed = 0;  // by this call
};
// One short batch under the lock: indexes up to `rows` messages' folded texts (their
// trigrams and their joins) in one transaction.
Result<IndexProgress> build_search_index_batch(SharedDatabase& db, int rows);

// The terms the joins index holds for a message's text (of its folding), as the
// background build writes them.
std::string search_join_terms(std::string_view text);

// The search's folding: ASCII letters to lower case, every other code point to its full
// Unicode case folding with the combining diacritic marks taken off (á, À, Ä and â give
// a; ñ gives n; ç gives c; ß gives ss); a mark alone gives nothing, bytes that are not
// UTF-8 stay. A title or a text matches a query when its folding matches the folded query
// by SQLite's LIKE.
std::string search_fold(std::string_view text);

// Runs batches on a thread of its own until it is stopped or a batch fails, pausing
// between batches so that other users of the lock get their turn; once the index is
// complete, it brings in what is written since, a moment later.
class SearchIndexBuilder {
 public:
  explicit SearchIndexBuilder(SharedDatabase& db, int rows_per_batch = 100);
  ~SearchIndexBuilder();
  SearchIndexBuilder(const SearchIndexBuilder&) = delete;
  SearchIndexBuilder& operator=(const SearchIndexBuilder&) = delete;
  // Ends the thread after its current batch; safe to call many times.
  void stop();
  // Waits until the index is complete (true) or the thread has ended without it.
  bool wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- Integrity ------------------------------------------------------------------

// A damaged store takes no more writes (so that they cannot damage it further); each
// fails with this text after the write's own. The history still reads.
inline constexpr std::string_view kDamagedStore =
    "la base de datos está dañada y ha dejado de guardar cambios para no dañarse más; el historial se puede "
    "seguir leyendo";

// SQLite's quick_check on a read connection of its own (writes go on meanwhile): nullopt
// for a sound store, else the first problem found; an error when the check could not run.
// `running` holds the connection while the check runs, so that another thread may
// interrupt it.
Result<std::optional<std::string>> check_integrity(SharedDatabase& db,
                                                   std::atomic<sqlite3*>* running = nullptr);
// From now on every write fails with kDamagedStore.
void stop_writes(SharedDatabase& db);

struct StoreRepair {
  struct Part {
    std::int64_t saved = 0;
    std::int64_t lost = 0;  // rows an index still names that could not be read
  };
  Part folders, chats, messages;
  std::filesystem::path damaged_copy;  // where the damaged file now lies, as it was
};

// "Reparar": copies every row of `file` that can still be read (row by row, on past the
// pages that cannot) into a new store, renames the damaged file (with its journal) aside
// as `damaged_store_name`, unchanged, and puts the new one in its place, opened in `db`.
// Chats whose folder was lost stay outside any folder; messages whose chat was lost get a
// chat "Conversación recuperada". The search index is built again in the background.
Result<StoreRepair> repair_store(SharedDatabase& db, const std::filesystem::path& file);
// "tesmira.db.dañada-2027-01-03-163000", beside the store.
std::filesystem::path damaged_store_name(const std::filesystem::path& file);
// One line: what was saved, what was lost, where the damaged copy lies.
std::string repair_summary_text(const StoreRepair& repair);

// Checks the store once, `delay` after it is made (so that the first drawing reads
// first); on damage, stops the writes and calls `on_damage` with SQLite's finding.
class IntegrityChecker {
 public:
  IntegrityChecker(SharedDatabase& db, std::chrono::milliseconds delay,
                   std::function<void(const std::string&)> on_damage);
  ~IntegrityChecker();
  IntegrityChecker(const IntegrityChecker&) = delete;
  IntegrityChecker& operator=(const IntegrityChecker&) = delete;
  // Ends the check (interrupted if under way); safe to call many times.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- Used by the chat turn -------------------------------------------------------
// These run on a connection the caller has already locked (SharedDatabase::with) and
// answer SQLite's own error texts, so the turn can word its failures itself.

struct InsertFailure {
  enum class Step { Begin, Insert, Touch, Commit };
  Step step;
  std::string sqlite_message;
};

// Where a new message goes: after the last message of the shown path, or as the newest
// child of `parent_id` (nullopt: a new first message), a version beside its siblings.
// Either way it becomes shown.
struct Placement {
  bool at_end = true;
  std::optional<std::string> parent_id;
  static Placement under(std::optional<std::string> parent) { return {false, std::move(parent)}; }
};

// The insert-and-touch rule shared with add_message: BEGIN DEFERRED, insert the row where
// `place` says, set the chat's updated_at to the message's created_at, commit; any
// failure rolls back so no row changes. The role is not checked here.
std::variant<Message, InsertFailure> insert_message_and_touch(Database& db, const std::string& chat_id,
                                                              const std::string& role,
                                                              const std::string& content,
                                                              std::optional<double> tokens_per_sec,
                                                              const Placement& place = {});

// A message a turn starts from, with its place in the tree.
struct TreeMessage {
  Message message;
  std::optional<std::string> parent_id;
  bool last_shown = false;  // the last message of the shown path
};
// Places the chat's rows that no tree holds yet (a write, when there are any), then reads
// the message; "No se encontró el mensaje indicado." for an unknown id.
Result<TreeMessage> read_tree_message(Database& db, const std::string& message_id);

struct ChatHead {
  std::string title;
  std::optional<std::string> model_id;
};
// "SELECT title, model_id FROM chats WHERE id = ?1"; a missing chat is an error too.
Result<ChatHead> read_chat_head(Database& db, const std::string& chat_id);
// Number of messages of the chat; nullopt when the count fails.
std::optional<std::int64_t> count_chat_messages(Database& db, const std::string& chat_id);
// Plain updates without touching updated_at; success means the statement ran.
Status set_chat_model(Database& db, const std::string& chat_id, const std::string& model_id);
Status set_chat_title(Database& db, const std::string& chat_id, const std::string& title);

struct HistoryEntry {
  std::string role;
  std::string content;
  std::string id;
  bool operator==(const HistoryEntry&) const = default;
};
struct HistoryFailure {
  enum class Step { Prepare, Query };
  Step step;
  std::string sqlite_message;
};
// The shown path's (role, content) pairs in order. Rows whose role or content is not
// text are skipped; an error while stepping ends the list there without a failure.
std::variant<std::vector<HistoryEntry>, HistoryFailure> read_chat_history(Database& db,
                                                                          const std::string& chat_id);
// The same for the path from the chat's first message down to `last` (inclusive; an
// empty list for nullopt), as placed in the tree.
std::variant<std::vector<HistoryEntry>, HistoryFailure> read_path_history(
    Database& db, const std::optional<std::string>& last);

}  // namespace tesmira::db
