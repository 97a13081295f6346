// Series allocation: the node table, series frames, big frames and
// heap-backed series, and the memory manager's part of a collection
// (compaction, the big-buffer sweep, returning nodes).
//
// A small buffer is a bump of the current frame's heap pointer up to its
// limit, the end of the part filled in; past it a step more is filled in and
// the budget checked. When the current frame is full, the first frame in
// list order with enough room (and at least kMinFrameFree bytes, so a nearly
// full frame is not nibbled at) is used; failing that a new frame is opened. Allocation never collects: once
// the bytes allocated since the last collection reach 0.6 of that
// collection's live size (at least 2 MB; memory held outside the frames for
// values counts as allocated and as live), it requests one for the next safe
// point. Collections keep that many bytes of empty frames for the allocations
// that follow, so a program in a steady state reuses the same pages, and
// return the rest to the system.
#include "memory/series.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "memory/collector.h"
#include "memory/series_gc.h"
#include "memory/series_image.h"
#include "core/errors.h"
#include "core/sanitizer.h"

#if defined(QEL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace qel {
namespace memory {

SeriesBuffer** node_table = nullptr;
uint64_t code_epoch = 1;
Watch watched;
Node root_block = kNoNode;

namespace detail {
namespace {
// Before start-up the current frame is one with no room, so that the first
// allocation takes the slow path, which starts the memory manager.
Frame no_frame{};
}  // namespace
AllocState alloc{&no_frame, 0, 0, 0, 0, 0, 0};
}  // namespace detail

namespace gc {
uint32_t node_high = 1;  // entry 0 is never used
uintptr_t image_lo = 0;
uintptr_t image_bytes = 0;
}  // namespace gc
using gc::node_high;

namespace {

// --- address-sanitizer support ---------------------------------------------

// In sanitized builds the free part of every frame and the spare bytes after
// every buffer are poisoned, so a write or read past a buffer's data area is
// reported where it happens instead of corrupting the next buffer.
#if defined(QEL_ADDRESS_SANITIZER)
// The poisoned bytes are never read; g++ still warns that they may be
// uninitialised because the interface takes a const pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void poison(const void* p, size_t n) { __asan_poison_memory_region(p, n); }
#pragma GCC diagnostic pop
void unpoison(const void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
void poison(const void*, size_t) {}
void unpoison(const void*, size_t) {}
#endif

// A page of the image and its copy compared and copied whole, spare bytes
// included (in sanitized builds those are poisoned: read past the checks).
#if defined(QEL_ADDRESS_SANITIZER)
__attribute__((no_sanitize_address)) bool same_bytes_raw(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<const volatile uint8_t*>(a)[i] != b[i]) return false;
  return true;
}
__attribute__((no_sanitize_address)) void copy_bytes_raw(uint8_t* d, const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n; i++) d[i] = static_cast<const volatile uint8_t*>(s)[i];
}
#else
bool same_bytes_raw(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }
void copy_bytes_raw(uint8_t* d, const uint8_t* s, size_t n) { std::memcpy(d, s, n); }
#endif

// --- the node table -------------------------------------------------------

// The table is one reserved region committed in chunks, so `node_table`
// never changes once set and node reads need no bounds logic.
constexpr uint64_t kNodeChunk = uint64_t{1} << 18;  // entries committed at a time
constexpr uint64_t kMaxNodes = uint64_t{1} << 32;   // a Node is 32 bits
constexpr uint64_t kMinNodes = uint64_t{1} << 16;   // the smallest table reserved
uint64_t node_reserved = 0;
uint64_t node_committed = 0;
// (Kept in detail::alloc, which the inline allocation reads.)
Node& free_head = detail::alloc.free_head;
uint64_t& live_nodes = detail::alloc.live_nodes;
uint64_t& lost_nodes = detail::alloc.lost_nodes;

// A free entry holds the next free node shifted left with the low bit set.
inline SeriesBuffer* free_entry(Node next) {
  return reinterpret_cast<SeriesBuffer*>((uintptr_t{next} << 1) | 1);
}
inline bool is_free_entry(const SeriesBuffer* e) { return (reinterpret_cast<uintptr_t>(e) & 1) != 0; }
inline Node next_free(const SeriesBuffer* e) {
  return static_cast<Node>(reinterpret_cast<uintptr_t>(e) >> 1);
}

// --- frames ---------------------------------------------------------------

// A frame's pages are filled in a step at a time as allocation reaches them
// (one call for the step rather than a fault for each page: faults cost
// several times as much, far more on virtual machines that back memory
// lazily), so a frame holds in memory only about what was allocated in it.
// (The frame record is detail::Frame, memory/series.h: the inline path
// bumps the current one.)
using detail::Frame;

struct BigFrame {
  SeriesBuffer* buffer;  // at the region's start
  size_t region;         // region bytes
};

// Below this many free bytes a frame other than the current one is not
// chosen for new buffers.
constexpr uint64_t kMinFrameFree = 52428;
// The smallest frame opened where a whole one is refused.
constexpr uint64_t kLeastFrame = 64 << 10;
// The least allocation between two requested collections.
constexpr uint64_t kMinBudget = 2 * 1024 * 1024;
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

// The image's pages (memory/series_gc.h): for each, the offset of the
// buffer that holds its first byte (found at the first young collection),
// and room for its words of /proc/self/pagemap. Both are sized when the
// image is mapped, so that a collection allocates nothing.
std::vector<uint32_t> page_first;
bool page_first_found = false;
std::vector<uint64_t> page_words;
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
std::vector<PageNote> page_notes;
// Nodes below this one are the image's: the free ones among them are not
// handed out again (the free list threads the nodes from here up), so that
// the nodes of young series stay above the image's and the free list's
// rebuild walks young nodes only.
Node young_nodes_from = 1;
// The lowest node a collection released (node_high: none yet).
Node released_low = UINT32_MAX;
// Nodes in use below young_nodes_from (the image's).
uint64_t old_live_nodes = 0;
// The framed buffers after the image's that the last collection kept, and
// the buffers made before it ended (series_count then).
uint64_t young_buffers = 0;
uint64_t series_count_at_gc = 0;
// A bit for each young node (from young_nodes_from) in use after a young
// collection that compacted from its list; `young_nodes_listed` while they
// are to be threaded again (gc::finish).
std::vector<uint64_t> young_nodes;
bool young_nodes_listed = false;
int pagemap_fd = -2;  // -2: not opened yet; -1: the system does not tell
// Nodes of image buffers that grew into young ones (gc::grown_out).
std::vector<Node> grown;

bool initialized = false;
std::vector<Frame> frames;
Frame*& cur_frame = detail::alloc.frame;  // &frames[cur], or &no_frame before init
size_t cur = 0;
uint32_t next_frame_size = kFirstFrameSize;
std::vector<BigFrame> bigs;

// Every heap-backed series, with its current block; a heap buffer's `spare`
// word holds its index here. Keeping the block addresses in C heap memory
// also shows leak checkers that the blocks are in use.
struct HeapSeries {
  Node node;
  SeriesBuffer* block;
};
// Never destroyed: heap-backed series outlive static destruction (and a leak
// check at exit must still find their blocks).
std::vector<HeapSeries>& heap_series = *new std::vector<HeapSeries>;
std::vector<void*>& heap_graveyard = *new std::vector<void*>;  // blocks left by growing heap-backed series
uint64_t heap_bytes = 0;

uint64_t& series_count = detail::alloc.series_count;
uint64_t frames_live = 0;   // bytes used in frames right after the last collection
uint64_t big_since_gc = 0;  // big-frame bytes taken since the last collection
uint64_t outside_live = 0;      // bytes held outside the series memory for values
uint64_t outside_since_gc = 0;  // of those, bytes taken since the last collection
uint64_t budget = kMinBudget;  // bytes to allocate before the next collection is requested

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
uint64_t next_budget(uint64_t live) { return std::max(live / 2 + live / 10, kMinBudget); }

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// --- the reserve ------------------------------------------------------------

// Held back for the moment memory is refused: address space (mapped without
// access, so it costs no memory) and a share of the node table (a count of
// nodes no allocation may take while it is held, wherever they lie: nodes
// freed low in the table count as well as the top). The first part is given
// back before the no-memory error is raised, so that making that error,
// reporting it and the code that catches it (down to calling `recycle`) find
// room instead of failing again while the error is made; a collection is
// requested too. The last part is given back only when making the error is
// refused all the same (the reserve was used up by code that went on after
// the first error, while what it holds is still live): the error made at
// start-up is raised then, and its report still finds room. The next
// collection takes both anew where the system allows.
struct Reserve {
  size_t bytes;
  uint64_t share;   // of the node table: held nodes are node_reserved / share
  void* space = nullptr;
  size_t held = 0;     // bytes of `space`: `bytes`, or less where that is not free
  uint64_t nodes = 0;  // nodes held back
};
constexpr size_t kLeastReserve = size_t{64} << 10;
Reserve first_reserve{size_t{8} << 20, 8};
Reserve last_reserve{size_t{4} << 20, 64};
// The nodes that may be in use: the table less the nodes held back.
uint64_t& node_limit = detail::alloc.node_limit;

// The nodes that may be in use while the reserve is held.
uint64_t node_ceiling() { return node_reserved - first_reserve.nodes - last_reserve.nodes; }

void take(Reserve& r, bool at_start) {
  // Taken anew only where as much again is free beside it (nodes too): the
  // collection a refusal requests runs at the next safe point, while what
  // filled memory (values, or the C heap's blocks: an image's pixels) is
  // still live, and took back the very room just given for the error and
  // the code that catches it (print after the `try` was refused). Where the
  // address space is too small for the whole reserve, less is held, down to
  // kLeastReserve (enough to make the error and go on after the `try`): at
  // start the whole or the least only, as start-up needs the room between.
  for (size_t n = r.bytes; n >= kLeastReserve && !r.space; n /= 2) {
    if (at_start && n != r.bytes && n != kLeastReserve) continue;
    void* p = mmap(nullptr, 2 * n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) continue;
    munmap(static_cast<uint8_t*>(p) + n, n);
    r.space = p;
    r.held = n;
  }
  const uint64_t want = std::min<uint64_t>(kMinNodes, node_reserved / r.share);
  if (!r.nodes && live_nodes + lost_nodes + 2 * want < node_ceiling()) r.nodes = want;
}

void take_reserve(bool at_start = false) {
  take(last_reserve, at_start);
  take(first_reserve, at_start);
  node_limit = node_ceiling();
}

void give_back(Reserve& r) {
  if (r.space) {
    munmap(r.space, r.held);
    r.space = nullptr;
  }
  r.nodes = 0;
  node_limit = node_ceiling();
  collector::requested = true;
}

}  // namespace

