// Qel-level non-local exits: the frame walks of error, break, continue,
// return, exit and throw, the pending-exit signal, and the stack state that
// catching constructs restore.
#include "evaluator/unwind.h"
#include "evaluator/call_stack.h"
#include "evaluator/interpreter.h"
#include "evaluator/raise.h"

#include <new>

#include "memory/collector.h"
#include "runtime/fatal.h"
#include "runtime/output.h"
#include "values/context.h"
#include "core/errors.h"
#include "datatypes/error.h"
#include "datatypes/logic.h"

namespace qel {

namespace exits {

uint32_t pending = 0;
stack::Frame* target = nullptr;
Cell thrown_name{static_cast<uint32_t>(TypeId::unset), 0, 0, 0};
bool uncaught_errors_end_process = false;

namespace {
bool registered = false;
void mark_roots() { collector::mark_cell(&thrown_name); }
}  // namespace

void init() {
  pending = 0;
  target = nullptr;
  set_unset(&thrown_name);
  uncaught_errors_end_process = true;
  raise::prepare_no_memory();
  raise::watch_refusals();
  if (!registered) {
    collector::add_mark_callback(mark_roots);
    registered = true;
  }
}

void raise() {
  uint32_t lvl = pending;
  pending = 0;
  unwind::throw_level(lvl);
}

void pop_frames_to(stack::Frame* to) {
  if (to < stack::frame_bottom) to = stack::frame_bottom;
  for (stack::Frame* f = stack::frame_top - 1; f >= to; --f)
    if (f->function_context) call_stack::restore_context(f);
  if (to < stack::frame_top) stack::frame_top = to;
}

namespace {

// True when a try or try/all frame lies anywhere on the call stack.
bool error_caught() {
  for (const stack::Frame* f = stack::frame_top - 1; f >= stack::frame_bottom; --f)
    if (f->kind == stack::FrameKind::try_ || f->kind == stack::FrameKind::try_all) return true;
  return false;
}

// The error that ends the process: its report, then status -2. Should
// making the report raise an error in turn (memory refused while the report
// of a no-memory error is made), the first line is written as it is.
[[noreturn]] void uncaught(Cell* error) {
  static bool reporting = false;
  if (!reporting) {
    reporting = true;
    std::string text;
    try {
      text = raise::report(error);
    } catch (const std::bad_alloc&) {
      text = "*** Internal Error: not enough memory";
    }
    output::write_utf8(text);
  } else {
    output::write_utf8("*** Internal Error: not enough memory");
  }
  output::write_line_end();
  output::flush();
  runtime::quit_return(-2);
}

}  // namespace

void record_error_position(Cell* error) {
  raise::set_stack_position(error, static_cast<int32_t>(stack::frame_count()));
}

void throw_error(Cell* error) {
  if (stack::frame_top > stack::frame_bottom) {
    Cell where = call_stack::get_where(
        error::code_of(error) == static_cast<int32_t>(ErrorCode::internal_stack_overflow));
    raise::set_where(error, &where);
    record_error_position(error);
  }
  if (uncaught_errors_end_process && !error_caught()) uncaught(error);
  unwind::thrown_value = *error;
  pending = 0;
  unwind::throw_level(level::error);
}

void throw_break(bool has_value, bool continue_) {
  const ErrorCode err = continue_ ? ErrorCode::throw_continue : ErrorCode::throw_break;
  stack::Frame* f = stack::frame_top - 1;
  for (; f >= stack::frame_bottom; --f) {
    if (f->kind == stack::FrameKind::try_all) fire(err);
    if (f->kind == stack::FrameKind::loop) break;
  }
  if (f < stack::frame_bottom) fire(err);
  if (has_value && !continue_)
    unwind::thrown_value = *stack::arguments;
  else
    set_unset(&unwind::thrown_value);
  target = f;
  pending = continue_ ? level::continue_ : level::break_;
}

void throw_exit(bool has_value, bool start_at_top) {
  stack::Frame* f = stack::frame_top - 1;
  if (!start_at_top && f >= stack::frame_bottom) --f;
  for (; f >= stack::frame_bottom; --f) {
    if (f->kind == stack::FrameKind::try_all) fire(ErrorCode::throw_return);
    if (f->function_body) break;
  }
  if (f < stack::frame_bottom) fire(ErrorCode::throw_return);
  if (has_value)
    unwind::thrown_value = *stack::arguments;
  else
    set_unset(&unwind::thrown_value);
  target = f;
  pending = has_value ? level::return_ : level::exit_;
}

void throw_(uint32_t code) {
  // The value and the name, as the throwing frame holds them.
  Cell value = *stack::arguments;
  Cell name = (stack::top > stack::arguments + 1) ? stack::arguments[1] : unset_value;
  if (!stack::throw_position) stack::throw_position = stack::frame_top;
  stack::Frame* f = stack::frame_top - 1;
  for (; f >= stack::frame_bottom; --f) {
    if (f->kind == stack::FrameKind::try_all) break;
    if (f->kind == stack::FrameKind::catch_) {
      stack::throw_position = nullptr;
      interpreter::throw_near = interpreter::position;
      unwind::thrown_value = value;
      thrown_name = name;
      target = f;
      pending = 0;
      unwind::throw_level(code);
    }
  }
  fire(ErrorCode::throw_throw, &value);
}

}  // namespace exits
}  // namespace qel
