// The snapshot of the booted heap at start-up (memory/snapshot.h has the
// image): the list of what it carries besides the series memory, the key it
// is made under, and the two moments that use it.
//
// The build (tools/qel_snapshot_writer.cpp) boots the slow way, runs the
// library's sources up to the run-time part and writes the image there
// (`write_snapshot`); the programs link it (tools/CMakeLists.txt). At start,
// right after the steps before the boot values, `map_snapshot` maps it in
// place of the boot values and the library's sources; the run-time part runs
// as always. The slow way is taken when the program has no image, when the
// image was made from something else (its key differs: other boot data,
// other library sources, another start-up), and when the run asks for it:
// QEL_NO_SNAPSHOT set to anything but "" or "0", or a library folder given
// by QEL_LIBRARY_DIR.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "memory/snapshot.h"

namespace qel::startup {

// The image linked into the program (empty when none is).
std::span<uint8_t> embedded_snapshot();
// Its node table laid out ahead (memory/snapshot.h), where the program
// links one (empty entries when it does not).
snapshot::BuiltTable embedded_node_table();

// Right after the steps before the boot values: notes the key a snapshot
// must carry, a hash of the boot data, the library's sources and the
// figures of what those steps made.
void note_made_from();
uint64_t made_from();

// Maps the program's snapshot when it may (see above): true when it did.
bool map_snapshot();
// True once a snapshot was mapped.
bool snapshot_mapped();

// Clears what only the moment keeps alive (the interpreter's position and
// exits), then collects: the heap as a snapshot takes it, and as one is
// found right after mapping.
void settle_heap();

// The writer's side, between the library's two parts: settles the heap and
// makes the image. False, with the reason in `why`, when the heap or a table
// holds what an image cannot. `written` names the series a start is known
// to write (tools/startup_written.txt): they are laid together, right after
// what every start reads first, so that the pages copied for those writes
// are few. Any list makes a sound image: a node that names no series of
// the frames, or one laid already, is passed over. `called` names the
// library's functions every start calls before the script runs
// (tools/startup_caches.txt: each function value's four words): their spec
// caches are built here, as their first call would build them, so that no
// start builds them again nor writes their pages. A value that is not one
// of the heap's functions as it stands is passed over.
bool write_snapshot(std::vector<uint8_t>& image, std::span<const uint32_t> written,
                    std::span<const uint32_t> called, const char** why);

// Builds the spec caches of the functions `called` names (as write_snapshot
// does; a start the slow way that is to give the heap of the image, as a
// test compares them, does the same at the same moment).
void build_called_caches(std::span<const uint32_t> called);

// The numbers of a list file, `per_line` a line (a line that does not hold
// as many is passed over; a missing file lists none).
std::vector<uint32_t> read_list(const char* path, size_t per_line);

}  // namespace qel::startup
