// A download under SIGKILL: the app is killed at random offsets of one transfer, started
// again each time, and the download resumed from what list_partial_downloads reports,
// until it completes. The partial file must always be a prefix of the served file, the
// finished file must be byte-identical, and no .gguf may appear under its final name
// before it is whole (the models folder is watched throughout).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/fd.h"
#include "common/sha256.h"
#include "soak/soak.h"
#include "support/download_server.h"

namespace tesmira::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kSize = 3'000'000;
const std::string kFilePath = "/cdn/m.gguf";

// Watches a folder from the start of the soak to its end: every .gguf that appears or
// changes there must be the one expected, already at its full size.
class FinalNameWatch {
 public:
  FinalNameWatch(const fs::path& folder, std::string final_name, std::uint64_t full_size)
      : folder_(folder), final_name_(std::move(final_name)), full_size_(full_size) {
    fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd_ && inotify_add_watch(fd_.get(), folder.c_str(),
                                 IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE) >= 0)
      thread_ = std::thread([this] { run(); });
    else
      problems_.push_back("inotify: " + std::string(strerror(errno)));
  }
  ~FinalNameWatch() { stop(); }
  std::vector<std::string> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    fd_.reset();
    std::lock_guard lock(mutex_);
    return problems_;
  }
  std::size_t sightings() const { return sightings_; }

 private:
  void run() {
    alignas(inotify_event) char buf[8192];
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len ? e->name : "";
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".gguf") != 0) continue;
        std::lock_guard lock(mutex_);
        if (name != final_name_) {
          problems_.push_back("unexpected model file " + name);
          continue;
        }
        ++sightings_;
        struct stat st {};
        if (::stat((folder_ / name).c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) != full_size_)
          problems_.push_back(name + " seen with " + std::to_string(st.st_size) + " of " +
                              std::to_string(full_size_) + " bytes (event mask " + std::to_string(e->mask) +
                              ")");
      }
    }
  }
  fs::path folder_;
  std::string final_name_;
  std::uint64_t full_size_;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> problems_;
  std::size_t sightings_ = 0;
};

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

// Whether the file holds exactly the first bytes of `content`.
::testing::AssertionResult is_prefix_of(const fs::path& file, const Content& content) {
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got.size() > content.size()) return ::testing::AssertionFailure() << "longer than the file served";
  for (std::uint64_t off = 0; off < got.size();) {
    const auto piece = content.at(off, static_cast<std::size_t>(got.size() - off));
    if (std::string_view(got).substr(off, piece.size()) != piece)
      return ::testing::AssertionFailure()
             << "differs from the served bytes within [" << off << ", " << off + piece.size() << ")";
    off += piece.size();
  }
  return ::testing::AssertionSuccess();
}

std::string file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Sha256 h;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    h.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  return h.hex_digest();
}

struct Source {
  std::string name;
  bool hub;  // a resolve URL with checksum, size and validator, as Hugging Face serves
};

