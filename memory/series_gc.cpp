// The memory manager's side of a collection (memory/series_gc.h), once
// marking is done: the image's dead buffers freed in place, the live buffers
// of the young frames slid down (from a walk over the frames, or from the
// sorted list of those marked), the frames past them kept for the next
// allocations or freed, the big frames swept, and the free-node list rebuilt
// with the budget for the next collection. The scan of the image's written
// pages is in memory/series_pages.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory/series_internal.h"

namespace qel::memory::gc {
using namespace detail;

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

// Sorting the list pays while it is short beside the buffers the frames
// hold: those kept by the last collection and those made since.
uint64_t listed_limit() { return (young_buffers + (series_count - series_count_at_gc)) / 16; }

bool compact_listed(std::vector<SeriesBuffer*>& marked, uint64_t* live) {
  const size_t young = first_young_frame();
  if (young == frames.size() || node_high <= young_nodes_from || marked.size() > listed_limit()) return false;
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

}  // namespace qel::memory::gc
