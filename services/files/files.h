// The file service: reading and writing whole files (or parts of them) as
// text, bytes or lines, listing folders, file dates, deleting, renaming and
// making folders, over POSIX calls.
//
// Two layers. The lower operations are thin wrappers of one system call each
// (paths are UTF-8, descriptors are plain ints, -1 is failure) that loop on
// interrupted calls and on short reads and writes. The value-level
// operations take and give Qel values and raise Qel errors; the file!
// actions (datatypes/file_io.cpp) and the system natives call them.
//
// Sizes are 64-bit throughout. What a series cannot hold (more than
// memory::kMaxSeriesBytes bytes to read) is refused with script `too-long`
// before anything is allocated. Files whose size the system does not report
// (pipes, FIFOs, character devices, /proc files) are read to their end in
// chunks, once, then copied into their value: an endless device takes no
// more memory than a series holds on its way to `too-long`.
//
// Text is UTF-8 both ways. Reading as text turns CR LF and a lone CR into LF
// and raises access `invalid-utf8` with the bytes from the first sequence
// the checked decoder refuses (stopping there quietly would lose the rest;
// read/binary gives the bytes as they are), or cut off by the end of the
// file (only a /part count may end the text inside a character, which is
// then left out), except that the 3-byte forms
// write gives a lone surrogate and U+FFFE are taken back; /lines splits at
// LF only and drops only the text's own byte-order mark. Writing writes LF
// as it is; any value other than string! and binary! is written molded, and
// all the bytes are made before the file is opened, so a value whose mold
// fails leaves the file as it was.
//
// A file of known size is read with one allocation and one read loop,
// straight into the binary! for /binary; a seek a file cannot do is done by
// reading, at most as far as a series could hold. A seek at or past the end
// reads nothing; /seek and /part take floats past 2 GiB as 64-bit offsets.
// A whole-file write (`write` without /append or /seek, `write/binary`,
// `write/lines`, `save`, the console settings) writes a new file in the
// target's folder (`.qel-XXXXXXXX.tmp`), syncs it to the disk and renames
// it over the target once every byte is in, then syncs the folder: a write
// that fails part-way, or a power cut, leaves the old file as it was, and
// the new one is removed (also when a signal ends the process meanwhile).
// The new file gets the target's owner, group and permission bits; a
// symbolic link is followed to the file it names, and a loop of links is
// `cannot-write` as it is `cannot-open` for read. An existing file is
// replaced only when the writer may write it (a read-only file, or another
// user's that the writer may not change, is refused: "permission denied",
// file untouched). Where a new file would not keep what the target has (a
// file with hard links, extended attributes such as an access list, an
// owner or group the writer cannot give the new file, a folder that takes
// no new file or no rename, as /tmp for another user's file), the target
// is written in place: over its old bytes after the room is made sure of
// (the file size limit, the space on the disk), then cut to the new
// length. A target that is no regular file (a device, a FIFO), a file
// named through an open descriptor (/proc/self/fd/N) or a file of a file
// system the kernel makes up (/proc, /sys, cgroups ...) is written in place
// too, except that the standard output's own file (/dev/stdout) takes the
// bytes through the program's buffered output, in order with what it
// printed. /append and /seek write in place; a write in place that fails
// leaves a regular file at its old length (one that would pass the file
// size limit or the free space is refused before any byte is written), and
// a signal that ends the program waits until the write to a regular file
// is whole. Before a file is written in
// place, what the program printed goes out first when the file is the
// standard output's. Every failure to open, seek, write, close or rename a
// file being written is access `cannot-write` with the system's reason
// ("no space left on device"); a negative /seek or /part
// for `write` is `invalid-refine-arg`, and a /seek on a stream (pipe,
// socket, terminal) is not applied. `rename` never replaces: a taken target name answers false
// and changes nothing (another spelling of the same name renames). `delete`
// of a folder named with a final "." (`%d/.`) removes that folder when it
// is empty. `size?` of a file above 2 GiB is a float!; `query` dates are UTC
// with millisecond precision; folder listings keep the system's order.
// Names from the system whose bytes are not UTF-8 keep each bad byte as the
// code point U+DC00 + the byte (`os_text`), and on the way out (`os_bytes`:
// file names, `set-env`) U+DC80..U+DCFF turn back into those bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "datatypes/service_table.h"

