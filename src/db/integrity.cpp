// The store's integrity, checked in the background after start on a read connection of its
// own, so that neither the first drawing nor the writer waits for it.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/internal.h"

namespace tesmira::db {

using namespace detail;

Result<std::optional<std::string>> check_integrity(SharedDatabase& shared, std::atomic<sqlite3*>* running) {
  auto readers = shared.with([](Database& d) { return d.readers(); });
  if (!readers || !*readers) return err(kLockBroken);
  auto lease = (*readers)->acquire();
  if (!lease) return lease.take_error();
  sqlite3* db = lease->get();
  if (running) *running = db;
  Statement st;
  int rc = st.prepare(db, "PRAGMA quick_check(1)");
  std::optional<std::string> problem;
  if (rc == SQLITE_OK) rc = st.step();
  if (rc == SQLITE_ROW) {
    RowReader row(st);
    const std::string verdict = row.text(0);
    if (verdict != "ok") problem = verdict;
    rc = SQLITE_OK;
  } else if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
    problem = describe(db, rc);
    rc = SQLITE_OK;
  }
  const std::string failure = rc == SQLITE_OK ? std::string() : describe(db, rc);
  st = Statement();
  if (running) *running = nullptr;
  if (!failure.empty()) return err(failure);
  return problem;
}

void stop_writes(SharedDatabase& shared) {
  (void)shared.with([](Database& d) {
    if (!d) return;
    // query_only makes every write fail with SQLITE_READONLY on a connection that is not
    // read-only, which describe() words as a damaged store.
    exec(d.handle(), "PRAGMA query_only = 1");
    keep_file_as_is(d);
  });
}

struct IntegrityChecker::State {
  explicit State(SharedDatabase& db) : db(db) {}
  SharedDatabase& db;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<sqlite3*> running{nullptr};  // the check's connection while it runs, to interrupt it
  std::thread thread;
};

IntegrityChecker::IntegrityChecker(SharedDatabase& db, std::chrono::milliseconds delay,
                                   std::function<void(const std::string&)> on_damage)
    : state_(std::make_shared<State>(db)) {
  state_->thread = std::thread([s = state_.get(), delay, on_damage = std::move(on_damage)] {
    {
      std::unique_lock lock(s->mutex);
      if (s->cv.wait_for(lock, delay, [&] { return s->stopping; })) return;
    }
    auto verdict = check_integrity(s->db, &s->running);
    {
      std::lock_guard lock(s->mutex);
      if (s->stopping) return;
    }
    // A check that could not run (no connection) says nothing about the store.
    if (!verdict || !*verdict) return;
    stop_writes(s->db);
    on_damage(**verdict);
  });
}

IntegrityChecker::~IntegrityChecker() { stop(); }

void IntegrityChecker::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // A check of a large store takes a while: it ends at once, as if it had not run.
  if (sqlite3* c = state_->running.load()) sqlite3_interrupt(c);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tesmira::db
