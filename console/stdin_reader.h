// Standard input when it is not a terminal (a pipe, a file, or a terminal
// whose output is redirected): read line by line, without prompt or echo.
//
// Lines end at a line feed, which is not kept; a carriage return before it
// stays in the line. The bytes are UTF-8: each invalid sequence becomes
// U+FFFD. A last line without a line feed is returned like any other; after
// it, the end of the input (or a read error other than an interruption) is
// reported once per call, so that callers can stop instead of asking for
// lines for ever. A line longer than the line limit comes in pieces of at
// most that many bytes, cut between characters: input without line feeds
// (a binary file, /dev/zero) cannot fill the memory.
//
// The reader buffers what it reads; the byte reads of `read-stdin` go
// through the same buffer, so nothing read ahead for a line is lost. What
// the program printed is flushed before each read of the input (before the
// program may wait), so a line already in the buffer costs no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console/line_editor.h"

namespace qel::console {

class StdinReader {
 public:
  // The longest piece of a line, in bytes.
  static constexpr size_t kLineLimit = size_t{1} << 26;

  // A pipe carries at most 64 KiB at once: as many lines as it holds are
  // read with one system call.
  static constexpr size_t kBufferSize = size_t{1} << 16;

  explicit StdinReader(int fd, size_t line_limit = kLineLimit, size_t buffer_size = kBufferSize)
      : fd_(fd), line_limit_(line_limit < 4 ? 4 : line_limit), buffer_size_(buffer_size < 1 ? 1 : buffer_size) {}

  // Reads one line into `line` (replacing its content) as valid UTF-8.
  // False when the input ended, or failed, before any byte of a line.
  bool read_line(std::string& line);
  // The same line as code points (a line of UTF-8 takes up to four times
  // its bytes this way: the console's own readers take the UTF-8).
  bool read_line(Text& line);
  // The same line as a view of its bytes, valid UTF-8, good until the next
  // read: of the buffer when the whole line is there (no copy), else of
  // `spill`, where it is put together.
  bool read_line(std::string_view& line, std::string& spill);

  // Reads at most `capacity` bytes: what is buffered, else one read.
  // Answers the count, 0 at the end of the input, -1 on a read error.
  long read_bytes(uint8_t* out, size_t capacity);

 private:
  // Reads more input into the buffer; false at the end or on an error.
  bool refill();

  int fd_;
  size_t line_limit_;
  size_t buffer_size_;
  // Made at the first read (a program may never read its input).
  std::unique_ptr<uint8_t[]> buffer_;
  size_t position_ = 0;
  size_t length_ = 0;
};

// Decodes UTF-8 bytes onto the end of `out`, turning each invalid
// sequence (a stray or missing continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF) into U+FFFD.
void append_utf8_lossy(const uint8_t* bytes, size_t count, Text& out);

// The same for text kept as UTF-8: each invalid sequence is replaced, in
// place, by the bytes of U+FFFD.
void make_valid_utf8(std::string& text);

}  // namespace qel::console
