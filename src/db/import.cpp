// Imports: Tesmira's own document and another service's conversations.json, parsed as
// they are read (a SAX reader: only one message, or one of the other service's
// conversations, is held at a time) and added in one transaction.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <istream>
#include <unordered_map>

#include "common/clock.h"
#include "common/text.h"
#include "db/internal.h"

namespace tesmira::db {

using namespace detail;

namespace {

// Shared by import_start_problem, which looks at the first bytes alone, and Reader::parse_error,
// so both refuse such a file in the same words.
constexpr const char* kNotJson = "no es JSON: no empieza por «{» ni por «[»";

// A problem with the file: its text names the first one found.
struct Problem {
  // Worded to continue a sentence: invalid() puts «El archivo no es una exportación válida: »
  // before it and a full stop after it, so it starts in lower case and has no final stop.
  std::string text;
};

// Quotes a value from the file for an error message. The length is counted in characters, not
// bytes, so the cut does not split a UTF-8 sequence: a title of 75 characters shows its first 60
// and then «…».
std::string guillemets(std::string_view s) {
  std::string out = "«";
  const std::size_t n = count_scalars(s);
  out += s.substr(0, scalar_prefix_bytes(s, 60));
  if (n > 60) out += "…";
  return out + "»";
}

// 1234567 -> "1.234.567", as Spanish writes counts.
std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in wherever the digits still to come are a multiple of three. For 1234567 that is
    // at i = 1 (6 left) and i = 4 (3 left); i > 0 keeps a number such as 123456 from starting with
    // a dot.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Text in the store's timestamp form: RFC 3339 with its date and time, which is what
// the store's order relies on.
bool is_stamp(std::string_view s) {
  // Each 'd' stands for one digit and any other character for itself. At least one more character
  // must follow the seconds, so "2024-01-02T03:04:05" (19) is refused and "2024-01-02T03:04:05Z"
  // (20) passes.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size() + 1 || s.size() > 40) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = s[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

// Seconds since 1970 as a store timestamp, to the microsecond; nullopt when not a time.
std::optional<std::string> stamp_of_seconds(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double t = v.get<double>();
  // The upper bound is the last second of the year 9999, so the year keeps four digits and
  // timestamps still sort as text.
  if (!std::isfinite(t) || t < 0 || t > 253402300799.0) return std::nullopt;
  double whole = std::floor(t);
  auto micros = static_cast<std::int64_t>(std::llround((t - whole) * 1e6));
  // Rounding can reach a full second: 12.9999997 gives whole = 12 and micros = 1000000, which must
  // become 13 and 0 to stay a valid fraction.
  if (micros >= 1'000'000) {
    whole += 1;
    micros -= 1'000'000;
  }
  return format_timestamp(static_cast<std::int64_t>(whole), static_cast<std::uint32_t>(micros * 1000));
}

// ---- The store side --------------------------------------------------------------

struct ChatRow {
  std::string id, title;
  std::optional<std::string> folder_id, model_id;
  bool is_pinned = false;
  std::string created_at, updated_at;
};
// One message ready to insert, filled by Importer::add_message from Tesmira's document or by
// foreign_message from the other service's. An empty created_at from the latter means the time is
// unknown, and conversation() fills it in before the insert.
struct MessageRow {
  std::string id, role, content;
  std::optional<double> tokens_per_sec;
  std::string created_at;
  // Its place in the tree, from a file that keeps it; otherwise the row joins the end of
  // the chat's path, as one an older build wrote.
  bool placed = false;
  std::optional<std::string> parent_id;
  bool chosen = false;
};

// A write connection of its own with one transaction open from the start: the database
// lock is not held while the file is read, so the list and the chats stay readable.
// Nothing is written to the store until commit.
class Writer {
 public:
  ~Writer() {
    if (db_) {
      // Any return without commit() ends here, which is what undoes a refused import. Members
      // outlive the destructor's body, so the statements are replaced by empty ones by hand before
      // their connection is closed.
      rollback(db_);
      insert_folder_ = Statement();
      insert_chat_ = Statement();
      insert_message_ = Statement();
      sqlite3_close_v2(db_);
    }
  }

  Status open(const std::string& path) {
    // Without the CREATE flag a missing file is an error instead of a new, empty database. NOMUTEX
    // leaves out SQLite's own locking, so this connection must stay with one thread at a time.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return failed(rc);
    // broke() compares with extended codes such as SQLITE_CONSTRAINT_FOREIGNKEY; without this,
    // step() would answer a plain SQLITE_CONSTRAINT and the specific messages would not be chosen.
    sqlite3_extended_result_codes(db_, 1);
    // Another write in progress (a reply being saved) finishes first.
    sqlite3_busy_timeout(db_, 10000);
    exec(db_, "PRAGMA foreign_keys = ON");
    // A negative size is in KiB: 32768 KiB is 32 MiB of page cache for the one large transaction.
    exec(db_, "PRAGMA cache_size = -32768");
    // IMMEDIATE takes the write lock now, so a busy database is reported before the file is read
    // and not at the first insert, halfway through the work.
    if (int b = exec(db_, "BEGIN IMMEDIATE"); b != SQLITE_OK) return failed(b);
    mark_index_from_existing_rows(db_);
    // Folders and chats use OR IGNORE, so importing the same file again leaves the existing rows
    // as they are. Messages use a plain INSERT, so a repeated id is an error. OR IGNORE does not
    // cover foreign keys: a missing folder still fails.
    for (auto [st, sql] :
         {std::pair{&insert_folder_,
                    "INSERT OR IGNORE INTO folders (id, name, created_at) "
                    "VALUES (?1, ?2, ?3)"},
          std::pair{&insert_chat_,
                    "INSERT OR IGNORE INTO chats (id, title, folder_id, is_pinned, model_id, "
                    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
          std::pair{&insert_message_,
                    "INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, "
                    "created_at, parent_id, chosen, path_pos) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"}})
      if (int p = st->prepare(db_, sql); p != SQLITE_OK) return failed(p);
    return {};
  }

  // True when added, false when a folder of that id is already there.
  Result<bool> add_folder(const std::string& id, const std::string& name, const std::string& created_at) {
    return run(insert_folder_, [&](Statement& st) {
      st.bind_text(1, id);
      st.bind_text(2, name);
      st.bind_text(3, created_at);
    });
  }

  // True when added, false when a chat of that id is already there.
  Result<bool> add_chat(const ChatRow& c) {
    return run(insert_chat_, [&](Statement& st) {
      st.bind_text(1, c.id);
      st.bind_text(2, c.title);
      st.bind_opt_text(3, c.folder_id);
      st.bind_int(4, c.is_pinned ? 1 : 0);
      st.bind_opt_text(5, c.model_id);
      st.bind_text(6, c.created_at);
      st.bind_text(7, c.updated_at);
    });
  }

  Result<bool> add_message(const std::string& chat_id, const MessageRow& m) {
    // The insert has no OR IGNORE, so success means a row was added; callers look at the error and
    // not at the bool.
    return run(insert_message_, [&](Statement& st) {
      st.bind_text(1, m.id);
      st.bind_text(2, chat_id);
      st.bind_text(3, m.role);
      st.bind_text(4, m.content);
      st.bind_opt_double(5, m.tokens_per_sec);
      st.bind_text(6, m.created_at);
      // A row without a place leaves parameters 7 to 9 unbound, which SQLite stores as NULL, and
      // path_pos IS NULL is how the export finds unplaced rows. sqlite3_reset keeps earlier
      // bindings, so placed and unplaced messages must not be mixed in one Writer.
      if (m.placed) {
        st.bind_opt_text(7, m.parent_id);
        st.bind_int(8, m.chosen ? 1 : 0);
        // A provisional 0: neither a position on the shown path (path_pos > 0) nor an unplaced row
        // (NULL). finish_tree must run afterwards to lay the path.
        st.bind_int(9, 0);
      }
    });
  }

  // After a chat's messages with their places: each parent is a message of the chat,
  // then the versions are numbered and the shown path laid. Answers the problem, if any.
  Result<std::optional<std::string>> finish_tree(const std::string& chat_id) {
    // Two kinds of failure come back separately: an error when the database fails, and a text
    // inside the result when the file is wrong. An empty optional means the tree is complete. The
    // check looks at all the chat's rows at once, so it does not matter whether a parent came
    // before or after its child.
    Statement orphan;
    if (int rc = orphan.prepare(
            db_,
            "SELECT m.id, m.parent_id FROM messages m WHERE m.chat_id = ?1 AND m.parent_id IS NOT NULL "
            "AND NOT EXISTS (SELECT 1 FROM messages p WHERE p.id = m.parent_id AND p.chat_id = ?1) "
            "LIMIT 1");
        rc != SQLITE_OK)
      return err(describe(db_, rc));
    orphan.bind_text(1, chat_id);
    if (orphan.step() == SQLITE_ROW) {
      RowReader row(orphan);
      return std::optional<std::string>("su mensaje " + guillemets(row.text(0)) + " tiene «parentId» " +
                                        guillemets(row.text(1)) + ", que no es ningún mensaje de ese chat");
    }
    // Both steps follow the parent links, so they come after the check that every parent exists
    // within this chat.
    if (auto r = renumber_all_versions(db_, chat_id); !r) return r.take_error();
    if (auto r = lay_shown_path(db_, chat_id); !r) return r.take_error();
    return std::optional<std::string>();
  }

  Status commit() {
    if (int rc = exec(db_, "COMMIT"); rc != SQLITE_OK) return failed(rc);
    return {};
  }

  // The last statement broke a constraint of this kind.
  bool broke(int extended_code) const { return last_rc_ == extended_code; }

 private:
  template <class Bind>
  Result<bool> run(Statement& st, Bind&& bind) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and these
    // three statements are used again for each row.
    sqlite3_reset(st.get());
    bind(st);
    // Kept for broke(), which therefore has to be asked right after the failed add, before another
    // one overwrites the code.
    last_rc_ = st.step();
    if (last_rc_ != SQLITE_DONE) return err(describe(db_, last_rc_));
    // An insert that OR IGNORE skipped also ends in SQLITE_DONE; the count of changed rows is what
    // tells added (1) from already there (0).
    return sqlite3_changes64(db_) > 0;
  }
  Status failed(int rc) const {
    // When not even a handle could be made there is no connection to ask for its message, so the
    // text comes from the code alone.
    return err("No se pudo importar: " + (db_ ? describe(db_, rc) : std::string(sqlite3_errstr(rc))));
  }

  sqlite3* db_ = nullptr;
  Statement insert_folder_, insert_chat_, insert_message_;
  int last_rc_ = SQLITE_OK;
};

// ---- One value at a time ---------------------------------------------------------

// Builds one JSON value from the parser's events, nested at most kMaxJsonDepth deep.
class ValueBuilder {
 public:
  // True from begin() until the root value is complete. While it holds, Reader sends every event
  // here and leaves its own frames alone.
  bool active() const { return active_; }
  void begin() {
    root_ = Json();
    stack_.clear();
    active_ = true;
  }
  // Answers false with `problem` set.
  bool scalar(Json v) { return place(std::move(v)) != nullptr; }
  bool open(bool object) {
    Json* slot = place(object ? Json::object() : Json::array());
    if (!slot) return false;
    // The stack holds the containers still open, so its size is the depth above the new one. The
    // limit also bounds the recursion of later work on the value, such as copying it or dumping
    // it.
    if (stack_.size() >= kMaxJsonDepth) return fail("anida listas u objetos a más de 128 niveles");
    stack_.push_back(slot);
    return true;
  }
  // True when the value is complete.
  bool close() {
    // Needs an open container: Reader calls it only while active(), and then the stack is not
    // empty.
    stack_.pop_back();
    if (stack_.empty()) active_ = false;
    return !active_;
  }
  void key(std::string k) { key_ = std::move(k); }
  Json take() { return std::move(root_); }
  std::string problem;

 private:
  // Puts a value in the innermost open container, or at the root, and answers where it now lives,
  // or nullptr for a repeated key. The pointers in stack_ stay good because a container gets new
  // elements only while it is the innermost one: growing an array can move finished siblings, but
  // not one that is still open.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      if (!root_.is_structured()) active_ = false;
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // Refused here because assigning would silently replace the first value. Importer::fields also
    // counts on keys being unique.
    if (top.contains(key_)) {
      fail("repite el campo " + guillemets(key_));
      return nullptr;
    }
    return &(top[key_] = std::move(v));
  }
  bool fail(std::string text) {
    problem = std::move(text);
    return false;
  }
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool active_ = false;
};

// ---- What the values mean ----------------------------------------------------------

class Importer {
 public:
  // Both references are kept, not copied, so the writer and the report callback must outlive the
  // importer.
  Importer(Writer& writer, const ImportReport& report) : writer_(writer), report_(report) {}

