// Downloads held to the hub's checksum, and resumes that never splice two versions.
#include <sys/xattr.h>

#include "common/sha256.h"
#include "common/trouble.h"
#include "fixture.h"

namespace tesmira::testing {
namespace {

constexpr std::size_t kSize = 300'000;
const std::string kMismatch = sentence(Trouble::ChecksumMismatch);
constexpr const char* kSizeMismatch =
    "El archivo descargado no tiene el tamaño anunciado por el servidor; se descartó.";
constexpr const char* kAttribute = "user.tesmira.download";

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

bool has_attribute(const fs::path& p) { return ::getxattr(p.c_str(), kAttribute, nullptr, 0) >= 0; }

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Integrity : public DownloadsTest {
 protected:
  // "m" behind a hub: the catalog URL answers 302 with the file's checksum.
  void hub_model(const std::string& bytes, Faults file_faults = {},
                 std::optional<std::string> linked = std::nullopt) {
    source_ = bytes;
    server_.serve_hub("/resolve/m.gguf", "/files/m.gguf", bytes_content(bytes), file_faults,
                      std::move(linked));
    catalog({CatalogFixture{"m", "M", "m.gguf", server_.url("/resolve/m.gguf"), bytes.size()}});
  }
  // The catalog pointing straight at the file server, where no checksum is announced.
  void direct_url() {
    catalog({CatalogFixture{"m", "M", "m.gguf", server_.url("/files/m.gguf"), source_.size()}});
  }

  // Starts "m", pauses it once some bytes are in F.part, and answers the kept size.
  std::uint64_t start_and_pause() {
    EXPECT_TRUE(manager_->start_download("m").ok());
    EXPECT_TRUE(sink_.wait_for("m", [](const Json& e) {
      return e["status"] == "downloading" && e["downloadedBytes"].get<std::uint64_t>() > 0;
    }));
    EXPECT_TRUE(manager_->pause_download("m").ok());
    const auto last = sink_.wait_final("m");
    EXPECT_TRUE(manager_->wait_idle(10s));
    EXPECT_EQ(last.value_or(Json())["status"], "paused");
    sink_.clear();
    return last.value_or(Json())["downloadedBytes"].get<std::uint64_t>();
  }

  void expect_only_final_file() {
    EXPECT_EQ(folder_names(models_dir_), std::vector<std::string>{"m.gguf"});
    EXPECT_TRUE(read_text(final_path()) == source_) << "the final file differs from the source";
    EXPECT_FALSE(has_attribute(final_path()));
  }

  // About 1.5 s for the whole file: a pause sent on the first progress report (after
  // 0.22 s) lands mid-body even on a busy machine.
  Faults slow() { return Faults{.trickle_bytes = 2'000, .trickle_interval = 10ms, .etag = "\"v1\""}; }
};

TEST_F(Integrity, TheHubsChecksumDecides) {
  const std::string source = gguf_bytes(kSize, 40);
  const std::string sha = sha256_hex(source);
  const std::string other = sha256_hex("otro");
  struct Case {
    std::string name;
    std::optional<std::string> linked;  // X-Linked-Etag; nullopt: the true one
    Faults faults;
    std::optional<std::string> error;
    std::string linked_size{};  // X-Linked-Size when not the true one
  };
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"correct checksum", std::nullopt, {}, std::nullopt},
      {"weak prefix, upper case", "W/" + in_quotes(upper), {}, std::nullopt},
      {"unquoted", sha, {}, std::nullopt},
      {"one byte flipped on the way", std::nullopt, Faults{.corrupt_at = 150'001}, kMismatch},
      {"the first byte flipped", std::nullopt, Faults{.corrupt_at = 4}, kMismatch},
      {"wrong checksum", in_quotes(other), {}, kMismatch},
      // Not 64 hexadecimal digits: no checksum, so the flipped byte goes unseen, as before.
      {"malformed checksum counts as absent", in_quotes(sha.substr(1)), Faults{.corrupt_at = 1000},
       std::nullopt},
      {"no checksum", "", {}, std::nullopt},
      {"announced size smaller than the body", std::nullopt, {}, kSizeMismatch, std::to_string(kSize - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    sink_.clear();
    hub_model(source, c.faults, c.linked);
    if (!c.linked_size.empty()) {
      Faults hub{.redirect_to = "/files/m.gguf", .linked_etag = in_quotes(sha), .linked_size = c.linked_size};
      server_.serve("/resolve/m.gguf", bytes_content(source), hub);
    }
    const Json last = run_to_end();
    if (!c.error) {
      EXPECT_EQ(last, progress("m", "m.gguf", "completed", kSize, kSize, 0));
      if (!c.faults.corrupt_at) {
        expect_only_final_file();
      }
      continue;
    }
    EXPECT_EQ(last["status"], "error");
    EXPECT_EQ(last["errorMessage"], *c.error);
    EXPECT_EQ(last["downloadedBytes"], 0);
    EXPECT_EQ(folder_names(models_dir_), std::vector<std::string>{})
        << "nothing is left in the models folder";
  }
}

TEST_F(Integrity, ABodyShorterThanTheAnnouncedSizeIsKeptForAResume) {
  const std::string source = gguf_bytes(kSize, 41);
  hub_model(source);
  // A proxy's truncated 200: a body that ends early with a matching Content-Length.
  server_.serve("/files/m.gguf", bytes_content(source.substr(0, 200'000)));
  server_.serve("/resolve/m.gguf", bytes_content(source),
                Faults{.redirect_to = "/files/m.gguf",
                       .linked_etag = in_quotes(sha256_hex(source)),
                       .linked_size = std::to_string(kSize)});
  const Json failed = run_to_end();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["errorMessage"], sentence(Trouble::DownloadDropped));
  EXPECT_EQ(fs::file_size(part_path()), 200'000u);
  // The whole file is back: the resume fetches the rest and checks the whole.
  server_.serve("/files/m.gguf", bytes_content(source));
  EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "completed", kSize, kSize, 0));
  EXPECT_EQ(server_.requests().back().header("range"), "bytes=200000-");
  expect_only_final_file();
}

// What the partial file was fetched under survives a restart of the application, kept
// as an extended attribute or, without them, in a side file.
TEST_F(Integrity, PauseRestartResumeStillVerifies) {
  const std::string source = gguf_bytes(kSize, 42);
  struct Case {
    std::string name;
    bool xattrs;
    bool corrupt_after_pause;
  };
  const std::vector<Case> cases = {
      {"attribute, clean resume", true, false},
      {"attribute, byte flipped after the pause", true, true},
      {"side file, clean resume", false, false},
      {"side file, byte flipped after the pause", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    sink_.clear();
    manager_ = make_manager(60s, c.xattrs);
    hub_model(source, slow());
    const std::uint64_t kept = start_and_pause();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, kSize);
    const fs::path side = models_dir_ / "m.gguf.part.meta";
    EXPECT_EQ(fs::exists(side), !c.xattrs);
    if (c.xattrs) {
      EXPECT_TRUE(has_attribute(part_path()));
    }

    // A new process; the resume reaches the file server directly, which announces
    // nothing: only what was kept can tell a bad byte.
    manager_ = make_manager(60s, c.xattrs);
    direct_url();
    Faults resume{.etag = "\"v1\""};
    if (c.corrupt_after_pause) resume.corrupt_at = kSize - 10;
    server_.set_faults("/files/m.gguf", resume);
    const Json last = run_to_end();
    const auto req = server_.requests().back();
    EXPECT_EQ(req.header("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(req.header("if-range"), "\"v1\"");
    if (c.corrupt_after_pause) {
      EXPECT_EQ(last, progress("m", "m.gguf", "error", 0, kSize, std::nullopt, kMismatch));
      EXPECT_EQ(folder_names(models_dir_), std::vector<std::string>{});
    } else {
      EXPECT_EQ(last, progress("m", "m.gguf", "completed", kSize, kSize, 0));
      expect_only_final_file();
    }
  }
}

// A file replaced on the server between a pause and the resume ends as the new file,
// whole: never the old head with the new tail.
TEST_F(Integrity, FileReplacedBetweenPauseAndResume) {
  const std::string old_file = gguf_bytes(kSize, 43);
  const std::string new_file = gguf_bytes(kSize + 5'000, 44);
  struct Case {
    std::string name;
    bool hub;                             // the hub announces the new checksum
    Faults old_faults;                    // validators of the first version
    Faults new_faults;                    // of the second
    std::optional<std::string> if_range;  // what the resume sends
    std::size_t resume_requests;          // file requests of the resume
  };
  const Faults trickle{.trickle_bytes = 2'000, .trickle_interval = 10ms};
  auto with = [&](Faults f, std::string etag, std::string modified) {
    f.etag = std::move(etag);
    f.last_modified = std::move(modified);
    return f;
  };
  const std::vector<Case> cases = {
      // The hub's new checksum differs from the kept one: a 200 (If-Range) is taken as
      // the new file; a ranged answer is left unread and the file fetched from zero.
      {"hub announces another checksum", true, with(trickle, "\"v1\"", ""), Faults{.etag = "\"v2\""},
       "\"v1\"", 1},
      {"hub, file server without validators", true, trickle, {}, std::nullopt, 2},
      // No hub: If-Range makes the server send the new file whole.
      {"strong ETag", false, with(trickle, "\"v1\"", ""), Faults{.etag = "\"v2\""}, "\"v1\"", 1},
      {"Last-Modified only", false, with(trickle, "", "Mon, 21 Dec 2026 05:00:00 GMT"),
       Faults{.last_modified = "Mon, 21 Dec 2026 06:00:00 GMT"}, "Mon, 21 Dec 2026 05:00:00 GMT", 1},
      {"weak ETag is never used, Last-Modified is", false,
       with(trickle, "W/\"v1\"", "Mon, 21 Dec 2026 05:00:00 GMT"),
       Faults{.etag = "W/\"v2\"", .last_modified = "Mon, 21 Dec 2026 06:00:00 GMT"},
       "Mon, 21 Dec 2026 05:00:00 GMT", 1},
      // A cache that ignores If-Range still names the new version in its 206: refetched.
      {"If-Range ignored, new ETag on the 206", false, with(trickle, "\"v1\"", ""),
       Faults{.etag = "\"v2\"", .ignore_if_range = true}, "\"v1\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    sink_.clear();
    manager_ = make_manager();
    if (c.hub) {
      hub_model(old_file, c.old_faults);
    } else {
      source_ = old_file;
      server_.serve("/files/m.gguf", bytes_content(old_file), c.old_faults);
      direct_url();
    }
    const std::uint64_t kept = start_and_pause();
    ASSERT_LT(kept, kSize);

    source_ = new_file;
    if (c.hub)
      server_.serve_hub("/resolve/m.gguf", "/files/m.gguf", bytes_content(new_file), c.new_faults);
    else
      server_.serve("/files/m.gguf", bytes_content(new_file), c.new_faults);
    const std::size_t before = server_.request_count();
    const Json last = run_to_end();
    EXPECT_EQ(last, progress("m", "m.gguf", "completed", new_file.size(), new_file.size(), 0));
    expect_only_final_file();

    std::vector<RecordedRequest> file_requests;
    const auto all = server_.requests();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i].target == "/files/m.gguf") file_requests.push_back(all[i]);
    ASSERT_EQ(file_requests.size(), c.resume_requests);
    EXPECT_EQ(file_requests.front().header("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(file_requests.front().header("if-range"), c.if_range);
    if (c.resume_requests > 1) {
      EXPECT_EQ(file_requests.back().header("range"), std::nullopt) << "the refetch starts from zero";
    }
  }
}

// A complete partial file whose rename never happened (the 416 path) is checked too.
TEST_F(Integrity, CompletePartialFileIsVerifiedBeforeItsRename) {
  const std::string source = gguf_bytes(kSize, 45);
  std::string flipped = source;
  flipped[200'000] ^= 0x01;
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "intact" : "a byte flipped");
    fs::remove_all(models_dir_);
    fs::create_directories(models_dir_);
    sink_.clear();
    hub_model(source);
    write_text(part_path(), good ? source : flipped);
    const Json last = run_to_end();
    EXPECT_EQ(server_.requests().back().header("range"), "bytes=300000-");
    if (good) {
      EXPECT_EQ(last, progress("m", "m.gguf", "completed", kSize, kSize, 0));
      expect_only_final_file();
    } else {
      EXPECT_EQ(last, progress("m", "m.gguf", "error", 0, kSize, std::nullopt, kMismatch));
      EXPECT_EQ(folder_names(models_dir_), std::vector<std::string>{});
    }
  }
}

// What is kept with a partial file goes wherever the partial file goes.
TEST_F(Integrity, SideFileFollowsThePartialFile) {
  manager_ = make_manager(60s, false);
  const std::string source = gguf_bytes(kSize, 46);
  const fs::path side = models_dir_ / "m.gguf.part.meta";
  struct Case {
    std::string name;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"cancel without a transfer", [&] { ASSERT_TRUE(manager_->cancel_download("m").ok()); }},
      {"delete the model", [&] { ASSERT_TRUE(manager_->delete_local_model("m", {}).ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    sink_.clear();
    hub_model(source, slow());
    start_and_pause();
    ASSERT_TRUE(fs::exists(side));
    c.act();
    EXPECT_EQ(folder_names(models_dir_), std::vector<std::string>{});
  }
  // Cancel while running, then a completed download: no side file either way.
  fs::remove_all(models_dir_);
  sink_.clear();
  hub_model(source, slow());
  ASSERT_TRUE(manager_->start_download("m").ok());
  ASSERT_TRUE(
      sink_.wait_for("m", [](const Json& e) { return e["downloadedBytes"].get<std::uint64_t>() > 0; }));
  ASSERT_TRUE(fs::exists(side));
  ASSERT_TRUE(manager_->cancel_download("m").ok());
  EXPECT_EQ(sink_.wait_final("m").value_or(Json())["status"], "cancelled");
  ASSERT_TRUE(manager_->wait_idle(10s));
  EXPECT_EQ(folder_names(models_dir_), std::vector<std::string>{});
  hub_model(source);
  EXPECT_EQ(run_to_end()["status"], "completed");
  expect_only_final_file();
}

}  // namespace
}  // namespace tesmira::testing
