// The chat store at the size of a long-used installation: 10,000 chats and 1,000,000
// messages of Spanish text by default. Prints the median time of the operations the
// sidebar and the chat view run, the upgrade of a store written before the search index
// existed, the cost of the index on writes and on the file size, and the searches, each
// checked against the plain statement.
//
//   bench_store [--runs N] [--keep DIR] [--chats N] [--messages N] [--search TEXT ...]
//
// --search times only the given searches on the store kept in DIR.
//
// The store is built with plain INSERTs, one transaction per batch (the store's own
// add_message commits once per message, which is right for a user and far too slow for
// a million rows), in the schema of before the index; the measured calls are the store's
// public operations.
#if __has_include("support/plain_search.h")

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include "common/clock.h"
#include "common/json.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "db/db.h"
#include "lib/store_builder.h"
#include "support/plain_search.h"

namespace fs = std::filesystem;
using namespace tesmira;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Medians of `runs` calls in milliseconds: wall time, and the CPU time of this thread,
// which a busy machine inflates less.
struct Timing {
  double wall = 0, cpu = 0;
  int runs = 0;
};

Timing time_ms(int runs, const std::function<void()>& f) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    f();
    cpu.push_back(thread_cpu_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return {median(wall), median(cpu), runs};
}

// How far the background build of the search index has come, from its progress row.
std::string index_progress(db::SharedDatabase& store) {
  double percent = 100;
  store.with([&](db::Database& d) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        d.handle(),
        "SELECT (SELECT messages_upto FROM search_index_progress), (SELECT MAX(rowid) FROM messages)", -1,
        &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 1) > 0)
      percent = std::min(100.0, 100.0 * static_cast<double>(sqlite3_column_int64(st, 0)) /
                                    static_cast<double>(sqlite3_column_int64(st, 1)));
    sqlite3_finalize(st);
  });
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f %% of the messages indexed", percent);
  return buf;
}

using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;  // chat id, snippet

// The search written as its rule reads (every chat joined to every message, duplicates
// removed), to compare figures and results with the store's form.
Rows plain_search(sqlite3* db, const std::string& word) {
  auto hits = testing::plain_search(db, word);
  if (!hits) {
    std::fprintf(stderr, "%s\n", hits.error().c_str());
    std::exit(1);
  }
  Rows rows;
  for (auto& h : *hits) rows.emplace_back(std::move(h.chat_id), std::move(h.snippet));
  return rows;
}

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The file after a full checkpoint, WAL included.
std::uintmax_t store_bytes(db::SharedDatabase& store, const fs::path& file) {
  store.with([&](db::Database& d) {
    sqlite3_exec(d.handle(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  });
  return file_size_or_zero(file) + file_size_or_zero(file.string() + "-wal");
}

// Then takes away the messages' tree too (after add_message is timed, which needs it), so
// that the upgrade measured is the one of an installation of before both. Dropping a
// column rewrites the table: this is the slow part of building the bench store.
void drop_tree(sqlite3* db) {
  check(sqlite3_exec(db,
                     "DROP INDEX idx_messages_path; DROP INDEX idx_messages_children;"
                     "ALTER TABLE messages DROP COLUMN parent_id; ALTER TABLE messages DROP COLUMN chosen;"
                     "ALTER TABLE messages DROP COLUMN path_pos; ALTER TABLE messages DROP COLUMN version;"
                     "ALTER TABLE messages DROP COLUMN version_count;",
                     nullptr, nullptr, nullptr),
        db, "drop the tree");
}

// Takes a freshly created store back to the schema of before the search index, so that
// the build writes what an older installation holds and the upgrade can be measured.
void drop_search_index(sqlite3* db) {
  check(sqlite3_exec(
            db,
            "DROP TABLE messages_fts; DROP TRIGGER joins_messages_insert; DROP TRIGGER joins_messages_delete;"
            "DROP TRIGGER joins_messages_update; DROP TABLE messages_joins; DROP TABLE search_joins_pending;"
            "DROP TABLE search_joins_gone; DROP TABLE search_index_progress; PRAGMA user_version = 0;",
            nullptr, nullptr, nullptr),
        db, "drop search index");
}

int user_version(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  const int v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

// Median add_message of an assistant-sized reply into a chat of its own, removed after.
Timing time_add_message(db::SharedDatabase& store, int runs) {
  auto chat = db::create_chat(store, "bench add_message", std::nullopt, std::nullopt);
  if (!chat) {
    std::fprintf(stderr, "%s\n", chat.error().c_str());
    std::exit(1);
  }
  Rng rng;
  std::vector<std::string> texts;
  for (int i = 0; i < runs; ++i) texts.push_back(spanish_text(rng, 600, true));
  int k = 0;
  const Timing t = time_ms(runs, [&] {
    auto m = db::add_message(store, chat->id, "assistant", texts[static_cast<std::size_t>(k++)], 20.0);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().c_str());
      std::exit(1);
    }
  });
  (void)db::delete_chat(store, chat->id);
  return t;
}

template <class R>
void must(const R& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::exit(1);
  }
}

