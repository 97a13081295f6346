// The file service over POSIX: the lower operations (one system call each,
// looping on EINTR and short transfers), the reading plan and read loops,
// text and line decoding, folder listings, writing, dates, deletion and
// renaming. See files.h for the contract of each operation.
#include "services/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "datatypes/binary.h"
#include "datatypes/file.h"
#include "core/stack.h"
#include "memory/series.h"
#include "text/unicode.h"
#include "runtime/output.h"
#include "runtime/platform.h"
#include "runtime/signals.h"
#include "core/unwind.h"
#include "values/actions.h"
#include "datatypes/block.h"
#include "datatypes/error.h"
#include "core/errors.h"
#include "datatypes/string.h"
#include "datatypes/word.h"

namespace qel::files {

namespace {

// A descriptor closed when the scope ends (errors raised while reading or
// converting must not leak it).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close_file(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and answers whether the system reported success.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return close_file(fd);
  }

 private:
  int fd_;
};

// A plain byte region for text that is decoded and then dropped. It comes
// from the C heap rather than the runtime's heap blocks because a failed
// allocation of a large file must be a Qel error, not the end of the process.
class HeapTarget final : public ReadTarget {
 public:
  ~HeapTarget() override { std::free(data_); }
  uint8_t* reserve(uint64_t capacity, uint64_t) override {
    if (capacity <= capacity_) return data_;
    void* p = std::realloc(data_, capacity);
    if (!p) memory::refused();
    data_ = static_cast<uint8_t*>(p);
    capacity_ = capacity;
    return data_;
  }
  const uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
};

// A binary! buffer read into directly: no copy for /binary.
class BinaryTarget final : public ReadTarget {
 public:
  uint8_t* reserve(uint64_t capacity, uint64_t used) override {
    if (node_ == kNoNode) {
      node_ = memory::alloc_bytes(capacity);
      return memory::series(node_)->head_ptr();
    }
    SeriesBuffer* s = memory::series(node_);
    if (s->size - s->offset < capacity) {
      s->tail = s->offset + static_cast<uint32_t>(used);
      s = memory::expand_series(s, capacity);
    }
    return s->head_ptr();
  }
  // The binary! holding the first `count` bytes.
  Cell* finish(uint64_t count, Cell* out) {
    if (node_ == kNoNode) return binary::make_at(out, 1);
    SeriesBuffer* s = memory::series(node_);
    s->tail = s->offset + static_cast<uint32_t>(count);
    *out = Cell{static_cast<uint32_t>(TypeId::binary), 0, node_, 0};
    return out;
  }

 private:
  Node node_ = kNoNode;
};

// Whether a system call that failed with `error` is to be tried again: a
// signal broke it off. An open or a read can wait without end (a FIFO no
// program writes to, a terminal): Ctrl-C at the console halts the
// evaluation there (take_interrupt does not return then).
bool again(int error) {
  if (error != EINTR) return false;
  if (runtime::interrupt_pending) runtime::take_interrupt();
  return true;
}

// The system's reason for an error number, as a string! (platform::error_reason).
void reason_text(Cell* out, int error) { string::make_utf8(out, platform::error_reason(error)); }

// Access `cannot-open` with the file and, as arg2, what the system said
// went wrong ("no such file or directory", "is a directory" ...).
[[noreturn]] void cannot_open(const Cell* file, int error) {
  Cell f = *file;
  Cell text;
  reason_text(&text, error);
  fire(ErrorCode::access_cannot_open, &f, &text);
}

// Access `cannot-write` with the file and the system's reason.
[[noreturn]] void cannot_write(const Cell* file, int error) {
  if (error == EINTR && runtime::interrupt_pending) runtime::take_interrupt();
  Cell f = *file;
  Cell text;
  reason_text(&text, error);
  fire(ErrorCode::access_cannot_write, &f, &text);
}

// The characters of a file value from its head, as code points.
uint32_t char_at(const Cell* file, int32_t i) { return string::rs_abs_at(file, file->head() + i); }
int32_t length_of(const Cell* file) {
  Cell f = *file;
  return string::rs_length_q(&f);
}

// Only "/" separates folders: a backslash is a character of a POSIX name
// like any other (a file whose name ended in one could be written, but
// read, query and delete took it for a folder).
bool is_separator(uint32_t c) { return c == '/'; }

// Reads and drops `count` bytes (the seek of a file that cannot seek);
// false when the file ends first or fails.
bool skip_bytes(int fd, uint64_t count) {
  uint8_t scratch[4096];
  while (count > 0) {
    runtime::halt_point();
    int64_t got = read_data(fd, scratch, std::min<uint64_t>(count, sizeof scratch));
    if (got <= 0) return false;
    count -= static_cast<uint64_t>(got);
  }
  return true;
}

// Decodes UTF-8 into a new string buffer. Text that is not UTF-8 raises
// access invalid-utf8 with the bytes where decoding stopped: keeping only
// the text before them would lose the rest of the file without a word
// (read/binary gives the bytes as they are). So does a sequence cut off by
// the end of the bytes (a file or a body that ends in the middle of a
// character lost it without a word), unless a /part count ended them there
// (BytesEnd::part). The bytes write gives a lone surrogate or U+FFFE are
// taken back.
Node load_text(const uint8_t* bytes, uint64_t n, unicode::LineBreaks lb, BytesEnd end) {
  uint32_t left = 0;
  const Node node =
      unicode::load_utf8(bytes, static_cast<uint32_t>(n), kNoNode, &left, lb, unicode::Accept::written);
  if (left > 0 && end == BytesEnd::data) {
    Cell rest;
    binary::make_from(&rest, bytes + (n - left), left);
    fire(ErrorCode::access_invalid_utf8, &rest);
  }
  return node;
}

