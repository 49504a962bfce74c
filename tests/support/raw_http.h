// Plain TCP to the app on 127.0.0.1, for requests no HTTP client would send, and the
// process's memory as /proc shows it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace tesmira::testing {

class RawConnection {
 public:
  // `guard`: the longest any one read waits, a guard against a hang rather than a measure.
  explicit RawConnection(int port, std::chrono::seconds guard = std::chrono::seconds(30));
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes);
  // The status of the answer's first line, 0 when the connection ends without one.
  int status();
  // Everything until the server closes the connection.
  std::string rest();
  // Everything until the server closes the connection, if it does so within `deadline`.
  std::optional<std::string> until_close(std::chrono::milliseconds deadline);
  // What arrives until `marker` has come (or the connection ends, or `deadline` passes).
  std::string until(std::string_view marker, std::chrono::milliseconds deadline);
  // Whether the server closes the connection (rather than the guard running out).
  bool closed_by_server();

 private:
  // Reads into `got` until the marker (when given) or the end; false when the deadline passes.
  bool read_for(std::string& got, std::string_view marker, std::chrono::milliseconds deadline);
  UniqueFd fd_;
  bool connected_ = false;
};

// The status in an answer's first line ("HTTP/1.1 200 OK"), 0 when there is none.
int answer_status(std::string_view answer);
// The body after the head; empty when there is no head.
std::string_view answer_body(std::string_view answer);

// A KiB figure of /proc/PID/status ("VmRSS:", "RssAnon:", ...), 0 when unreadable.
long proc_status_kib(pid_t pid, const std::string& field);
// VmRSS and VmHWM (the peak) of a process in KiB, 0 when unreadable.
long resident_kib(pid_t pid);
long peak_resident_kib(pid_t pid);
// Starts a new peak from the present level (clear_refs); false where the kernel refuses.
bool reset_peak_resident(pid_t pid);

}  // namespace tesmira::testing
