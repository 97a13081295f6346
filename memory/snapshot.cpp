// The snapshot image (memory/snapshot.h): its header and the records of the
// tables around the series memory's part (memory/series_image.h).
#include "memory/snapshot.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/verify.h"
#include "memory/series_image.h"

namespace qel::snapshot {

namespace {

// The eight bytes every image starts with; `header_of` compares all eight with `memcmp`, the
// trailing zero included.
constexpr char kMagic[8] = {'Q', 'E', 'L', 'S', 'N', 'A', 'P', 0};
constexpr uint32_t kVersion = 1;
// The alignment of the frame image and of the whole image: `write` pads to it before the frame
// image and at the end, and `header_of` refuses any `frames_at` that is not a multiple of it.
constexpr size_t kFrameAlign = 4096;

// Lies at byte 0 of the image: `write` appends it zeroed and copies the finished one over it at
// the end, and the readers use it in place through `reinterpret_cast`. Every `_at` counts from the
// image's first byte. With six offsets and sizes it is 80 bytes.
struct Header {
  char magic[8];
  uint32_t version;
  uint32_t header_bytes;
  uint64_t made_from;
  uint64_t total_bytes;
  uint64_t frames_at, frames_bytes;  // the frame image
  uint64_t meta_at, meta_bytes;      // the node table and the heap-backed series
  uint64_t tables_at, tables_bytes;  // the tables, one record each
};

// True when bytes `at` up to `at + bytes` lie within the image. It subtracts rather than adds, so
// a huge `at` or `bytes` cannot wrap around. Example: `total_bytes` 8192, `at` 4096, `bytes` 4096
// passes; `at` 9000 fails the first test, so the subtraction never runs below zero.
bool inside(const Header& h, uint64_t at, uint64_t bytes) {
  return at <= h.total_bytes && bytes <= h.total_bytes - at;
}

// The header of an image whose parts lie inside it; null otherwise.
const Header* header_of(std::span<const uint8_t> image, uint64_t made_from) {
  // Checked before the cast, so no header field is read outside a short image.
  if (image.size() < sizeof(Header)) return nullptr;
  const auto* h = reinterpret_cast<const Header*>(image.data());
  if (std::memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->version != kVersion ||
      h->header_bytes != sizeof(Header) || h->made_from != made_from || h->total_bytes != image.size() ||
      !inside(*h, h->frames_at, h->frames_bytes) || !inside(*h, h->meta_at, h->meta_bytes) ||
      !inside(*h, h->tables_at, h->tables_bytes) || h->frames_at % kFrameAlign != 0)
    return nullptr;
  return h;
}

// Reads one table record's name and size; its bytes as a reader.
bool next_record(In& records, std::string_view expected, In* body) {
  // A record is a uint32 name length, the name, a uint32 body size, then the body. `In` keeps
  // reading zeros after a failure, so one `failed()` test at the end covers all four reads.
  const auto name_length = records.value<uint32_t>();
  In name = records.part(name_length);
  const auto size = records.value<uint32_t>();
  *body = records.part(size);
  return !records.failed() && name_length == expected.size() &&
         std::memcmp(name.at(), expected.data(), name_length) == 0;
}

}  // namespace

bool write(uint64_t made_from, std::span<const Table> tables, std::span<const uint32_t> first,
           std::vector<uint8_t>& image, const char** why) {
  // `frames` and `meta` come from the series memory. `records` gets one record per table, in list
  // order: the order `acceptable` and `map` expect.
  Out frames, meta, records;
  if (!memory::image::write(frames, meta, first, why)) return false;
  for (const Table& t : tables) {
    Out body;
    // A null `save` leaves `body` empty. The record is still written, with size 0, so every row
    // keeps its place.
    if (t.save) t.save(body);
    const std::string_view name = t.name;
    records.value(static_cast<uint32_t>(name.size()));
    records.bytes(name.data(), name.size());
    records.value(static_cast<uint32_t>(body.size()));
    records.bytes(body.data().data(), body.size());
  }
  Out all;
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.header_bytes = sizeof(Header);
  h.made_from = made_from;
  all.value(h);
  // For example, the 80-byte header is padded to 4096, so `frames_at` is 4096.
  all.align(kFrameAlign);
  h.frames_at = all.size();
  h.frames_bytes = frames.size();
  all.bytes(frames.data().data(), frames.size());
  all.align(16);
  h.meta_at = all.size();
  h.meta_bytes = meta.size();
  all.bytes(meta.data().data(), meta.size());
  all.align(16);
  h.tables_at = all.size();
  h.tables_bytes = records.size();
  all.bytes(records.data().data(), records.size());
  // Makes `total_bytes` a multiple of 4096 as well.
  all.align(kFrameAlign);
  h.total_bytes = all.size();
  std::memcpy(all.data().data(), &h, sizeof h);
  image = std::move(all.data());
  return true;
}

bool acceptable(std::span<const uint8_t> image, uint64_t made_from, std::span<const Table> tables,
                bool words_checked) {
  const Header* h = header_of(image, made_from);
  if (!h) return false;
  In meta(image.data() + h->meta_at, h->meta_bytes);
  // The node table and heap-backed series must fit the present heap and use up the meta part
  // exactly. Bytes left over refuse the image.
  if (!memory::image::fits(meta, h->frames_bytes, words_checked) || meta.left() != 0) return false;
  In records(image.data() + h->tables_at, h->tables_bytes);
  for (const Table& t : tables) {
    In body;
    // Only each record's name is compared here, never its body.
    if (!next_record(records, t.name, &body)) return false;
  }
  // A record past the last table also refuses the image.
  return records.left() == 0;
}

bool map(std::span<uint8_t> image, uint64_t made_from, std::span<const Table> tables, bool words_checked,
         const BuiltTable* built) {
  // Both tests come first, so a refused image leaves the process unchanged.
  if (reinterpret_cast<uintptr_t>(image.data()) % 16 != 0 ||
      !acceptable(image, made_from, tables, words_checked))
    return false;
  // Cannot be null here: `acceptable` has already checked the same header.
  const Header* h = header_of(image, made_from);
  In meta(image.data() + h->meta_at, h->meta_bytes);
  if (built && built->key != made_from) built = nullptr;
  memory::image::map(meta, image.data() + h->frames_at, h->frames_bytes, built);
  In records(image.data() + h->tables_at, h->tables_bytes);
  for (const Table& t : tables) {
    In body;
    // The result is ignored: `acceptable` already read these same records successfully.
    next_record(records, t.name, &body);
    if (t.load) t.load(body);
    // (A table reads back what its own save wrote: anything else is a fault
    // of that row.)
    VERIFY(!body.failed() && body.left() == 0);
  }
  // A separate pass, so each `after` sees every table already loaded.
  for (const Table& t : tables)
    if (t.after) t.after();
  return true;
}

std::string node_table_source(std::span<const uint8_t> image, const char* image_symbol) {
  if (image.size() < sizeof(Header)) return {};
  const auto* h = reinterpret_cast<const Header*>(image.data());
  // `made_from` is taken from the image itself, so this checks only the image's layout, not whom
  // it was made for.
  if (!header_of(image, h->made_from)) return {};
  In meta(image.data() + h->meta_at, h->meta_bytes);
  const std::vector<memory::image::Entry> entries = memory::image::entries(meta);
  if (entries.empty()) return {};
  // Becomes for example "img+4096": the frame image's address as a symbol expression the linker
  // resolves.
  const std::string frames = std::string(image_symbol) + "+" + std::to_string(h->frames_at);
  std::string text;
  text.reserve(entries.size() * 32 + 512);
  text += "  .pushsection .qel_node_table, \"aw\", @progbits\n"
          "  .balign 4096\n"
          "  .globl qel_node_table_begin\n"
          "qel_node_table_begin:\n";
  for (const memory::image::Entry& e : entries) {
    text += "  .quad ";
    // A framed entry becomes an address the linker fills in. For example, value 64 gives ".quad
    // img+4096+64". Any other entry stays a plain number.
    if (e.framed) {
      text += frames;
      text += '+';
    }
    text += std::to_string(e.value);
    text += '\n';
  }
  text += "  .balign 4096\n"
          "  .globl qel_node_table_end\n"
          "qel_node_table_end:\n"
          "  .popsection\n"
          "  .pushsection .data.rel.ro, \"aw\", @progbits\n"
          "  .balign 8\n"
          "  .globl qel_node_table_for\n"
          "qel_node_table_for:\n";
  // Matches `BuiltTable`'s `frames`, `nodes` and `key`, which `map` compares with `made_from`.
  text += "  .quad " + frames + "\n";
  text += "  .quad " + std::to_string(entries.size()) + "\n";
  text += "  .quad " + std::to_string(h->made_from) + "\n";
  text += "  .popsection\n";
  return text;
}

void release_read_parts(std::span<uint8_t> image) {
  if (image.size() < sizeof(Header)) return;
  // Reads the offsets without `header_of`'s checks; the image is taken as already mapped.
  const auto* h = reinterpret_cast<const Header*>(image.data());
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Whole pages only: the one the frame image ends in is written.
  const auto first = (reinterpret_cast<uintptr_t>(image.data()) + h->meta_at + page - 1) & ~(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(image.data() + image.size()) & ~(page - 1);
  // Runs only when the read parts lie after the frame image and at least one whole page lies
  // between `first` and `end`.
  if (h->meta_at >= h->frames_at + h->frames_bytes && end > first)
    madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace qel::snapshot
