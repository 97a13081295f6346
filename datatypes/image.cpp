// image! (see datatypes/image.h): positions, pixels and planes, make and
// to, form and mold, paths, comparison, the series actions, copy and change,
// and decoding and encoding through the image codec back end.
#include "datatypes/image.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "datatypes/binary.h"
#include "datatypes/image_bitmap.h"
#include "datatypes/pair.h"
#include "datatypes/tuple.h"
#include "core/stack.h"
#include "memory/collector.h"
#include "memory/series.h"
#include "runtime/print.h"
#include "core/verify.h"
#include "datatypes/service_table.h"
#include "core/errors.h"
#include "datatypes/logic.h"
#include "values/ownership.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "values/symbol.h"
#include "datatypes/word.h"

namespace qel::image {

namespace {

// Answers the shared none value itself, not a pushed copy, so `pick` can return none without using
// a stack slot.
inline Cell* none_cell() { return const_cast<Cell*>(&none_value); }

// An image! cell over a record with a given size word (kept when the record
// is 0: an image made with one side 0 keeps its other side).
Cell* write_image(Cell* cell, Node record, uint32_t size, int32_t head = 0) {
  *cell = Cell{static_cast<uint32_t>(TypeId::image), static_cast<uint32_t>(head), record, size};
  return cell;
}

// The pixel words from the record's first pixel; the callers that use this pointer work from pixel
// 0 whatever the cell's head.
uint32_t* pixels_of(const Cell* img) { return image_bitmap::pixels(img->node()); }

// The colour of a pixel word as R.G.B.T.
void tuple_of(uint32_t px, Cell* out) {
  // A pixel word keeps alpha in its top byte and red, green and blue below it; the tuple's fourth
  // byte is transparency, 255 minus alpha. For example, 0xFF102030 gives 16.32.48.0.
  const uint8_t b[4] = {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px), uint8_t(255 - (px >> 24))};
  tuple::make_at(out, b, 4);
}

// The pixel word of a colour: alpha 255 for a tuple of 3 bytes, else 255
// minus the fourth byte.
uint32_t pixel_of(const Cell* t) {
  const uint8_t* b = tuple::bytes(t);
  const uint32_t a = tuple::length(t) < 4 ? 255 : 255u - b[3];
  return a << 24 | uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
}

// A head below 0 reads as 0 and one past the last pixel reads as the pixel count, so callers get a
// position in 0..count.
int32_t head_of(const Cell* img) {
  const int64_t total = pixel_count(img);
  return static_cast<int32_t>(std::clamp<int64_t>(img->head(), 0, total));
}

[[noreturn]] void bad_media() { fire(ErrorCode::access_bad_media); }

// The error carries the value's datatype rather than the value.
[[noreturn]] void invalid_type(const Cell* value) {
  Cell dt;
  set_datatype(&dt, value->type());
  fire(ErrorCode::script_invalid_type, &dt);
}

// The bytes of a binary! from its head, and how many.
const uint8_t* binary_bytes(const Cell* bin, size_t& n) {
  // The length and bytes are counted from the binary's head, not from its buffer start.
  n = static_cast<size_t>(binary::rs_length(bin));
  return binary::rs_head(bin);
}

// Matches any word kind whose resolved symbol equals the resolved symbol of `name`.
bool is_word(const Cell* c, const char* name) {
  return is_any_word(c->type()) && symbol::resolve(c->symbol()) == symbol::resolve(symbol::make(name));
}

}  // namespace

// The size word comes from the record's own width and height.
Cell* make_at(Cell* cell, Node record) {
  return write_image(cell, record,
                     image_bitmap::size_word(image_bitmap::width(record), image_bitmap::height(record)));
}

// --- decoding and encoding

bool known_format_q(const Cell* bin) {
  size_t n;
  const uint8_t* d = binary_bytes(bin, n);
  // `sniff` answers a negative number for a format no codec knows.
  return services.sniff(d, n) >= 0;
}

