// The evaluator's side of a parse rule's paren kept prepared as a PureBody
// (parse/compiled.cpp keeps it with the rule's step and says when it may
// run): preparing it, checking that what it was prepared under still holds,
// and running it as an evaluation of the paren would.
#include "evaluator/interpreter_internal.h"

namespace qel::interpreter {

namespace {

// An operator word's kind as PureBody::op_kinds notes a conditional's (as
// pure.cpp notes it).
constexpr uint8_t kConditionalWord = 0x80;

}  // namespace

bool prepare_paren_body(const Cell& paren, PureBody* body, bool* global) {
  if (!prepare_pure_body(paren, nullptr, body)) return false;
  // (A body that calls functions keeps what their calls kept: left to the
  // general evaluation.)
  if (body->call_count) return false;
  // The value cells its steps read and write are global words' when every
  // word of the paren is a global one (and no paren inside holds others):
  // they stay where they are while the global values do not move.
  const Span p = span_of(paren);
  bool g = true;
  for (int32_t i = p.head; i < p.lim && g; i++) {
    const Cell& c = p.cells[i];
    if (is_any_word(c.type()))
      g = c.context() == context::global;
    else if (is_any_block(c.type()))
      g = false;
  }
  *global = g;
  return true;
}

bool paren_body_holds(const PureBody& body) {
  if (!fast_paths || !same_side(body.block)) return false;
  for (int32_t i = 0; i < body.op_word_count; i++) {
    const Cell* v = body.op_words[i];
    const uint8_t k = body.op_kinds[i];
    if (k >= kConditionalWord ? conditional_kind(v) != k - kConditionalWord
                              : !v->is(TypeId::op) || static_cast<uint8_t>(walker_op_of(v)) != k)
      return false;
  }
  const Span b = span_of(body.block);
  for (int32_t i = 0; i < body.expr_count; i++) {
    const PureBody::Expr& e = body.exprs[i];
    if (e.pc >= b.lim ||
        (e.target && (!e.set_at->is(TypeId::set_word) || direct_slot(e.set_at) != e.target)))
      return false;
  }
  return true;
}

int32_t run_paren_body(PureBody& body, Cell* out) {
  // (Where the general evaluation would find no room for the paren's
  // evaluation, it is left to it.)
  if (!pure_room() || stack::frame_top >= stack::frame_limit) return body.exprs[0].pc;
  run_epoch++;
  return run_pure_body(body, out);
}

}  // namespace qel::interpreter
