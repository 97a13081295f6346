// Line-by-line reading of standard input that is not a terminal.
#include "console/stdin_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "runtime/output.h"
#include "runtime/platform.h"

namespace qel::console {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One character at `i`: its code point when the sequence is valid UTF-8,
// and where the next begins. A cut sequence ends before the byte that cut
// it, which starts anew.
struct Decoded {
  char32_t code_point;
  size_t next;
  bool valid;
};

Decoded decode_at(const uint8_t* bytes, size_t count, size_t i) {
  uint8_t b = bytes[i];
  if (b < 0x80) return Decoded{b, i + 1, true};
  int32_t extra = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1, cp = b & 0x1F, minimum = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2, cp = b & 0x0F, minimum = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3, cp = b & 0x07, minimum = 0x10000;
  } else {
    return Decoded{kReplacement, i + 1, false};
  }
  size_t j = i + 1;
  int32_t taken = 0;
  while (taken < extra && j < count && (bytes[j] & 0xC0) == 0x80) {
    cp = (cp << 6) | (bytes[j] & 0x3F);
    ++j;
    ++taken;
  }
  bool valid = taken == extra && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return Decoded{valid ? cp : kReplacement, j, valid};
}

}  // namespace

void append_utf8_lossy(const uint8_t* bytes, size_t count, Text& out) {
  for (size_t i = 0; i < count;) {
    Decoded d = decode_at(bytes, count, i);
    out.push_back(d.code_point);
    i = d.next;
  }
}

namespace {

// Where the first invalid sequence of the bytes begins; `count` when there
// is none.
size_t valid_prefix(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  for (;;) {
    while (i < count && bytes[i] < 0x80) ++i;
    if (i == count) return count;
    Decoded d = decode_at(bytes, count, i);
    if (!d.valid) return i;
    i = d.next;
  }
}

}  // namespace

void make_valid_utf8(std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t count = text.size();
  size_t i = valid_prefix(bytes, count);
  // Valid text (nearly always) is left as it is, unmoved.
  if (i == count) return;
  std::string fixed(text, 0, i);
  while (i < count) {
    Decoded d = decode_at(bytes, count, i);
    if (d.valid)
      fixed.append(text, i, d.next - i);
    else
      fixed += "\xEF\xBF\xBD";
    i = d.next;
  }
  text.swap(fixed);
}

bool StdinReader::refill() {
  // What was printed goes out before the program may wait for input (an
  // answer a peer on the other end of the pipes waits for), once for each
  // buffer of input, not at every line: a line already read costs no
  // system call.
  output::flush();
  if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(buffer_size_);
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.get(), buffer_size_);
    if (n > 0) {
      position_ = 0;
      length_ = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && platform::retry_after(fd_, errno, POLLIN)) continue;
    return false;
  }
}

bool StdinReader::read_line(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (position_ == length_ && !refill()) break;
    any = true;
    const uint8_t* start = buffer_.get() + position_;
    size_t available = length_ - position_;
    const void* lf = std::memchr(start, '\n', available);
    size_t n = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - start) : available;
    if (line.size() + n > line_limit_) {
      // A piece of the line, cut before a character's first byte (or
      // after a character begun before the cut); the rest comes next.
      size_t take = line_limit_ - line.size();
      while (take > 0 && (start[take] & 0xC0) == 0x80) --take;
      if (take == 0)
        while (take < n && (start[take] & 0xC0) == 0x80) ++take;
      line.append(reinterpret_cast<const char*>(start), take);
      position_ += take;
      // That character ended the line: its line feed goes with it.
      if (lf && take == n) ++position_;
      make_valid_utf8(line);
      return true;
    }
    line.append(reinterpret_cast<const char*>(start), n);
    if (lf) {
      position_ += n + 1;
      make_valid_utf8(line);
      return true;
    }
    position_ = length_;
  }
  make_valid_utf8(line);
  return any;
}

bool StdinReader::read_line(Text& line) {
  std::string bytes;
  bool got = read_line(bytes);
  line.clear();
  append_utf8_lossy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), line);
  return got;
}

bool StdinReader::read_line(std::string_view& line, std::string& spill) {
  if (position_ == length_ && !refill()) {
    line = {};
    return false;
  }
  const uint8_t* start = buffer_.get() + position_;
  const size_t available = length_ - position_;
  const void* lf = std::memchr(start, '\n', available);
  const size_t n = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - start) : 0;
  if (lf && n <= line_limit_) {
    position_ += n + 1;
    if (valid_prefix(start, n) == n) {
      line = std::string_view(reinterpret_cast<const char*>(start), n);
      return true;
    }
    spill.assign(reinterpret_cast<const char*>(start), n);
    make_valid_utf8(spill);
    line = spill;
    return true;
  }
  // A line that goes on past the buffer (or past the limit) is put
  // together a buffer at a time.
  bool got = read_line(spill);
  line = spill;
  return got;
}

long StdinReader::read_bytes(uint8_t* out, size_t capacity) {
  if (capacity == 0) return 0;
  if (position_ == length_) {
    output::flush();
    for (;;) {
      ssize_t n = ::read(fd_, out, capacity);
      if (n >= 0) return static_cast<long>(n);
      if (!platform::retry_after(fd_, errno, POLLIN)) return -1;
    }
  }
  size_t n = std::min(capacity, length_ - position_);
  std::memcpy(out, buffer_.get() + position_, n);
  position_ += n;
  return static_cast<long>(n);
}

}  // namespace qel::console
