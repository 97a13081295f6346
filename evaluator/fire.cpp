// The raiser behind `fire` (core/errors.h): it makes the error! of a catalog
// code (datatypes/error.h) and hands it to the evaluator's unwinder, which
// records where it happened and throws it to the nearest `try`.
#include "evaluator/raise.h"

#include <exception>
#include <new>
#include <optional>

#include "core/stack.h"
#include "evaluator/unwind.h"
#include "datatypes/error.h"
#include "evaluator/interpreter.h"
#include "evaluator/trace.h"
#include "memory/collector.h"
#include "memory/root.h"
#include "memory/series.h"
#include "values/symbol.h"

namespace qel {

namespace {
// The no-memory error made at start-up (its root-block index), raised when
// making a new one is refused in turn; and whether a no-memory error is
// being made now.
constexpr uint32_t kNoReadyError = UINT32_MAX;
uint32_t ready_no_memory = kNoReadyError;
bool making_no_memory = false;

struct MakingNoMemory {
  MakingNoMemory() { making_no_memory = true; }
  ~MakingNoMemory() { making_no_memory = false; }
};

// The position cell when operator new was last refused: the expression
// that was being evaluated, which the no-memory error `try` makes of the
// std::bad_alloc takes as its near (the position cell itself is back at the
// outer expressions once the exception has left the blocks). Unset once
// used; marked, as the block may be all that holds it.
Cell refused_position{static_cast<uint32_t>(TypeId::unset), 0, 0, 0};
bool refusals_watched = false;
// Set on the thread that evaluates (only its refusals are noted).
thread_local bool evaluating_thread = false;

void mark_refused_position() { collector::mark_cell(&refused_position); }

// operator new's handler: notes the position, then refuses as without one.
void note_refusal() {
  if (evaluating_thread) refused_position = interpreter::position;
  throw std::bad_alloc();
}

// True inside a handler of an error's exit (the last error thrown is then
// the one being handled; once it is handled, it stays the last thrown).
bool handling_error() {
  std::exception_ptr handled = std::current_exception();
  if (!handled) return false;
  try {
    std::rethrow_exception(handled);
  } catch (const NonLocalExit& e) {
    return e.level == level::error;
  } catch (...) {
  }
  return false;
}

// Raises the ready-made no-memory error, its place fields made anew (the
// bare code while start-up has not made it). While that same error is the
// one in flight (refused again as a `try` that caught it takes its call
// stack), it goes on as it is: its fields are shared, and the place of the
// first refusal is the one to report. (Refused again after a `try` has
// handled it, it is a new error at a new place.)
[[noreturn]] void fire_ready_no_memory() {
  if (ready_no_memory == kNoReadyError) errors::throw_code(ErrorCode::internal_no_memory);
  memory::release_last_reserve();
  Cell e = *root::cell_at(ready_no_memory);
  if (unwind::thrown_value.is(TypeId::error) && unwind::thrown_value.data1 == e.data1 && handling_error())
    exits::throw_error(&e);
  set_none(error::field(&e, error::kWhere));
  set_none(error::field(&e, error::kStack));
  Cell near = interpreter::position;
  near.clear_flag(cell_flag::new_line);
  *error::field(&e, error::kNear) = near;
  exits::throw_error(&e);
}
}  // namespace

namespace raise {

void set_where(Cell* err, const Cell* word) { error::store_where(err, word); }

void set_stack_position(Cell* err, int32_t position) { error::store_stack_position(err, position); }

std::string report(const Cell* err) { return error::form_report(err); }

void prepare_no_memory() {
  if (ready_no_memory != kNoReadyError || !stack::bottom || !symbol::ready() || !error::available()) return;
  Cell* const top = stack::top;
  Cell e = *error::create(ErrorCode::internal_no_memory);
  stack::top = top;
  set_none(error::field(&e, error::kNear));
  ready_no_memory = root::append(e);
}

uint32_t ready_no_memory_index() { return ready_no_memory; }
void set_ready_no_memory_index(uint32_t index) { ready_no_memory = index; }

void watch_refusals() {
  set_unset(&refused_position);
  evaluating_thread = true;
  if (refusals_watched) return;
  refusals_watched = true;
  collector::add_mark_callback(mark_refused_position);
  std::set_new_handler(note_refusal);
}

void raise_refused() {
  // The position cell is put back once the error has left (the catching
  // site goes on from the position it had).
  struct Keep {
    Cell saved = interpreter::position;
    ~Keep() { interpreter::position = saved; }
  } keep;
  if (!refused_position.is(TypeId::unset)) interpreter::position = refused_position;
  set_unset(&refused_position);
  fire(ErrorCode::internal_no_memory);
}

void raise(ErrorCode code, const Cell* arg1, const Cell* arg2, const Cell* arg3) {
  // Below the value model (memory set-up, its tests) there is no error! to
  // make: the exit carries the bare code.
  if (!stack::bottom || !symbol::ready() || !error::available()) errors::throw_code(code);
  // Memory refused while a no-memory error was being made: the one made at
  // start-up is raised instead of failing again without end.
  const bool no_memory = code == ErrorCode::internal_no_memory;
  if (no_memory && making_no_memory) fire_ready_no_memory();
  std::optional<MakingNoMemory> making;
  if (no_memory) making.emplace();
  // The error stays on the argument stack (a collector root) while a trace
  // callback may run; the stack is then left as the raiser had it, and the
  // unwinder keeps the error in unwind::thrown_value.
  Cell* const top = stack::top;
  Cell* err = error::create(code, arg1, arg2, arg3);
  if (interpreter::tracing_q) interpreter::fire_error(err);
  Cell e = *err;
  stack::top = top;
  exits::throw_error(&e);
}

}  // namespace raise

}  // namespace qel
