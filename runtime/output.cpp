// Console output: the buffer, the flush policy and UTF-8 encoding of string
// units. See output.h for the policy.
#include "runtime/output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fatal.h"
#include "runtime/platform.h"
#include "runtime/signals.h"

namespace qel::output {

namespace {

constexpr int kFd = 1;
constexpr size_t kCapacity = 64 * 1024;
// How long the signal that ends the process waits for room to write what
// is buffered: a reader that stopped reading must not keep it alive.
constexpr int kSignalWriteMs = 2000;

char buffer[kCapacity];
size_t used = 0;
bool terminal = false;
bool ready = false;
std::string* capture = nullptr;
// The first failure of a write to the standard output (an errno value).
int first_error = 0;

// The reader of the pipe that is the standard output has gone. SIGPIPE is
// ignored (so that writes to other pipes fail and are reported), so the end
// that signal brings a writer in a pipeline is brought here: the terminal is
// put back and the process ends by SIGPIPE.
[[noreturn]] void end_with_closed_output() {
  used = 0;
  runtime::remove_temporary_file();
  runtime::run_exit_restore();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

enum class OnClosed { end, ignore };

// Writes bytes straight to the standard output. Another error is kept for
// the exit status: a full or failing output must not stop the program.
void write_all(const char* p, size_t n, OnClosed closed = OnClosed::end) {
  const int error = platform::write_stdout_raw(p, n);
  if (error == 0) return;
  if (error == EPIPE) {
    if (closed == OnClosed::end) end_with_closed_output();
    return;
  }
  if (first_error == 0) first_error = error;
}

// Takes a closed standard descriptor with /dev/null, opened for reading
// for an output and for writing for the input, so that using it fails as
// before (EBADF).
void reserve_descriptor(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  const int got = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (got < 0 || got == fd) return;
  ::dup3(got, fd, O_CLOEXEC);
  ::close(got);
}

// Writes to the terminal at the interactive console, where a Ctrl-C stops
// a long output (on a slow link the user would wait for all of it): a
// pending interrupt is taken before each write and when a signal cut one
// short, and halts the evaluation. Should nothing take the halt (no
// evaluation to unwind), the rest is written. Output to a pipe or a file
// is written whole.
void write_all_halting(const char* p, size_t n) {
  while (terminal && n > 0) {
    if (runtime::interrupt_pending) {
      runtime::take_interrupt();
      break;
    }
    const ssize_t w = ::write(kFd, p, n);
    if (w < 0) {
      const int error = errno;
      if (platform::retry_after(kFd, error, POLLOUT, true)) continue;
      break;
    }
    if (w == 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (n > 0) write_all(p, n);
}

void flush_buffer(bool halting = false) {
  size_t n = used;
  used = 0;
  if (halting)
    write_all_halting(buffer, n);
  else
    write_all(buffer, n);
}

void flush_at_exit() { flush(); }

// Appends bytes; `line_end` tells that they hold a line end, which on a
// terminal writes the buffer out.
void put(const char* p, size_t n, bool line_end) {
  if (capture) {
    capture->append(p, n);
    return;
  }
  if (n > kCapacity - used) {
    flush_buffer(true);
    if (n >= kCapacity) {
      write_all_halting(p, n);
      return;
    }
  }
  std::memcpy(buffer + used, p, n);
  used += n;
  if (line_end && terminal) flush_buffer(true);
}

}  // namespace

void init() {
  if (ready) return;
  ready = true;
  for (int fd = 0; fd <= 2; fd++) reserve_descriptor(fd);
  terminal = ::isatty(kFd) == 1;
  std::atexit(flush_at_exit);
}

bool is_terminal() { return terminal; }

void write_utf8(const char* text, size_t length) {
  if (length == 0) return;
  put(text, length, terminal && std::memchr(text, '\n', length) != nullptr);
}

void write_string_units(const void* units, uint32_t unit_size, size_t count) {
  if (unit_size != 1 && unit_size != 2 && unit_size != 4) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "Error: unknown string encoding: %u\n", unit_size);
    put(line, static_cast<size_t>(n), true);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(units);
  size_t i = 0;
  if (unit_size == 1) {
    // Runs of ASCII (most printed text) are their own UTF-8: copied whole.
    while (i < count) {
      size_t run = i;
      while (run < count && bytes[run] < 0x80) ++run;
      if (run - i == count - i || run - i >= 16) {
        const char* p = reinterpret_cast<const char*>(bytes + i);
        put(p, run - i, terminal && std::memchr(p, '\n', run - i) != nullptr);
        i = run;
        continue;
      }
      break;
    }
  }
  // Encode in chunks through a small local buffer, so that one path serves
  // the output buffer and a capture alike.
  char chunk[1024];
  size_t fill = 0;
  bool line_end = false;
  for (; i < count; ++i) {
    uint32_t cp;
    if (unit_size == 1) {
      cp = bytes[i];
    } else if (unit_size == 2) {
      uint16_t u;
      std::memcpy(&u, bytes + 2 * i, 2);
      cp = u;
    } else {
      std::memcpy(&cp, bytes + 4 * i, 4);
    }
    if (fill > sizeof chunk - 4) {
      put(chunk, fill, line_end);
      fill = 0;
      line_end = false;
    }
    if (cp == '\n') line_end = true;
    fill += encode_utf8(cp, chunk + fill);
  }
  if (fill) put(chunk, fill, line_end);
}

void write_line_end() { put("\n", 1, true); }

void flush() {
  if (used) flush_buffer();
}

void flush_for(int fd) {
  if (used == 0 || capture) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && standard_output_q(st.st_dev, st.st_ino)) flush_buffer();
}

bool standard_output_q(uint64_t device, uint64_t inode) {
  struct stat out;
  return ::fstat(kFd, &out) == 0 && out.st_dev == device && out.st_ino == inode;
}

int32_t exit_status(int32_t status) {
  if (first_error == 0) return status;
  char line[200];
  const int n = std::snprintf(line, sizeof line, "*** cannot write the standard output: %s\n",
                              platform::error_reason(first_error).c_str());
  if (n > 0) platform::write_stderr_raw(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
  first_error = 0;
  return status == 0 ? 1 : status;
}

void begin_capture(std::string* sink) {
  flush();
  capture = sink;
}

void end_capture() { capture = nullptr; }

bool capturing() { return capture != nullptr; }

void flush_from_signal() {
  size_t n = used;
  if (n > kCapacity) return;
  used = 0;
  platform::write_all_within(kFd, buffer, n, kSignalWriteMs);
}

}  // namespace qel::output
