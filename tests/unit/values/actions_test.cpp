// Action entry points, the cycle guard and the interpreter's fast paths.
#include <cmath>
#include <limits>
#include <span>

#include "core/cycle_guard.h"
#include "datatypes/float.h"
#include "tests/unit/values_support.h"
#include "datatypes/logic.h"
#include "datatypes/string.h"
#include "datatypes/word.h"

namespace qel {
namespace {
using namespace testing_values;

TEST(Actions, FormAndMoldEntriesHonourPart) {
  // Molding true with /all and /part 2 cuts the text to its first 2 characters. The stack ends
  // holding one value, the result in the arguments slot.
  setup();
  Cell part;
  set_integer(&part, 2);
  stack::push(&true_value);
  stack::push(&part);
  const int32_t mold_refs[] = {-1, 0, -1, 1};  // /all /part 2
  actions::mold(mold_refs);
  EXPECT_EQ(text(stack::arguments), "#(");
  EXPECT_EQ(stack::size(), 1u);

  // Setting top and arguments to bottom empties the stack, so each call's result lands in the
  // bottom slot.
  stack::top = stack::arguments = stack::bottom;
  stack::push(&false_value);
  set_integer(&part, 0);
  stack::push(&part);
  // form_refs points /part at the second value pushed. A /part of 0 gives an empty result that is
  // still a string.
  const int32_t form_refs[] = {1};
  actions::form(form_refs);
  EXPECT_TRUE(stack::arguments->is(TypeId::string));
  EXPECT_EQ(text(stack::arguments), "");

  stack::top = stack::arguments = stack::bottom;
  stack::push(&false_value);
  const int32_t no_part[] = {-1};
  actions::form(no_part);
  EXPECT_EQ(text(stack::arguments), "false");
}

// index_argument reads the second argument: true gives 1, false gives 2, none gives 0, and a char
// gives its code point.
TEST(Actions, IndexArgument) {
  setup();
  Cell c;
  struct Case {
    Cell value;
    int32_t index;
  } cases[] = {{true_value, 1}, {false_value, 2}, {none_value, 0}};
  for (const Case& k : cases) {
    stack::top = stack::arguments = stack::bottom;
    stack::push(&none_value);
    stack::push(&k.value);
    EXPECT_EQ(actions::index_argument(), k.index);
  }
  set_char(&c, 'a');
  // Setting top one past arguments keeps the first slot and replaces the second with the char.
  stack::top = stack::arguments + 1;
  stack::push(&c);
  EXPECT_EQ(actions::index_argument(), 'a');
}

// An action the type doesn't implement raises script_expect_arg. A path step on a logic value
// raises script_bad_path_type2 instead.
TEST(Actions, UnsupportedActionRaisesExpectArg) {
  setup();
  Cell t = true_value;
  EXPECT_EQ(raised([&] { actions::call_length_q(&t); }), code(ErrorCode::script_expect_arg));
  Cell dt;
  set_datatype(&dt, TypeId::datatype);
  Cell spec = none_value;
  EXPECT_EQ(raised([&] { actions::call_make(&dt, &spec); }), code(ErrorCode::script_expect_arg));
  Cell elem;
  set_integer(&elem, 1);
  EXPECT_EQ(raised([&] { actions::call_eval_path(&t, &elem, nullptr, PathStep{}); }),
            code(ErrorCode::script_bad_path_type2));
}

// On two integers, fast_math moves to float only when the 32-bit result overflows: max + 1, min -
// 1 and 65536 × 65536. In-range sums and the bitwise ops stay integer, for example 6 xor 3 = 5.
TEST(Actions, FastMathWidensOverflowToFloat) {
  struct Case {
    int32_t a, b;
    MathOp op;
    TypeId type;
    double expected;
  } cases[] = {
      {2147483647, 1, MathOp::add, TypeId::float_, 2147483648.0},
      {-2147483647 - 1, 1, MathOp::subtract, TypeId::float_, -2147483649.0},
      {65536, 65536, MathOp::multiply, TypeId::float_, 4294967296.0},
      {6, 3, MathOp::and_, TypeId::integer, 2},
      {6, 3, MathOp::xor_, TypeId::integer, 5},
      {-5, 2, MathOp::add, TypeId::integer, -3},
  };
  for (const Case& c : cases) {
    Cell a, b, out;
    set_integer(&a, c.a);
    set_integer(&b, c.b);
    // Each case here must take the fast path.
    ASSERT_TRUE(actions::fast_math(c.op, &a, &b, &out));
    EXPECT_EQ(out.type(), c.type);
    EXPECT_EQ(c.type == TypeId::float_ ? out.real() : out.integer(), c.expected);
  }
}

// A float with a float or an integer: every pair the fast forms take gives
// what the actions give, to the bit (and the type), and they take all of
// them but a zero divisor and == between a float and an integer.
TEST(Actions, FastFloatFormsAgreeWithTheActions) {
  setup();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Cell values[20];
  const double floats[] = {1.5, -2.0, 0.1 + 0.2, 0.3, 0.0, -0.0, kInf, -kInf, std::nan(""),
                           1e308, 9007199254740992.0, 2147483648.0, 2147483647.0, 3.0};
  const int32_t integers[] = {0, 3, -7, 2147483647, -2147483647 - 1, 1};
  int n = 0;
  for (double d : floats) set_float(&values[n++], d);
  for (int32_t i : integers) set_integer(&values[n++], i);
  using Entry = void (*)(actions::Refinements);
  const struct {
    MathOp op;
    Entry entry;
  } maths[] = {{MathOp::add, actions::add},
               {MathOp::subtract, actions::subtract},
               {MathOp::multiply, actions::multiply},
               {MathOp::divide, actions::divide}};
  const CompareOp compares[] = {CompareOp::equal,   CompareOp::not_equal,
                                CompareOp::strict_equal, CompareOp::lesser,
                                CompareOp::lesser_or_equal, CompareOp::greater,
                                CompareOp::greater_or_equal};
  for (const Cell& a : std::span(values, n)) {
    for (const Cell& b : std::span(values, n)) {
      const bool mixed = !a.is(TypeId::float_) || !b.is(TypeId::float_);
      // Pairs of two integers are skipped. mixed means one side is an integer.
      if (!a.is(TypeId::float_) && !b.is(TypeId::float_)) continue;
      const double divisor = b.is(TypeId::float_) ? b.real() : b.integer();
      for (const auto& m : maths) {
        Cell out;
        const bool taken = actions::fast_math(m.op, &a, &b, &out);
        // Divide is declined only for a zero divisor. That includes -0.0, since -0.0 != 0.0 is
        // false, and integer 0.
        EXPECT_EQ(taken, m.op != MathOp::divide || divisor != 0.0);
        if (!taken) continue;
        stack::top = stack::arguments = stack::bottom;
        stack::push(&a);
        stack::push(&b);
        // The action runs with no refinements and leaves its result in the arguments slot. Type
        // and bit pattern must match fast_math's, so NaN and signed zeros are compared exactly
        // through float_::bits.
        m.entry(nullptr);
        EXPECT_EQ(out.type(), stack::arguments->type());
        EXPECT_EQ(float_::bits(out.real()), float_::bits(stack::arguments->real()))
            << molded(a) << " " << static_cast<int>(m.op) << " " << molded(b);
      }
      for (CompareOp op : compares) {
        bool truth;
        const bool taken = actions::fast_compare(op, &a, &b, &truth);
        // fast_compare declines only strict_equal on a mixed pair. Every other operator must give
        // the same truth as compare.
        EXPECT_EQ(taken, op != CompareOp::strict_equal || !mixed);
        if (!taken) continue;
        Cell x = a, y = b;
        EXPECT_EQ(truth, actions::compare(&x, &y, op))
            << molded(a) << " " << static_cast<int>(op) << " " << molded(b);
      }
    }
  }
  // Other operators and types are the actions' own.
  Cell f, p, out;
  bool truth;
  set_float(&f, 1.5);
  set_float(&p, 0.5, TypeId::percent);
  EXPECT_FALSE(actions::fast_math(MathOp::remainder, &f, &f, &out));
  EXPECT_FALSE(actions::fast_math(MathOp::and_, &f, &f, &out));
  EXPECT_FALSE(actions::fast_math(MathOp::add, &f, &p, &out));
  EXPECT_FALSE(actions::fast_math(MathOp::add, &p, &f, &out));
  EXPECT_FALSE(actions::fast_compare(CompareOp::lesser, &p, &f, &truth));
  EXPECT_FALSE(actions::fast_compare(CompareOp::same, &f, &f, &truth));
}

// Two integers go through the fast compare. Other pairs go through the type's compare, which adds
// one value to the stack and leaves no call frame. Ordering true against an integer raises
// script_invalid_compare, while equal and not_equal give false and true.
TEST(Actions, CompareOperatorsFastAndGeneric) {
  setup();
  Cell one, two, word = word::load("lesser?");
  set_integer(&one, 1);
  set_integer(&two, 2);
  EXPECT_TRUE(actions::compare_op(CompareOp::lesser, &word, &one, &two)->logic());
  EXPECT_TRUE(actions::compare_op_test(CompareOp::equal, &word, &one, &two, true));
  EXPECT_FALSE(actions::compare_op_int_test(CompareOp::equal, &word, &one, 1, true));
  // A pair that is not two integers goes through the type's compare.
  Cell t = true_value;
  const uint32_t before = stack::size();
  EXPECT_TRUE(actions::compare_op(CompareOp::equal, &word, &t, &t)->logic());
  EXPECT_EQ(stack::size(), before + 1);
  EXPECT_EQ(stack::frame_count(), 0u);
  EXPECT_EQ(raised([&] { actions::compare_op(CompareOp::lesser, &word, &t, &one); }),
            code(ErrorCode::script_invalid_compare));
  EXPECT_FALSE(actions::compare(&t, &one, CompareOp::equal));
  EXPECT_TRUE(actions::compare(&t, &one, CompareOp::not_equal));
}

// blk is [10 20 30] with head 1, so pick index 1 gives 20 and index 2 gives 30. Indexes 0, 3 and
// -1 fall outside and give none.
TEST(Actions, BlockFastPaths) {
  setup();
  Node n = memory::alloc_cells(3);
  for (int i = 1; i <= 3; i++) set_integer(append_slot(n), i * 10);
  Cell blk;
  set_series(&blk, TypeId::block, n, 1);
  Cell w = word::load("pick");
  struct Pick {
    int32_t index;
    int32_t expected;  // -1: none
  } picks[] = {{0, -1}, {1, 20}, {2, 30}, {3, -1}, {-1, -1}};
  for (const Pick& p : picks) {
    Cell* r = actions::pick_fast(&blk, p.index, &w);
    if (p.expected < 0)
      EXPECT_TRUE(r->is(TypeId::none)) << p.index;
    else
      EXPECT_EQ(r->integer(), p.expected);
  }
  // With head 5 past a 3-element tail, tail? is true and length? is 0. tail gives head 3, and
  // index? reports 6, the head plus one, unclamped.
  blk.set_head(5);  // beyond the tail
  EXPECT_TRUE(actions::series_query_fast(&blk, actions::SeriesQuery::tail_q, &w)->logic());
  EXPECT_EQ(actions::series_query_fast(&blk, actions::SeriesQuery::length_q, &w)->integer(), 0);
  EXPECT_EQ(actions::series_query_fast(&blk, actions::SeriesQuery::tail, &w)->head(), 3);
  EXPECT_EQ(actions::series_query_fast(&blk, actions::SeriesQuery::index_q, &w)->integer(), 6);
}

TEST(CycleGuard, DepthLimitMarkersAndDrop) {
  setup();
  cycle_guard::reset();
  // The guard holds kCapacity - 1 entries, 999 here.
  for (uint32_t i = 1; i < cycle_guard::kCapacity; i++) cycle_guard::push(i);
  EXPECT_EQ(cycle_guard::depth(), 999u);
  // One more push raises internal_too_deep and empties the guard.
  EXPECT_EQ(raised([] { cycle_guard::push(5000); }), code(ErrorCode::internal_too_deep));
  EXPECT_EQ(cycle_guard::depth(), 0u);  // emptied for the next walk

  cycle_guard::push(7);
  cycle_guard::drop(5);  // clamped at the base
  EXPECT_EQ(cycle_guard::depth(), 0u);
  // pop on an empty guard leaves depth at 0.
  cycle_guard::pop();
  EXPECT_EQ(cycle_guard::depth(), 0u);

  Node n = memory::alloc_cells(1);
  Cell blk, paren, buf;
  set_series(&blk, TypeId::block, n);
  set_series(&paren, TypeId::paren, n);
  string::rs_make_at(&buf, 8);
  int32_t limit = 100;
  // Outside any scope the block isn't on the guard, so nothing is emitted and limit stays 100.
  EXPECT_FALSE(string::emit_repeated(&blk, &buf, limit, cycle_guard::Output::mold));
  {
    // While the scope holds the block's identity, the block and a paren on the same node both
    // count as repeated. Mold writes "[...]" or "(...)" and form writes "...", and limit drops by
    // each text's length, 5 + 5 + 3 = 13.
    cycle_guard::Scope scope(cycle_guard::identity(&blk));
    EXPECT_TRUE(string::emit_repeated(&blk, &buf, limit, cycle_guard::Output::mold));
    EXPECT_TRUE(string::emit_repeated(&paren, &buf, limit, cycle_guard::Output::mold));
    EXPECT_TRUE(string::emit_repeated(&blk, &buf, limit, cycle_guard::Output::form));
  }
  EXPECT_EQ(text(&buf), "[...](...)...");
  EXPECT_EQ(limit, 100 - 13);
  // Leaving the scope removes the identity, so depth is back to 0.
  EXPECT_EQ(cycle_guard::depth(), 0u);
}

}  // namespace
}  // namespace qel