bool starts_with_mark(const uint8_t* bytes, uint64_t n) {
  return n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

// Appends a new string! of UTF-8 bytes at the tail of a block. Only the
// last line may end inside a sequence, where a /part count cut it.
void append_line(Node block, const uint8_t* bytes, uint64_t n, BytesEnd end) {
  Cell line;
  Node node;
  if (n == 0) {
    string::rs_make_at(&line, 1);
  } else if (starts_with_mark(bytes, n)) {
    // The decoder drops EF BB BF at its start as a byte-order mark; only
    // the text's own start has one (dropped before the lines are split), so
    // a U+FEFF opening a line is kept: a second mark goes in front.
    std::vector<uint8_t> marked(n + 3);
    std::memcpy(marked.data(), bytes, 3);
    std::memcpy(marked.data() + 3, bytes, n);
    node = load_text(marked.data(), n + 3, unicode::LineBreaks::keep, end);
    line = Cell{static_cast<uint32_t>(TypeId::string), 0, node, 0};
  } else {
    node = load_text(bytes, n, unicode::LineBreaks::keep, end);
    line = Cell{static_cast<uint32_t>(TypeId::string), 0, node, 0};
  }
  *append_slot(block) = line;
}

// The bytes of a value to write, owned or borrowed. Borrowed bytes point
// into a series and stay valid while no Qel code runs and nothing grows it.
class ValueBytes {
 public:
  ~ValueBytes() { std::free(owned_); }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // `part` limits the characters (bytes of a binary!); negative: all.
  void convert(const Cell* value, int64_t part) {
    if (value->is(TypeId::binary)) {
      Cell b = *value;
      int64_t n = binary::rs_length(&b);
      if (part >= 0 && part < n) n = part;
      data_ = binary::rs_head(&b);
      size_ = static_cast<uint64_t>(n);
      return;
    }
    if (value->is(TypeId::string)) {
      encode(value, part);
      return;
    }
    // Anything else is written as its molded text.
    Cell* scratch = stack::push_slot();
    string::rs_make_at(scratch, 16);
    Cell v = *value;
    actions::call_mold(&v, scratch, {}, nullptr, 0x7FFFFFFF, 0);
    encode(scratch, part);
    stack::pop(1);
  }

 private:
  void encode(const Cell* str, int64_t part) {
    Cell s = *str;
    int64_t n = string::rs_length_q(&s);
    if (part >= 0 && part < n) n = part;
    SeriesBuffer* b = string::buffer(&s);
    const uint32_t unit = b->unit();
    const uint8_t* units = string::char_at(b, s.head());
    if (unit == 1) {
      // ASCII text is its own UTF-8: write it from the series.
      const uint8_t* end = units + n;
      const uint8_t* p = units;
      while (p < end && *p < 0x80) p++;
      if (p == end) {
        data_ = units;
        size_ = static_cast<uint64_t>(n);
        return;
      }
    }
    const uint64_t room = unicode::max_utf8_bytes(static_cast<uint64_t>(n), unit,
                                                  unicode::LineBreaks::keep);
    owned_ = static_cast<uint8_t*>(std::malloc(std::max<uint64_t>(room, 1)));
    if (!owned_) memory::refused();
    // Pieces of a few million characters: Ctrl-C at the console halts a
    // long one between two (no file is touched yet).
    constexpr uint64_t kPiece = uint64_t{1} << 22;
    const uint64_t count = static_cast<uint64_t>(n);
    size_ = 0;
    for (uint64_t done = 0; done < count; done += kPiece) {
      if (done > 0) runtime::halt_point();
      size_ += unicode::encode_units_utf8(units + done * unit, std::min(kPiece, count - done), unit,
                                          owned_ + size_);
    }
    data_ = owned_;
  }

  uint8_t* owned_ = nullptr;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Where written bytes go: a descriptor, or the standard output through the
// output layer.
class Sink {
 public:
  // `halts`: the descriptor is a new file that replaces its target whole,
  // which Ctrl-C at the console may halt between two pieces of 64 MiB (the
  // new file is removed again and the target stays as it was). Bytes going
  // over or after a file's own are never halted part-way.
  explicit Sink(int fd, bool halts = false) : fd_(fd), halts_(halts) {}
  bool put(const uint8_t* bytes, uint64_t n) {
    if (n == 0) return true;
    if (fd_ < 0) {
      output::write_utf8(reinterpret_cast<const char*>(bytes), n);
      return true;
    }
    if (!halts_) return write_bytes(fd_, bytes, n);
    constexpr uint64_t kPiece = uint64_t{1} << 26;
    for (uint64_t done = 0; done < n; done += kPiece) {
      if (done > 0) runtime::halt_point();
      if (!write_bytes(fd_, bytes + done, std::min(kPiece, n - done))) return false;
    }
    return true;
  }

 private:
  int fd_;
  bool halts_;
};

const uint8_t kLineEnd[] = {'\n'};

// --- whole-file writes

// The file a path names once symbolic links are followed: a link is
// written through to the file it names (which need not exist yet). More
// than 40 links in a row are a loop: "" with errno ELOOP. `*descriptor`
// tells that a link of the process file system was met (/dev/stdout is
// /proc/self/fd/1): such a link stands for an open descriptor, whose file
// must be written where it is.
std::string follow_links(std::string path, bool* descriptor) {
  *descriptor = false;
  for (int hops = 0; hops <= 40; hops++) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (path.rfind("/proc/", 0) == 0) *descriptor = true;
    std::vector<char> target(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return path;
    std::string next(target.data(), static_cast<size_t>(n));
    if (next.empty()) return path;
    if (next[0] != '/') {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) next.insert(0, path, 0, slash + 1);
    }
    path = std::move(next);
  }
  errno = ELOOP;
  return std::string();
}

// The folder part of a path, with its final "/" ("" for a bare name).
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Makes a renamed or newly named entry durable: the folder holding it is
// synced. A file system that cannot sync a folder has nothing to do.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// True when the file carries what a new file would not get: an access
// control list, or attributes of the user's own ("user." names). What the
// system keeps there for itself (security labels, file system data) is no
// reason to write in place.
bool extra_attributes_q(int fd) {
  char names[1024];
  const ssize_t n = ::flistxattr(fd, names, sizeof names);
  if (n < 0) return errno == ERANGE;  // more names than room: some
  for (ssize_t i = 0; i < n;) {
    const char* name = names + i;
    if (std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0)
      return true;
    i += static_cast<ssize_t>(std::strlen(name)) + 1;
  }
  return false;
}

// Whether a file system is one the kernel makes up as it is read (/proc,
// /sys and their kind): its files are no files to replace (no new file can
// be made beside them, and a write was "no such file or directory") but
// settings that take their bytes as a device does, at once and in place.
bool pseudo_file_system_q(const struct statfs& fs) {
  constexpr long kConfigFs = 0x62656570, kFuseControl = 0x65735543;
  switch (static_cast<long>(fs.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC: case SELINUX_MAGIC:
    case SMACK_MAGIC: case PSTOREFS_MAGIC: case EFIVARFS_MAGIC: case BINFMTFS_MAGIC:
    case kConfigFs: case kFuseControl:
      return true;
    default:
      return false;
  }
}

bool pseudo_file_q(const std::string& path) {
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && pseudo_file_system_q(fs);
}

bool pseudo_file_q(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && pseudo_file_system_q(fs);
}

// The error number a replacement gives when the new file cannot have the
// target's owner or group: the target is then written in place.
constexpr int kOwnerNotKept = -1;

// A new file beside the target that takes the bytes of a whole-file write
// and is renamed over the target once all of them are in and on the disk,
// so that a write that fails part-way (no space left, a size limit), or a
// power cut, leaves the old file as it was. Removed again unless it took
// the target's place; while it exists its name is known to the signal
// handlers, which remove it when the process is ended (runtime/signals.h).
class Replacement {
 public:
  ~Replacement() { discard(); }

  // Makes the new file in the target's folder, with the target's owner,
  // group and permission bits when it exists (0666 less the umask when it
  // does not). 0, kOwnerNotKept (the new file is removed again), or the
  // error number.
  int open(const std::string& target, const struct stat* old) {
    const std::string folder = folder_of(target);
    static uint32_t counter = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
      const uint64_t stamp = static_cast<uint64_t>(::getpid()) * 2654435761u ^
                             static_cast<uint64_t>(std::time(nullptr)) ^ ++counter * 40503u;
      char name[40];
      std::snprintf(name, sizeof name, ".qel-%08x.tmp", static_cast<uint32_t>(stamp));
      std::string path = folder + name;
      int fd;
      {
        runtime::HoldSignals hold;
        do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) runtime::set_temporary_file(path.c_str());
      }
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return errno;
      }
      fd_ = fd;
      temp_ = std::move(path);
      if (old) {
        // Owner first: a change of owner may clear set-user-id bits. Only
        // the owner or the superuser may give the file back to its owner;
        // a file that would change hands is written in place instead.
        if (::fchown(fd_, old->st_uid, old->st_gid) != 0) {
          struct stat made;
          if (::fstat(fd_, &made) != 0 || made.st_uid != old->st_uid || made.st_gid != old->st_gid) {
            discard();
            return kOwnerNotKept;
          }
        }
        if (::fchmod(fd_, old->st_mode & 07777) != 0) return errno;
      }
      return 0;
    }
    return EEXIST;
  }
  int fd() const { return fd_; }

  // Syncs and closes the new file and puts it in the target's place, then
  // syncs the folder: 0, or the error number (the new file is then
  // removed).
  int commit(const std::string& target) {
    const int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 && errno != EINVAL) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (!close_file(fd)) return errno;
    {
      runtime::HoldSignals hold;
      if (::rename(temp_.c_str(), target.c_str()) != 0) return errno;
      runtime::set_temporary_file(nullptr);
    }
    temp_.clear();
    sync_folder(folder_of(target));
    return 0;
  }

  // Closes and removes the new file.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (temp_.empty()) return;
    runtime::HoldSignals hold;
    ::unlink(temp_.c_str());
    runtime::set_temporary_file(nullptr);
    temp_.clear();
  }

 private:
  int fd_ = -1;
  std::string temp_;
};

}  // namespace

