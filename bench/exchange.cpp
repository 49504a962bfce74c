// Export and import of every chat on the bench store (10,000 chats, 1,000,000 messages by
// default): the time of the store's JSON export beside sqlite3's own `.dump` of the same
// tables in the same run, the import of that export into an empty data folder, the peak
// memory of each above the idle figure, and whether the export of the imported store has
// the same bytes.
//
//   bench_exchange [--chats N] [--messages N] [--keep DIR]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <string>

#include "common/read_source.h"
#include "db/db.h"
#include "lib/store_builder.h"

namespace fs = std::filesystem;
using namespace tesmira;

namespace {

// Resident set figures of this process in MB: now, and the peak since the last reset.
double status_mb(const char* field) {
  // The kernel prints these fields in kB, so "VmHWM:   51200 kB" comes back as 50.0. atof skips
  // the padding before the number and stops at the unit after it.
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon is part of the key, so only a line whose whole field name matches is taken.
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  // A field that is not in the file gives 0, as does a status file that cannot be opened.
  return 0;
}
// Writing 5 to clear_refs sets VmHWM back to the current resident size. A later VmHWM reading then
// covers only the work done since this call.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ends the process with code 1; a bad command line returns 2 instead. std::exit does not unwind
// main, so its final cleanup is not reached and the bench folder stays on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

db::SharedDatabase open_store(const fs::path& file) {
  auto opened = db::init_db(file);
  if (!opened) die(opened.error());
  return db::SharedDatabase(std::move(opened).value());
}

// The export written to `file`, as the desktop window writes one; answers its seconds.
double export_to(db::SharedDatabase& store, const fs::path& file) {
  // O_TRUNC lets a repeated export reuse the same path: each run starts from an empty file and
  // writes all of it again.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + file.string());
  const auto t0 = std::chrono::steady_clock::now();
  // Each piece goes straight to the descriptor instead of being gathered here, so this function
  // adds no copy of the export to the measured memory. A short write answers false, the same as a
  // failed one.
  auto done = db::export_all_json(store, [&](std::string_view piece) {
    return ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
  });
  ::fsync(fd);
  ::close(fd);
  if (!done) die(done.error());
  // The clock is read after fsync, so the figure includes the flush to disk. dump_to runs `sync`
  // inside its timed command for the same reason, which keeps the two times comparable.
  return seconds_since(t0);
}

double dump_to(const fs::path& store, const fs::path& file) {
  // The && makes the exit status cover both steps: sync runs only after a successful dump, and a
  // failure of either ends in die below.
  const std::string cmd = "sqlite3 '" + store.string() + "' '.dump folders chats messages' > '" +
                          file.string() + "' && sync '" + file.string() + "'";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) die("sqlite3 .dump failed (is the sqlite3 program installed?)");
  return seconds_since(t0);
}

// Compares in blocks of 1 MiB, so neither file is held whole in memory. Files of different length
// show up as different gcount values. Two equal files of 2.5 MiB pass two full blocks, then a half
// block that ends both streams, and the answer is true.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::string bx(1 << 20, '\0'), by(1 << 20, '\0');
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    if (x.gcount() == 0 || !x || !y) return !x && !y;
  }
}