Cell* load_binary(const Cell* bin) {
  size_t n;
  const uint8_t* d = binary_bytes(bin, n);
  // An unknown format answers none, while a known format that fails to decode raises bad-media
  // below.
  if (services.sniff(d, n) < 0) return stack::push(&none_value);
  Node record = services.decode(d, n);
  if (!record) bad_media();
  return make_at(stack::push_slot(), record);
}

Cell* load_file(Cell* out, const Cell* file) {
  set_unset(out);
  Cell bytes;
  set_none(&bytes);
  {
    // The file cell is kept as a root only while the reader runs, since the read can allocate.
    collector::Root keep(*file);
    services.read_file(file, -1, -1, true, false, &bytes);
  }
  // A read that leaves anything but a binary! in `bytes` raises cannot-open with the file.
  if (!bytes.is(TypeId::binary)) fire(ErrorCode::access_cannot_open, file);
  size_t n;
  const uint8_t* d = binary_bytes(&bytes, n);
  if (services.sniff(d, n) < 0) fire(ErrorCode::access_cannot_open, file);
  // The bytes are rooted for the decode, which reads `d` from their buffer.
  collector::Root keep(bytes);
  Node record = services.decode(d, n);
  if (!record) bad_media();
  return make_at(out, record);
}

Cell* decode(const Cell* value) {
  if (value->is(TypeId::binary)) return load_binary(value);
  Cell file = *value;
  // Only a file! names a file; anything else cannot be opened.
  if (!file.is(TypeId::file)) fire(ErrorCode::access_cannot_open, &file);
  return load_file(stack::push_slot(), &file);
}

Cell* encode(const Cell* img, Cell* dest, int32_t format) {
  // A size word of 0 cannot be encoded.
  if (img->data3 == 0) bad_media();
  // A format number outside the codec's range prints a message and answers nullptr instead of
  // raising.
  if (format < 0 || format > static_cast<int32_t>(ImageFormat::tiff)) {
    print_line({arg::cstring("Cannot find image encoder")});
    return nullptr;
  }
  if (!dest) dest = stack::push_slot();
  std::vector<uint8_t> bytes;
  // An image with a size but no record skips the encoder and yields an empty binary!.
  if (img->node() &&
      !services.encode(img->node(), static_cast<ImageFormat>(format), bytes))
    bad_media();
  return binary::make_from(dest, bytes.data(), bytes.size());
}

// --- planes

Cell* to_binary(const Cell* img, Plane plane) {
  // Whole image from pixel 0, at 1, 3 or 4 bytes per pixel; for example, a 2x2 image gives 12
  // bytes for rgb.
  const int64_t count = pixel_count(img);
  const uint32_t per = plane == Plane::alpha ? 1 : plane == Plane::rgb ? 3 : 4;
  Cell* out = stack::push_slot();
  binary::make_at(out, static_cast<uint32_t>(count * per));
  if (count == 0) return out;
  SeriesBuffer* s = memory::series(out->node());
  uint8_t* o = s->head_ptr();
  const uint32_t* px = pixels_of(img);
  switch (plane) {
    case Plane::alpha:
      // The alpha plane holds transparency bytes (255 minus alpha), as tuples do.
      for (int64_t i = 0; i < count; i++) o[i] = uint8_t(255 - (px[i] >> 24));
      break;
    case Plane::rgb:
      for (int64_t i = 0; i < count; i++) {
        o[3 * i] = uint8_t(px[i] >> 16);
        o[3 * i + 1] = uint8_t(px[i] >> 8);
        o[3 * i + 2] = uint8_t(px[i]);
      }
      break;
    case Plane::argb:
      // The words are copied as they lie in memory, so the byte order within each pixel follows
      // the machine's.
      std::memcpy(o, px, static_cast<size_t>(count) * 4);
      break;
  }
  // The tail is moved past the bytes written, so the binary's length is count times `per`.
  s->tail = s->offset + static_cast<uint32_t>(count * per);
  return out;
}

