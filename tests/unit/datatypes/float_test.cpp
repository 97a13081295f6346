// float! and percent! kernels: the text forms of doubles, mixed arithmetic
// and its result types, rounding, and the tolerant comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "datatypes/float.h"
#include "tests/unit/values_support.h"

namespace qel {
namespace {
using namespace testing_values;

using float_::FormKind;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumsFloat, FormFloat) {
  setup();
  struct {
    double x;
    FormKind kind;
    const char* text;
  } cases[] = {
      {1.0, FormKind::float64, "1.0"},
      {1e20, FormKind::float64, "1.0e20"},
      {1.5e-7, FormKind::float64, "1.5e-7"},
      {0.1 + 0.7, FormKind::float64, "0.8"},
      {1.0 / 3.0, FormKind::float64, "0.3333333333333333"},
      {0.1 + 0.2, FormKind::float64, "0.3"},
      {1e-17, FormKind::float64, "0.0"},
      {-2.5, FormKind::float64, "-2.5"},
      {12.0, FormKind::float64, "12.0"},
      {123456789012.0, FormKind::float64, "123456789012.0"},
      {2147483648.0, FormKind::float64, "2147483648.0"},
      {1e300, FormKind::float64, "1.0e300"},
      {kInf, FormKind::float64, "1.#INF"},
      {-kInf, FormKind::percent, "-1.#INF%"},
      {std::nan(""), FormKind::float64, "1.#NaN"},
      {50.0, FormKind::percent, "50%"},
      {0.0, FormKind::percent, "0%"},
      {12.5, FormKind::percent, "12.5%"},
      {1.5f, FormKind::float32, "1.5"},
      {3.0, FormKind::point, "3"},
      {0.0, FormKind::point, "0"},
      {5.5, FormKind::time, "5.5"},
      {5.0, FormKind::time, "5"},
      {0.25, FormKind::time, "0.25"},
      {59.9999999, FormKind::time, "60"},
  };
  // The failure message prints the kind as an int because FormKind has no stream operator here.
  for (const auto& c : cases)
    EXPECT_EQ(float_::form_float(c.x, c.kind).view(), c.text)
        << c.x << " kind " << static_cast<int>(c.kind);
}

// pretty_print is a global flag. The checks are EXPECTs, not ASSERTs, so the reset to true at the
// end always runs and later tests still see the pretty forms.
TEST(NumsFloat, FormWithoutPrettyPrint) {
  setup();
  // With the flag off, 0.1 + 0.7 shows its full digits and 1e-17 keeps its exponent instead of
  // becoming zero.
  float_::pretty_print = false;
  EXPECT_EQ(float_::form_float(0.1 + 0.7, FormKind::float64).view(), "0.7999999999999999");
  EXPECT_EQ(float_::form_float(1e-17, FormKind::float64).view(), "1.0e-17");
  float_::pretty_print = true;
}

// Unlike form_float, mold_float keeps the shortest digits that read back to the same double, so
// 0.1 + 0.2 keeps its tail. Plain notation runs from 1e16 down to 1e-7, and the exponent form
// starts at 1e17 and 1e-8. The sign of -0.0 is kept.
TEST(NumsFloat, MoldShortestDigits) {
  setup();
  struct {
    double x;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e16, "10000000000000000.0"},
      {1e17, "1.0e17"},
      {1e-7, "0.0000001"},
      {1e-8, "1.0e-8"},
      {4.9406564584124654e-324, "5.0e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {kInf, "1.#INF"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_::mold_float(c.x).view(), c.text) << c.x;
}

// The rows show that the result type follows the operands. integer! times percent! gives float!,
// while percent! times integer! keeps percent!. Any mix with time! gives time!. A float! divided
// by zero gives infinity rather than raising, and x remainder infinity is x.
TEST(NumsFloat, DoMathResultTypes) {
  setup();
  struct {
    TypeId lt;
    double l;
    TypeId rt;
    double r;
    MathOp op;
    TypeId result;
    double expected;
  } cases[] = {
      {TypeId::integer, 2, TypeId::percent, 0.5, MathOp::multiply, TypeId::float_, 1.0},
      {TypeId::percent, 0.5, TypeId::integer, 2, MathOp::multiply, TypeId::percent, 1.0},
      {TypeId::percent, 0.5, TypeId::percent, 0.5, MathOp::multiply, TypeId::percent, 0.25},
      {TypeId::float_, 1.0, TypeId::time, 2.0, MathOp::add, TypeId::time, 3.0},
      {TypeId::time, 4.0, TypeId::float_, 2.0, MathOp::divide, TypeId::time, 2.0},
      {TypeId::time, 4.0, TypeId::time, 1.0, MathOp::subtract, TypeId::time, 3.0},
      {TypeId::float_, 1.0, TypeId::float_, 0.0, MathOp::divide, TypeId::float_, kInf},
      {TypeId::float_, 5.0, TypeId::float_, kInf, MathOp::remainder, TypeId::float_, 5.0},
      {TypeId::float_, 7.5, TypeId::char_, 2, MathOp::remainder, TypeId::float_, 1.5},
  };
  for (const auto& c : cases) {
    Cell l, r;
    // The double column is cast to int32 for integer! operands, so integer rows must hold whole
    // values.
    if (c.lt == TypeId::integer)
      set_integer(&l, static_cast<int32_t>(c.l));
    else
      set_float(&l, c.l, c.lt);
    // A char! right operand is also accepted: 7.5 remainder char 2 is 1.5.
    if (c.rt == TypeId::integer)
      set_integer(&r, static_cast<int32_t>(c.r));
    else if (c.rt == TypeId::char_)
      set_char(&r, static_cast<uint32_t>(c.r));
    else
      set_float(&r, c.r, c.rt);
    // do_math writes the result into l in place, which is why l is the cell checked afterwards.
    float_::do_math(&l, &r, c.op);
    EXPECT_TRUE(l.is(c.result)) << type_name(l.type());
    EXPECT_EQ(l.real(), c.expected);
  }
  // Infinity remainder infinity is NaN. It is checked with isnan, because EXPECT_EQ would fail on
  // NaN != NaN.
  Cell l, r;
  set_float(&l, kInf);
  set_float(&r, kInf);
  float_::do_math(&l, &r, MathOp::remainder);
  EXPECT_TRUE(std::isnan(l.real()));
  // percent! plus char! raises script_invalid_type, even though a float! remainder by char!
  // succeeds above.
  set_float(&l, 1.0, TypeId::percent);
  set_char(&r, 1);
  EXPECT_EQ(raised([&] { float_::do_math(&l, &r, MathOp::add); }),
            code(ErrorCode::script_invalid_type));
  // none! has no numeric value, so float! plus none! raises the same error.
  set_float(&l, 1.0);
  set_none(&r);
  EXPECT_EQ(raised([&] { float_::do_math(&l, &r, MathOp::add); }),
            code(ErrorCode::script_invalid_type));
}

// A null scale rounds to a whole number in the given mode, and the result stays float!. 1e300 is
// already whole, so it comes back unchanged.
TEST(NumsFloat, Round) {
  setup();
  using M = integer::RoundMode;
  struct {
    double v;
    M mode;
    double expected;
  } cases[] = {
      {2.5, M::half_away, 3.0},     {-2.5, M::half_away, -3.0}, {2.5, M::even, 2.0},
      {3.5, M::even, 4.0},          {2.5, M::half_down, 2.0},   {-2.5, M::half_ceiling, -2.0},
      {-2.7, M::down, -2.0},        {-2.2, M::floor, -3.0},     {2.2, M::ceiling, 3.0},
      {1e300, M::half_away, 1e300},
  };
  for (const auto& c : cases) {
    Cell v;
    set_float(&v, c.v);
    float_::round(&v, nullptr, c.mode);
    EXPECT_TRUE(v.is(TypeId::float_));
    EXPECT_EQ(v.real(), c.expected) << c.v;
  }
  // A float! scale rounds to a multiple of it: 1.2345 to 0.01 with half_away gives 1.23.
  Cell v, scale;
  set_float(&v, 1.2345);
  set_float(&scale, 0.01);
  float_::round(&v, &scale, M::half_away);
  EXPECT_EQ(v.real(), 1.23);
  set_float(&v, 7.5);
  // An integer! scale turns the result into integer!. 7.5 / 2 = 3.75 rounds to 4, which gives 8.
  set_integer(&scale, 2);
  float_::round(&v, &scale, M::half_away);
  EXPECT_TRUE(v.is(TypeId::integer));
  EXPECT_EQ(v.integer(), 8);
  // A percent! keeps its type, and a null scale rounds it to a whole percent: 12.5% half_away
  // gives 13%.
  set_float(&v, 0.125, TypeId::percent);
  float_::round(&v, nullptr, M::half_away);
  EXPECT_TRUE(v.is(TypeId::percent));
  // The real is multiplied by 100 because the percent form expects hundreds, as in the FormFloat
  // table.
  EXPECT_EQ(float_::form_float(v.real() * 100.0, FormKind::percent).view(), "13%");
  // A percent! scale holds its own fraction: 12.5% to 5% is 15%.
  set_float(&v, 0.125, TypeId::percent);
  set_float(&scale, 0.05, TypeId::percent);
  float_::round(&v, &scale, M::half_away);
  EXPECT_EQ(float_::form_float(v.real() * 100.0, FormKind::percent).view(), "15%");
  // An integer! scale whose result leaves 32 bits raises instead of wrapping.
  set_float(&v, 1e15);
  set_integer(&scale, 1);
  EXPECT_EQ(raised([&] { float_::round(&v, &scale, M::half_away); }),
            code(ErrorCode::script_type_limit));
}

// For equal, strict_equal, same and find, 0 means the values match and 1 means they do not. equal
// uses the tolerance, so 0.1 + 0.2 equals 0.3, while strict_equal does not treat them as equal.
TEST(NumsFloat, Compare) {
  setup();
  Cell a, b;
  set_float(&a, 0.1 + 0.2);
  set_float(&b, 0.3);
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::equal), 0);
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::strict_equal), 1);
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::greater), 1);
  set_float(&a, std::nan(""));
  set_float(&b, 1.0);
  // NaN never equals a number under equal.
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::equal), 1);
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::lesser), 1);
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::greater), -1);
  // b is an exact copy of the NaN cell. same still reports a match, so it cannot rest on a plain
  // == of the two doubles.
  b = a;
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::same), 0);
  set_float(&a, 1.0);
  set_integer(&b, 1);
  // float! 1.0 and integer! 1 are equal, but strict_equal also compares the types and reports a
  // difference.
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::equal), 0);
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::strict_equal), 1);
  set_float(&b, 1.0, TypeId::percent);
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::find), 1);
  // A none! operand gives kNotComparable rather than 0 or 1.
  set_none(&b);
  EXPECT_EQ(float_::compare(&a, &b, CompareOp::equal), kNotComparable);
  // The 32-bit equality accepts a one-step difference between floats but never accepts NaN.
  EXPECT_TRUE(float_::equal32(1.0f, std::nextafter(1.0f, 2.0f)));
  EXPECT_FALSE(float_::equal32(std::nanf(""), std::nanf("")));
}

