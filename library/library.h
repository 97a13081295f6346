// The library's top-level code: start-up's step that defines the standard
// library (routines, functions, `system` and its objects) from the embedded
// Qel sources, in their fixed order.
//
// The sources are the .qel files named in library/CMakeLists.txt
// (QEL_LIBRARY_SOURCES), embedded at build time (library/embedded.h). Those
// of QEL_LIBRARY_RUN_SOURCES, the run-time part, come last, after the library
// mark below: they set what depends on the run (the working folder, the
// command line, the cache folder under $HOME, the terminal's size and colour
// level), so that everything before them is the same at every run. With
// the environment variable QEL_LIBRARY_DIR set to a source tree, each source
// is read from that tree instead (QEL_LIBRARY_DIR/library/core.qel ...), so
// that an edit shows without a rebuild.
//
// Every function the top-level code defines carries the library mark
// (function_flag::library): the interpreter fires no trace events inside it
// and keeps the user's expression as the `near` of its errors. Once the
// sources ran, every function! reachable from the global context (through
// objects, maps and blocks, each series once) gets the mark
// (function::mark_library), in each cell that holds it and in its
// context's copy; the helper contexts those functions' bodies use get it on
// every block and paren they hold (function::mark_library_code), so parse
// grammars the library runs are library code too. Functions made later by
// running library code from a marked body (`keep` inside `collect`) get the
// mark; those made from a user's block do not.
//
// Where the program has a snapshot of the booted heap (startup/snapshot.h)
// that it may map, start-up maps it instead: the heap is then the one the
// sources before the run-time part leave, and run_top_level runs the
// run-time part only.
//
// With boot data the sources come as the blocks the build loaded
// (services/qelbin/qelbin_boot.h), each let go once evaluated, unless
// QEL_LIBRARY_DIR asks for the text on disk. Values only C++ can make come
// through `_boot-value 'name` (library/boot_values.cpp), a word start-up
// unsets when it is done. `system/state/callbacks/bits` is mirrored in
// interpreter::callback_bits: `set-quiet` of that field updates the mirror.
// C++ names a library word through word::load: there are no global word
// slots in C++.
#pragma once

#include <string_view>

namespace qel::library {

// Start-up's step: defines the library's functions and routines, builds
// `system` and the library's objects, fills `system/options` from the
// command line, registers event! and starts the GUI platform layer.
void run_top_level();

// True once the top-level code has run (the program is past start-up).
bool started();

// Start-up mapped the snapshot of the booted heap (startup/snapshot.h),
// which holds everything before the run-time part: run_top_level runs that
// part only.
void note_defined_by_snapshot();
// The interpreter's mirror of system/state/callbacks/bits follows that
// field (run_top_level does it once `system` is built; after mapping, the
// snapshot's list does it again).
void watch_system_callbacks();

// Called, when set, between the library's two parts: all the sources before
// the run-time part have run and their functions carry the library mark;
// nothing of the run's environment or command line is in the heap yet, so
// the heap here is the same at every run (a test checks it).
extern void (*before_run_time_part)();

// What the layers above the library (the GUI) add to its start, set by
// start-up before the library runs: the boot values they make (answers
// false for a name they do not know), and the settings they read from the
// run's environment before the run-time part.
extern bool (*boot_value_above)(std::string_view name);
extern void (*read_run_settings)();

// What the layers above the library (the console) bind that is the same at
// every run, set by start-up: called at the end of the library's definition
// step, before the run-time part, so the snapshot of the booted heap holds
// it.
extern void (*define_above)();

}  // namespace qel::library
