// binary!: byte routines, conversion, text form, comparison, byte-wise logic
// and the modifying actions that differ from string!'s.
#include "datatypes/binary.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "datatypes/base_n.h"
#include "datatypes/image.h"
#include "datatypes/tuple.h"
#include "core/cycle_guard.h"
#include "core/stack.h"
#include "memory/series.h"
#include "runtime/signals.h"
#include "text/unicode.h"
#include "values/actions.h"
#include "datatypes/block.h"
#include "core/errors.h"
#include "datatypes/logic.h"
#include "values/ownership.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "values/symbol.h"

namespace qel::binary {

namespace {

// Byte-count ceiling checked before a binary grows. Any count that passes fits in an int32_t,
// which the head and length arithmetic below relies on.
constexpr uint64_t kMaxBytes = 0x7FFFFFF0;

// Fires the internal out-of-memory error. Being noreturn, it works as a one-line guard before an
// allocation or a gap.
[[noreturn]] void no_memory() { fire(ErrorCode::internal_no_memory); }

inline SeriesBuffer* buf(const Cell* b) { return memory::series(b->node()); }

// Counts bytes from the buffer's offset to its tail, ignoring the cell's head.
inline int32_t total(const Cell* b) {
  const SeriesBuffer* s = buf(b);
  return static_cast<int32_t>(s->tail - s->offset);
}

// A negative head reads as the first byte, and a head past the tail (after a shrink) reads as the
// end, so lengths are never negative.
inline int32_t head_of(const Cell* b) { return std::clamp(b->head(), 0, total(b)); }

// The UTF-8 bytes of a text value from its head, at most `part` bytes.
void text_bytes(std::vector<uint8_t>& out, const Cell* value, int32_t part) {
  // The whole text is converted first and then cut. The part limit counts UTF-8 bytes, not
  // characters, and a negative part means no limit.
  std::string s = unicode::to_utf8_string(value);
  size_t n = s.size();
  if (part >= 0 && static_cast<size_t>(part) < n) n = static_cast<size_t>(part);
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// Each unit counts as one byte, plus the extra bytes its UTF-8 form needs, so the result sizes a
// buffer exactly before encoding. For unit 1 (Latin-1), bytes 0x41 and 0xE9 give 2 + 1 = 3.
uint64_t utf8_size_of(const uint8_t* p, size_t count, uint32_t unit) {
  uint64_t n = count;
  size_t i = 0;
  if (unit == 1) {
    // One more byte for each unit above 0x7F, eight units at a time.
    for (; i + 8 <= count; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // (Each high bit moved to its byte's low bit, the bytes summed by a
      // multiplication into the top byte: no popcount instruction needed.)
      n += (((w & 0x8080808080808080ull) >> 7) * 0x0101010101010101ull) >> 56;
    }
    // Handles the last one to seven bytes: p[i] >> 7 is 1 exactly for bytes of 0x80 and above.
    for (; i < count; i++) n += p[i] >> 7;
    return n;
  }
  for (; i < count; i++) {
    uint32_t cp;
    if (unit == 2) {
      uint16_t u;
      // memcpy reads units that may be unaligned, in native byte order.
      std::memcpy(&u, p + i * 2, 2);
      cp = u;
    } else {
      std::memcpy(&cp, p + i * 4, 4);
    }
    // Each comparison adds 0 or 1. For example, 0x41 adds 0 (one byte), 0xE9 adds 1, 0x20AC adds 2
    // and 0x1F600 adds 3 (four bytes).
    n += (cp > 0x7F) + (cp > 0x7FF) + (cp > 0xFFFF);
  }
  return n;
}

// Returns the number of bytes written. dst needs room for utf8_size_of's count for unit 1, which
// is at most twice count.
size_t latin1_utf8(const uint8_t* src, size_t count, uint8_t* dst) {
  uint8_t* out = dst;
  size_t i = 0;
  while (i < count) {
    // Fast path: eight bytes at a time, copied unchanged while none has its high bit set. It stops
    // at the first word that has one.
    for (; i + 8 <= count; i += 8, out += 8) {
      uint64_t w;
      std::memcpy(&w, src + i, 8);
      if (w & 0x8080808080808080ull) break;
      std::memcpy(out, &w, 8);
    }
    // At most eight bytes then go one at a time before the loop returns to the fast path, so a
    // single high byte does not slow the rest of the text.
    const size_t end = std::min(count, i + 8);
    for (; i < end; i++) {
      const uint8_t c = src[i];
      if (c < 0x80) {
        *out++ = c;
      } else {
        // For c >= 0x80, c >> 6 is 2 or 3, giving lead byte C2 or C3. For example, 0xE9 becomes C3
        // A9.
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        out += 2;
      }
    }
  }
  return static_cast<size_t>(out - dst);
}

namespace {

// A new binary! holding the UTF-8 form of a text value from its head: its
// size counted first, then the text encoded into it piece by piece, Ctrl-C
// at the console halting between two pieces.
void text_binary(Cell* out, const Cell* text) {
  // Each call re-derives the unit width, the units left after the head (head clamped to 0..length)
  // and a pointer into the live buffer at that head.
  auto view = [text](uint32_t* unit, uint32_t* count) {
    SeriesBuffer* s = memory::series(text->node());
    *unit = s->unit();
    const uint32_t len = s->length();
    const uint32_t head = text->head() < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(text->head()), len);
    *count = len - head;
    return static_cast<const uint8_t*>(s->head_ptr()) + uint64_t{head} * *unit;
  };
  uint32_t unit = 1, count = 0;
  const uint8_t* units = view(&unit, &count);
  // The exact size is counted first, so the result is allocated once, and an oversize text fails
  // before any allocation.
  const uint64_t size = utf8_size_of(units, count, unit);
  if (size > kMaxBytes) no_memory();
  // (Room for a last piece's whole stores past the end, which the encoder
  // never makes for bytes it does not write: kept as a margin.)
  Cell result;
  make_at(&result, static_cast<uint32_t>(size + 16));
  // Pieces of at most 4M units, with the interrupt check made only between pieces.
  constexpr uint32_t kPiece = 1u << 22;
  uint64_t written = 0;
  for (uint32_t done = 0; done < count;) {
    if (runtime::interrupt_pending) [[unlikely]]
      runtime::take_interrupt();
    const uint32_t n = std::min(kPiece, count - done);
    // (Re-read each time: nothing here moves a series, but the halt ran.)
    const uint8_t* src = view(&unit, &count) + uint64_t{done} * unit;
    uint8_t* dst = buf(&result)->head_ptr() + written;
    // Latin-1 text goes through the local word-wise encoder. Wider units go to the unicode encoder
    // with line breaks kept as they are.
    written += unit == 1 ? latin1_utf8(src, n, dst)
                         : unicode::encode_units_utf8(src, n, unit, dst, unicode::LineBreaks::keep);
    done += n;
  }
  SeriesBuffer* b = buf(&result);
  // The tail is set from the bytes actually written, not from the allocation, which includes the
  // 16-byte margin.
  b->tail = b->offset + static_cast<uint32_t>(written);
  *out = result;
}

// Writes `n` bytes into a binary at byte `at` (from its first byte),
// replacing `removed` bytes, the run repeated `dup` times. Grows once.
int64_t splice(Cell* series, int32_t at, int32_t removed, const std::vector<uint8_t>& bytes, int32_t dup) {
  // The product is taken in 64 bits so a large dup cannot wrap; for example, 3 bytes with dup 4
  // gives 12.
  const int64_t written = static_cast<int64_t>(bytes.size()) * dup;
  const int32_t len = total(series);
  const int64_t new_len = int64_t{len} - removed + written;
  if (written > static_cast<int64_t>(kMaxBytes) || new_len > static_cast<int64_t>(kMaxBytes)) no_memory();
  SeriesBuffer* s = buf(series);
  // The gap opens or closes at at + removed or at + written, so the first removed bytes stay in
  // place to be overwritten. For example, with at 4, removed 2 and written 12, ten bytes open at 6
  // and then bytes 4..15 are written.
  if (written > removed)
    s = memory::open_gap(s, static_cast<uint32_t>(at + removed), static_cast<uint64_t>(written - removed));
  else if (written < removed)
    memory::close_gap(s, static_cast<uint32_t>(at + written), static_cast<uint32_t>(removed - written));
  // Taken after the gap, because open_gap may return a different buffer.
  uint8_t* p = s->head_ptr() + at;
  if (!bytes.empty()) {
    // Only the first copy of the run comes from the vector. Later copies are doubled from the
    // buffer itself.
    std::memcpy(p, bytes.data(), bytes.size());
    // The run doubles, in pieces of at most 64 MB (whole runs): Ctrl-C at
    // the console halts an insertion between two, the bytes opened for it
    // taken out again, so the series is as it was (a change has already
    // written over what it replaces, and goes on to the end).
    const size_t piece = std::max(bytes.size(), (size_t{64} << 20) / bytes.size() * bytes.size());
    size_t done = bytes.size();
    while (done < static_cast<size_t>(written)) {
      // Only pure insertions are undone. A change has already overwritten the bytes it replaces,
      // so it carries on.
      if (removed == 0 && runtime::interrupt_pending) [[unlikely]] {
        // Removing all written bytes at at restores the original length. If take_interrupt
        // returns, the whole splice is redone from scratch.
        memory::close_gap(s, static_cast<uint32_t>(at), static_cast<uint32_t>(written));
        runtime::take_interrupt();
        return splice(series, at, removed, bytes, dup);  // (the halt was dropped)
      }
      // chunk never exceeds done, so source and destination never overlap and memcpy applies.
      // Every term is a whole number of runs. For example, with 3 bytes and dup 4, done goes 3, 6,
      // 12.
      size_t chunk = std::min({done, static_cast<size_t>(written) - done, piece});
      std::memcpy(p + done, p, chunk);
      done += chunk;
    }
  }
  // Callers use this count to move the head past the new bytes.
  return written;
}

}  // namespace

// --- byte routines

int32_t rs_length(const Cell* b) { return total(b) - head_of(b); }

// Pointer at the clamped head; rs_length gives how many bytes follow it.
uint8_t* rs_head(const Cell* b) { return buf(b)->head_ptr() + head_of(b); }

// position counts from the buffer's first byte, not from the cell's head.
uint8_t byte_at(const Cell* b, int32_t position) { return buf(b)->head_ptr()[position]; }

// Zero bytes return before reserve_tail is called, so an empty append never touches the series.
void append_bytes(Cell* b, const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  uint8_t* at = memory::reserve_tail(b->node(), n);
  std::memcpy(at, bytes, n);
}

// position is relative to the cell's head. The bytes are copied into a vector before splice
// changes the buffer.
void insert_bytes(Cell* b, int32_t position, const uint8_t* bytes, size_t n) {
  std::vector<uint8_t> copy(bytes, bytes + n);
  splice(b, head_of(b) + position, 0, copy, 1);
}

// Big-endian: 0x01020304 gives 01 02 03 04, and -1 gives FF FF FF FF.
void append_int32(int32_t value, Cell* b) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  append_bytes(b, bytes, 4);
}

// size only sizes the allocation; make_from and to append the content afterwards. The new cell's
// head is 0.
Cell* make_at(Cell* c, uint32_t size) {
  set_unset(c);
  Node n = memory::alloc_bytes(size);
  *c = Cell{static_cast<uint32_t>(TypeId::binary), 0, n, 0};
  return c;
}

Cell* make_from(Cell* c, const uint8_t* bytes, size_t n) {
  make_at(c, static_cast<uint32_t>(n));
  append_bytes(c, bytes, n);
  return c;
}

// The value is built in tmp before a slot is taken, then lands in the block if one is given or on
// the stack otherwise.
Cell* load_in(const uint8_t* bytes, size_t n, Node block) {
  Cell tmp;
  make_from(&tmp, bytes, n);
  Cell* c = block ? append_slot(block) : stack::push_slot();
  *c = tmp;
  return c;
}

// --- comparison and parse tests

int32_t compare_bytes(const Cell* a, const Cell* b, CompareOp op, Match match) {
  // b may be any string. It is compared by the raw bytes of its buffer, whatever the unit width.
  const TypeId bt = b->type();
  if (bt != TypeId::binary && !is_any_string(bt)) return kNotComparable;
  // The same series at the same head is equal without reading bytes. For same, only this identity
  // counts, so anything else gives -1.
  if (a->node() == b->node() && a->head() == b->head()) {
    if (op == CompareOp::same || op == CompareOp::equal || op == CompareOp::not_equal ||
        op == CompareOp::strict_equal || op == CompareOp::find)
      return 0;
  }
  if (op == CompareOp::same) return -1;
  const int32_t la = rs_length(a);
  // The byte view of the second value's buffer.
  const SeriesBuffer* sb = buf(b);
  const int32_t bytes_b = static_cast<int32_t>(sb->tail - sb->offset);
  // A string head counts units, so it is shifted into a byte offset by the unit width and clamped
  // to the buffer.
  const int32_t hb = std::clamp(b->head() << string::unit_shift(sb->unit()), 0, bytes_b);
  const int32_t lb = bytes_b - hb;
  const bool eq_op = op == CompareOp::equal || op == CompareOp::not_equal ||
                     op == CompareOp::strict_equal || op == CompareOp::find;
  int32_t n;
  // Prefix mode: a matches if its bytes start with b's. An empty b matches for equal, strict_equal
  // and find, and a shorter a never matches.
  if (match == Match::prefix) {
    if (lb == 0) return (op == CompareOp::equal || op == CompareOp::strict_equal || op == CompareOp::find) ? 0 : 1;
    if (la < lb) return 1;
    n = lb;
  } else {
    // Equality-style operators reject different lengths without reading bytes. Ordering compares
    // the common prefix, then length: 01 02 against 01 02 03 gives -1.
    if (la != lb && eq_op) return 1;
    if (la == 0 && lb == 0) return 0;
    n = std::min(la, lb);
  }
  // memcmp compares as unsigned bytes, so 0x80 sorts above 0x7F.
  const int r = std::memcmp(rs_head(a), sb->data() + sb->offset + hb, static_cast<size_t>(n));
  if (r != 0) return r < 0 ? -1 : 1;
  if (match == Match::prefix) return 0;
  return (la > lb) - (la < lb);
}

// Tests only the byte at the head; an empty binary never matches.
bool match_bitset(const Cell* b, const Cell* bitset) {
  if (rs_length(b) <= 0) return false;
  return string::bitset_has(bitset, *rs_head(b));
}

bool match_value(const Cell* b, const Cell* value, CompareOp op) {
  // A char matches when its code equals the first byte, so a code above 255 never matches.
  if (value->is(TypeId::char_)) return rs_length(b) > 0 && *rs_head(b) == value->data3;
  if (value->is(TypeId::binary) || is_any_string(value->type()))
    return compare_bytes(b, value, op, Match::prefix) == 0;
  return false;
}

void set_byte(uint8_t* at, const Cell* value) {
  // Only the low 8 bits are stored.
  if (value->is(TypeId::integer) || value->is(TypeId::char_))
    *at = static_cast<uint8_t>(value->data3);
  else
    fire(ErrorCode::script_invalid_arg, value);
}

// --- the bytes of a value

void value_bytes(std::vector<uint8_t>& out, const Cell* value, int32_t part, BytesMode mode) {
  const TypeId t = value->type();
  switch (t) {
    case TypeId::char_: {
      uint8_t enc[4];
      int n = unicode::encode_utf8_char(value->data3, enc);
      // A part of 1 or more can cut the encoding; 0 or a negative part keeps every byte.
      if (part >= 1 && part < n) n = part;
      out.insert(out.end(), enc, enc + n);
      return;
    }
    case TypeId::integer: {
      const int32_t v = value->integer();
      // Accepts -128..255. Negatives are stored in two's complement, so -1 becomes FF.
      if (v > 255 || v < -128) fire(ErrorCode::script_invalid_arg, value);
      out.push_back(static_cast<uint8_t>(v));
      return;
    }
    case TypeId::binary: {
      int32_t n = rs_length(value);
      // A negative part means every byte from the head.
      if (part >= 0 && part < n) n = part;
      const uint8_t* p = rs_head(value);
      out.insert(out.end(), p, p + n);
      return;
    }
    case TypeId::tuple: {
      int32_t n = tuple::length(value);
      if (part >= 0 && part < n) n = part;
      const uint8_t* p = tuple::bytes(value);
      out.insert(out.end(), p, p + n);
      return;
    }
    case TypeId::block:
    case TypeId::paren:
    case TypeId::hash: {
      // A block inside itself has no bytes: no-cycle, not endless recursion;
      // the guard's depth limit turns very deep nesting into too-deep.
      const uint32_t id = cycle_guard::identity(value);
      if (cycle_guard::find(id)) fire(ErrorCode::internal_no_cycle);
      cycle_guard::Scope guard(id);
      const int32_t n = std::max(block::rs_length_q(value), 0);
      for (int32_t i = 0; i < n; i++) {
        // For blocks, part limits the number of items, not bytes. Nested items are always taken
        // whole (-1).
        if (part >= 0 && i >= part) break;
        Cell item = *block::rs_abs_at(value, value->head() + i);
        value_bytes(out, &item, -1, mode);
      }
      return;
    }
    default:
      break;
  }
  if (is_any_string(t)) {
    text_bytes(out, value, part);
    return;
  }
  // Insert refuses other types. Change forms the value as text and takes that text's UTF-8 bytes.
  if (mode == BytesMode::insert) fire_bad_to_arg(TypeId::binary, value);
  Cell formed;
  string::rs_make_at(&formed, 16);
  Cell v = *value;
  actions::call_form(&v, &formed, nullptr, string::kNoLimit);
  text_bytes(out, &formed, part);
}

// --- to

Cell* to(Cell* proto, Cell* spec, TypeId) {
  Cell result;
  std::vector<uint8_t> bytes;
  switch (spec->type()) {
    case TypeId::block:
    case TypeId::paren:
    case TypeId::hash:
      value_bytes(bytes, spec, -1, BytesMode::insert);
      break;
    case TypeId::char_:
    case TypeId::tuple:
      value_bytes(bytes, spec, -1, BytesMode::insert);
      break;
    case TypeId::integer:
      // Four big-endian bytes, as append_int32 writes them.
      make_at(&result, 4);
      append_int32(spec->integer(), &result);
      *proto = result;
      return proto;
    case TypeId::float_:
    case TypeId::percent: {
      // The IEEE-754 bits, most significant byte first: 1.0 gives 3F F0 00 00 00 00 00 00.
      const uint64_t v = std::bit_cast<uint64_t>(spec->real());
      for (int i = 7; i >= 0; i--) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
      break;
    }
    case TypeId::issue: {
      std::string_view name = symbol::name(spec->symbol());
      // The issue's name is read as hexadecimal text. A null node from the decoder means bad
      // digits and fires invalid-data.
      Node n = base_n::decode_base16(reinterpret_cast<const uint8_t*>(name.data()),
                                     static_cast<int32_t>(name.size()), 1);
      if (!n) fire(ErrorCode::script_invalid_data, spec);
      set_series(&result, TypeId::binary, n);
      *proto = result;
      return proto;
    }
    case TypeId::bitset: {
      const SeriesBuffer* s = buf(spec);
      // The bitset's raw bytes, from offset to tail, ignoring its head.
      bytes.assign(s->data() + s->offset, s->data() + s->tail);
      break;
    }
    case TypeId::binary: {
      Cell b = *spec;
      // A copy, so the result does not share the source's series.
      series::copy(&b, &result, nullptr, false, nullptr);
      *proto = result;
      return proto;
    }
    case TypeId::image:
      // The pixels, four bytes each as the image stores them.
      *proto = *image::to_binary(spec, image::Plane::argb);
      return proto;
    default:
      // Text goes through text_binary; every other type not handled above fires a bad-to-argument
      // error.
      if (!is_any_string(spec->type())) fire_bad_to_arg(TypeId::binary, spec);
      text_binary(proto, spec);
      return proto;
  }
  make_from(&result, bytes.data(), bytes.size());
  *proto = result;
  return proto;
}

// --- form and mold

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  // Formed and molded binaries look the same: form calls mold.
  return actions::call_mold(value, buffer, {}, part, limit, 0);
}

