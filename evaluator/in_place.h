// Pure expressions computed in place for the natives that evaluate code one
// expression at a time (case, switch, any, all) and while's condition:
// evaluator/in_place.cpp.
#pragma once

#include <cstdint>

#include "core/cell.h"
#include "memory/series.h"

namespace qel::interpreter {

// The expression at `pc` of `block` (before `end`) when it is pure (a
// literal, a lit-word or a word holding a plain value, then the fast
// operators on integers) and no trace is installed: its value in `out` and
// the position after it, as the walker would give them; -1 when it is not
// (nothing done: the native evaluates it the general way). A block one of
// whose expressions was not pure is marked `series_flag::impure` unless it
// starts with a set-word, as its evaluation would mark it (a hint: the
// caller need not try it again).
int32_t pure_expression(const Cell& block, int32_t pc, int32_t end, Cell* out);
inline bool known_impure(const Cell& block) {
  return (memory::series(block.node())->flags & series_flag::impure) != 0;
}
// The same for a block given to pure_block_value, which also declines a
// block starting with a set-word (whose evaluation reads it in place).
inline bool worth_trying(const Cell& block) {
  SeriesBuffer* s = memory::series(block.node());
  const int32_t head = block.head() < 0 ? 0 : block.head();
  return !(s->flags & series_flag::impure) && uint32_t(head) < ((s->tail - s->offset) >> 4) &&
         !s->cells()[head].is(TypeId::set_word);
}
// A block whose whole content is one such expression: true, its value in
// `out`; false otherwise (nothing done).
bool pure_block_value(const Cell& block, Cell* out);
// A condition block (while's) whose whole content is one expression that
// predicate_at reads in place (a pure expression, a predicate's call, `not`,
// `any` or `all` of such), when no trace is installed: true, its value in
// `out`; false otherwise (nothing done; the block is not marked, but its
// site is kept among the declined conditions). It runs nothing and cannot
// fail. condition_may_read tells, once for a loop, whether the block is
// worth trying: it is on the side of the code being run (a library block
// from user code or the reverse is not) and did not decline before.
bool condition_may_read(const Cell& block);
bool condition_value(const Cell& block, Cell* out);

// (conditionals.cpp, conditionals_predicates.cpp) case's conditions read
// in place as if's are (predicate_at), when clauses_may_read says so for
// the block `code` (asked again after anything was evaluated): the one at
// pc (before lim; `cells` the block's) gives its value in `out` and the
// position after it; -1 when it does not read (nothing has run: the native
// evaluates it), its site then kept among the declined conditions, which
// go the general way at once next time (a hint only).
bool clauses_may_read(const Cell& code);
int32_t clause_condition(const Cell& code, const Cell* cells, int32_t pc, int32_t lim, Cell* out);
// switch's match in `cases` from `from` on: the position of the first case
// equal to `value` and of its type, as `=` finds them, or -1.
int32_t switch_match(const Cell& cases, int32_t from, const Cell& value);
// A branch block of case or switch taken as if's and either's are: one pure
// expression gives its value in `out` (value); `return` and one signals the
// return (returned); anything else is left to the caller's evaluation of
// the block (general, nothing done).
enum class BranchTaken : uint8_t { general, value, returned };
BranchTaken branch_in_place(const Cell& block, Cell* out);

}  // namespace qel::interpreter
