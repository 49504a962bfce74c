// Exports: Tesmira's JSON document and a chat as Markdown, written as the rows are read.
#include <string>

#include "common/text.h"
#include "db/internal.h"

namespace tesmira::db {

using namespace detail;

namespace {

constexpr const char* kExportFailed = "No se pudo exportar: ";
constexpr const char* kWriteFailed = "No se pudo escribir el archivo exportado.";

// Pieces gathered into blocks of about a megabyte: a write per message would cost more
// than reading it.
class Output {
 public:
  explicit Output(const ExportWrite& write) : write_(write) { buffer_.reserve(kBlock + 64 * 1024); }
  std::string& text() { return buffer_; }
  bool maybe_flush() { return buffer_.size() < kBlock || flush(); }
  bool flush() {
    if (!ok_) return false;
    if (!buffer_.empty()) ok_ = write_(buffer_);
    buffer_.clear();
    return ok_;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  const ExportWrite& write_;
  std::string buffer_;
  bool ok_ = true;
};

// One read transaction on a read connection: every row written belongs to one moment.
class Snapshot {
 public:
  static Result<Snapshot> open(SharedDatabase& shared) {
    auto pool = shared.with([](Database& d) { return d.readers(); });
    if (!pool) return err(kLockBroken);
    if (!*pool) return err(std::string(kExportFailed) + "la base de datos no está abierta");
    auto lease = (*pool)->acquire();
    if (!lease) return err(kExportFailed + lease.error());
    // Read through plain reads: the search's mapped pages would count the whole file,
    // read once from end to end, in the process's memory.
    exec(lease->get(), "PRAGMA mmap_size = 0");
    if (int rc = exec(lease->get(), "BEGIN"); rc != SQLITE_OK)
      return err(kExportFailed + describe(lease->get(), rc));
    return Snapshot(std::move(*lease));
  }
  Snapshot(Snapshot&&) = default;
  ~Snapshot() {
    if (!lease_.get()) return;
    exec(lease_.get(), "ROLLBACK");
    exec(lease_.get(), kReaderMmap);
  }
  sqlite3* db() const { return lease_.get(); }

