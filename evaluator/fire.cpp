// The raiser behind `fire` (core/errors.h): it makes the error! of a catalog
// code (datatypes/error.h) and hands it to the evaluator's unwinder, which
// records where it happened and throws it to the nearest `try`.
#include "evaluator/raise.h"

#include "core/stack.h"
#include "core/unwind.h"
#include "datatypes/error.h"
#include "evaluator/trace.h"
#include "values/symbol.h"

namespace qel {

namespace error {

void set_where(Cell* err, const Cell* word) { store_where(err, word); }

void set_stack_position(Cell* err, int32_t position) { store_stack_position(err, position); }

std::string report(const Cell* err) { return form_report(err); }

void raise(ErrorCode code, const Cell* arg1, const Cell* arg2, const Cell* arg3) {
  // Below the value model (memory set-up, its tests) there is no error! to
  // make: the exit carries the bare code.
  if (!stack::bottom || !symbol::ready() || !error::available()) throw_code(code);
  // The error stays on the argument stack (a collector root) while a trace
  // callback may run; the stack is then left as the raiser had it, and the
  // unwinder keeps the error in unwind::thrown_value.
  Cell* const top = stack::top;
  Cell* err = error::create(code, arg1, arg2, arg3);
  if (interpreter::tracing_q) interpreter::fire_error(err);
  Cell e = *err;
  stack::top = top;
  stack::throw_error(&e);
}

}  // namespace error

}  // namespace qel
