// Private to the db module: the lock rule and the pieces shared by the chat, folder and
// message operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "db/db.h"
#include "db/sqlite_util.h"

namespace tesmira::db::detail {

inline constexpr const char* kLockBroken = "Error de acceso a la base de datos.";
inline constexpr const char* kChatNotFound = "No se encontró la conversación solicitada.";
inline constexpr const char* kMessageNotFound = "No se encontró el mensaje indicado.";

inline constexpr std::string_view kChatColumns =
    "id, title, folder_id, is_pinned, model_id, created_at, updated_at";

// Runs f(Database&) -> Result<T> under the database lock; a broken lock answers its text.
template <class T, class F>
Result<T> locked(SharedDatabase& shared, F&& f) {
  auto r = shared.with([&](Database& db) -> Result<T> { return f(db); });
  if (!r) return err(kLockBroken);
  return std::move(*r);
}

// SQLite's text for a failed call: the connection's message when it belongs to this
// code, otherwise the code's generic text.
std::string describe(sqlite3* db, int rc);

// Prepares sql, lets bind(Statement&) bind the parameters (answering an SQLite code), and
// steps once to the end. Answers the number of changed rows or SQLite's error text.
template <class Bind>
Result<std::int64_t> run_write(sqlite3* db, std::string_view sql, Bind&& bind) {
  Statement st;
  if (int rc = st.prepare(db, sql); rc != SQLITE_OK) return err(describe(db, rc));
  if (int rc = bind(st); rc != SQLITE_OK) return err(describe(db, rc));
  if (int rc = st.step(); rc != SQLITE_DONE) return err(describe(db, rc));
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

// The seven chat columns from `first` on, in kChatColumns order.
Chat read_chat(RowReader& row, int first = 0);

// A chat or a message as its JSON text is written, from a record or straight from a row
// (views into the row, valid until the statement moves on).
struct ChatFields {
  std::string_view id, title;
  std::optional<std::string_view> folder_id;
  bool is_pinned;
  std::optional<std::string_view> model_id;
  std::string_view created_at, updated_at;
};
struct MessageFields {
  std::string_view id, chat_id, role, content;
  std::optional<double> tokens_per_sec;
  std::string_view created_at;
  std::int64_t version = 1, version_count = 1;
};
ChatFields read_chat_fields(RowReader& row, int first = 0);
Chat to_chat(const ChatFields& chat);
// `text` writes each string: by default the one for texts a RowReader has checked.
using AppendText = void (*)(std::string&, std::string_view);
void append_chat(std::string& out, const ChatFields& chat, AppendText text = append_json_utf8);
void append_message(std::string& out, const MessageFields& message, AppendText text = append_json_utf8);

// Trimmed by Unicode white space.
inline std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// An error "<what> (N caracteres); el máximo es MAX." when `text` has more than `max`
// characters.
inline Status check_length(std::string_view text, std::size_t max, std::string_view what) {
  const std::size_t chars = count_scalars(text);
  if (chars <= max) return {};
  return err(std::string(what) + " (" + std::to_string(chars) + " caracteres); el máximo es " +
             std::to_string(max) + ".");
}

// search_index_progress value of a table whose rows are all indexed.
inline constexpr std::int64_t kIndexComplete = INT64_MAX;

// The read connections' mapped size (see ReaderPool::acquire).
inline constexpr const char* kReaderMmap = "PRAGMA mmap_size = 2147418112";

// The schema version whose indexes hold folded texts (search_fold); a store below it is
// searched without them, and the builder leaves it alone.
inline constexpr int kFoldedIndexVersion = 4;
// The schema version whose messages form a tree.
inline constexpr int kTreeVersion = 5;

// The search index takes rows already there in the background, as after an upgrade: a mark
// that says "complete" moves back to them. Stores without the index (or without the joins
// index) skip the step that does not apply. Inside the caller's transaction.
void mark_index_from_existing_rows(sqlite3* db);

// From now on neither the writer nor any reader writes the journal into the file when it
// closes (a damaged file is left as it is).
void keep_file_as_is(Database& db);

// Per-connection settings shared by the writer and the readers.
void tune_connection(sqlite3* db);

// The search's SQL functions, on the writer and on every reader: tesmira_fold(text)
// (search_fold as LIKE needs it: ASCII case kept, LIKE folds it) and tesmira_join_terms(text), the joins
// index's terms.
void register_search_functions(sqlite3* db);

// ---- The tree of a chat's messages (tree.cpp). Each runs inside the caller's
// transaction and answers SQLite's text on failure.

// Far beyond any chat; a longer chain of parents is one another program wrote in a loop.
inline constexpr std::size_t kMaxPathLength = 10'000'000;

struct TreeNode {
  std::string id, chat_id, role;
  std::optional<std::string> parent_id;
  std::optional<std::int64_t> path_pos;  // nullopt: no tree holds it yet; 0: off the shown path
  bool chosen = false;                   // the child its parent shows
};
// kMessageNotFound for an unknown id.
Result<TreeNode> read_tree_node(sqlite3* db, const std::string& message_id);
// The last message of the shown path and its position.
Result<std::optional<std::pair<std::string, std::int64_t>>> shown_tail(sqlite3* db,
                                                                       const std::string& chat_id);
// Places the rows no tree holds yet at the end of the shown path, oldest first.
Status settle_chat(sqlite3* db, const std::string& chat_id);
// Numbers the children of `parent` (nullopt: the first messages) of one role by creation.
Status renumber_versions(sqlite3* db, const std::string& chat_id, const std::optional<std::string>& parent,
                         const std::string& role);
// The same for every group of the chat (after an import).
Status renumber_all_versions(sqlite3* db, const std::string& chat_id);
// Makes the message shown: it and each ancestor off the shown path become chosen among
// their siblings; the path goes on below it through each one's shown child.
Status show_message(sqlite3* db, const std::string& chat_id, const std::string& message_id);
// A settled chat's row that no tree holds yet becomes the newest child of `parent`, and shown.
Status attach_message(sqlite3* db, const std::string& chat_id, const std::string& message_id,
                      const std::string& role, const std::optional<std::string>& parent);
// Lays the whole shown path again from the chosen first message.
Status lay_shown_path(sqlite3* db, const std::string& chat_id);

}  // namespace tesmira::db::detail

namespace tesmira::db {

// Idle read connections of one file, opened on demand; a lease gives one back when it
// ends. Searches that run at the same time each get their own.
class ReaderPool : public std::enable_shared_from_this<ReaderPool> {
 public:
  // `name` and `flags` as sqlite3_open_v2 takes them (a file: address for a store opened
  // read-only); READWRITE where the writer could write.
  ReaderPool(std::string name, int flags) : path_(std::move(name)), flags_(flags) {}
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  class Lease {
   public:
    Lease(std::shared_ptr<ReaderPool> pool, sqlite3* db) : pool_(std::move(pool)), db_(db) {}
    Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), db_(std::exchange(o.db_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3* get() const { return db_; }

   private:
    std::shared_ptr<ReaderPool> pool_;
    sqlite3* db_;
  };

  // A connection, or SQLite's text when none can be opened.
  Result<Lease> acquire();
  // None of its connections, idle, leased or later, writes the journal into the file as it
  // closes.
  void keep_file_as_is();
  const std::string& path() const { return path_; }

 private:
  void give_back(sqlite3* db);
  std::string path_;
  int flags_;
  std::mutex mutex_;
  bool keep_file_ = false;
  std::vector<sqlite3*> idle_;
};

}  // namespace tesmira::db
