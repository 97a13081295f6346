// Small numeric helpers: rounding a size up to a power of two, bringing an
// angle in degrees into the range where the trigonometric natives compute
// with full precision, and the doubles' bit pattern and tolerant equality
// (the equality of float! values, used as well by the comparisons of the
// interpreter's fast paths and by date!).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace qel::numeric {

// `a` rounded up to a multiple of `b`, a power of two.
constexpr uint64_t align_up(uint64_t a, uint64_t b) { return (a + b - 1) & ~(b - 1); }

// What a normalized angle is for.
enum class AngleUse : int32_t { tangent = 0, cosine = 1, sine = 2 };

// Reduces `degrees` to an angle with the same tangent, cosine or sine
// (within -90..90 for tangent and sine, -180..180 for cosine) and returns it
// in radians.
double normalize_degrees(double degrees, AngleUse use);

// The IEEE pattern of a double.
inline uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

namespace numeric_detail {
// The pattern as an unsigned key that orders as the doubles do (negatives
// below positives; -0.0 and 0.0 share a key).
constexpr uint64_t ordered_key(uint64_t b) { return (b >> 63) ? 0 - b : b | 0x8000000000000000ull; }
}  // namespace numeric_detail

// Equality with a tolerance: equal doubles, doubles less than 2^-52 apart, or
// at most 10 units in the last place apart in the doubles' order (counted
// across zero). A NaN equals nothing; an infinity equals itself and the ten
// largest finite doubles of its sign. (Inline: the interpreter's fast
// comparisons use it.)
inline bool almost_equal(double a, double b) {
  constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
  if (std::isnan(a) || std::isnan(b)) return false;
  if (a == b) return true;
  if (std::fabs(a - b) < kEpsilon) return true;
  const uint64_t ka = numeric_detail::ordered_key(bits(a));
  const uint64_t kb = numeric_detail::ordered_key(bits(b));
  return (ka > kb ? ka - kb : kb - ka) <= 10;
}

}  // namespace qel::numeric