 private:
  explicit Snapshot(ReaderPool::Lease lease) : lease_(std::move(lease)) {}
  ReaderPool::Lease lease_;
};

Status prepare(Statement& st, sqlite3* db, std::string_view sql) {
  if (int rc = st.prepare(db, sql); rc != SQLITE_OK) return err(kExportFailed + describe(db, rc));
  return {};
}

// Steps `st` to its end, handing each row to on_row(RowReader&) -> bool (false: stop).
template <class OnRow>
Status each_row(Statement& st, OnRow&& on_row) {
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return err(kExportFailed + describe(st.db(), rc));
    RowReader row(st);
    const bool go_on = on_row(row);
    if (!row.ok()) return err(kExportFailed + row.error);
    if (!go_on) return err(kWriteFailed);
  }
}

std::int64_t count(sqlite3* db, const char* sql, std::string_view param = {}) {
  Statement st;
  if (st.prepare(db, sql) != SQLITE_OK) return 0;
  if (!param.empty()) st.bind_text(1, param);
  return st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

// Every version, oldest first, with its place in the tree.
constexpr const char* kMessagesOfChat =
    "SELECT id, role, content, tokens_per_sec, created_at, parent_id, chosen, path_pos FROM messages "
    "WHERE chat_id = ?1 ORDER BY created_at ASC, rowid ASC";
// The shown path (then the rows no tree holds yet, which read at its end), for reading.
constexpr const char* kShownOfChat =
    "SELECT id, role, content, tokens_per_sec FROM messages WHERE chat_id = ?1 AND path_pos > 0 ORDER BY "
    "path_pos";
constexpr const char* kUnplacedOfChat =
    "SELECT id, role, content, tokens_per_sec FROM messages WHERE chat_id = ?1 AND path_pos IS NULL "
    "ORDER BY created_at, rowid";
constexpr const char* kShownTail =
    "SELECT id FROM messages WHERE chat_id = ?1 AND path_pos > 0 ORDER BY path_pos DESC LIMIT 1";

// The row's first text columns under `keys`, as an object left open for more fields.
void open_object(std::string& out, RowReader& row, std::initializer_list<std::string_view> keys) {
  char sep = '{';
  int col = 0;
  for (std::string_view key : keys) {
    out += sep;
    sep = ',';
    out += '"';
    out += key;
    out += "\":";
    append_json_utf8(out, row.text_view(col++));
  }
}

// A chat's fields as in the command surface, then its messages without their chat id.
Status append_chat_with_messages(Output& out, Statement& messages, Statement& tail, RowReader& chat_row) {
  const ChatFields chat = read_chat_fields(chat_row);
  if (!chat_row.ok()) return err(kExportFailed + chat_row.error);
  std::string& text = out.text();
  append_chat(text, chat);
  text.pop_back();  // the closing brace: the messages come inside
  text += ",\"messages\":[";
  sqlite3_reset(messages.get());
  if (int rc = messages.bind_text(1, chat.id); rc != SQLITE_OK)
    return err(kExportFailed + describe(messages.db(), rc));
  // Rows no tree holds yet are written where they read: a chain after the shown path.
  std::optional<std::string> chain_end;
  sqlite3_reset(tail.get());
  tail.bind_text(1, chat.id);
  if (tail.step() == SQLITE_ROW) {
    RowReader row(tail);
    chain_end = row.text(0);
    if (!row.ok()) return err(kExportFailed + row.error);
  }
  bool first = true;
  auto done = each_row(messages, [&](RowReader& row) {
    std::string& t = out.text();
    t += first ? "\n" : ",\n";
    first = false;
    open_object(t, row, {"id", "role", "content"});
    t += ",\"tokensPerSec\":";
    if (auto tps = row.opt_real(3))
      append_json_number(t, *tps);
    else
      t += "null";
    t += ",\"createdAt\":";
    append_json_utf8(t, row.text_view(4));
    t += ",\"parentId\":";
    const bool placed = sqlite3_column_type(messages.get(), 7) != SQLITE_NULL;
    const std::optional<std::string_view> parent =
        placed ? row.opt_text_view(5)
               : (chain_end ? std::optional<std::string_view>(*chain_end) : std::nullopt);
    if (parent)
      append_json_utf8(t, *parent);
    else
      t += "null";
    const bool chosen = !placed || sqlite3_column_int64(messages.get(), 6) == 1;
    t += chosen ? ",\"chosen\":true}" : ",\"chosen\":false}";
    if (!placed) chain_end = std::string(row.text_view(0));
    return out.maybe_flush();
  });
  if (!done) return done;
  out.text() += first ? "]}" : "\n]}";
  return {};
}

// The document: `chats_where` narrows the chats (bound to `chat_id` when given), and the
// folders written are those of the chats written, or every folder for a full export.
Status export_document(SharedDatabase& shared, const std::optional<std::string>& chat_id,
                       const ExportWrite& write) {
  auto snap = Snapshot::open(shared);
  if (!snap) return snap.take_error();
  sqlite3* db = snap->db();
  const std::string chat_filter = chat_id ? " WHERE id = ?1" : "";
  const std::string folder_filter = chat_id ? " WHERE id = (SELECT folder_id FROM chats WHERE id = ?1)" : "";
  const std::string id = chat_id.value_or("");
  if (chat_id && count(db, "SELECT COUNT(*) FROM chats WHERE id = ?1", id) == 0) return err(kChatNotFound);

  Output out(write);
  std::string& text = out.text();
  text += "{\"format\":";
  append_json_utf8(text, kExportFormatName);
  text += ",\"version\":" + std::to_string(kExportFormatVersion);
  text +=
      ",\"counts\":{\"folders\":" +
      std::to_string(count(db, ("SELECT COUNT(*) FROM folders" + folder_filter).c_str(), id)) +
      ",\"chats\":" + std::to_string(count(db, ("SELECT COUNT(*) FROM chats" + chat_filter).c_str(), id)) +
      ",\"messages\":" +
      std::to_string(count(
          db, chat_id ? "SELECT COUNT(*) FROM messages WHERE chat_id = ?1" : "SELECT COUNT(*) FROM messages",
          id)) +
      "},\n\"folders\":[";

  Statement folders;
  if (auto ok = prepare(folders, db,
                        "SELECT id, name, created_at FROM folders" + folder_filter + " ORDER BY rowid");
      !ok)
    return ok;
  if (chat_id) folders.bind_text(1, id);
  bool first = true;
  auto done = each_row(folders, [&](RowReader& row) {
    out.text() += first ? "\n" : ",\n";
    first = false;
    open_object(out.text(), row, {"id", "name", "createdAt"});
    out.text() += '}';
    return out.maybe_flush();
  });
  if (!done) return done;
  out.text() += first ? "],\n\"chats\":[" : "\n],\n\"chats\":[";

  Statement chats, messages, tail;
  if (auto ok = prepare(
          chats, db, "SELECT " + std::string(kChatColumns) + " FROM chats" + chat_filter + " ORDER BY rowid");
      !ok)
    return ok;
  if (chat_id) chats.bind_text(1, id);
  if (auto ok = prepare(messages, db, kMessagesOfChat); !ok) return ok;
  if (auto ok = prepare(tail, db, kShownTail); !ok) return ok;
  first = true;
  Status inner;
  done = each_row(chats, [&](RowReader& row) {
    out.text() += first ? "\n" : ",\n";
    first = false;
    inner = append_chat_with_messages(out, messages, tail, row);
    return inner && out.maybe_flush();
  });
  if (!inner) return inner;
  if (!done) return done;
  out.text() += first ? "]}\n" : "\n]}\n";
  if (!out.flush()) return err(kWriteFailed);
  return {};
}

// The name the page gives each role (the assistant's replies carry no name there: they
// are the model's, under its mark).
std::string_view role_name(std::string_view role) {
  if (role == "user") return "Tú";
  if (role == "assistant") return "Asistente";
  if (role == "system") return "Sistema";
  return role;
}

// Whether the text leaves a code fence open (a reply cut off in the middle of a block).
bool has_open_fence(std::string_view text) {
  bool open = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = trim(text.substr(pos, end - pos));
    if (starts_with(line, "```") || starts_with(line, "~~~")) open = !open;
    pos = end + 1;
  }
  return open;
}

}  // namespace

Status export_all_json(SharedDatabase& db, const ExportWrite& write) {
  return export_document(db, std::nullopt, write);
}

Status export_chat_json(SharedDatabase& db, const std::string& chat_id, const ExportWrite& write) {
  return export_document(db, chat_id, write);
}

Status export_chat_markdown(SharedDatabase& shared, const std::string& chat_id, const ExportWrite& write) {
  auto snap = Snapshot::open(shared);
  if (!snap) return snap.take_error();
  sqlite3* db = snap->db();
  Statement chat;
  if (auto ok = prepare(chat, db, "SELECT title FROM chats WHERE id = ?1"); !ok) return ok;
  chat.bind_text(1, chat_id);
  if (chat.step() != SQLITE_ROW) return err(kChatNotFound);
  Output out(write);
  {
    RowReader row(chat);
    // One line: a title never breaks the heading.
    out.text() += "# " + replace_all(std::string(row.text_view(0)), "\n", " ") + "\n";
    if (!row.ok()) return err(kExportFailed + row.error);
  }
  // The shown path, as the chat reads.
  for (const char* part : {kShownOfChat, kUnplacedOfChat}) {
    Statement messages;
    if (auto ok = prepare(messages, db, part); !ok) return ok;
    messages.bind_text(1, chat_id);
    auto done = each_row(messages, [&](RowReader& row) {
      std::string& t = out.text();
      t += "\n## ";
      t += role_name(row.text_view(1));
      t += "\n\n";
      const std::string_view content = trim_end(row.text_view(2));
      t += content;
      // A reply cut inside a code block must not swallow the messages after it.
      if (has_open_fence(content)) t += "\n```";
      t += '\n';
      if (auto tps = row.opt_real(3)) {
        t += "\n*";
        append_json_number(t, *tps);
        t += " tokens/s*\n";
      }
      return out.maybe_flush();
    });
    if (!done) return done;
  }
  if (!out.flush()) return err(kWriteFailed);
  return {};
}

std::string export_file_name(std::string_view title, std::string_view extension) {
  std::string name;
  for (char c : trim(title)) {
    const auto u = static_cast<unsigned char>(c);
    // Separators, the characters other systems refuse, and control characters.
    const bool refused =
        u < 0x20 || u == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    name += refused ? '_' : c;
  }
  // A name of dots alone is a folder's name; a leading dot hides the file.
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) name = "Chat";
  // Within the 255 bytes of a file name, cut at a character's start.
  constexpr std::size_t kMax = 200;
  if (name.size() > kMax) {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name + "." + std::string(extension);
}

}  // namespace tesmira::db
