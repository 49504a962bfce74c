// What a start meets on disk: a full disk, a folder that refuses writes, a file that is
// not a store, a damaged one. Each says in Spanish what happened and what to do; a store
// that can be read but not written opens read-only, its history readable and every write
// answered with a clear message.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "common/text.h"
#include "db/db.h"
#include "support/app_process.h"
#include "support/damage.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

// A small file system of its own (a tmpfs), so that a test can fill it or make it
// read-only; mounting needs root, so without it the case is skipped.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool make_read_only() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=4m") == 0;
  }
  // Writes until the disk refuses.
  void fill() {
    std::ofstream out(at_ / "relleno", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {}
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A real store with one chat, closed cleanly.
void make_store(const fs::path& file) {
  auto db = db::init_db(file);
  ASSERT_TRUE(db) << db.error();
  db::SharedDatabase shared;
  shared.with([&](db::Database& d) { d = std::move(*db); });
  ASSERT_TRUE(db::create_chat(shared, std::string("Guardado"), std::nullopt, std::nullopt));
  db::checkpoint(shared);
}

// The history reads as ever; every write fails with `why` after its own text.
void expect_reads_but_refuses_writes(db::SharedDatabase& shared, std::string_view why) {
  auto chats = db::list_chats(shared);
  ASSERT_TRUE(chats) << chats.error();
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ(chats->front().title, "Guardado");
  auto made = db::create_chat(shared, std::string("Nuevo"), std::nullopt, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "No se pudo crear la conversación: " + std::string(why));
  auto renamed = db::rename_chat(shared, chats->front().id, "Otro");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().find(std::string(why)), std::string::npos) << renamed.error();
}

TEST(StoreOpen, FailuresSayWhatHappenedAndWhatToDo) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<bool(const fs::path& folder)> prepare;  // false: not possible here
    std::string message;                                  // DIR and FILE stand for the paths
  };
  std::vector<std::unique_ptr<SmallDisk>> disks;
  const std::vector<Case> cases = {
      {"not a store",
       [](const fs::path& folder) {
         write_text(folder / "tesmira.db", std::string(4096, 'x'));
         return true;
       },
       "El archivo FILE no es una base de datos de Tesmira. Muévelo a otra carpeta o cámbiale el nombre y "
       "vuelve a abrir Tesmira, que creará una nueva; o pon en su lugar una copia de seguridad."},
      {"damaged schema",
       [](const fs::path& folder) {
         make_store(folder / "tesmira.db");
         std::fstream f(folder / "tesmira.db", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         const std::string garbage(3996, '\xA5');
         f.write(garbage.data(), garbage.size());
         return true;
       },
       "La base de datos FILE está dañada y no se puede abrir. Pon en su lugar una copia de seguridad, o "
       "muévela a otra carpeta y vuelve a abrir Tesmira para empezar con una nueva."},
      {"full disk, no store yet",
       [&](const fs::path& folder) {
         disks.push_back(std::make_unique<SmallDisk>(folder, "size=64k"));
         if (!disks.back()->mounted()) return false;
         disks.back()->fill();
         return true;
       },
       "No queda espacio libre en el disco de la carpeta de datos (DIR). Libera espacio y vuelve a abrir "
       "Tesmira; tus chats no se han tocado."},
      {"read-only folder, no store yet",
       [&](const fs::path& folder) {
         disks.push_back(std::make_unique<SmallDisk>(folder, "size=4m"));
         return disks.back()->mounted() && disks.back()->make_read_only();
       },
       "No se puede escribir en la carpeta de datos (DIR) y aún no hay una base de datos que leer en ella. "
       "Da "
       "permiso de escritura a la carpeta, o abre Tesmira con --data-dir en otra carpeta."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / ("caso" + std::to_string(++n));
    fs::create_directories(folder);
    if (!c.prepare(folder)) {
      std::printf("skipped (needs root to mount a small disk): %s\n", c.name.c_str());
      continue;
    }
    const fs::path file = folder / "tesmira.db";
    auto r = db::init_db(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), replace_all(replace_all(c.message, "FILE", file.native()), "DIR", folder.native()));
  }
}

