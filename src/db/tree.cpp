// The messages of a chat as a tree: each row names its parent, the chosen flag marks the
// child its parent shows, and path_pos caches the shown path (1, 2, ... in order; 0 for a
// placed row off it), so that reading a chat is one range of an index however many
// versions it holds. version and version_count number a row among its siblings of its
// role, kept with every change to the group. A row with path_pos NULL is one that no
// tree holds yet (written by another program or an older build): it reads at the end of
// the shown path, oldest first, and the next write to the chat places it there.
#include <string>
#include <vector>

#include "db/internal.h"

namespace tesmira::db::detail {

namespace {

int bind_opt(Statement& st, int pos, const std::optional<std::string>& text) {
  return st.bind_opt_text(pos, text);
}

// One statement stepped to its end; SQLite's text on failure.
template <class Bind>
Status write(sqlite3* db, std::string_view sql, Bind&& bind) {
  auto r = run_write(db, sql, std::forward<Bind>(bind));
  if (!r) return r.take_error();
  return {};
}

// The first row of a query, read by read(RowReader&, sqlite3_stmt*), or nullopt when it
// has none.
template <class T, class Bind, class Read>
Result<std::optional<T>> first_row(sqlite3* db, std::string_view sql, Bind&& bind, Read&& read) {
  Statement st;
  if (int rc = st.prepare(db, sql); rc != SQLITE_OK) return err(describe(db, rc));
  bind(st);
  const int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<T>();
  if (rc != SQLITE_ROW) return err(describe(db, rc));
  RowReader row(st);
  T value = read(row, st.get());
  if (!row.ok()) return err(row.error);
  return std::optional<T>(std::move(value));
}

// The child a parent shows: the chosen one, else the newest. nullopt parent: the chat's
// first messages.
Result<std::optional<std::string>> shown_child(sqlite3* db, const std::string& chat_id,
                                               const std::optional<std::string>& parent) {
  return first_row<std::string>(
      db,
      // path_pos = 0: off the path laid so far, so that rows whose parents another program
      // wrote in a loop end the path instead of repeating.
      "SELECT id FROM messages WHERE chat_id = ?1 AND parent_id IS ?2 AND path_pos = 0 "
      "ORDER BY chosen DESC, created_at DESC, rowid DESC LIMIT 1",
      [&](Statement& st) {
        st.bind_text(1, chat_id);
        bind_opt(st, 2, parent);
      },
      [](RowReader& row, sqlite3_stmt*) { return row.text(0); });
}

// Clears the shown path after `after` and lays it again from `from` (nullopt: from the
// chat's first messages), following each message's shown child.
Status lay_path(sqlite3* db, const std::string& chat_id, std::int64_t after,
                std::optional<std::string> from) {
  if (auto r = write(db, "UPDATE messages SET path_pos = 0 WHERE chat_id = ?1 AND path_pos > ?2",
                     [&](Statement& st) {
                       st.bind_text(1, chat_id);
                       return st.bind_int(2, after);
                     });
      !r)
    return r;
  Statement set;
  if (int rc = set.prepare(db, "UPDATE messages SET path_pos = ?1 WHERE id = ?2"); rc != SQLITE_OK)
    return err(describe(db, rc));
  std::int64_t pos = after;
  std::optional<std::string> cur = std::move(from);
  for (;;) {
    auto child = shown_child(db, chat_id, cur);
    if (!child) return child.take_error();
    if (!*child) return {};
    sqlite3_reset(set.get());
    set.bind_int(1, ++pos);
    set.bind_text(2, **child);
    if (int rc = set.step(); rc != SQLITE_DONE) return err(describe(db, rc));
    cur = std::move(*child);
  }
}

}  // namespace

Result<TreeNode> read_tree_node(sqlite3* db, const std::string& message_id) {
  auto node = first_row<TreeNode>(
      db, "SELECT chat_id, role, parent_id, path_pos, chosen FROM messages WHERE id = ?1",
      [&](Statement& st) { st.bind_text(1, message_id); },
      [&](RowReader& row, sqlite3_stmt* st) {
        TreeNode n{message_id, row.text(0), row.text(1), row.opt_text(2), std::nullopt};
        if (sqlite3_column_type(st, 3) == SQLITE_INTEGER) n.path_pos = sqlite3_column_int64(st, 3);
        n.chosen = sqlite3_column_type(st, 4) == SQLITE_INTEGER && sqlite3_column_int64(st, 4) == 1;
        return n;
      });
  if (!node) return node.take_error();
  if (!*node) return err(std::string(kMessageNotFound));
  return std::move(**node);
}

Result<std::optional<std::pair<std::string, std::int64_t>>> shown_tail(sqlite3* db,
                                                                       const std::string& chat_id) {
  return first_row<std::pair<std::string, std::int64_t>>(
      db,
      "SELECT id, path_pos FROM messages WHERE chat_id = ?1 AND path_pos > 0 ORDER BY path_pos DESC LIMIT 1",
      [&](Statement& st) { st.bind_text(1, chat_id); },
      [](RowReader& row, sqlite3_stmt*) { return std::pair(row.text(0), row.integer(1)); });
}

namespace {

// Numbers the versions of every group of the chat, or of the one group of `parent`'s
// children of `role` (a write touches one group; an import, all).
Status renumber(sqlite3* db, const std::string& chat_id,
                const std::optional<std::pair<std::optional<std::string>, std::string>>& group) {
  const std::string sql =
      std::string(
          "UPDATE messages SET version = v.n, version_count = v.c FROM ("
          "SELECT id, row_number() OVER w AS n, count(*) OVER (PARTITION BY parent_id, role) AS c "
          "FROM messages WHERE chat_id = ?1 AND path_pos IS NOT NULL") +
      (group ? " AND parent_id IS ?2 AND role = ?3" : "") +
      " WINDOW w AS (PARTITION BY parent_id, role ORDER BY created_at, rowid)) AS v WHERE messages.id = v.id";
  return write(db, sql, [&](Statement& st) {
    int rc = st.bind_text(1, chat_id);
    if (group) {
      bind_opt(st, 2, group->first);
      rc = st.bind_text(3, group->second);
    }
    return rc;
  });
}

}  // namespace

Status renumber_versions(sqlite3* db, const std::string& chat_id, const std::optional<std::string>& parent,
                         const std::string& role) {
  return renumber(db, chat_id, std::pair(parent, role));
}

Status renumber_all_versions(sqlite3* db, const std::string& chat_id) {
  return renumber(db, chat_id, std::nullopt);
}

Status settle_chat(sqlite3* db, const std::string& chat_id) {
  auto oldest = first_row<std::pair<std::string, std::string>>(
      db,
      "SELECT id, role FROM messages WHERE chat_id = ?1 AND path_pos IS NULL ORDER BY created_at, rowid "
      "LIMIT 1",
      [&](Statement& st) { st.bind_text(1, chat_id); },
      [](RowReader& row, sqlite3_stmt*) { return std::pair(row.text(0), row.text(1)); });
  if (!oldest) return oldest.take_error();
  if (!*oldest) return {};
  const auto& [first, first_role] = **oldest;
  auto tail = shown_tail(db, chat_id);
  if (!tail) return tail.take_error();
  const std::optional<std::string> parent =
      *tail ? std::optional<std::string>((*tail)->first) : std::optional<std::string>();
  const std::int64_t base = *tail ? (*tail)->second : 0;
  // One chain after the tail, oldest first, each the shown and only child of the one before.
  if (auto r = write(db,
                     "UPDATE messages SET parent_id = coalesce(u.prev, ?2), path_pos = ?3 + u.n, chosen = 1, "
                     "version = 1, version_count = 1 FROM ("
                     "SELECT id, row_number() OVER w AS n, lag(id) OVER w AS prev FROM messages "
                     "WHERE chat_id = ?1 AND path_pos IS NULL WINDOW w AS (ORDER BY created_at, rowid)) AS u "
                     "WHERE messages.id = u.id",
                     [&](Statement& st) {
                       st.bind_text(1, chat_id);
                       bind_opt(st, 2, parent);
                       return st.bind_int(3, base);
                     });
      !r)
    return r;
  // The tail had no children to share the first one's numbers, unless another program
  // wrote some; numbering its group again costs little.
  if (auto r = write(db,
                     "UPDATE messages SET chosen = (id = ?2) WHERE chat_id = ?1 AND parent_id IS ?3 AND "
                     "path_pos IS NOT NULL",
                     [&](Statement& st) {
                       st.bind_text(1, chat_id);
                       st.bind_text(2, first);
                       return bind_opt(st, 3, parent);
                     });
      !r)
    return r;
  return renumber_versions(db, chat_id, parent, first_role);
}

Status show_message(sqlite3* db, const std::string& chat_id, const std::string& message_id) {
  // The message and its ancestors up to the first one already shown become chosen
  // among their siblings.
  std::vector<TreeNode> chain;
  std::optional<TreeNode> anchor;
  std::string cur = message_id;
  for (;;) {
    auto node = read_tree_node(db, cur);
    if (!node) return node.take_error();
    if (node->path_pos && *node->path_pos > 0) {
      anchor = std::move(*node);
      break;
    }
    const auto parent = node->parent_id;
    chain.push_back(std::move(*node));
    if (!parent) break;
    if (chain.size() > kMaxPathLength) return err("the message's ancestors make a loop");
    cur = *parent;
  }
  Statement choose;
  if (int rc = choose.prepare(db,
                              "UPDATE messages SET chosen = (id = ?2) WHERE chat_id = ?1 AND parent_id IS ?3 "
                              "AND path_pos IS NOT NULL");
      rc != SQLITE_OK)
    return err(describe(db, rc));
  for (const auto& node : chain) {
    sqlite3_reset(choose.get());
    choose.bind_text(1, chat_id);
    choose.bind_text(2, node.id);
    bind_opt(choose, 3, node.parent_id);
    if (int rc = choose.step(); rc != SQLITE_DONE) return err(describe(db, rc));
  }
  const std::int64_t after = anchor ? *anchor->path_pos : 0;
  return lay_path(db, chat_id, after, anchor ? std::optional(anchor->id) : std::nullopt);
}

Status attach_message(sqlite3* db, const std::string& chat_id, const std::string& message_id,
                      const std::string& role, const std::optional<std::string>& parent) {
  if (auto r = write(db, "UPDATE messages SET parent_id = ?2, path_pos = 0, chosen = 0 WHERE id = ?1",
                     [&](Statement& st) {
                       st.bind_text(1, message_id);
                       return bind_opt(st, 2, parent);
                     });
      !r)
    return r;
  if (auto r = renumber_versions(db, chat_id, parent, role); !r) return r;
  return show_message(db, chat_id, message_id);
}

Status lay_shown_path(sqlite3* db, const std::string& chat_id) {
  return lay_path(db, chat_id, 0, std::nullopt);
}

}  // namespace tesmira::db::detail
