// The nesting limits fitted to the machine stack (evaluator/depth_limits.h).
#include "evaluator/depth_limits.h"

#include <algorithm>

namespace qel::interpreter::depth {

uintptr_t level_floor = 0;

namespace {
// Kept out of line so the throw leaves a real frame for the unwinder to walk.
[[gnu::noinline]] void throw_once() { throw 0; }
}  // namespace

void warm_unwinding() {
  try {
    throw_once();
  } catch (int) {
  }
}

int32_t fitted(int32_t full, size_t room) {
  // Unknown room, or room for the full limits plus the error's room, keeps the full limit.
  if (room == 0 || room >= kFullLimitsStack + kErrorRoom) return full;
  const size_t usable = room > kErrorRoom ? room - kErrorRoom : 0;
  // E.g. full 1000 with 17 MB of room (16 MB usable of 32 MB) gives 500.
  const auto part = static_cast<int64_t>(static_cast<double>(full) * static_cast<double>(usable) /
                                         static_cast<double>(kFullLimitsStack));
  // Never below kLeast, unless full itself is smaller.
  return static_cast<int32_t>(std::clamp<int64_t>(part, std::min(kLeast, full), full));
}

size_t level_error_room(size_t room) {
  // E.g. 29 KB of room leaves 14 KB after start-up's 15 KB, inside the 6–16 KB range.
  const size_t left = room > kStartRoom ? room - kStartRoom : 0;
  return std::clamp(left, kLeastLevelErrorRoom, kLevelErrorRoom);
}

}  // namespace qel::interpreter::depth