// Memory was refused: the first part of the reserve goes back, then
// no-memory is raised.
void refused() {
  give_back(first_reserve);
  fire(ErrorCode::internal_no_memory);
}

void release_last_reserve() { give_back(last_reserve); }

namespace {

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

// Fills in the pages of [p, p + bytes) for writing at once, where the
// system offers it (older systems fill them in on first touch).
void populate(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  const auto first = reinterpret_cast<uintptr_t>(p) & ~(page_size() - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes + page_size() - 1) & ~(page_size() - 1);
  madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// (`populate`: the pages are filled in at once, for memory written right
// away: one call costs far less than a fault per page.)
uint8_t* map_region(size_t bytes, bool populate = false) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
  if (p == MAP_FAILED) refused();
  return static_cast<uint8_t*>(p);
}

void unmap_region(void* p, size_t bytes) {
  if (munmap(p, bytes) != 0) fire(ErrorCode::internal_wrong_mem);
}

void reserve_node_table() {
  // Reserve the address space, falling back to less where the system
  // refuses; commit it chunk by chunk. The reservation counts against a
  // limit of the address space: taking the most the system granted left
  // the frames too little, and start-up itself ran out of memory.
  struct rlimit lim {};
  const uint64_t limit =
      getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 0;
  for (uint64_t n = node_table_wish(limit); n >= kMinNodes; n >>= 1) {
    void* p = mmap(nullptr, n * sizeof(SeriesBuffer*), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      node_table = static_cast<SeriesBuffer**>(p);
      node_reserved = n;
      return;
    }
  }
  fire(ErrorCode::internal_no_memory);
}

// Commits the next chunk of the node table (refused past its end).
void commit_nodes() {
  if (!node_table) init();
  if (node_committed >= node_reserved || node_high == UINT32_MAX) refused();
  uint64_t n = std::min(kNodeChunk, node_reserved - node_committed);
  if (mprotect(node_table + node_committed, n * sizeof(SeriesBuffer*), PROT_READ | PROT_WRITE) != 0)
    refused();
  node_committed += n;
  detail::alloc.nodes_to = static_cast<uint32_t>(std::min<uint64_t>(node_committed, UINT32_MAX));
}

Node alloc_node(SeriesBuffer* s) {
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

// Requests a collection once the bytes allocated since the last one reach
// the budget. Runs when a frame fills up and when a big buffer is taken.
void check_budget() {
  uint64_t used = big_since_gc + outside_since_gc;
  for (const Frame& f : frames) used += static_cast<uint64_t>(f.heap - f.start);
  if (used >= frames_live + budget) collector::requested = true;
}

// A region of `bytes` (whole 2 MB units) on a 2 MB boundary, asked for as
// huge pages, filled in as it is touched; null where the system refuses it.
uint8_t* map_huge_lazy(size_t bytes) {
  constexpr size_t kHuge = 0x200000;
  void* q = mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (q == MAP_FAILED) return nullptr;
  auto* raw = static_cast<uint8_t*>(q);
  auto* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~uintptr_t{kHuge - 1});
  if (start > raw) munmap(raw, static_cast<size_t>(start - raw));
  uint8_t* end = start + bytes;
  if (end < raw + bytes + kHuge) munmap(end, static_cast<size_t>(raw + bytes + kHuge - end));
#if defined(MADV_HUGEPAGE) && !defined(QEL_ADDRESS_SANITIZER)
  madvise(start, bytes, MADV_HUGEPAGE);
#endif
  return start;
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
// a series may hold.
uint64_t data_size(uint64_t bytes) {
  if (bytes > kMaxSeriesBytes) fire(ErrorCode::internal_no_memory);
  uint64_t size = (bytes + 15) & ~uint64_t{15};
  return size ? size : 16;
}

uint64_t byte_count(uint64_t count, uint32_t unit) {
  if (unit != 0 && count > kMaxSeriesBytes / unit) fire(ErrorCode::internal_no_memory);
  return count * unit;
}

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

// A framed or big buffer with a data area of `size` bytes (already rounded).
SeriesBuffer* alloc_buffer(uint64_t size, uint32_t flags, uint32_t head_offset) {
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

SeriesBuffer* alloc_heap_buffer(uint64_t size, uint32_t flags, uint32_t head_offset) {
  void* p = std::malloc(size + kBufferOverhead);
  if (!p) refused();
  auto* b = static_cast<SeriesBuffer*>(p);
  poison(b->data() + size, kSpareBytes);
  init_header(b, size, flags | series_flag::heap, head_offset);
  heap_bytes += size;
  return b;
}

}  // namespace

// The region starts on a 2 MB boundary and is asked for as huge pages where
// the system offers them (transparent huge pages on request): one page to
// fill in instead of 512, where each new small page costs a fault and, on
// virtual machines that back memory lazily, far more on its first write.
// The first `bytes` are filled in at once (older systems fill them in on
// first touch), so that without huge pages it costs what map_region does.
uint8_t* map_huge(size_t bytes) {
#if defined(MADV_HUGEPAGE) && !defined(QEL_ADDRESS_SANITIZER)
  constexpr size_t kHuge = 0x200000;
  const size_t region = (bytes + kHuge - 1) & ~(kHuge - 1);
  void* p = mmap(nullptr, region + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) refused();
  auto* raw = static_cast<uint8_t*>(p);
  auto* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) &
                                           ~uintptr_t{kHuge - 1});
  // The parts before and after the aligned region go back at once.
  if (start > raw) munmap(raw, static_cast<size_t>(start - raw));
  uint8_t* end = start + region;
  if (end < raw + region + kHuge) munmap(end, static_cast<size_t>(raw + region + kHuge - end));
  // Only the whole 2 MB units of `bytes` are asked for as huge pages: a
  // huge page for a smaller request would hold 2 MB for it.
  const size_t huge_part = bytes & ~(kHuge - 1);
  if (huge_part) madvise(start, huge_part, MADV_HUGEPAGE);
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  madvise(start, (bytes + page_size() - 1) & ~(page_size() - 1), MADV_POPULATE_WRITE);
  return start;
#else
  return map_region(bytes, true);
#endif
}

