// The memory manager's side of the snapshot of the booted heap (memory/
// snapshot.h): what the series memory writes into an image and how it takes
// one back (memory/series_image.cpp). Only memory/snapshot.cpp and that file
// include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cell.h"

#include "memory/snapshot.h"

namespace qel::memory::image {

// Right after a collection: every live framed buffer into `frames` (its
// header with the mark clear, its data area, zeros for the spare bytes), and
// into `meta` the counters, the node table's words (memory/snapshot.h) and
// the heap-backed series. False, with the reason in `why`, when a big buffer
// lives or a node in use names no buffer written.
bool write(snapshot::Out& frames, snapshot::Out& meta, std::span<const Node> first, const char** why);

// True when the part `meta` wrote fits this process's heap: its offsets lie
// inside a frame image of `frame_bytes`, the node table can hold its nodes,
// and every heap-backed series made so far is heap-backed in it under the
// same node. Reads `meta` to its end. `words_checked`: the node table's
// words were found sound when the image was made (the program's own image,
// which its writer read back): only what this process's heap decides is
// checked, not each word again.
bool fits(snapshot::In& meta, size_t frame_bytes, bool words_checked = false);

// Takes a part that fits: the frame image at `frames` becomes the first
// series frame (full), the buffers made so far are dropped (their frames
// emptied, their heap blocks freed), the node table and the heap-backed
// series are the image's. Reads `meta` to its end. `built`, when not null
// and made for this part with the frame image at `frames`, is the node
// table laid out ahead (snapshot::BuiltTable): its pages are moved over the
// table's first entries instead of the entries being filled in one by one.
void map(snapshot::In& meta, uint8_t* frames, size_t frame_bytes, const snapshot::BuiltTable* built);

// The node table's entries as `map` makes them from the part `meta` wrote
// (read to its end), for a table laid out ahead: each entry's `offset` in
// the frame image where `framed`, else its whole value (a free node's
// entry; 0 for a heap-backed series, whose block `map` makes). Empty when
// the part does not read back.
struct Entry {
  bool framed;
  uint64_t value;
};
std::vector<Entry> entries(snapshot::In& meta);

}  // namespace qel::memory::image