const Cell* from_binary(const Cell* img, const Cell* value, Plane plane) {
  // Owners are told before the change, and again after it only when the first check answers true;
  // every plane is written from pixel 0, whatever the head.
  const bool told = ownership::check(img, OwnerEvent::poke, value, head_of(img), 1);
  const int64_t count = pixel_count(img);
  uint32_t* px = pixels_of(img);
  if (value->is(TypeId::binary)) {
    size_t n;
    const uint8_t* d = binary_bytes(value, n);
    switch (plane) {
      case Plane::argb:
        // A binary shorter than the image fills only the leading pixels (a last partial pixel as
        // far as its bytes go); longer ones are cut.
        if (count) std::memcpy(px, d, std::min<size_t>(n, static_cast<size_t>(count) * 4));
        break;
      case Plane::rgb: {
        // Only whole RGB triples are used, and each pixel keeps its own alpha.
        const int64_t k = std::min<int64_t>(count, static_cast<int64_t>(n / 3));
        for (int64_t i = 0; i < k; i++)
          px[i] = (px[i] & 0xFF000000u) | uint32_t(d[3 * i]) << 16 | uint32_t(d[3 * i + 1]) << 8 |
                  d[3 * i + 2];
        break;
      }
      case Plane::alpha: {
        const int64_t k = std::min<int64_t>(count, static_cast<int64_t>(n));
        // Each byte is a transparency, stored as alpha 255 minus it; the colour bits stay.
        for (int64_t i = 0; i < k; i++) px[i] = (px[i] & 0x00FFFFFFu) | uint32_t(255 - d[i]) << 24;
        break;
      }
    }
  } else if (value->is(TypeId::tuple) || value->is(TypeId::integer)) {
    uint8_t b[4] = {0, 0, 0, 0};
    if (value->is(TypeId::tuple)) {
      // A 3-byte tuple leaves the fourth byte 0, so argb gets alpha 255.
      std::memcpy(b, tuple::bytes(value), tuple::length(value) < 4 ? 3 : 4);
    } else {
      const uint32_t v = static_cast<uint32_t>(value->integer());
      // An integer gives its bytes from the lowest up; for example, 64 sets byte 0 to 64 and the
      // others to 0.
      for (int i = 0; i < 4; i++) b[i] = uint8_t(v >> (8 * i));
    }
    const uint32_t rgb = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    for (int64_t i = 0; i < count; i++) {
      switch (plane) {
        case Plane::argb: px[i] = uint32_t(255 - b[3]) << 24 | rgb; break;
        case Plane::rgb: px[i] = (px[i] & 0xFF000000u) | rgb; break;
        // The alpha plane takes byte 0 (the tuple's first byte or the integer's lowest) as the
        // transparency; for example, 64 gives alpha 191 on every pixel.
        case Plane::alpha: px[i] = (px[i] & 0x00FFFFFFu) | uint32_t(255 - b[0]) << 24; break;
      }
    }
  } else {
    fire(ErrorCode::script_invalid_arg, value);
  }
  // The bitmap is flagged as changed after writing to its pixels directly.
  image_bitmap::touch(img->node());
  if (told) ownership::check(img, OwnerEvent::poked, value, head_of(img), 1);
  return value;
}

// --- positions

int64_t index(const Cell* img, const Cell* position, bool one_based, bool* out_of_range) {
  const int64_t w = width(img), h = height(img);
  const int64_t total = pixel_count(img);
  bool flag = false;
  int64_t n;
  // An integer is an offset from the head.
  if (position->is(TypeId::integer)) {
    n = position->integer();
  } else if (position->is(TypeId::pair)) {
    const int64_t x = pair::x(position), y = pair::y(position);
    if (one_based) {
      // With width 4, one-based 2x3 gives 10, and 9 after the decrement below; zero-based 2x3
      // gives 14.
      n = y > 0 ? (y - 1) * w + x : y * w + x;
      flag = x < 1 || x > w || y < 1 || y > h;
    } else {
      n = y * w + x;
      flag = x < 0 || x >= w || y < 0 || y >= h;
    }
  } else {
    fire(ErrorCode::script_invalid_arg, position);
  }
  // One-based indexes 0 and 1 both name the head, since only n of at least 1 is decremented.
  int64_t result = img->head() + (one_based && n >= 1 ? n - 1 : n);
  // Results are clamped to 0..count (the tail allowed), and the flag reports the clamp or a
  // coordinate outside the image.
  if (result < 0) {
    result = 0;
    flag = true;
  } else if (result >= total) {
    result = total;
    flag = true;
  }
  if (out_of_range) *out_of_range = flag;
  return result;
}