  // Tesmira's document. The format's name comes first, so that another document is told
  // apart before anything else is read.
  void root_key(const std::string& key) {
    // Called as soon as the key is read, before its value, so a foreign object is refused at its
    // first key without building what follows.
    if (!seen_format_ && key != "format")
      fail(
          "no es una exportación de Tesmira ni de otro servicio de chat (le falta el campo «format» al "
          "principio)");
  }
  void root_field(const std::string& key, const Json& v) {
    if (key == "format") {
      // Set even when the name is wrong; the failure recorded next is what stops the reader.
      seen_format_ = true;
      if (!v.is_string() || v.get<std::string>() != kExportFormatName)
        fail("el campo «format» dice " + (v.is_string() ? guillemets(v.get<std::string>()) : v.dump()) +
             " y no \"" + std::string(kExportFormatName) + "\"");
    } else if (key == "version") {
      if (!v.is_number_integer()) return fail("el campo «version» no es un número entero");
      // Kept because add_message decides by it whether «parentId» and «chosen» are required.
      format_version_ = v.get<std::int64_t>();
      if (format_version_ < kOldestExportFormatVersion || format_version_ > kExportFormatVersion)
        fail("es de la versión " + v.dump() + " del formato, y esta versión de Tesmira lee la " +
             std::to_string(kOldestExportFormatVersion) + " y la " + std::to_string(kExportFormatVersion));
      seen_version_ = true;
    } else if (key == "counts") {
      // The parser gives whole numbers without a sign as unsigned, so this refuses -1 and 3.0 as
      // counts as well as text.
      if (!v.is_object() || !v.contains("chats") || !v["chats"].is_number_unsigned())
        return fail("el campo «counts» no dice cuántos chats hay");
      progress_.chats_total = v["chats"].get<std::int64_t>();
      // The message total is optional: without a usable number it stays empty and end_tesmira
      // skips that comparison.
      stated_messages_ = v.value("messages", Json()).is_number_unsigned()
                             ? std::optional(v["messages"].get<std::int64_t>())
                             : std::nullopt;
    } else {
      fail("tiene un campo desconocido, " + guillemets(key));
    }
  }
  bool root_list(const std::string& key, bool is_array) {
    // False sends the reader back to build the value whole for root_field. True means the key is
    // one of the two lists, even when a problem was just recorded, so the caller checks for a
    // problem before entering it.
    if (key != "folders" && key != "chats") return false;
    if (!is_array) fail("el campo " + guillemets(key) + " no es una lista");
    // The version must be known before any message is read, since it decides which fields a
    // message has.
    if (!seen_version_) fail("le falta el campo «version» antes de " + guillemets(key));
    if (key == "folders") seen_folders_ = true;
    if (key == "chats") seen_chats_ = true;
    return true;
  }

