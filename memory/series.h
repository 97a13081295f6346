// Series memory: nodes, series buffers, frames and their allocation.
//
// A series buffer is a header followed by a data area of items of one unit
// size (1, 2, 4 or 16 bytes; 16 is a Cell). Values never point at buffers:
// they hold a Node, a 32-bit index into the node table whose entry is the
// buffer's current address, so the collector can move buffers and only
// rewrite the table entry. A node never changes for the life of its series.
//
// Where buffers live:
//   - series frames: 2 MB regions whose pages are filled in 32-128 KB at a
//     time as allocation reaches them (one call for many pages: a fault per
//     page costs far more), so a frame holds about what was allocated in
//     it; once the frames hold 8 MB, new ones are asked for as huge pages
//     (filled in whole at their first touch); buffers are bump-allocated one after another, and when the current
//     frame is full the first frame with room for the buffer and 52,428
//     free bytes is taken, else a new one; the collector slides the live
//     buffers down (memory/collector.h);
//   - big frames: a buffer whose footprint reaches 2 MB gets its own region;
//     the collector never moves it and frees it when it dies;
//   - heap-backed series (the stacks, the root block, fixed blocks): taken
//     from the C heap, never moved and never reclaimed.
// The node table is one region reserved at start-up and committed as it
// grows; a free entry holds the next free node with its low bit set, and the
// free list is rebuilt in ascending order after every collection. In
// AddressSanitizer builds the free part of every frame and the spare bytes
// after every buffer are poisoned, so an access past a buffer is reported.
//
// GC rule: allocation never collects. A collection runs only at safe points
// (see memory/collector.h), so a raw SeriesBuffer* or data pointer stays valid
// until the code reaches a safe point (evaluates Qel code) or grows that very
// series (expansion moves it). Code that does either re-reads through the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/cell.h"
#include "core/sanitizer.h"

