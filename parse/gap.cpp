// The gap a parse keeps in the text it edits (see gap.h).
//
// While the gap is open, the buffer of `gap.node` is laid out as
//   [base, base + at units)  the text before the gap (the prefix)
//   [.., + bytes)            the gap
//   [offset + at units, tail) the rest of the text (the suffix)
// with offset = base + bytes, so that the length (tail - offset) is the
// text's and index i >= at reads at offset + i units as usual.
#include "parse/gap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/cell.h"
#include "datatypes/binary.h"
#include "datatypes/string.h"
#include "memory/collector.h"
#include "memory/series.h"
#include "parse/engine.h"
#include "values/string_cells.h"

namespace qel::parse {

Gap gap;

void close_open_gap() {
  SeriesBuffer* b = memory::series(gap.node);
  const uint32_t sh = string::unit_shift(b->unit());
  const uint32_t g = gap.bytes;
  const uint32_t base = b->offset - g;
  const uint32_t prefix = static_cast<uint32_t>(gap.at) << sh;
  const uint32_t suffix = b->tail - b->offset - prefix;
  gap.node = 0;
  if (g == 0) return;
  uint8_t* d = b->data();
  if (prefix <= suffix) {
    // The prefix moves up to the suffix: the gap is left before the head.
    std::memmove(d + base + g, d + base, prefix);
  } else {
    std::memmove(d + base + prefix, d + b->offset + prefix, suffix);
    b->offset = base;
    b->tail -= g;
  }
  if (b->tail == b->offset) b->offset = b->tail = 0;
}

void move_gap(int32_t to) {
  SeriesBuffer* b = memory::series(gap.node);
  const uint32_t sh = string::unit_shift(b->unit());
  uint8_t* base = b->data() + (b->offset - gap.bytes);
  const uint32_t from = static_cast<uint32_t>(gap.at) << sh;
  const uint32_t at = static_cast<uint32_t>(to) << sh;
  if (at < from)
    std::memmove(base + at + gap.bytes, base + at, from - at);
  else if (at > from)
    std::memmove(base + from, base + from + gap.bytes, at - from);
  gap.at = to;
}

namespace {

// True when the gapped text is an input that `into` entered from.
bool gap_parked() {
  const SeriesBuffer* s = memory::series(series_stack);
  const Cell* first = reinterpret_cast<const Cell*>(s->data() + s->offset);
  for (const Cell* c = reinterpret_cast<const Cell*>(s->data() + s->tail); c > first;)
    if ((--c)->node() == gap.node) return true;
  return false;
}

}  // namespace

void fit_gap_to(const Cell& input) {
  if (input.node() != gap.node) {
    if (!gap_parked()) close_open_gap();
  } else if (input.head() < gap.at) {
    move_gap(input.head() < 0 ? 0 : input.head());
  }
}

void reach_gap(const Cell& series, int32_t at) {
  if (series.node() == gap.node && at < gap.at) move_gap(at < 0 ? 0 : at);
}

void mark_gap() {
  if (!gap.node) return;
  SeriesBuffer* b = memory::series(gap.node);
  if (b->unit() != sizeof(Cell)) return;
  const auto* first = reinterpret_cast<const Cell*>(b->data() + (b->offset - gap.bytes));
  collector::mark_cells(first, first + gap.at);
}

namespace {

// True for the values whose characters come from no series but their own
// text: a char!, a text (the caller checks it is not the input), and the
// scalars and words whose form reads nothing else. (A block, an object ...
// may hold the input itself, which reads wrong while the gap is open.)
bool plain_material(TypeId t) {
  if (is_any_string(t) || is_any_word(t)) return true;
  switch (t) {
    case TypeId::char_: case TypeId::integer: case TypeId::float_: case TypeId::percent:
    case TypeId::logic: case TypeId::none: case TypeId::pair: case TypeId::tuple:
    case TypeId::time: case TypeId::date: case TypeId::money: case TypeId::point2d:
    case TypeId::point3d: case TypeId::datatype:
      return true;
    default:
      return false;
  }
}

// A block whose items, from its position, are all such values (none the
// text `node` itself), formed one after another: no item reads a series but
// its own.
bool plain_block(const Cell& value, Node node) {
  if (!value.is(TypeId::block) || value.head() < 0) return false;
  SeriesBuffer* b = memory::series(value.node());
  const uint32_t count = b->length();
  if (static_cast<uint32_t>(value.head()) > count) return false;
  const Cell* items = b->cells();
  for (uint32_t i = static_cast<uint32_t>(value.head()); i < count; i++) {
    const TypeId t = items[i].type();
    if (!plain_material(t) || (is_any_string(t) && items[i].node() == node)) return false;
  }
  return true;
}

}  // namespace

void close_gap_unless_plain(const Cell& value) {
  const TypeId t = value.type();
  if (t == TypeId::block) {
    if (!plain_block(value, gap.node)) close_open_gap();
    return;
  }
  if ((!plain_material(t) && t != TypeId::binary && t != TypeId::bitset && t != TypeId::typeset) ||
      ((is_any_string(t) || t == TypeId::binary) && value.node() == gap.node))
    close_open_gap();
}

namespace {

// The same for binary input: the values whose bytes come from no series
// but their own (a binary or text, which the caller checks is not the
// input).
bool byte_material(TypeId t) {
  if (is_any_string(t)) return true;
  switch (t) {
    case TypeId::binary: case TypeId::char_: case TypeId::integer: case TypeId::tuple:
      return true;
    default:
      return false;
  }
}

// Makes the gap at least `need` bytes: the text is closed and opened again
// at the same place with room to spare, in proportion to its length, so
// that a run of insertions moves the suffix a bounded number of times.
void widen_gap(uint32_t need) {
  const Node node = gap.node;
  const int32_t at = gap.at;
  close_gap();
  SeriesBuffer* b = memory::series(node);
  const uint32_t sh = string::unit_shift(b->unit());
  const uint64_t used = b->tail - b->offset;
  uint64_t want = uint64_t{need} + std::max<uint64_t>(used >> 3, 256);
  want = (want + 15) & ~uint64_t{15};
  if (used + want > memory::kMaxSeriesBytes) want = need;
  b = memory::open_gap(b, static_cast<uint32_t>(at) << sh, want);
  b->offset += static_cast<uint32_t>(want);
  gap = Gap{node, at, static_cast<uint32_t>(want)};
}

// Opens the gap at `at` of the input, or moves it there; false when the
// text after `at` is too short to open it (the gap is then closed).
bool place_gap(Node node, int32_t at, int32_t len, uint32_t sh) {
  if (gap.node != node) {
    close_gap();
    if ((static_cast<uint32_t>(len - at) << sh) < kGapMinSuffix) return false;
    gap = Gap{node, at, 0};
  } else {
    move_gap(at);
  }
  return true;
}

// gap_splice for block input: the cells are written as they are, as insert
// and change write them.
int32_t splice_cells(const Cell& input, int32_t at, int32_t removed, const Cell* value, bool only) {
  const Node node = input.node();
  SeriesBuffer* b = memory::series(node);
  const bool spliced = value && is_any_block(value->type()) && !only;
  // (Values of the input itself are read from it: the usual way.)
  if ((b->flags & series_flag::owned) || (spliced && (value->node() == node || value->head() < 0))) {
    close_gap();
    return -1;
  }
  const int32_t len = static_cast<int32_t>((b->tail - b->offset) >> 4);
  if (at < 0 || at > len || removed < 0) {
    close_gap();
    return -1;
  }
  removed = std::min(removed, len - at);
  // The cells to write, copied first: nothing runs while they are written,
  // but the input's buffer may move when the gap widens.
  std::vector<Cell> own;
  int32_t count = 0;
  if (spliced) {
    SeriesBuffer* vb = memory::series(value->node());
    const int32_t vlen = static_cast<int32_t>((vb->tail - vb->offset) >> 4);
    if (value->head() < vlen) {
      const Cell* from = vb->cells() + value->head();
      own.assign(from, from + (vlen - value->head()));
    }
    count = static_cast<int32_t>(own.size());
  } else if (value) {
    own.push_back(*value);
    count = 1;
  }
  if ((int64_t{len} - removed + count) * 16 > int64_t{0x7FFFFFF0}) {
    close_gap();
    return -1;
  }
  if (!place_gap(node, at, len, 4)) return -1;
  b = memory::series(node);
  memory::note_cells_change(b);
  const uint32_t gone = static_cast<uint32_t>(removed) << 4;
  gap.bytes += gone;
  b->offset += gone;
  const uint32_t bytes = static_cast<uint32_t>(count) << 4;
  if (bytes > gap.bytes) {
    widen_gap(bytes);
    b = memory::series(node);
  }
  uint8_t* dst = b->data() + (b->offset - gap.bytes) + (static_cast<uint32_t>(at) << 4);
  if (bytes) std::memcpy(dst, own.data(), bytes);
  gap.at = at + count;
  gap.bytes -= bytes;
  b->offset -= bytes;
  return count;
}

}  // namespace

int32_t gap_splice(const Cell& input, int32_t at, int32_t removed, Cell* value, bool only,
                   Cell* formed) {
  if (input.is(TypeId::block)) return splice_cells(input, at, removed, value, only);
  const Node node = input.node();
  SeriesBuffer* b = memory::series(node);
  const bool bytes_input = input.is(TypeId::binary);
  if ((!bytes_input && !is_any_string(input.type())) || (b->flags & series_flag::owned) ||
      (value && (!(bytes_input ? byte_material(value->type())
                               : plain_material(value->type()) || plain_block(*value, node)) ||
                 ((is_any_string(value->type()) || value->is(TypeId::binary)) && value->node() == node)))) {
    close_gap();
    return -1;
  }
  const uint32_t unit = b->unit();
  const uint32_t sh = string::unit_shift(unit);
  const int32_t len = static_cast<int32_t>((b->tail - b->offset) >> sh);
  if (at < 0 || at > len || removed < 0) {
    close_gap();
    return -1;
  }
  removed = std::min(removed, len - at);
  if (!place_gap(node, at, len, sh)) return -1;
  // The characters to write (forming a value may allocate: nothing moves
  // this buffer but its own growth).
  std::vector<uint8_t> own;
  uint32_t from_unit = 1;
  int32_t count = 0;
  const uint8_t* src = nullptr;
  if (value && bytes_input) {
    // (For these values insert and change write the same bytes.)
    binary::value_bytes(own, value, -1, binary::BytesMode::insert);
    if (own.size() > memory::kMaxSeriesBytes) {
      close_gap();
      return -1;
    }
    count = static_cast<int32_t>(own.size());
    src = own.data();
  } else if (value) {
    src = string::material(&input, value, only, formed, own, &from_unit, &count);
  }
  if (from_unit > unit || int64_t{len} - removed + count > (int64_t{0x7FFFFFF0} >> sh)) {
    close_gap();
    return -1;
  }
  b = memory::series(node);
  const uint32_t gone = static_cast<uint32_t>(removed) << sh;
  gap.bytes += gone;
  b->offset += gone;
  const uint32_t bytes = static_cast<uint32_t>(count) << sh;
  if (bytes > gap.bytes) {
    widen_gap(bytes);
    b = memory::series(node);
  }
  uint8_t* dst = b->data() + (b->offset - gap.bytes) + (static_cast<uint32_t>(at) << sh);
  if (from_unit == unit) {
    if (bytes) std::memcpy(dst, src, bytes);
  } else {
    const uint32_t from_sh = string::unit_shift(from_unit);
    for (int32_t i = 0; i < count; i++)
      string::put_char(dst + (static_cast<uint32_t>(i) << sh), unit,
                       string::get_char(src + (static_cast<uint32_t>(i) << from_sh), from_unit));
  }
  gap.at = at + count;
  gap.bytes -= bytes;
  b->offset -= bytes;
  return count;
}

}  // namespace qel::parse