  void folder(const Json& v) {
    // Counted before any check, so an error names the folder by its place in the list, starting at
    // 1.
    ++folders_;
    const std::string where = "la carpeta " + grouped(folders_);
    if (!v.is_object()) return fail(where + " no es un objeto");
    std::string id, name, created_at;
    if (!fields(v, where, {{"id", &id}, {"name", &name}, {"createdAt", &created_at}})) return;
    if (id.empty()) return fail(where + " tiene el campo «id» vacío");
    if (!is_stamp(created_at)) return fail(where + " tiene el campo «createdAt» que no es una fecha válida");
    auto added = writer_.add_folder(id, name, created_at);
    if (!added) return fail_store(added.error());
    // A folder whose id is already in the store keeps its own name and date; the import goes on
    // and just does not count it.
    if (*added) ++summary_.folders_added;
  }

  void begin_chat() {
    ++chats_;
    // Everything kept per chat starts afresh here, since chat_ and its neighbours are reused for
    // the whole file.
    chat_ = ChatRow();
    seen_chat_fields_ = 0;
    chat_state_ = ChatState::Reading;
    messages_in_chat_ = 0;
    pending_.clear();
  }
  void chat_field(const std::string& key, const Json& v) {
    static constexpr std::string_view kKeys[] = {"id",      "title",     "folderId", "isPinned",
                                                 "modelId", "createdAt", "updatedAt"};
    // The position in kKeys is both the bit in seen_chat_fields_ and the case below, so the three
    // must change together, along with the 7 in kAllChatFields. For "folderId" at is 2, and the
    // bit is 4.
    const auto at = std::find(std::begin(kKeys), std::end(kKeys), key) - std::begin(kKeys);
    if (at == static_cast<std::ptrdiff_t>(std::size(kKeys)))
      return fail(chat_where() + " tiene un campo desconocido, " + guillemets(key));
    // This also refuses any known field after the messages of a chat already stored: that chat
    // went in with all seven bits set, so one more can only be a repeat.
    if (seen_chat_fields_ & (1u << at)) return fail(chat_where() + " repite el campo " + guillemets(key));
    seen_chat_fields_ |= 1u << at;
    const std::string what = chat_where() + " tiene el campo " + guillemets(key);
    switch (at) {
      case 0:
        if (!v.is_string() || v.get_ref<const std::string&>().empty())
          return fail(what + " vacío o no es texto");
        chat_.id = v.get<std::string>();
        break;
      case 1:
        if (!v.is_string()) return fail(what + " que no es texto");
        chat_.title = v.get<std::string>();
        break;
      case 2:
      case 4: {
        if (!v.is_string() && !v.is_null()) return fail(what + " que no es texto ni null");
        auto& slot = at == 2 ? chat_.folder_id : chat_.model_id;
        slot = v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
        break;
      }
      case 3:
        if (!v.is_boolean()) return fail(what + " que no es true ni false");
        chat_.is_pinned = v.get<bool>();
        break;
      default:
        if (!v.is_string() || !is_stamp(v.get_ref<const std::string&>()))
          return fail(what + " que no es una fecha válida");
        (at == 5 ? chat_.created_at : chat_.updated_at) = v.get<std::string>();
    }
  }
  // The chat's row goes in as soon as its fields are known, so its messages follow it
  // one at a time; messages that come first wait for the chat's end.
  void begin_messages() {
    // With a field still missing the state stays Reading, and message() then holds the messages in
    // pending_ until end_chat.
    if (chat_state_ == ChatState::Reading && seen_chat_fields_ == kAllChatFields) add_chat();
  }
  void message(Json v) {
    // Numbers the message within its chat for error texts; end_chat counts again from zero when it
    // replays the pending ones.
    ++messages_in_chat_;
    if (chat_state_ == ChatState::Reading) {
      pending_.push_back(std::move(v));
      return;
    }
    add_message(v);
  }
  void end_chat() {
    if (chat_state_ == ChatState::Reading) {
      if (seen_chat_fields_ != kAllChatFields) return fail(chat_where() + " no tiene todos sus campos");
      add_chat();
      // Reached when the chat had no messages list or when some field came after it. The held
      // messages now go through the same path as the streamed ones, numbered again from 1 and
      // stopping at the first problem.
      auto pending = std::move(pending_);
      messages_in_chat_ = 0;
      for (const Json& m : pending) {
        ++messages_in_chat_;
        add_message(m);
        if (problem) return;
      }
    }
    chat_done();
  }

