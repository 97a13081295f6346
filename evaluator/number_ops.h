// The fast operators on values that are not both integers, as the
// operator's call computes them: for the walker's infix_call (evaluate.cpp)
// and the pure expressions and loop steps (pure.cpp). (Kept out of
// interpreter_internal.h: only these two files read the actions' float
// forms.)
#pragma once

#include "evaluator/interpreter_internal.h"
#include "values/actions.h"

namespace qel::interpreter {

// True for an integer! or a float!.
[[gnu::always_inline]] inline bool is_number(const Cell& c) {
  return ((uint64_t{1} << static_cast<uint8_t>(c.type())) &
          (bit(TypeId::integer) | bit(TypeId::float_))) != 0;
}
// A fast operator (not FastOp::none) on two values that are not both
// integers, into `out` (which may be `left`), as the operator's call gives
// it: its float form (actions::fast_math, fast_compare: a float with a
// float or an integer, two characters, two words under the equalities);
// false, nothing done, where those decline and for `%` and `//`.
[[gnu::always_inline]] inline bool number_op(FastOp f, const Cell* left, const Cell* right,
                                             Cell* out) {
  if (is_math(f) || f == FastOp::divide)
    return actions::fast_math(fast_op_def(f).math, left, right, out);
  bool truth;
  if (is_division(f) || !actions::fast_compare(fast_op_def(f).compare, left, right, &truth))
    return false;
  set_logic(out, truth);
  return true;
}
// A fast operator on the values `l` and `r` into `d` (which may be either):
// two integers as integer_op<true> computes them, anything else as
// number_op; false, nothing done, wherever those decline.
[[gnu::always_inline]] inline bool number_step(FastOp f, const Cell* l, const Cell* r, Cell* d) {
  if (l->is(TypeId::integer) && r->is(TypeId::integer))
    return integer_op<true>(f, l->integer(), r->integer(), d);
  return number_op(f, l, r, d);
}

}  // namespace qel::interpreter
