// Pure expressions computed in place for the natives that evaluate code of
// their own, one expression at a time (case's conditions, the branch blocks
// of case and switch, the expressions of any and all): a literal, a
// lit-word or a plain word, with the fast integer operators after it, is
// read as the walker would evaluate it, without the nesting count, the
// position cell or the safe point, which only an error, a trace or a
// collection would see. Such an expression runs nothing and cannot fail;
// anything else is declined before anything is done, and the native
// evaluates it the general way.
#include "evaluator/in_place.h"

#include "evaluator/interpreter_internal.h"

namespace qel::interpreter {

namespace {

// The first operand: pure_operand's (a paren of one pure expression
// included), or a lit-word, which gives its word.
[[gnu::always_inline]] inline bool first_operand(const Cell* c, Cell* out) {
  if (c->is(TypeId::lit_word)) {
    *out = *c;
    out->header = static_cast<uint32_t>(TypeId::word);
    return true;
  }
  return pure_operand(c, out, true);
}

}  // namespace

int32_t pure_expression(const Cell& block, int32_t pc, int32_t end, Cell* out) {
  if (!fast_paths || !pure_room() || !same_side(block)) return -1;
  const Span s = span_of(block);
  const int32_t lim = end < s.lim ? end : s.lim;
  if (pc < 0 || pc >= lim || !first_operand(s.cells + pc, out)) return -1;
  const int32_t e = pure_chain(s.cells, pc + 1, lim, out, true);
  return e < 0 ? -1 : e;
}

bool pure_block_value(const Cell& block, Cell* out) {
  const Span s = span_of(block);
  return pure_expression(block, s.head, s.lim, out) == s.lim;
}

}  // namespace qel::interpreter
