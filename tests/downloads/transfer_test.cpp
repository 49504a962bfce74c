// Start, the transfer task and its signals, against the loopback download server.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fstream>

#include "common/files.h"
#include "common/text.h"
#include "common/trouble.h"
#include "fixture.h"

namespace tesmira::testing {
namespace {

constexpr std::size_t kSize = 300'000;

std::string body_of(const fs::path& p) { return read_text(p); }

// The system and processor the test runs on, as uname names them.
std::string expected_user_agent() {
  struct utsname u {};
  if (::uname(&u) != 0) return "uname failed";
  const std::string system = std::string_view(u.sysname) == "Darwin" ? "macOS" : u.sysname;
  return "Tesmira/0.1.0 (" + system + "; " + u.machine + ")";
}

class Transfer : public DownloadsTest {};

TEST_F(Transfer, FreshDownloadCompletesUnderTheFinalName) {
  one_model(gguf_bytes(kSize, 1));
  EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "completed", kSize, kSize, 0));
  EXPECT_EQ(body_of(final_path()), source_);
  EXPECT_FALSE(fs::exists(part_path()));

  const auto events = sink_.for_model("m");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), progress("m", "m.gguf", "downloading", 0, kSize));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), expected_user_agent());
  EXPECT_EQ(reqs[0].header("range"), std::nullopt);
  EXPECT_EQ(reqs[0].header("accept-encoding"), std::nullopt);
}

// How the partial file and the server's answer to a range combine.
TEST_F(Transfer, ResumeRules) {
  const std::string source = gguf_bytes(kSize, 2);
  struct Case {
    std::string name;
    std::string partial;  // F.part before the start
    Faults faults;
    std::optional<std::string> range_sent;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"206 appends", source.substr(0, 123'457), {}, "bytes=123457-", 1},
      {"200 to a range restarts from zero", std::string(50'000, 'x'), Faults{.ignore_range = true},
       "bytes=50000-", 1},
      // A 206 that starts elsewhere than the partial file ends: emptied and fetched again.
      {"206 at the wrong offset restarts", std::string(40'000, 'x'), Faults{.range_start = 0}, "bytes=40000-",
       2},
      {"empty partial file sends no range", "", {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    fs::create_directories(models_dir_);
    sink_.clear();
    DownloadServer server;
    server.serve("/m.gguf", bytes_content(source), c.faults);
    catalog({CatalogFixture{"m", "M", "m.gguf", server.url("/m.gguf"), kSize}});
    write_text(part_path(), c.partial);

    EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "completed", kSize, kSize, 0));
    EXPECT_EQ(sink_.for_model("m").front(), progress("m", "m.gguf", "downloading", c.partial.size(), kSize));
    EXPECT_TRUE(body_of(final_path()) == source) << "the final file differs from the source";
    EXPECT_FALSE(fs::exists(part_path()));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].header("range"), c.range_sent);
    if (c.requests > 1) {
      EXPECT_EQ(reqs[1].header("range"), std::nullopt) << "the retry starts from zero";
    }
  }
}

TEST_F(Transfer, ServerThatAlwaysAnswers206AtAWrongOffsetIsAnError) {
  one_model(gguf_bytes(kSize, 3), std::nullopt, Faults{.range_start = 7});
  write_text(part_path(), std::string(1000, 'x'));
  EXPECT_EQ(run_to_end(),
            progress("m", "m.gguf", "error", 0, kSize, std::nullopt, sentence(Trouble::SourceRefused)));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(Transfer, CompletePartialFileAnswered416IsRenamed) {
  const std::string source = gguf_bytes(kSize, 4);
  one_model(source);
  write_text(part_path(), source);
  EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "completed", kSize, kSize, 0));
  EXPECT_EQ(server_.requests().at(0).header("range"), "bytes=300000-");
  EXPECT_EQ(body_of(final_path()), source);
  EXPECT_FALSE(fs::exists(part_path()));
}