uint8_t* map_zeroed(size_t bytes) { return map_region((bytes + page_size() - 1) & ~(page_size() - 1)); }

uint64_t node_table_wish(uint64_t address_limit) {
  uint64_t n = kMaxNodes;
  if (address_limit == 0) return n;
  while (n > kMinNodes && n * sizeof(SeriesBuffer*) > address_limit / 16) n >>= 1;
  return n;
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

Stats stats() {
  Stats st{};
  for (const Frame& f : frames) {
    st.frame_bytes += static_cast<uint64_t>(f.end - f.start);
    st.used_bytes += static_cast<uint64_t>(f.heap - f.start);
  }
  for (const BigFrame& b : bigs) {
    st.frame_bytes += b.region;
    st.used_bytes += b.buffer->size + kBufferOverhead;
  }
  st.live_nodes = live_nodes;
  st.series_count = series_count;
  st.heap_bytes = heap_bytes;
  st.node_bytes = live_nodes * 4;
  st.node_table_bytes = node_committed * 4;
  st.outside_bytes = outside_live;
  return st;
}

void frame_census(void (*series_frame)(const FrameUse&, void*), void (*big_frame)(uint64_t, void*),
                  void* context) {
  for (const Frame& f : frames) {
    uint64_t total = static_cast<uint64_t>(f.end - f.start);
    uint64_t used = static_cast<uint64_t>(f.heap - f.start);
    if (series_frame) series_frame(FrameUse{total - used, used, total}, context);
  }
  for (const BigFrame& b : bigs)
    if (big_frame) big_frame(b.region, context);
}

const char* verify_heap() {
  auto check_buffer = [](SeriesBuffer* b) -> const char* {
    if (b->flags & series_flag::mark) return "a buffer carries the mark bit";
    if (b->offset > b->tail || b->tail > b->size) return "offset, tail and size out of order";
    if ((b->flags & series_flag::live) && b->node) {
      if (!gc::node_in_use(b->node) || node_table[b->node] != b) return "a live buffer's node names another";
    }
    return nullptr;
  };
  for (const Frame& f : frames) {
    if (f.heap > f.limit || f.limit > f.end || f.filled > f.end) return "a frame's allocation limit is out of order";
    uint8_t* p = f.start;
    while (p < f.heap) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      uint64_t footprint = uint64_t{b->size} + kBufferOverhead;
      if (p + footprint > f.heap) return "a buffer runs past its frame's heap pointer";
      if (const char* e = check_buffer(b)) return e;
      p += footprint;
    }
  }
  for (const BigFrame& b : bigs)
    if (const char* e = check_buffer(b.buffer)) return e;
  for (const HeapSeries& h : heap_series) {
    if (!gc::node_in_use(h.node) || node_table[h.node] != h.block) return "a heap-backed series lost its node";
    if (const char* e = check_buffer(h.block)) return e;
  }
  uint64_t in_use = 0;
  for (Node n = 1; n < node_high; n++) {
    SeriesBuffer* b = node_table[n];
    if (is_free_entry(b)) continue;
    in_use++;
    if (b->node != n || !(b->flags & series_flag::live)) return "a node names a buffer that is not its own";
  }
  if (in_use != live_nodes) return "the live-node count is wrong";
  return nullptr;
}