// Two chats whose shown path is 1,000 messages long, written as the tree holds them: one
// with a single version of each message, one where every message has 5 (the third shown,
// the others off the path). Their reads, as the store and as the command answer them, and
// a switch of the first message's version, which lays the whole path again.
struct VersionFigures {
  Timing plain, versioned, plain_command, versioned_command, first_switch;
  std::size_t plain_n = 0, versioned_n = 0;
  bool versioned_shown = false;  // every shown message is version 3 of 5
};

VersionFigures time_versions(db::SharedDatabase& store,
                             const std::function<std::string(const std::string&, const Json&)>& invoke,
                             int runs) {
  constexpr int kPath = 1000, kVersions = 5, kShown = 3;
  Rng rng;
  store.with([&](db::Database& d) {
    sqlite3* h = d.handle();
    check(sqlite3_exec(
              h,
              "BEGIN; INSERT INTO chats (id, title, created_at, updated_at) VALUES "
              "('bench-plain', 'Sin versiones', '2024-06-01T00:00:00+00:00', '2024-06-01T00:00:00+00:00'), "
              "('bench-versions', 'Cinco versiones', '2024-06-01T00:00:00+00:00', "
              "'2024-06-01T00:00:00+00:00')",
              nullptr, nullptr, nullptr),
          h, "bench chats");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(
              h,
              "INSERT INTO messages (id, chat_id, role, content, tokens_per_sec, created_at, parent_id, "
              "chosen, path_pos, version, version_count) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, "
              "?10)",
              -1, &st, nullptr),
          h, "prepare bench messages");
    for (const bool versioned : {false, true}) {
      const std::string chat = versioned ? "bench-versions" : "bench-plain";
      std::string parent;
      for (int level = 1; level <= kPath; ++level) {
        const bool user = level % 2 == 1;
        const int count = versioned ? kVersions : 1;
        const int shown = versioned ? kShown : 1;
        std::string next;
        for (int k = 1; k <= count; ++k) {
          const std::string id = chat + "-" + std::to_string(level) + "-" + std::to_string(k);
          const std::string text = user ? spanish_text(rng, rng.uniform(15, 260), false)
                                        : spanish_text(rng, rng.uniform(150, 1800), true);
          char stamp[64];
          std::snprintf(stamp, sizeof stamp, "2024-06-01T%02d:%02d:%02d.%03d+00:00", level / 3600 % 24,
                        level / 60 % 60, level % 60, k);
          sqlite3_reset(st);
          sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(st, 2, chat.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(st, 3, user ? "user" : "assistant", -1, SQLITE_STATIC);
          sqlite3_bind_text(st, 4, text.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(st, 5, stamp, -1, SQLITE_TRANSIENT);
          if (parent.empty())
            sqlite3_bind_null(st, 6);
          else
            sqlite3_bind_text(st, 6, parent.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int(st, 7, k == shown);
          sqlite3_bind_int(st, 8, k == shown ? level : 0);
          sqlite3_bind_int(st, 9, k);
          sqlite3_bind_int(st, 10, count);
          check(sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR, h, "bench message");
          if (k == shown) next = id;
        }
        parent = next;
      }
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), h, "commit bench messages");
  });
  VersionFigures f;
  auto read = [&](const char* chat, std::size_t& n) {
    return time_ms(runs, [&] {
      auto r = db::get_chat_messages(store, chat);
      must(r);
      n = r->size();
    });
  };
  f.plain = read("bench-plain", f.plain_n);
  f.versioned = read("bench-versions", f.versioned_n);
  f.plain_command = time_ms(runs, [&] { invoke("get_chat_messages", Json{{"chatId", "bench-plain"}}); });
  f.versioned_command = time_ms(runs, [&] {
    invoke("get_chat_messages", Json{{"chatId", "bench-versions"}});
  });
  int turn = 0;
  f.first_switch = time_ms(runs, [&] {
    invoke("choose_message_version",
           Json{{"messageId", "bench-versions-1-1"}, {"version", turn++ % 2 == 0 ? 2 : kShown}});
  });
  // An odd number of switches ends on version 2: one more brings the third back.
  if (turn % 2 == 1)
    invoke("choose_message_version", Json{{"messageId", "bench-versions-1-1"}, {"version", kShown}});
  auto path = db::get_chat_messages(store, "bench-versions");
  must(path);
  f.versioned_shown = path->size() == static_cast<std::size_t>(kPath) &&
                      std::all_of(path->begin(), path->end(), [](const db::Message& m) {
                        return m.version == kShown && m.version_count == kVersions;
                      });
  (void)db::delete_chat(store, "bench-plain");
  (void)db::delete_chat(store, "bench-versions");
  return f;
}

struct Percentiles {
  double median = 0, max = 0;
  std::size_t count = 0;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back(), v.size()};
}

}  // namespace