TEST_F(Transfer, StatusesThatEndInAnError) {
  const std::string source = gguf_bytes(kSize, 5);
  struct Case {
    std::string name;
    std::string partial;
    int status;
    std::uint64_t size_bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not found", "", 404, kSize, sentence(Trouble::SourceNotFound)},
      {"forbidden", "", 403, kSize, sentence(Trouble::SourceForbidden)},
      {"server error", "", 500, kSize, sentence(Trouble::SourceFailing)},
      {"bad gateway", "", 502, kSize, sentence(Trouble::SourceFailing)},
      {"416 for a short partial file", source.substr(0, 1000), 416, kSize, sentence(Trouble::SourceRefused)},
      {"416 for a partial file that is not GGUF", std::string(kSize, 'x'), 416, kSize,
       sentence(Trouble::SourceRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    sink_.clear();
    one_model(source, c.size_bytes, Faults{.status = c.status});
    if (!c.partial.empty()) write_text(part_path(), c.partial);
    EXPECT_EQ(run_to_end(),
              progress("m", "m.gguf", "error", c.partial.size(), c.size_bytes, std::nullopt, c.message));
    EXPECT_EQ(fs::exists(part_path()), !c.partial.empty()) << "the partial file stays after an error";
    EXPECT_FALSE(fs::exists(final_path()));
  }
}

// Someone who can write into the models folder puts links where the app writes: the
// download ends in an error and the file they name is never touched.
TEST_F(Transfer, LinksInTheModelsFolderAreNeverWrittenThrough) {
  const std::string source = gguf_bytes(kSize, 9);
  const fs::path outside = tmp_ / "outside.txt";
  enum class Put { PartSymlink, PartHardLink, FinalSymlink, SideFileSymlink };
  struct Case {
    std::string name;
    Put put;
    std::string outside_bytes;
    Faults faults;
    bool xattrs;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"partial file a link, ranges honoured", Put::PartSymlink, "22 bytes of user data.", {}, true, false},
      {"partial file a link, ranges ignored", Put::PartSymlink, "22 bytes of user data.",
       Faults{.ignore_range = true}, true, false},
      {"partial file a link to a complete copy (416)", Put::PartSymlink, source, {}, true, false},
      {"partial file a second name of another file",
       Put::PartHardLink,
       "22 bytes of user data.",
       {},
       true,
       false},
      {"final name a link", Put::FinalSymlink, "22 bytes of user data.", {}, true, false},
      {"side file a link", Put::SideFileSymlink, "22 bytes of user data.", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    fs::create_directories(models_dir_);
    sink_.clear();
    manager_ = make_manager(60s, c.xattrs);
    DownloadServer server;
    server.serve("/m.gguf", bytes_content(source), c.faults);
    catalog({CatalogFixture{"m", "M", "m.gguf", server.url("/m.gguf"), kSize}});
    write_text(outside, c.outside_bytes);
    switch (c.put) {
      case Put::PartSymlink: fs::create_symlink(outside, part_path()); break;
      case Put::PartHardLink: fs::create_hard_link(outside, part_path()); break;
      case Put::FinalSymlink: fs::create_symlink(outside, final_path()); break;
      case Put::SideFileSymlink: fs::create_symlink(outside, fs::path(part_path().string() + ".meta")); break;
    }
    const Json last = run_to_end();
    EXPECT_EQ(read_text(outside), c.outside_bytes) << "the linked file changed";
    if (c.completes) {
      EXPECT_EQ(last["status"], "completed") << last.dump();
      EXPECT_EQ(body_of(final_path()), source);
      continue;
    }
    EXPECT_EQ(last["status"], "error") << last.dump();
    const std::string message = last.value("errorMessage", "");
    EXPECT_NE(message.find(std::string(kNotARegularFile)), std::string::npos) << message;
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(final_path())) && body_of(final_path()) == source)
        << "a model was finished through the link";
  }
}

