/*
 * Overwrites one leaf page of a given table in an SQLite file with zeros, locating it through a
 * read-only query that is closed before the file is written.
 */
#include "support/damage.h"

#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <vector>

namespace tesmira::testing {

bool zero_a_page_of(const std::filesystem::path& file, const std::string& table) {
  std::vector<std::int64_t> pages;
  std::int64_t page_size = 4096;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        raw, "SELECT pageno, pgsize FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno", -1,
        &st, nullptr);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      pages.push_back(sqlite3_column_int64(st, 0));
      page_size = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(raw);
  if (pages.empty()) return false;
  // With three leaf pages this is min(5, 2) = 2, the last one.
  const std::int64_t page = pages[std::min<std::size_t>(5, pages.size() - 1)];
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so page 3 of 4096 bytes starts at offset 8192. Opening with both
  // in and out keeps the other bytes.
  f.seekp(static_cast<std::streamoff>((page - 1) * page_size));
  const std::string zeros(static_cast<std::size_t>(page_size), '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  return static_cast<bool>(f);
}

}  // namespace tesmira::testing
