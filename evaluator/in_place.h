// Pure expressions computed in place for the natives that evaluate code one
// expression at a time (case, switch, any, all): evaluator/in_place.cpp.
#pragma once

#include <cstdint>

#include "core/cell.h"

namespace qel::interpreter {

// The expression at `pc` of `block` (before `end`) when it is pure (a
// literal, a lit-word or a word holding a plain value, then the fast
// operators on integers) and no trace is installed: its value in `out` and
// the position after it, as the walker would give them; -1 when it is not
// (nothing done: the native evaluates it the general way).
int32_t pure_expression(const Cell& block, int32_t pc, int32_t end, Cell* out);
// A block whose whole content is one such expression: true, its value in
// `out`; false otherwise (nothing done).
bool pure_block_value(const Cell& block, Cell* out);

}  // namespace qel::interpreter