int32_t mold(Cell* value, Cell* out, bool only, bool, bool flat, Cell* part, int32_t limit, int32_t indent) {
  const int32_t n = rs_length(value);
  const int32_t head = head_of(value);
  const Node node = value->node();
  // only leaves out the #{ and } around the hex digits.
  if (!only) limit = string::emit(out, "#{", limit);
  auto line_break = [&] {
    limit = string::emit_char(out, '\n', limit);
    limit = string::indent(out, indent + 1, limit);
  };
  // More than 30 bytes, when not flat, puts the digits on their own lines, 32 bytes (64 digits)
  // per line. For example, 40 bytes give a break, 32 bytes, a break, 8 bytes, a break, then the
  // closing brace.
  const bool long_value = n > 30 && !flat;
  if (long_value) line_break();
  for (int32_t i = 0; i < n; i++) {
    // With a part, output stops once the limit is used up, checked before each byte.
    if (part && limit <= 0) break;
    const uint8_t byte = memory::series(node)->head_ptr()[head + i];
    const string::Hex2 h = string::byte_to_hex(byte);
    limit = string::emit(out, std::string_view(h.chars, 2), limit);
    if (!flat && (i + 1) % 32 == 0) line_break();
  }
  if (long_value && n % 32 != 0) line_break();
  if (!only) limit = string::emit(out, "}", limit);
  return limit;
}

