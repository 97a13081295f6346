// Changing the room of a series: moving it to a larger (or smaller) buffer,
// with or without its data; making room after the tail, sliding a queue's
// items down first where that suffices; opening and closing gaps inside the
// used part, moving the fewer items on either side; reserving bytes or a
// cell at the tail; and copying a series whole into a new buffer.
#include <algorithm>
#include <cstring>

#include "memory/series_internal.h"

namespace qel {
namespace memory {
using namespace detail;

SeriesBuffer* expand_series_buffer(SeriesBuffer* s, uint64_t new_size) {
  if (new_size == 0) new_size = uint64_t{s->size} * 2;
  uint64_t size = data_size(new_size);
  uint32_t keep = s->flags & ~(series_flag::big | series_flag::mark | series_flag::live |
                               series_flag::framed | series_flag::heap);
  SeriesBuffer* n;
  if (gc::is_old(s)) room_for_entry(grown);
  if (s->flags & series_flag::heap) {
    room_for_entry(heap_graveyard);
    n = alloc_heap_buffer(size, keep, 0);
    n->spare = s->spare;
    heap_series[s->spare].block = n;
    heap_bytes -= s->size;
    // Callers may still read the old buffer until the next safe point, as
    // they may with a framed one; the block is freed by the next collection.
    heap_graveyard.push_back(s);
  } else {
    n = alloc_buffer(size, keep, 0);
  }
  uint64_t used = s->tail - s->offset;
  n->tail = static_cast<uint32_t>(std::min<uint64_t>(used, n->size));
  Node node = s->node;
  node_table[node] = n;
  n->node = node;
  s->node = 0;
  s->flags &= ~series_flag::live;
  if (gc::is_old(s)) grown.push_back(node);
  if (node == watched.node && watched.moved) watched.moved();
  return n;
}

SeriesBuffer* expand_series(SeriesBuffer* s, uint64_t new_size) {
  SeriesBuffer* n = expand_series_buffer(s, new_size);
  uint32_t keep = std::min(s->size - s->offset, n->size);
  std::memcpy(n->data(), s->data() + s->offset, keep);
  return n;
}

SeriesBuffer* expand_series_filled(SeriesBuffer* s, uint64_t new_size, uint8_t fill_byte) {
  uint32_t old_used = s->size - s->offset;
  SeriesBuffer* n = expand_series(s, new_size);
  if (old_used < n->size) std::memset(n->data() + old_used, fill_byte, n->size - old_used);
  return n;
}

namespace {

// The capacity a buffer grows to when `need` bytes from its head do not fit:
// its capacity from the head doubled, or the need. Doubling may pass the
// ceiling where the need alone does not.
uint64_t grown_size(const SeriesBuffer* s, uint64_t need) {
  uint64_t want = std::max(uint64_t{s->size - s->offset} * 2, need);
  if (want > kMaxSeriesBytes && need <= kMaxSeriesBytes) want = kMaxSeriesBytes;
  return want;
}

// Lays the used bytes of `s` out in `d` (the same buffer or a new one) from
// byte `to`, with `bytes` open at byte `at` of them. When d is s the two
// parts move in the order that never overwrites what is still to be read.
void lay_out(SeriesBuffer* s, SeriesBuffer* d, uint32_t to, uint32_t at, uint64_t bytes) {
  const uint32_t used = s->tail - s->offset;
  uint8_t* from = s->data() + s->offset;
  uint8_t* dst = d->data() + to;
  if (d != s || to <= s->offset) {
    std::memmove(dst, from, at);
    std::memmove(dst + at + bytes, from + at, used - at);
  } else {
    std::memmove(dst + at + bytes, from + at, used - at);
    std::memmove(dst, from, at);
  }
  d->offset = to;
  d->tail = to + used + static_cast<uint32_t>(bytes);
}

}  // namespace

SeriesBuffer* ensure_room(SeriesBuffer* s, uint64_t extra) {
  if (uint64_t{s->tail} + extra <= s->size) return s;
  uint64_t need = uint64_t{s->tail - s->offset} + extra;
  if (s->offset > 0 && need * 2 <= s->size) {
    const uint32_t used = s->tail - s->offset;
    std::memmove(s->data(), s->head_ptr(), used);
    s->offset = 0;
    s->tail = used;
    return s;
  }
  return expand_series(s, grown_size(s, need));
}

SeriesBuffer* open_gap(SeriesBuffer* s, uint32_t at, uint64_t bytes) {
  const uint32_t used = s->tail - s->offset;
  const bool front = at < used - at;
  if (front) {
    if (s->offset >= bytes) {
      uint8_t* head = s->head_ptr();
      std::memmove(head - bytes, head, at);
      s->offset -= static_cast<uint32_t>(bytes);
      return s;
    }
  } else if (uint64_t{s->tail} + bytes <= s->size) {
    uint8_t* p = s->head_ptr() + at;
    std::memmove(p + bytes, p, used - at);
    s->tail += static_cast<uint32_t>(bytes);
    return s;
  }
  // (An opening in the first half without room before the head makes that
  // room, even where there is room after the tail: moving the items after
  // it every time would make insertions at the head quadratic.)
  const uint64_t need = uint64_t{used} + bytes;
  if (need > kMaxSeriesBytes) fire(ErrorCode::internal_no_memory);
  // Half the spare room goes before the head for an opening in the first
  // half; a multiple of 16 keeps every unit aligned.
  auto room_before = [&](uint64_t size) {
    return front ? static_cast<uint32_t>(((size - need) / 2) & ~uint64_t{15}) : 0u;
  };
  // A new buffer would have twice the need, as insertions have always
  // grown; an insertion larger than what the buffer held adds only that
  // much room again. No larger than this one: laid out in place.
  const uint64_t want = std::min<uint64_t>(bytes > used ? need + used : need * 2, kMaxSeriesBytes);
  if (need * 2 <= s->size || want <= s->size) {
    lay_out(s, s, room_before(s->size), at, bytes);
    return s;
  }
  SeriesBuffer* d = expand_series_buffer(s, want);
  lay_out(s, d, room_before(d->size), at, bytes);
  return d;
}

void close_gap(SeriesBuffer* s, uint32_t at, uint32_t bytes) {
  const uint32_t used = s->tail - s->offset;
  uint8_t* head = s->head_ptr();
  if (at < used - at - bytes) {
    std::memmove(head + bytes, head, at);
    s->offset += bytes;
  } else {
    std::memmove(head + at, head + at + bytes, used - at - bytes);
    s->tail -= bytes;
  }
  if (s->tail == s->offset) s->offset = s->tail = 0;
}

uint8_t* reserve_tail(Node node, uint64_t n) {
  SeriesBuffer* s = ensure_room(series(node), n);
  note_cells_change(s);
  uint8_t* p = s->tail_ptr();
  s->tail += static_cast<uint32_t>(n);
  return p;
}

Node copy_series(SeriesBuffer* s) {
  uint32_t keep = s->flags & ~(series_flag::big | series_flag::mark | series_flag::live |
                               series_flag::framed | series_flag::heap |
                               series_flag::compiled);
  SeriesBuffer* n = alloc_buffer(s->size, keep, 0);
  n->tail = s->tail - s->offset;
  std::memcpy(n->data(), s->data() + s->offset, s->size - s->offset);
  return alloc_node(n);
}

}  // namespace memory

Cell* append_slot(Node block) {
  uint8_t* p = memory::reserve_tail(block, sizeof(Cell));
  Cell* c = reinterpret_cast<Cell*>(p);
  set_unset(c);
  return c;
}

}  // namespace qel
