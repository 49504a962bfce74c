// settings.json under SIGKILL: the app is killed during a loop of update_settings; the
// file must then parse and hold either the last record the app answered or the one it
// was writing, and the app must start again with that record.
#include <gtest/gtest.h>

#include "soak/soak.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;

TEST(SettingsSoak, AKillDuringUpdatesLeavesTheOldOrTheNewRecord) {
  auto rng = soak::generator("settings");
  const int rounds = soak::rounds(3, 20);
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path file = data / "settings.json";
  const auto started = std::chrono::steady_clock::now();
  std::size_t updates = 0, kills_in_flight = 0;

  Json answered;  // the record the app last answered as stored
  {
    AppProcess app(soak::without_events(data));
    Json s = app.invoke("get_settings").body;
    s["modelsDir"] = (dir / "models").native();  // not the user's own ~/Modelos
    auto r = app.invoke("update_settings", Json{{"newSettings", s}});
    ASSERT_EQ(r.status, 200) << r.raw;
    answered = r.body;
  }

  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(soak::seed()));
    AppProcess app(soak::without_events(data));
    ASSERT_EQ(app.invoke("get_settings").body, answered) << "the app did not start from the file's record";

    std::optional<Json> in_flight;
    std::mutex mutex;
    std::thread writer([&, seed = rng()] {
      std::mt19937_64 local(seed);
      for (int i = 1;; ++i) {
        Json next = answered;
        // Texts of very different lengths, so that the kill finds writes of every size.
        const auto filler = std::uniform_int_distribution<std::size_t>(0, 40'000)(local);
        next["systemPrompt"] = "Ronda " + std::to_string(round) + ", escritura " + std::to_string(i) +
                               ": sé breve. " + std::string(filler, 'x');
        next["temperature"] = 0.25 * static_cast<double>(i % 9);  // exact in a 32-bit float
        next["autoUnloadMinutes"] = i % 61;
        {
          std::lock_guard lock(mutex);
          in_flight = next;
        }
        auto r = app.invoke("update_settings", Json{{"newSettings", next}});
        std::lock_guard lock(mutex);
        if (r.status == 0) return;  // killed
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.body, next);
        answered = r.body;
        in_flight.reset();
        ++updates;
      }
    });
    std::this_thread::sleep_for(soak::uniform_ms(rng, 5, 600));
    soak::kill_hard(app);
    writer.join();

    const std::string text = read_text(file);
    const Json stored = Json::parse(text, nullptr, false);
    ASSERT_FALSE(stored.is_discarded()) << "settings.json does not parse after the kill:\n"
                                        << text.substr(0, 400);
    if (stored == answered) continue;
    ASSERT_TRUE(in_flight.has_value() && stored == *in_flight)
        << "settings.json holds neither the answered record nor the one being written:\n"
        << text.substr(0, 400);
    // The write the app had not answered yet is the record from now on.
    answered = stored;
    ++kills_in_flight;
  }
  AppProcess app(soak::without_events(data));
  EXPECT_EQ(app.invoke("get_settings").body, answered);

  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().native().rfind("settings.json.", 0) == 0) ++leftovers;
  std::cout << "[soak] settings: " << rounds << " kills, " << updates << " answered updates, "
            << kills_in_flight << " rounds ended holding the unanswered record, " << leftovers
            << " temporary files left; " << soak::seconds_since(started) << " s" << std::endl;
}

}  // namespace
}  // namespace tesmira::testing