  // Another service's conversation: its messages are the path from the root to the
  // conversation's current node.
  void conversation(const Json& c) {
    ++chats_;
    const std::string where = "la conversación " + grouped(chats_);
    if (!c.is_object()) return fail(where + " no es un objeto");
    const Json* mapping = find(c, "mapping");
    if (!mapping || !mapping->is_object()) return fail(where + " no tiene «mapping»");
    chat_ = ChatRow();
    if (const Json* t = find(c, "title"); t && t->is_string()) chat_.title = trimmed(t->get<std::string>());
    if (chat_.title.empty()) chat_.title = "Nuevo chat";
    const std::string named = where + " (" + guillemets(chat_.title) + ")";
    // The first of the two that is a non-empty text wins. The id must come from the file: it is
    // what lets a second import recognise the conversation.
    for (const char* key : {"id", "conversation_id"})
      if (const Json* id = find(c, key);
          id && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        chat_.id = id->get<std::string>();
        break;
      }
    if (chat_.id.empty()) return fail(named + " no tiene «id»");
    const Json* created = find(c, "create_time");
    auto created_at = created ? stamp_of_seconds(*created) : std::nullopt;
    if (!created_at) return fail(named + " no tiene una fecha «create_time» válida");
    chat_.created_at = *created_at;

    std::vector<MessageRow> messages;
    // Starts at the conversation's creation time, the lower bound for its first message.
    std::string last = chat_.created_at;
    for (const Json* node : current_path(*mapping, find(c, "current_node"))) {
      MessageRow m;
      // The time carried forward also fills gaps. In a chat created at 10:00 whose messages say
      // 10:05, nothing and 10:03, all three are stored as 10:05, and the unplaced rows then keep
      // their order by rowid.
      if (!foreign_message(*node, m)) continue;
      // The store orders a chat by time: a message is never older than the one before it.
      last = m.created_at = std::max(last, m.created_at.empty() ? last : m.created_at);
      messages.push_back(std::move(m));
    }
    const Json* updated = find(c, "update_time");
    // The chat is never marked as updated before its last message; a missing or unusable
    // «update_time» falls back to that message's time.
    chat_.updated_at = std::max(last, updated ? stamp_of_seconds(*updated).value_or(last) : last);

    auto added = writer_.add_chat(chat_);
    if (!added) return fail_store(added.error());
    // A conversation already in the store is left whole as it is: none of its messages is added,
    // not even those newer than the stored ones.
    if (*added) {
      ++summary_.chats_added;
      for (const auto& m : messages) {
        auto r = writer_.add_message(chat_.id, m);
        if (!r)
          return fail(named + ": su mensaje " + guillemets(m.id) +
                      " ya está en la base de datos o no se pudo guardar (" + r.error() + ")");
        ++summary_.messages_added;
      }
    } else {
      ++summary_.chats_existing;
    }
    progress();
  }

