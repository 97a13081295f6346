// The nesting limits fitted to the machine stack the interpreter runs on.
//
// The evaluator counts the nesting of blocks and the call frames (core/stack.h)
// and raises stack-overflow past their limits. The full limits hold on a
// stack of kFullLimitsStack bytes (the one start-up reserves is far larger);
// where start-up could only have a smaller one (a limit of the address space
// refused the large reservation: the interpreter then runs on what the
// system gave, as little as the main thread's few megabytes), the limits
// shrink in proportion, so that endless recursion still ends as a
// stack-overflow error instead of a fault.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sanitizer.h"

namespace qel::interpreter::depth {

// The machine stack the full limits may take, with room to spare: the
// deepest recursions measured take about a third of it.
#if defined(QEL_ADDRESS_SANITIZER)
inline constexpr size_t kFullLimitsStack = size_t{256} << 20;
#else
inline constexpr size_t kFullLimitsStack = size_t{32} << 20;
#endif
// Kept free below the deepest level for raising the error and making its
// report there.
inline constexpr size_t kErrorRoom = size_t{1} << 20;
// Kept free below the floor of the C++ walks over values (mold, compare,
// deep copy, the codecs: core/stack.h) for raising their error (half the
// stack where it is smaller).
inline constexpr size_t kWalkErrorRoom = size_t{128} << 10;
// The least a limit is cut to, where the room holds that many levels at
// kLeastLevelBytes each (a level of the least limits takes up to some 700
// bytes with what unwinding needs besides; a room of 32 KB held 30 levels
// of a plain recursion, so kLeast levels ran past the end of the stack);
// below that the least shrinks in proportion.
inline constexpr int32_t kLeast = 64;
inline constexpr size_t kLeastLevelBytes = 1024;

// The part of a full limit that fits in `room` bytes of machine stack
// (0: unknown, the full limit).
int32_t fitted(int32_t full, size_t room);

}  // namespace qel::interpreter::depth