Cell* os_text(Cell* out, std::string_view name) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  const uint8_t* const end = p + name.size();
  string::rs_make_at(out, static_cast<uint32_t>(name.size()));
  while (p < end) {
    const size_t valid = unicode::utf8_valid_prefix(p, static_cast<size_t>(end - p));
    string::append_utf8(out, std::string_view(reinterpret_cast<const char*>(p), valid));
    p += valid;
    if (p < end) string::append_char(string::buffer(out), 0xDC00u + *p++);
  }
  return out;
}

std::string os_bytes(const Cell* text) {
  std::string bytes = unicode::to_utf8_string(text);
  // U+DC80..U+DCFF are ED B2 80 to ED B3 BF in UTF-8; ED only ever leads a
  // sequence, so nothing else matches.
  if (bytes.find('\xED') == std::string::npos) return bytes;
  size_t out = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    const auto b2 = i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
    if (static_cast<uint8_t>(bytes[i]) == 0xED && (b2 & 0xFE) == 0xB2) {
      const auto b3 = static_cast<uint8_t>(bytes[i + 2]);
      bytes[out++] = static_cast<char>(0x80 | (b2 & 1) << 6 | (b3 & 0x3F));
      i += 2;
    } else {
      bytes[out++] = bytes[i];
    }
  }
  bytes.resize(out);
  return bytes;
}

