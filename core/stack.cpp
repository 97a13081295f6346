// The argument stack and the call stack (core/stack.h): the globals, the
// frames that carry no function context, the pops, the flags and overflow.
#include "core/stack.h"

#include "core/cycle_guard.h"
#include "core/errors.h"

namespace qel::stack {

// All null here; the evaluator's start-up points them into the two arrays before any push or pop.
Cell* bottom = nullptr;
Cell* arguments = nullptr;
Cell* top = nullptr;
Cell* limit = nullptr;

Frame* frame_bottom = nullptr;
Frame* frame_top = nullptr;
Frame* frame_limit = nullptr;
Frame* throw_position = nullptr;
Frame* user_floor = nullptr;

uint32_t body_symbol = 0;
uint32_t anon_symbol = 0;

namespace {

// Cells freed for the error machinery when a stack overflows.
constexpr int32_t kOverflowSlack = 5;

// The inspection before the evaluator installs its own: no calls to show.
Cell no_call() {
  Cell none;
  set_none(&none);
  return none;
}
void no_trace(int32_t, Node, const Frame*) {}
int32_t no_form(int32_t, const Frame*, Cell*, int32_t limit) { return limit; }

// The placeholder routines; install_inspection replaces all three together, and
// inspection_installed compares against them.
Inspection inspection = {no_call, no_trace, no_form};

}  // namespace

// The call stack is full, yet argument cells are freed: top drops five slots, or to bottom when
// fewer are in use (top at bottom+3 goes to bottom). The guard is emptied because the error
// abandons every walk recorded on it; frame_top stays where it is.
void frame_overflow() {
  top = (top - bottom >= kOverflowSlack) ? top - kOverflowSlack : bottom;
  cycle_guard::reset();
  fire(ErrorCode::internal_stack_overflow);
}

// push_slot has already advanced top to limit, so top = limit becomes limit-5: the failed slot and
// four more.
void overflow() {
  top -= kOverflowSlack;  // from the advanced top: the failed slot and four more
  if (top < bottom) top = bottom;
  cycle_guard::reset();
  fire(ErrorCode::internal_stack_overflow);
}

uintptr_t machine_floor = 0;

// Unlike the two above, it frees no argument cells and leaves the cycle guard as it is.
void machine_overflow() { fire(ErrorCode::internal_stack_overflow); }

// An error! the callee left newest is moved into slot 0, so it survives the shrink; otherwise slot
// 0 keeps its own value.
void revert() {
  if (top > arguments && top[-1].is(TypeId::error)) *arguments = top[-1];
  top = arguments + 1;
}

// --- frames

void mark_native(const Cell* word) { push_word_frame(word, FrameKind::native); }
void mark_try(const Cell* word) { push_word_frame(word, FrameKind::try_); }
void mark_try_all(const Cell* word) { push_word_frame(word, FrameKind::try_all); }
void mark_catch(const Cell* word) { push_word_frame(word, FrameKind::catch_); }
void mark_loop(const Cell* word) { push_word_frame(word, FrameKind::loop); }
// The interpreted flag lets eval_q find these frames; none of the mark_ functions sets the
// function-body flag.
void mark_interp_func(const Cell* word) {
  push_word_frame(word, FrameKind::context, false, true);
}
void mark_interp_native(const Cell* word) {
  push_word_frame(word, FrameKind::native, false, true);
}
void mark_eval(const Cell* word) { push_word_frame(word, FrameKind::eval, false, true); }
void mark_symbol(uint32_t symbol, FrameKind kind, bool interpreted) {
  push_frame(symbol, 0, kind, false, interpreted);
}

// arguments is read before pop_frame moves it to the caller's base. Setting top just past the
// callee's slot 0 leaves the result as the caller's newest value.
void unwind() {
  Cell* callee = arguments;
  pop_frame();
  top = callee + 1;
}

void unwind_last() {
  Cell* callee = arguments;
  pop_frame();
  top = callee + 1;
  // copy_cell takes the source first, so the callee's slot 0 is copied into the caller's slot 0,
  // which arguments now names.
  copy_cell(callee, arguments);
}

void unwind_set() {
  // Setting top to the caller's base drops the callee's result as well.
  pop_frame();
  top = arguments;
}

void set_in_func(bool on) {
  if (Frame* f = get_ctop()) f->function_body = on;
}

void set_interpreted() {
  if (Frame* f = get_ctop()) f->interpreted = true;
}

// Fewer than two frames, or a flag that is already set, gives null. release_func_flag ignores
// null, so a caller can pair the two calls without checking.
Frame* claim_func_flag() {
  if (frame_top - frame_bottom < 2) return nullptr;
  Frame* f = frame_top - 2;
  if (f->function_body) return nullptr;
  f->function_body = true;
  return f;
}

void release_func_flag(Frame* f) {
  if (f) f->function_body = false;
}

// Clamped to the call stack's range; only frame_top moves, not arguments.
void set_ctop(Frame* position) {
  if (position < frame_bottom) position = frame_bottom;
  if (position > frame_limit) position = frame_limit;
  frame_top = position;
}

// The walk starts one frame below `from`, so a null `from` starts at the top frame; the first
// interpreted frame gives true.
bool eval_q(const Frame* from, bool only_this) {
  const Frame* f = (from ? from : frame_top) - 1;
  for (; f >= frame_bottom; f--) {
    if (f->interpreted) return true;
    if (only_this) return false;
  }
  return false;
}

// --- inspection

void install_inspection(const Inspection& routines) { inspection = routines; }

// A null routine or a placeholder in any of the three slots counts as not installed.
bool inspection_installed() {
  return inspection.get_call && inspection.get_call != no_call && inspection.trace_calls &&
         inspection.trace_calls != no_trace && inspection.form_calls && inspection.form_calls != no_form;
}

Cell get_call() { return inspection.get_call(); }

void trace_calls(int32_t depth, Node block, const Frame* end) {
  inspection.trace_calls(depth, block, end);
}

int32_t form_calls(int32_t depth, const Frame* end, Cell* buffer, int32_t limit) {
  return inspection.form_calls(depth, end, buffer, limit);
}

}  // namespace qel::stack
