// The snapshot of the booted heap: the series memory and the tables outside
// it as the library's top-level code left them, written once at build time
// and mapped at every start instead of running that code again.
//
// The image, one byte string (`write` makes it, `map` takes it):
//   - a header: the magic, the format version, `made_from` (a hash of what
//     the image was made from: the program that maps it must give the same,
//     else it boots the slow way) and where the parts below lie;
//   - the frame image, on a 4096-byte boundary: every live framed buffer,
//     header and data area, one after another as the last collection left
//     them (the spare bytes after each buffer are zeros). `map` uses it in
//     place as one series frame of its own, full up to its end: values hold
//     nodes, never addresses, so nothing inside it changes;
//   - the node table: one word per node below the highest, the buffer's
//     offset in the frame image, or a free node's entry as the table holds
//     it (the free nodes chained in ascending order, as after a collection),
//     or a mark for a heap-backed series;
//   - the heap-backed series (the root block ...), copied into new heap
//     blocks by `map`;
//   - the tables outside the series memory, one record per row of the list
//     the program gives (`Table`), each under its name.
// Big buffers cannot be written (none exists at that point; `write` says so
// if one ever does).
//
// Mapping happens at one moment of start-up only: after the steps that come
// before the boot values, whose series the image holds under the same nodes
// (a start-up that makes them differently gives a different `made_from`).
// The buffers those steps made are dropped with their frame's content, the
// node table is rebuilt from the image, the heap-backed series of the same
// nodes take the image's contents, the tables load, then each row's `after`
// runs: it drops what a module keyed to the heap of before (caches) and
// re-creates what the image cannot hold (function pointers, addresses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace qel::snapshot {

// A frame image stays below 2 GB (its offsets take 31 bits).
inline constexpr uint32_t kMaxFrameBytes = 0x80000000u;

// The bytes a writer appends.
class Out {
 public:
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    data_.insert(data_.end(), b, b + n);
  }
  template <typename T>
  void value(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&v, sizeof v);
  }
  // A count, then the elements.
  template <typename T>
  void values(const T* first, size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    value(static_cast<uint32_t>(count));
    bytes(first, count * sizeof(T));
  }
  template <typename T>
  void values(const std::vector<T>& v) {
    values(v.data(), v.size());
  }
  // Zeros up to a multiple of `unit` bytes.
  void align(size_t unit) { data_.resize((data_.size() + unit - 1) / unit * unit, 0); }
  size_t size() const { return data_.size(); }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Reads what an Out wrote. A read past the end gives zeros and marks the
// reader failed, so a short or damaged image never reads outside itself.
class In {
 public:
  In() = default;
  In(const uint8_t* first, size_t size) : at_(first), end_(first + size) {}
  bool bytes(void* p, size_t n) {
    if (n > static_cast<size_t>(end_ - at_)) {
      failed_ = true;
      std::memset(p, 0, n);
      at_ = end_;
      return false;
    }
    std::memcpy(p, at_, n);
    at_ += n;
    return true;
  }
  template <typename T>
  T value() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    bytes(&v, sizeof v);
    return v;
  }
  template <typename T>
  void values(std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint32_t n = value<uint32_t>();
    if (uint64_t{n} * sizeof(T) > static_cast<size_t>(end_ - at_)) {
      failed_ = true;
      v.clear();
      at_ = end_;
      return;
    }
    v.resize(n);
    bytes(v.data(), n * sizeof(T));
  }
  // Exactly `count` elements into `out` (a fixed table): false, reading
  // nothing more, when the image holds another count.
  template <typename T>
  bool values_into(T* out, size_t count) {
    if (value<uint32_t>() != count) {
      failed_ = true;
      return false;
    }
    return bytes(out, count * sizeof(T));
  }
  // Skips n bytes; the skipped part as a reader of its own.
  In part(size_t n) {
    if (n > static_cast<size_t>(end_ - at_)) {
      failed_ = true;
      at_ = end_;
      return In();
    }
    In p(at_, n);
    at_ += n;
    return p;
  }
  const uint8_t* at() const { return at_; }
  size_t left() const { return static_cast<size_t>(end_ - at_); }
  bool failed() const { return failed_; }

 private:
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool failed_ = false;
};

// One row of the list of tables outside the series memory (startup/
// snapshot.cpp holds the list). `save` writes the table at build time and
// `load` reads it back at start (either may be null: nothing saved); after
// every row loaded, each `after` runs in list order (null: nothing to do).
struct Table {
  const char* name;
  void (*save)(Out&);
  void (*load)(In&);
  void (*after)();
};

// The writer's side, right after a collection: the image of the series
// memory and of the tables. False, with the reason in `why`, when the heap
// holds what an image cannot (a big buffer).
// The buffers of the nodes in `first` lead the frame image, in that order
// (what every start reads, kept together).
bool write(uint64_t made_from, std::span<const Table> tables, std::span<const uint32_t> first,
           std::vector<uint8_t>& image, const char** why);

// True when `image` is a whole image of this format made from `made_from`
// for these tables (their names in this order), whose node table and
// heap-backed series fit the present heap: mapping it cannot fail then.
// Reads the header and the small parts, never the frame image.
// `words_checked`: the image is one this same build made and read back
// whole (the program's own): each of the node table's words is not checked
// again, only what depends on the present heap.
bool acceptable(std::span<const uint8_t> image, uint64_t made_from, std::span<const Table> tables,
                bool words_checked = false);

// The node table of an image laid out ahead, as the process's table holds
// it once the image is mapped where it lies: each framed buffer's entry its
// address. A position-dependent program links it beside its image
// (`node_table_source` writes it, the linker fills the addresses in), on
// page boundaries of a writable section mapped from the executable, so
// that mapping moves those pages under the node table instead of filling
// its entries: they are read from the file as they are touched and copied
// only when written. `frames` and `nodes` say what it was made for: the
// address of the frame image and the count of entries that matter; `key`
// the image's `made_from`.
struct BuiltTable {
  std::span<uint8_t> entries;
  const uint8_t* frames;
  uint64_t nodes;
  uint64_t key;
};

// Maps an acceptable image (`acceptable` is asked first: false, changing
// nothing, when it is not). The frame image is used in place: `image` must
// stay writable and alive for the rest of the process, on a 16-byte boundary.
// `built`: the image's node table laid out ahead, or null (any that was
// made for something else is passed over).
bool map(std::span<uint8_t> image, uint64_t made_from, std::span<const Table> tables,
         bool words_checked = false, const BuiltTable* built = nullptr);

// The assembler text of the node table of `image` (an acceptable image),
// laid out ahead as BuiltTable says, for a program that places `image` at
// the symbol `image_symbol`: the section `.qel_node_table` between the
// symbols qel_node_table_begin and qel_node_table_end (page boundaries),
// and qel_node_table_for (three 8-byte words: the frame image's address,
// the entries that matter, the key). Empty when the image does not read
// back.
std::string node_table_source(std::span<const uint8_t> image, const char* image_symbol);

// Gives back the pages of a mapped image that only `map` reads (the node
// table's words, the heap-backed series, the tables: all copied by then),
// for an image in a file-backed mapping (the executable's), whose pages
// come back from the file if anything reads them again. Never for an image
// in anonymous or heap memory: those pages would read as zeros.
void release_read_parts(std::span<uint8_t> image);

}  // namespace qel::snapshot