// --- the collector's side -------------------------------------------------

namespace gc {

namespace {
inline void release_node(Node n) {
  node_table[n] = free_entry(0);
  live_nodes--;
  if (n < young_nodes_from) {
    old_live_nodes--;
    lost_nodes++;
  }
  released_low = std::min(released_low, n);
}

// A young collection that compacted from its list (compact_listed): the
// young nodes are threaded again from the bits of the ones in use, which
// only they keep; the others above the highest in use are left as they
// are, past node_high. Only words with a free node are walked bit by bit.
void rethread_young_nodes() {
  young_nodes_listed = false;
  const uint32_t words = static_cast<uint32_t>((node_high - young_nodes_from + 63) / 64);
  uint32_t top = words;
  while (top > 0 && young_nodes[top - 1] == 0) top--;
  uint64_t in_use = 0;
  Node high = young_nodes_from;
  if (top > 0) high = young_nodes_from + (top - 1) * 64 + (63 - static_cast<uint32_t>(__builtin_clzll(young_nodes[top - 1]))) + 1;
  free_head = 0;
  for (uint32_t w = top; w-- > 0;) {
    const uint64_t bits = young_nodes[w];
    in_use += static_cast<uint64_t>(__builtin_popcountll(bits));
    const Node base = young_nodes_from + w * 64;
    for (int k = 63; k >= 0; k--) {
      const Node n = base + static_cast<Node>(k);
      if (n >= high || (bits >> k & 1)) continue;
      node_table[n] = free_entry(free_head);
      free_head = n;
    }
  }
  node_high = high;
  live_nodes = old_live_nodes + in_use;
}
}  // namespace

// A buffer of the image that its node still names.
inline bool image_owner(const SeriesBuffer* b) {
  return (b->flags & series_flag::live) && node_in_use(b->node) && node_table[b->node] == b;
}

inline uint8_t* image_start() { return reinterpret_cast<uint8_t*>(image_lo); }

void visit_written_image(WrittenVisit visit, void (*mark_cell)(const Cell*)) {
  if (!image_bytes) return;
  uint8_t* const base = image_start();
  uint8_t* const end = base + image_bytes;
  const uintptr_t ps = page_size();
  const uintptr_t first_page = image_lo / ps;
  const size_t pages = page_first.size();
  if (!page_first_found) {
    page_first_found = true;
    size_t page = 0;
    for (uint8_t* p = base; p < end;) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      uint8_t* next = p + size_t{b->size} + kBufferOverhead;
      for (; page < pages && reinterpret_cast<uintptr_t>(next) > (first_page + page) * ps; page++)
        page_first[page] = static_cast<uint32_t>(p - base);
      p = next;
    }
  }
  // A page is the executable's while it is absent (never read) or present
  // and still file-backed; copied (written) it is present and anonymous, or
  // swapped out.
  auto written = [&](size_t k) {
    const uint64_t w = page_words[k];
    return (w >> 62 & 1) || ((w >> 63 & 1) && !(w >> 61 & 1));
  };
  const size_t want = pages * sizeof(uint64_t);
  auto read_words = [&] {
    return pread(pagemap_fd, page_words.data(), want, static_cast<off_t>(first_page * 8)) ==
           static_cast<ssize_t>(want);
  };
  bool known = false;
  if (pagemap_fd == -2) {
    pagemap_fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    // Trusted only once it has told a page this process wrote: one written
    // here (the first header rewritten as it is). A file that reads as
    // zeros (a system that does not fill it in, a stand-in over /proc) said
    // no page was written, and the young series named from the image were
    // freed.
    volatile uint32_t* probe = &reinterpret_cast<SeriesBuffer*>(base)->flags;
    *probe = *probe;
    known = pagemap_fd >= 0 && read_words() && written(0);
    if (!known && pagemap_fd >= 0) close(pagemap_fd);
    if (!known) pagemap_fd = -1;
  } else {
    known = pagemap_fd >= 0 && read_words();
  }
  if (!known) {
    // (Unknown: every page counts as written.)
    std::fill(page_words.begin(), page_words.end(), uint64_t{1} << 62);
  }
  for (size_t k = 0; k < pages; k++) {
    if (!written(k)) continue;
    uint8_t* lo = std::max(base, reinterpret_cast<uint8_t*>((first_page + k) * ps));
    uint8_t* hi = std::min(end, reinterpret_cast<uint8_t*>((first_page + k + 1) * ps));
    const size_t bytes = static_cast<size_t>(hi - lo);
    // The headers of the buffers on the page (their parts there, what is
    // live): a page whose bytes stay may still have had a header elsewhere
    // changed.
    uint64_t headers = 0;
    for (uint8_t* p = base + page_first[k]; p < hi;) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      p += size_t{b->size} + kBufferOverhead;
      headers = (headers ^ b->flags ^ (uint64_t{b->node} << 32)) * 0x100000001b3ull;
      headers = (headers ^ b->offset ^ (uint64_t{b->tail} << 32)) * 0x100000001b3ull;
    }
    PageNote& note = page_notes[k];
    if (note.copy && note.headers == headers && same_bytes_raw(lo, note.copy, bytes)) {
      // Unchanged since its last visit: what it named then, it names now.
      if (note.named == Named::cells)
        for (const int32_t at : note.cells) mark_cell(reinterpret_cast<const Cell*>(lo + at));
      if (note.named != Named::elsewhere) continue;
    }
    note.cells.clear();
    Named named = Named::nothing;
    for (uint8_t* p = base + page_first[k]; p < hi;) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      p += size_t{b->size} + kBufferOverhead;
      if (!image_owner(b)) continue;
      try {
        named = std::max(named, visit(b, lo, hi, &note.cells));
      } catch (const std::bad_alloc&) {
        // (No room to list the cells: the page is visited whole every time.)
        named = Named::elsewhere;
      }
    }
    note.named = named;
    note.headers = headers;
    if (!note.copy) note.copy = new (std::nothrow) uint8_t[ps];
    if (note.copy) copy_bytes_raw(note.copy, lo, bytes);
  }
}

