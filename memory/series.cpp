// Series allocation: the series memory's state (memory/series_internal.h
// says which file does what with it), the frames, buffers and nodes,
// start-up, and giving a buffer back at once.
//
// A small buffer is a bump of the current frame's heap pointer up to its
// limit, the end of the part filled in; past it a step more is filled in and
// the budget checked. When the current frame is full, the first frame in
// list order with enough room (and at least kMinFrameFree bytes, so a nearly
// full frame is not nibbled at) is used; failing that a new frame is opened.
// Allocation never collects: once the bytes allocated since the last
// collection reach 0.6 of that collection's live size (at least 2 MB; memory
// held outside the frames for values counts as allocated and as live), it
// requests one for the next safe point. Collections keep that many bytes of
// empty frames for the allocations that follow (memory/series_gc.cpp), so a
// program in a steady state reuses the same pages, and return the rest to
// the system.
#include "memory/series.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "memory/collector.h"
#include "memory/series_internal.h"

namespace qel {
namespace memory {

SeriesBuffer** node_table = nullptr;
uint64_t code_epoch = 1;
Watch watched;
Node root_block = kNoNode;

namespace gc {
uint32_t node_high = 1;  // entry 0 is never used
uintptr_t image_lo = 0;
uintptr_t image_bytes = 0;
}  // namespace gc

namespace detail {
namespace {
// Before start-up the current frame is one with no room, so that the first
// allocation takes the slow path, which starts the memory manager.
Frame no_frame{};
}  // namespace
AllocState alloc{&no_frame, 0, 0, 0, 0, 0, 0};

uint64_t node_reserved = 0;
uint64_t node_committed = 0;

bool initialized = false;
std::vector<Frame> frames;
size_t cur = 0;
uint32_t next_frame_size = kFirstFrameSize;
std::vector<BigFrame> bigs;
// Never destroyed: heap-backed series outlive static destruction (and a leak
// check at exit must still find their blocks).
std::vector<HeapSeries>& heap_series = *new std::vector<HeapSeries>;
std::vector<void*>& heap_graveyard = *new std::vector<void*>;
uint64_t heap_bytes = 0;

uint64_t frames_live = 0;
uint64_t big_since_gc = 0;
uint64_t outside_live = 0;
uint64_t outside_since_gc = 0;
uint64_t budget = kMinBudget;

std::vector<uint32_t> page_first;
bool page_first_found = false;
std::vector<uint64_t> page_words;
std::vector<PageNote> page_notes;
Node young_nodes_from = 1;
Node released_low = UINT32_MAX;
uint64_t old_live_nodes = 0;
uint64_t young_buffers = 0;
uint64_t series_count_at_gc = 0;
std::vector<uint64_t> young_nodes;
bool young_nodes_listed = false;
std::vector<Node> grown;
}  // namespace detail

using namespace detail;

namespace {

// --- frames ---------------------------------------------------------------

// Below this many free bytes a frame other than the current one is not
// chosen for new buffers.
constexpr uint64_t kMinFrameFree = 52428;
// The smallest frame opened where a whole one is refused.
constexpr uint64_t kLeastFrame = 64 << 10;
// Bytes of a frame filled in (and allocated before the budget is checked
// again) at a time: half of what is filled in already, from kFirstStep up
// to kFillStep.
constexpr uint64_t kFirstStep = 32 * 1024;
constexpr uint64_t kFillStep = 128 * 1024;
// Once the frames hold this many bytes, new 2 MB frames are asked for as huge
// pages, which the system fills in whole at the first touch: a heap that
// large is walked with far fewer address-translation misses (small pages
// took up to twice the user time on a 50 MB heap), and a frame partly used
// costs it little. Below, frames keep the fill steps' finer grain.
constexpr uint64_t kHugeFramesFrom = 8 << 20;

// Requests a collection once the bytes allocated since the last one reach
// the budget. Runs when a frame fills up and when a big buffer is taken.
void check_budget() {
  uint64_t used = big_since_gc + outside_since_gc;
  for (const Frame& f : frames) used += static_cast<uint64_t>(f.heap - f.start);
  if (used >= frames_live + budget) collector::requested = true;
}

Frame* open_frame(uint64_t footprint) {
  uint64_t size = next_frame_size;
  if (footprint > size) size = kBigThreshold;
  next_frame_size = static_cast<uint32_t>(std::min<uint64_t>(size * 2, kBigThreshold));
  uint64_t held = 0;
  for (const Frame& f : frames)
    if (!f.image) held += static_cast<uint64_t>(f.end - f.start);
  auto map = [](uint64_t bytes) -> uint8_t* {
    void* q = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return q == MAP_FAILED ? nullptr : static_cast<uint8_t*>(q);
  };
  uint8_t* p = size == kBigThreshold && held >= kHugeFramesFrom ? map_huge_lazy(size) : map(size);
  // Where a whole frame is refused (a small limit of the address space), a
  // smaller one that holds the footprint: the room the reserve gives back
  // before the no-memory error is made may be less than a frame.
  for (uint64_t n = size / 2; !p && n >= std::max(footprint, kLeastFrame); n /= 2) {
    p = map(n);
    size = n;
  }
  if (!p) refused();
  poison(p, size);
  try {
    frames.push_back(Frame{p, p, p, p, p + size, false});
  } catch (const std::bad_alloc&) {
    unpoison(p, size);
    munmap(p, size);
    refused();
  }
  return &frames.back();
}

// Moves the limit of `f`, which has room for `footprint` bytes, a step on
// (filling in the pages it reaches) and checks the budget.
void step(Frame& f, uint64_t footprint) {
  const uint64_t room = static_cast<uint64_t>(f.end - f.heap);
  const uint64_t grown = std::clamp<uint64_t>(static_cast<uint64_t>(f.filled - f.start) / 2, kFirstStep, kFillStep);
  uint64_t ahead = std::min(room, std::max(footprint, grown));
  auto* to = reinterpret_cast<uint8_t*>(
      std::min(reinterpret_cast<uintptr_t>(f.end),
               (reinterpret_cast<uintptr_t>(f.heap + ahead) + page_size() - 1) & ~(page_size() - 1)));
  if (to > f.filled) {
    populate(f.filled, static_cast<size_t>(to - f.filled));
    f.filled = to;
  }
  f.limit = to;
  check_budget();
}

// The current frame's limit is reached: move it on, or pick or open another
// frame when the current one has no room for `footprint` bytes.
uint8_t* alloc_in_other_frame(uint64_t footprint) {
  if (!initialized) init();
  if (static_cast<uint64_t>(cur_frame->end - cur_frame->heap) < footprint) {
    uint64_t want = std::max(footprint, kMinFrameFree);
    size_t chosen = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
      if (static_cast<uint64_t>(frames[i].end - frames[i].heap) >= want) {
        chosen = i;
        break;
      }
    }
    if (chosen == frames.size()) open_frame(footprint);
    cur = chosen;
    cur_frame = &frames[cur];
  }
  step(*cur_frame, footprint);
  uint8_t* p = cur_frame->heap;
  cur_frame->heap += footprint;
  return p;
}

SeriesBuffer* alloc_big(uint64_t footprint) {
  size_t region = (footprint + page_size() - 1) & ~(page_size() - 1);
  auto* b = reinterpret_cast<SeriesBuffer*>(map_region(region));
  try {
    bigs.push_back(BigFrame{b, region});
  } catch (const std::bad_alloc&) {
    munmap(b, region);
    refused();
  }
  big_since_gc += region;
  check_budget();
  return b;
}

// The data size for `bytes`: rounded up to 16, at least 16, and within what
void init_header(SeriesBuffer* b, uint64_t size, uint32_t flags, uint32_t head_offset) {
  if (head_offset > size) head_offset = static_cast<uint32_t>(size);
  b->flags = flags | series_flag::live | series_flag::framed;
  b->node = 0;
  b->size = static_cast<uint32_t>(size);
  b->offset = head_offset;
  b->tail = head_offset;
  b->spare = 0;
  series_count++;
}

}  // namespace

// --- buffers and nodes ----------------------------------------------------------

Node detail::alloc_node(SeriesBuffer* s) {
  // (The whole table may be committed in one chunk: the reserve is a count,
  // checked here, not a part of the table left uncommitted.)
  if (live_nodes + lost_nodes >= node_limit) [[unlikely]] refused();
  Node n;
  if (free_head) {
    n = free_head;
    free_head = next_free(node_table[n]);
  } else {
    if (node_high >= node_committed || node_high == UINT32_MAX) commit_nodes();
    n = node_high++;
  }
  node_table[n] = s;
  s->node = n;
  live_nodes++;
  return n;
}

SeriesBuffer* detail::alloc_buffer(uint64_t size, uint32_t flags, uint32_t head_offset) {
  uint64_t footprint = size + kBufferOverhead;
  SeriesBuffer* b;
  if (footprint >= kBigThreshold) {
    b = alloc_big(footprint);
    flags |= series_flag::big;
  } else if (static_cast<uint64_t>(cur_frame->limit - cur_frame->heap) >= footprint) {
    b = reinterpret_cast<SeriesBuffer*>(cur_frame->heap);
    cur_frame->heap += footprint;
  } else {
    b = reinterpret_cast<SeriesBuffer*>(alloc_in_other_frame(footprint));
  }
  unpoison(b, sizeof(SeriesBuffer) + size);
  poison(b->data() + size, kSpareBytes);
  init_header(b, size, flags, head_offset);
  return b;
}

SeriesBuffer* detail::alloc_heap_buffer(uint64_t size, uint32_t flags, uint32_t head_offset) {
  void* p = std::malloc(size + kBufferOverhead);
  if (!p) refused();
  auto* b = static_cast<SeriesBuffer*>(p);
  poison(b->data() + size, kSpareBytes);
  init_header(b, size, flags | series_flag::heap, head_offset);
  heap_bytes += size;
  return b;
}

void init() {
  if (initialized) return;
  initialized = true;
#if defined(__GLIBC__) && !defined(QEL_ADDRESS_SANITIZER)
  // Blocks of the C heap from 128 KB up (the codecs' and readers' working
  // buffers) are mapped on their own and go back to the system when freed.
  // Left to itself the C library raises that threshold to the largest block
  // freed so far, after which such buffers stay in the heap once freed and
  // add to the peak of every later phase of the program.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  reserve_node_table();
  commit_nodes();
  take_reserve(true);
  frames.reserve(64);
  // (A start that maps the snapshot of the booted heap writes only the start
  // of the first frame before it is emptied: memory/snapshot.h.)
  open_frame(0);
  cur = 0;
  cur_frame = &frames[0];
  root_block = alloc_series_heap(256, sizeof(Cell));
}

void outside_allocated(uint64_t bytes) {
  outside_live += bytes;
  outside_since_gc += bytes;
  check_budget();
}

void outside_freed(uint64_t bytes) {
  outside_live -= std::min(outside_live, bytes);
  outside_since_gc -= std::min(outside_since_gc, bytes);
}

uint64_t buffers_made() { return series_count; }

bool give_back(Node n) {
  // (During a collection the frames are being walked and the free list
  // rebuilt: nothing is given back then.)
  if (!initialized || collector::collecting() || n < young_nodes_from || n >= node_high) return false;
  if (free_head && n > free_head) return false;  // the free list stays ascending
  SeriesBuffer* b = node_table[n];
  if (is_free_entry(b) || b->node != n) return false;
  if ((b->flags & (series_flag::framed | series_flag::big | series_flag::heap)) != series_flag::framed) return false;
  Frame& f = *cur_frame;
  auto* at = reinterpret_cast<uint8_t*>(b);
  const uint64_t footprint = uint64_t{b->size} + kBufferOverhead;
  if (f.image || at < f.start || at + footprint != f.heap) return false;
  f.heap = at;
  poison(at, static_cast<size_t>(footprint));
  node_table[n] = free_entry(free_head);
  free_head = n;
  live_nodes--;
  return true;
}

Node detail::alloc_series_slow(uint64_t count, uint32_t unit, uint32_t head_offset) {
  SeriesBuffer* b = alloc_buffer(data_size(byte_count(count, unit)), unit, head_offset);
  return alloc_node(b);
}

Node alloc_empty(uint32_t unit) {
  return alloc_node(alloc_buffer(0, unit, 0));
}

Node alloc_unset_cells(uint64_t n) {
  Node node = alloc_cells(n ? n : 1);
  SeriesBuffer* s = series(node);
  Cell* c = reinterpret_cast<Cell*>(s->data());
  for (uint32_t i = 0; i < s->size / sizeof(Cell); i++) set_unset(c + i);
  return node;
}

Node alloc_bytes_filled(uint64_t n, uint8_t fill_byte) {
  Node node = alloc_bytes(n);
  SeriesBuffer* s = series(node);
  std::memset(s->data(), fill_byte, s->size);
  return node;
}

Node alloc_series_heap(uint64_t count, uint32_t unit, uint32_t head_offset) {
  if (!initialized) init();
  room_for_entry(heap_series);
  SeriesBuffer* b = alloc_heap_buffer(data_size(byte_count(count, unit)), unit, head_offset);
  Node n = alloc_node(b);
  b->spare = static_cast<uint32_t>(heap_series.size());
  heap_series.push_back(HeapSeries{n, b});
  return n;
}

void set_series_flags(Node n, uint32_t bits) { series(n)->flags |= bits; }

}  // namespace memory
}  // namespace qel
