// The nesting limits fitted to the machine stack (evaluator/depth_limits.h).
#include "evaluator/depth_limits.h"

#include <algorithm>

namespace qel::interpreter::depth {

int32_t fitted(int32_t full, size_t room) {
  if (room == 0 || room >= kFullLimitsStack + kErrorRoom) return full;
  const size_t usable = room > kErrorRoom ? room - kErrorRoom : 0;
  const auto part = static_cast<int64_t>(static_cast<double>(full) * static_cast<double>(usable) /
                                         static_cast<double>(kFullLimitsStack));
  // The least shrinks where the room cannot hold kLeast levels either.
  const auto least = std::min<int64_t>({kLeast, static_cast<int64_t>(room / kLeastLevelBytes), full});
  return static_cast<int32_t>(std::clamp<int64_t>(part, least, full));
}

}  // namespace qel::interpreter::depth