void clear_marks() {
  for (const Frame& f : frames) {
    if (f.image) continue;
    for (uint8_t* p = f.start; p < f.heap; p += size_t{reinterpret_cast<SeriesBuffer*>(p)->size} + kBufferOverhead)
      reinterpret_cast<SeriesBuffer*>(p)->flags &= ~(series_flag::mark | series_flag::unfollowed);
  }
  for (const BigFrame& b : bigs) b.buffer->flags &= ~(series_flag::mark | series_flag::unfollowed);
  for (const HeapSeries& h : heap_series) h.block->flags &= ~(series_flag::mark | series_flag::unfollowed);
}

const std::vector<Node>& grown_out() { return grown; }

void keep_grown_out(bool (*alive)(Node)) {
  std::erase_if(grown, [&](Node n) { return !alive(n); });
}

void visit_heap_series(void (*visit)(Node)) {
  for (const HeapSeries& h : heap_series) visit(h.node);
}

void sweep_image(bool (*marked)(const SeriesBuffer*)) {
  uint8_t* const end = image_start() + image_bytes;
  for (uint8_t* p = image_start(); p < end;) {
    auto* b = reinterpret_cast<SeriesBuffer*>(p);
    p += size_t{b->size} + kBufferOverhead;
    if (image_owner(b) && !marked(b)) {
      release_node(b->node);
      b->node = 0;
      b->flags &= ~series_flag::live;
    }
  }
}

namespace {

// The first frame after the image's (frames.size() when there is none).
size_t first_young_frame() {
  size_t young = 0;
  while (young < frames.size() && frames[young].image) young++;
  return young;
}

// Slides the marked buffers of the frames from `young` on down to a cursor
// that walks the frames in list order ahead of (or at) the source: each
// live buffer goes to the cursor, and adjacent buffers that stay adjacent
// move with one memmove. `each(i, visit)` calls visit(b) for the buffers of
// frame i to consider, in address order. Leaves the cursor's frame and
// place in *di and *dst.
template <typename Each>
void slide(size_t young, Each each, size_t* di_out, uint8_t** dst_out) {
  size_t di = young;
  uint8_t* dst = frames[young].start;
  uint8_t* run_src = nullptr;
  uint8_t* run_dst = nullptr;
  size_t run_len = 0;
  auto flush = [&] {
    if (run_len && run_src != run_dst) std::memmove(run_dst, run_src, run_len);
    run_len = 0;
  };
  for (size_t i = young; i < frames.size(); ++i) {
    each(i, [&](SeriesBuffer* b) {
      auto* p = reinterpret_cast<uint8_t*>(b);
      const size_t footprint = size_t{b->size} + kBufferOverhead;
      b->flags &= ~series_flag::mark;
      // The cursor never passes the source: in the source's own frame it
      // is at or below it, so this loop stops at frame i at the latest.
      while (static_cast<size_t>(frames[di].end - dst) < footprint) {
        frames[di].heap = dst;
        di++;
        dst = frames[di].start;
      }
      if (run_len && (p != run_src + run_len || dst != run_dst + run_len)) flush();
      if (!run_len) {
        run_src = p;
        run_dst = dst;
      }
      run_len += footprint;
      node_table[b->node] = reinterpret_cast<SeriesBuffer*>(dst);
      dst += footprint;
      young_buffers++;
    });
    flush();
  }
  *di_out = di;
  *dst_out = dst;
}

uint64_t settle_frames(size_t young, size_t di, uint8_t* dst);

}  // namespace

