#include "common/clock.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace tesmira {

std::string format_timestamp(std::int64_t unix_seconds, std::uint32_t nanos) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    else if (nanos % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return format_timestamp(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace tesmira