  // After the whole document: what it lacks or contradicts.
  void end_tesmira() {
    if (!seen_format_)
      return fail(
          "no es una exportación de Tesmira ni de otro servicio de chat (le falta el campo «format»)");
    if (!seen_folders_) return fail("le falta la lista «folders»");
    if (!seen_chats_) return fail("le falta la lista «chats»");
    // Compares the file with itself, not with the store: chats_ and messages_seen_ also count what
    // was skipped as existing, so importing the same file twice passes. A difference means the
    // document lost or gained entries.
    if (progress_.chats_total && *progress_.chats_total != chats_)
      return fail("dice tener " + grouped(*progress_.chats_total) + " chats y tiene " + grouped(chats_));
    if (stated_messages_ && *stated_messages_ != messages_seen_)
      return fail("dice tener " + grouped(*stated_messages_) + " mensajes y tiene " +
                  grouped(messages_seen_));
  }

  void fail(std::string text) {
    // Keeps the first problem, the one nearest the cause. Reader::ok() sees it and stops the
    // parser, and import_chats then returns without committing.
    if (!problem) problem = Problem{std::move(text)};
  }
  std::optional<Problem> problem;
  const ImportSummary& summary() const { return summary_; }
  void final_report() {
    // A list of conversations states no total, so the number found becomes the total and the last
    // report reads as complete. It is sent regardless of the time limit in progress().
    progress_.chats_total = progress_.chats_total.value_or(chats_);
    if (report_) report_(progress_);
  }

 private:
  // Reading: the chat's row is not written yet. Added: its messages are stored. Existing: its
  // messages are still checked and counted, but not stored.
  enum class ChatState { Reading, Added, Existing };
  // Seven low bits, 127: one for each entry of kKeys in chat_field.
  static constexpr unsigned kAllChatFields = (1u << 7) - 1;

  std::string chat_where() const {
    std::string w = "el chat " + grouped(chats_);
    if (!chat_.title.empty()) w += " (" + guillemets(chat_.title) + ")";
    return w;
  }

  void fail_store(const std::string& detail) { fail(chat_where() + " no se pudo guardar: " + detail); }

  void add_chat() {
    auto added = writer_.add_chat(chat_);
    if (!added) {
      // Takes the broken key to be the folder's; a NULL folder cannot break one, so folder_id has
      // a value here. A second foreign key on chats would need its own message.
      if (writer_.broke(SQLITE_CONSTRAINT_FOREIGNKEY))
        return fail(chat_where() + " está en la carpeta " + guillemets(*chat_.folder_id) +
                    ", que no aparece en el archivo");
      return fail_store(added.error());
    }
    chat_state_ = *added ? ChatState::Added : ChatState::Existing;
    messages_in_chat_ = 0;
  }

  void add_message(const Json& given) {
    ++messages_seen_;
    const std::string where = "el mensaje " + grouped(messages_in_chat_) + " de " + chat_where();
    if (!given.is_object()) return fail(where + " no es un objeto");
    MessageRow m;
    // From version 2 on, each message says where it stands in the chat's tree.
    Json rest;
    const Json* plain = &given;
    // The two tree fields are checked here and then removed from a copy, because fields() refuses
    // any key it was not asked for. In a version 1 file they are thus unknown fields, and the
    // message stays unplaced.
    if (format_version_ >= 2) {
      const Json* parent = find(given, "parentId");
      const Json* chosen = find(given, "chosen");
      if (!parent || !chosen) return fail(where + " no tiene todos sus campos");
      if (!parent->is_null() && !(parent->is_string() && !parent->get_ref<const std::string&>().empty()))
        return fail(where + " tiene «parentId» que no es un id ni null");
      if (!chosen->is_boolean()) return fail(where + " tiene «chosen» que no es true ni false");
      m.placed = true;
      if (parent->is_string()) m.parent_id = parent->get<std::string>();
      m.chosen = chosen->get<bool>();
      rest = given;
      rest.erase("parentId");
      rest.erase("chosen");
      plain = &rest;
    }
    const Json& v = *plain;
    std::optional<Json> tps;
    if (!fields(v, where,
                {{"id", &m.id}, {"role", &m.role}, {"content", &m.content}, {"createdAt", &m.created_at}},
                &tps))
      return;
    if (m.id.empty()) return fail(where + " tiene el campo «id» vacío");
    if (m.role != "user" && m.role != "assistant" && m.role != "system")
      return fail(where + " tiene el rol " + guillemets(m.role) + ", que no es user, assistant ni system");
    if (!is_stamp(m.created_at))
      return fail(where + " tiene el campo «createdAt» que no es una fecha válida");
    // fields() answered true, so tps holds a value: a JSON null when the speed is unknown, since a
    // missing key is already a problem.
    if (!tps->is_null() && !tps->is_number())
      return fail(where + " tiene «tokensPerSec» que no es un número ni null");
    if (tps->is_number()) m.tokens_per_sec = tps->get<double>();
    // Placed after the checks so that a faulty message refuses the file even when its chat is
    // already in the store.
    if (chat_state_ != ChatState::Added) return;
    auto r = writer_.add_message(chat_.id, m);
    if (!r) {
      // The id may belong to an earlier message of this file or to one of another chat in the
      // store; either way the whole import is refused.
      if (writer_.broke(SQLITE_CONSTRAINT_PRIMARYKEY))
        return fail(where + " tiene el id " + guillemets(m.id) + ", que ya usa otro mensaje");
      return fail_store(r.error());
    }
    if (m.placed) chat_has_tree_ = true;
    ++summary_.messages_added;
  }

