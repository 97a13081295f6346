// String storage: constructors, positions, character writers, widening,
// text appenders, loading, the comparison core and UTF-8 output.
#include "values/string_cells.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/stack.h"
#include "runtime/fatal.h"
#include "runtime/output.h"
#include "text/case_map.h"
#include "text/unicode.h"
#include "values/symbol.h"

namespace qel::string {

namespace {

// The largest data area a string may have (sizes and indexes are 32-bit).
constexpr uint64_t kMaxBytes = 0x7FFFFFF0;

inline uint8_t* char_ptr(SeriesBuffer* s, int32_t index) { return char_at(s, index); }

// The size a text that needs `need` bytes grows to from `size`: twice as
// much, and near the largest size halfway to it, so that a text appended to
// up to the limit is copied a bounded number of times, not once an append.
uint64_t grown_size(uint64_t need, uint64_t size) {
  // Doubling is the usual result: a need of 100 bytes in a buffer of 80 gives max(100, 160) = 160.
  const uint64_t want = std::max<uint64_t>(need, size * 2);
  // Within the limit the larger of need and double is returned. A need already at or above the
  // limit is returned as it is, with no headroom.
  if (want <= kMaxBytes || need >= kMaxBytes) return want <= kMaxBytes ? want : need;
  // Past the limit the result lies halfway between need and limit. For example, need 0x70000000
  // and size 0x40000000 want 0x80000000, which is too much, so the result is 0x70000000 +
  // 0x0FFFFFF0 / 2 = 0x77FFFFF8.
  return need + (kMaxBytes - need) / 2;
}

// Grows a buffer so that its data area holds at least `bytes` bytes,
// doubling when that is more. The content is kept.
SeriesBuffer* grow_to(SeriesBuffer* s, uint64_t bytes) {
  // A data area already big enough is returned unchanged, so a caller may always reassign its
  // pointer.
  if (bytes <= s->size) return s;
  // Room before the head counts: the data may slide down to it.
  if (s->offset > 0) return memory::ensure_room(s, bytes - s->tail);
  const uint64_t want = grown_size(bytes, s->size);
  // The offset is always 0 here because a positive offset returned above, so the new tail comes
  // out equal to the old one.
  uint32_t offset = s->offset, tail = s->tail;
  SeriesBuffer* d = memory::expand_series(s, want);
  // expand_series keeps the data from the offset at the start of the new
  // buffer; put the offset and tail back in terms of it.
  d->tail = tail - offset;
  d->offset = 0;
  return d;
}

// Decodes one UTF-8 sequence at p (end e); stores its length in *n. An
// invalid or truncated sequence gives U+FFFD with length 1.
inline uint32_t decode_utf8(const uint8_t* p, const uint8_t* e, size_t* n) {
  uint8_t b = p[0];
  // ASCII is its own code point in one byte.
  if (b < 0x80) {
    *n = 1;
    return b;
  }
  size_t len;
  uint32_t cp, min;
  // The lead byte fixes the sequence length and its payload bits. `min` is the smallest code point
  // that length may encode, so that overlong forms can be rejected below.
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    *n = 1;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the input is invalid.
  if (static_cast<size_t>(e - p) < len) {
    *n = 1;
    return 0xFFFD;
  }
  for (size_t i = 1; i < len; i++) {
    // Every following byte must be a continuation byte (10xxxxxx). Each one adds six payload bits.
    if ((p[i] & 0xC0) != 0x80) {
      *n = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, values above U+10FFFF and surrogates are rejected. For example, C0 80 decodes
  // to 0, below the minimum 0x80, so it gives U+FFFD with length 1. The 80 byte is then decoded on
  // its own as a second U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *n = 1;
    return 0xFFFD;
  }
  *n = len;
  return cp;
}

// Upper case of every code point 0-0xFF, filled once when the static object below is constructed.
struct FoldTable {
  uint32_t v[256];
  FoldTable() {
    for (uint32_t c = 0; c < 256; c++) v[c] = unicode::case_lookup(c, unicode::Case::upper);
  }
};
const FoldTable fold_1;

}  // namespace

// Points into fold_1, so this table and fold() give the same result for 0-0xFF.
const uint32_t* const fold_table_1 = fold_1.v;

uint32_t fold(uint32_t cp) {
  // Latin-1 reads the precomputed table; anything wider goes through the case tables each time.
  return cp < 256 ? fold_1.v[cp] : unicode::case_lookup(cp, unicode::Case::upper);
}

// --- constructors

Cell* rs_make_at(Cell* c, uint32_t capacity) {
  set_unset(c);
  // A capacity of 0 is allocated as 1 byte, with an element size of 1 (unit 1).
  Node n = memory::alloc_series(capacity ? capacity : 1, 1);
  *c = Cell{static_cast<uint32_t>(TypeId::string), 0, n, 0};
  return c;
}

Cell* make_at_unit(Cell* c, uint32_t capacity, uint32_t unit) {
  set_unset(c);
  // Unlike rs_make_at, a capacity of 0 is passed on as it is.
  Node n = memory::alloc_units(capacity, unit);
  *c = Cell{static_cast<uint32_t>(TypeId::string), 0, n, 0};
  return c;
}

Cell* push(const Cell* s) { return stack::push(s); }

// The new string is written straight into a fresh stack slot, and that slot is returned.
Cell* push_new(uint32_t capacity) { return rs_make_at(stack::push_slot(), capacity); }

Cell* make_utf8(Cell* c, std::string_view utf8) {
  // The UTF-8 byte count is at least the character count, so it is enough for unit 1. Widening
  // during the append regrows as needed.
  rs_make_at(c, static_cast<uint32_t>(utf8.size()));
  append_utf8(c, utf8);
  return c;
}

// --- positions

int32_t rs_length_q(Cell* s) {
  // A negative result means the head lies past the tail.
  int32_t len = buffer_length(buffer(s)) - s->head();
  if (len < 0) {
    // The clamp is written back into the cell. For example, a 3-character buffer with head 5 gives
    // -2, so the head becomes 3 and the result is 0.
    s->set_head(buffer_length(buffer(s)));
    return 0;
  }
  return len;
}

// Counts the whole buffer from its first used character; the head is not subtracted.
int32_t get_rest_length(const Cell* s) { return buffer_length(buffer(s)); }

uint8_t* rs_head(Cell* s) {
  SeriesBuffer* b = buffer(s);
  // Clamps a head beyond the tail to the tail before taking the address.
  if (s->head() > buffer_length(b)) s->set_head(buffer_length(b));
  return char_ptr(b, s->head());
}

// The tail of the shared buffer, whatever this value's head is.
uint8_t* rs_tail(const Cell* s) { return buffer(s)->tail_ptr(); }

bool rs_tail_q(const Cell* s) { return s->head() >= buffer_length(buffer(s)); }

uint32_t rs_abs_at(const Cell* s, int32_t index) {
  SeriesBuffer* b = buffer(s);
  // The index counts from the buffer's first used character, not from the head.
  return get_char(char_ptr(b, index), b->unit());
}

void rs_reset(Cell* s) {
  SeriesBuffer* b = buffer(s);
  // Only the unit bits change, to 1; the other flags are kept. The allocation and the room before
  // the offset stay as they were.
  b->flags = (b->flags & ~series_flag::unit_mask) | 1u;
  b->tail = b->offset;
  s->set_head(0);
}

// memcpy reads 2- and 4-byte units at any alignment, in host byte order.
uint32_t get_char(const uint8_t* p, uint32_t unit) {
  switch (unit) {
    case 1:
      return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  // Reached only for a unit other than 1, 2 or 4.
  runtime::no_switch_matched();  // a broken unit invariant
}

// Stores only the low 8 or 16 bits for units 1 and 2, so the unit must already hold the code
// point.
void put_char(uint8_t* p, uint32_t unit, uint32_t cp) {
  switch (unit) {
    case 1:
      *p = static_cast<uint8_t>(cp);
      return;
    case 2: {
      uint16_t v = static_cast<uint16_t>(cp);
      std::memcpy(p, &v, 2);
      return;
    }
    case 4:
      std::memcpy(p, &cp, 4);
      return;
  }
  runtime::no_switch_matched();
}

int32_t find_char(const Cell* s, uint32_t cp) {
  SeriesBuffer* b = buffer(s);
  const uint32_t unit = b->unit();
  const int32_t len = buffer_length(b);
  // A negative head scans from 0. The result is relative to the head: head 2 with a match at index
  // 5 gives 3.
  for (int32_t i = std::max(s->head(), 0); i < len; i++)
    if (get_char(char_ptr(b, i), unit) == cp) return i - s->head();
  return -1;
}

bool has_char(const Cell* s, uint32_t cp, int32_t step, bool case_sensitive) {
  SeriesBuffer* b = buffer(s);
  const uint32_t unit = b->unit();
  const int32_t len = buffer_length(b);
  // A step below 1 is treated as 1, so the scan always moves forward.
  if (step < 1) step = 1;
  // Both the target and each character are folded, so the match ignores case.
  if (!case_sensitive) cp = fold(cp);
  for (int64_t i = std::max(s->head(), 0); i < len; i += step) {  // 64-bit: no wrap
    uint32_t c = get_char(char_ptr(b, static_cast<int32_t>(i)), unit);
    if (!case_sensitive) c = fold(c);
    if (c == cp) return true;
  }
  return false;
}

bool starts_with_cstring(const Cell* s, std::string_view bytes) {
  SeriesBuffer* b = buffer(s);
  // A head past the tail makes this negative, so no non-empty prefix matches. An empty prefix
  // matches whenever the head is at or before the tail.
  const int32_t avail = buffer_length(b) - s->head();
  if (avail < static_cast<int32_t>(bytes.size())) return false;
  const uint32_t unit = b->unit();
  for (size_t i = 0; i < bytes.size(); i++) {
    uint32_t c = get_char(char_ptr(b, s->head() + static_cast<int32_t>(i)), unit);
    // Bytes are compared as unsigned values against code points: byte 0xE9 matches U+00E9.
    if (c != static_cast<uint8_t>(bytes[i])) return false;
  }
  return true;
}

// --- writers

SeriesBuffer* widen_to(SeriesBuffer* s, uint32_t from, uint32_t to) {
  // Never narrows: an equal or smaller target unit leaves the buffer untouched.
  if (to <= from) return s;
  const uint32_t sf = unit_shift(from), st = unit_shift(to);
  const uint32_t n = (s->tail - s->offset) >> sf;
  const uint32_t offset_chars = s->offset >> sf;
  // The in-place size keeps the room before the head, now scaled to the new unit, plus one spare
  // character. Example: unit 1, offset 4, tail 10 widened to 2 gives n 6 and need (4 + 6 + 1) << 1
  // = 22 bytes.
  const uint64_t need = (uint64_t{offset_chars} + n + 1) << st;
  SeriesBuffer* d = s;
  // In place the offset scales with the unit. In the example above, offset 4 becomes 8 and the
  // tail becomes 8 + 12 = 20.
  uint32_t new_offset = offset_chars << st;
  if (need > s->size) {
    // A new buffer starts at its first byte: the room before the head stays
    // behind.
    const uint64_t live = (uint64_t{n} + 1) << st;
    // Growth is measured from the size less the room before the offset, because that room is not
    // carried over.
    const uint64_t want = grown_size(live, s->size - s->offset);
    d = memory::expand_series_buffer(s, want);
    new_offset = 0;
  }
  const uint8_t* src = s->data() + s->offset;
  uint8_t* dst = d->data() + new_offset;
  // From the tail down, so an in-place widening never overwrites a
  // character before reading it.
  for (uint32_t i = n; i-- > 0;) put_char(dst + (i << st), to, get_char(src + (i << sf), from));
  d->offset = new_offset;
  d->tail = new_offset + (n << st);
  // The unit bits are replaced; all other flags survive.
  d->flags = (d->flags & ~series_flag::unit_mask) | to;
  return d;
}

SeriesBuffer* append_char(SeriesBuffer* s, uint32_t cp) {
  uint32_t unit = s->unit();
  // Appending widens for anything from 0x80, so a unit-1 buffer gaining U+00E9 by append becomes
  // unit 2.
  if (uint32_t need = unit_for_append(cp); need > unit) {
    s = widen_to(s, unit, need);
    unit = need;
  }
  // Room is reserved after widening, so that it is one unit of the final width.
  s = memory::ensure_room(s, unit);
  put_char(s->tail_ptr(), unit, cp);
  s->tail += unit;
  return s;
}

SeriesBuffer* write_char(SeriesBuffer* s, int32_t index, uint32_t cp) {
  uint32_t unit = s->unit();
  // Writing in place keeps unit 1 up to 0xFF, unlike append_char.
  if (uint32_t need = unit_for_write(cp); need > unit) {
    s = widen_to(s, unit, need);
    unit = need;
  }
  // No growth and no tail change: the index must already lie inside the data area.
  put_char(char_ptr(s, index), unit, cp);
  return s;
}

SeriesBuffer* overwrite_char(SeriesBuffer* s, int32_t index, uint32_t cp) {
  uint32_t unit = s->unit();
  if (uint32_t need = unit_for_write(cp); need > unit) {
    s = widen_to(s, unit, need);
    unit = need;
  }
  const uint32_t shift = unit_shift(unit);
  // Byte just past the written character. For example, unit 2, offset 0 and index 9 give end 20.
  const uint64_t end = s->offset + ((uint64_t{static_cast<uint32_t>(index)} + 1) << shift);
  // Grow until the position fits, however far it lies (a position beyond a
  // doubled buffer must not be written past its end).
  if (end > s->size) s = grow_to(s, end);
  uint8_t* p = char_ptr(s, index);
  // A position before the tail leaves the tail unchanged; one at or past it extends the tail.
  if (p >= s->tail_ptr()) {
    // Characters skipped between the old tail and the position read as NUL.
    std::memset(s->tail_ptr(), 0, static_cast<size_t>(p - s->tail_ptr()));
    // The tail moves to just after the written character.
    s->tail = static_cast<uint32_t>(p - s->data()) + unit;
  }
  put_char(p, unit, cp);
  return s;
}

SeriesBuffer* insert_char(SeriesBuffer* s, int32_t index, uint32_t cp) {
  uint32_t unit = s->unit();
  if (uint32_t need = unit_for_write(cp); need > unit) {
    s = widen_to(s, unit, need);
    unit = need;
  }
  const int32_t len = buffer_length(s);
  // A position outside the text is clamped to 0 or to the tail, so an insert never leaves a hole.
  if (index > len) index = len;
  if (index < 0) index = 0;
  // Opens one unit of space at the byte position, moving the characters from there upward.
  s = memory::open_gap(s, static_cast<uint32_t>(index) << unit_shift(unit), unit);
  put_char(char_ptr(s, index), unit, cp);
  return s;
}

void remove_char(SeriesBuffer* s, int32_t index) { remove_chars(s, index, 1); }

void remove_chars(SeriesBuffer* s, int32_t index, int32_t n) {
  const int32_t len = buffer_length(s);
  // An index outside the text, or an n of 0 or less, removes nothing.
  if (index < 0 || index >= len || n <= 0) return;
  // Removal stops at the tail. For example, length 5, index 3 and n 10 remove 2 characters.
  if (n > len - index) n = len - index;
  const uint32_t sh = unit_shift(s->unit());
  memory::close_gap(s, static_cast<uint32_t>(index) << sh, static_cast<uint32_t>(n) << sh);
}

SeriesBuffer* truncate_buffer(SeriesBuffer* s, int32_t n) {
  // A negative n empties the text.
  if (n < 0) n = 0;
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(n)} << unit_shift(s->unit());
  // Only shortens. An n at or beyond the current length, or one whose bytes exceed the data area,
  // leaves the tail as it is.
  if (buffer_length(s) > n && bytes <= s->size) s->tail = s->offset + static_cast<uint32_t>(bytes);
  return s;
}

// --- appenders

SeriesBuffer* append_bytes_general(Cell* str, const char* bytes, size_t n) {
  SeriesBuffer* s = buffer(str);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  size_t i = 0;
  // The bulk copy is only valid while the unit is 1; wider buffers take every byte through
  // append_char.
  if (s->unit() == 1) {
    // The ASCII run is one copy.
    size_t ascii = 0;
    while (ascii < n && p[ascii] < 0x80) ascii++;
    if (ascii) {
      s = memory::ensure_room(s, ascii);
      std::memcpy(s->tail_ptr(), p, ascii);
      s->tail += static_cast<uint32_t>(ascii);
      i = ascii;
    }
  }
  // A byte of 0x80 or more widens to unit 2 on its first append, and the loop then continues
  // character by character.
  for (; i < n; i++) s = append_char(s, p[i]);
  return s;
}

SeriesBuffer* append_utf8(Cell* str, std::string_view utf8) {
  SeriesBuffer* s = buffer(str);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const uint8_t* e = p + utf8.size();
  while (p < e) {
    // The ASCII run is copied in one step only while the unit is 1. Once a character has widened
    // the buffer, every later byte is decoded on its own.
    if (s->unit() == 1) {
      const uint8_t* q = p;
      while (q < e && *q < 0x80) q++;
      if (q > p) {
        size_t k = static_cast<size_t>(q - p);
        s = memory::ensure_room(s, k);
        std::memcpy(s->tail_ptr(), p, k);
        s->tail += static_cast<uint32_t>(k);
        p = q;
        continue;
      }
    }
    size_t n;
    uint32_t cp = decode_utf8(p, e, &n);
    // Decoded code points follow append rules, so any of 0x80 or more widens a unit-1 buffer to 2.
    s = append_char(s, cp);
    p += n;
  }
  return s;
}

namespace {

// Widens n characters read at `from` (unit su) into `to` (unit du, wider):
// a loop for each pair of units, which the compiler runs many characters
// at a time (a long text widened by an append moves at memory speed).
template <typename From, typename To>
void widen_loop(uint8_t* to, const uint8_t* from, int32_t n) {
  // Zero-extends each unit. memcpy reads and writes at any alignment.
  for (int32_t i = 0; i < n; i++) {
    From c;
    std::memcpy(&c, from + static_cast<size_t>(i) * sizeof(From), sizeof(From));
    const To w = c;
    std::memcpy(to + static_cast<size_t>(i) * sizeof(To), &w, sizeof(To));
  }
}
void widen_units(uint8_t* to, uint32_t du, const uint8_t* from, uint32_t su, int32_t n) {
  // The three widening pairs use typed loops; any other pair goes character by character through
  // get_char and put_char.
  if (su == 1 && du == 2)
    widen_loop<uint8_t, uint16_t>(to, from, n);
  else if (su == 1 && du == 4)
    widen_loop<uint8_t, uint32_t>(to, from, n);
  else if (su == 2 && du == 4)
    widen_loop<uint16_t, uint32_t>(to, from, n);
  else
    for (int32_t i = 0; i < n; i++)
      put_char(to + (static_cast<uint32_t>(i) << unit_shift(du)), du,
               get_char(from + (static_cast<uint32_t>(i) << unit_shift(su)), su));
}

// Writes n characters read at `from` (unit su) at `to` (unit du, at least
// su); the two may overlap when the units are equal.
void copy_units(uint8_t* to, uint32_t du, const uint8_t* from, uint32_t su, int32_t n) {
  if (su == du) {
    // memmove handles overlap when the units match. The widening path copies forward.
    std::memmove(to, from, static_cast<size_t>(n) << unit_shift(du));
    return;
  }
  widen_units(to, du, from, su, n);
}

}  // namespace

void concatenate(Cell* dst, const Cell* src, int32_t part, int32_t offset, Keep keep, Mode mode) {
  // This fast path applies only to an append of a non-symbol whose head is not negative.
  if (mode == Mode::append && !src->is(TypeId::symbol) && src->head() >= 0) {
    // Text of the same unit appended where there is room: one copy.
    SeriesBuffer* d = buffer(dst);
    const SeriesBuffer* s = buffer(src);
    if (d->unit() == s->unit()) {
      const uint32_t sh = unit_shift(d->unit());
      // Characters from the source head to its tail, counted in the shared unit.
      int32_t n = static_cast<int32_t>((s->tail - s->offset) >> sh) - src->head();
      if (part >= 0 && part < n) n = part;
      if (n <= 0) return;
      const uint32_t bytes = static_cast<uint32_t>(n) << sh;
      // If the data area cannot take the copy, the general path below grows it.
      if (uint64_t{d->tail} + bytes <= d->size) {
        // memmove, because the source may be the destination's own buffer, as when a string is
        // appended to itself.
        std::memmove(d->data() + d->tail, s->data() + s->offset + (static_cast<uint32_t>(src->head()) << sh),
                     bytes);
        d->tail += bytes;
        return;
      }
    }
  }
  // A local copy, so that a symbol can be swapped for a string without changing the caller's cell.
  Cell src_cell = *src;
  if (src_cell.is(TypeId::symbol)) {
    // A symbol stands for its name, from its start.
    if (src_cell.data2) {
      // With data2 set, the symbol's name is read through that node as a string!. Otherwise its
      // name bytes at data3 are decoded as UTF-8 into a new string held only in this local cell.
      set_series(&src_cell, TypeId::string, src_cell.data2);
    } else {
      const SeriesBuffer* nb = memory::series(src_cell.data3);
      load_at(reinterpret_cast<const char*>(nb->data() + nb->offset), nb->used_bytes(), &src_cell,
              0);
    }
  }
  SeriesBuffer* d = buffer(dst);
  SeriesBuffer* s = buffer(&src_cell);
  // When both values share a buffer, widening one replaces both, so the other pointer follows it.
  const bool shared = d == s;
  if (d->unit() < s->unit()) {
    d = widen_to(d, d->unit(), s->unit());
    if (shared) s = d;
  } else if (d->unit() > s->unit() && keep == Keep::no) {
    s = widen_to(s, s->unit(), d->unit());
    if (shared) d = s;
  }
  // A source head past its tail gives 0 characters.
  const int32_t src_len = std::max(buffer_length(s) - src_cell.head(), 0);
  int32_t n = src_len;
  if (part >= 0 && part < n) n = part;
  const uint32_t du = d->unit(), su = s->unit();
  // Bytes are measured in the destination unit, which after the step above is at least the source
  // unit.
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(n)} << unit_shift(du);
  if (bytes == 0) return;

