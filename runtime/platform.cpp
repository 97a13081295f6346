// Platform services over POSIX.
#include "runtime/platform.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "runtime/fatal.h"
#include "runtime/output.h"
#include "runtime/signals.h"

namespace qel::platform {

void init() { output::init(); }

std::optional<std::string> get_current_dir() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() > (1u << 24)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

bool set_current_dir(const std::string& path) { return ::chdir(path.c_str()) == 0; }

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool set_env(const std::string& name, const std::string* value) {
  if (!value) return ::unsetenv(name.c_str()) == 0;
  return ::setenv(name.c_str(), value->c_str(), 1) == 0;
}

uint64_t wait_milliseconds(double seconds) {
  double ms = seconds * 1000.0;
  // NaN fails every comparison: it sleeps the minimum like negatives do.
  if (!(ms >= 1.0)) return 1;
  if (ms >= static_cast<double>(kMaxWaitMs)) return kMaxWaitMs;
  return static_cast<uint64_t>(ms);
}

namespace {

uint64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace

void wait(double seconds) {
  output::flush();
  constexpr uint64_t kChunkMs = 86'400'000;  // one day per sleep
  uint64_t left = wait_milliseconds(seconds);
  // An interrupt that halts the evaluation halts it here, also one that
  // came before the sleep began (while a former native ran).
  while (left > 0) {
    const uint64_t chunk = left < kChunkMs ? left : kChunkMs;
    const uint64_t start = monotonic_ms();
    const int ended = runtime::poll_interruptible(nullptr, 0, static_cast<int64_t>(chunk));
    if (ended < 0 && runtime::interrupt_pending) {
      runtime::take_interrupt();
      return;
    }
    // Another signal cut the sleep short: the rest of it.
    const uint64_t slept = ended == 0 ? chunk : monotonic_ms() - start;
    left -= slept < chunk ? slept : chunk;
  }
}

double get_time(bool precise) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  double seconds = static_cast<double>(now.tv_sec % 86400);
  if (precise) seconds += static_cast<double>(now.tv_nsec) / 1e9;
  return seconds;
}

uint32_t pack_date(int year, int month, int day, long offset_seconds) {
  // The sign and the quarter hours come from the offset's magnitude, so that
  // an offset such as -03:45 keeps its 45 minutes and -00:30 its sign.
  long minutes = offset_seconds / 60;
  uint32_t sign = minutes < 0 ? 0x10 : 0;
  long magnitude = minutes < 0 ? -minutes : minutes;
  uint32_t hours = static_cast<uint32_t>(magnitude / 60) & 0x0F;
  uint32_t quarters = static_cast<uint32_t>(magnitude % 60) / 15;
  uint32_t zone = ((sign | hours) << 2) | quarters;
  return static_cast<uint32_t>(year) << 17 | static_cast<uint32_t>(month) << 12 |
         static_cast<uint32_t>(day) << 7 | zone;
}

uint32_t get_date_at(std::time_t moment, bool utc) {
  std::tm t{};
  if (utc) {
    ::gmtime_r(&moment, &t);
    return pack_date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 0);
  }
  ::tzset();  // the zone may have changed through set-env
  ::localtime_r(&moment, &t);
  return pack_date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_gmtoff);
}

uint32_t get_date(bool utc) { return get_date_at(std::time(nullptr), utc); }

int write_all_raw(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      const int error = errno;
      if (retry_after(fd, error, POLLOUT)) continue;
      return error;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int write_all_within(int fd, const char* p, size_t n, int ms) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000 + ms;
  while (n > 0) {
    // Room first: once poll says there is some, a pipe takes PIPE_BUF bytes
    // without blocking, whether or not the descriptor is non-blocking.
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadline - (int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000);
    if (left <= 0) return ETIMEDOUT;
    pollfd ready_fd{fd, POLLOUT, 0};
    const int ready = ::poll(&ready_fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    const ssize_t w = ::write(fd, p, n < PIPE_BUF ? n : PIPE_BUF);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

bool retry_after(int fd, int error, short events, bool until_interrupt) {
  if (error == EINTR) return true;
  if (error != EAGAIN && error != EWOULDBLOCK) return false;
  pollfd ready_fd{fd, events, 0};
  int ready;
  if (until_interrupt) {
    // A terminal that another program made non-blocking and that takes no
    // more (its reader stopped, or reads slowly): Ctrl-C must not wait for
    // it to drain.
    do ready = runtime::poll_interruptible(&ready_fd, 1, -1);
    while (ready < 0 && errno == EINTR && !runtime::interrupt_pending);
    return ready >= 0 || errno == EINTR;
  }
  do ready = ::poll(&ready_fd, 1, -1);
  while (ready < 0 && errno == EINTR);
  return ready >= 0;
}

void random_bytes(uint8_t* buffer, size_t count) {
  int fd = -1;
  while (count > 0) {
    ssize_t got = fd < 0 ? getrandom(buffer, count, 0) : ::read(fd, buffer, count);
    if (got > 0) {
      buffer += got;
      count -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A kernel without getrandom: the system's generator through its device.
    if (fd < 0 && got < 0 && errno == ENOSYS) {
      fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) continue;
    }
    runtime::quit(runtime::fatal_code::unknown_error);
  }
  if (fd >= 0) ::close(fd);
}

std::string error_reason(int error) {
  std::string reason = std::strerror(error);
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && reason[1] >= 'a' &&
      reason[1] <= 'z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

}  // namespace qel::platform

namespace qel::runtime {

SystemRecord system;

void on_start(int argc, char** argv) {
  install_fault_handlers();
  // The argument vector is UTF-8 already.
  system.argc = argc;
  system.argv = argv;
}

}  // namespace qel::runtime