uint64_t compact_frames() {
  // (The image, first in list order, stays as it is: sweep_image.)
  const size_t young = first_young_frame();
  young_buffers = 0;
  if (young == frames.size()) return image_bytes;
  for (size_t i = young; i < frames.size(); ++i)
    unpoison(frames[i].start, static_cast<size_t>(frames[i].end - frames[i].start));
  size_t di;
  uint8_t* dst;
  slide(
      young,
      [](size_t i, auto visit) {
        for (uint8_t* p = frames[i].start; p < frames[i].heap;) {
          auto* b = reinterpret_cast<SeriesBuffer*>(p);
          p += size_t{b->size} + kBufferOverhead;
          if (b->flags & series_flag::mark)
            visit(b);
          else if ((b->flags & series_flag::live) && b->node)
            release_node(b->node);
        }
      },
      &di, &dst);
  return settle_frames(young, di, dst);
}

bool compact_listed(std::vector<SeriesBuffer*>& marked, uint64_t* live) {
  const size_t young = first_young_frame();
  // Sorting the list pays while it is short beside the buffers the frames
  // hold: those kept by the last collection and those made since.
  const uint64_t in_frames = young_buffers + (series_count - series_count_at_gc);
  if (young == frames.size() || node_high <= young_nodes_from || marked.size() * 16 > in_frames) return false;
  // The young nodes in use from now on: those of the buffers marked.
  try {
    young_nodes.assign((node_high - young_nodes_from + 63) / 64, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const SeriesBuffer* b : marked) {
    const Node n = b->node;
    if (n >= young_nodes_from && n < node_high) young_nodes[(n - young_nodes_from) >> 6] |= uint64_t{1} << ((n - young_nodes_from) & 63);
  }
  young_nodes_listed = true;
  // Only the framed ones move (big and heap-backed buffers stay where they are).
  std::erase_if(marked, [](const SeriesBuffer* b) { return (b->flags & (series_flag::big | series_flag::heap)) != 0; });
  std::sort(marked.begin(), marked.end());
  for (size_t i = young; i < frames.size(); ++i)
    unpoison(frames[i].start, static_cast<size_t>(frames[i].end - frames[i].start));
  young_buffers = 0;
  size_t di;
  uint8_t* dst;
  slide(
      young,
      [&](size_t i, auto visit) {
        const auto* lo = reinterpret_cast<SeriesBuffer*>(frames[i].start);
        const auto* hi = reinterpret_cast<SeriesBuffer*>(frames[i].heap);
        for (auto at = std::lower_bound(marked.begin(), marked.end(), lo); at != marked.end() && *at < hi; ++at)
          visit(*at);
      },
      &di, &dst);
  *live = settle_frames(young, di, dst);
  return true;
}

namespace {

// After a slide: the cursor's frame ends at the cursor, the frames past it
// are empty (as many bytes of them kept as the next collection's budget,
// the rest freed), and allocation goes on at the cursor. Returns the bytes
// in use in frames.
uint64_t settle_frames([[maybe_unused]] size_t young, size_t di, uint8_t* dst) {
  frames[di].heap = dst;
  uint64_t live = 0;
  for (size_t i = 0; i <= di; ++i) live += static_cast<uint64_t>(frames[i].heap - frames[i].start);
  // Frames past the cursor are empty: keep as many bytes of them as the next
  // collection's budget, free the rest.
  uint64_t reserve = next_budget(live);
  uint64_t kept = 0;
  size_t keep_to = di + 1;
  for (size_t i = di + 1; i < frames.size(); ++i) {
    frames[i].heap = frames[i].start;
    uint64_t size = static_cast<uint64_t>(frames[i].end - frames[i].start);
    if (frames[i].image) {
      frames[keep_to++] = frames[i];
    } else if (kept < reserve) {
      kept += size;
      frames[keep_to++] = frames[i];
    } else {
      unmap_region(frames[i].start, size);
    }
  }
  frames.resize(keep_to);
  for (Frame& f : frames) f.limit = f.heap;
  cur = di;
  cur_frame = &frames[cur];
#if defined(QEL_ADDRESS_SANITIZER)
  for (size_t i = young; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    for (uint8_t* p = f.start; p < f.heap;) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      poison(b->data() + b->size, kSpareBytes);
      p += size_t{b->size} + kBufferOverhead;
    }
    poison(f.heap, static_cast<size_t>(f.end - f.heap));
  }
#endif
  return live;
}

}  // namespace

uint64_t sweep_big_buffers() {
  uint64_t live = 0;
  size_t out = 0;
  for (size_t i = 0; i < bigs.size(); ++i) {
    SeriesBuffer* b = bigs[i].buffer;
    if (b->flags & series_flag::mark) {
      b->flags &= ~series_flag::mark;
      live += bigs[i].region;
      bigs[out++] = bigs[i];
    } else {
      if ((b->flags & series_flag::live) && b->node) release_node(b->node);
      unmap_region(b, bigs[i].region);
    }
  }
  bigs.resize(out);
  return live;
}