// --- lower operations ----------------------------------------------------

int open_file(const std::string& path, uint32_t mode) {
  int flags = O_CLOEXEC;
  if (mode & open_mode::read) {
    flags |= O_RDONLY;
  } else {
    flags |= O_WRONLY | O_CREAT;
    if (mode & open_mode::append) flags |= O_APPEND;
    if (!(mode & (open_mode::append | open_mode::seek))) flags |= O_TRUNC;
  }
  // An open may wait without end (a FIFO nobody opens at the other end):
  // an interrupt that came before it, while a former native ran, halts
  // here as one that breaks the wait off does.
  if (runtime::interrupt_pending) runtime::take_interrupt();
  int fd;
  do fd = ::open(path.c_str(), flags, 0666);
  while (fd < 0 && again(errno));
  return fd;
}

int64_t file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

bool stream_q(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

bool seek(int fd, int64_t offset) {
  return offset >= 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == offset;
}

int64_t read_data(int fd, uint8_t* buffer, uint64_t count) {
  // One read(2) of a large file is not broken off by a signal: it runs on
  // for as long as the disk and the page faults of the buffer take (seconds
  // for a gigabyte). Pieces of 16 MB cost nothing in speed, and Ctrl-C at
  // the console halts the read between two of them.
  constexpr uint64_t kPiece = uint64_t{16} << 20;
  uint64_t done = 0;
  while (done < count) {
    if (done > 0) runtime::halt_point();
    size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, kPiece));
    ssize_t got = ::read(fd, buffer + done, want);
    if (got < 0) {
      if (again(errno)) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool write_bytes(int fd, const uint8_t* bytes, uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, uint64_t{1} << 30));
    ssize_t put = ::write(fd, bytes + done, want);
    if (put < 0) {
      if (errno == EINTR && !runtime::interrupt_pending) continue;
      return false;
    }
    if (put == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<uint64_t>(put);
    // A pipe or FIFO whose reader stopped reading holds the write for as
    // long as it likes, and a signal only cuts it short: Ctrl-C at the
    // console ends it as a failure, which cannot_write turns into the halt.
    // (A regular file takes all it is given, and is never left half
    // written for an interrupt.)
    if (static_cast<size_t>(put) < want && runtime::interrupt_pending) {
      errno = EINTR;
      return false;
    }
  }
  return true;
}

bool close_file(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  return ::close(fd) == 0 || errno == EINTR;
}