// --- compare

int32_t compare(Cell* value1, Cell* value2, CompareOp op) {
  // Only binary against binary. Strings compare as bytes only through match_value.
  if (!value2->is(TypeId::binary)) return kNotComparable;
  return compare_bytes(value1, value2, op, Match::no);
}

// --- logic

namespace {

// Arguments are read from the stack, and the new binary replaces the first argument.
void logic_op(MathOp op) {
  Cell* a = stack::arguments;
  Cell* b = stack::arguments + 1;
  if (!a->is(TypeId::binary) || !b->is(TypeId::binary)) fire(ErrorCode::script_invalid_arg, b);
  const int32_t la = rs_length(a), lb = rs_length(b);
  const int32_t n = std::max(la, lb), m = std::min(la, lb);
  std::vector<uint8_t> bytes(static_cast<size_t>(n), 0);
  const uint8_t* pa = rs_head(a);
  const uint8_t* pb = rs_head(b);
  for (int32_t i = 0; i < m; i++) {
    switch (op) {
      case MathOp::or_: bytes[size_t(i)] = pa[i] | pb[i]; break;
      case MathOp::and_: bytes[size_t(i)] = pa[i] & pb[i]; break;
      default: bytes[size_t(i)] = pa[i] ^ pb[i]; break;
    }
  }
  // Or and xor copy the longer value's extra bytes; and leaves them zero. 0F FF or F0 gives FF FF,
  // and 0F FF and F0 gives 00 00.
  if (op != MathOp::and_) {
    const uint8_t* longer = la > lb ? pa : pb;
    for (int32_t i = m; i < n; i++) bytes[size_t(i)] = longer[i];
  }
  Cell result;
  make_from(&result, bytes.data(), bytes.size());
  *a = result;
}

}  // namespace


