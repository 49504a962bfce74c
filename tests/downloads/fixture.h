// An in-process download manager over a temporary data directory and models folder,
// with the events it emits recorded, and a loopback download server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/events.h"
#include "common/files.h"
#include "downloads/downloads.h"
#include "support/app_process.h"
#include "support/download_server.h"

namespace tesmira::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (name == "download-progress") events_.push_back(payload);
    cv_.notify_all();
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> for_model(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : events())
      if (e["modelId"] == id) out.push_back(e);
    return out;
  }
  // The first event after `skip` events of the model that satisfies pred.
  std::optional<Json> wait_for(const std::string& id, const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e["modelId"] == id && pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // The transfer's last event: completed, paused, cancelled or error.
  std::optional<Json> wait_final(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    return wait_for(
        id, [](const Json& e) { return e["status"] != "downloading"; }, timeout);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// The event as the page receives it, for exact comparisons.
inline Json progress(const std::string& id, const std::string& filename, const std::string& status,
                     std::uint64_t downloaded, std::uint64_t total,
                     std::optional<std::uint64_t> eta = std::nullopt,
                     std::optional<std::string> message = std::nullopt) {
  return downloads::to_json(
      downloads::build_progress_event(id, filename, status, downloaded, total, 0, eta, std::move(message)));
}

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = tmp_ / "data";
    models_dir_ = tmp_ / "models";
    fs::create_directories(data_dir_);
    settings_.with([&](settings::AppSettings& s) {
      s = settings::default_settings();
      s.models_dir = models_dir_.string();
    });
    manager_ = make_manager();
  }

  void TearDown() override {
    if (manager_) {
      manager_->cancel_all_sync();
      EXPECT_TRUE(manager_->wait_idle(20s)) << "a transfer was still running";
    }
  }

  std::shared_ptr<downloads::DownloadManager> make_manager(std::chrono::seconds stall = 60s,
                                                           bool xattrs = true) {
    downloads::DownloadConfig c;
    c.events = &sink_;
    c.settings = &settings_;
    c.data_dir = data_dir_;
    c.resource_dir = fs::path();
    c.stall_timeout = stall;
    c.folder_opener = opener_;
    c.extended_attributes = xattrs;
    auto m = downloads::DownloadManager::create(c);
    EXPECT_TRUE(m.ok());
    return *m;
  }

  // One catalog entry served by the test server at /files/<filename>.
  CatalogFixture entry(const std::string& id, const std::string& filename, std::uint64_t size_bytes) {
    return CatalogFixture{id,  "Modelo " + id, filename, server_.url("/files/" + filename), size_bytes,
                          1.5, "Q4_K_M"};
  }
  void catalog(const std::vector<CatalogFixture>& entries) { write_catalog_override(data_dir_, entries); }

  // Serves `bytes` as the one model "m" and lists it in the catalog with `size_bytes`
  // (default: the true size).
  void one_model(const std::string& bytes, std::optional<std::uint64_t> size_bytes = std::nullopt,
                 Faults f = {}) {
    source_ = bytes;
    server_.serve("/files/m.gguf", bytes_content(bytes), f);
    catalog({entry("m", "m.gguf", size_bytes.value_or(bytes.size()))});
  }

  fs::path final_path() const { return models_dir_ / "m.gguf"; }
  fs::path part_path() const { return models_dir_ / "m.gguf.part"; }

  // Starts "m" and answers its last event.
  Json run_to_end(const std::string& id = "m") {
    const std::size_t before = sink_.for_model(id).size();
    auto s = manager_->start_download(id);
    EXPECT_TRUE(s.ok()) << s.error();
    std::optional<Json> last;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!last && std::chrono::steady_clock::now() < deadline) {
      auto events = sink_.for_model(id);
      for (std::size_t i = before; i < events.size(); ++i)
        if (events[i]["status"] != "downloading") last = events[i];
      if (!last) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(manager_->wait_idle(20s));
    return last.value_or(Json());
  }

  TempDir tmp_;
  fs::path data_dir_;
  fs::path models_dir_;
  settings::SharedSettings settings_;
  RecordingSink sink_;
  DownloadServer server_;
  std::string opener_;
  std::string source_;
  std::shared_ptr<downloads::DownloadManager> manager_;
};

}  // namespace tesmira::testing
