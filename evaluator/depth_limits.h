// The nesting limits fitted to the machine stack the interpreter runs on.
//
// The evaluator counts the nesting of blocks and the call frames (core/stack.h)
// and raises stack-overflow past their limits. The full limits hold on a
// stack of kFullLimitsStack bytes (the one start-up reserves is far larger);
// where start-up could only have a smaller one (a limit of the address space
// refused the large reservation: the interpreter then runs on what the
// system gave, as little as the main thread's few megabytes, or tens of
// kilobytes under a low stack limit), the limits shrink in proportion, so
// that endless recursion still ends as a stack-overflow error instead of a
// fault. A count cannot tell the machine stack a level takes (from some
// 700 bytes to several kilobytes where a loop native's frame sits between
// two levels), so each nesting level also compares the stack pointer with
// `level_floor`: on the smallest stacks that floor, not the count, ends a
// recursion.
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
// The least a limit is cut to (the level floor ends a recursion sooner
// where the stack holds fewer levels).
inline constexpr int32_t kLeast = 64;

// Kept free below the level floor for what may run between two levels
// and for raising the error from the deepest level: 2.4 KB for the raising
// and unwinding (once the unwinder's library calls are bound:
// warm_unwinding), 5 KB with the frame of `do`, `try` or a loop native
// between the levels (the loops keep their prepared bodies off the machine
// stack). Where the room is small the interpreter's own start-up comes
// first: its code runs levels down to 14.6 KB below where the limits are
// set (kStartRoom), and of a room too small for both the error keeps what
// start-up leaves, no less than kLeastLevelErrorRoom. (On the main thread
// under a 32 KB stack limit the room is 21-29 KB, as the system places the
// stack.)
#if defined(QEL_ADDRESS_SANITIZER)
inline constexpr size_t kLevelErrorRoom = size_t{64} << 10;
inline constexpr size_t kLeastLevelErrorRoom = size_t{24} << 10;
inline constexpr size_t kStartRoom = size_t{64} << 10;
#else
inline constexpr size_t kLevelErrorRoom = size_t{16} << 10;
inline constexpr size_t kLeastLevelErrorRoom = size_t{6} << 10;
inline constexpr size_t kStartRoom = size_t{15} << 10;
#endif

// The lowest stack pointer at which an evaluation may begin one more
// nesting level (0 while the stack's end is unknown).
extern uintptr_t level_floor;

// The part of a full limit that fits in `room` bytes of machine stack
// (0: unknown, the full limit).
int32_t fitted(int32_t full, size_t room);
// The room kept below the level floor on a stack of `room` bytes.
size_t level_error_room(size_t room);
// Throws and catches one exception, so that the unwinder has bound the
// library calls it makes before an error is raised near a stack's end.
void warm_unwinding();

// The machine stack pointer where the caller is (without making the
// caller keep a frame pointer).
[[gnu::always_inline]] inline uintptr_t stack_pointer() {
  uintptr_t sp;
#if defined(__x86_64__)
  asm("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  asm("mov %0, sp" : "=r"(sp));
#else
  sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
  return sp;
}

}  // namespace qel::interpreter::depth
