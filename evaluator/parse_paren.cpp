// The evaluator's side of a parse rule's paren kept prepared as a PureBody
// (parse/compiled.cpp keeps it with the rule's step and says when it may
// run): preparing it, checking that what it was prepared under still holds,
// and running it as an evaluation of the paren would.
#include "evaluator/interpreter_internal.h"

namespace qel::interpreter {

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
  return fast_paths && same_side(body.block) && !pure_body_changed(body);
}

int32_t run_paren_body(PureBody& body, Cell* out) {
  // (Where the general evaluation would find no room for the paren's
  // evaluation, it is left to it.)
  if (!pure_room() || stack::frame_top >= stack::frame_limit) return body.exprs[0].pc;
  run_epoch++;
  return run_pure_body(body, out);
}

}  // namespace qel::interpreter
