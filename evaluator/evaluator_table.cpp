// The evaluator's routines in the table the datatypes call it through
// (datatypes/evaluator_table.h), and the one that table needs that the
// evaluator has no other use for: a port's call of its actor function.
// Also the natives' entries of the fast operators' tables, found at
// start-up.
#include "evaluator/interpreter_internal.h"

#include <algorithm>

#include "datatypes/evaluator_table.h"
#include "datatypes/function.h"
#include "datatypes/logic.h"
#include "datatypes/word.h"
#include "evaluator/call_stack.h"
#include "memory/series.h"

namespace qel::interpreter {

namespace {

// Raises expect-arg, as a call from code does, when a value given to the
// actor function is not of a type its spec allows: the arguments of a
// refinement are checked when the refinement is given. Slots the action
// does not fill (none, past `count`) are left as they are.
void check_types(const Cell* fn, const Cell* name, const CacheInfo& ci,
                 const Cell* values, int32_t count) {
  bool on = true;
  for (int32_t i = 1; i <= std::min(ci.count, count); i++) {
    const Descriptor d = descriptor(ci, i);
    const Cell& v = values[i - 1];
    if (d.kind == ArgKind::refinement) {
      on = v.is(TypeId::logic) && v.logic();
      continue;
    }
    if (!on || (d.types >> static_cast<uint8_t>(v.type()) & 1)) continue;
    Cell where = *name;
    Cell dt;
    set_datatype(&dt, v.type());
    Cell arg = memory::series(words_of(fn))->cells()[i - 1];
    arg.reset_header(TypeId::word);
    fire(ErrorCode::script_expect_arg, &where, &dt, &arg);
  }
}

// A port actor call (EvaluatorTable::call_actor).
Cell* call_actor(const Cell* fn, const Cell* name, const Cell* values, int32_t count) {
  Cell word = *name;
  word.reset_header(TypeId::word);
  Cell* fn_slot = stack::push(fn);
  Cell* base = stack::top;
  const CacheInfo ci = spec_cache(fn_slot);
  check_types(fn_slot, &word, ci, values, count);
  call_stack::mark_call_word(&word, 0);
  for (int32_t i = 1; i <= ci.count; i++) {
    if (i <= count)
      stack::push(values + i - 1);
    else if (descriptor(ci, i).kind == ArgKind::refinement)
      set_logic(stack::push_slot(), false);
    else
      set_none(stack::push_slot());
  }
  function::init_locals(ci.locals);
  eval_function(fn_slot, &word, CallbackKind::port);
  stack::unwind();
  *fn_slot = *base;
  stack::top = fn_slot + 1;
  return fn_slot;
}

void eval_block(const Cell* block) { eval(block, Chain::no); }

Cell* call_handler(const Cell* fn, const Cell* const* args, int32_t count, const Cell* name,
                   bool deep) {
  return call_function(fn, args, count, name, deep ? CallbackKind::deep : CallbackKind::change);
}

}  // namespace

void note_fast_ops() {
  for (uint32_t f = 1; f < std::size(kFastOpDefs); f++) {
    if (!kFastOpDefs[f].native) continue;
    Cell w = word::load(kFastOpDefs[f].native);
    const Cell* v = peek_value(&w);
    if (!v || !v->is(TypeId::native) || v->data1 >= kFastOpRoutines) continue;
    kFastOps[kFastOpRoutines + v->data1] = kWalkerOps[kFastOpRoutines + v->data1] =
        static_cast<FastOp>(f);
  }
}

EvaluatorTable evaluator_routines() {
  return {.eval = eval_block,
          .call_handler = call_handler,
          .call_actor = call_actor,
          .start_type_word = start_type_word,
          .position = &position,
          .body_word = body_word()};
}

}  // namespace qel::interpreter
