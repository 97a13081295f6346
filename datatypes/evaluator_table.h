// The evaluator routines the datatypes run Qel code through: make object!
// evaluates its spec, owners call their change handlers, ports their actor
// functions, a function spec names a type by a word start-up set, and an
// error! notes the code near the failure. The evaluator sits above the
// datatypes, so these types reach it through this table, which start-up's
// set_hooks fills (interpreter::evaluator_routines); each entry does what
// the interpreter routine named beside it says (evaluator/interpreter.h).
#pragma once

#include <cstdint>

#include "core/cell.h"

namespace qel {

struct EvaluatorTable {
  // Evaluates a block for its effects (interpreter::eval, not chained).
  void (*eval)(const Cell* block);
  // Calls an object's change handler (deep: its deep-change handler) with
  // argument values, as interpreter::call_function does; the result is
  // pushed and returned.
  Cell* (*call_handler)(const Cell* fn, const Cell* const* args, int32_t count, const Cell* name,
                        bool deep);
  // Calls a port's actor function with the values of its frame, in spec
  // order: those past `count` are none (a refinement false). A value of a
  // type the spec does not allow raises expect-arg naming `name`. Pushes the
  // result and returns it.
  Cell* (*call_actor)(const Cell* fn, const Cell* name, const Cell* values, int32_t count);
  // interpreter::start_type_word: false until the evaluator has started.
  bool (*start_type_word)(const Cell& word);
  // The position cell (interpreter::position) and the frame word <body>
  // (interpreter::body_word): empty cells until the evaluator has started.
  const Cell* position;
  const Cell* body_word;
};

// Filled by start-up's set_hooks, before anything else runs.
extern EvaluatorTable evaluator;

}  // namespace qel
