// The pixel storage of image! (see datatypes/image_bitmap.h): records and
// their bitmaps, making, copying and scaling bitmaps, pixel access.
#include "datatypes/image_bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/verify.h"
#include "datatypes/tuple.h"
#include "memory/series.h"
#include "runtime/ext_resource.h"

namespace qel::image_bitmap {

namespace {

// What the external-resource table holds for a record.
struct Bitmap {
  uint32_t width;
  uint32_t height;
  // Allocated with malloc by allocate_pixels and freed by release; width x height 32-bit words
  // stored row after row, each packed by pixel_word.
  uint32_t* pixels;
};

// The fields of a record, in order.
enum Field : uint32_t { flags = 0, view = 1, bitmap = 2, size = 3, resource = 4, cached = 5 };
// Six 4-byte fields, flags through cached, make 24 bytes.
constexpr uint32_t kRecordBytes = 24;

// The external-resource kind that init gets from register_kind; it stays 0 until init has run, and
// make_record stores bitmaps under it.
int32_t kind = 0;
// Bitmaps alive: make_record adds one and release takes one back; live_bitmaps reports it.
int64_t bitmaps = 0;

// allocated sums the bytes of every successful allocate_pixels and is never lowered here; refused
// counts only malloc failures, not sizes turned away by size_allowed.
uint64_t allocated = 0;
uint64_t refused = 0;

// w is widened to 64 bits before the products, so 65535 x 65535 x 4 does not wrap around 32 bits.
uint64_t bytes_of(uint32_t w, uint32_t h) { return uint64_t{w} * h * 4; }

// The release callback registered for kind: it gives back the outside-memory count taken in
// make_record, then frees the pixels and the struct. A null object does nothing.
void release(void* object) {
  auto* b = static_cast<Bitmap*>(object);
  if (!b) return;
  memory::outside_freed(bytes_of(b->width, b->height));
  std::free(b->pixels);
  std::free(b);
  bitmaps--;
}

// The record's series bytes read as uint32 fields indexed by Field.
uint32_t* fields(Node record) {
  return reinterpret_cast<uint32_t*>(memory::series(record)->head_ptr());
}

// Finds the Bitmap through the table slot saved in the resource field; a null record gives null.
Bitmap* bitmap_of(Node record) {
  if (!record) return nullptr;
  return static_cast<Bitmap*>(ext_resource::object_of(static_cast<int32_t>(fields(record)[resource])));
}

[[noreturn]] void no_memory() { memory::refused(); }

// Pixels for a new bitmap, or internal no-memory.
uint32_t* pixels_or_fire(int32_t w, int32_t h) {
  uint32_t* p = allocate_pixels(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  if (!p) no_memory();
  return p;
}

// Alpha goes in the top byte, then R, G, B. For example, r=1, g=2, b=3, a=255 packs to 0xFF010203;
// on a little-endian machine its bytes lie in memory as B, G, R, alpha.
inline uint32_t pixel_word(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return (a << 24) | (r << 16) | (g << 8) | b;
}

}  // namespace

void init() { kind = ext_resource::register_kind("image", release); }

bool size_allowed(uint64_t width, uint64_t height) {
  return width <= kMaxSide && height <= kMaxSide && width * height * 4 <= memory::kMaxSeriesBytes;
}

uint32_t* allocate_pixels(uint32_t width, uint32_t height) {
  // A zero side answers null without counting a refusal; only a failed malloc adds to refused.
  if (width == 0 || height == 0 || !size_allowed(width, height)) return nullptr;
  auto* p = static_cast<uint32_t*>(std::malloc(bytes_of(width, height)));
  if (!p) {
    refused++;
    return nullptr;
  }
  allocated += bytes_of(width, height);
  return p;
}

uint64_t refusals() { return refused; }

uint64_t allocated_bytes() { return allocated; }

void free_pixels(uint32_t* pixels) { std::free(pixels); }

Node make_record(uint32_t width, uint32_t height, uint32_t* pixels) {
  // The record first: the pixels are ours until the table holds them, and
  // a refusal of either frees them.
  Node record;
  try {
    record = memory::alloc_bytes(kRecordBytes);
  } catch (...) {
    std::free(pixels);
    throw;
  }
  auto* b = static_cast<Bitmap*>(std::malloc(sizeof(Bitmap)));
  if (!b) {
    std::free(pixels);
    no_memory();
  }
  *b = Bitmap{width, height, pixels};
  SeriesBuffer* s = memory::series(record);
  // Sets the series length to exactly the record's bytes.
  s->tail = s->offset + kRecordBytes;
  uint32_t* f = fields(record);
  // Zeroes every field, so view, bitmap and cached start at 0.
  std::memset(f, 0, kRecordBytes);
  f[flags] = record_flag::valid;
  f[size] = size_word(width, height);
  bitmaps++;
  // The pixels are not series memory: they count towards the next
  // collection as if they were.
  memory::outside_allocated(bytes_of(width, height));
  // Stored last: nothing below can fail and leave the entry without its
  // record. A table that cannot grow releases the bitmap (its counts
  // above are taken back) and raises no-memory.
  f[resource] = static_cast<uint32_t>(ext_resource::store(b, kind));
  return record;
}

uint32_t width(Node record) { return record ? size_width(fields(record)[size]) : 0; }
uint32_t height(Node record) { return record ? size_height(fields(record)[size]) : 0; }

uint32_t* pixels(Node record) {
  Bitmap* b = bitmap_of(record);
  return b ? b->pixels : nullptr;
}

// Marks the record as changed; set_pixel calls this after every write.
void touch(Node record) {
  if (record) fields(record)[flags] |= record_flag::changed;
}

// Marks the table entry during a collection, so the bitmap lives as long as the record is
// reachable.
void mark(Node record) {
  if (record) ext_resource::mark(static_cast<int32_t>(fields(record)[resource]), nullptr);
}

int64_t live_bitmaps() { return bitmaps; }

Node make_bitmap(int32_t width, int32_t height, const Cell* rgb, const Cell* alpha,
                 const Cell* colour) {
  // A side of 0 or less answers record 0, an image without pixels, and allocates nothing.
  if (width <= 0 || height <= 0) return 0;
  if (!size_allowed(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) no_memory();
  uint32_t* px = pixels_or_fire(width, height);
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (colour && colour->is(TypeId::tuple)) {
    const uint8_t* t = tuple::bytes(colour);
    uint32_t a = tuple::length(colour) < 4 ? 255 : 255u - t[3];
    std::fill(px, px + count, pixel_word(t[0], t[1], t[2], a));
  } else {
    const uint8_t* rgb_bytes = nullptr;
    size_t rgb_pixels = 0, alpha_pixels = 0;
    const uint8_t* alpha_bytes = nullptr;
    auto bytes_of_binary = [](const Cell* b, size_t& n) -> const uint8_t* {
      SeriesBuffer* s = memory::series(b->node());
      // Counts bytes from the binary's head to its tail; a head at or past the tail gives 0 bytes.
      int64_t len = static_cast<int64_t>(s->tail - s->offset) - b->head();
      n = len > 0 ? static_cast<size_t>(len) : 0;
      return s->head_ptr() + (len > 0 ? b->head() : 0);
    };
    if (rgb && rgb->is(TypeId::binary)) {
      rgb_bytes = bytes_of_binary(rgb, rgb_pixels);
      // Only whole triples count, so 7 bytes give 2 pixels and the last byte is ignored.
      rgb_pixels /= 3;
    }
    if (alpha && alpha->is(TypeId::binary)) alpha_bytes = bytes_of_binary(alpha, alpha_pixels);
    for (size_t i = 0; i < count; i++) {
      // Pixels past the supplied rgb or alpha data default to opaque white.
      uint32_t r = 255, g = 255, b = 255, a = 255;
      if (i < rgb_pixels) {
        r = rgb_bytes[3 * i];
        g = rgb_bytes[3 * i + 1];
        b = rgb_bytes[3 * i + 2];
      }
      if (i < alpha_pixels) a = 255u - alpha_bytes[i];
      px[i] = pixel_word(r, g, b, a);
    }
  }
  return make_record(static_cast<uint32_t>(width), static_cast<uint32_t>(height), px);
}

Node from_memory(int32_t width, int32_t height, int32_t stride, const uint8_t* data) {
  if (width <= 0 || height <= 0) return 0;
  if (!size_allowed(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) no_memory();
  uint32_t* px = pixels_or_fire(width, height);
  const size_t row = static_cast<size_t>(width) * 4;
  // A stride of 0 or less means the source rows are packed tight at width x 4 bytes.
  const size_t step = stride > 0 ? static_cast<size_t>(stride) : row;
  for (int32_t y = 0; y < height; y++)
    std::memcpy(reinterpret_cast<uint8_t*>(px) + row * static_cast<size_t>(y), data + step * static_cast<size_t>(y), row);
  return make_record(static_cast<uint32_t>(width), static_cast<uint32_t>(height), px);
}

Node copy(Node record) {
  if (!record) return 0;
  return copy_rect(record, 0, 0, static_cast<int32_t>(width(record)), static_cast<int32_t>(height(record)));
}

Node copy_rect(Node record, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (!record || w <= 0 || h <= 0) return 0;
  const int32_t sw = static_cast<int32_t>(width(record));
  // The sums are done in 64 bits so x + w cannot overflow; the rectangle must lie inside the
  // source.
  VERIFY(x >= 0 && y >= 0 && int64_t{x} + w <= sw && int64_t{y} + h <= int64_t{height(record)});
  uint32_t* px = pixels_or_fire(w, h);
  const uint32_t* src = pixels(record);
  for (int32_t row = 0; row < h; row++)
    std::memcpy(px + static_cast<size_t>(row) * static_cast<size_t>(w),
                src + static_cast<size_t>(y + row) * static_cast<size_t>(sw) + static_cast<size_t>(x),
                static_cast<size_t>(w) * 4);
  return make_record(static_cast<uint32_t>(w), static_cast<uint32_t>(h), px);
}

Node resize(Node record, int32_t w, int32_t h) {
  if (!record || w <= 0 || h <= 0) return 0;
  if (!size_allowed(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) no_memory();
  const uint64_t sw = width(record), sh = height(record);
  uint32_t* px = pixels_or_fire(w, h);
  const uint32_t* src = pixels(record);
  // Each target pixel takes the source pixel under its centre.
  for (int32_t y = 0; y < h; y++) {
    // This takes the source row under the centre of the target row: floor((2y+1) x sh / 2h).
    // Shrinking 4 rows to 2 picks rows 1 and 3, and stretching 2 rows to 4 picks rows 0, 0, 1, 1.
    // Because 2y+1 < 2h, the result stays below sh.
    const uint64_t sy = (2 * uint64_t(y) + 1) * sh / (2 * uint64_t(h));
    for (int32_t x = 0; x < w; x++) {
      const uint64_t sx = (2 * uint64_t(x) + 1) * sw / (2 * uint64_t(w));
      px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = src[sy * sw + sx];
    }
  }
  return make_record(static_cast<uint32_t>(w), static_cast<uint32_t>(h), px);
}

// There is no bounds check: the record must have pixels and the index must lie in 0 .. width x
// height - 1.
uint32_t get_pixel(Node record, int64_t index) { return pixels(record)[index]; }

void set_pixel(Node record, int64_t index, uint32_t pixel) {
  pixels(record)[index] = pixel;
  touch(record);
}

}  // namespace qel::image_bitmap
