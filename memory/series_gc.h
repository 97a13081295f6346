// The memory manager's side of a collection: what the collector calls on
// the frames, big buffers, heap-backed series and the node table once marking
// is done (memory/series_gc.cpp holds it). Only memory/collector.cpp, memory/
// digest.cpp (which reads the node table's state) and the series memory's own
// files include this header.
#pragma once

#include <cstdint>
#include <vector>

#include "memory/series.h"

namespace qel::memory::gc {

// One past the highest node index ever handed out. Marking checks node
// indexes against it, so a stray integer cannot reach outside the table.
extern uint32_t node_high;

// Entries of free nodes have their low bit set (buffers are 8-aligned).
inline bool node_in_use(Node n) { return is_live_node(n); }

// The snapshot's frame image (memory/snapshot.h), [image_lo, image_lo +
// image_bytes): its buffers are old. They never move; a young collection
// neither marks nor frees them, a full one marks them in a table of its own
// (their headers are written only when one dies), so the pages of the image
// stay the executable's until the program itself writes to them.
extern uintptr_t image_lo;
extern uintptr_t image_bytes;
inline bool is_old(const SeriesBuffer* b) { return reinterpret_cast<uintptr_t>(b) - image_lo < image_bytes; }

// Calls `visit` for every live buffer of the image that overlaps a page the
// process has written since the image was mapped, with the part [lo, hi) of
// the written pages it overlaps. Only a written page can hold a value that
// names a series made after the image (the system tells which pages were
// copied from the executable's: /proc/self/pagemap; where it cannot, every
// page counts as written).
// `visit` says whether the part names a series outside the image, and adds
// to `cells` the offset from `lo` of each cell of it that does; it answers
// Named::elsewhere when something other than a cell does (a table's record,
// a list of nodes). A page is visited again only when its bytes or the
// headers of its buffers changed since its last visit (a copy of it is kept
// for the comparison); until then the cells it named such series in are
// marked again (`mark_cell`), and nothing else of it is read.
enum class Named { nothing, cells, elsewhere };
using WrittenVisit = Named (*)(SeriesBuffer* b, const uint8_t* lo, const uint8_t* hi,
                               std::vector<int32_t>* cells);
void visit_written_image(WrittenVisit visit, void (*mark_cell)(const Cell*));

// The nodes whose buffer grew out of the image into a young one: cells of
// the image still name them unchanged, so a young collection takes them as
// roots. A full collection keeps those whose series live (`alive`).
const std::vector<Node>& grown_out();
void keep_grown_out(bool (*alive)(Node));

// Calls `visit` for every heap-backed series (never moved nor freed: a young
// collection follows their cells whoever names them).
void visit_heap_series(void (*visit)(Node));

// Clears the marks of every buffer but the image's (debug builds check a
// young collection with a full marking that frees nothing).
void clear_marks();

// A full collection, once marking is done: the image's live buffers that
// `marked` says no value reaches are freed (their nodes released, their
// headers abandoned; their bytes stay where they are).
void sweep_image(bool (*marked)(const SeriesBuffer*));

// Slides the marked buffers of the series frames down (within a frame and
// into the free tails of earlier frames), updates their nodes, clears their
// marks, releases the nodes of dead buffers and frees the frames left empty
// beyond the next collection's budget (kept for the allocations to come).
// Returns the bytes still in use in frames.
uint64_t compact_frames();

// A young collection's compaction from the list of the young buffers it
// marked, when the list is short beside the buffers the frames hold (those
// the last collection kept and those made since): only the listed buffers
// are visited (sorted by address, then slid down as compact_frames slides
// them), and `finish` threads the young nodes again from the nodes they
// hold, so that what the collection costs follows what lives, not what was
// allocated. The list is sorted, and its big and heap-backed buffers
// dropped. False, with nothing done, when the list is not short enough
// (compact_frames is then the one to call); else *live is what
// compact_frames would return.
bool compact_listed(std::vector<SeriesBuffer*>& marked, uint64_t* live);
// The longest list compact_listed takes (the young collection's marking
// stops listing past it: a longer list would only be dropped, and at 8 bytes
// a buffer it would add to the heap's peak in the very collection that ends
// it).
uint64_t listed_limit();

// Frees the big frames whose buffer is unmarked (releasing their nodes) and
// clears the mark of the others. Returns the bytes of the big frames kept.
uint64_t sweep_big_buffers();

// Ends a collection: clears the marks of the heap-backed series, frees the
// heap blocks that heap-backed series left behind when they grew, rebuilds
// the free-node list in ascending order and sets the allocation budget that
// decides when the next collection is requested.
void finish(uint64_t live_bytes);

}  // namespace qel::memory::gc
