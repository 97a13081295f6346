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

// The expression at pc (the cells `cells`, their end `lim`): its value in
// `out` and the position after it, or -1. (A lit-word gives its word.)
[[gnu::always_inline]] inline int32_t pure_from(const Cell* cells, int32_t pc, int32_t lim, Cell* out) {
  const Cell* c = cells + pc;
  if (c->is(TypeId::lit_word)) {
    *out = *c;
    out->header = static_cast<uint32_t>(TypeId::word);
  } else if (!pure_operand(c, out, true)) {
    return -1;
  }
  // (One chain after either first operand: the natives' loops that inline
  // this stay short.)
  const int32_t e = pure_chain(cells, pc + 1, lim, out, true);
  return e < 0 ? -1 : e;
}

// The types an expression computed in place may start with.
constexpr uint64_t kFirstTypes = kSelfTypes | bit(TypeId::word) | bit(TypeId::lit_word) |
                                 bit(TypeId::paren);

}  // namespace

int32_t pure_expression(const Cell& block, int32_t pc, int32_t end, Cell* out) {
  if (!fast_paths || !pure_room() || !same_side(block)) return -1;
  SeriesBuffer* b = buf(block);
  const int32_t tail = static_cast<int32_t>((b->tail - b->offset) >> 4);
  const int32_t lim = end < tail ? end : tail;
  if (pc < 0 || pc >= lim) return -1;
  const Cell* cells = b->cells();
  const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(cells[pc].type());
  const int32_t e = (tb & kFirstTypes) ? pure_from(cells, pc, lim, out) : -1;
  // (A block with an expression that is not pure is marked, so that the
  // natives try no more of it in place, when it does not start with a
  // set-word: its evaluation marks such a block at once, and reads the
  // leading pure set-words of the others in place.)
  if (e < 0) {
    const int32_t head = block.head() < 0 ? 0 : block.head();
    if (head < tail && !cells[head].is(TypeId::set_word)) b->flags |= series_flag::impure;
  }
  return e;
}

bool pure_block_value(const Cell& block, Cell* out) {
  const Span s = span_of(block);
  return s.head < s.lim && pure_expression(block, s.head, s.lim, out) == s.lim;
}

}  // namespace qel::interpreter