TEST_F(Transfer, DroppedConnectionKeepsThePartialFileAndResumes) {
  one_model(gguf_bytes(2'000'000, 6));
  server_.push_once("/files/m.gguf", Faults{.drop_at = 777'777});
  const Json failed = run_to_end();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["downloadedBytes"], 777'777);
  EXPECT_EQ(failed["totalBytes"], 2'000'000);
  const std::string message = failed["errorMessage"].get<std::string>();
  EXPECT_EQ(message, sentence(Trouble::DownloadDropped));
  EXPECT_EQ(body_of(part_path()), source_.substr(0, 777'777));

  EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "completed", 2'000'000, 2'000'000, 0));
  EXPECT_EQ(server_.requests().at(1).header("range"), "bytes=777777-");
  EXPECT_TRUE(body_of(final_path()) == source_);
}

TEST_F(Transfer, ServerThatClaimsMoreThanItSends) {
  one_model(gguf_bytes(kSize, 26), std::nullopt, Faults{.claimed_length = kSize + 5'000});
  const Json failed = run_to_end();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["downloadedBytes"], kSize);
  EXPECT_EQ(failed["totalBytes"], kSize + 5'000);
  EXPECT_EQ(failed["errorMessage"], sentence(Trouble::DownloadDropped)) << failed;
  EXPECT_TRUE(body_of(part_path()) == source_);
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(Transfer, StalledConnectionEndsAsInterrupted) {
  manager_ = make_manager(1s);
  one_model(gguf_bytes(kSize, 7), std::nullopt, Faults{.stall_at = 100'000});
  const Json failed = run_to_end();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["downloadedBytes"], 100'000);
  EXPECT_EQ(failed["errorMessage"], sentence(Trouble::DownloadDropped)) << failed;
  EXPECT_EQ(body_of(part_path()), source_.substr(0, 100'000));
}

TEST_F(Transfer, SilenceAfterTheHeadIsAnInterruptedConnection) {
  manager_ = make_manager(1s);
  one_model(gguf_bytes(kSize, 8), std::nullopt, Faults{.stall_at = 0});
  const Json failed = run_to_end();
  EXPECT_EQ(failed["errorMessage"], sentence(Trouble::DownloadDropped)) << failed;
  EXPECT_EQ(failed["downloadedBytes"], 0);
}

TEST_F(Transfer, FileThatIsNotGgufIsDeleted) {
  one_model(std::string(kSize, 'z'));
  EXPECT_EQ(run_to_end(),
            progress("m", "m.gguf", "error", 0, kSize, std::nullopt, sentence(Trouble::NotGguf)));
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(Transfer, RedirectChains) {
  const std::string source = gguf_bytes(kSize, 9);
  server_.serve("/files/m.gguf", bytes_content(source));
  struct Case {
    int hops;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {1, std::nullopt},
      {10, std::nullopt},
      {11, sentence(Trouble::DownloadUnreachable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hops);
    fs::remove_all(models_dir_);
    catalog({CatalogFixture{"m", "M", "m.gguf",
                            server_.url(DownloadServer::redirect_path(c.hops, "/files/m.gguf")), kSize}});
    if (c.error) {
      EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "error", 0, kSize, std::nullopt, c.error));
    } else {
      EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "completed", kSize, kSize, 0));
      EXPECT_EQ(server_.requests().back().header("user-agent"), expected_user_agent());
    }
  }
}

TEST_F(Transfer, NoServerListening) {
  int port = 0;
  {
    DownloadServer gone;
    port = gone.port();
  }
  catalog(
      {CatalogFixture{"m", "M", "m.gguf", "http://127.0.0.1:" + std::to_string(port) + "/m.gguf", kSize}});
  write_text(part_path(), "GGUF12");
  const Json failed = run_to_end();
  EXPECT_EQ(failed["downloadedBytes"], 6);
  EXPECT_EQ(failed["errorMessage"], sentence(Trouble::DownloadUnreachable)) << failed;
  EXPECT_EQ(body_of(part_path()), "GGUF12");
}

TEST_F(Transfer, OnlyWebAddressesAreFetched) {
  // The catalog refuses such URLs itself; a redirect is the way left to reach them.
  write_text(tmp_ / "secret.gguf", "GGUF secret");
  one_model(gguf_bytes(kSize, 27), std::nullopt,
            Faults{.redirect_to = "file://" + (tmp_ / "secret.gguf").string()});
  const Json failed = run_to_end();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["errorMessage"], sentence(Trouble::DownloadUnreachable)) << failed;
  EXPECT_FALSE(fs::exists(final_path()));
  EXPECT_FALSE(fs::exists(part_path()));
}

// Sizes the server and the catalog disagree about: the total shown, and a percentage
// that never passes 100.
TEST_F(Transfer, TotalsFromWhatTheServerSays) {
  const std::string source = gguf_bytes(400'000, 10);
  struct Case {
    std::string name;
    std::uint64_t catalog_size;
    std::size_t existing;
    bool content_length;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {"200 with a length", 1'000, 0, true, 400'000},
      {"200 without a length", 123'456, 0, false, 123'456},
      {"206 with a length", 1'000, 100'000, true, 400'000},
      {"206 without a length, catalog larger", 900'000, 100'000, false, 900'000},
      {"206 without a length, partial larger", 50'000, 100'000, false, 100'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    sink_.clear();
    Faults f{.no_content_length = !c.content_length, .trickle_bytes = 2'000, .trickle_interval = 20ms};
    one_model(source, c.catalog_size, f);
    if (c.existing) write_text(part_path(), source.substr(0, c.existing));
    ASSERT_TRUE(manager_->start_download("m").ok());
    auto moving = sink_.wait_for("m", [&](const Json& e) {
      return e["status"] == "downloading" && e["downloadedBytes"].get<std::uint64_t>() > c.existing;
    });
    ASSERT_TRUE(moving.has_value());
    EXPECT_EQ((*moving)["totalBytes"], c.total);
    ASSERT_TRUE(manager_->pause_download("m").ok());
    auto paused = sink_.wait_final("m");
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ((*paused)["status"], "paused");
    EXPECT_EQ((*paused)["totalBytes"], c.total);
    EXPECT_EQ((*paused)["downloadedBytes"], fs::file_size(part_path()));
    for (const auto& e : sink_.for_model("m")) EXPECT_LE(e["progressPercent"].get<double>(), 100.0);
    ASSERT_TRUE(manager_->wait_idle(10s));
  }
}

TEST_F(Transfer, ProgressIsThrottledAndSmoothed) {
  // About 2 s of body in 100 pieces.
  one_model(gguf_bytes(500'000, 11), std::nullopt, Faults{.trickle_bytes = 5'000, .trickle_interval = 20ms});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_to_end()["status"], "completed");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  auto events = sink_.for_model("m");
  ASSERT_GE(events.size(), 3u);
  events.pop_back();  // completed
  EXPECT_EQ(events.front()["speedMbps"], 0.0);
  EXPECT_EQ(events.front()["etaSeconds"], nullptr);
  const std::size_t reports = events.size() - 1;
  // At most one report per 0.22 s; without the throttle there would be one per piece.
  EXPECT_LE(static_cast<double>(reports), elapsed / 0.22 + 1) << reports << " reports in " << elapsed << " s";
  EXPECT_GE(reports, 2u);
  std::uint64_t last = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    SCOPED_TRACE(to_compact(events[i]));
    EXPECT_GE(events[i]["downloadedBytes"].get<std::uint64_t>(), last);
    last = events[i]["downloadedBytes"].get<std::uint64_t>();
    EXPECT_GT(events[i]["speedMbps"].get<double>(), 0.0);
  }
}

TEST_F(Transfer, EtaIsNullOnceTheExpectedSizeIsReached) {
  // The catalog claims 10 000 bytes; far more arrive.
  one_model(gguf_bytes(200'000, 12), 10'000,
            Faults{.no_content_length = true, .trickle_bytes = 4'000, .trickle_interval = 20ms});
  EXPECT_EQ(run_to_end()["status"], "completed");
  auto events = sink_.for_model("m");
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(to_compact(events[i]));
    EXPECT_EQ(events[i]["etaSeconds"], nullptr);
    EXPECT_EQ(events[i]["progressPercent"], 100.0);
  }
}

// Pause and cancel before the response, in the middle of the body and after the end.
TEST_F(Transfer, PauseAndCancelBeforeTheResponse) {
  struct Case {
    std::string name;
    bool cancel;
  };
  for (const auto& c : std::vector<Case>{{"pause", false}, {"cancel", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    sink_.clear();
    one_model(gguf_bytes(kSize, 13), std::nullopt, Faults{.head_delay = 60s});
    write_text(part_path(), source_.substr(0, 1000));
    const std::size_t seen = server_.request_count();
    ASSERT_TRUE(manager_->start_download("m").ok());
    // Wait until the request is at the server, then signal.
    for (int i = 0; i < 2000 && server_.request_count() == seen; ++i) std::this_thread::sleep_for(5ms);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE((c.cancel ? manager_->cancel_download("m") : manager_->pause_download("m")).ok());
    auto last = sink_.wait_final("m");
    ASSERT_TRUE(last.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the signal must not wait for the server";
    if (c.cancel) {
      EXPECT_EQ(*last, progress("m", "m.gguf", "cancelled", 0, kSize));
      EXPECT_FALSE(fs::exists(part_path()));
    } else {
      EXPECT_EQ(*last, progress("m", "m.gguf", "paused", 1000, kSize));
      EXPECT_EQ(fs::file_size(part_path()), 1000u);
      // The transfer has ended: cancelling now removes the partial file itself.
      ASSERT_TRUE(manager_->wait_idle(10s));
      sink_.clear();
      ASSERT_TRUE(manager_->cancel_download("m").ok());
      EXPECT_EQ(sink_.events(), std::vector<Json>{progress("m", "m.gguf", "cancelled", 0, kSize)});
      EXPECT_FALSE(fs::exists(part_path()));
    }
    ASSERT_TRUE(manager_->wait_idle(10s));
  }
}

TEST_F(Transfer, PauseAndCancelMidStream) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    fs::remove_all(models_dir_);
    sink_.clear();
    one_model(gguf_bytes(kSize, 14), std::nullopt, Faults{.trickle_bytes = 1'000, .trickle_interval = 20ms});
    ASSERT_TRUE(manager_->start_download("m").ok());
    ASSERT_TRUE(sink_.wait_for("m", [](const Json& e) {
      return e["status"] == "downloading" && e["downloadedBytes"].get<std::uint64_t>() > 0;
    }));
    EXPECT_TRUE(manager_->is_active("m"));
    ASSERT_TRUE((cancel ? manager_->cancel_download("m") : manager_->pause_download("m")).ok());
    auto last = sink_.wait_final("m");
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(manager_->wait_idle(10s));
    EXPECT_FALSE(manager_->is_active("m"));
    if (cancel) {
      EXPECT_EQ(*last, progress("m", "m.gguf", "cancelled", 0, kSize));
      EXPECT_FALSE(fs::exists(part_path()));
      continue;
    }
    const std::uint64_t kept = (*last)["downloadedBytes"].get<std::uint64_t>();
    EXPECT_EQ(*last, progress("m", "m.gguf", "paused", kept, kSize));
    EXPECT_EQ(body_of(part_path()), source_.substr(0, kept));
    // Resuming continues from the partial file.
    server_.set_faults("/files/m.gguf", {});
    EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "completed", kSize, kSize, 0));
    EXPECT_EQ(server_.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(body_of(final_path()) == source_);
  }
}

TEST_F(Transfer, PauseAndCancelWithNothingRunning) {
  one_model(gguf_bytes(kSize, 15));
  catalog({entry("m", "m.gguf", kSize), entry("other", "other.gguf", 5'000)});
  // Never started: pause says nothing; cancel reports the catalog size.
  EXPECT_TRUE(manager_->pause_download("m").ok());
  EXPECT_TRUE(sink_.events().empty());
  write_text(models_dir_ / "other.gguf.part", "GGUF");
  EXPECT_TRUE(manager_->cancel_download("other").ok());
  EXPECT_EQ(sink_.events(), std::vector<Json>{progress("other", "other.gguf", "cancelled", 0, 5'000)});
  EXPECT_FALSE(fs::exists(models_dir_ / "other.gguf.part"));
  // Not in the catalog: nothing at all.
  sink_.clear();
  EXPECT_TRUE(manager_->cancel_download("nope").ok());
  EXPECT_TRUE(manager_->pause_download("nope").ok());
  EXPECT_TRUE(sink_.events().empty());
  // After the end: pause is a no-op; cancel leaves the finished file alone.
  EXPECT_EQ(run_to_end()["status"], "completed");
  sink_.clear();
  EXPECT_TRUE(manager_->pause_download("m").ok());
  EXPECT_TRUE(manager_->cancel_download("m").ok());
  EXPECT_EQ(sink_.events(), std::vector<Json>{progress("m", "m.gguf", "cancelled", 0, kSize)});
  EXPECT_TRUE(body_of(final_path()) == source_);
}

TEST_F(Transfer, SecondStartWhileActiveStartsNothing) {
  one_model(gguf_bytes(kSize, 16), std::nullopt, Faults{.head_delay = 60s});
  ASSERT_TRUE(manager_->start_download("m").ok());
  ASSERT_TRUE(manager_->start_download("m").ok());
  EXPECT_EQ(sink_.for_model("m").size(), 1u);
  for (int i = 0; i < 200 && server_.request_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.request_count(), 1u);
  ASSERT_TRUE(manager_->cancel_download("m").ok());
  EXPECT_EQ(sink_.wait_final("m").value_or(Json())["status"], "cancelled");
}

TEST_F(Transfer, ExistingFinalFile) {
  const std::string source = gguf_bytes(kSize, 17);
  one_model(source);
  // A valid file is only reported.
  write_text(final_path(), "GGUF-already-here");
  ASSERT_TRUE(manager_->start_download("m").ok());
  EXPECT_EQ(sink_.events(), std::vector<Json>{progress("m", "m.gguf", "completed", 17, 17, 0)});
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(manager_->is_active("m"));
  // One that is not GGUF is fetched again and replaced.
  write_text(final_path(), "broken");
  EXPECT_EQ(run_to_end(), progress("m", "m.gguf", "completed", kSize, kSize, 0));
  EXPECT_TRUE(body_of(final_path()) == source);
}

TEST_F(Transfer, StartRefusals) {
  one_model(gguf_bytes(kSize, 18));
  for (const std::string id : {"nope", "../m", "m/..", "a\\b", "M", ""}) {
    SCOPED_TRACE(id);
    auto s = manager_->start_download(id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No se encontró el modelo '" + id + "' en el catálogo.");
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Transfer, CatalogFileNamesNeverLeaveTheModelsFolder) {
  server_.serve("/evil", bytes_content(gguf_bytes(1000, 19)));
  for (const std::string name : {"../evil.gguf", "sub/evil.gguf", "sub\\evil.gguf", "..", ".", ""}) {
    SCOPED_TRACE(name);
    catalog({CatalogFixture{"evil", "Evil", name, server_.url("/evil"), 1000}});
    EXPECT_FALSE(manager_->start_download("evil").ok());
    (void)manager_->cancel_download("evil");
    EXPECT_TRUE(sink_.events().empty());
  }
  EXPECT_TRUE(manager_->wait_idle(10s));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(tmp_ / "evil.gguf"));
  EXPECT_FALSE(fs::exists(tmp_ / "evil.gguf.part"));
  EXPECT_FALSE(fs::exists(models_dir_ / "sub"));
}

TEST_F(Transfer, ModelsFolderThatCannotBeCreated) {
  one_model(gguf_bytes(kSize, 20));
  write_text(tmp_ / "plain-file", "x");
  const fs::path bad = tmp_ / "plain-file" / "models";
  settings_.with([&](settings::AppSettings& s) { s.models_dir = bad.string(); });
  auto s = manager_->start_download("m");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "No se puede acceder o crear la carpeta de modelos '" + bad.string() + "': Not a directory");
  EXPECT_EQ(server_.request_count(), 0u);
}

std::string space_message(std::uint64_t needed, double available_gb, const fs::path& dir) {
  char n[64], a[64];
  std::snprintf(n, sizeof n, "%.1f", round1(static_cast<double>(needed) / 1e9));
  std::snprintf(a, sizeof a, "%.1f", available_gb);
  return std::string("Espacio insuficiente en el disco. Se necesitan al menos ") + n +
         " GB libres (incluyendo 1 GB de margen de seguridad para macOS), pero solo quedan " + a +
         " GB disponibles en '" + dir.string() + "'.";
}

TEST_F(Transfer, NotEnoughSpace) {
  auto before = downloads::check_disk_space_for_path(models_dir_);
  ASSERT_TRUE(before.ok());
  // Half a gigabyte more than the disk has: refused whole, accepted as a remainder.
  const std::uint64_t size = before->available_bytes + 500'000'000;
  catalog({CatalogFixture{"big", "Big", "big.gguf", server_.url("/none"), size}});

  auto s = manager_->start_download("big");
  auto after = downloads::check_disk_space_for_path(models_dir_);
  ASSERT_FALSE(s.ok());
  // Other processes write too: the figure may move between the probes.
  EXPECT_THAT(s.error(),
              ::testing::AnyOf(space_message(size + 1'000'000'000, before->available_gb, models_dir_),
                               space_message(size + 1'000'000'000, after->available_gb, models_dir_)));
  EXPECT_TRUE(sink_.events().empty());

  // A partial file short of the end by 1000 bytes (sparse) needs only 1000 bytes + 1 GB.
  const fs::path part = models_dir_ / "big.gguf.part";
  { std::ofstream(part).put('G'); }
  fs::resize_file(part, size - 1000);
  ASSERT_TRUE(manager_->start_download("big").ok());
  auto last = sink_.wait_final("big");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, progress("big", "big.gguf", "error", size - 1000, size, std::nullopt,
                            sentence(Trouble::SourceNotFound)));
  EXPECT_TRUE(fs::exists(part));
  fs::remove(part);
}

TEST_F(Transfer, DiskFailures) {
  const std::string small = gguf_bytes(100'000, 21);
  const std::string large = gguf_bytes(3'000'000, 22);
  struct Case {
    std::string name;
    std::string source;
    std::function<void(const fs::path& part, const fs::path& final)> prepare;
    std::function<std::string(const fs::path& part)> message;
    bool downloaded_all;
    // The largest file this process may write while the case runs (0: no limit), so that
    // writes to the partial file fail as on a full disk.
    rlim_t file_size_limit = 0;
  };
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const std::vector<Case> cases = {
      {"partial file cannot be opened", small,
       [](const fs::path& part, const fs::path&) { fs::create_directories(part); },
       [](const fs::path&) { return sentence(Trouble::DiskWrite); }, false},
      {"write fails", large, nothing, [](const fs::path&) { return sentence(Trouble::FileTooLarge); }, false,
       1'000'000},
      // A body of a few kilobytes is gathered in memory; the file refuses it at the end.
      {"flush fails", gguf_bytes(5'000, 28), nothing,
       [](const fs::path&) { return sentence(Trouble::FileTooLarge); }, true, 1'000},
      {"rename fails", small,
       [](const fs::path&, const fs::path& final) {
         fs::create_directories(final);
         write_text(final / "keep", "x");
       },
       [](const fs::path&) { return sentence(Trouble::DiskWrite); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_dir_);
    fs::create_directories(models_dir_);
    sink_.clear();
    one_model(c.source);
    c.prepare(part_path(), final_path());
    rlimit unlimited{};
    ::getrlimit(RLIMIT_FSIZE, &unlimited);
    if (c.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limited{c.file_size_limit, unlimited.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    const Json last = run_to_end();
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    EXPECT_EQ(last["status"], "error");
    EXPECT_EQ(last["errorMessage"], c.message(part_path()));
    if (c.downloaded_all) {
      EXPECT_EQ(last["downloadedBytes"], c.source.size());
    }
  }
}

TEST_F(Transfer, CompletePartialFileThatCannotBeRenamed) {
  const std::string source = gguf_bytes(kSize, 23);
  one_model(source);
  write_text(part_path(), source);
  fs::create_directories(final_path());
  write_text(final_path() / "keep", "x");
  EXPECT_EQ(run_to_end(),
            progress("m", "m.gguf", "error", kSize, kSize, std::nullopt, sentence(Trouble::DiskWrite)));
  EXPECT_TRUE(fs::exists(part_path()));
}

TEST_F(Transfer, BrokenLocks) {
  one_model(gguf_bytes(kSize, 24));
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string message;
  };
  manager_->break_active_lock_for_test();
  const std::vector<Case> active_lock = {
      {"start", [&] { return manager_->start_download("m"); }, "Error interno en el gestor de descargas."},
      {"pause", [&] { return manager_->pause_download("m"); }, "Error interno al pausar la descarga."},
      {"cancel", [&] { return manager_->cancel_download("m"); }, "Error interno al cancelar la descarga."},
  };
  for (const auto& c : active_lock) {
    SCOPED_TRACE(c.name);
    auto s = c.call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.message);
  }
  manager_->cancel_all_sync();  // skips the broken lock silently

  manager_ = make_manager();
  settings_.break_for_test();
  for (const auto& call : std::vector<std::function<Status()>>{
           [&] { return manager_->start_download("m"); }, [&] { return manager_->cancel_download("m"); }}) {
    auto s = call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Error al leer la ruta de la carpeta de modelos.");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Transfer, ExitPausesEveryDownload) {
  const std::string source = gguf_bytes(kSize, 25);
  server_.serve("/a.gguf", bytes_content(source), Faults{.trickle_bytes = 1'000, .trickle_interval = 20ms});
  server_.serve("/b.gguf", bytes_content(source), Faults{.head_delay = 60s});
  catalog({CatalogFixture{"a", "A", "a.gguf", server_.url("/a.gguf"), kSize},
           CatalogFixture{"b", "B", "b.gguf", server_.url("/b.gguf"), kSize}});
  ASSERT_TRUE(manager_->start_download("a").ok());
  ASSERT_TRUE(manager_->start_download("b").ok());
  ASSERT_TRUE(
      sink_.wait_for("a", [](const Json& e) { return e["downloadedBytes"].get<std::uint64_t>() > 0; }));
  manager_->cancel_all_sync();
  for (const std::string id : {"a", "b"}) {
    SCOPED_TRACE(id);
    auto last = sink_.wait_final(id, 1s);  // already there: the exit waits for the transfers
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)["status"], "paused");
  }
  EXPECT_EQ(fs::file_size(models_dir_ / "a.gguf.part"),
            sink_.wait_final("a")->at("downloadedBytes").get<std::uint64_t>());
}

}  // namespace
}  // namespace tesmira::testing