// Decimal megabytes, for file sizes. status_mb divides kB by 1024, so the memory figures are in a
// slightly larger unit.
double mb(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  db::configure_sqlite();
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value fails this test and falls through to the usage text.
    // Low or non-numeric counts are raised to the floor: "--chats 3" gives 10.
    if (!std::strcmp(argv[i], "--chats") && i + 1 < argc)
      kChats = std::max(10, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--messages") && i + 1 < argc)
      kMessages = std::max(100, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc)
      keep = argv[++i];
    else {
      std::fprintf(stderr, "uso: bench_exchange [--chats N] [--messages N] [--keep CARPETA]\n");
      return 2;
    }
  }
  // build_store gives each chat after the first at least one message, so the total must not be
  // below the number of chats: 5,000 chats with 100 messages becomes 5,000 messages.
  kMessages = std::max(kMessages, kChats);
  fs::path dir;
  if (keep.empty()) {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the string
    // then holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "tesmira-bench-exchange-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp");
    dir = tmpl;
  } else {
    dir = keep;
  }
  fs::create_directories(dir / "from");
  fs::create_directories(dir / "to");
  const fs::path source = dir / "from" / "tesmira.db";
  std::printf("Export and import: %d chats, %d messages\n", kChats, kMessages);
  std::printf("load average %s on %ld processors\n", load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));

  // With --keep, a store left by an earlier run is measured as it is; the requested counts shape
  // only a store that is built here.
  if (!fs::exists(source)) {
    // The current schema, its search index left unbuilt (as an upgraded store has it), so
    // the build costs the rows alone.
    {
      auto created = db::init_db(source);
      if (!created) die(created.error());
      sqlite3_exec(created->handle(),
                   "UPDATE search_index_progress SET chats_upto = 0, messages_upto = 0, joins_upto = 0",
                   nullptr, nullptr, nullptr);
    }
    // build_store needs a plain sqlite3 handle. Foreign key enforcement is set per connection in
    // SQLite, and the negative cache size is in KiB, here 16 MiB.
    sqlite3* raw = nullptr;
    check(sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), raw, "open");
    sqlite3_exec(raw, "PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384", nullptr, nullptr, nullptr);
    std::printf("building %s ...\n", source.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    std::string big;
    build_store(raw, big);
    // Moves the write-ahead log into the main file and empties it, so the timed reads do not start
    // with a log left over from the build.
    sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    std::printf("built in %.1f s\n", seconds_since(t0));
  }

  const fs::path exported = dir / "export.json";
  const fs::path dumped = dir / "dump.sql";
  {
    db::SharedDatabase store = open_store(source);
    // Each twice, taking the faster: the first of either pays for the file's pages
    // coming into the page cache.
    double dump_s = dump_to(source, dumped);
    // Taken with the store already open, so its cost counts as idle. The dump runs in a child
    // process and does not enter these figures. The peak must be read before the second export,
    // which is only timed.
    const double idle = status_mb("VmRSS");
    reset_peak();
    double export_s = export_to(store, exported);
    const double export_peak = status_mb("VmHWM") - idle;
    dump_s = std::min(dump_s, dump_to(source, dumped));
    export_s = std::min(export_s, export_to(store, exported));
    const auto json_bytes = fs::file_size(exported), dump_bytes = fs::file_size(dumped);
    std::printf("export everything (JSON):   %6.2f s, %7.1f MB, %6.1f MB/s (target: under 10 s)\n", export_s,
                mb(json_bytes), mb(json_bytes) / export_s);
    std::printf("sqlite3 .dump, same tables: %6.2f s, %7.1f MB, %6.1f MB/s\n", dump_s, mb(dump_bytes),
                mb(dump_bytes) / dump_s);
    // The two shares differ because the same rows take a different size in each format. A 400 MB
    // dump in 4 s against a 500 MB export in 5 s gives 80 % by time and 100 % by bytes per second.
    std::printf(
        "export speed against .dump: %.0f %% by time, %.0f %% by bytes per second (target: at least 50 %%)\n",
        100.0 * dump_s / export_s, 100.0 * (mb(json_bytes) / export_s) / (mb(dump_bytes) / dump_s));
    std::printf("export peak memory:         %6.1f MB above idle (%.1f MB; target: under 100 MB)\n",
                export_peak, idle);
  }

  {
    const fs::path target = dir / "to" / "tesmira.db";
    // A kept folder may hold the target of an earlier run. The log and shared memory files must go
    // with the database, or SQLite could find an old log beside a new file. Removing a missing
    // file is not an error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(target.string() + suffix);
    db::SharedDatabase store = open_store(target);
    auto input = open_read_source(exported, "conversations.json");
    if (!input) die(input.error());
    // The stream only borrows the buffer, so `input` has to outlive it.
    std::istream in(input->get());
    // Measured afresh, since the export part may have left memory resident in this process.
    const double idle = status_mb("VmRSS");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t reports = 0;
    auto imported = db::import_chats(store, in, [&](const db::ImportProgress&) { ++reports; });
    const double import_s = seconds_since(t0);
    const double import_peak = status_mb("VmHWM") - idle;
    if (!imported) die(imported.error());
    std::printf(
        "import into an empty folder: %5.2f s, %lld chats, %lld messages, %lld progress reports "
        "(target: under 60 s)\n",
        import_s, static_cast<long long>(imported->chats_added),
        static_cast<long long>(imported->messages_added), static_cast<long long>(reports));
    std::printf("import peak memory:          %5.1f MB above idle (%.1f MB; target: under 100 MB)\n",
                import_peak, idle);
    // Runs after the import's time and peak have been taken, so indexing is not counted in either.
    std::printf("search index after the import: built in the background (one batch: %s)\n",
                db::build_search_index_batch(store, 100) ? "ok" : "failed");
    const fs::path again = dir / "export-again.json";
    export_to(store, again);
    // The answer is only printed; a "NO" leaves the exit code at 0.
    std::printf("export of the imported store has the same bytes: %s\n",
                same_bytes(exported, again) ? "yes" : "NO");
    fs::remove(again);
  }
  fs::remove(dumped);
  // Both stores went out of scope with their blocks, before their folder is deleted.
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
