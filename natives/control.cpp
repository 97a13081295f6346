// Control natives: conditionals, loops, and the natives that start or stop
// non-local exits (break, continue, exit, return, throw, catch, try).
//
// A loop pushes a loop frame for its duration; each iteration empties the
// frame and evaluates the body, whose value lands in the loop frame's slot 0.
// break and continue arrive either as the pending signal or as an exception
// (from code that raises the signal); `run_body` turns both into an outcome.
#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "datatypes/map.h"
#include "datatypes/series.h"
#include "values/datatype.h"
#include "memory/series.h"
#include "evaluator/in_place.h"
#include "evaluator/interpreter.h"
#include "evaluator/raise.h"
#include "natives/natives.h"
#include "core/stack.h"
#include "evaluator/unwind.h"
#include "values/actions.h"
#include "datatypes/block.h"
#include "values/context.h"
#include "datatypes/error.h"
#include "core/errors.h"
#include "datatypes/logic.h"
#include "values/symbol.h"
#include "datatypes/word.h"
#include "runtime/signals.h"

namespace qel::natives {

namespace {

using interpreter::Chain;
namespace passing = interpreter::passing;

// A word naming the current call (the native's own frame).
Cell call_word() {
  Cell w;
  stack::Frame* f = stack::get_ctop();
  set_word_cell(&w, TypeId::word, f ? f->word_context : 0, f ? f->symbol : stack::anon_symbol,
                -1);
  return w;
}

inline bool present(const int32_t* refinements, int i) {
  return refinements && refinements[i] >= 0;
}

// What one run of a loop's body (or one step of a loop) came to: `ended`
// is a step's own end of the loop (its count, its series or its condition
// done), `broke` a `break` of this loop, `passing` an exit bound for a frame
// further out.
enum class Outcome { done, broke, continued, passing, ended };

// Evaluates a block in the loop frame the mark was taken in; its value (or
// the value break/return gave) is left in the loop frame's slot 0.
[[gnu::always_inline]] inline Outcome run_body(const Cell& body, const exits::Mark& mark) {
  stack::Frame* loop = mark.frame_top - 1;
  stack::top = mark.arguments;
  uint32_t stopped = 0;
  try {
    passing::eval(&body, Chain::no);
  } catch (const NonLocalExit& e) {
    if ((e.level != level::break_ && e.level != level::continue_) || exits::target != loop) throw;
    stopped = e.level;
  }
  if (!stopped) {
    if (!exits::pending) return Outcome::done;
    if ((exits::pending != level::break_ && exits::pending != level::continue_) ||
        exits::target != loop)
      return Outcome::passing;
    stopped = exits::pending;
    exits::pending = 0;
  }
  mark.restore();
  if (stopped == level::break_) {
    *mark.arguments = unwind::thrown_value;
    stack::top = mark.arguments + 1;
    return Outcome::broke;
  }
  set_unset(mark.arguments);
  stack::top = mark.arguments + 1;
  return Outcome::continued;
}

// The body from position pc on, the general way.
Outcome run_body_from(const Cell& body, int32_t pc, const exits::Mark& mark) {
  Cell rest = body;
  rest.set_head(pc);
  return run_body(rest, mark);
}

// A loop body made only of pure expressions runs in its prepared form (see
// interpreter::PureBody) for as long as its values allow; the first time
// they do not, the iteration goes on the general way from that expression
// and the loop keeps the general way from then on. loop, repeat, while,
// until and foreach (one word over a block or a text of bytes) run their
// pure iterations in one go (run_pure_loop), which stops for an interrupt:
// that iteration is evaluated the general way, which takes it.
//
// A prepared body takes some 2.3 KB. It is kept off the machine stack, so
// that a recursion through a loop native (`f: func [n] [while [f n + 1]
// []]`) costs each level little of it: on a small stack the level floor
// must end such a recursion with room to raise the error. Loops nest, so
// their bodies come from a pool taken and given back last in, first out;
// the pool's bodies stay allocated for the loops to come, and a loop nested
// deeper than the pool allocates its own for the call.
constexpr int32_t kPooledBodies = 64;
interpreter::PureBody* pooled_bodies[kPooledBodies];
int32_t pooled_in_use = 0;

struct PureLoop {
  interpreter::PureBody* body = nullptr;
  bool on = false;
  int32_t slot = -1;  // the body's place in the pool (-1: its own allocation)

  PureLoop() = default;
  PureLoop(const PureLoop&) = delete;
  PureLoop& operator=(const PureLoop&) = delete;
  ~PureLoop() {
    if (slot >= 0)
      pooled_in_use = slot;
    else
      delete body;
  }

