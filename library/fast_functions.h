// The library's hot functions in C++ (library/fast_functions.cpp): routines
// that take the place of `first` to `fifth`, `last`, `last?`, `empty?`,
// `pad`, `rejoin`, `attempt`, `mod`, `modulo` (and `//`), `split` and the
// `to-*` shortcuts once the Qel sources defined them, each keeping its Qel definition (the twin)
// under a hidden word and running it whenever a word that definition reads
// holds another value.
#pragma once

#include <cstdint>

#include "core/cell.h"
#include "memory/snapshot.h"

namespace qel::library {

// Start-up, after the library's sources ran: binds each hot function's word
// to its routine, the twin to `_twin-<name>`, and saves the values of the
// words each twin reads.
void install_fast_functions();

// The value one of those routines (or the `//` made from `modulo`'s)
// replaced, else null. (The codecs' start-up bindings give their code the
// twin, bound to the start-up values of the words it reads, which a
// routine's guard cannot do.)
const Cell* twin_of(const Cell* value);

// The snapshot of the booted heap: what install_fast_functions kept (the
// twins, the values it replaced, the saved values of the words each twin
// reads) written and read back, and each fast function's routine as a row
// (routine::Finder; null past the last).
void save_fast_functions(snapshot::Out& out);
void load_fast_functions(snapshot::In& in);
void (*fast_routine_at(uint32_t row))();

}  // namespace qel::library