int main(int argc, char** argv) {
  // Before the raw connection below: the store's process-wide settings, as in the app.
  db::configure_sqlite();
  int runs = 21;
  std::string keep;
  std::vector<std::string> only;
  unsigned max_parts = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--search") && i + 1 < argc)
      only.push_back(argv[++i]);
    else if (!std::strcmp(argv[i], "--parts") && i + 1 < argc)
      max_parts = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc)
      keep = argv[++i];
    else if (!std::strcmp(argv[i], "--chats") && i + 1 < argc)
      kChats = std::max(10, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--messages") && i + 1 < argc)
      kMessages = std::max(100, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr,
                   "uso: bench_store [--runs N] [--keep CARPETA] [--chats N] [--messages N] "
                   "[--search TEXTO ...]\n");
      return 2;
    }
  }
  // Only the given searches, on a kept store: to look into one of them.
  if (!only.empty()) {
    if (keep.empty()) {
      std::fprintf(stderr, "--search needs --keep with a built store\n");
      return 2;
    }
    auto opened = db::init_db(fs::path(keep) / "tesmira.db");
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    db::SearchParts parts;
    parts.max_parts = max_parts;
    opened->set_search_parts(parts);
    db::SharedDatabase store(std::move(opened).value());
    std::printf("load average %s\n", load_average().c_str());
    for (const auto& q : only) {
      std::size_t results = 0;
      const Timing t = time_ms(runs, [&] {
        auto r = db::search_chats(store, q);
        if (r) results = r->size();
      });
      std::printf("search_chats \"%s\": %.2f ms wall, %.2f ms cpu, median of %d; %zu chats\n", q.c_str(),
                  t.wall, t.cpu, runs, results);
    }
    return 0;
  }
  kMessages = std::max(kMessages, kChats);

  fs::path dir;
  if (keep.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "tesmira-bench-store-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  } else {
    dir = keep;
    fs::create_directories(dir);
  }
  const fs::path file = dir / "tesmira.db";
  const bool reuse = fs::exists(file);
  std::printf("Chat store benchmark: %d chats, %d messages; medians of %d runs unless noted\n", kChats,
              kMessages, runs);
  std::printf("load average %s on %ld processors\n", load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));

  // 1. A store as an installation of before the index holds it, opened without the
  //    upgrade: the size and the cost of add_message without the index.
  std::uintmax_t bytes_without = 0;
  Timing add_without{};
  bool measured_upgrade = false;
  {
    sqlite3* raw = nullptr;
    if (!reuse) {
      auto created = db::init_db(file);
      must(created);
      drop_search_index(created->handle());
    }
    check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), raw, "open");
    sqlite3_exec(raw, "PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384", nullptr, nullptr, nullptr);
    if (!reuse) {
      std::printf("building %s ...\n", file.c_str());
      const auto t0 = Clock::now();
      std::string big;
      build_store(raw, big);
      std::printf("built in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    } else {
      std::printf("reusing %s (schema version %d)\n", file.c_str(), user_version(raw));
    }
    measured_upgrade = user_version(raw) == 0;
    db::SharedDatabase old_store{db::Database(raw)};
    if (measured_upgrade) {
      bytes_without = store_bytes(old_store, file);
      add_without = time_add_message(old_store, std::min(runs * 2, 41));
      old_store.with([&](db::Database& d) { drop_tree(d.handle()); });
    }
  }

  // 2. The first start of this version: the versioned step at start-up, then the index
  //    built in the background while list_chats is called every 20 ms.
  const auto t_open = Clock::now();
  auto opened = db::init_db(file);
  must(opened);
  const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_open).count();
  // The store inside an application core, so that commands can be timed as the channel
  // answers them (dispatch, the handler, the answer's JSON text).
  auto state = std::make_unique<core::AppState>();
  state->database.with([&](db::Database& d) { d = std::move(opened).value(); });
  db::SharedDatabase& store = state->database;
  core::ThreadExecutor main_executor;
  core::App app(std::move(state), core::ShellServices{nullptr, &main_executor, nullptr});
  core::Dispatcher dispatcher(app, core::command_table());
  auto invoke = [&](const std::string& name, const Json& args) {
    std::promise<core::Reply> done;
    auto answered = done.get_future();
    dispatcher.invoke(name, CheckedJson{args, std::nullopt},
                      [&done](core::Reply r) { done.set_value(std::move(r)); });
    core::Reply r = answered.get();
    if (!r.ok) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), r.text.c_str());
      std::exit(1);
    }
    return r.text;
  };
  double build_s = 0;
  Percentiles list_during_build;
  {
    std::vector<double> lists;
    const auto t0 = Clock::now();
    db::SearchIndexBuilder builder(store);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      if (!builder.wait()) std::fprintf(stderr, "the index build stopped before it was complete\n");
      done = true;
    });
    std::printf("building the search index (minutes on two cores) ...\n");
    std::fflush(stdout);
    auto shown = Clock::now();
    while (!done) {
      const auto l0 = Clock::now();
      auto r = db::list_chats(store);
      must(r);
      lists.push_back(std::chrono::duration<double, std::milli>(Clock::now() - l0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (Clock::now() - shown > std::chrono::seconds(10)) {
        shown = Clock::now();
        std::printf("  %s, %.0f s\n", index_progress(store).c_str(),
                    std::chrono::duration<double>(shown - t0).count());
        std::fflush(stdout);
      }
    }
    waiter.join();
    build_s = std::chrono::duration<double>(Clock::now() - t0).count();
    list_during_build = percentiles(lists);
  }
  const std::uintmax_t bytes_with = store_bytes(store, file);
  const Timing add_with = time_add_message(store, std::min(runs * 2, 41));

  std::string big_chat;
  store.with([&](db::Database& d) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d.handle(),
                       "SELECT chat_id FROM messages GROUP BY chat_id ORDER BY COUNT(*) DESC LIMIT 1", -1,
                       &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) big_chat = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  });

  std::size_t n_chats = 0, n_messages = 0;
  const Timing list_ms = time_ms(runs, [&] {
    auto r = db::list_chats(store);
    must(r);
    n_chats = r->size();
  });
  // The answer as it was built before: the records, a JSON tree, its compact dump.
  std::string list_tree_text;
  const Timing list_json_ms = time_ms(runs, [&] {
    auto r = db::list_chats(store);
    must(r);
    Json list = Json::array();
    for (const auto& c : *r) list.push_back(db::to_json(c));
    list_tree_text = to_compact(list);
  });
  std::string list_text;
  const Timing list_text_ms = time_ms(runs, [&] {
    auto r = db::list_chats_text(store);
    must(r);
    list_text = std::move(*r);
  });
  // The command as the channel answers it: the text written from the rows.
  std::string list_answer;
  const Timing list_command_ms = time_ms(runs, [&] { list_answer = invoke("list_chats", Json::object()); });
  const bool list_same_bytes = list_answer == list_tree_text;
  const Timing messages_ms = time_ms(runs, [&] {
    auto r = db::get_chat_messages(store, big_chat);
    must(r);
    n_messages = r->size();
  });
  std::string messages_answer;
  const Timing messages_command_ms = time_ms(runs, [&] {
    messages_answer = invoke("get_chat_messages", Json{{"chatId", big_chat}});
  });
  bool messages_same_bytes = false;
  {
    auto r = db::get_chat_messages(store, big_chat);
    must(r);
    Json list = Json::array();
    for (const auto& m : *r) list.push_back(db::to_json(m));
    messages_same_bytes = to_compact(list) == messages_answer;
  }
  // What SQLite alone takes to step through the same rows and touch every column, so a
  // reader can tell the library's share from the store's (records, UTF-8 checks).
  auto sqlite_alone = [&](const char* sql, const std::string& param) {
    return time_ms(runs, [&] {
      store.with([&](db::Database& d) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(d.handle(), sql, -1, &st, nullptr), d.handle(), "prepare");
        if (!param.empty()) sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
        std::size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
          for (int c = 0; c < sqlite3_column_count(st); ++c) {
            sqlite3_column_text(st, c);
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
          }
        sqlite3_finalize(st);
        if (bytes == 0) std::fprintf(stderr, "no rows\n");
      });
    });
  };
  const Timing list_raw = sqlite_alone(
      "SELECT id, title, folder_id, is_pinned, model_id, created_at, updated_at FROM chats "
      "ORDER BY is_pinned DESC, updated_at DESC",
      "");
  const Timing messages_raw = sqlite_alone(
      // The chat as an older build wrote it: rows no tree holds yet, by their stamps.
      "SELECT id, chat_id, role, content, tokens_per_sec, created_at, version, version_count FROM messages "
      "WHERE chat_id = ?1 AND path_pos IS NULL ORDER BY created_at, rowid",
      big_chat);

  // 3. The searches, each checked once against the plain statement.
  struct Query {
    std::string text, what;
    Timing ms{};
    std::size_t results = 0;
    bool same = false;
    Timing plain{};
    Timing command{};
    bool same_bytes = false;
  };
  std::vector<Query> queries = {{kRareWord, "rare"},
                                {kCommonWord, "common"},
                                {"Murciélago", "accented, other case"},
                                {"ornitorr_nco%", "wildcards"},
                                {kMidWord, "in 1 % of the messages (stores built before it: none)"},
                                {kMidWord25, "in 2.5 % of the messages (idem)"},
                                {kMidWord50, "in 5 % of the messages (idem)"},
                                {"año para", "two common words side by side"},
                                {"datos tabla", "two common words side by side"},
                                {"de datos", "a two-letter word beside a common one"},
                                {"el", "two letters: the scan"}};
  bool all_same = true;
  for (auto& q : queries) {
    q.ms = time_ms(std::min(runs, 7), [&] {
      auto r = db::search_chats(store, q.text);
      must(r);
      q.results = r->size();
    });
    auto ours = db::search_chats(store, q.text);
    must(ours);
    Rows plain, mine;
    q.plain =
        time_ms(1, [&] { store.with([&](db::Database& d) { plain = plain_search(d.handle(), q.text); }); });
    for (const auto& r : *ours) mine.emplace_back(r.chat.id, r.matched_snippet);
    q.same = mine == plain;
    all_same = all_same && q.same;
    std::string answer;
    q.command = time_ms(std::min(runs, 7), [&] { answer = invoke("search_chats", Json{{"query", q.text}}); });
    Json tree = Json::array();
    for (const auto& r : *ours) tree.push_back(db::to_json(r));
    q.same_bytes = to_compact(tree) == answer;
    all_same = all_same && q.same_bytes;
  }

  // 4. list_chats while searches that read every message run beside it (a two-letter
  //    query found nowhere).
  Percentiles list_during_search;
  {
    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::thread searcher([&] {
      while (!stop) {
        auto r = db::search_chats(store, "qz");
        must(r);
        ++searches;
      }
    });
    std::vector<double> lists;
    const auto t0 = Clock::now();
    while (searches < 2 || std::chrono::duration<double>(Clock::now() - t0).count() < 1.0) {
      const auto l0 = Clock::now();
      auto r = db::list_chats(store);
      must(r);
      lists.push_back(std::chrono::duration<double, std::milli>(Clock::now() - l0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    searcher.join();
    list_during_search = percentiles(lists);
  }

  const VersionFigures versions = time_versions(store, invoke, runs);

  auto row = [](const std::string& what, const Timing& t, const std::string& note) {
    std::printf("%-46s %10.2f %10.2f %5d  %s\n", what.c_str(), t.wall, t.cpu, t.runs, note.c_str());
  };
  std::printf("\nload average %s\n", load_average().c_str());
  std::printf("%-46s %10s %10s %5s\n", "operation (medians)", "wall ms", "cpu ms", "runs");
  row("list_chats", list_ms, std::to_string(n_chats) + " chats (target < 10 ms)");
  row("  SQLite alone, same statement", list_raw, "");
  row("  records + JSON tree + dump (before)", list_json_ms,
      std::to_string(list_tree_text.size() / 1000) + " kB");
  row("  its text written from the rows (db layer)", list_text_ms, "");
  row("  as the command answers it", list_command_ms,
      list_same_bytes ? "same bytes as the tree's dump" : "DIFFERENT BYTES");
  row("get_chat_messages (1,000-message chat)", messages_ms,
      std::to_string(n_messages) + " messages (target < 3 ms)");
  row("  SQLite alone, same statement", messages_raw, "");
  row("  as the command answers it", messages_command_ms,
      std::to_string(messages_answer.size() / 1000) + " kB, " +
          (messages_same_bytes ? "same bytes as the tree's dump" : "DIFFERENT BYTES"));
  row("get_chat_messages (1,000-message path)", versions.plain,
      std::to_string(versions.plain_n) + " messages, one version each");
  row("  the same path, 5 versions of each message", versions.versioned,
      std::to_string(versions.versioned_n) + " messages, " +
          std::to_string(
              static_cast<int>(std::lround(100 * (versions.versioned.wall / versions.plain.wall - 1)))) +
          " % (target < 3 ms, within 20 %)" + (versions.versioned_shown ? "" : "; WRONG PATH"));
  row("  one version each, as the command answers it", versions.plain_command, "");
  row("  5 versions each, as the command answers it", versions.versioned_command, "");
  row("choose_message_version of its first message", versions.first_switch,
      "lays the 1,000-message path again");
  for (const auto& q : queries) {
    row("search_chats \"" + q.text + "\"", q.ms, std::to_string(q.results) + " chats, " + q.what);
    row("  plain LEFT JOIN + DISTINCT form", q.plain,
        q.same ? "same rows, order and snippets" : "DIFFERENT RESULTS");
    row("  as the command answers it", q.command,
        q.same_bytes ? "same bytes as the tree's dump" : "DIFFERENT BYTES");
  }
  std::printf("%-46s %10.2f ms median, %.2f ms max of %zu calls\n",
              "list_chats while a full scan search runs", list_during_search.median, list_during_search.max,
              list_during_search.count);
  if (measured_upgrade) {
    row("add_message without the index", add_without, "");
    row("add_message with the index", add_with, "");
    std::printf("%-46s %10.2f ms\n", "upgrade step at start-up (init_db)", open_ms);
    std::printf("%-46s %10.1f s\n", "index built in the background", build_s);
    std::printf("%-46s %10.2f ms median, %.2f ms max of %zu calls\n", "list_chats during the build",
                list_during_build.median, list_during_build.max, list_during_build.count);
    std::printf("%-46s %10.1f MB\n", "database size without the index", bytes_without / 1e6);
  } else {
    row("add_message with the index", add_with, "");
    std::printf("%-46s %10.2f ms\n", "init_db (and any version step) at start-up", open_ms);
    std::printf("%-46s %10.1f s\n", "index brought up to date in the background", build_s);
    std::printf("%-46s %10.2f ms median, %.2f ms max of %zu calls\n", "list_chats meanwhile",
                list_during_build.median, list_during_build.max, list_during_build.count);
  }
  std::printf("%-46s %10.1f MB\n", "database size with the index", bytes_with / 1e6);
  std::printf("%-46s %10s\n", "every search as the plain statement", all_same ? "yes" : "NO");
  all_same = all_same && list_same_bytes && messages_same_bytes && versions.versioned_shown;

  if (keep.empty()) {
    store.with([](db::Database& d) { d = db::Database(); });
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return all_same ? 0 : 1;
}

#else
#include <cstdio>
int main() {
  std::printf("bench_store compares with the tests' plain search: configure with -DTESMIRA_TESTS=ON\n");
  return 1;
}
#endif