  void chat_done() {
    // Only a chat that stored messages with places needs its tree finished. Chats from version 1
    // files, and chats without messages, skip it.
    if (chat_state_ == ChatState::Added && chat_has_tree_) {
      auto finished = writer_.finish_tree(chat_.id);
      if (!finished) return fail_store(finished.error());
      if (*finished) return fail(chat_where() + ": " + **finished);
    }
    chat_has_tree_ = false;
    if (chat_state_ == ChatState::Added) ++summary_.chats_added;
    if (chat_state_ == ChatState::Existing) ++summary_.chats_existing;
    progress();
  }

  // The object's text fields by name, each required, and "tokensPerSec" when asked for;
  // any other key is a problem (the format loses nothing, so it ignores nothing).
  bool fields(const Json& v, const std::string& where,
              std::initializer_list<std::pair<std::string_view, std::string*>> wanted,
              std::optional<Json>* tokens_per_sec = nullptr) {
    // Keys within an object are unique, as ValueBuilder refuses repeats, so as many matches as
    // wanted fields means that each was found once.
    std::size_t found = 0;
    for (const auto& [key, value] : v.items()) {
      // Handed over without a type check: the optional tells a missing key from a null one, and
      // the caller judges the value.
      if (tokens_per_sec && key == "tokensPerSec") {
        *tokens_per_sec = value;
        continue;
      }
      auto it = std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == key; });
      if (it == wanted.end()) {
        fail(where + " tiene un campo desconocido, " + guillemets(key));
        return false;
      }
      if (!value.is_string()) {
        fail(where + " tiene el campo " + guillemets(key) + " que no es texto");
        return false;
      }
      *it->second = value.get<std::string>();
      ++found;
    }
    if (found != wanted.size() || (tokens_per_sec && !*tokens_per_sec)) {
      fail(where + " no tiene todos sus campos");
      return false;
    }
    return true;
  }

