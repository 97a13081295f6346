// The numeric helpers (text/numeric.h).
#include "text/numeric.h"

#include <cmath>

namespace qel::numeric {

double normalize_degrees(double degrees, AngleUse use) {
  constexpr double kPi = 3.141592653589793;
  double x = std::fmod(degrees, 360.0);
  // fmod keeps the sign of degrees, so x lies strictly within -360..360, and one shift of 360
  // brings it into -180..180.
  if (x > 180.0 || x < -180.0) x += x < 0.0 ? 360.0 : -360.0;
  if (x > 90.0 || x < -90.0) {
    // Cosine is left within -180..180. For sine, 200 becomes -160 here, then -180 + 160 = -20,
    // which has the same sine as 200.
    if (use == AngleUse::tangent)
      x += x < 0.0 ? 180.0 : -180.0;
    else if (use == AngleUse::sine)
      x = x >= 0.0 ? 180.0 - x : -180.0 - x;
  }
  return x * kPi / 180.0;
}

}  // namespace qel::numeric