namespace qel::files {

// --- lower operations ----------------------------------------------------

// Open mode bits: read, or write (optionally appending, or writing at a
// given offset without truncating).
// The bytes of a stream of no known size (a device, a pipe, a child's
// output), in chunks of the C heap: each chunk is filled where it was made,
// so that the memory taken is what the stream gave (a region grown by
// doubling was a new one each time, with the former one beside it, and
// copied over), and the chunks are let go one by one as their bytes move
// into a value. Each chunk has kFront spare bytes before its first: a
// reader that decodes the chunks one at a time moves a character cut at the
// end of one chunk there, in front of the rest of it.
class Chunks {
 public:
  static constexpr uint64_t kFirst = 65536;
  static constexpr uint64_t kLargest = uint64_t{64} << 20;
  static constexpr uint64_t kFront = 8;

  Chunks() = default;
  Chunks(const Chunks&) = delete;
  Chunks& operator=(const Chunks&) = delete;
  ~Chunks() { clear(); }

  // A new chunk of `size` bytes to fill; null when memory is refused.
  uint8_t* try_add(uint64_t size);
  // As try_add; refused memory is internal no-memory.
  uint8_t* add(uint64_t size);
  // The last chunk holds `used` bytes.
  void fill(uint64_t used);
  // The room left in the last chunk (its size in *n), a new chunk twice the
  // last one's size (kFirst to kLargest) when it is full; null when memory
  // is refused. `wrote` counts what was written there.
  uint8_t* room(uint64_t* n);
  void wrote(uint64_t n);

  uint64_t total() const { return total_; }
  size_t count() const { return chunks_.size(); }
  uint8_t* bytes(size_t i) const { return chunks_[i].bytes; }
  uint64_t used(size_t i) const { return chunks_[i].used; }
  // Lets chunk i go (its bytes are no longer needed).
  void release(size_t i);
  // Copies the bytes in order to `to`, each chunk let go once copied.
  void move_to(uint8_t* to);
  // Appends all the bytes to `out`, letting the chunks go as they are copied.
  void move_to(std::string& out);
  void move_to(std::vector<uint8_t>& out);
  void clear();