TEST(StoreOpen, AStoreThatCannotBeWrittenOpensReadOnly) {
  TempDir dir;
  const fs::path folder = dir / "datos";
  SmallDisk disk(folder, "size=4m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  make_store(folder / "tesmira.db");
  ASSERT_TRUE(disk.make_read_only());

  auto opened = db::init_db(folder / "tesmira.db");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(db::is_read_only(*opened));
  db::SharedDatabase shared;
  shared.with([&](db::Database& d) { d = std::move(*opened); });
  expect_reads_but_refuses_writes(shared, db::kReadOnlyStore);
  auto found = db::search_chats(shared, "Guard");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
}

// A store with one chat of many messages, a page of the messages zeroed, the way a
// failing disk leaves one.
void make_damaged_store(const std::filesystem::path& file, bool damage) {
  auto db = db::init_db(file);
  ASSERT_TRUE(db) << db.error();
  db::SharedDatabase shared;
  shared.with([&](db::Database& d) { d = std::move(*db); });
  auto chat = db::create_chat(shared, std::string("Guardado"), std::nullopt, std::nullopt);
  ASSERT_TRUE(chat);
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(db::add_message(shared, chat->id, "user", std::string(500, 'a' + i % 26), std::nullopt));
  db::checkpoint(shared);
  shared.with([](db::Database& d) { d = db::Database(); });
  if (!damage) return;
  ASSERT_TRUE(zero_a_page_of(file, "messages"));
}

TEST(StoreIntegrity, ADamagedStoreIsFoundInTheBackgroundAndStopsTakingWrites) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    TempDir dir;
    make_damaged_store(dir / "tesmira.db", damaged);
    auto opened = db::init_db(dir / "tesmira.db");
    ASSERT_TRUE(opened) << opened.error();
    db::SharedDatabase shared;
    shared.with([&](db::Database& d) { d = std::move(*opened); });

    std::promise<std::string> found;
    auto finding = found.get_future();
    db::IntegrityChecker checker(shared, std::chrono::milliseconds(0),
                                 [&](const std::string& f) { found.set_value(f); });
    if (!damaged) {
      checker.stop();  // joins: the check has run to its end, finding nothing
      EXPECT_EQ(finding.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      EXPECT_TRUE(db::create_chat(shared, std::string("Nuevo"), std::nullopt, std::nullopt));
      continue;
    }
    ASSERT_EQ(finding.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(finding.get().empty());
    // The history still reads; nothing more is written into the damaged file.
    expect_reads_but_refuses_writes(shared, db::kDamagedStore);
  }
}

// The messages' ids that a plain SQLite connection can still read, one rowid at a time:
// what a repair must keep.
std::set<std::string> readable_message_ids(const fs::path& file) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::set<std::string> ids;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT id FROM messages WHERE rowid = ?1", -1, &st, nullptr);
  for (int rowid = 1; rowid <= 400; ++rowid) {
    sqlite3_reset(st);
    sqlite3_bind_int(st, 1, rowid);
    if (sqlite3_step(st) == SQLITE_ROW) ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(raw);
  return ids;
}

TEST(StoreRepair, KeepsEveryReadableRowAndTheDamagedFileAsItWas) {
  TempDir dir;
  const fs::path file = dir / "tesmira.db";
  make_damaged_store(file, true);
  const std::string damaged_bytes = read_text(file);
  const auto readable = readable_message_ids(file);
  ASSERT_GT(readable.size(), 0u);
  ASSERT_LT(readable.size(), 300u);  // the zeroed page held messages

  auto opened = db::init_db(file);
  ASSERT_TRUE(opened) << opened.error();
  db::SharedDatabase shared;
  shared.with([&](db::Database& d) { d = std::move(*opened); });
  db::stop_writes(shared);

  auto repaired = db::repair_store(shared, file);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(repaired->chats.saved, 1);
  EXPECT_EQ(repaired->messages.saved, static_cast<std::int64_t>(readable.size()));
  EXPECT_EQ(repaired->messages.lost, static_cast<std::int64_t>(300 - readable.size()));
  EXPECT_EQ(read_text(repaired->damaged_copy), damaged_bytes);
  EXPECT_EQ(repaired->damaged_copy.parent_path(), file.parent_path());
  EXPECT_EQ(repaired->damaged_copy.filename().string().rfind("tesmira.db.dañada-", 0), 0u);
  const std::string line = db::repair_summary_text(*repaired);
  EXPECT_EQ(line.rfind("Base de datos reparada: se salvaron 1 chat, " + std::to_string(readable.size()) +
                           " mensajes y 0 carpetas; se perdieron " + std::to_string(300 - readable.size()) +
                           " filas que no se podían leer. La copia dañada queda en ",
                       0),
            0u)
      << line;

  // The new store is whole, holds what could be read, in order, and takes writes again.
  auto chats = db::list_chats(shared);
  ASSERT_TRUE(chats) << chats.error();
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].title, "Guardado");
  auto messages = db::get_chat_messages(shared, (*chats)[0].id);
  ASSERT_TRUE(messages) << messages.error();
  std::set<std::string> kept;
  for (const auto& m : *messages) kept.insert(m.id);
  EXPECT_EQ(kept, readable);
  auto verdict = db::check_integrity(shared);
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, std::nullopt);
  auto made = db::create_chat(shared, std::string("Nuevo"), std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(db::add_message(shared, made->id, "user", "hola de nuevo", std::nullopt));
  // The index is built again in the background and the search finds what was kept.
  db::SearchIndexBuilder builder(shared);
  EXPECT_TRUE(builder.wait());
  auto found = db::search_chats(shared, "hola de nuevo");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
  // The damaged file is untouched by the close, too.
  shared.with([](db::Database& d) { d = db::Database(); });
  EXPECT_EQ(read_text(repaired->damaged_copy), damaged_bytes);
}

}  // namespace
}  // namespace tesmira::testing