namespace qel {

// Flag bits of SeriesBuffer::flags beyond the unit size (bits 0-4).
namespace series_flag {
inline constexpr uint32_t unit_mask = 0x0000001F;
inline constexpr uint32_t live = 0x80000000;        // set at allocation, cleared when abandoned
inline constexpr uint32_t framed = 0x20000000;      // taken from a frame (or heap-backed)
inline constexpr uint32_t mark = 0x08000000;        // collector mark; clear outside a collection
inline constexpr uint32_t unfollowed = 0x04000000;  // marked, cells not yet followed (mark stack refused room)
inline constexpr uint32_t big = 0x01000000;         // lives in its own big frame
inline constexpr uint32_t heap = 0x00100000;        // heap-backed: never moved or reclaimed
inline constexpr uint32_t complement = 0x00080000;  // complemented bitset
inline constexpr uint32_t utf16 = 0x00040000;       // loaded from UTF-16LE
inline constexpr uint32_t owned = 0x00020000;       // owned by an object (ownership tracking)
inline constexpr uint32_t library = 0x00010000;     // a block of the embedded library's code
// A hint of the interpreter's: an evaluation of this block met an expression
// it could not compute in place (evaluator/pure.cpp, pure expressions).
inline constexpr uint32_t impure = 0x00000020;
// The interpreter keeps a compiled form made from this block's cells: a
// routine that changes them bumps memory::code_epoch (note_cells_change).
inline constexpr uint32_t compiled = 0x00000040;
// Series that name other series outside cells, which the collector follows
// when they lie in the booted heap's image (memory/collector.h): a hash
// table's record, a list of 4-byte nodes (a hash!'s chains).
inline constexpr uint32_t table = 0x00800000;
inline constexpr uint32_t node_list = 0x00400000;
}  // namespace series_flag

// The header of every series buffer. `offset` and `tail` are byte offsets from
// the start of the data area: the used part is [offset, tail). Because they
// are offsets, moving a buffer never touches them.
struct SeriesBuffer {
  uint32_t flags;
  Node node;        // the node that refers to this buffer; 0 once abandoned
  uint32_t size;    // capacity of the data area in bytes, a multiple of 16
  uint32_t offset;  // byte offset of head position 0
  uint32_t tail;    // byte offset one past the last used byte
  uint32_t spare;   // keeps the data area 8-byte aligned; a heap-backed series'
                    // index (the memory manager's); 0 in a new framed buffer,
                    // whose user may keep 32 bits here (a context's first
                    // assigned marks, values/context.h): they move with the
                    // buffer and the heap image keeps them, growth does not

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint32_t unit() const { return flags & series_flag::unit_mask; }
  uint8_t* head_ptr() { return data() + offset; }
  uint8_t* tail_ptr() { return data() + tail; }
  uint8_t* end_ptr() { return data() + size; }
  uint32_t used_bytes() const { return tail - offset; }
  // Number of units from head position 0 to the tail.
  uint32_t length() const { return (tail - offset) / unit(); }
  // Bytes free after the tail.
  uint32_t free_bytes() const { return size - tail; }
  // Cell views for unit-16 series.
  Cell* cells() { return reinterpret_cast<Cell*>(head_ptr()); }
  Cell* cell_tail() { return reinterpret_cast<Cell*>(tail_ptr()); }
  Cell* cell_at(uint32_t i) { return cells() + i; }
};

static_assert(sizeof(SeriesBuffer) == 24, "series header keeps data 8-aligned");

namespace memory {

// Layout constants. A buffer's footprint is header + size + spare, a
// multiple of 8 (buffers are 8-aligned). In sanitized builds every buffer is
// followed by kSpareBytes that belong to nobody and are poisoned, so a write
// just past a full data area is reported there rather than reaching the next
// buffer's header; the other builds lay buffers end to end (the 8 bytes were
// a tenth of a small series, as an object's method copies are).
#if defined(QEL_ADDRESS_SANITIZER)
inline constexpr uint32_t kSpareBytes = 8;
#else
inline constexpr uint32_t kSpareBytes = 0;
#endif
inline constexpr uint32_t kBufferOverhead = sizeof(SeriesBuffer) + kSpareBytes;
inline constexpr uint32_t kFirstFrameSize = 0x200000;  // 2 MB
inline constexpr uint32_t kBigThreshold = 0x200000;    // 2 MB: big buffers, largest frame
// The largest data area a series may have: sizes and offsets are 32-bit and
// series indexes are signed 32-bit integers in Qel.
inline constexpr uint64_t kMaxSeriesBytes = 0x7FFFFFF0;

// The node table. Entry 0 is never used. Reading a node is one indexed load.
// The table lives in one reserved region and never moves.
extern SeriesBuffer** node_table;

inline SeriesBuffer* series(Node n) { return node_table[n]; }

// Counts the changes to the cells of blocks marked series_flag::compiled:
// a compiled form found current at one value of it needs no comparing with
// its blocks while it lasts. Every routine that changes a block's cells
// (their values, bindings or flags, or their number) calls
// note_cells_change first.
extern uint64_t code_epoch;
inline void note_cells_change(const SeriesBuffer* s) {
  if (s->flags & series_flag::compiled) [[unlikely]]
    code_epoch++;
}
inline void note_cells_change(Node n) { note_cells_change(series(n)); }

// One series whose buffer address a module keeps outside the node table (the
// global context's values, read for every global word): `moved` runs after
// that buffer moves to a new one and after every collection (which may have
// slid it down).
struct Watch {
  Node node = 0;
  void (*moved)() = nullptr;
};
extern Watch watched;

// The root block: a heap-backed cell series whose cells the collector always
// marks. Modules keep their global values in it (append_slot(root_block)).
extern Node root_block;

// Start-up: reserves the node table, opens the first series frame and makes
// the root block. Runs once; allocation also runs it on first use.
void init();

// The number of node-table entries start-up asks to reserve under a limit
// of the address space in bytes (RLIMIT_AS; 0 for none): every node a
// 32-bit Node can name when there is no limit, else a power of two whose
// entries take at most a sixteenth of the limit (65,536 at the least), so
// that the reservation leaves the frames room.
uint64_t node_table_wish(uint64_t address_limit);

// Memory for `bytes` that is written at once (series frames, the stacks),
// filled in already: a region of whole 2 MB units on a 2 MB boundary whose
// units that `bytes` fills are held in huge pages where the system offers
// them (a smaller request gets small pages, not 2 MB). Raises internal
// no-memory.
uint8_t* map_huge(size_t bytes);
// Zeroed memory for `bytes` whose pages come as they are first written (the
// stacks: most programs use a few pages of them). Raises internal
// no-memory.
uint8_t* map_zeroed(size_t bytes);

// Memory refused, to series or to a table of the runtime's (external
// resources, the ownership registry): the first part of the reserve the
// memory manager holds back goes back, a collection is requested and
// internal no-memory is raised.
[[noreturn]] void refused();
// Making the no-memory error was refused as well: the last part of the
// reserve goes back, so that the error made at start-up, raised instead,
// can be reported and caught.
void release_last_reserve();

// One past the highest node ever handed out (memory/series_gc.h).
namespace gc {
extern uint32_t node_high;
}  // namespace gc

// The allocator's state that the inline allocation below reads and writes
// (the series memory's files own it and keep it, memory/series_internal.h;
// nothing else touches it).
namespace detail {
// A series frame. Allocation bumps `heap` up to `limit`, the end of the
// part filled in or, nearer, the next point where the budget is checked:
// crossing it takes the slow path, which fills in the next step and checks
// the budget, so a collection is requested within a step of the budget,
// not at the end of a frame.
struct Frame {
  uint8_t* start;   // first byte of the data area (the region's start)
  uint8_t* heap;    // where the next buffer goes
  uint8_t* limit;   // where allocation takes the slow path (heap <= limit <= end)
  uint8_t* filled;  // the pages below are filled in
  uint8_t* end;     // one past the data area
  bool image = false;  // the snapshot's frame image: not ours to unmap
};
struct AllocState {
  Frame* frame;           // the current frame (one with no room before start-up)
  Node free_head;         // the first free node (0: none free below node_high)
  uint32_t nodes_to;      // the node table is committed below this node
  uint64_t live_nodes;    // nodes in use
  // Free nodes below the young ones (gc::young_nodes_from): the image's
  // nodes that were free when it was mapped or whose series died since.
  // They are never handed out again, so the node limit counts them as used.
  uint64_t lost_nodes;
  uint64_t node_limit;    // live_nodes + lost_nodes stays below it (the reserve's nodes)
  uint64_t series_count;  // buffers allocated since start
};
extern AllocState alloc;
// Every allocation that is not a small buffer bumped in the current frame
// under a free node: the other frames, big buffers, the node table's
// growth, refusals, and sanitized builds (which poison around buffers).
Node alloc_series_slow(uint64_t count, uint32_t unit, uint32_t head_offset);
// The largest request the inline path takes (its footprint stays far below
// a big buffer's).
inline constexpr uint64_t kInlineBytes = 1 << 16;
}  // namespace detail

// Allocation. Every function returns a new node whose buffer is empty
// (offset = tail = start of the data area). Sizes are computed in 64 bits
// and rounded up to 16 bytes (at least 16); a request beyond kMaxSeriesBytes
// or that the system refuses raises internal `no-memory`. A small buffer
// is a bump of the current frame's heap pointer and a node off the free
// list, here in line (most allocations are small: texts, pieces, blocks).
inline Node alloc_series(uint64_t count, uint32_t unit, uint32_t head_offset = 0) {
#if !defined(QEL_ADDRESS_SANITIZER)
  detail::AllocState& a = detail::alloc;
  if (count <= detail::kInlineBytes && unit <= 16) [[likely]] {
    const uint64_t bytes = count * unit;
    const uint64_t size = bytes ? (bytes + 15) & ~uint64_t{15} : 16;
    const uint64_t footprint = size + kBufferOverhead;
    detail::Frame* f = a.frame;
    Node n = a.free_head;
    if (a.live_nodes + a.lost_nodes < a.node_limit && static_cast<uint64_t>(f->limit - f->heap) >= footprint &&
        (n || gc::node_high < a.nodes_to)) [[likely]] {
      if (n)  // (a free entry holds the next free node shifted left, its low bit set)
        a.free_head = static_cast<Node>(reinterpret_cast<uintptr_t>(node_table[n]) >> 1);
      else
        n = gc::node_high++;
      auto* b = reinterpret_cast<SeriesBuffer*>(f->heap);
      f->heap += footprint;
      node_table[n] = b;
      const uint32_t at = head_offset < size ? head_offset : static_cast<uint32_t>(size);
      b->flags = unit | series_flag::live | series_flag::framed;
      b->node = n;
      b->size = static_cast<uint32_t>(size);
      b->offset = at;
      b->tail = at;
      b->spare = 0;
      a.live_nodes++;
      a.series_count++;
      return n;
    }
  }
#endif
  return detail::alloc_series_slow(count, unit, head_offset);
}
inline Node alloc_cells(uint64_t n) { return alloc_series(n, sizeof(Cell)); }
// As alloc_cells, and every cell of the data area gets the unset! header.
Node alloc_unset_cells(uint64_t n);
// An empty series of `unit` with no data area at all (size 0: the header
// alone), for copies of empty series (a prototype's empty text or block
// copied into each of many objects). Its first append grows it as any
// full buffer grows; nothing may be written to it before that.
Node alloc_empty(uint32_t unit);
// n = 0 gives 16 bytes.
inline Node alloc_bytes(uint64_t n) { return alloc_series(n ? n : 16, 1); }
// n = 0 gives 16 bytes' worth of units (for units 1, 2 and 4).
inline Node alloc_units(uint64_t n, uint32_t unit) {
  if (n == 0) n = unit && unit <= 16 ? 16 / unit : 16;
  return alloc_series(n, unit);
}
// alloc_bytes, then the whole data area is set to `fill` (tail stays at 0).
Node alloc_bytes_filled(uint64_t n, uint8_t fill);
// A heap-backed series: never moved or reclaimed by the collector. It may
// still grow; growing gives it a new heap block (the node stays).
Node alloc_series_heap(uint64_t count, uint32_t unit, uint32_t head_offset = 0);
void set_series_flags(Node n, uint32_t bits);

// Growth. The buffer moves: the result is the new buffer, already linked to
// the node; the old one is abandoned (node 0, live bit cleared) and stays
// readable until the next collection. new_size 0 doubles the capacity.
// expand_series_buffer copies nothing; expand_series copies the old data
// area from its head offset (so head-relative content survives) and keeps
// the used length; a smaller new size shrinks, cutting the tail to fit.
SeriesBuffer* expand_series_buffer(SeriesBuffer* s, uint64_t new_size);
SeriesBuffer* expand_series(SeriesBuffer* s, uint64_t new_size);
// expand_series, then the bytes added beyond the old data area are set to
// `fill`.
SeriesBuffer* expand_series_filled(SeriesBuffer* s, uint64_t new_size, uint8_t fill);
// Makes sure `extra` more bytes fit after the tail (doubling, or to fit).
// A buffer with room before its head that would be at most half full slides
// its data down to the start instead (in place: the buffer keeps its
// address, its offset becomes 0), so that a series used as a queue keeps
// near its live size.
SeriesBuffer* ensure_room(SeriesBuffer* s, uint64_t extra);
// Opens `bytes` bytes at byte `at` from the head offset (at most the used
// bytes) and advances the tail: the items before `at` move down into the
// room before the head when they are the fewer and it has room, else the
// items from `at` move up. A buffer without the room is laid out again,
// in place while it would be at most half full, else in a buffer of twice
// the bytes it then holds (of those bytes and what it held before when the
// opening is the larger); an opening in the first
// half leaves half of the spare room before the head, so that insertions
// at the head one at a time stay amortised O(1) as they are at the tail.
// The result may be a new buffer; the opened bytes are not written. Raw
// pointers into the buffer are stale afterwards, on either side of `at`.
SeriesBuffer* open_gap(SeriesBuffer* s, uint32_t at, uint64_t bytes);
// Removes `bytes` bytes at byte `at` from the head offset: the fewer of the
// items before and after them move, the ones before by advancing the head
// offset (a buffer left empty starts again at offset 0). Raw pointers into
// the buffer are stale afterwards, on either side.
void close_gap(SeriesBuffer* s, uint32_t at, uint32_t bytes);
// Returns the address of n bytes reserved at the tail and advances the tail.
uint8_t* reserve_tail(Node node, uint64_t n);
// A new framed series with the same flags, the same capacity and a copy of
// the data area from the head offset; tail - offset is kept.
Node copy_series(SeriesBuffer* s);
// Sets every byte in [first, end).
inline void fill(uint8_t* first, uint8_t* end, uint8_t byte) {
  if (end > first) std::memset(first, byte, static_cast<size_t>(end - first));
}

// True when n names a series (in range and not on the free list).
inline bool is_live_node(Node n) {
  // (A free entry has its low bit set: buffers are 8-aligned.)
  return n != 0 && n < gc::node_high && (reinterpret_cast<uintptr_t>(node_table[n]) & 1) == 0;
}

// Memory held outside the series memory for values that the collector
// frees (an image's pixels): its bytes count as allocated since the last
// collection, as a buffer's would, and as live data in the budget of the
// next one, so values whose weight lies outside the frames still bring the
// next collection nearer. Whoever frees such memory takes its bytes back
// (`outside_freed`, never more than were counted).
void outside_allocated(uint64_t bytes);
void outside_freed(uint64_t bytes);

// Buffers allocated since start (as Stats::series_count, without the walk
// over the frames that stats() makes).
uint64_t buffers_made();

// Returns the buffer of a series nothing names any more (its node is in no
// cell, table or list) at once, when it is the last one bumped in the
// current frame and its node the lowest free one: the frame's heap pointer
// goes back over it and the node heads the free list again, as if it had
// never been made. Answers false (and does nothing) otherwise: the next
// collection frees it. For a buffer made and dropped by one routine with
// nothing allocated between (an object's own word block, given back when
// `make` clears its marks), so that making many objects leaves no garbage.
bool give_back(Node n);

// Statistics for `stats`, `recycle` and the benchmarks.
struct Stats {
  uint64_t frame_bytes;   // bytes of all series and big frames taken from the system
  uint64_t live_nodes;    // nodes in use
  uint64_t series_count;  // buffers allocated since start
  uint64_t used_bytes;    // bytes used in frames (live and not yet reclaimed) and big frames
  uint64_t heap_bytes;    // bytes of the heap-backed series
  uint64_t node_bytes;    // bytes of the node table in use (4 per node, as Qel reports)
  uint64_t node_table_bytes;  // entries committed so far, counted the same way
  uint64_t outside_bytes;  // bytes held outside the series memory for values (outside_allocated)
};
Stats stats();

// One row per frame for `stats/memory`: free + used = total.
struct FrameUse {
  uint64_t free;
  uint64_t used;
  uint64_t total;
};
// The series frames in list order, then the sizes of the big frames.
void frame_census(void (*series_frame)(const FrameUse&, void*), void (*big_frame)(uint64_t, void*),
                  void* context);

// Checks the heap's invariants: every live framed buffer is the one its node
// names, no buffer carries the collector's mark, every footprint stays inside
// its frame. Returns nullptr when all hold, else a description of the first
// violation. For tests and debugging.
const char* verify_heap();

}  // namespace memory

// Appends one cell with the unset! header at the tail of a block series,
// expanding it when full, and returns the new cell. Other raw pointers into
// the same series must be re-read afterwards.
Cell* append_slot(Node block);

}  // namespace qel