  // (Called once per loop call; memory refused leaves the loop the general
  // way.)
  void prepare(const Cell& block, const Cell* written = nullptr) {
    if (!body) {
      if (pooled_in_use < kPooledBodies) {
        interpreter::PureBody*& b = pooled_bodies[pooled_in_use];
        if (!b) b = new (std::nothrow) interpreter::PureBody;
        if (b) {
          slot = pooled_in_use++;
          body = b;
        }
      } else {
        body = new (std::nothrow) interpreter::PureBody;
      }
      if (!body) return;
    }
    on = interpreter::prepare_pure_body(block, written, body);
  }
  // Pure iterations as `run` says, their values landing in the loop frame's
  // slot 0: kPureEnded, kPureTest (the condition's value there), or else
  // the iteration run_pure_loop stopped in, done the general way.
  int32_t run_loop(interpreter::PureLoopRun& run, const exits::Mark& mark) {
    stack::top = mark.arguments;
    const int32_t pc = interpreter::run_pure_loop(*body, mark.arguments, run);
    stack::top = mark.arguments + 1;
    return pc;
  }
  Outcome go_on(int32_t pc, const Cell& block, const exits::Mark& mark) {
    if (pc == interpreter::kPureInterrupted) return run_body(block, mark);
    on = false;
    return run_body_from(block, pc, mark);
  }
  // loop and repeat (`counter`: its counter cell): the iterations left in
  // `remaining`, those done taken off; Outcome::ended when they ran out.
  // (Out of line, to keep the code of the general iterations short.)
  [[gnu::noinline]] Outcome run_counted(const Cell& block, int32_t& remaining, Cell* counter,
                                        const exits::Mark& mark) {
    interpreter::PureLoopRun run;
    run.remaining = remaining;
    run.counter = counter;
    const int32_t pc = run_loop(run, mark);
    remaining = run.remaining;
    if (pc == interpreter::kPureEnded) return Outcome::ended;
    return go_on(pc, block, mark);
  }
  // foreach of one word over a block (`pos`: its position): the iterations
  // to the end, kPureEnded; else kPureDeclined, kPureInterrupted (the step
  // of the value not taken) or the position where the iteration in
  // progress goes on the general way.
  int32_t run_series(Cell* pos, const exits::Mark& mark) {
    interpreter::PureLoopRun run;
    run.series = pos;
    return run_loop(run, mark);
  }
  Outcome run(const Cell& block, const exits::Mark& mark) {
    // (An interrupt is taken by the general evaluation of the block.)
    if (on && !runtime::interrupt_pending) [[likely]] {
      stack::top = mark.arguments;
      const int32_t pc = interpreter::run_pure_body(*body, mark.arguments);
      if (pc < 0) [[likely]] {
        stack::top = mark.arguments + 1;
        return Outcome::done;
      }
      return go_on(pc, block, mark);
    }
    return run_body(block, mark);
  }
};

// A value a pure body may read as an operand: none that is unset, calls or
// joins the expression before it.
bool operand_value(const Cell* v) {
  const TypeId t = v->type();
  return t != TypeId::unset && t != TypeId::op && !is_any_function(t);
}

// Opens a loop frame above the native's arguments; its slot 0 starts unset.
exits::Mark open_loop(Cell* args, int32_t nargs) {
  stack::top = args + nargs;
  Cell w = call_word();
  stack::mark_loop(&w);
  exits::Mark mark;
  set_unset(stack::push_slot());
  return mark;
}

// Pops the loop frame and makes its slot 0 the native's result.
void close_loop(const exits::Mark& mark, Cell* args) {
  Cell result = *mark.arguments;
  exits::pop_frames_to(mark.frame_top - 1);
  stack::arguments = args;
  *args = result;
  stack::top = args + 1;
}

// The skeleton of the loops: opens the loop frame above the native's `nargs`
// arguments, runs `step` (one iteration, given the mark) until it breaks or
// ends the loop, then closes the frame, its slot 0 (the last body's value,
// or break's) the result. An exit passing through leaves the frame to the
// frame it is bound for: false then, and the native returns at once.
template <class Step>
[[gnu::always_inline]] inline bool iterate(Cell* args, int32_t nargs, Step step) {
  exits::Mark mark = open_loop(args, nargs);
  for (;;) {
    const Outcome o = step(mark);
    if (o == Outcome::passing) return false;
    if (o == Outcome::broke || o == Outcome::ended) break;
  }
  close_loop(mark, args);
  return true;
}

// The truth of a condition for either, while, until and case: an unset
// value raises no-return.
bool condition_true(const Cell* v) {
  if (v->is(TypeId::unset)) fire(ErrorCode::script_no_return);
  return !is_falsy(v);
}

// The count of loop and repeat.
int32_t loop_count(const Cell* v) { return get_integer_arg(v); }

// --- conditionals

// One expression of a block a native evaluates itself (any, all, case),
// its value pushed; answers the position after it. A pure expression is
// read in place (interpreter::pure_expression), anything else evaluated; in
// a block found to hold one that is not pure, every one is evaluated.
// (kPure: the block was not known to be impure when the native started;
// the natives' loops are made twice, the other one as short as before.)
template <bool kPure>
[[gnu::always_inline]] inline int32_t next_value(const Cell& block, int32_t pc, int32_t end) {
  if (!kPure) return passing::eval_next(&block, pc, end, Chain::no);
  Cell v;
  const int32_t e = interpreter::pure_expression(block, pc, end, &v);
  if (e < 0) return passing::eval_next(&block, pc, end, Chain::no);
  stack::push(&v);
  return e;
}

// Runs `run` with std::true_type when the block a native evaluates is not
// known to be impure (its loop then tries each expression in place), with
// std::false_type otherwise (the loop as short as the general one).
template <class Run>
[[gnu::always_inline]] inline void by_purity(const Cell& block, Run run) {
  if (interpreter::known_impure(block))
    run(std::false_type{});
  else
    run(std::true_type{});
}

// A branch block taken by case or switch, as either takes its own
// (interpreter::branch_in_place): its value left in `out` (false: a return
// was signalled, nothing more to do), the block evaluated where it does not
// read in place (the value pushed, with Chain::yes also stored in the
// native's slot 0; false when an exit is pending).
inline bool run_branch(const Cell& block, Chain chain, Cell* out) {
  // (A block marked impure, or starting with a set-word, which its
  // evaluation reads in place, is evaluated at once.)
  switch (interpreter::worth_trying(block) ? interpreter::branch_in_place(block, out)
                                           : interpreter::BranchTaken::general) {
    case interpreter::BranchTaken::value:
      return true;
    case interpreter::BranchTaken::returned:
      return false;
    case interpreter::BranchTaken::general:
      break;
  }
  Cell* base = stack::top;
  passing::eval(&block, chain);
  if (exits::pending) return false;
  *out = *base;
  return true;
}

// The cells of a block's buffer from 0 to its tail.
inline const Cell* block_cells(const Cell& block, int32_t* tail) {
  SeriesBuffer* s = memory::series(block.node());
  *tail = static_cast<int32_t>((s->tail - s->offset) >> 4);
  return s->cells();
}

void if_(const int32_t*) {
  Cell* args = stack::arguments;
  if (is_falsy(args)) {
    set_none(args);
    return;
  }
  Cell body = args[1];
  passing::eval(&body, Chain::yes);
}

void unless(const int32_t*) {
  Cell* args = stack::arguments;
  if (!is_falsy(args)) {
    set_none(args);
    return;
  }
  Cell body = args[1];
  passing::eval(&body, Chain::yes);
}

void either(const int32_t*) {
  Cell* args = stack::arguments;
  Cell body = condition_true(args) ? args[1] : args[2];
  passing::eval(&body, Chain::yes);
}

template <bool kPure>
void any_of(Cell* args) {
  Cell blk = args[0];
  int32_t pc = blk.head() < 0 ? 0 : blk.head();
  Cell* mark = stack::top;
  while (pc < block::total_cells(&blk)) {
    stack::top = mark;
    pc = next_value<kPure>(blk, pc, block::total_cells(&blk));
    if (exits::pending) return;
    if (!is_falsy(mark)) {
      *args = *mark;
      stack::top = args + 1;
      return;
    }
  }
  set_none(args);
  stack::top = args + 1;
}

template <bool kPure>
void all_of(Cell* args) {
  Cell blk = args[0];
  int32_t pc = blk.head() < 0 ? 0 : blk.head();
  Cell* mark = stack::top;
  Cell last = none_value;
  while (pc < block::total_cells(&blk)) {
    stack::top = mark;
    pc = next_value<kPure>(blk, pc, block::total_cells(&blk));
    if (exits::pending) return;
    if (is_falsy(mark)) {
      last = none_value;
      break;
    }
    last = *mark;
  }
  *args = last;
  stack::top = args + 1;
}

void any(const int32_t*) {
  Cell* args = stack::arguments;
  by_purity(args[0], [&](auto pure) { any_of<decltype(pure)::value>(args); });
}

void all(const int32_t*) {
  Cell* args = stack::arguments;
  by_purity(args[0], [&](auto pure) { all_of<decltype(pure)::value>(args); });
}

void switch_(const int32_t* refinements) {
  Cell* args = stack::arguments;
  Cell cases = args[1];
  Cell value = args[0];
  Cell v;
  if (!value.is(TypeId::block)) {
    const int32_t at = interpreter::switch_match(cases, cases.head() < 0 ? 0 : cases.head(), value);
    if (at >= 0) {
      // (The block after the matching case, past the other cases there.)
      int32_t n;
      const Cell* cells = block_cells(cases, &n);
      for (int32_t j = at + 1; j < n; j++) {
        if (!cells[j].is(TypeId::block)) continue;
        const Cell b = cells[j];
        if (run_branch(b, Chain::yes, &v)) *args = v;
        return;
      }
      set_none(args);
      return;
    }
  }
  if (present(refinements, 0)) {
    const Cell def = args[refinements[0]];
    if (run_branch(def, Chain::yes, &v)) *args = v;
    return;
  }
  set_none(args);
}

// case's clauses: each condition read in place where it reads as if's does
// (interpreter::clause_condition), else evaluated; the branch of a true
// one taken as run_branch takes it (a branch that is no block is an
// expression, read or evaluated as a condition is). `all_cases`: every
// true condition's branch, the last one's value the result. (kTry: the
// block may be read in place, clauses_may_read said so when the call
// began; the natives' loops are made twice, the other one as short as the
// general one.)
template <bool kTry>
void case_of(Cell* args, bool all_cases) {
  const Cell cases = args[0];
  int32_t pc = cases.head() < 0 ? 0 : cases.head();
  Cell result = none_value;
  Cell* mark = stack::top;
  // (Whether the conditions read in place, asked again after anything was
  // evaluated: 0 no, for the rest of the call; 1 yes; 2 to be asked.)
  int in_place = kTry ? 1 : 0;
  // One expression from pc: its value in `out`, pc after it (false: an
  // exit is pending).
  const auto expression = [&](const Cell* cells, int32_t n, Cell* out) {
    if constexpr (kTry) {
      if (in_place == 2) in_place = interpreter::clauses_may_read(cases);
      if (in_place) {
        const int32_t e = interpreter::clause_condition(cases, cells, pc, n, out);
        if (e >= 0) [[likely]] {
          pc = e;
          return true;
        }
      }
    }
    pc = passing::eval_next(&cases, pc, n, Chain::no);
    if (exits::pending) return false;
    *out = *mark;
    stack::top = mark;
    if (in_place) in_place = 2;
    return true;
  };
  for (;;) {
    int32_t n;
    const Cell* cells = block_cells(cases, &n);
    if (pc >= n) break;
    Cell cond;
    if (!expression(cells, n, &cond)) return;
    cells = block_cells(cases, &n);
    if (pc >= n) fire(ErrorCode::script_need_value, &cond);
    if (!condition_true(&cond)) {
      pc++;
      continue;
    }
    if (cells[pc].is(TypeId::block)) {
      const Cell branch = cells[pc];
      pc++;
      if (!run_branch(branch, Chain::no, &result)) return;
      stack::top = mark;
      if (in_place) in_place = 2;
    } else if (!expression(cells, n, &result)) {
      return;
    }
    if (!all_cases) break;
  }
  *args = result;
  stack::top = args + 1;
}

void case_(const int32_t* refinements) {
  Cell* args = stack::arguments;
  const bool all_cases = present(refinements, 0);
  if (!interpreter::known_impure(args[0]) && interpreter::clauses_may_read(args[0]))
    case_of<true>(args, all_cases);
  else
    case_of<false>(args, all_cases);
}

// --- loops

void loop(const int32_t*) {
  Cell* args = stack::arguments;
  int32_t n = loop_count(args);
  if (n <= 0) {
    set_none(args);
    return;
  }
  Cell body = args[1];
  PureLoop pure;
  pure.prepare(body);
  iterate(args, 2, [&, remaining = n](const exits::Mark& mark) mutable {
    const Outcome o =
        pure.on ? pure.run_counted(body, remaining, nullptr, mark) : run_body(body, mark);
    if (o == Outcome::passing || o == Outcome::broke || o == Outcome::ended) return o;
    return --remaining == 0 ? Outcome::ended : o;
  });
}

void repeat(const int32_t*) {
  Cell* args = stack::arguments;
  int32_t n = loop_count(args + 1);
  if (n <= 0) {
    set_none(args);
    return;
  }
  set_integer(args + 1, 1);
  Cell body = args[2];
  PureLoop pure;
  interpreter::set_word(args, args + 1);
  pure.prepare(body, args);
  iterate(args, 3, [&, remaining = n](const exits::Mark& mark) mutable {
    const Outcome o =
        pure.on ? pure.run_counted(body, remaining, args + 1, mark) : run_body(body, mark);
    if (o == Outcome::passing || o == Outcome::broke || o == Outcome::ended) return o;
    if (--remaining == 0) return Outcome::ended;
    args[1].set_integer(args[1].integer() + 1);
    if (pure.on)
      *pure.body->written = args[1];
    else
      interpreter::set_word(args, args + 1);
    return o;
  });
}

void forever(const int32_t*) {
  Cell* args = stack::arguments;
  Cell body = args[0];
  iterate(args, 1, [&](const exits::Mark& mark) { return run_body(body, mark); });
}

void while_(const int32_t*) {
  Cell* args = stack::arguments;
  Cell cond = args[0];
  Cell body = args[1];
  // The pure forms only when both blocks have one (either may run code that
  // changes the other).
  PureLoop pure_cond, pure_body;
  if (interpreter::may_be_pure_body(body)) pure_cond.prepare(cond);
  if (pure_cond.on) pure_body.prepare(body);
  if (pure_body.on) pure_body.on = interpreter::pair_pure_bodies(pure_cond.body, pure_body.body);
  pure_cond.on = pure_body.on;
  // A condition that has no pure form (`not tail? s`, `any [...]`) read in
  // place by interpreter::condition_value while it reads; the first time it
  // does not, it is evaluated from then on.
  bool cond_in_place = !pure_cond.on && interpreter::condition_may_read(cond);
  const bool closed = iterate(args, 2, [&](const exits::Mark& mark) {
    Cell from = cond;
    if (pure_body.on) {
      interpreter::PureLoopRun run;
      run.cond = pure_cond.body;
      const int32_t pc = pure_body.run_loop(run, mark);
      if (pc == interpreter::kPureTest) {
        (void)condition_true(mark.arguments);
        return Outcome::ended;
      }
      if (pc != interpreter::kPureInterrupted) {
        pure_cond.on = pure_body.on = false;
        if (!run.in_cond) return run_body_from(body, pc, mark);
        from.set_head(pc);
      }
    }
    if (cond_in_place) {
      Cell v;
      if (interpreter::condition_value(cond, &v)) {
        *mark.arguments = v;
        stack::top = mark.arguments + 1;
        if (is_falsy(&v)) return Outcome::ended;
        return run_body(body, mark);
      }
      cond_in_place = false;
    }
    const Outcome c = pure_cond.run(from, mark);
    if (c == Outcome::passing) return c;
    if (c != Outcome::done) fire(ErrorCode::throw_while_cond);
    if (!condition_true(mark.arguments)) return Outcome::ended;
    pure_body.on = pure_body.on && pure_cond.on;
    const Outcome o = pure_body.run(body, mark);
    pure_cond.on = pure_body.on;
    return o;
  });
  if (closed) set_unset(args);
}

void until(const int32_t*) {
  Cell* args = stack::arguments;
  Cell body = args[0];
  PureLoop pure;
  pure.prepare(body);
  iterate(args, 1, [&](const exits::Mark& mark) {
    Outcome o;
    if (pure.on) {
      interpreter::PureLoopRun run;
      run.until = true;
      const int32_t pc = pure.run_loop(run, mark);
      if (pc == interpreter::kPureEnded) return Outcome::ended;
      o = pc == interpreter::kPureTest ? Outcome::done : pure.go_on(pc, body, mark);
    } else {
      o = run_body(body, mark);
    }
    return o == Outcome::done && condition_true(mark.arguments) ? Outcome::ended : o;
  });
}

// The value at a series position (a block's cell, a text's character of
// a byte, another series' pick).
Cell value_at(const Cell* series, int32_t offset) {
  const TypeId t = series->type();
  if (is_any_block(t)) {
    int32_t i = series->head() + offset;
    if (i < 0 || i >= block::total_cells(series)) return none_value;
    return *block::rs_abs_at(series, i);
  }
  if (is_any_string(t)) {
    SeriesBuffer* b = memory::series(series->node());
    const int64_t i = int64_t{series->head()} + offset;
    if (b->unit() == 1 && i >= 0 && i < int64_t{b->used_bytes()}) {
      Cell c;
      set_char(&c, b->head_ptr()[i]);
      return c;
    }
  }
  Cell s = *series;
  Cell index;
  set_integer(&index, offset + 1);
  Cell* mark = stack::top;
  Cell r = *actions::call_pick(&s, offset + 1, &index);
  stack::top = mark;
  return r;
}

// The value cell of a word of the global context, which a set writes
// directly (no object to tell, no field to mark assigned); null for any
// other word. (Read again after anything ran: the context's values move
// as it grows.)
inline Cell* global_slot(const Cell* w) {
  if (w->context() != context::global) return nullptr;
  const uint32_t i = static_cast<uint32_t>(w->word_index());
  return i < context::global_count ? context::global_cells + i : nullptr;
}

// The words of a block (`count` of them, each a word of any kind, checked
// before any is set) set from the values of a block at `pos`, none past
// its tail: a global word's value cell written at once, any other word
// set by context::set (which may run a handler: each cell is read again).
void words_from_block(const Cell* words, const Cell* pos, int32_t count) {
  const auto word_at = [&](int32_t i) { return *block::rs_abs_at(words, words->head() + i); };
  for (int32_t i = 0; i < count; i++) {
    const Cell w = word_at(i);
    if (w.type() < TypeId::word || w.type() > TypeId::get_word)
      fire(ErrorCode::script_invalid_arg, &w);
  }
  for (int32_t i = 0; i < count; i++) {
    Cell w = word_at(i);
    const int32_t at = pos->head() + i;
    const Cell v =
        at >= 0 && at < block::total_cells(pos) ? *block::rs_abs_at(pos, at) : none_value;
    if (Cell* slot = global_slot(&w)) {
      *slot = v;
      continue;
    }
    Cell* held = stack::push(&v);
    context::set(&w, held);
    stack::top = held;
  }
}

// One step of foreach and remove-each: sets the word (or words) from the
// values at the position held in `pos` and advances it; false at the tail.
bool foreach_step(Cell* words, Cell* pos, int32_t count) {
  if (!series_more_q(pos)) return false;
  if (words->is(TypeId::block)) {
    if (pos->is(TypeId::map)) return map::foreach_next(words, pos, count);
    if (is_any_block(pos->type())) {
      words_from_block(words, pos, count);
    } else {
      // Each name must be a word before any is set (a date or a string
      // taken for a word reached a context that does not exist).
      for (int32_t i = 0; i < count; i++) {
        const Cell* w = block::rs_abs_at(words, words->head() + i);
        if (w->type() < TypeId::word || w->type() > TypeId::get_word)
          fire(ErrorCode::script_invalid_arg, w);
      }
      for (int32_t i = 0; i < count; i++) {
        Cell w = *block::rs_abs_at(words, words->head() + i);
        Cell* v = stack::push_slot();
        *v = value_at(pos, i);
        context::set(&w, v);
        stack::top = v;
      }
    }
  } else {
    Cell* v = stack::push_slot();
    *v = value_at(pos, 0);
    context::set(words, v);
    stack::top = v;
  }
  pos->set_head(pos->head() + count);
  return true;
}

// foreach_step of one word (`block`: over a block, the loop's position
// keeping its type): a global word's value cell written at once, as
// context::set writes it; any other word set by foreach_step.
[[gnu::always_inline]] inline bool one_word_step(Cell* args, bool block) {
  Cell* slot = global_slot(args);
  if (!slot) return foreach_step(args, args + 1, 1);
  Cell* pos = args + 1;
  const int32_t i = pos->head();
  if (block) {
    if (i < 0 || i >= block::total_cells(pos)) return false;
    *slot = *block::rs_abs_at(pos, i);
  } else {
    if (!series_more_q(pos)) return false;
    *slot = value_at(pos, 0);
  }
  pos->set_head(i + 1);
  return true;
}

int32_t word_count(const Cell* words) {
  if (!words->is(TypeId::block)) return 1;
  int32_t n = block::rs_length_q(words);
  if (n < 1) fire(ErrorCode::script_invalid_arg, words);
  return n;
}

// foreach's loop (`kBlockWord`: one word over a block, the step's shape
// known for the whole loop, each turn as short as the general one can be;
// `one_word`: a word, not a block of words). One word over a block or a
// text (`may_be_pure`): the body's pure form, prepared once the word holds
// the first value, and dropped for good at a value that is no operand (an
// op! there would join the expression before it) or a text whose units are
// not bytes.
template <bool kBlockWord>
void foreach_loop(Cell* args, int32_t count, bool one_word, bool may_be_pure) {
  Cell body = args[2];
  bool to_prepare = may_be_pure;
  PureLoop pure;
  iterate(args, 3, [&](const exits::Mark& mark) {
    if (pure.on) {
      // The rest of the loop in one go (the step of foreach_step done by
      // the runner, the word's value cell written in place); a value that
      // is no operand, or an interrupt, leaves its step the general way.
      const int32_t pc = pure.run_series(args + 1, mark);
      if (pc == interpreter::kPureEnded) return Outcome::ended;
      if (pc == interpreter::kPureDeclined)
        pure.on = false;
      else if (pc != interpreter::kPureInterrupted)
        return pure.go_on(pc, body, mark);
    }
    Cell* base = stack::top;
    if (!(kBlockWord ? one_word_step(args, true)
          : one_word ? one_word_step(args, false)
                     : foreach_step(args, args + 1, count)))
      return Outcome::ended;
    stack::top = base;
    if (to_prepare) [[unlikely]] {
      to_prepare = false;
      if (operand_value(context::get(args))) pure.prepare(body, args);
    }
    return pure.run(body, mark);
  });
}

void foreach(const int32_t*) {
  Cell* args = stack::arguments;
  int32_t count = word_count(args);
  if (!args[0].is(TypeId::block) && args[1].is(TypeId::map))
    fire(ErrorCode::script_invalid_arg, args);
  const map::Walk walk(args + 1);
  const bool one_word = !args[0].is(TypeId::block);
  const bool over_block = is_any_block(args[1].type());
  if (one_word && over_block)
    foreach_loop<true>(args, count, true, true);
  else
    foreach_loop<false>(args, count, one_word, one_word && is_any_string(args[1].type()));
}

bool forall_type(TypeId t) {
  switch (t) {
    case TypeId::path: case TypeId::lit_path: case TypeId::set_path: case TypeId::get_path:
    case TypeId::block: case TypeId::paren: case TypeId::hash: case TypeId::string:
    case TypeId::file: case TypeId::url: case TypeId::tag: case TypeId::email: case TypeId::ref:
    case TypeId::binary: case TypeId::vector: case TypeId::image:
      return true;
    default:
      return false;
  }
}

void forall(const int32_t*) {
  Cell* args = stack::arguments;
  Cell* v = context::get(args);
  if (!forall_type(v->type())) {
    Cell w = call_word();
    Cell dt;
    set_datatype(&dt, v->type());
    Cell name = word::load("word");
    fire(ErrorCode::script_expect_arg, &w, &dt, &name);
  }
  Cell body = args[1];
  // The starting position is kept in slot 2.
  stack::top = args + 2;
  stack::push(v);
  exits::Mark mark = open_loop(args, 3);
  if (!series_more_q(args + 2)) {
    close_loop(mark, args);
    return;
  }
  bool broke = false;
  for (;;) {
    Outcome o = run_body(body, mark);
    if (o == Outcome::passing) return;
    if (o == Outcome::broke) {
      broke = true;
      break;
    }
    Cell* now = global_slot(args);
    if (!now) now = context::get(args);
    if (now->node() != args[2].node() || !forall_type(now->type())) {
      Cell bad = *now;
      fire(ErrorCode::script_bad_loop_series, &bad);
    }
    const int32_t at = now->head() + 1;
    now->set_head(at);
    // (A block's end looked at here, any other series' by series_more_q.)
    if (is_any_block(now->type()) ? at < 0 || at >= block::total_cells(now) : !series_more_q(now))
      break;
  }
  Cell result = *mark.arguments;
  if (!broke) context::set(args, args + 2);
  *mark.arguments = result;
  close_loop(mark, args);
}

// remove-each judges the values from the series' head in steps of `count`
// and removes those the body answered truthy for, all at once when the loop
// ends: normally, by break, by return or exit passing through, or by an
// error or throw (the steps judged so far are applied, the rest stays). The
// body sees the series as it was until then, so the loop is one pass
// whatever the share of removed values. A series whose owner must be told
// of each change (on-deep-change*), and map! and image!, which remove
// through their own actions, take the step-by-step path: each judged step
// is removed at once, through `remove`, and the owner hears of it.
struct Judged {
  int32_t start = 0;                // the first judged value's index
  int32_t count = 1;                // values per step
  std::vector<uint8_t> remove;      // per step: 1 when the body answered truthy
  bool any = false;
};

// Cuts the judged values out of `data` with one read and one write position;
// the values after the judged ones (not reached, or appended by the body)
// follow the kept ones. A series the body shortened is cut only where its
// values still are; one that became owned meanwhile is cut through `remove`,
// a run at a time from the last, so its owner hears of each run.
void apply_removals(Cell* data, const Judged& j) {
  if (!j.any) return;
  const int32_t len = series::get_length(data);
  if (j.start >= len) return;
  if (series::buffer(data)->flags & series_flag::owned) {
    Cell* saved = stack::top;
    for (size_t last = j.remove.size(); last-- > 0;) {
      if (!j.remove[last]) continue;
      size_t first = last;
      while (first > 0 && j.remove[first - 1]) first--;
      const int64_t from = j.start + int64_t(first) * j.count;
      const int64_t n = int64_t(last - first + 1) * j.count;
      last = first;
      if (from >= series::get_length(data)) continue;
      Cell* at = stack::push(data);
      at->set_head(static_cast<int32_t>(from));
      Cell* part = stack::push_slot();
      set_integer(part, static_cast<int32_t>(std::min<int64_t>(n, 0x7FFFFFFF)));
      actions::call_remove(at, part, nullptr);
      stack::top = saved;
    }
    return;
  }
  SeriesBuffer* b = series::buffer(data);
  memory::note_cells_change(b);
  const uint32_t sh = series::unit_shift(b);
  uint8_t* base = b->head_ptr();
  int64_t w = j.start;
  int64_t r = j.start;
  for (size_t i = 0; i < j.remove.size() && r < len; i++) {
    const int64_t span = std::min<int64_t>(j.count, len - r);
    if (!j.remove[i]) {
      if (w != r) std::memmove(base + (w << sh), base + (r << sh), size_t(span) << sh);
      w += span;
    }
    r += span;
  }
  if (r < len) {
    if (w != r) std::memmove(base + (w << sh), base + (r << sh), size_t(len - r) << sh);
    w += len - r;
  }
  b->tail = b->offset + (uint32_t(w) << sh);
  if (data->is(TypeId::hash)) block::hash_changed(data);
}

void remove_each(const int32_t*) {
  Cell* args = stack::arguments;
  int32_t count = word_count(args);
  Cell body = args[2];
  // Slot 3: the walking position; slot 4: the count as an integer!.
  stack::top = args + 3;
  stack::push(args + 1);
  set_integer(stack::push_slot(), count);
  exits::Mark mark = open_loop(args, 5);
  Cell* pos = args + 3;
  const bool at_once = datatype::row(args[1].type()).remove != series::remove ||
                       args[1].head() < 0 ||
                       (series::buffer(args + 1)->flags & series_flag::owned);
  Judged judged;
  judged.start = args[1].head();
  judged.count = count;
  try {
    for (;;) {
      Cell* base = stack::top;
      if (!foreach_step(args, pos, count)) break;
      stack::top = base;
      Outcome o = run_body(body, mark);
      if (o == Outcome::passing) {
        apply_removals(args + 1, judged);
        return;
      }
      if (o == Outcome::broke) break;
      const bool drop = o == Outcome::done && !is_falsy(mark.arguments);
      if (!at_once) {
        judged.remove.push_back(drop ? 1 : 0);
        judged.any = judged.any || drop;
        continue;
      }
      if (!drop) continue;
      pos->set_head(pos->head() - count);
      Cell* saved = stack::top;
      Cell* part = stack::push(args + 4);
      Cell* at = stack::push(pos);
      actions::call_remove(at, count == 1 ? nullptr : part, nullptr);
      stack::top = saved;
    }
  } catch (const NonLocalExit&) {
    apply_removals(args + 1, judged);
    throw;
  }
  apply_removals(args + 1, judged);
  Cell data = args[1];
  close_loop(mark, args);
  *args = data;
}

// --- exits

void break_(const int32_t* refinements) {
  exits::throw_break(present(refinements, 0), false);
}

void continue_(const int32_t*) { exits::throw_break(false, true); }

void exit_(const int32_t*) { exits::throw_exit(false, false); }

void return_(const int32_t*) { exits::throw_exit(true, false); }

void throw_(const int32_t* refinements) {
  if (!present(refinements, 0)) {
    stack::top = stack::arguments + 1;
    set_unset(stack::push_slot());
  }
  interpreter::fire_throw();
  exits::throw_(level::throw_);
}

bool name_matches(const Cell& name, const Cell& want) {
  if (!name.is(TypeId::word)) return false;
  SymbolId s = symbol::resolve(name.symbol());
  if (is_any_word(want.type())) return symbol::resolve(want.symbol()) == s;
  if (want.is(TypeId::block)) {
    bool match = false;
    int32_t n = block::total_cells(&want);
    for (int32_t i = want.head() < 0 ? 0 : want.head(); i < n; i++) {
      Cell e = *block::rs_abs_at(&want, i);
      if (!e.is(TypeId::word)) {
        Cell refine = word::load("name");
        fire(ErrorCode::script_invalid_refine_arg, &refine, &want);
      }
      if (symbol::resolve(e.symbol()) == s) match = true;
    }
    return match;
  }
  return false;
}

void catch_(const int32_t* refinements) {
  Cell* args = stack::arguments;
  Cell body = args[0];
  stack::top = args + 1 + (present(refinements, 0) ? 1 : 0);
  Cell w = call_word();
  stack::mark_catch(&w);
  exits::Mark mark;
  stack::Frame* frame = mark.frame_top - 1;
  try {
    passing::eval(&body, Chain::no);
  } catch (const NonLocalExit& e) {
    if (e.level != level::throw_ || exits::target != frame) throw;
    mark.restore();
    Cell value = unwind::thrown_value;
    Cell name = exits::thrown_name;
    if (present(refinements, 0) && !name_matches(name, args[refinements[0]])) {
      // Not ours: drop the catch frame and throw on to the next catch, from
      // where the value was thrown. (This call's own frame, left on top, is
      // named `throw` from now on: the error made when no catch takes the
      // value then says it came from the throw, not from this catch.)
      exits::pop_frames_to(frame);
      if (stack::Frame* own = stack::frame_top - 1; own >= stack::frame_bottom) {
        own->symbol = symbol::make("throw");
        own->word_context = 0;
      }
      interpreter::position = interpreter::throw_near;
      stack::arguments = args;
      args[0] = value;
      args[1] = name;
      stack::top = args + 2;
      exits::throw_(level::throw_);
    }
    exits::pop_frames_to(frame);
    set_unset(&interpreter::throw_near);
    stack::arguments = args;
    *args = value;
    stack::top = args + 1;
    interpreter::fire_catch();
    return;
  }
  if (exits::pending) return;
  Cell result = *mark.arguments;
  exits::pop_frames_to(frame);
  stack::arguments = args;
  *args = result;
  stack::top = args + 1;
}

void try_(const int32_t* refinements) {
  Cell* args = stack::arguments;
  bool all_codes = present(refinements, 0);
  Cell body = args[0];
  stack::top = args + 1;
  Cell w = call_word();
  if (all_codes)
    stack::mark_try_all(&w);
  else
    stack::mark_try(&w);
  exits::Mark mark;
  stack::Frame* frame = mark.frame_top - 1;
  try {
    try {
      passing::eval(&body, Chain::no);
    } catch (const std::bad_alloc&) {
      // Memory refused to C++ code below (a buffer of its own, not series
      // memory): the no-memory error, near the expression refused.
      raise::raise_refused();
    }
  } catch (const NonLocalExit& e) {
    bool stop = all_codes ? e.level <= level::error : e.level == level::error;
    if (!stop) throw;
    // /keep: the call stack goes into the error while the frames of the
    // calls it left are still there to be read (with room on the argument
    // stack for the block; after an overflow the position stays an integer).
    if (present(refinements, 1) && unwind::thrown_value.is(TypeId::error) &&
        stack::limit - stack::top > 64) {
      Cell* err = stack::top++;  // held on the stack while the block is made
      *err = unwind::thrown_value;
      try {
        error::capture_stack(err);
      } catch (const NonLocalExit&) {
        // No memory left for the block: the error keeps its position.
      }
      unwind::thrown_value = *err;
    }
    mark.restore();
    exits::pop_frames_to(frame);
    stack::arguments = args;
    *args = unwind::thrown_value;
    stack::top = args + 1;
    return;
  }
  if (exits::pending) return;
  Cell result = *mark.arguments;
  exits::pop_frames_to(frame);
  stack::arguments = args;
  *args = result;
  stack::top = args + 1;
}

constexpr Definition kControl[] = {
    {1, "if", if_, R"spec("If conditional expression is truthy, evaluate block; else return NONE"
        cond [any-type!] then-blk [block!])spec"},
    {2, "unless", unless, R"spec("If conditional expression is falsy, evaluate block; else return NONE"
        cond [any-type!] then-blk [block!])spec"},
    {3, "either", either, R"spec("If conditional expression is true, eval true-block; else eval false-blk"
        cond [any-type!] true-blk [block!] false-blk [block!])spec"},
    {4, "any", any, R"spec("Evaluates, returning at the first that is true" conds [block!])spec"},
    {5, "all", all, R"spec("Evaluates, returning at the first that is not true" conds [block!])spec"},
    {6, "while", while_, R"spec("Evaluates body as long as condition block evaluates to truthy value"
        cond [block!] "Condition block to evaluate on each iteration"
        body [block!] "Block to evaluate on each iteration")spec"},
    {7, "until", until, R"spec("Evaluates body until it is truthy" body [block!])spec"},
    {8, "loop", loop, R"spec("Evaluates body a number of times" count [integer! float!] body [block!])spec"},
    {9, "repeat", repeat, R"spec("Evaluates body a number of times, tracking iteration count"
        'word [word!] "Iteration counter; not local to loop" value [integer! float!] "Number of times to evaluate body"
        body [block!])spec"},
    {10, "forever", forever, R"spec("Evaluates body repeatedly forever" body [block!])spec"},
    {11, "foreach", foreach, R"spec("Evaluates body for each value in a series"
        'word [word! block!] "Word, or words, to set on each iteration"
        series [series! map!] body [block!])spec"},
    {12, "forall", forall, R"spec("Evaluates body for all values in a series"
        'word [word!] "Word referring to series to iterate over" body [block!])spec"},
    {13, "remove-each", remove_each, R"spec("Removes values for each block that returns truthy value"
        'word [word! block!] "Word or block of words to set each time" data [series!] "The series to traverse (modified)"
        body [block!] "Block to evaluate (return truthy value to remove)")spec"},
    {18, "switch", switch_, R"spec("Evaluates the first block following the value found in cases"
        value [any-type!] "The value to match" cases [block!]
        /default "Specify a default block, if value is not found in cases" case [block!] "Default block to evaluate")spec"},
    {19, "case", case_, R"spec("Evaluates the block following the first true condition"
        cases [block!] "Block of condition-block pairs"
        /all "Test all conditions, evaluating the block following each true condition")spec"},
    {70, "try", try_, R"spec("Tries to DO a block and returns its value or an error"
        block [block!]
        /all "Catch also BREAK, CONTINUE, RETURN, EXIT and THROW exceptions"
        /keep "Capture and save the call stack in the error object")spec"},
    {77, "break", break_, R"spec("Breaks out of a loop, while, until, repeat, foreach, etc"
        /return "Forces the loop function to return a value" value [any-type!])spec"},
    {78, "continue", continue_, R"spec("Throws control back to top of loop")spec"},
    {79, "exit", exit_, R"spec("Exits a function, returning no value")spec"},
    {80, "return", return_, R"spec("Returns a value from a function" value [any-type!])spec"},
    {81, "throw", throw_, R"spec("Throws control back to a previous catch"
        value [any-type!] "Value returned from catch" /name "Throws to a named catch" word [word!])spec"},
    {82, "catch", catch_, R"spec("Catches a throw from a block and returns its value"
        block [block!] "Block to evaluate"
        /name "Catches a named throw" word [word! block!] "One or more names")spec"},
};

}  // namespace

std::span<const Definition> control_natives() { return kControl; }

}  // namespace qel::natives
