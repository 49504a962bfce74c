// A store damaged on disk (one page zeroed, as a failing disk leaves it): the app starts
// and draws its history, then its background check finds the damage, tells the page, and
// every later write answers that the store is damaged instead of writing into it, until
// "Reparar" puts a new store with what could be read in its place.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/app_process.h"
#include "support/damage.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

TEST(DamagedStore, IsFoundAfterStartTakesNoMoreWritesAndIsRepairedWhileTheAppRuns) {
  TempDir dir;
  const fs::path data = dir / "datos";
  std::string chat_id;
  {
    AppProcess app(data);
    auto chat = app.invoke("create_chat", Json{{"title", "Guardado"}});
    ASSERT_EQ(chat.status, 200);
    chat_id = chat.body["id"].get<std::string>();
    // Enough messages that the file has pages of them alone.
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(
          app.invoke("add_message", Json{{"chatId", chat.body["id"]},
                                         {"role", "user"},
                                         {"content", std::string(600, static_cast<char>('a' + i % 26))}})
              .status,
          200);
    ASSERT_EQ(app.stop(SIGTERM), std::make_optional(0));
  }
  const fs::path file = data / "tesmira.db";
  ASSERT_TRUE(zero_a_page_of(file, "messages"));
  const std::string damaged_bytes = read_text(file);

  AppProcess app(data);
  auto listed = app.invoke("list_chats");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body.size(), 1u);
  auto damaged = app.wait_event([](const ReceivedEvent& e) { return e.name == "store-damaged"; },
                                std::chrono::seconds(60));
  ASSERT_TRUE(damaged);
  const std::string message = damaged->data["message"].get<std::string>();
  EXPECT_EQ(message,
            "La base de datos de Tesmira está dañada. Ha dejado de guardar cambios para no dañarse más; tu "
            "historial se puede seguir leyendo.");
  // A page opened later asks for it.
  EXPECT_EQ(app.invoke("get_store_damage").body, message);

  auto made = app.invoke("create_chat", Json{{"title", "Nuevo"}});
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(
      made.body,
      "No se pudo crear la conversación: la base de datos está dañada y ha dejado de guardar cambios para "
      "no dañarse más; el historial se puede seguir leyendo");
  EXPECT_EQ(app.invoke("list_chats").body.size(), 1u);

  // "Reparar": the readable rows go to a new store that takes the old one's place while the
  // app runs; the damaged file lies beside it as it was.
  auto repaired = app.invoke("repair_store");
  ASSERT_EQ(repaired.status, 200) << repaired.raw;
  const std::string line = repaired.body.get<std::string>();
  EXPECT_EQ(line.rfind("Base de datos reparada: se salvaron 1 chat, ", 0), 0u) << line;
  EXPECT_NE(line.find("filas que no se podían leer"), std::string::npos) << line;
  EXPECT_EQ(app.invoke("get_store_damage").body, Json(nullptr));
  auto kept = app.invoke("get_chat_messages", Json{{"chatId", chat_id}});
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_GT(kept.body.size(), 100u);
  auto again = app.invoke("create_chat", Json{{"title", "Nuevo"}});
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(app.invoke("list_chats").body.size(), 2u);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tesmira.db.dañada-", 0) == 0 && !name.ends_with("-wal") && !name.ends_with("-shm"))
      aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), damaged_bytes);
  // A second repair has nothing to do.
  auto twice = app.invoke("repair_store");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "La base de datos no está dañada: no hay nada que reparar.");
  // After a restart the repaired store is the one opened, sound.
  ASSERT_EQ(app.stop(SIGTERM), std::make_optional(0));
  AppProcess next(data);
  EXPECT_EQ(next.invoke("list_chats").body.size(), 2u);
}

}  // namespace
}  // namespace tesmira::testing