// Changes the bytes in place from the head, so every value sharing the series sees the change.
Cell* complement(Cell* value) {
  uint8_t* p = rs_head(value);
  const int32_t n = rs_length(value);
  for (int32_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(~p[i]);
  return value;
}

// --- insert, append, change, trim

Cell* insert(Cell* series, Cell* value, int32_t part, bool, int32_t dup, bool at_tail) {
  // The head is clamped and stored first, so the owner check and the insert position both use a
  // valid head. It is clamped again after an owned check.
  series->set_head(head_of(series));
  const bool owned = ownership::check(series, at_tail ? OwnerEvent::append : OwnerEvent::insert, value,
                                      at_tail ? total(series) : series->head(), part);
  if (owned) series->set_head(head_of(series));
  std::vector<uint8_t> bytes;
  value_bytes(bytes, value, part, BytesMode::insert);
  // An empty value changes nothing: no after-event is sent and the head stays.
  if (bytes.empty()) return series;
  // A dup of 0, 1 or a negative number means one copy.
  if (dup < 2) dup = 1;
  const int32_t at = at_tail ? total(series) : series->head();
  const int64_t written = splice(series, at, 0, bytes, dup);
  if (owned)
    ownership::check(series, at_tail ? OwnerEvent::appended : OwnerEvent::inserted, value, at,
                     static_cast<int32_t>(written));
  // Append leaves the head at 0. Insert moves it past the new bytes: from head 2, inserting 3
  // bytes with dup 2 gives head 8.
  series->set_head(at_tail ? 0 : static_cast<int32_t>(std::min<int64_t>(at + written, total(series))));
  return series;
}

Cell* change(Cell* series, Cell* value, int32_t part, bool, int32_t dup) {
  series->set_head(head_of(series));
  const bool owned = ownership::check(series, OwnerEvent::change, value, series->head(), part);
  if (owned) series->set_head(head_of(series));
  std::vector<uint8_t> bytes;  // a copy: the value may be this very binary
  // The value is taken whole with part -1; here part instead limits how many bytes are replaced.
  value_bytes(bytes, value, -1, BytesMode::change);
  if (dup < 2) dup = 1;
  const int32_t head = series->head();
  const int32_t rest = total(series) - head;
  const int64_t written_len = static_cast<int64_t>(bytes.size()) * dup;
  if (written_len > static_cast<int64_t>(kMaxBytes)) no_memory();
  // part if given, otherwise as many bytes as are written, never more than follow the head. With 5
  // bytes after the head: 3 bytes written and no part replaces 3; part 10 replaces 5.
  const int32_t removed = static_cast<int32_t>(std::min<int64_t>(part >= 0 ? part : written_len, rest));
  const int64_t written = splice(series, head, removed, bytes, dup);
  if (owned) ownership::check(series, OwnerEvent::changed, value, head, static_cast<int32_t>(written));
  // The head ends after the written bytes, clamped to the new length.
  series->set_head(static_cast<int32_t>(std::min<int64_t>(head + written, total(series))));
  return series;
}

Cell* trim(Cell* series, const TrimArgs& args) {
  // An owner hears of the trim before and after it, as for text.
  if ((args.auto_ || args.lines) && !args.with && !args.all) fire(ErrorCode::internal_not_done);
  const bool owned = ownership::check(series, OwnerEvent::trim, &none_value, series->head(), 0);
  bool halted = false;
  if (args.with) {
    halted = string::trim_with(series, args.with);
  } else if (args.all) {
    Cell zero;
    set_integer(&zero, 0);
    // all works as with, using the integer 0.
    halted = string::trim_with(series, &zero);
  } else {
    SeriesBuffer* s = buf(series);
    const int32_t head = head_of(series);
    uint8_t* base = s->head_ptr();
    int32_t start = head, end = total(series);
    // By default, zero bytes are stripped from both ends; head alone strips leading zeros and tail
    // alone strips trailing zeros.
    if (!(args.tail && !args.head))
      while (start < end && base[start] == 0) start++;
    if (!(args.head && !args.tail))
      while (end > start && base[end - 1] == 0) end--;
    // What remains moves down to the head, and bytes before the head are untouched.
    std::memmove(base + head, base + start, static_cast<size_t>(end - start));
    s->tail = s->offset + static_cast<uint32_t>(head + (end - start));
  }
  // (A halted trim: taken once the owner is told, as for text.)
  if (halted) runtime::interrupt_pending = 0;
  if (owned) ownership::check(series, OwnerEvent::trimmed, &none_value, series->head(), 0);
  if (halted) runtime::take_interrupt();
  return series;
}

void register_() {
  // Append and insert share one function, which is told apart by its at_tail argument.
  static const ActionRow row{
      .to = to,
      .form = form,
      .mold = mold,
      .compare = compare,
      .and_ = actions::math_action<logic_op, MathOp::and_>,
      .complement = complement,
      .or_ = actions::math_action<logic_op, MathOp::or_>,
      .xor_ = actions::math_action<logic_op, MathOp::xor_>,
      .append = insert,
      .change = change,
      .insert = insert,
      .trim = trim,
  };
  datatype::register_type(TypeId::binary, TypeId::string, "binary!", row);
}

}  // namespace qel::binary
