// The per-type hashing of map! and hash! keys (memory/hashing.cpp) against
// the comparison of values: keys that compare equal hash alike.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datatypes/date.h"
#include "memory/hashtable.h"
#include "values/string_cells.h"
#include "tests/unit/values_support.h"

namespace qel {
namespace {

// Keys that compare equal hash alike, or a map! keeps both and a lookup of
// one misses the other: -0.0 and 0.0 of every type holding a double or
// 32-bit float coordinates, and tuples that differ by trailing zeros.
TEST(Hashing, EqualKeysHashAlike) {
  testing_values::setup();
  auto real = [](TypeId t, double d) {
    Cell c{static_cast<uint32_t>(t), 0, 0, 0};
    c.set_real(d);
    return c;
  };
  auto point = [](TypeId t, float x, float y, float z) {
    Cell c{static_cast<uint32_t>(t), 0, 0, 0};
    std::memcpy(&c.data1, &x, 4);
    std::memcpy(&c.data2, &y, 4);
    std::memcpy(&c.data3, &z, 4);
    return c;
  };
  auto when = [](int32_t y, int32_t m, int32_t d, uint32_t zone, bool time, double stored) {
    Cell c{};
    date::set_cell(&c, date::pack(y, m, d, zone, time), stored);
    return c;
  };
  auto tuple = [](std::vector<uint8_t> bytes) {
    Cell c{static_cast<uint32_t>(TypeId::tuple) | static_cast<uint32_t>(bytes.size()) << 19, 0, 0, 0};
    std::memcpy(&c.data1, bytes.data(), bytes.size());
    return c;
  };
  struct Row {
    Cell a, b;
    bool alike;
  };
  const Row rows[] = {
      {real(TypeId::float_, -0.0), real(TypeId::float_, 0.0), true},
      {real(TypeId::percent, -0.0), real(TypeId::percent, 0.0), true},
      {real(TypeId::time, -0.0), real(TypeId::time, 0.0), true},
      {point(TypeId::point2d, -0.0f, 0.0f, 0), point(TypeId::point2d, 0.0f, 0.0f, 0), true},
      {point(TypeId::point3d, 1, -0.0f, -0.0f), point(TypeId::point3d, 1, 0.0f, 0.0f), true},
      {tuple({1, 2, 3}), tuple({1, 2, 3, 0}), true},
      {tuple({1, 2, 3}), tuple({1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
      // Dates that stand for one instant: 1-Jan-2000/1:00+1:00 and
      // 1-Jan-2000/0:00, the bare 1-Jan-2000, and 1-Jan-2000/0:30+1:00 with
      // 31-Dec-1999/23:30.
      {when(2000, 1, 1, date::make_zone(1, 0, false), true, 0), when(2000, 1, 1, 0, true, 0), true},
      {when(2000, 1, 1, 0, false, 0), when(2000, 1, 1, 0, true, 0), true},
      {when(2000, 1, 1, date::make_zone(1, 0, false), true, -1800), when(1999, 12, 31, 0, true, 84600), true},
      // Values that differ still hash apart.
      {real(TypeId::float_, 1.0), real(TypeId::float_, -1.0), false},
      {point(TypeId::point2d, 1, 2, 0), point(TypeId::point2d, 2, 1, 0), false},
      {tuple({1, 2, 3}), tuple({1, 2, 3, 4}), false},
      {tuple({0, 0, 1}), tuple({0, 0, 0}), false},
      {when(2000, 1, 1, 0, true, 36000), when(2000, 1, 1, 0, true, 39600), false},
      {when(2000, 1, 1, 0, true, 36000), when(2000, 1, 2, 0, true, 36000), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(hashtable::hash_value(&r.a, false) == hashtable::hash_value(&r.b, false), r.alike)
        << static_cast<int>(r.a.type()) << " " << std::hex << r.a.data1 << " " << r.a.data3;
  }
}

// Texts hash by their code points (folded to upper case unless the hash is
// case-sensitive), whatever the unit holding them: the same text in 1-, 2-
// and 4-byte units, and in either case, hashes alike; a letter whose upper
// case is past 255 (the micro sign, y with diaeresis) takes the same hash
// in every unit too.
TEST(Hashing, TextsHashByCodePoints) {
  testing_values::setup();
  auto text = [](std::u32string cps, uint32_t unit) {
    Cell c;
    string::make_at_unit(&c, static_cast<uint32_t>(cps.size()) + 1, unit);
    SeriesBuffer* b = string::buffer(&c);
    for (size_t i = 0; i < cps.size(); i++) string::put_char(b->data() + b->tail + i * unit, unit, cps[i]);
    b->tail += static_cast<uint32_t>(cps.size() * unit);
    return c;
  };
  struct Row {
    std::u32string a, b;
    uint32_t unit_a, unit_b;
    bool alike, alike_case;  // without and with regard to case
  };
  const Row rows[] = {
      {U"w4999", U"w4999", 1, 2, true, true},
      {U"w4999", U"W4999", 1, 4, true, false},
      {U"", U"", 1, 2, true, true},
      {U"abcdefghi", U"ABCDEFGHI", 1, 1, true, false},
      {U"abcdefghi", U"abcdefghj", 1, 1, false, false},
      {U"ab", std::u32string(U"ab\0", 3), 1, 1, false, false},
      {U"caf\u00E9", U"CAF\u00C9", 1, 2, true, false},
      {U"\u00B5m", U"\u039CM", 1, 2, true, false},
      {U"\u00FFx", U"\u0178X", 1, 4, true, false},
      {U"\u00B5m", U"\u00B5m", 1, 2, true, true},
      {U"\u0416\u0436", U"\u0436\u0416", 2, 4, true, false},
  };
  for (const Row& r : rows) {
    Cell a = text(r.a, r.unit_a), b = text(r.b, r.unit_b);
    EXPECT_EQ(hashtable::hash_value(&a, false) == hashtable::hash_value(&b, false), r.alike)
        << testing_values::text(&a) << " / " << testing_values::text(&b);
    EXPECT_EQ(hashtable::hash_value(&a, true) == hashtable::hash_value(&b, true), r.alike_case)
        << testing_values::text(&a) << " / " << testing_values::text(&b);
  }
}

}  // namespace
}  // namespace qel