  // The pointer looks into the given object, so it lasts as long as that object stays alive and
  // unchanged.
  static const Json* find(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  // The nodes from the root to the current node (or, without one, to the newest leaf
  // along each node's last child), oldest first.
  static std::vector<const Json*> current_path(const Json& mapping, const Json* current) {
    const Json* node = nullptr;
    // An id that is not in the mapping leaves node null, and the search below takes over as if no
    // current node had been given.
    if (current && current->is_string()) node = find(mapping, current->get_ref<const std::string&>().c_str());
    auto node_of = [&](const Json* id) -> const Json* {
      if (!id || !id->is_string()) return nullptr;
      const Json* n = find(mapping, id->get_ref<const std::string&>().c_str());
      return n && n->is_object() ? n : nullptr;
    };
    if (!node) {
      // A root is a node whose parent is missing or not in the mapping; with several, the last one
      // visited is used.
      for (const auto& [id, n] : mapping.items())
        if (n.is_object() && !node_of(find(n, "parent"))) node = &n;
      // The step limit ends a walk through children that loop. With root a, children [b, c] and
      // c's child d, the walk goes a, c, d; the path below is then a, c, d, and b is left out.
      for (std::size_t steps = 0; node && steps < mapping.size(); ++steps) {
        const Json* children = find(*node, "children");
        if (!children || !children->is_array() || children->empty()) break;
        const Json* next = node_of(&children->back());
        if (!next) break;
        node = next;
      }
    }
    std::vector<const Json*> path;
    // A parent link that loops ends the walk after as many steps as there are nodes.
    while (node && node->is_object() && path.size() <= mapping.size()) {
      path.push_back(node);
      node = node_of(find(*node, "parent"));
    }
    std::reverse(path.begin(), path.end());
    return path;
  }

  // The node's message as a row; false when it is left out (counted unless it is empty).
  bool foreign_message(const Json& node, MessageRow& m) {
    const Json* msg = find(node, "message");
    if (!msg || !msg->is_object()) return false;
    std::string role;
    if (const Json* author = find(*msg, "author"); author && author->is_object())
      if (const Json* r = find(*author, "role"); r && r->is_string()) role = r->get<std::string>();
    std::string text;
    bool other = false;  // a part, or the whole content, that is not text
    const Json* content = find(*msg, "content");
    const Json* type = content && content->is_object() ? find(*content, "content_type") : nullptr;
    const Json* parts = content && content->is_object() ? find(*content, "parts") : nullptr;
    const bool textual = type && type->is_string() && (*type == "text" || *type == "multimodal_text");
    // Text parts are joined with a blank line between them. A part that is not text, such as a
    // picture, just sets `other`: ["Mira", {…}] keeps "Mira" as the message and adds one to the
    // skipped count.
    if (textual && parts && parts->is_array()) {
      for (const Json& part : *parts) {
        if (part.is_string()) {
          if (!text.empty() && !part.get_ref<const std::string&>().empty()) text += "\n\n";
          text += part.get<std::string>();
        } else {
          other = true;
        }
      }
    } else {
      other = true;
    }
    const bool blank = is_blank(text);
    if (role != "user" && role != "assistant") {
      // System and tool nodes: the service's hidden system prompt is empty and not counted.
      if (!blank || (other && !textual)) ++summary_.messages_skipped;
      return false;
    }
    // Counted before the blank test, so a message with nothing but a picture is reported as
    // skipped, while one that is merely empty disappears without being counted.
    if (other) ++summary_.messages_skipped;
    if (blank) return false;
    m.role = role;
    m.content = std::move(text);
    const Json* id = find(*msg, "id");
    // The message's own id comes first, then its node's, and a new one as the last resort so that
    // the row has a key.
    if (!id || !id->is_string()) id = find(node, "id");
    m.id = id && id->is_string() ? id->get<std::string>() : new_uuid_v4();
    const Json* at = find(*msg, "create_time");
    // Empty stands for no usable time; conversation() replaces it with the time of the message
    // before.
    m.created_at = at ? stamp_of_seconds(*at).value_or("") : "";
    return true;
  }

  void progress() {
    // Updated on every chat, even when no report is due, so the next report and final_report carry
    // the right number.
    progress_.chats_done = chats_;
    const auto now = std::chrono::steady_clock::now();
    if (report_ && now - last_report_ >= std::chrono::milliseconds(100)) {
      last_report_ = now;
      report_(progress_);
    }
  }

  Writer& writer_;
  const ImportReport& report_;
  ImportSummary summary_;
  ImportProgress progress_;
  std::chrono::steady_clock::time_point last_report_{};
  std::int64_t format_version_ = 0;
  bool chat_has_tree_ = false;
  bool seen_format_ = false, seen_version_ = false, seen_folders_ = false, seen_chats_ = false;
  std::optional<std::int64_t> stated_messages_;
  std::int64_t folders_ = 0, chats_ = 0, messages_seen_ = 0, messages_in_chat_ = 0;
  ChatRow chat_;
  unsigned seen_chat_fields_ = 0;
  ChatState chat_state_ = ChatState::Reading;
  std::vector<Json> pending_;
};

// ---- The parser's events ------------------------------------------------------------

// Where the reader is in the document's skeleton; values below these are built whole.
enum class Frame { Top, Document, Folders, Chats, Chat, Messages, Conversations };

// Turns the parser's events into calls on Importer. frames_ follows the document's outer levels,
// and any value below them is gathered by builder_ and passed on by deliver() once complete. Each
// event answers whether to go on; a false stops the parser, with the reason already left in the
// importer.
class Reader {
 public:
  Reader(Importer& importer, std::istream& in) : importer_(importer), in_(in) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(std::int64_t v) { return value(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return value(Json(v)); }
  bool number_float(double v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  // The parser's interface asks for it, but JSON text has no binary values.
  bool binary(Json::binary_t&) { return value(Json()); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Inner keys go to the builder, so key_ still names the outer field when its finished value
    // reaches deliver().
    if (builder_.active()) {
      builder_.key(std::move(k));
      return true;
    }
    key_ = std::move(k);
    if (frames_.back() == Frame::Document) importer_.root_key(key_);
    return ok();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    const std::string what = e.what();
    // Looks at the next byte without consuming it: nothing left means the error came at the file's
    // end.
    const bool at_end = in_.rdbuf() && in_.rdbuf()->sgetc() == std::char_traits<char>::eof();
    // Must be tested first. In "[] x" the wrong byte is also the last one, so at_end holds and the
    // file would otherwise be reported as cut short.
    if (done_)
      importer_.fail("tiene datos de más después del final del documento (byte " +
                     grouped(static_cast<std::int64_t>(position)) + ")");
    else if (frames_.size() == 1 && position <= 1 && !at_end)
      importer_.fail(kNotJson);
    else if (at_end || what.find("unexpected end of input") != std::string::npos)
      importer_.fail(position <= 1 && token.empty()
                         ? "está vacío"
                         : "se corta en el byte " + grouped(static_cast<std::int64_t>(position)) +
                               " (el archivo está incompleto)");
    else if (what.find("UTF-8") != std::string::npos)
      importer_.fail("tiene texto que no es UTF-8 válido en el byte " +
                     grouped(static_cast<std::int64_t>(position)));
    else
      importer_.fail("no es JSON válido: error de sintaxis en el byte " +
                     grouped(static_cast<std::int64_t>(position)));
    return false;
  }

 private:
  bool ok() const { return !importer_.problem; }

  bool open(bool object) {
    if (builder_.active()) {
      if (!builder_.open(object)) return fail_built();
      return true;
    }
    // Cases that return enter a level of the skeleton; those that break fall through to building
    // the value whole, as happens for a folder, a message, a conversation, or «counts».
    switch (frames_.back()) {
      case Frame::Top: frames_.push_back(object ? Frame::Document : Frame::Conversations); return true;
      case Frame::Document:
        if (importer_.root_list(key_, !object)) {
          // root_list answers true for a list it has just refused, so the problem is checked
          // before the frame is entered.
          if (!ok()) return false;
          frames_.push_back(key_ == "folders" ? Frame::Folders : Frame::Chats);
          return true;
        }
        break;
      case Frame::Chats:
        if (!object) {
          importer_.fail("un elemento de «chats» no es un objeto");
          return false;
        }
        importer_.begin_chat();
        frames_.push_back(Frame::Chat);
        return true;
      case Frame::Chat:
        if (key_ == "messages") {
          if (object) {
            importer_.fail("el campo «messages» de un chat no es una lista");
            return false;
          }
          importer_.begin_messages();
          frames_.push_back(Frame::Messages);
          return ok();
        }
        break;
      default: break;
    }
    builder_.begin();
    // Opening the first level cannot fail: the stack is empty, so there is neither a key to repeat
    // nor a depth to exceed.
    builder_.open(object);
    return true;
  }

  bool close() {
    if (builder_.active()) {
      if (builder_.close()) deliver(builder_.take());
      return ok();
    }
    // Each frame was pushed by open() and the parser pairs the brackets, so Top stays at the
    // bottom of the stack. The chat or document is finished at its closing brace, when all its
    // fields have been seen.
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::Chat) importer_.end_chat();
    if (frame == Frame::Document) importer_.end_tesmira();
    // Back to Top alone: the document is complete, and parse_error takes anything after it as
    // extra data.
    if (frames_.size() == 1) done_ = true;
    return ok();
  }

  bool value(Json v) {
    if (builder_.active()) {
      if (!builder_.scalar(std::move(v))) return fail_built();
      return true;
    }
    if (frames_.back() == Frame::Top) {
      importer_.fail(
          "no es una exportación de Tesmira ni de otro servicio de chat (no es un objeto ni una lista)");
      return false;
    }
    if (frames_.back() == Frame::Chats) {
      importer_.fail("un elemento de «chats» no es un objeto");
      return false;
    }
    if (frames_.back() == Frame::Document && (key_ == "folders" || key_ == "chats")) {
      // Called for the problem it records: a plain value is not a list, so this fails.
      importer_.root_list(key_, false);
      return false;
    }
    if (frames_.back() == Frame::Chat && key_ == "messages") {
      importer_.fail("el campo «messages» de un chat no es una lista");
      return false;
    }
    // A plain value inside «folders», «messages» or the list of conversations also goes on from
    // here, and the importer refuses it as not an object, with its number.
    deliver(std::move(v));
    return ok();
  }

  void deliver(Json v) {
    switch (frames_.back()) {
      case Frame::Document: importer_.root_field(key_, v); break;
      case Frame::Folders: importer_.folder(v); break;
      case Frame::Chat: importer_.chat_field(key_, v); break;
      case Frame::Messages: importer_.message(std::move(v)); break;
      case Frame::Conversations: importer_.conversation(v); break;
      default: break;
    }
  }

  bool fail_built() {
    // The builder's texts are written to follow these words: «repite el campo…», «anida listas…».
    importer_.fail("tiene un valor que " + builder_.problem);
    return false;
  }

  Importer& importer_;
  std::istream& in_;
  ValueBuilder builder_;
  std::vector<Frame> frames_{Frame::Top};
  std::string key_;
  bool done_ = false;
};

// Its promise that nothing was imported holds because import_chats answers with it before commit,
// and the writer then rolls back.
Error invalid(const Problem& p) {
  return err("El archivo no es una exportación válida: " + p.text + ". No se importó nada.");
}

}  // namespace

Result<ImportSummary> import_chats(SharedDatabase& shared, std::istream& in, const ImportReport& report) {
  // The pool is wanted for the database's path; the shared lock is held for this call and not
  // while the file is read. No result means the lock failed, and a null pool means that no
  // database is open.
  auto pool = shared.with([](Database& d) { return d.readers(); });
  if (!pool) return err(kLockBroken);
  if (!*pool) return err("No se pudo importar: la base de datos no está abierta");
  Writer writer;
  if (auto opened = writer.open((*pool)->path()); !opened) return opened.take_error();
  Importer importer(writer, report);
  Reader reader(importer, in);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(in, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    // An exception from the stream or from handling a value becomes a problem like any other, so
    // it too ends without a commit.
    importer.fail(std::string("no se pudo leer: ") + e.what());
  }
  if (in.bad() && !importer.problem) importer.fail("no se pudo leer hasta el final");
  // A stop without a stated reason must still refuse the file.
  if (!parsed && !importer.problem) importer.fail("no es JSON válido");
  // The one gate before commit: a document is stored whole or not at all, even when thousands of
  // its chats were already inserted.
  if (importer.problem) return invalid(*importer.problem);
  if (auto committed = writer.commit(); !committed) return committed.take_error();
  importer.final_report();
  return importer.summary();
}

// A quick look at how a file starts, before any import. An empty answer means that nothing wrong
// shows yet, not that the file is valid; import_chats still judges the rest.
std::optional<std::string> import_start_problem(std::string_view first_bytes) {
  std::string_view s = first_bytes;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  const auto at = s.find_first_not_of(" \t\r\n");
  // Empty or nothing but spaces so far: too little to tell, so no problem is named here.
  if (at == std::string_view::npos) return std::nullopt;
  s.remove_prefix(at);
  if (s[0] == '{' || s[0] == '[') return std::nullopt;
  // Lets a ZIP archive through by its signature, which must be at the very start. The comparison
  // runs from the signature's side, so a shorter piece such as "PK" passes too when fewer than
  // four bytes were given.
  if (at == 0 && std::string_view("PK\x03\x04").starts_with(s.substr(0, 4))) return std::nullopt;
  return invalid(Problem{kNotJson}).message;
}

// Builds the closing sentence with singular and plural forms. One chat added, none existing and
// three messages skipped gives «Se importó 1 chat (0 ya existían). Se omitieron 3 mensajes que no
// eran texto.»; with nothing skipped the second sentence is left out.
std::string import_summary_text(const ImportSummary& s) {
  std::string line =
      s.chats_added == 1 ? "Se importó 1 chat" : "Se importaron " + grouped(s.chats_added) + " chats";
  line += s.chats_existing == 1 ? " (1 ya existía)." : " (" + grouped(s.chats_existing) + " ya existían).";
  if (s.messages_skipped == 1)
    line += " Se omitió 1 mensaje que no era texto.";
  else if (s.messages_skipped > 1)
    line += " Se omitieron " + grouped(s.messages_skipped) + " mensajes que no eran texto.";
  return line;
}

}  // namespace tesmira::db
