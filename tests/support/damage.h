// Damage done on purpose to a store file, for the tests of what the application does with it.
#pragma once

#include <filesystem>
#include <string>

namespace tesmira::testing {

// Zeroes one leaf page of `table` (the sixth, or the last when it has fewer), found through
// SQLite's page statistics so that the damage hits the table's rows whatever else the file
// holds. False when the file has no such page.
bool zero_a_page_of(const std::filesystem::path& file, const std::string& table);

}  // namespace tesmira::testing