  if (mode == Mode::insert) {
    // The resulting data may not pass kMaxBytes.
    if (uint64_t{d->tail - d->offset} + bytes > kMaxBytes) fire(ErrorCode::internal_no_memory);
    // Opening the gap may move the characters on either side of it: text
    // from the same buffer is copied out first.
    std::vector<uint8_t> own;
    // The source address is taken before open_gap. For a shared buffer its characters are copied
    // out first, because the gap moves them.
    const uint8_t* from = s->data() + s->offset + (static_cast<uint32_t>(src_cell.head()) << unit_shift(su));
    if (shared) {
      own.assign(from, from + (static_cast<size_t>(n) << unit_shift(su)));
      from = own.data();
    }
    // The insert position is dst's head plus offset, clamped into [0, length].
    const int32_t pos = std::clamp(dst->head() + offset, 0, buffer_length(d));
    const uint32_t at = static_cast<uint32_t>(pos) << unit_shift(du);
    d = memory::open_gap(d, at, bytes);
    copy_units(d->head_ptr() + at, du, from, su, n);
    return;
  }
  const uint64_t needed = uint64_t{d->tail} + bytes;
  if (needed > d->size) {
    // With room before the head, ensure_room can slide the data. Otherwise grown_size(needed,
    // needed) doubles the needed size: 1000 bytes give 2000.
    d = d->offset > 0 ? memory::ensure_room(d, bytes) : grow_to(d, grown_size(needed, needed));
    if (shared) s = d;
  }
  uint32_t write_at;  // byte offset of the write position from data()
  if (mode == Mode::append) {
    write_at = d->tail;
  } else {
    int32_t pos = dst->head() + offset;
    pos = std::clamp(pos, 0, buffer_length(d));
    write_at = d->offset + (static_cast<uint32_t>(pos) << unit_shift(du));
  }
  // Kept so that an overwrite inside the text does not shorten it.
  const uint32_t old_tail = d->tail;
  const uint32_t src_at = s->offset + (static_cast<uint32_t>(src_cell.head()) << unit_shift(su));
  copy_units(d->data() + write_at, du, s->data() + src_at, su, n);
  // An overwrite moves the tail only if it writes past it; an append always adds the bytes.
  if (mode == Mode::overwrite)
    d->tail = std::max(old_tail, write_at + static_cast<uint32_t>(bytes));
  else
    d->tail = old_tail + static_cast<uint32_t>(bytes);
}

int32_t indent(Cell* buffer, int32_t level, int32_t limit) {
  // Each level subtracts 4 from the limit: level 2 with limit 100 returns 92. A level of 0 or less
  // appends nothing.
  for (int32_t i = 0; i < level; i++) limit = emit(buffer, "    ", limit);
  return limit;
}

// --- loading

Cell* load_at(const char* text, size_t n, Cell* out, int32_t encoding) {
  // Only 0 (UTF-8) and -1 (UTF-16LE) are accepted.
  if (encoding != 0 && encoding != -1) {
    output::write_utf8("*** Loading Error: input encoding unsupported\n");
    runtime::quit(0);
  }
  if (!out) out = stack::push_slot();
  // The byte count is used as the capacity, at least 1, which is enough for unit 1.
  rs_make_at(out, static_cast<uint32_t>(std::max<size_t>(n, 1)));
  if (encoding == 0) {
    // Loading keeps 1 byte per character up to 0xFF.
    SeriesBuffer* s = buffer(out);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* e = p + n;
    while (p < e) {
      size_t k;
      uint32_t cp = decode_utf8(p, e, &k);
      uint32_t unit = s->unit();
      // Uses write rules, not append rules, so U+00E9 stays in a unit-1 buffer here but would
      // widen it through append_utf8.
      if (uint32_t need = unit_for_write(cp); need > unit) s = widen_to(s, unit, need);
      s = memory::ensure_room(s, s->unit());
      put_char(s->tail_ptr(), s->unit(), cp);
      s->tail += s->unit();
      p += k;
    }
  } else {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    // An odd final byte is ignored.
    const size_t units = n / 2;
    SeriesBuffer* s = buffer(out);
    for (size_t i = 0; i < units; i++) {
      uint32_t u = p[2 * i] | (uint32_t{p[2 * i + 1]} << 8);
      // A high surrogate followed by a low one is joined. For example, D83D DE00 gives ((0x3D <<
      // 10) | 0x200) + 0x10000 = 0x1F600. An unpaired surrogate is stored as it is.
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
        uint32_t lo = p[2 * i + 2] | (uint32_t{p[2 * i + 3]} << 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          u = (((u & 0x3FF) << 10) | (lo & 0x3FF)) + 0x10000;
          i++;
        }
      }
      uint32_t unit = s->unit();
      if (uint32_t need = unit_for_write(u); need > unit) s = widen_to(s, unit, need);
      s = memory::ensure_room(s, s->unit());
      put_char(s->tail_ptr(), s->unit(), u);
      s->tail += s->unit();
    }
    // Marks the string as loaded from UTF-16.
    s->flags |= series_flag::utf16;
  }
  return out;
}

