// The series memory's side of the snapshot of the booted heap (memory/
// series_image.h): writing the live framed buffers, the node table's words
// and the heap-backed series into an image right after a collection,
// checking that an image fits this process's heap, and taking one: its
// frame image becomes the first series frame, old and never moved.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "memory/series_image.h"
#include "memory/series_internal.h"
#include "memory/snapshot.h"

namespace qel::memory::image {
using namespace detail;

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
  // (`first` may name nodes that are not in use, or are past the table.)
  for (Node n : first) {
    if (n == 0 || n >= node_high || !gc::node_in_use(n) || words[n] != kUnwritten) continue;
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

bool fits(snapshot::In& meta, size_t frame_bytes, bool words_checked) {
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
  uint32_t framed_words = c.live_nodes - c.heap_count;
  uint32_t heap_words = c.heap_count;
  uint32_t furthest_link = 0;
  if (!words_checked) framed_words = heap_words = 0;
  for (uint32_t n = 1; !words_checked && n < c.node_high; n++) {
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

std::vector<Entry> entries(snapshot::In& meta) {
  const auto c = meta.value<Counters>();
  if (meta.failed() || c.node_high < 1) return {};
  std::vector<uint32_t> words(c.node_high);
  if (!meta.bytes(words.data(), words.size() * sizeof(uint32_t))) return {};
  for (uint32_t k = 0; k < c.heap_count; k++) meta.part(meta.value<HeapRecord>().size);
  if (meta.failed()) return {};
  std::vector<Entry> out;
  out.reserve(words.size());
  for (const uint32_t w : words) {
    if (w == kHeapWord)
      out.push_back(Entry{false, 0});
    else
      out.push_back(Entry{(w & 1) == 0, w});
  }
  return out;
}

namespace {

// Moves the pages of a node table laid out ahead over the first entries of
// the table (the ones filled before mapping go with the pages they were
// in): true when it did. Only a table made for this image, lying on page
// boundaries, that the committed part of the table holds.
bool take_built_table(const snapshot::BuiltTable* built, const uint8_t* image, uint32_t nodes) {
  if (!built || built->frames != image || built->nodes != nodes) return false;
  const uintptr_t ps = page_size();
  const auto at = reinterpret_cast<uintptr_t>(built->entries.data());
  const size_t bytes = built->entries.size();
  if (at % ps != 0 || bytes % ps != 0 || bytes < size_t{nodes} * sizeof(SeriesBuffer*) ||
      bytes > node_committed * sizeof(SeriesBuffer*))
    return false;
  // (Once moved, the pages are gone from where they lay: a second mapping
  // in the same process finds nothing there and fills the entries in.)
  void* moved = mremap(built->entries.data(), bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, node_table);
  return moved == static_cast<void*>(node_table);
}

}  // namespace

void map(snapshot::In& meta, uint8_t* image, size_t frame_bytes, const snapshot::BuiltTable* built) {
  const auto c = meta.value<Counters>();
  const auto* words = reinterpret_cast<const uint32_t*>(meta.at());
  meta.part(size_t{c.node_high} * sizeof(uint32_t));
  // The buffers made so far go: their frames are emptied and kept for the
  // allocations to come, their heap blocks freed. A frame keeps the pages
  // it had filled in up to the size of a first fill step (new buffers are
  // written over what was there, as in a frame a collection empties): the
  // allocations right after mapping need no pages filled in again; the rest
  // is given back.
  constexpr uintptr_t kKeptFilled = 32 * 1024;
  for (Frame& f : frames) {
    unpoison(f.start, static_cast<size_t>(f.end - f.start));
    uint8_t* touched = std::max(f.heap, f.filled);
    uint8_t* kept = std::min(touched, f.start + std::min<uintptr_t>(kKeptFilled, f.end - f.start));
    if (touched > kept)
      madvise(kept, (static_cast<size_t>(touched - kept) + page_size() - 1) & ~(page_size() - 1), MADV_DONTNEED);
    f.heap = f.limit = f.start;
    f.filled = kept;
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
  // A table laid out ahead holds exactly those entries (the heap-backed
  // series' as 0) and zeros after them, as an entry never used holds.
  while (node_committed < c.node_high) commit_nodes();
  if (!take_built_table(built, image, c.node_high)) {
    // (Every entry below the highest is written now: one call fills them in
    // rather than a fault per page.)
    populate(node_table, size_t{c.node_high} * sizeof(SeriesBuffer*));
    auto* entries = reinterpret_cast<uintptr_t*>(node_table);
    const auto base = reinterpret_cast<uintptr_t>(image);
    for (uint32_t n = 0; n < c.node_high; n++) {
      const uintptr_t w = words[n];
      entries[n] = w + ((w & 1) ? 0 : base);
    }
  }
  for (Node n = c.node_high; n < node_high; n++) node_table[n] = free_entry(0);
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