void finish(uint64_t live_bytes) {
  for (const HeapSeries& h : heap_series) h.block->flags &= ~series_flag::mark;
  for (void* p : heap_graveyard) {
    auto* b = static_cast<SeriesBuffer*>(p);
    unpoison(b->data() + b->size, kSpareBytes);
    std::free(p);
  }
  heap_graveyard.clear();
  if (young_nodes_listed) {
    rethread_young_nodes();
  } else {
    // Drop free entries at the top, then thread the rest in ascending order
    // so that new series take low nodes first. Every free node the list
    // threads lies at or above the lowest of the list's head and the nodes
    // released now (the list was whole and ascending after the last
    // collection, and allocation takes from its head); the image's nodes
    // are not threaded.
    while (node_high > young_nodes_from && is_free_entry(node_table[node_high - 1])) node_high--;
    const Node low = std::max(young_nodes_from, std::min(free_head ? free_head : node_high, released_low));
    free_head = 0;
    for (Node n = node_high - 1; n >= low && n >= 1; n--) {
      if (is_free_entry(node_table[n])) {
        node_table[n] = free_entry(free_head);
        free_head = n;
      }
    }
  }
  released_low = UINT32_MAX;
  series_count_at_gc = series_count;
  frames_live = 0;
  for (const Frame& f : frames) frames_live += static_cast<uint64_t>(f.heap - f.start);
  big_since_gc = 0;
  outside_since_gc = 0;
  // (The sweep callbacks have taken back what dead values held outside.)
  budget = next_budget(live_bytes + outside_live);
  take_reserve();
  if (watched.moved) watched.moved();
}

}  // namespace gc
}  // namespace memory

Cell* append_slot(Node block) {
  uint8_t* p = memory::reserve_tail(block, sizeof(Cell));
  Cell* c = reinterpret_cast<Cell*>(p);
  set_unset(c);
  return c;
}

}  // namespace qel

// --- the snapshot of the booted heap ----------------------------------------

namespace qel::memory::image {

namespace {

// The counters an image carries beside its node words.
struct Counters {
  uint32_t node_high;
  uint32_t heap_count;
  uint32_t free_head;
  uint32_t live_nodes;
  uint64_t buffers_made;
  uint64_t code_epoch;
};

// One heap-backed series of an image; its data area follows.
struct HeapRecord {
  Node node;
  uint32_t flags;
  uint32_t size;
  uint32_t offset;
  uint32_t tail;
};

// A node word: a buffer's offset in the frame image (a multiple of 16 below
// 2 GB), a free node's entry as the node table holds it (the next free node
// shifted left, the low bit set), or a heap-backed series' node (linked once
// its block exists). The table's entries are then the words, the frame
// image's address added to the offsets.
constexpr uint32_t kHeapWord = 0xFFFFFFFE;

}  // namespace

bool write(snapshot::Out& out, snapshot::Out& meta, std::span<const Node> first, const char** why) {
  if (!bigs.empty()) {
    *why = "a big buffer lives (an image holds framed and heap-backed series only)";
    return false;
  }
  constexpr uint32_t kUnwritten = 1;
  std::vector<uint32_t> words(node_high, kUnwritten);
  static const uint8_t kZeros[kSpareBytes + 1] = {};
  auto put = [&](SeriesBuffer* b) {
    words[b->node] = static_cast<uint32_t>(out.size());
    // (No compiled form outlives the process that made it.)
    SeriesBuffer h = *b;
    h.flags &= ~(series_flag::mark | series_flag::unfollowed | series_flag::compiled);
    out.value(h);
    out.bytes(b->data(), b->size);
    out.bytes(kZeros, kSpareBytes);
  };
  for (Node n : first) {
    if (!gc::node_in_use(n) || words[n] != kUnwritten) continue;
    SeriesBuffer* b = node_table[n];
    if (!(b->flags & (series_flag::heap | series_flag::big))) put(b);
  }
  for (const Frame& f : frames) {
    for (uint8_t* p = f.start; p < f.heap;) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      p += size_t{b->size} + kBufferOverhead;
      // (Buffers left behind by growing are gone after a collection; one
      // that is still here belongs to nobody.)
      if (!(b->flags & series_flag::live) || !b->node || b->node >= node_high ||
          words[b->node] != kUnwritten)
        continue;
      put(b);
    }
  }
  if (out.size() >= snapshot::kMaxFrameBytes) {
    *why = "the frames hold 2 GB or more";
    return false;
  }
  for (const HeapSeries& h : heap_series) words[h.node] = kHeapWord;
  // The free nodes chained in ascending order, as a collection leaves them.
  Counters c{node_high, static_cast<uint32_t>(heap_series.size()), 0, 0, series_count, code_epoch};
  for (Node n = node_high - 1; n >= 1; n--) {
    if (gc::node_in_use(n)) {
      if (words[n] == kUnwritten) {
        *why = "a node in use names no buffer of the frames";
        return false;
      }
      c.live_nodes++;
    } else {
      words[n] = (c.free_head << 1) | 1;
      c.free_head = n;
    }
  }
  words[0] = 1;
  meta.value(c);
  meta.bytes(words.data(), words.size() * sizeof(uint32_t));
  for (const HeapSeries& h : heap_series) {
    const SeriesBuffer* b = h.block;
    meta.value(HeapRecord{h.node,
                          b->flags & ~(series_flag::mark | series_flag::unfollowed | series_flag::compiled),
                          b->size, b->offset, b->tail});
    meta.bytes(b->data(), b->size);
  }
  return true;
}