// `kills` kills at random offsets on the wire, then one once the whole body is sent
// (during the last write, the hash or the rename), then a start that resumes to the end.
void soak_download(const Source& source, std::mt19937_64& rng, int kills) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path models = dir / "models";
  const fs::path part = models / "m.gguf.part";
  const fs::path final_file = models / "m.gguf";
  fs::create_directories(models);

  // Slow enough to be killed mid-way.
  DownloadServer server;
  const auto content = pattern_content(kSize, 77);
  const std::string sha = content_sha256(*content);
  const Faults slow{.trickle_bytes = 16 * 1024, .trickle_interval = 10ms};
  std::string url = server.url(kFilePath);
  if (source.hub) {
    Faults f = slow;
    f.etag = "\"v1\"";
    server.serve_hub("/org/m/resolve/main/m.gguf", kFilePath, content, f);
    url = server.url("/org/m/resolve/main/m.gguf");
  } else {
    server.serve(kFilePath, content, slow);
  }
  write_catalog_override(data, {CatalogFixture{"m", "Modelo m", "m.gguf", url, kSize, 1.0, "Q4_K_M"}});
  FinalNameWatch watch(models, "m.gguf", kSize);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> killed_at;  // bytes sent, bytes in the file

  for (int k = 0; k <= kills; ++k) {
    const bool at_end = k == kills;
    SCOPED_TRACE("kill " + std::to_string(k + 1) + (at_end ? " (end of the body)" : ""));
    AppProcess app(soak::without_events(data));
    const std::uint64_t have = size_or_zero(part);
    if (k == 0) {
      Json s = app.invoke("get_settings").body;
      s["modelsDir"] = models.native();
      ASSERT_EQ(app.invoke("update_settings", Json{{"newSettings", s}}).status, 200);
      ASSERT_EQ(app.invoke("start_download", Json{{"modelId", "m"}}).status, 200);
    } else {
      // What the page does at start: the unfinished download, as the folder holds it.
      auto partials = app.invoke("list_partial_downloads");
      ASSERT_EQ(partials.status, 200) << partials.raw;
      ASSERT_EQ(partials.body.size(), 1u) << partials.raw;
      EXPECT_EQ(partials.body[0]["modelId"], "m");
      EXPECT_EQ(partials.body[0]["status"], "paused");
      EXPECT_EQ(partials.body[0]["downloadedBytes"], have);
      EXPECT_EQ(partials.body[0]["totalBytes"], kSize);
      ASSERT_EQ(app.invoke("resume_download", Json{{"modelId", "m"}}).status, 200);
    }
    // The next offset on the wire: past what the file holds and past the last kill, spread
    // so that the kills left fit before the end.
    const std::uint64_t base = std::max(have, server.sent_to(kFilePath));
    const std::uint64_t limit = kSize * 97 / 100;
    const std::uint64_t room = base < limit ? limit - base : 0;
    const std::uint64_t target = at_end
                                     ? kSize
                                     : base + 1 +
                                           std::uniform_int_distribution<std::uint64_t>(
                                               0, 2 * room / static_cast<std::uint64_t>(kills - k + 1))(rng);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server.sent_to(kFilePath) < target && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    const std::uint64_t wire = server.sent_to(kFilePath);
    ASSERT_GE(wire, target) << "the transfer did not come that far";
    soak::kill_hard(app);
    killed_at.push_back({wire, size_or_zero(part)});
    if (at_end && fs::exists(final_file)) {
      // The kill came after the rename: the file is whole (the watch saw it arrive).
      EXPECT_FALSE(fs::exists(part));
      break;
    }
    ASSERT_TRUE(fs::exists(part)) << "the partial file is gone after the kill";
    EXPECT_TRUE(is_prefix_of(part, *content)) << "after the kill at " << wire << " bytes";
    EXPECT_FALSE(fs::exists(final_file));
    if (::testing::Test::HasFatalFailure()) return;
  }

  // The last start resumes to the end, unless the end kill came after the rename.
  AppProcess app(data);
  auto partials = app.invoke("list_partial_downloads");
  ASSERT_EQ(partials.status, 200) << partials.raw;
  if (!fs::exists(final_file)) {
    ASSERT_EQ(partials.body.size(), 1u) << partials.raw;
    ASSERT_EQ(app.invoke("resume_download", Json{{"modelId", "m"}}).status, 200);
    auto end = app.wait_event(
        [](const ReceivedEvent& e) {
          return e.name == "download-progress" && e.data["status"] != "downloading";
        },
        120s);
    ASSERT_TRUE(end.has_value()) << "the resumed download did not end";
    EXPECT_EQ(end->data["status"], "completed") << to_compact(end->data);
  }
  EXPECT_EQ(file_sha256(final_file), sha);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(app.invoke("list_partial_downloads").body, Json::array());
  auto local = app.invoke("list_local_models");
  ASSERT_EQ(local.body.size(), 1u) << local.raw;
  EXPECT_EQ(local.body[0]["modelId"], "m");
  const auto problems = watch.stop();
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_GE(watch.sightings(), 1u) << "the watch never saw the finished file arrive";

  std::string offsets;
  for (auto [wire, file] : killed_at)
    offsets +=
        (offsets.empty() ? "" : ", ") + std::to_string(wire) + " (" + std::to_string(file) + " in the file)";
  std::cout << "[soak] downloads, " << source.name << ": " << killed_at.size() << " kills at bytes sent "
            << offsets << " of " << kSize << "; resumed to an identical file; "
            << soak::seconds_since(started) << " s" << std::endl;
}

TEST(DownloadsSoak, KilledAtRandomOffsetsTheDownloadResumesToAnIdenticalFile) {
  auto rng = soak::generator("downloads");
  const int kills = soak::rounds(3, 10);
  for (const Source& source :
       {Source{"hub with checksum and validator", true}, Source{"plain file", false}}) {
    SCOPED_TRACE(source.name + ", seed " + std::to_string(soak::seed()));
    soak_download(source, rng, kills);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tesmira::testing
