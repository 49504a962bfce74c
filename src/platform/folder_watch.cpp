// The models folder watched for files that appear or go while the app runs (inotify).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/fd.h"
#include "platform/platform.h"

namespace tesmira::platform {

namespace fs = std::filesystem;

// Shared by the owner and the watch thread. Only run() calls the three callbacks, with no lock
// held; mutex guards asked, done and ended.
struct FolderWatch::State {
  Folder folder;
  std::function<bool(const std::string&)> wanted;
  std::function<void(const fs::path&)> changed;
  std::chrono::milliseconds calm, recheck;
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  UniqueFd poke{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Rechecks asked for and done, so that recheck() can wait for its own.
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t asked = 0, done = 0;
  bool ended = false;
  std::thread thread;

  State(Folder f, std::function<bool(const std::string&)> w, std::function<void(const fs::path&)> c,
        std::chrono::milliseconds calm_for, std::chrono::milliseconds recheck_every)
      : folder(std::move(f)),
        wanted(std::move(w)),
        changed(std::move(c)),
        calm(calm_for),
        recheck(recheck_every) {}

  void run() {
    // Marks the end on each way out of run(), early returns included, so that a recheck() waiting
    // on cv is let go.
    struct End {
      State* s;
      ~End() {
        std::lock_guard lock(s->mutex);
        s->ended = true;
        s->cv.notify_all();
      }
    } end{this};
    UniqueFd inotify{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
    if (!inotify || !stop || !poke) return;
    std::optional<fs::path> watched;
    int wd = -1;
    bool pending = false;  // a wanted change seen, not yet reported
    auto retarget = [&] {
      const auto want = folder();
      // A failed watch leaves wd at -1, so the same folder is tried again at the next check. A new
      // folder does not set pending, so changed is not called for the switch itself.
      if (want == watched && wd >= 0) return;
      if (wd >= 0) ::inotify_rm_watch(inotify.get(), wd);
      watched = want;
      wd = want ? ::inotify_add_watch(inotify.get(), want->c_str(),
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
                : -1;
    };
    retarget();
    auto next_check = std::chrono::steady_clock::now() + recheck;
    for (;;) {
      std::array<pollfd, 3> fds{
          {{stop.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}, {poke.get(), POLLIN, 0}}};
      const auto until_check = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_check - std::chrono::steady_clock::now());
      // Each batch of events starts the calm anew: with 300 ms, wanted changes at 0, 200 and 450
      // ms give one report at about 750 ms. The floor of 0 matters because poll waits without end
      // on a negative timeout.
      const auto wait = pending ? calm : std::max(until_check, std::chrono::milliseconds(0));
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[2].revents) {
        std::uint64_t count;
        (void)!::read(poke.get(), &count, sizeof count);
        std::uint64_t now;
        {
          std::lock_guard lock(mutex);
          // Read after poke is drained and before retarget(): a request that comes during
          // retarget() gets a higher number and leaves its own poke for the next pass. If 3 were
          // asked here and a fourth comes, done becomes 3 and the fourth waits on.
          now = asked;
        }
        retarget();
        std::lock_guard lock(mutex);
        done = now;
        cv.notify_all();
        continue;
      }
      if (n > 0 && fds[1].revents) {
        alignas(inotify_event) char buf[4096];
        for (;;) {
          const ssize_t got = ::read(inotify.get(), buf, sizeof buf);
          if (got <= 0) break;
          for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // An event is a header plus len bytes of padded name. The step comes before the
            // checks, so a continue cannot meet the same event again.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->wd != wd) continue;  // a folder watched before (its removal ends with IN_IGNORED)
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
              wd = -1;  // watched again at the next check, once it exists
              pending = true;
            } else if (e->len > 0 && wanted(e->name)) {
              pending = true;
            }
          }
        }
        continue;  // report once the events have calmed down
      }
      // Only a poll that timed out counts as calm; an interrupted one returns -1 and pending is
      // kept.
      if (pending && n == 0) {
        pending = false;
        if (watched) changed(*watched);
      }
      if (std::chrono::steady_clock::now() >= next_check) {
        retarget();
        next_check = std::chrono::steady_clock::now() + recheck;
      }
    }
  }
};

FolderWatch::FolderWatch(Folder folder, std::function<bool(const std::string&)> wanted,
                         std::function<void(const fs::path&)> changed, std::chrono::milliseconds calm,
                         std::chrono::milliseconds recheck)
    : state_(
          std::make_unique<State>(std::move(folder), std::move(wanted), std::move(changed), calm, recheck)) {
  // The bare pointer holds because the destructor joins the thread before state_ goes. The first
  // watch may not be set yet when the constructor returns; recheck() waits for that.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

// Must not be called from one of the callbacks: it would wait for the very thread it runs on.
void FolderWatch::recheck() {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t mine = ++state_->asked;
  const std::uint64_t one = 1;
  // Without a poke there may be no pass to serve this number, so it returns instead of waiting.
  if (!state_->poke || ::write(state_->poke.get(), &one, sizeof one) != sizeof one) return;
  state_->cv.wait(lock, [&] { return state_->done >= mine || state_->ended; });
}

FolderWatch::~FolderWatch() {
  const std::uint64_t one = 1;
  // Nothing reads stop, so it stays readable and the thread finds it at its next poll, even when a
  // callback is running now.
  if (state_->stop) (void)!::write(state_->stop.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tesmira::platform