bool make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool file_exists_q(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool dir_exists_q(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// --- chunks of a stream of unknown size

namespace {
constexpr uint64_t kHugePage = uint64_t{2} << 20;
}  // namespace

uint8_t* Chunks::try_add(uint64_t size) {
  chunks_.reserve(chunks_.size() + 1);
  // A large chunk in whole huge pages where the system gives them: it is
  // filled at once, and a fault per small page made reading a device
  // slower than the device.
  void* block;
  const uint64_t whole = size + kFront;
  if (whole >= kHugePage) {
    const uint64_t rounded = (whole + kHugePage - 1) & ~(kHugePage - 1);
    block = std::aligned_alloc(kHugePage, rounded);
    if (block) ::madvise(block, rounded, MADV_HUGEPAGE);
  } else {
    block = std::malloc(whole);
  }
  if (!block) return nullptr;
  uint8_t* bytes = static_cast<uint8_t*>(block) + kFront;
  chunks_.push_back({block, bytes, 0, size});
  return bytes;
}

uint8_t* Chunks::add(uint64_t size) {
  uint8_t* p = try_add(size);
  if (!p) memory::refused();
  return p;
}

void Chunks::fill(uint64_t used) {
  total_ += used - chunks_.back().used;
  chunks_.back().used = used;
}

uint8_t* Chunks::room(uint64_t* n) {
  if (chunks_.empty() || chunks_.back().used == chunks_.back().size) {
    const uint64_t size =
        chunks_.empty() ? kFirst : std::min(chunks_.back().size * 2, kLargest);
    if (!try_add(size)) return nullptr;
  }
  Chunk& c = chunks_.back();
  *n = c.size - c.used;
  return c.bytes + c.used;
}

void Chunks::wrote(uint64_t n) {
  chunks_.back().used += n;
  total_ += n;
}

void Chunks::release(size_t i) {
  std::free(chunks_[i].block);
  chunks_[i].block = nullptr;
}

void Chunks::move_to(uint8_t* to) {
  for (size_t i = 0; i < chunks_.size(); i++) {
    if (chunks_[i].used > 0) std::memcpy(to, chunks_[i].bytes, chunks_[i].used);
    to += chunks_[i].used;
    release(i);
  }
  clear();
}

void Chunks::move_to(std::string& out) {
  out.reserve(out.size() + total_);
  for (size_t i = 0; i < chunks_.size(); i++) {
    out.append(reinterpret_cast<const char*>(chunks_[i].bytes), chunks_[i].used);
    release(i);
  }
  clear();
}

void Chunks::move_to(std::vector<uint8_t>& out) {
  out.reserve(out.size() + total_);
  for (size_t i = 0; i < chunks_.size(); i++) {
    out.insert(out.end(), chunks_[i].bytes, chunks_[i].bytes + chunks_[i].used);
    release(i);
  }
  clear();
}

void Chunks::clear() {
  for (const Chunk& c : chunks_) std::free(c.block);
  chunks_.clear();
  total_ = 0;
}

// --- reading -------------------------------------------------------------

uint64_t planned_read_size(int64_t size, int64_t seek, int64_t part) {
  if (size <= 0) return 0;
  uint64_t take = static_cast<uint64_t>(size);
  if (seek > 0) take = static_cast<uint64_t>(seek) >= take ? 0 : take - static_cast<uint64_t>(seek);
  if (part >= 0 && static_cast<uint64_t>(part) < take) take = static_cast<uint64_t>(part);
  if (take > memory::kMaxSeriesBytes) fire(ErrorCode::script_too_long);
  return take;
}

ReadStatus read_fd(int fd, int64_t part, int64_t seek_to, ReadTarget& target, uint64_t* count,
                   bool* ended) {
  *count = 0;
  bool at_end = true;
  if (ended == nullptr) ended = &at_end;
  *ended = true;
  const int64_t size = file_size(fd);
  if (size < 0) return ReadStatus::cannot_open;
  if (size > 0) {
    const uint64_t take = planned_read_size(size, seek_to, part);
    if (take == 0) return ReadStatus::ok;
    if (seek_to > 0 && !seek(fd, seek_to)) return ReadStatus::cannot_open;
    uint8_t* p = target.reserve(take, 0);
    // A file that shrank since it was sized gives fewer bytes; only those
    // are used.
    const int64_t got = read_data(fd, p, take);
    if (got < 0) return ReadStatus::cannot_open;
    *count = static_cast<uint64_t>(got);
    // The plan took the whole rest of the file, or the file came to its end
    // before it.
    *ended = got < static_cast<int64_t>(take) ||
             std::max<int64_t>(seek_to, 0) + got >= size;
    return ReadStatus::ok;
  }
  // The size is unknown: read to the end (or to the part) in chunks, then
  // into the target at once.
  if (part == 0) return ReadStatus::ok;
  // A count past what a series holds cannot be met: it fails at once, as
  // the plan of a regular file that long does (reading up to the limit
  // first took seconds and 2 GB of memory before the same error).
  if (part > 0 && static_cast<uint64_t>(part) > memory::kMaxSeriesBytes) fire(ErrorCode::script_too_long);
  // A pipe or terminal (the standard input among them) may wait for what
  // the program has printed: that goes out first.
  if (stream_q(fd)) output::flush();
  if (seek_to > 0 && !seek(fd, seek_to)) {
    // Skipping by reading takes as long as reading those bytes: it goes no
    // further than a read may (an endless device would keep it going for
    // hours).
    if (static_cast<uint64_t>(seek_to) > memory::kMaxSeriesBytes) fire(ErrorCode::script_too_long);
    if (!skip_bytes(fd, static_cast<uint64_t>(seek_to))) return ReadStatus::ok;
  }
  const uint64_t limit = part > 0 ? static_cast<uint64_t>(part) : UINT64_MAX;
  uint64_t used = 0;
  uint64_t chunk = Chunks::kFirst;
  Chunks chunks;
  while (used < limit) {
    if (used == memory::kMaxSeriesBytes) {
      // Full: one more byte means the file is more than a series holds.
      uint8_t probe;
      int64_t more = read_data(fd, &probe, 1);
      if (more < 0) return ReadStatus::cannot_open;
      if (more > 0) fire(ErrorCode::script_too_long);
      break;
    }
    const uint64_t want = std::min({chunk, limit - used, memory::kMaxSeriesBytes - used});
    uint8_t* p = chunks.add(want);
    const int64_t got = read_data(fd, p, want);
    if (got < 0) return ReadStatus::cannot_open;
    chunks.fill(static_cast<uint64_t>(got));
    used += static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) < want) break;  // the end of the file
    chunk = std::min(chunk * 2, Chunks::kLargest);
  }
  chunks.move_to(target.reserve(std::max<uint64_t>(used, 1), 0));
  // Stopped by the part, the stream may hold more: only reading another
  // byte could tell, and that byte would be lost to the stream's next reader.
  *ended = used < limit;
  *count = used;
  return ReadStatus::ok;
}