Cell* pixel_tuple(const Cell* img, int64_t at) {
  // Positions outside the pixels push none.
  if (at < 0 || at >= pixel_count(img)) return stack::push(&none_value);
  Cell* out = stack::push_slot();
  tuple_of(image_bitmap::get_pixel(img->node(), at), out);
  return out;
}

Cell* resize(const Cell* img, int32_t w, int32_t h) {
  Node record = image_bitmap::resize(img->node(), w, h);
  return make_at(stack::push_slot(), record);
}

// --- make and to

Cell* make(Cell* proto, Cell* spec, TypeId type) {
  Node record = 0;
  int32_t w = 0, h = 0;
  // Transparency bytes that follow a colour (make_bitmap fills every pixel
  // with the colour alone).
  bool colour_alpha = false;
  // A copy of the alpha binary, applied once the bitmap exists.
  Cell transparency;
  if (spec->is(TypeId::pair)) {
    // Negative sides become 0, so 0x5 makes an image of no pixels that keeps its shape in the size
    // word.
    w = std::max(0, pair::x(spec));
    h = std::max(0, pair::y(spec));
    record = image_bitmap::make_bitmap(w, h, nullptr, nullptr, nullptr);
  } else if (spec->is(TypeId::block)) {
    SeriesBuffer* s = memory::series(spec->node());
    // Cells from the head to the tail of the spec block.
    const int32_t n = std::max<int32_t>(0, static_cast<int32_t>(s->used_bytes() / sizeof(Cell)) - spec->head());
    if (n == 0) {
      // `make image! []` copies the prototype, so it needs an image! prototype.
      if (!proto->is(TypeId::image)) fire(ErrorCode::script_invalid_arg, spec);
      Cell src = *proto;
      return copy(&src, proto, nullptr, false, nullptr);
    }
    // Copies: the cells are read before anything is allocated.
    Cell items[3];
    // Only the first three cells are read; any more are ignored.
    for (int32_t i = 0; i < std::min(n, 3); i++) items[i] = s->cells()[spec->head() + i];
    if (!items[0].is(TypeId::pair)) fire(ErrorCode::script_invalid_arg, &items[0]);
    const Cell* rgb = nullptr;
    const Cell* alpha = nullptr;
    const Cell* colour = nullptr;
    // The forms are [WxH], [WxH #{RGB}], [WxH colour], [WxH #{RGB} #{T}] and [WxH colour #{T}].
    if (n > 1) {
      if (items[1].is(TypeId::binary))
        rgb = &items[1];
      else if (items[1].is(TypeId::tuple))
        colour = &items[1];
      else
        fire(ErrorCode::script_invalid_arg, &items[1]);
    }
    if (n > 2) {
      if (!items[2].is(TypeId::binary)) fire(ErrorCode::script_invalid_arg, &items[2]);
      alpha = &items[2];
    }
    w = std::max(0, pair::x(&items[0]));
    h = std::max(0, pair::y(&items[0]));
    record = image_bitmap::make_bitmap(w, h, rgb, alpha, colour);
    if (colour != nullptr && alpha != nullptr) {
      colour_alpha = true;
      transparency = *alpha;
    }
  } else {
    // Other specs go through `to`.
    return to(proto, spec, type);
  }
  // A side beyond 65,535 cannot be made (make_bitmap raised no-memory).
  Cell* result = write_image(proto, record, image_bitmap::size_word(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
  // One colour fills every pixel; transparency bytes given after it still
  // apply, pixel by pixel, as they do after RGB data.
  if (colour_alpha && record != 0) from_binary(result, &transparency, Plane::alpha);
  return result;
}

// The GUI back end's hook; while it is null, converting an object raises bad-to-arg like any other
// value.
FaceToImageFn face_to_image = nullptr;

Cell* to(Cell* proto, Cell* spec, TypeId) {
  if (spec->is(TypeId::image)) {
    Cell src = *spec;
    return copy(&src, proto, nullptr, false, nullptr);
  }
  // A face is rendered by the GUI back end.
  if (spec->is(TypeId::object) && face_to_image) {
    Cell face = *spec;
    // The hook answers false when it made no image, and the error below follows.
    if (face_to_image(&face, proto)) return proto;
  }
  fire_bad_to_arg(TypeId::image, spec);
}

// --- form and mold

namespace {

// The text of both: "make image! [WxH #{RGB...} #{T...}]" from the head.
int32_t write_text(Cell* img, Cell* buffer, bool only, bool flat, Cell* part, int32_t limit,
                   int32_t level) {
  // `only` leaves out both the prefix and the closing bracket.
  if (!only) limit = string::emit(buffer, "make image! [", limit);
  limit = string::emit(buffer, std::to_string(width(img)) + "x" + std::to_string(height(img)), limit);
  if (!img->node()) {
    // An image without a record molds as its size and an empty binary.
    limit = string::emit(buffer, " #{}", limit);
    return only ? limit : string::emit_char(buffer, ']', limit);
  }
  const Node record = img->node();
  const int64_t total = pixel_count(img);
  const int64_t from = head_of(img);
  const int64_t count = total - from;
  // True from 11 pixels after the head (11 times 3 is 33, 10 times 3 is 30); such text opens each
  // plane on a new line.
  const bool long_text = !flat && count * 3 >= 31;
  auto line_break = [&](int32_t lv) {
    limit = string::emit_char(buffer, '\n', limit);
    limit = string::indent(buffer, lv, limit);
  };
  // One plane: each pixel's bytes in hexadecimal, a new line every ten
  // pixels; false when the /part budget ran out.
  auto plane = [&](bool transparency, bool opening_break) {
    limit = string::emit(buffer, " #{", limit);
    if (opening_break) line_break(level);
    bool just_broken = opening_break;
    for (int64_t i = 0; i < count; i++) {
      // With /part, output stops mid-plane once the budget is spent, and the callers return
      // without closing.
      if (part && limit <= 0) return false;
      // Re-read: the record's bitmap stays, but keep to the node.
      const uint32_t px = image_bitmap::get_pixel(record, from + i);
      char hex[7];
      int k = 0;
      auto put = [&](uint8_t byte) {
        const string::Hex2 h2 = string::byte_to_hex(byte);
        hex[k++] = h2.chars[0];
        hex[k++] = h2.chars[1];
      };
      if (transparency) {
        put(uint8_t(255 - (px >> 24)));
      } else {
        put(uint8_t(px >> 16));
        put(uint8_t(px >> 8));
        put(uint8_t(px));
      }
      limit = string::emit(buffer, std::string_view(hex, static_cast<size_t>(k)), limit);
      just_broken = false;
      // Ten pixels per line, with no break after the last pixel.
      if (!flat && (i + 1) % 10 == 0 && i + 1 < count) {
        line_break(level);
        just_broken = true;
      }
    }
    if (transparency) {
      // The transparency plane always closes on its own line unless flat.
      if (!flat) line_break(level - 1);
    } else if (long_text && !just_broken) {
      line_break(level - 1);
    }
    limit = string::emit_char(buffer, '}', limit);
    return true;
  };
  if (!plane(false, long_text)) return limit;
  const uint32_t* px = image_bitmap::pixels(record);
  bool any_alpha = false;
  // The transparency plane is written only when some pixel from the head on is not fully opaque.
  for (int64_t i = from; i < total && !any_alpha; i++) any_alpha = (px[i] >> 24) != 255;
  if (any_alpha && !plane(true, !flat)) return limit;
  return only ? limit : string::emit_char(buffer, ']', limit);
}

}  // namespace

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  // `form` is the full, unflattened mold at level 0.
  return write_text(value, buffer, false, false, part, limit, 0);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool, bool flat, Cell* part, int32_t limit,
             int32_t indent) {
  // `all` plays no part, and the planes are indented one level deeper than `indent`.
  return write_text(value, buffer, only, flat, part, limit, indent + 1);
}

// --- paths

Cell* eval_path(Cell* parent, Cell* element, Cell* value, const PathStep& step) {
  const Cell* path = step.path ? step.path : element;
  if (element->is(TypeId::integer) || element->is(TypeId::pair)) {
    // An integer or pair selects a pixel, read with `pick` or set with `poke`.
    if (!value) return pick(parent, 0, element);
    return poke(parent, 0, value, element);
  }
  if (element->is(TypeId::word)) {
    if (is_word(element, "size")) {
      // `size` can only be read, and it answers a WxH pair.
      if (value) fire(ErrorCode::script_invalid_path, path, element);
      return pair::push(width(parent), height(parent));
    }
    Plane plane;
    if (is_word(element, "argb"))
      plane = Plane::argb;
    else if (is_word(element, "rgb"))
      plane = Plane::rgb;
    else if (is_word(element, "alpha"))
      plane = Plane::alpha;
    else
      fire(ErrorCode::script_invalid_path, path, element);
    // A plane word reads the whole image as a binary!, or fills it from a binary!, tuple! or
    // integer!.
    if (!value) return to_binary(parent, plane);
    return const_cast<Cell*>(from_binary(parent, value, plane));
  }
  fire(ErrorCode::script_invalid_path, path, element);
}

// --- compare

int32_t compare(Cell* a, Cell* b, CompareOp op) {
  if (!b->is(TypeId::image)) return kNotComparable;
  // (Images without pixels have no record: their sizes tell them apart.)
  const bool same = a->node() == b->node() && a->head() == b->head() && a->data3 == b->data3;
  const int32_t code = static_cast<int32_t>(op);
  // Op code 9 answers identity alone, with -1 for anything else.
  if (code == 9) return same ? 0 : -1;
  if ((code == 0 || code == 1 || code == 2) && same) return 0;
  // Past the identity shortcut, only codes 0 to 2, 7, 8 and 12 go on to compare contents; the head
  // plays no part there.
  if (code > 2 && code != 7 && code != 8 && code != 12) return kNotComparable;
  const int64_t ca = pixel_count(a), cb = pixel_count(b);
  // Images are ordered by pixel count first.
  if (ca != cb) return ca < cb ? -1 : 1;
  // Images without pixels differ by their shapes (5x0 is not 0x0).
  if (ca == 0) {
    if (width(a) != width(b)) return width(a) < width(b) ? -1 : 1;
    if (height(a) != height(b)) return height(a) < height(b) ? -1 : 1;
    return 0;
  }
  // Equal counts: the pixel data byte by byte (all of it: the two shapes may
  // differ), then the widths, so that 2x8 and 8x2 images never compare equal.
  const int r = std::memcmp(pixels_of(a), pixels_of(b), static_cast<size_t>(ca) * 4);
  if (r != 0) return r < 0 ? -1 : 1;
  if (width(a) != width(b)) return width(a) < width(b) ? -1 : 1;
  return 0;
}

// --- series actions (frame form: slot 0 the image, slot 1 the argument)

void at() {
  Cell* img = stack::arguments;
  // `at` counts one-based and `skip` zero-based, both from the current head and both clamped by
  // `index`.
  img->set_head(static_cast<int32_t>(index(img, stack::arguments + 1, true, nullptr)));
}

void skip() {
  Cell* img = stack::arguments;
  img->set_head(static_cast<int32_t>(index(img, stack::arguments + 1, false, nullptr)));
}

void next() {
  Cell* img = stack::arguments;
  const int64_t total = pixel_count(img);
  // A head at the tail stays, and a negative head moves to 1.
  if (img->head() < total) img->set_head(std::max(0, img->head()) + 1);
}

void tail() {
  Cell* img = stack::arguments;
  img->set_head(static_cast<int32_t>(pixel_count(img)));
}

void tail_q() {
  Cell* img = stack::arguments;
  // The image in slot 0 is replaced by the logic! result.
  set_logic(img, img->head() >= pixel_count(img));
}

int32_t length_q(Cell* value) { return static_cast<int32_t>(pixel_count(value)); }

Cell* pick(Cell* value, int32_t, Cell* index_cell) {
  bool out = false;
  const int64_t at = index(value, index_cell, true, &out);
  // The tail and every clamped position answer none rather than raising.
  if (out || at >= pixel_count(value)) return none_cell();
  return pixel_tuple(value, at);
}

Cell* poke(Cell* value, int32_t, Cell* new_value, Cell* index_cell) {
  bool out = false;
  const int64_t at = index(value, index_cell, true, &out);
  // Unlike `pick`, an index past the pixels raises out-of-range.
  if (out || at >= pixel_count(value)) fire(ErrorCode::script_out_of_range, index_cell);
  if (!new_value->is(TypeId::tuple)) fire(ErrorCode::script_invalid_arg, new_value);
  const Cell img = *value;
  const Cell colour = *new_value;
  // The ownership check may run a handler, so the image and colour are read from local copies.
  const bool told = ownership::check(&img, OwnerEvent::poke, &colour, static_cast<int32_t>(at), 1);
  // A handler may have run: the record stays, its pixels do not move.
  image_bitmap::set_pixel(img.node(), at, pixel_of(&colour));
  if (told) ownership::check(&img, OwnerEvent::poked, &colour, static_cast<int32_t>(at), 1);
  return new_value;
}

// --- change

Cell* change(Cell* series, Cell* value, int32_t part, bool, int32_t dup) {
  // Only a plain change is supported: /part and /dup above 1 raise not-done.
  if (part != -1 || dup > 1) fire(ErrorCode::internal_not_done);
  const int64_t total = pixel_count(series);
  const int32_t at = head_of(series);
  if (value->is(TypeId::tuple)) {
    // A colour sets the pixel at the head and advances the head by one; at the tail nothing
    // changes.
    if (at >= total) return series;
    const Cell img = *series;
    const Cell colour = *value;
    const bool told = ownership::check(&img, OwnerEvent::change, &colour, at, 1);
    image_bitmap::set_pixel(img.node(), at, pixel_of(&colour));
    if (told) ownership::check(&img, OwnerEvent::changed, &colour, at, 1);
    series->set_head(at + 1);
    return series;
  }
  if (!value->is(TypeId::image)) invalid_type(value);
  if (at >= total || !value->node()) return series;
  const int64_t w = width(series), h = height(series);
  // `w` is not 0 here, because `at` is below a nonzero pixel count.
  const int64_t x0 = at % w, y0 = at / w;
  const int64_t sw = width(value), sh = height(value);
  // The paste is clipped to the target's right and bottom edges.
  const int64_t rows = std::min(sh, h - y0), cols = std::min(sw, w - x0);
  if (rows <= 0 || cols <= 0) return series;
  // The source is taken whole from its first pixel; a copy first when both
  // share the bitmap, so that rows written do not feed rows still to read.
  const uint32_t* src = image_bitmap::pixels(value->node());
  std::vector<uint32_t> own;
  if (value->node() == series->node()) {
    own.assign(src, src + sw * sh);
    src = own.data();
  }
  uint32_t* dst = pixels_of(series);
  for (int64_t r = 0; r < rows; r++)
    std::memcpy(dst + (y0 + r) * w + x0, src + r * sw, static_cast<size_t>(cols) * 4);
  image_bitmap::touch(series->node());
  // The head moves to the bottom pasted row, just past the paste; for example, with width 4, head
  // 5 and a 2x2 source it moves to 8 plus 3, which is 11.
  series->set_head(static_cast<int32_t>((y0 + rows - 1) * w + std::min(x0 + cols, w)));
  const Cell img = *series;
  const Cell pasted = *value;
  // For a pasted image, owners are told only after the change, with rows times cols pixels.
  ownership::check(&img, OwnerEvent::changed, &pasted, at, static_cast<int32_t>(rows * cols));
  return series;
}

// --- copy

Cell* copy(Cell* value, Cell* result, Cell* part, bool, Cell*) {
  const int64_t w = width(value), h = height(value);
  // An image with a zero side, or without a record, copies as an image with size word 0.
  if (w == 0 || h == 0 || !value->node()) return write_image(result, 0, 0);
  const Node record = value->node();
  const int64_t at = head_of(value);
  const int64_t x = at % w, y = at / w;
  int64_t rx = 0, ry = 0, rw = 0, rh = 0;
  if (!part) {
    // A copy from pixel 0 takes the whole bitmap; from another head it takes the rectangle from
    // the head's column and row to the bottom-right corner, not the linear rest. For example, 4x3
    // at head 5 copies 3x2 from 1x1.
    if (at == 0) return make_at(result, image_bitmap::copy(record));
    rx = x;
    ry = y;
    rw = w - x;
    rh = h - y;
  } else if (part->is(TypeId::integer)) {
    fire(ErrorCode::internal_not_done);
  } else if (part->is(TypeId::pair)) {
    const int64_t dx = pair::x(part), dy = pair::y(part);
    // A positive pair copies a dx by dy rectangle from the head, clipped to the image.
    if (dx > 0 && dy > 0 && at < w * h) {
      rx = x;
      ry = y;
      rw = std::min(dx, w - x);
      rh = std::min(dy, h - y);
    } else if (dx < 0 && dy < 0 && at > 0) {
      // The rectangle ends at the position: its column (0 counting as the
      // width) and its row are exclusive bounds.
      const int64_t col = x == 0 ? w : x;
      // For example, width 4 at head 8 (column 0, row 2) with -2x-1 copies 2x1 from 2x1: the two
      // pixels just before the head.
      rx = std::max<int64_t>(0, col + dx);
      ry = std::max<int64_t>(0, y + dy);
      rw = col - rx;
      rh = y - ry;
    }
  } else if (part->is(TypeId::image) && part->node() == record) {
    // An image over the same record marks the other corner: the rectangle spans the two positions,
    // whichever comes first.
    const int64_t other = std::clamp<int64_t>(part->head(), 0, w * h);
    const int64_t first = std::min(at, other), last = std::max(at, other);
    const int64_t x1 = first % w, y1 = first / w;
    const int64_t x2 = last % w, y2 = last / w;
    rx = x1;
    ry = y1;
    // As above, a column of 0 counts as the width.
    rw = (x2 == 0 ? w : x2) - x1;
    rh = y2 - y1;
  } else {
    series::fire_invalid_refine("part", part);
  }
  // An empty rectangle (any mixed-sign pair included) copies as an image with size word 0.
  if (rw < 1 || rh < 1) return write_image(result, 0, 0);
  return make_at(result, image_bitmap::copy_rect(record, static_cast<int32_t>(rx), static_cast<int32_t>(ry),
                                                 static_cast<int32_t>(rw), static_cast<int32_t>(rh)));
}

// --- registration

namespace {

void mark(const Cell* c) {
  if (!c->node()) return;
  // The bitmap's own marking follows the record's, and only when `collector::mark_series` answers
  // true.
  if (collector::mark_series(c->node())) image_bitmap::mark(c->node());
}

}  // namespace

void register_() {
  static constexpr ActionRow row{
      .make = make,
      .random = unsupported,
      .reflect = unsupported,
      .to = to,
      .form = form,
      .mold = mold,
      .eval_path = eval_path,
      .compare = compare,
      .at = at,
      .change = change,
      .clear = unsupported,
      .copy = copy,
      .length_q = length_q,
      .move = unsupported,
      .next = next,
      .pick = pick,
      .poke = poke,
      .remove = unsupported,
      .reverse = unsupported,
      .skip = skip,
      .tail = tail,
      .tail_q = tail_q,
      .take = unsupported,
  };
  // image! is registered under series!, and the actions set to `unsupported` here are refused for
  // images.
  datatype::register_type(TypeId::image, TypeId::series, "image!", row);
  collector::set_type_marker(TypeId::image, mark);
  image_bitmap::init();
  // The external-resource table's sweep frees the bitmaps of dead records;
  // handle!, registered earlier, installs it with the collector.
  VERIFY(datatype::is_registered(TypeId::handle));
}

}  // namespace qel::image
