// The data directory and the app's files in it are the user's alone, whatever the umask;
// the models folder keeps the umask, since people share and browse it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/app_process.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

const char* const kAppFiles[] = {"settings.json", "tesmira.db", "tesmira.db-wal", "tesmira.db-shm"};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Starts the app on `home` (with --data-dir when `given`), writes a chat so the database
// has its -wal and -shm companions, optionally the settings, and checks the modes of the
// app's files in `data` while the app still runs.
void run_and_check(const fs::path& home, const fs::path& data, bool given, bool write_settings) {
  AppProcess::Options o;
  if (given) o.data_dir = data;
  o.env = {{"HOME", home.native()}, {"XDG_DATA_HOME", ""}};
  AppProcess app(o);
  ASSERT_EQ(app.invoke("create_chat", Json{{"title", "privado"}}).status, 200);
  if (write_settings) {
    ASSERT_EQ(app.invoke("update_settings", Json{{"newSettings", {{"systemPrompt", "x"}}}}).status, 200);
  }
  for (const char* name : kAppFiles) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(data / name));
    EXPECT_EQ(mode_of(data / name), 0600u);
  }
}

// What an earlier version left: the app's files readable by everyone (no settings write
// follows, so settings.json is tightened rather than replaced).
void leave_files_readable(const fs::path& dir) {
  fs::create_directories(dir);
  for (const char* name : kAppFiles) {
    if (!fs::exists(dir / name)) write_text(dir / name, name == std::string("settings.json") ? "{}" : "");
    fs::permissions(dir / name, fs::perms(0644));
  }
}

TEST(PrivateData, FreshHomeUnderUmask022) {
  UmaskScope umask(022);
  TempDir home;
  const fs::path data = home / ".local/share/com.tesmira.app";
  run_and_check(home.path(), data, false, true);
  for (const fs::path& p : {home / ".local", home / ".local/share", data}) {
    SCOPED_TRACE(p.native());
    EXPECT_EQ(mode_of(p), 0700u);
  }
  EXPECT_EQ(mode_of(home / "Modelos"), 0755u);
}

TEST(PrivateData, WideModesLeftByAnEarlierVersionAreTightened) {
  UmaskScope umask(022);
  TempDir home;
  const fs::path data = home / ".local/share/com.tesmira.app";
  leave_files_readable(data);
  fs::permissions(home / ".local", fs::perms(0755));
  fs::permissions(data, fs::perms(0755));
  run_and_check(home.path(), data, false, false);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(home / ".local"), 0755u);  // not the app's to change
}

TEST(PrivateData, AGivenFolderKeepsItsModeButNotItsFiles) {
  UmaskScope umask(022);
  TempDir home;
  const fs::path given = home / "datos";
  leave_files_readable(given);
  fs::permissions(given, fs::perms(0750));
  run_and_check(home.path(), given, true, false);
  EXPECT_EQ(mode_of(given), 0750u);

  const fs::path fresh = home / "nuevo" / "datos";
  run_and_check(home.path(), fresh, true, true);
  EXPECT_EQ(mode_of(home / "nuevo"), 0700u);
  EXPECT_EQ(mode_of(fresh), 0700u);
}

}  // namespace
}  // namespace tesmira::testing