Cell* load_in(const char* text, size_t n, Node block, int32_t encoding) {
  Cell tmp;
  // The slot is taken only after loading, so that `c` is not held across the allocation load_at
  // does.
  load_at(text, n, &tmp, encoding);
  Cell* c = append_slot(block);
  *c = tmp;
  return c;
}

void to_utf8(const Cell* s, std::string& out, int32_t part) {
  SeriesBuffer* b = buffer(s);
  const uint32_t unit = b->unit();
  int32_t len = buffer_length(b) - s->head();
  // part limits the count only when it is at least 0 and shorter than the text.
  if (part >= 0 && part < len) len = part;
  for (int32_t i = 0; i < len; i++) {
    char enc[4];
    // Each character becomes 1 to 4 UTF-8 bytes through output::encode_utf8.
    size_t k = output::encode_utf8(get_char(char_ptr(b, s->head() + i), unit), enc);
    out.append(enc, k);
  }
}

// --- comparison

namespace {

// A text value or a symbol! as a string cell (a symbol stands for its name,
// from its start).
Cell text_view(Cell* c) {
  // A non-symbol is returned as it is.
  if (!c->is(TypeId::symbol)) return *c;
  // After ensure_cache, data2 is read as the node of the name's string.
  symbol::ensure_cache(c);
  Cell v;
  set_series(&v, TypeId::string, c->data2);
  return v;
}

// The first difference of n characters read with their own units, folded
// or not: -1, 1, or 0 when all are equal.
template <uint32_t UA, uint32_t UB, bool Fold>
int32_t diff_chars(const uint8_t* a, const uint8_t* b, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    // Each side is read with its own unit, so mixed widths compare by code point.
    uint32_t ca = unicode::read_unit(a + i * UA, UA);
    uint32_t cb = unicode::read_unit(b + i * UB, UB);
    if (ca == cb) continue;
    // Folding happens only on a raw mismatch. The order then follows the folded values: 'a'
    // against 'B' compares 'A' with 'B' and gives -1, though 0x61 > 0x42.
    if constexpr (Fold) {
      ca = fold(ca);
      cb = fold(cb);
      if (ca == cb) continue;
    }
    return ca < cb ? -1 : 1;
  }
  return 0;
}