 private:
  struct Chunk {
    void* block;     // what was allocated (null once let go)
    uint8_t* bytes;  // kFront bytes into it
    uint64_t used;
    uint64_t size;
  };
  std::vector<Chunk> chunks_;
  uint64_t total_ = 0;
};

namespace open_mode {
inline constexpr uint32_t read = 1;
inline constexpr uint32_t write = 2;
inline constexpr uint32_t append = 4;
inline constexpr uint32_t seek = 8;
}  // namespace open_mode

// Opens a file; -1 on failure. Writing creates the file (mode 0666 less the
// umask) and truncates it unless the append or seek bit is set.
int open_file(const std::string& path, uint32_t mode);
// The size of a regular file; 0 for anything whose size the system does not
// report (pipes, devices, /proc files); -1 on failure or for a folder
// (errno EISDIR).
int64_t file_size(int fd);
// True for a stream, which has no position: a pipe, a socket or a
// character device (a terminal, /dev/null).
bool stream_q(int fd);
// Moves to `offset` from the start; false on failure (a pipe, a bad offset).
bool seek(int fd, int64_t offset);
// Reads until `count` bytes are in or the file ends; returns the bytes read
// (less than count only at the end of the file), or -1 on failure. Ctrl-C
// at the console halts it between two pieces of a large count.
int64_t read_data(int fd, uint8_t* buffer, uint64_t count);
// Writes all `count` bytes; false when the system refuses or stops short,
// or (errno EINTR) when Ctrl-C at the console cuts a write short.
bool write_bytes(int fd, const uint8_t* bytes, uint64_t count);
// Closes a descriptor; false when the system reports a failure (a deferred
// write error).
bool close_file(int fd);
// Creates one folder (no parents); false on failure.
bool make_dir(const std::string& path);
// True when a file or folder of that name exists.
bool file_exists_q(const std::string& path);
// True when the path names an existing folder.
bool dir_exists_q(const std::string& path);

// --- reading plans -------------------------------------------------------

// The bytes a read of a file of `size` bytes takes: from `seek` (negative:
// from the start) at most `part` bytes (negative: to the end). A seek at or
// past the end takes nothing. More than a series can hold raises script
// `too-long`. Separate from the reading so that sizes beyond 2 GiB can be
// tested without such files.
uint64_t planned_read_size(int64_t size, int64_t seek, int64_t part);

// Where the bytes of a read go: a region that may grow while it keeps what
// it holds.
class ReadTarget {
 public:
  virtual ~ReadTarget() = default;
  // Returns the start of a region of at least `capacity` bytes holding the
  // first `used` bytes written so far; raises internal `no-memory` when it
  // cannot.
  virtual uint8_t* reserve(uint64_t capacity, uint64_t used) = 0;
};

// What read_into gave.
enum class ReadStatus { ok, cannot_open };

// Reads a file into `target` following the plan above: a file of known size
// with one allocation of what the plan takes and one read loop; a file that
// reports size 0 to its end in chunks, then into the target in one region (the seek skipping bytes,
// by reading them when the file cannot seek, then at most as many as a
// series holds: more is script `too-long`). `*count` gets the bytes read;
// `*ended`, when asked, whether they reach the end of the file's data: false
// when the part stopped the read first, or may have (a stream of no known
// size that had that many bytes).
ReadStatus read_into(const std::string& path, int64_t part, int64_t seek, ReadTarget& target,
                     uint64_t* count, bool* ended = nullptr);
// The same from an open descriptor (the caller closes it). On
// `cannot_open`, errno holds the system's reason.
ReadStatus read_fd(int fd, int64_t part, int64_t seek, ReadTarget& target, uint64_t* count,
                   bool* ended = nullptr);

// --- value-level operations ---------------------------------------------

// Whether a file value names a folder, judged by its last characters: "/"
// at the end, or a last component "." or "..".
bool dir_path_q(const Cell* file);

// Where bytes to decode as text end: where their data end (a file's end, a
// whole body), or where a /part count stopped the read.
enum class BytesEnd : bool { data, part };

// Decodes UTF-8 bytes into a new string! in `out`, turning CR LF and a lone
// CR into LF; bytes that are not UTF-8 raise access invalid-utf8, as does
// a sequence cut off by the end of the data (BytesEnd::part leaves it out).
Cell* bytes_to_string(const uint8_t* bytes, uint64_t n, Cell* out, BytesEnd end = BytesEnd::data);
// Splits bytes into a new block! of line strings in `out`: a line ends at LF
// (less one CR just before it); text after the last LF is a last line,
// taken whole. A byte-order mark opening the bytes is dropped, a U+FEFF
// opening a later line kept. Bytes that are not UTF-8 raise access
// invalid-utf8, as in bytes_to_string.
Cell* lines_to_block(const uint8_t* bytes, uint64_t n, Cell* out, BytesEnd end = BytesEnd::data);

// A name (or other text) from the system as a new string! in `out`: its
// UTF-8, each byte that is not part of valid UTF-8 kept as the code point
// U+DC00 + the byte (a lone low surrogate, which no decoded text holds).
// file::to_os_path turns those back into the bytes, so such a name still
// names its file (decoded as text it would have become another name).
Cell* os_text(Cell* out, std::string_view name);
// The bytes that text stands for at the system: its UTF-8, each code point
// U+DC80..U+DCFF (as os_text makes them) turned back into its byte.
std::string os_bytes(const Cell* text);

// Reads a file or lists a folder into `out`: a folder path (dir_path_q)
// gives its listing; otherwise the file's text, bytes (binary) or lines.
// `part` and `seek` are negative when absent. Failure raises access
// `cannot-open` with the file and the system's reason as arg2 ("no such
// file or directory", "is a directory", "too many levels of symbolic
// links", "file name too long").
Cell* read(const Cell* file, int64_t part, int64_t seek, bool binary, bool lines, Cell* out);
// A block! of file! values, one per entry of the folder (without "." and
// ".."), in the order the system gives them; folders end in "/". "/" lists
// the root folder. Failure raises access `cannot-open` with the path and
// the system's reason.
Cell* read_dir(const Cell* dir, Cell* out);

// Writes a value to a file, or to the standard output when `file` is null:
// a string! as UTF-8, a binary! as its bytes, anything else molded. With
// `lines` a block! writes each value followed by LF, another value is
// followed by one LF. `part` limits the characters (bytes for a binary!)
// and must be an integer! (script `invalid-refine-arg` otherwise); a
// negative part is `invalid-refine-arg`. `seek` (negative: absent) writes
// at that offset without truncating; `append` writes at the end. A failed
// open, seek, write, close or rename raises access `cannot-write` with the
// file and the system's reason.
void write(const Cell* file, const Cell* data, const Cell* part, int64_t seek, bool binary,
           bool append, bool lines);

// The last modification time of a file in UTC, or nothing (a missing file,
// or a path ending in "/" that is not a folder).
using FileTime = qel::FileTime;
bool query(const Cell* file, FileTime* time);
// Deletes a file, or an empty folder when the path names one; true on
// success.
bool delete_(const Cell* file);
// Renames a file or folder; true on success. A new name that is taken
// fails (nothing is replaced).
bool rename(const Cell* from, const Cell* to);
// The size of a file in bytes (0 for a FIFO, socket or device, which is
// not opened), or -1 when it cannot be read or sized or the path names a
// folder.
int64_t size_of(const Cell* file);

}  // namespace qel::files