ReadStatus read_into(const std::string& path, int64_t part, int64_t seek_to, ReadTarget& target,
                     uint64_t* count, bool* ended) {
  *count = 0;
  Fd fd(open_file(path, open_mode::read));
  if (fd.get() < 0) return ReadStatus::cannot_open;
  const ReadStatus status = read_fd(fd.get(), part, seek_to, target, count, ended);
  // The error number of a failure outlives the close.
  const int error = errno;
  fd.close();
  errno = error;
  return status;
}

bool dir_path_q(const Cell* file) {
  const int32_t n = length_of(file);
  if (n == 0) return false;
  const uint32_t last = char_at(file, n - 1);
  if (is_separator(last)) return true;
  if (last != '.') return false;
  if (n == 1) return true;
  const uint32_t before = char_at(file, n - 2);
  if (is_separator(before)) return true;
  return before == '.' && (n == 2 || is_separator(char_at(file, n - 3)));
}

Cell* bytes_to_string(const uint8_t* bytes, uint64_t n, Cell* out, BytesEnd end) {
  Node node = load_text(bytes, n, unicode::LineBreaks::convert, end);
  *out = Cell{static_cast<uint32_t>(TypeId::string), 0, node, 0};
  return out;
}

Cell* lines_to_block(const uint8_t* bytes, uint64_t n, Cell* out, BytesEnd end) {
  block::make_at(out, 1);
  const Node blk = out->node();
  const uint8_t* p = bytes;
  const uint8_t* last = bytes + n;
  if (starts_with_mark(p, n)) p += 3;  // the text's byte-order mark
  while (p < last) {
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', last - p));
    if (!lf) {
      append_line(blk, p, last - p, end);
      break;
    }
    const uint8_t* stop = lf > p && lf[-1] == '\r' ? lf - 1 : lf;
    append_line(blk, p, stop - p, BytesEnd::data);
    p = lf + 1;
  }
  return out;
}

Cell* read(const Cell* file, int64_t part, int64_t seek_to, bool binary, bool lines, Cell* out) {
  if (dir_path_q(file)) return read_dir(file, out);
  const std::string path = file::to_os_path(file);
  uint64_t count = 0;
  if (binary) {
    BinaryTarget target;
    if (read_into(path, part, seek_to, target, &count) != ReadStatus::ok) cannot_open(file, errno);
    return target.finish(count, out);
  }
  HeapTarget target;
  bool ended = true;
  if (read_into(path, part, seek_to, target, &count, &ended) != ReadStatus::ok)
    cannot_open(file, errno);
  // A read that a /part count stopped before the file's end may end inside
  // a character; at the end of the file, the character is cut off there.
  const BytesEnd end = ended ? BytesEnd::data : BytesEnd::part;
  if (lines) return lines_to_block(target.data(), count, out, end);
  return bytes_to_string(target.data(), count, out, end);
}

Cell* read_dir(const Cell* dir, Cell* out) {
  const std::string path = file::to_os_path(dir);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) cannot_open(dir, errno);
  block::make_at(out, 16);
  const Node blk = out->node();
  std::string name;
  std::string full;
  for (;;) {
    // readdir answers null both at the end and on a failure (a folder
    // removed or a disk failing while it is listed): only errno tells them
    // apart, and a failure is no shorter listing.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) cannot_open(dir, errno);
      break;
    }
    name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      full = path;
      if (full.empty() || full.back() != '/') full.push_back('/');
      full += name;
      folder = dir_exists_q(full);
    }
    if (folder) name.push_back('/');
    Cell f;
    os_text(&f, name);
    f.set_type(TypeId::file);
    *append_slot(blk) = f;
  }
  return out;
}

// --- writing -------------------------------------------------------------

namespace {

// The bytes of a write, all made before any file is touched: a value that
// cannot be written (a mold that fails) must leave the file as it was, not
// emptied or written in part.
class WriteBytes {
 public:
  // With `lines` each value of a block, or the one value, ends with LF.
  WriteBytes(const Cell* data, int64_t limit, bool lines) : lines_(lines) {
    if (lines && data->is(TypeId::block)) {
      Cell blk = *data;
      const int32_t n = block::rs_length_q(&blk);
      for (int32_t i = 0; i < n; i++) {
        // Re-read the cell each time: molding a value allocates.
        Cell item = memory::series(blk.node())->cells()[blk.head() + i];
        pieces_.push_back(std::make_unique<ValueBytes>());
        pieces_.back()->convert(&item, -1);
      }
    } else {
      pieces_.push_back(std::make_unique<ValueBytes>());
      pieces_.back()->convert(data, limit);
    }
  }
  uint64_t total() const {
    uint64_t n = 0;
    for (const auto& piece : pieces_) n += piece->size() + (lines_ ? 1 : 0);
    return n;
  }
  // Whether the bytes go out in one system call (see put).
  bool one_write() const { return total() < kBatch; }
  // False with errno set when the sink refuses or stops short. Short
  // pieces (the values of a block written as lines, each with its line
  // end) go out gathered, a system call for each 64 KiB rather than two
  // for each line.
  bool put(Sink sink) const {
    // All the room is taken before the first byte goes out: a refusal
    // later would leave the write made in part, past the writer's cut back.
    std::vector<uint8_t> batch;
    batch.reserve(std::min<uint64_t>(total(), kBatch));
    auto send = [&] {
      const bool ok = batch.empty() || sink.put(batch.data(), batch.size());
      batch.clear();
      return ok;
    };
    for (const auto& piece : pieces_) {
      const uint64_t n = piece->size();
      if (n >= kBatch) {
        if (!send() || !sink.put(piece->data(), n)) return false;
      } else {
        if (batch.size() + n + 1 > kBatch && !send()) return false;
        batch.insert(batch.end(), piece->data(), piece->data() + n);
      }
      if (lines_) batch.push_back(kLineEnd[0]);
    }
    return send();
  }