template <bool Fold>
int32_t diff_chars(const uint8_t* a, uint32_t ua, const uint8_t* b, uint32_t ub, int32_t n) {
  // Unit-1 text without folding is ordered by memcmp, because there byte order is code point
  // order.
  if (ua == 1 && ub == 1) {
    if constexpr (!Fold) {
      int r = std::memcmp(a, b, static_cast<size_t>(n));
      return (r > 0) - (r < 0);
    }
    return diff_chars<1, 1, Fold>(a, b, n);
  }
  // With units limited to 1, 2 and 4, each pair gives its own key.
  switch (ua * 8 + ub) {
    case 1 * 8 + 2: return diff_chars<1, 2, Fold>(a, b, n);
    case 1 * 8 + 4: return diff_chars<1, 4, Fold>(a, b, n);
    case 2 * 8 + 1: return diff_chars<2, 1, Fold>(a, b, n);
    case 2 * 8 + 2: return diff_chars<2, 2, Fold>(a, b, n);
    case 2 * 8 + 4: return diff_chars<2, 4, Fold>(a, b, n);
    case 4 * 8 + 1: return diff_chars<4, 1, Fold>(a, b, n);
    case 4 * 8 + 2: return diff_chars<4, 2, Fold>(a, b, n);
    case 4 * 8 + 4: return diff_chars<4, 4, Fold>(a, b, n);
  }
  runtime::no_switch_matched();
}

}  // namespace