// The tolerance of float equality (numeric::almost_equal, which the
// comparisons of the interpreter's fast paths use as well).
TEST(NumsFloat, AlmostEqual) {
  // kMax is the finite neighbour of infinity, so infinity and kMax count as equal while infinity
  // and -infinity do not.
  constexpr double kMax = std::numeric_limits<double>::max();
  double ten_up = 1.0, eleven_up;
  // ten_up is 1.0 moved ten representable steps up and eleven_up eleven steps, which places the
  // edge of the tolerance between them. 1.0 + 1e-12 lies thousands of steps away.
  for (int i = 0; i < 10; i++) ten_up = std::nextafter(ten_up, 2.0);
  eleven_up = std::nextafter(ten_up, 2.0);
  // Values that differ only in sign are unequal, except when both are closer to zero than 2^-52,
  // as 1e-300 and -1e-300 are.
  struct {
    double a, b;
    bool equal;
  } cases[] = {
      {1.0, ten_up, true},
      {1.0, eleven_up, false},
      {1.0, 1.0 + 1e-12, false},
      {0.1 + 0.2, 0.3, true},
      {1e-300, -1e-300, true},  // closer than 2^-52
      {0.0, -0.0, true},
      {kInf, kInf, true},
      {kInf, kMax, true},
      {kInf, -kInf, false},
      {kMax, -kMax, false},
      {std::nan(""), std::nan(""), false},
      {std::nan(""), 1.0, false},
      {9007199254740992.0, 9007199254740993.0, true},  // 2^53 and 2^53 + 1 (rounded)
      {9007199254740992.0, 9007199254741020.0, false},
  };
  // Each pair is checked in both argument orders, so almost_equal must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(numeric::almost_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(numeric::almost_equal(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace qel