 private:
  static constexpr size_t kBatch = size_t{1} << 16;
  std::vector<std::unique_ptr<ValueBytes>> pieces_;
  bool lines_;
};

// Where a write in place puts its bytes.
enum class Placement { whole, append, seek };

// Writes the bytes through `fd`, a file opened for writing without being
// emptied: over the file from its start, cut to the new length after (a
// whole-file write that cannot replace the file), at its end, or at
// `seek_to`. A regular file that fails to take them all is cut back to its
// old length; every write to one first makes sure of the room (the size
// limit, the space on the disk), since stopping part-way over old bytes
// would leave neither those nor the new. 0, or the error number.
int put_in_place(int fd, const WriteBytes& bytes, Placement how, int64_t seek_to) {
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !pseudo_file_q(fd);
  const off_t old_size = regular ? st.st_size : 0;
  const uint64_t total = bytes.total();
  // A stream (pipe, socket, terminal, /dev/null) has no position: the
  // seek is not applied and the bytes go where the stream takes them.
  if (how == Placement::seek && seek_to > 0 && !stream_q(fd) && !seek(fd, seek_to)) return errno;
  // Where the bytes go over old ones, the room is made sure of first:
  // cutting the file back after a failure restores its length, not the old
  // bytes a whole or /seek write went over (an append is only cut back).
  if (regular && how != Placement::append) {
    const uint64_t start = how == Placement::seek && seek_to > 0 ? static_cast<uint64_t>(seek_to) : 0;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        start + total > limit.rlim_cur)
      return EFBIG;
    if (total > 0 &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start), static_cast<off_t>(total)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT))
      return errno;
  }
  output::flush_for(fd);
  // A signal that ends the program while a regular file is written where it
  // is would leave it part new and part old, or an append made in part: it
  // waits until the bytes are in (or cut back) and the file has its length.
  // (One system call is not split by a signal, though a whole write's cut
  // to length is a second; a stream is not held, since its reader may never
  // take the bytes.)
  std::optional<runtime::HoldSignals> hold;
  if (regular && (how == Placement::whole || !bytes.one_write())) hold.emplace();
  if (!bytes.put(Sink(fd))) {
    const int error = errno;
    struct stat now;
    if (regular && ::fstat(fd, &now) == 0 && now.st_size > old_size) (void)!::ftruncate(fd, old_size);
    return error;
  }
  if (how == Placement::whole && regular && ::ftruncate(fd, static_cast<off_t>(total)) != 0)
    return errno;
  return 0;
}

// A whole-file write (see files.h): a new file renamed over the target,
// or, where that would not keep what the target has, the target written in
// place.
void write_whole(const Cell* file, const std::string& path, const WriteBytes& bytes) {
  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0;
  // A loop of links, a name too long, a folder that may not be searched.
  if (!exists && errno != ENOENT) cannot_write(file, errno);
  if (exists && S_ISDIR(old.st_mode)) cannot_write(file, EISDIR);
  bool through_descriptor = false;
  const std::string target = follow_links(path, &through_descriptor);
  if (target.empty()) cannot_write(file, errno);
  if (through_descriptor && exists && output::standard_output_q(old.st_dev, old.st_ino)) {
    // /dev/stdout: the bytes join the program's own output where it
    // stands (opened anew, a file that is the output would be written
    // over what was printed before).
    (void)bytes.put(Sink(-1));
    return;
  }
  // A file that is the program's output (redirected to it) first takes
  // what was printed before the write and is still buffered, as unbuffered
  // output would have: flushed later, it went to the replaced file.
  if (exists && output::standard_output_q(old.st_dev, old.st_ino)) output::flush();
  if (!exists) {
    Replacement replacement;
    if (const int error = replacement.open(target, nullptr)) cannot_write(file, error);
    if (!bytes.put(Sink(replacement.fd(), true))) cannot_write(file, errno);
    if (const int error = replacement.commit(target)) cannot_write(file, error);
    return;
  }
  const bool in_place = !S_ISREG(old.st_mode) || through_descriptor || pseudo_file_q(target);
  // A device, a pipe, an open descriptor's file or a file of /proc or /sys
  // is written as it is.
  // Otherwise only a file the writer may change is replaced: opening it
  // for writing asks the system (mode bits, owner, access lists, a file
  // system mounted read-only). A program that is running refuses that
  // open, yet may be replaced.
  Fd fd(open_file(in_place ? path : target, open_mode::write | open_mode::seek));
  if (fd.get() < 0 &&
      (in_place ||
       !(errno == ETXTBSY && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0)))
    cannot_write(file, errno);
  // A file with other names (hard links) or attributes a new file would
  // not get is written in place, as is one whose owner or group the new
  // file cannot take, or whose folder takes no new file or no rename.
  if (!in_place && (fd.get() < 0 || (old.st_nlink == 1 && !extra_attributes_q(fd.get())))) {
    Replacement replacement;
    int error = replacement.open(target, &old);
    const bool refused = error == kOwnerNotKept || error == EACCES || error == EPERM;
    if (error == 0) {
      if (!bytes.put(Sink(replacement.fd(), true))) cannot_write(file, errno);
      error = replacement.commit(target);
      if (error == 0) return;
    }
    const bool rename_refused = error == EACCES || error == EPERM || error == EBUSY;
    if (fd.get() < 0 || !(refused || rename_refused))
      cannot_write(file, error == kOwnerNotKept ? EPERM : error);
  }
  if (const int error = put_in_place(fd.get(), bytes, Placement::whole, -1)) cannot_write(file, error);
  if (!fd.close()) cannot_write(file, errno);
}

}  // namespace

