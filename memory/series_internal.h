// The series memory's own state and the routines its files share: the node
// table's free entries, the frames, big frames and heap-backed series, the
// counters that set the next collection's budget, the young nodes and the
// notes on the image's pages, and the allocation routines the growing, the
// collector's side and the snapshot's side call. Only the series memory's
// own files (memory/series*.cpp) include this header; the rest of the
// program uses memory/series.h, the collector memory/series_gc.h and the
// snapshot memory/series_image.h.
//
// Which file holds what:
//   - series.cpp: this state, the frames and the allocation of buffers and
//     nodes, start-up, giving a buffer back;
//   - series_regions.cpp: the system's memory under it: mappings, the node
//     table's region, the reserve held back for refusals;
//   - series_grow.cpp: growing a buffer, gaps, the tail, copies;
//   - series_census.cpp: statistics, the frame census, the heap check;
//   - series_gc.cpp: the collector's side (compaction, sweeps, the free
//     list's rebuild); series_pages.cpp: its scan of the image's written
//     pages;
//   - series_image.cpp: writing the heap into a snapshot and mapping one.
//
// In sanitized builds the free part of every frame and the spare bytes after
// every buffer are poisoned, so a write or read past a buffer's data area is
// reported where it happens instead of corrupting the next buffer; every
// routine that makes, moves or frees a buffer keeps that true (poison and
// unpoison below; they cost nothing in the other builds).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "memory/series.h"
#include "memory/series_gc.h"
#include "core/errors.h"
#include "core/sanitizer.h"

#if defined(QEL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace qel::memory::detail {

// --- poisoning (sanitized builds) -------------------------------------------