bool fits(snapshot::In& meta, size_t frame_bytes) {
  const auto c = meta.value<Counters>();
  if (meta.failed() || c.node_high < 1 || c.node_high < node_high || c.node_high > node_ceiling() ||
      c.heap_count > c.node_high || c.live_nodes >= c.node_high || c.free_head >= c.node_high ||
      frame_bytes > snapshot::kMaxFrameBytes || reinterpret_cast<uintptr_t>(meta.at()) % alignof(uint32_t) != 0)
    return false;
  const auto* words = reinterpret_cast<const uint32_t*>(meta.at());
  meta.part(size_t{c.node_high} * sizeof(uint32_t));
  if (meta.failed() || words[0] != 1) return false;
  // Every buffer offset on a 16-byte boundary with its header inside the
  // frame image, every free node's link inside the table, as many heap
  // words as heap-backed series (one pass the compiler can widen).
  uint32_t low_bits = 0;
  uint32_t highest = 0;
  uint32_t framed_words = 0;
  uint32_t heap_words = 0;
  uint32_t furthest_link = 0;
  for (uint32_t n = 1; n < c.node_high; n++) {
    const uint32_t w = words[n];
    const uint32_t framed = 1 ^ ((w | (w >> 31)) & 1);  // even, below 2 GB
    const uint32_t offset = w & (0u - framed);
    const uint32_t link = (w >> 1) & (0u - (w & 1));
    low_bits |= offset;
    highest = std::max(highest, offset);
    furthest_link = std::max(furthest_link, link);
    framed_words += framed;
    heap_words += w == kHeapWord ? 1 : 0;
  }
  if ((low_bits & 7) != 0 || heap_words != c.heap_count || furthest_link >= c.node_high ||
      framed_words + heap_words != c.live_nodes ||
      (framed_words && (frame_bytes < kBufferOverhead || highest > frame_bytes - kBufferOverhead)))
    return false;
  for (uint32_t k = 0; k < c.heap_count; k++) {
    const auto r = meta.value<HeapRecord>();
    if (meta.failed() || r.node == 0 || r.node >= c.node_high || words[r.node] != kHeapWord ||
        r.size % 16 != 0 || r.offset > r.tail || r.tail > r.size || !(r.flags & series_flag::heap))
      return false;
    meta.part(r.size);
  }
  if (meta.failed()) return false;
  // Every heap-backed series made so far stays heap-backed under its node.
  for (const HeapSeries& h : heap_series)
    if (h.node >= c.node_high || words[h.node] != kHeapWord) return false;
  return true;
}

void map(snapshot::In& meta, uint8_t* image, size_t frame_bytes) {
  const auto c = meta.value<Counters>();
  const auto* words = reinterpret_cast<const uint32_t*>(meta.at());
  meta.part(size_t{c.node_high} * sizeof(uint32_t));
  // The buffers made so far go: their frames are emptied (and kept for the
  // allocations to come), their heap blocks freed.
  for (Frame& f : frames) {
    unpoison(f.start, static_cast<size_t>(f.end - f.start));
    madvise(f.start, static_cast<size_t>(std::max(f.heap, f.filled) - f.start + page_size() - 1) & ~(page_size() - 1),
            MADV_DONTNEED);
    f.heap = f.limit = f.filled = f.start;
    poison(f.start, static_cast<size_t>(f.end - f.start));
  }
  for (const BigFrame& b : bigs) unmap_region(b.buffer, b.region);
  bigs.clear();
  for (const HeapSeries& h : heap_series) {
    unpoison(h.block->data() + h.block->size, kSpareBytes);
    std::free(h.block);
  }
  heap_series.clear();
  for (void* p : heap_graveyard) {
    auto* b = static_cast<SeriesBuffer*>(p);
    unpoison(b->data() + b->size, kSpareBytes);
    std::free(p);
  }
  heap_graveyard.clear();
  heap_bytes = 0;
  // The frame image, first in list order and full: it is never allocated
  // in nor compacted, so its pages stay the executable's until written.
  frames.insert(frames.begin(),
                Frame{image, image + frame_bytes, image + frame_bytes, image + frame_bytes, image + frame_bytes, true});
  gc::image_lo = reinterpret_cast<uintptr_t>(image);
  gc::image_bytes = frame_bytes;
  {
    const uintptr_t ps = page_size();
    const uintptr_t first = gc::image_lo / ps;
    const uintptr_t last = (gc::image_lo + frame_bytes + ps - 1) / ps;
    page_first.assign(last - first, 0);
    page_words.assign(last - first, 0);
    page_notes.assign(last - first, PageNote{});
    page_first_found = false;
    grown.clear();
  }
  cur = frames.size() > 1 ? 1 : 0;
  cur_frame = &frames[cur];
#if defined(QEL_ADDRESS_SANITIZER)
  for (uint8_t* p = image; p < image + frame_bytes;) {
    auto* b = reinterpret_cast<SeriesBuffer*>(p);
    poison(b->data() + b->size, kSpareBytes);
    p += size_t{b->size} + kBufferOverhead;
  }
#endif
  // The node table: its entries are the words, with the frame image's
  // address added to the offsets (one pass the compiler can widen; the
  // heap-backed series are linked below, once their blocks exist).
  while (node_committed < c.node_high) commit_nodes();
  // (Every entry below the highest is written now: one call fills them in
  // rather than a fault per page.)
  populate(node_table, size_t{c.node_high} * sizeof(SeriesBuffer*));
  for (Node n = c.node_high; n < node_high; n++) node_table[n] = free_entry(0);
  auto* entries = reinterpret_cast<uintptr_t*>(node_table);
  const auto base = reinterpret_cast<uintptr_t>(image);
  for (uint32_t n = 0; n < c.node_high; n++) {
    const uintptr_t w = words[n];
    entries[n] = w + ((w & 1) ? 0 : base);
  }
  node_high = c.node_high;
  // (The image's free nodes stay unused: young series take nodes above.)
  young_nodes_from = c.node_high;
  old_live_nodes = c.live_nodes;
  free_head = 0;
  live_nodes = c.live_nodes;
  lost_nodes = c.node_high - 1 - c.live_nodes;
  for (uint32_t k = 0; k < c.heap_count; k++) {
    const auto r = meta.value<HeapRecord>();
    SeriesBuffer* b = alloc_heap_buffer(r.size, r.flags & ~(series_flag::live | series_flag::framed |
                                                            series_flag::heap), r.offset);
    b->tail = r.tail;
    meta.bytes(b->data(), r.size);
    b->node = r.node;
    b->spare = k;
    node_table[r.node] = b;
    heap_series.push_back(HeapSeries{r.node, b});
  }
  series_count = c.buffers_made;
  series_count_at_gc = series_count;
  young_buffers = 0;
  frames_live = frame_bytes;
  big_since_gc = 0;
  outside_since_gc = 0;
  budget = next_budget(frame_bytes + outside_live);
  // Whatever an epoch stamped in the image is older than every epoch from
  // now on.
  code_epoch = std::max(code_epoch, c.code_epoch) + 1;
  if (watched.moved) watched.moved();
}

}  // namespace qel::memory::image