int32_t compare_values(Cell* a_cell, Cell* b_cell, CompareOp op, Match match) {
  // Same buffer and same head means the same text position.
  const bool same = a_cell->node() == b_cell->node() && a_cell->head() == b_cell->head();
  // The same code checks identity only: 0 for the same position, -1 otherwise.
  if (op == CompareOp::same) return same ? 0 : -1;
  if (same && (op == CompareOp::equal || op == CompareOp::not_equal ||
               op == CompareOp::strict_equal || op == CompareOp::find))
    return 0;
  Cell a = text_view(a_cell), b = text_view(b_cell);
  SeriesBuffer* sa = buffer(&a);
  SeriesBuffer* sb = buffer(&b);
  // A negative head counts from 0, and a head past the tail gives length 0.
  const int32_t la = std::max(buffer_length(sa) - std::max(a.head(), 0), 0);
  const int32_t lb = std::max(buffer_length(sb) - std::max(b.head(), 0), 0);
  if (match == Match::prefix) {
    // An empty prefix matches: 0, except that the find code gives 1.
    if (lb == 0) return op == CompareOp::find ? 1 : 0;
    // A b longer than a cannot be its prefix.
    if (lb > la) return 1;
  } else {
    // Two empty texts are equal whatever their buffers.
    if (la == 0 && lb == 0) return 0;
    // For equality codes, lengths that differ decide at once without reading characters.
    if (la != lb && (op == CompareOp::equal || op == CompareOp::find ||
                     op == CompareOp::strict_equal || op == CompareOp::not_equal))
      return 1;
    if (lb == 0) return 1;
  }
  // Here b is not empty, so an empty a sorts first.
  if (la == 0) return -1;
  // Case is folded for every code except strict-equal, case-sort and parse-strict-equal.
  const bool fold_case = !(op == CompareOp::strict_equal || op == CompareOp::case_sort ||
                           op == CompareOp::parse_strict_equal);
  const int32_t n = std::min(la, lb);
  const uint8_t* pa = char_ptr(sa, std::max(a.head(), 0));
  const uint8_t* pb = char_ptr(sb, std::max(b.head(), 0));
  int32_t r = fold_case ? diff_chars<true>(pa, sa->unit(), pb, sb->unit(), n)
                        : diff_chars<false>(pa, sa->unit(), pb, sb->unit(), n);
  // In prefix mode n equals lb, so equal first characters mean b is a prefix of a.
  if (r != 0 || match == Match::prefix) return r;
  // Equal leading characters are decided by length: "abc" against "ab" gives 1.
  return (la > lb) - (la < lb);
}