#if defined(QEL_ADDRESS_SANITIZER)
// The poisoned bytes are never read; g++ still warns that they may be
// uninitialised because the interface takes a const pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
inline void poison(const void* p, size_t n) { __asan_poison_memory_region(p, n); }
#pragma GCC diagnostic pop
inline void unpoison(const void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
inline void poison(const void*, size_t) {}
inline void unpoison(const void*, size_t) {}
#endif

inline size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// --- the node table -----------------------------------------------------------

// The table is one reserved region committed in chunks (series_regions.cpp),
// so `node_table` never changes once set and node reads need no bounds logic.
extern uint64_t node_reserved;   // entries reserved
extern uint64_t node_committed;  // entries committed, from the first
// (Kept in alloc, which the inline allocation reads.)
inline constexpr Node& free_head = alloc.free_head;
inline constexpr uint64_t& live_nodes = alloc.live_nodes;
inline constexpr uint64_t& lost_nodes = alloc.lost_nodes;
// The nodes that may be in use: the table less the nodes held back.
inline constexpr uint64_t& node_limit = alloc.node_limit;
inline constexpr uint64_t& series_count = alloc.series_count;
using gc::node_high;

// A free entry holds the next free node shifted left with the low bit set.
inline SeriesBuffer* free_entry(Node next) {
  return reinterpret_cast<SeriesBuffer*>((uintptr_t{next} << 1) | 1);
}
inline bool is_free_entry(const SeriesBuffer* e) { return (reinterpret_cast<uintptr_t>(e) & 1) != 0; }
inline Node next_free(const SeriesBuffer* e) {
  return static_cast<Node>(reinterpret_cast<uintptr_t>(e) >> 1);
}

// --- frames, big frames, heap-backed series -------------------------------------

// A frame's pages are filled in a step at a time as allocation reaches them
// (one call for the step rather than a fault for each page: faults cost
// several times as much, far more on virtual machines that back memory
// lazily), so a frame holds in memory only about what was allocated in it.
// (The frame record is Frame, memory/series.h: the inline path bumps the
// current one.)
struct BigFrame {
  SeriesBuffer* buffer;  // at the region's start
  size_t region;         // region bytes
};

extern bool initialized;
extern std::vector<Frame> frames;
inline constexpr Frame*& cur_frame = alloc.frame;  // &frames[cur], or a frame with no room before init
extern size_t cur;
extern uint32_t next_frame_size;
extern std::vector<BigFrame> bigs;

// Every heap-backed series, with its current block; a heap buffer's `spare`
// word holds its index here. Keeping the block addresses in C heap memory
// also shows leak checkers that the blocks are in use.
struct HeapSeries {
  Node node;
  SeriesBuffer* block;
};
extern std::vector<HeapSeries>& heap_series;
extern std::vector<void*>& heap_graveyard;  // blocks left by growing heap-backed series
extern uint64_t heap_bytes;

// --- the budget -------------------------------------------------------------------

// The least allocation between two requested collections.
inline constexpr uint64_t kMinBudget = 2 * 1024 * 1024;
extern uint64_t frames_live;       // bytes used in frames right after the last collection
extern uint64_t big_since_gc;      // big-frame bytes taken since the last collection
extern uint64_t outside_live;      // bytes held outside the series memory for values
extern uint64_t outside_since_gc;  // of those, bytes taken since the last collection
extern uint64_t budget;            // bytes to allocate before the next collection is requested

// The allocation allowed before the next collection after one that left
// `live` bytes: 0.6 of it, and never less than kMinBudget, so a program with
// much live data peaks at about 1.6x its live size (three quarters of it let
// the JSON round trip reach 1.3x CPython's peak; half of it cost up to 5%
// more time in collections). With the booted heap mapped, live data starts
// at about 2.2 MB, whose marking is most of a collection of a program with
// little data of its own (about 4-5 M instructions): the floor weighs that
// program's peak (2 MB of frames beyond the live data) against its
// collections (a loop that only makes garbage pays about 2.5 instructions a
// byte allocated; at 1 MB it paid 5, at 4 MB its peak was 2 MB higher).
inline uint64_t next_budget(uint64_t live) { return std::max(live / 2 + live / 10, kMinBudget); }

// --- the image and the young nodes ----------------------------------------------

// The image's pages (memory/series_gc.h): for each, the offset of the
// buffer that holds its first byte (found at the first young collection),
// and room for its words of /proc/self/pagemap. Both are sized when the
// image is mapped, so that a collection allocates nothing.
extern std::vector<uint32_t> page_first;
extern bool page_first_found;
extern std::vector<uint64_t> page_words;
// What the last young collection saw on each written page: whether and
// where its buffers named a series outside the image (the cells that did,
// as offsets from the page's start in the image), the headers of its
// buffers (a hash), and a copy of its bytes (null: no copy).
struct PageNote {
  gc::Named named = gc::Named::elsewhere;
  uint64_t headers = 0;
  uint8_t* copy = nullptr;
  std::vector<int32_t> cells;
};
extern std::vector<PageNote> page_notes;
// Nodes below this one are the image's: the free ones among them are not
// handed out again (the free list threads the nodes from here up), so that
// the nodes of young series stay above the image's and the free list's
// rebuild walks young nodes only.
extern Node young_nodes_from;
// The lowest node a collection released (node_high: none yet).
extern Node released_low;
// Nodes in use below young_nodes_from (the image's).
extern uint64_t old_live_nodes;
// The framed buffers after the image's that the last collection kept, and
// the buffers made before it ended (series_count then).
extern uint64_t young_buffers;
extern uint64_t series_count_at_gc;
// A bit for each young node (from young_nodes_from) in use after a young
// collection that compacted from its list; `young_nodes_listed` while they
// are to be threaded again (gc::finish).
extern std::vector<uint64_t> young_nodes;
extern bool young_nodes_listed;
// Nodes of image buffers that grew into young ones (gc::grown_out).
extern std::vector<Node> grown;

// A buffer of the image that its node still names.
inline bool image_owner(const SeriesBuffer* b) {
  return (b->flags & series_flag::live) && gc::node_in_use(b->node) && node_table[b->node] == b;
}
inline uint8_t* image_start() { return reinterpret_cast<uint8_t*>(gc::image_lo); }

// --- the system's memory (series_regions.cpp) -------------------------------------

// Fills in the pages of [p, p + bytes) for writing at once, where the
// system offers it (older systems fill them in on first touch).
void populate(void* p, size_t bytes);
// A region of `bytes`, refused as series memory is. (`populate`: the pages
// are filled in at once, for memory written right away: one call costs far
// less than a fault per page.)
uint8_t* map_region(size_t bytes, bool populate = false);
// A region of `bytes` (whole 2 MB units) on a 2 MB boundary, asked for as
// huge pages, filled in as it is touched; null where the system refuses it.
uint8_t* map_huge_lazy(size_t bytes);
void unmap_region(void* p, size_t bytes);
// Reserves the node table's address space (start-up).
void reserve_node_table();
// Commits the next chunk of the node table (refused past its end).
void commit_nodes();
// The nodes that may be in use while the reserve is held.
uint64_t node_ceiling();
// Takes the reserve anew where the system allows (start-up: at its whole
// size or the least only).
void take_reserve(bool at_start = false);

// Room for one more entry in a table of the memory manager's own, taken
// before the change it records (refused as series memory is), so that the
// entry is then added without fail. The room doubles, as push_back's does.
template <typename Vector>
void room_for_entry(Vector& list) {
  if (list.size() < list.capacity()) return;
  try {
    list.reserve(std::max<size_t>(16, list.capacity() * 2));
  } catch (const std::bad_alloc&) {
    refused();
  }
}

// --- allocation (series.cpp) -----------------------------------------------------

// The data size for `bytes`: rounded up to 16, at least 16, and within what
// a series may hold.
inline uint64_t data_size(uint64_t bytes) {
  if (bytes > kMaxSeriesBytes) fire(ErrorCode::internal_no_memory);
  uint64_t size = (bytes + 15) & ~uint64_t{15};
  return size ? size : 16;
}
inline uint64_t byte_count(uint64_t count, uint32_t unit) {
  if (unit != 0 && count > kMaxSeriesBytes / unit) fire(ErrorCode::internal_no_memory);
  return count * unit;
}

// A node for `s`, linked to it: off the free list, else the next one above.
Node alloc_node(SeriesBuffer* s);
// A framed or big buffer with a data area of `size` bytes (already rounded),
// its node not set yet.
SeriesBuffer* alloc_buffer(uint64_t size, uint32_t flags, uint32_t head_offset);
// A block of the C heap for a heap-backed series, its node not set yet.
SeriesBuffer* alloc_heap_buffer(uint64_t size, uint32_t flags, uint32_t head_offset);

}  // namespace qel::memory::detail
