// A digest of the series memory: one 64-bit hash of the state of every node
// (free or in use) and, for a series in use, of its flags, head offset, tail
// and the bytes from its head offset to its tail. Where the buffers lie plays
// no part (the node table's addresses are left out), so two processes that
// made the same series in the same order give the same digest, whatever
// their addresses. Tests use it to check that start-up makes the same heap at
// every run.
#pragma once

#include <cstdint>

namespace qel::memory {

uint64_t heap_digest();

}  // namespace qel::memory