int32_t compare_chars(const uint8_t* a, uint32_t ua, int32_t la, const uint8_t* b, uint32_t ub,
                      int32_t lb, bool fold) {
  // Unlike compare_values there are no shortcuts: characters first, then lengths.
  const int32_t n = std::min(la, lb);
  const int32_t r = fold ? diff_chars<true>(a, ua, b, ub, n) : diff_chars<false>(a, ua, b, ub, n);
  if (r != 0) return r;
  return (la > lb) - (la < lb);
}

uint64_t sort_key(const uint8_t* p, uint32_t unit, int32_t len, bool fold) {
  uint64_t key = 0;
  const int32_t n = std::min(len, 4);
  for (int32_t i = 0; i < n; i++) {
    uint32_t c = get_char(p + (static_cast<size_t>(i) << unit_shift(unit)), unit);
    if (fold) c = string::fold(c);
    if (c >= 0xFFFE) {
      // A code that does not fit in 16 bits saturates to 0xFFFF and stops the key there.
      key |= uint64_t{0xFFFF} << (48 - 16 * i);
      break;
    }
    // Each character takes 16 bits from the top, shifted by 1 so that 0 marks the end. "AB" gives
    // 0x0042004300000000.
    key |= uint64_t{c + 1} << (48 - 16 * i);
  }
  return key;
}

