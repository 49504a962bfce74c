// The store's integrity check and its repair on a store of a long-used installation:
// 10,000 chats and 1,000,000 messages by default. Prints the time of the background check
// on the sound store and on the same store with one page zeroed, and the time of
// "Reparar" with what it saved and lost.
//
//   bench_store_repair [--messages N] [--keep DIR]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db/db.h"

namespace fs = std::filesystem;
using namespace tesmira;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Ends the program with status 1 on the first SQL error, so callers carry on without checking a
// result. SQLite may give no message text, in which case msg is still null and "?" is printed.
void exec_or_die(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, msg ? msg : "?");
    std::exit(1);
  }
}

// Plain INSERTs in large transactions; the search index is left to be built later, as
// after an upgrade.
void build(const fs::path& file, long messages) {
  auto made = db::init_db(file);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    std::exit(1);
  }
  sqlite3* db = made->handle();
  exec_or_die(db, "UPDATE search_index_progress SET joins_upto = 0");
  // One chat per 100 messages, so 1,000,000 give 10,000. With 50 messages the division yields 0
  // and max lifts it to 1, which also keeps the divisor in ?1 % ?2 below from being zero.
  const long chats = std::max(1L, messages / 100);
  exec_or_die(db, "BEGIN");
  sqlite3_stmt* chat = nullptr;
  sqlite3_stmt* message = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO chats (id, title, created_at, updated_at) VALUES "
                     "(printf('c%d', ?1), printf('Conversación %d', ?1), '2026-01-01T00:00:00.000Z', "
                     "'2026-01-01T00:00:00.000Z')",
                     -1, &chat, nullptr);
  // Message i goes to chat i % chats, so neighbouring rows belong to different chats: with 10,000
  // chats, message 10,003 lands in c3. The random blob adds 200 hex characters that differ from
  // row to row.
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (id, chat_id, role, content, created_at) VALUES "
                     "(printf('m%d', ?1), printf('c%d', ?1 % ?2), 'user', "
                     "printf('Mensaje %d: la receta del pan lleva harina, agua, sal y levadura; %s', ?1, "
                     "hex(randomblob(100))), '2026-01-01T00:00:00.000Z')",
                     -1, &message, nullptr);
  for (long i = 0; i < chats; ++i) {
    sqlite3_bind_int64(chat, 1, i);
    sqlite3_step(chat);
    // A stepped statement must be reset before it takes new bindings.
    sqlite3_reset(chat);
  }
  for (long i = 0; i < messages; ++i) {
    sqlite3_bind_int64(message, 1, i);
    sqlite3_bind_int64(message, 2, chats);
    sqlite3_step(message);
    sqlite3_reset(message);
    // The first batch ends at i = 49,999, after 50,000 rows. BEGIN follows at once, so the final
    // COMMIT has a transaction to close even when the count is an exact multiple of 50,000.
    if (i % 50000 == 49999) exec_or_die(db, "COMMIT; BEGIN");
  }
  sqlite3_finalize(chat);
  sqlite3_finalize(message);
  exec_or_die(db, "COMMIT");
}

struct Check {
  double seconds;
  bool damaged;
};

// Opens the store, checks it and lets it go again on return. Failing to open or to run the check
// ends the program, while damage found is an ordinary result.
Check time_check(const fs::path& file) {
  auto opened = db::init_db(file);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    std::exit(1);
  }
  db::SharedDatabase store{std::move(*opened)};
  // The clock starts after the store is open, so only the check is measured.
  const auto t0 = Clock::now();
  auto verdict = db::check_integrity(store);
  const double s = seconds_since(t0);
  if (!verdict) {
    std::fprintf(stderr, "%s\n", verdict.error().c_str());
    std::exit(1);
  }
  // The verdict has two layers: the outer one says whether the check could run, the inner one
  // holds a value only when it found damage.
  return {s, verdict->has_value()};
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 1000000;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--messages") && i + 1 < argc)
      messages = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc)
      keep = argv[++i];
  }
  db::configure_sqlite();
  // The process id keeps runs without --keep out of each other's directories.
  const fs::path dir =
      keep ? *keep : fs::temp_directory_path() / ("tesmira-bench-repair-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "tesmira.db";
  std::printf("Store integrity and repair: %ld chats, %ld messages\n", std::max(1L, messages / 100),
              messages);
  // A store left by an earlier run with the same --keep directory is used again, and then
  // --messages does not change its contents.
  if (!fs::exists(file)) {
    const auto t0 = Clock::now();
    build(file, messages);
    std::printf("built in %.1f s, %.0f MB\n", seconds_since(t0), fs::file_size(file) / 1e6);
  }
  const Check sound = time_check(file);
  std::printf("%-44s %8.2f s  (%s)\n", "integrity check, sound store", sound.seconds,
              sound.damaged ? "damage found!" : "sound");

  // One page in the middle zeroed, the way a failing disk leaves one.
  const fs::path damaged = dir / "dañada" / "tesmira.db";
  // The copy gets its own subdirectory, so the sound store stays unharmed for the next run.
  fs::create_directories(damaged.parent_path());
  fs::copy_file(file, damaged, fs::copy_options::overwrite_existing);
  {
    // Opening with both in and out keeps the existing contents; out alone would truncate the file.
    // The enclosing block closes the stream, and so flushes it, before the check opens the copy.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Dividing and multiplying by 4096 rounds the midpoint down to a block boundary: a file of
    // 1,000,000 bytes gives 500,000, then 122 * 4096 = 499,712.
    f.seekp(static_cast<std::streamoff>(fs::file_size(damaged) / 2 / 4096 * 4096));
    const std::string zeros(4096, '\0');
    f.write(zeros.data(), zeros.size());
  }
  const Check found = time_check(damaged);
  std::printf("%-44s %8.2f s  (%s)\n", "integrity check, one page zeroed", found.seconds,
              found.damaged ? "damage found" : "not found!");

  auto opened = db::init_db(damaged);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  db::SharedDatabase store{std::move(*opened)};
  // Writes are stopped before the timer starts, so this step is not part of the repair time.
  db::stop_writes(store);
  const auto t0 = Clock::now();
  auto repaired = db::repair_store(store, damaged);
  const double s = seconds_since(t0);
  if (!repaired) {
    std::fprintf(stderr, "%s\n", repaired.error().c_str());
    return 1;
  }
  std::printf("%-44s %8.2f s\n", "repair (copy, swap, reopen)", s);
  std::printf("  %s\n", db::repair_summary_text(*repaired).c_str());
  // Swaps in an empty Database so that the store lets go of the repaired file before its directory
  // is removed.
  store.with([](db::Database& d) { d = db::Database(); });
  fs::remove_all(damaged.parent_path());
  if (!keep) fs::remove_all(dir);
  return 0;
}
