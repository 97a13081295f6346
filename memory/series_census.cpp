// What the series memory tells of itself: the figures `stats` and `recycle`
// report (frames and their use, nodes, heap-backed bytes, memory held
// outside for values), one row per frame for `stats/memory`, and the check
// of the heap's invariants that tests and debug runs call.
#include "memory/series_internal.h"

namespace qel::memory {
using namespace detail;

// Frames count their whole span as held and the bytes below their heap pointer as used; a big
// frame counts its whole region as held but only its buffer's size plus kBufferOverhead as used,
// so what its region holds past the buffer shows as unused.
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
    // Either callback may be null and is then skipped; a frame of 64 KiB whose heap pointer is 40
    // KiB in reports {24 KiB, 40 KiB, 64 KiB}.
    if (series_frame) series_frame(FrameUse{total - used, used, total}, context);
  }
  for (const BigFrame& b : bigs)
    if (big_frame) big_frame(b.region, context);
}

// Returns null when every rule holds, else the message of the first one broken: frames are walked
// first, then big buffers, heap-backed series and the node table.
const char* verify_heap() {
  auto check_buffer = [](SeriesBuffer* b) -> const char* {
    if (b->flags & series_flag::mark) return "a buffer carries the mark bit";
    if (b->offset > b->tail || b->tail > b->size) return "offset, tail and size out of order";
    // A buffer left behind by growing has its live bit cleared and its node set to 0, so it is not
    // checked against the table.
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
      // Stopping here keeps the walk from reading a header beyond the heap pointer.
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
  // Node 0 is never handed out; the entries in use counted here must match live_nodes.
  for (Node n = 1; n < node_high; n++) {
    SeriesBuffer* b = node_table[n];
    if (is_free_entry(b)) continue;
    in_use++;
    if (b->node != n || !(b->flags & series_flag::live)) return "a node names a buffer that is not its own";
  }
  if (in_use != live_nodes) return "the live-node count is wrong";
  return nullptr;
}

}  // namespace qel::memory
