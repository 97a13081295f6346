// The system's memory under the series memory: the mappings frames, big
// buffers and the stacks stand on (filled in at once, asked for as huge
// pages, or left to fill in as they are touched), the node table's region
// (reserved whole at start-up, committed a chunk at a time), and the reserve
// held back for the moment memory is refused, with `refused` itself, which
// gives its first part back and raises no-memory.
#include <sys/mman.h>
#include <sys/resource.h>

#include "memory/collector.h"
#include "memory/series_internal.h"

namespace qel::memory {
using namespace detail;

namespace {

constexpr uint64_t kNodeChunk = uint64_t{1} << 18;  // entries committed at a time
constexpr uint64_t kMaxNodes = uint64_t{1} << 32;   // a Node is 32 bits
constexpr uint64_t kMinNodes = uint64_t{1} << 16;   // the smallest table reserved

// --- the reserve ------------------------------------------------------------

// Held back for the moment memory is refused: address space (mapped but
// never touched, so it costs no memory) and a share of the node table (a count of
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
    // Writable, though never touched (it costs no memory all the same):
    // a limit of the data size (RLIMIT_DATA) counts writable mappings only,
    // so a reserve without access gave nothing back under it.
    void* p = mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) continue;
    munmap(static_cast<uint8_t*>(p) + n, n);
    r.space = p;
    r.held = n;
  }
  const uint64_t want = std::min<uint64_t>(kMinNodes, node_reserved / r.share);
  if (!r.nodes && live_nodes + lost_nodes + 2 * want < node_ceiling()) r.nodes = want;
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

uint64_t detail::node_ceiling() { return node_reserved - first_reserve.nodes - last_reserve.nodes; }

void detail::take_reserve(bool at_start) {
  take(last_reserve, at_start);
  take(first_reserve, at_start);
  node_limit = node_ceiling();
}

// Memory was refused: the first part of the reserve goes back, then
// no-memory is raised.
void refused() {
  give_back(first_reserve);
  fire(ErrorCode::internal_no_memory);
}

void release_last_reserve() { give_back(last_reserve); }

// --- mappings -----------------------------------------------------------------

void detail::populate(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  const auto first = reinterpret_cast<uintptr_t>(p) & ~(page_size() - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes + page_size() - 1) & ~(page_size() - 1);
  madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

uint8_t* detail::map_region(size_t bytes, bool populate) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
  if (p == MAP_FAILED) refused();
  return static_cast<uint8_t*>(p);
}

void detail::unmap_region(void* p, size_t bytes) {
  if (munmap(p, bytes) != 0) fire(ErrorCode::internal_wrong_mem);
}

uint8_t* detail::map_huge_lazy(size_t bytes) {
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

// --- the node table's region ---------------------------------------------------

void detail::reserve_node_table() {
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

void detail::commit_nodes() {
  if (!node_table) init();
  if (node_committed >= node_reserved || node_high == UINT32_MAX) refused();
  uint64_t n = std::min(kNodeChunk, node_reserved - node_committed);
  if (mprotect(node_table + node_committed, n * sizeof(SeriesBuffer*), PROT_READ | PROT_WRITE) != 0)
    refused();
  node_committed += n;
  alloc.nodes_to = static_cast<uint32_t>(std::min<uint64_t>(node_committed, UINT32_MAX));
}

uint64_t node_table_wish(uint64_t address_limit) {
  uint64_t n = kMaxNodes;
  if (address_limit == 0) return n;
  while (n > kMinNodes && n * sizeof(SeriesBuffer*) > address_limit / 16) n >>= 1;
  return n;
}

}  // namespace qel::memory
