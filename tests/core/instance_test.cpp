// One process per data folder: a second start on a folder in use stops at once, with
// the folder's lock held on the folder itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "support/app_process.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OneInstancePerDataFolder, ASecondStartOnAFolderInUseStopsWithTheMessage) {
  TempDir dir;
  const fs::path data = dir / "datos";
  AppProcess first(data);
  const auto files = names_in(data);
  fs::create_directories(dir / "otra");
  struct Case {
    std::string how;
    fs::path written;
  };
  const std::vector<Case> cases = {{"the same path", data},
                                   {"another spelling", dir / "otra" / ".." / "datos"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const RunResult second = run_binary({"--serve", "--port", "0", "--data-dir", c.written.native()});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err,
              "Tesmira ya está abierta con esta carpeta de datos: " + fs::canonical(data).native() + "\n");
    EXPECT_EQ(second.out, "");
  }
  EXPECT_EQ(names_in(data), files) << "the lock is on the folder: no file of its own";
  EXPECT_EQ(first.invoke("list_chats").status, 200);

  // Another folder is another instance.
  AppProcess other(dir / "otros datos");
  EXPECT_EQ(other.invoke("list_chats").status, 200);
}

TEST(OneInstancePerDataFolder, TheLockGoesWithItsProcessHoweverItEnds) {
  TempDir dir;
  const fs::path data = dir / "datos";
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    auto first = std::make_unique<AppProcess>(data);
    ASSERT_EQ(first->invoke("create_chat", Json::object()).status, 200);
    first->stop(sig);
    first.reset();
    AppProcess next(data);
    EXPECT_EQ(next.invoke("list_chats").status, 200);
  }
}

// What a person does to back up their chats: copy tesmira.db alone after a quit.
TEST(CleanQuit, LeavesTheStoreSelfContained) {
  TempDir dir;
  {
    AppProcess app(dir / "datos");
    for (int i = 0; i < 30; ++i)
      ASSERT_EQ(app.invoke("create_chat", Json{{"title", "Chat " + std::to_string(i)}}).status, 200);
    ASSERT_EQ(app.stop(SIGTERM), std::make_optional(0));
  }
  std::error_code ec;
  EXPECT_EQ(fs::file_size(dir / "datos" / "tesmira.db-wal", ec), 0u) << "the journal still holds rows";
  fs::create_directories(dir / "copia");
  fs::copy_file(dir / "datos" / "tesmira.db", dir / "copia" / "tesmira.db");
  AppProcess copy(dir / "copia");
  EXPECT_EQ(copy.invoke("list_chats").body.size(), 30u);
}

}  // namespace
}  // namespace tesmira::testing
