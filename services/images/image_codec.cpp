// The image codec back end (see services/images/image_codec.h): the signatures of
// the formats, and the dispatch of decoding and encoding to the format
// codecs.
#include "services/images/image_codec.h"

#include <algorithm>
#include <cerrno>

#include "core/errors.h"
#include "datatypes/image_bitmap.h"
#include "memory/series.h"
#include "services/images/image_formats.h"
#include "services/lazy_library.h"

namespace qel::image_codec {

namespace {

uint64_t decode_limit = memory::kMaxSeriesBytes / 4;
// image_bitmap::refusals() and lazy_library::refused_opens() when the
// running decoder or encoder started.
uint64_t refusals_before = 0;
uint64_t opens_before = 0;

[[noreturn]] void no_memory() { memory::refused(); }

// Memory was refused on the way: for the pixels, or for any smaller buffer
// of ours or of a library's (rows, strips, tables, the inflater's state).
// Every such request goes to malloc, which leaves ENOMEM in errno; the
// cleanup after it (free, the libraries' destroy calls) keeps errno. Or the
// format's library could not be mapped.
bool memory_refused() {
  return image_bitmap::refusals() != refusals_before || errno == ENOMEM ||
         lazy_library::refused_opens() != opens_before;
}

}  // namespace

void set_decode_pixel_limit(uint64_t pixels) { decode_limit = pixels; }

bool decode_size_allowed(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && image_bitmap::size_allowed(width, height) &&
         width * height <= decode_limit;
}

bool all_opaque(const uint32_t* px, size_t count) {
  for (size_t i = 0; i < count; i++)
    if ((px[i] >> 24) != 255) return false;
  return true;
}

int32_t sniff(const uint8_t* d, size_t n) {
  auto starts = [&](std::initializer_list<uint8_t> sig) {
    return n >= sig.size() && std::equal(sig.begin(), sig.end(), d);
  };
  if (starts({0x89, 0x50, 0x4E, 0x47})) return static_cast<int32_t>(Format::png);
  if (starts({0xFF, 0xD8, 0xFF})) return static_cast<int32_t>(Format::jpeg);
  if (starts({0x42, 0x4D})) return static_cast<int32_t>(Format::bmp);
  if (starts({0x47, 0x49, 0x46, 0x38}) && n >= 6 && (d[4] == 0x37 || d[4] == 0x39) && d[5] == 0x61)
    return static_cast<int32_t>(Format::gif);
  if (starts({0x49, 0x49, 0x2A, 0x00}) || starts({0x4D, 0x4D, 0x00, 0x2A}))
    return static_cast<int32_t>(Format::tiff);
  return -1;
}

Node decode(const uint8_t* data, size_t n) {
  Raster r;
  bool ok = false;
  refusals_before = image_bitmap::refusals();
  opens_before = lazy_library::refused_opens();
  errno = 0;
  switch (sniff(data, n)) {
    case static_cast<int32_t>(Format::png): ok = decode_png(data, n, r); break;
    case static_cast<int32_t>(Format::jpeg): ok = decode_jpeg(data, n, r); break;
    case static_cast<int32_t>(Format::bmp): ok = decode_bmp(data, n, r); break;
    case static_cast<int32_t>(Format::gif): ok = decode_gif(data, n, r); break;
    case static_cast<int32_t>(Format::tiff): ok = decode_tiff(data, n, r); break;
    default: return 0;
  }
  if (!ok) {
    if (memory_refused()) no_memory();  // the data may be sound: not bad-media
    return 0;
  }
  return image_bitmap::make_record(r.width, r.height, r.pixels);
}

bool encode(Node record, Format format, std::vector<uint8_t>& out) {
  const uint32_t* px = image_bitmap::pixels(record);
  const uint32_t w = image_bitmap::width(record), h = image_bitmap::height(record);
  refusals_before = image_bitmap::refusals();
  opens_before = lazy_library::refused_opens();
  errno = 0;
  bool ok = false;
  switch (format) {
    case Format::bmp: ok = encode_bmp(px, w, h, out); break;
    case Format::png: ok = encode_png(px, w, h, out); break;
    case Format::gif: ok = encode_gif(px, w, h, out); break;
    case Format::jpeg: ok = encode_jpeg(px, w, h, out); break;
    case Format::tiff: ok = encode_tiff(px, w, h, out); break;
  }
  if (!ok && memory_refused()) no_memory();
  return ok;
}

}  // namespace qel::image_codec