SeriesBuffer* reserve(SeriesBuffer* s, uint32_t unit, uint64_t chars) {
  const uint32_t old = s->unit();
  // The unit is never lowered below the buffer's current one.
  if (unit < old) unit = old;
  const uint64_t len = static_cast<uint64_t>(buffer_length(s));
  const uint64_t need = (len + chars) << unit_shift(unit);
  // The total after the reservation may not pass kMaxBytes.
  if (need > kMaxBytes) fire(ErrorCode::internal_no_memory);
  if (unit > old) {
    // Grows and widens in one pass when the buffer must grow anyway.
    const uint64_t offset_chars = s->offset >> unit_shift(old);
    // If the widened data, with its room before the head, will not fit, a new buffer is filled and
    // widened in a single copy with its offset reset to 0.
    if (((offset_chars + len + chars) << unit_shift(unit)) > s->size) {
      const uint64_t want = grown_size(need, s->size);
      SeriesBuffer* d = memory::expand_series_buffer(s, want);
      const uint8_t* src = s->data() + s->offset;
      uint8_t* dst = d->data();
      const uint32_t su = unit_shift(old), du = unit_shift(unit);
      for (uint64_t i = 0; i < len; i++) put_char(dst + (i << du), unit, get_char(src + (i << su), old));
      d->offset = 0;
      d->tail = static_cast<uint32_t>(len << du);
      d->flags = (d->flags & ~series_flag::unit_mask) | unit;
      return d;
    }
    // Otherwise the widening fits and happens in place.
    s = widen_to(s, old, unit);
  }
  if (uint64_t{s->tail} + (chars << unit_shift(unit)) > s->size) {
    // Room before the head can be used by sliding the data down.
    if (s->offset > 0) return memory::ensure_room(s, chars << unit_shift(unit));
    const uint64_t want = grown_size(need, s->size);
    // The offset is always 0 here, because a positive offset returned above.
    s = grow_to(s, want + s->offset);
  }
  return s;
}

// --- hex

Hex2 byte_to_hex(uint8_t b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // High nibble first: 0xA7 gives "A7".
  return Hex2{{digits[b >> 4], digits[b & 15]}};
}

std::string_view int_to_hex(int32_t v, bool trim, char (&out)[8]) {
  static constexpr char digits[] = "0123456789ABCDEF";
  uint32_t u = static_cast<uint32_t>(v);
  // Digits fill from the right, so -1 gives "FFFFFFFF".
  for (int i = 7; i >= 0; i--) {
    out[i] = digits[u & 15];
    u >>= 4;
  }
  if (!trim) return {out, 8};
  // Zero is the only value trimmed to two digits, returned from a literal rather than `out`.
  if (v == 0) return {"00", 2};
  int start = 0;
  while (start < 7 && out[start] == '0') start++;
  return {out + start, static_cast<size_t>(8 - start)};
}

}  // namespace qel::string