void write(const Cell* file, const Cell* data, const Cell* part, int64_t seek_to, bool,
           bool append, bool lines) {
  int64_t limit = -1;
  if (part) {
    if (!part->is(TypeId::integer)) {
      Cell ref = refinement::load("part");
      Cell v = *part;
      fire(ErrorCode::script_invalid_refine_arg, &ref, &v);
    }
    limit = part->integer();
    if (limit < 0) {
      // A negative count is no count of characters: taken as nothing to
      // write, the call reported success for a file it never wrote.
      Cell ref = refinement::load("part");
      Cell v = *part;
      fire(ErrorCode::script_invalid_refine_arg, &ref, &v);
    }
  }
  const WriteBytes bytes(data, limit, lines);
  if (!file) {
    (void)bytes.put(Sink(-1));
    return;
  }
  const std::string path = file::to_os_path(file);
  if (!append && seek_to < 0) return write_whole(file, path, bytes);
  struct stat before;
  const bool existed = ::stat(path.c_str(), &before) == 0 || errno != ENOENT;
  Fd fd(open_file(path, open_mode::write | (append ? open_mode::append : open_mode::seek)));
  if (fd.get() < 0) cannot_write(file, errno);
  const int error =
      put_in_place(fd.get(), bytes, append ? Placement::append : Placement::seek, seek_to);
  if (error) {
    // A file this write made and could not fill is removed again (it was
    // left empty under the name, as if written): only that file, still
    // empty, where it was made.
    struct stat made, now;
    if (!existed && ::fstat(fd.get(), &made) == 0 && S_ISREG(made.st_mode) && made.st_size == 0 &&
        ::stat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
      ::unlink(path.c_str());
    cannot_write(file, error);
  }
  if (!fd.close()) cannot_write(file, errno);
}

// --- dates, deletion, renaming, sizes ------------------------------------

bool query(const Cell* file, FileTime* time) {
  struct stat st;
  const std::string path = file::to_os_path(file);
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  const int32_t n = length_of(file);
  if (n > 0 && is_separator(char_at(file, n - 1)) && !S_ISDIR(st.st_mode)) return false;
  std::tm tm{};
  const std::time_t seconds = st.st_mtim.tv_sec;
  if (!::gmtime_r(&seconds, &tm)) return false;
  time->year = tm.tm_year + 1900;
  time->month = tm.tm_mon + 1;
  time->day = tm.tm_mday;
  time->hour = tm.tm_hour;
  time->minute = tm.tm_min;
  time->second = tm.tm_sec;
  time->nanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec / 1000000 * 1000000);
  return true;
}

bool delete_(const Cell* file) {
  std::string path = file::to_os_path(file);
  if (path.empty()) return false;
  if (!dir_path_q(file)) return ::unlink(path.c_str()) == 0;
  // A folder named with a final "." (%d/.) is the folder itself; rmdir
  // refuses a last component ".", so it is given as %d/.
  if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.pop_back();
  return ::rmdir(path.c_str()) == 0;
}

bool rename(const Cell* from, const Cell* to) {
  const std::string a = file::to_os_path(from);
  const std::string b = file::to_os_path(to);
  if (a.empty() || b.empty()) return false;
  // A name that is taken is refused: the system's rename would silently
  // replace that file (or empty folder) and its contents would be lost.
  // The same file under another spelling (%a and %./a) is no other file.
  const auto same_file = [&a, &b] {
    struct stat sa, sb;
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  };
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return same_file() && ::rename(a.c_str(), b.c_str()) == 0;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  struct stat st;
  if (::lstat(b.c_str(), &st) == 0) return same_file() && ::rename(a.c_str(), b.c_str()) == 0;
  if (errno != ENOENT) return false;
  return ::rename(a.c_str(), b.c_str()) == 0;
}

// A FIFO, socket or device is answered from its status, never opened: the
// open of a FIFO without a writer waits for ever, and none of them has a
// size to report (0, or none when it cannot be read). A regular file is
// still opened, so that one this user cannot read answers none; the open
// does not wait should a FIFO have taken its place meanwhile.
int64_t size_of(const Cell* file) {
  if (dir_path_q(file)) return -1;
  const std::string path = file::to_os_path(file);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  if (!S_ISREG(st.st_mode)) return ::access(path.c_str(), R_OK) == 0 ? 0 : -1;
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (raw < 0 && again(errno));
  Fd fd(raw);
  if (fd.get() < 0) return -1;
  return file_size(fd.get());
}

}  // namespace qel::files
