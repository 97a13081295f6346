// Compiled function bodies run (their steps' records and the checks that a
// body is current: compiled_forms.h; compiling them: compiled_prepare.cpp):
// each call compares the cells and words a body was compiled from, then one
// statement runner (run_steps) gives its value for a framed call
// (run_compiled_body, run_compiled_unframed), a pure call from a pure loop
// body (pure_call) and the bodies of a pure run (a call tree of such bodies
// computed in place, callees and all); branches of calls are evaluated by
// the compiled call steps. The general evaluator (evaluate.cpp) and the
// calls (calls.cpp) take over wherever a value or the code no longer fits.
#include "evaluator/compiled_forms.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "datatypes/logic.h"
#include "runtime/signals.h"

namespace qel::interpreter {

namespace {
CompileMode read_compile_mode() {
  const char* v = std::getenv("QEL_COMPILE");
  if (v && std::strcmp(v, "off") == 0) return CompileMode::off;
  if (v && std::strcmp(v, "verify") == 0) return CompileMode::verify;
  return CompileMode::on;
}
}  // namespace

const CompileMode compile_mode = read_compile_mode();

void verify_stop(const char* form, Node node, const char* what) {
  std::fprintf(stderr, "qel: internal error (QEL_COMPILE=verify): the %s of block node %u %s\n",
               form, node, what);
  std::fflush(stderr);
  std::abort();
}


uint32_t compiled::pure_run_id = 0;

namespace compiled {

// True when the body's block j holds what its compiled cells stand for
// (see CellKind): the cells it was compiled from, the body's own contexts
// and blocks in place of theirs.
[[gnu::noinline]] bool block_matches(const CompiledBody& cb, int32_t j) {
  const CompiledCode& k = *cb.k;
  const BodyBlock& b = k.blocks[j];
  SeriesBuffer* s = memory::series(block_node(cb, j));
  if (static_cast<int32_t>((s->tail - s->offset) >> 4) - b.head != b.count ||
      ((s->flags & series_flag::library) != 0) != k.library)
    return false;
  const Cell* have = s->cells() + b.head;
  for (int32_t i = 0; i < b.count; i++) {
    Cell want = k.cells[b.first + i];
    switch (k.kinds[b.first + i]) {
      case CellKind::exact:
        break;
      case CellKind::local:
        want.data1 = cb.ctx;
        break;
      case CellKind::self:
        want.data1 = cb.self;
        break;
      case CellKind::child:
        // (Its node is the block's the record reads, block_node: the block
        // is compared in turn.)
        want.data2 = have[i].data2;
        break;
      case CellKind::any_node:
        want.data2 = have[i].data2;
        break;
    }
    if (!same_cells(have + i, &want, 1)) return false;
  }
  return true;
}

// QEL_COMPILE=verify: an epoch said the body is current, but its blocks
// (and, for the run_epoch, its words) are not what it was compiled from.
[[gnu::noinline, noreturn]] void verify_failed(const CompiledBody& cb, const char* what) {
  char how[128];
  std::snprintf(how, sizeof how, "was taken as current by its %s, but %s", what,
                blocks_current(cb) ? "its words' values changed" : "its blocks' cells changed");
  verify_stop("compiled body", cb.node, how);
}

// Marks the body's blocks, so that a change to their cells moves the code
// epoch; they are current at this epoch. A block marked here for the first
// time moves it too when a collection has run since the last such move: its
// node may be one another body was compiled from before that block was
// collected, whose epoch must not vouch for it. (Without a collection no
// node of a body's block is used again: the only series given back at once
// are contexts' word blocks, which no body is made of. So the first call of
// each of many new functions does not make every compiled body compare its
// blocks again.)
namespace {
uint64_t marked_after_cycle = ~uint64_t{0};
}  // namespace
void mark_blocks(const CompiledBody& cb) {
  bool marked = false;
  for (int32_t j = 0; j < cb.k->block_count; j++) {
    SeriesBuffer* s = memory::series(block_node(cb, j));
    if (!(s->flags & series_flag::compiled)) {
      s->flags |= series_flag::compiled;
      marked = true;
    }
  }
  if (marked && marked_after_cycle != collector::cycles) {
    memory::code_epoch++;
    marked_after_cycle = collector::cycles;
  }
  cb.code_epoch = memory::code_epoch;
  cb.marked_cycle = collector::cycles;
}

}  // namespace compiled

using namespace compiled;

namespace {

// An expression's value into `out`: false when its operands' values do not
// allow it. (The whole routine is inlined, or with kAll false only its two
// commonest forms, a function's word alone and one of them with an operator
// that cannot decline and an integer, the others called: the loops of the
// pure runs keep their values in registers.)
template <bool kAll = true>
[[gnu::always_inline]] inline bool body_expression(const CompiledBody& cb, int32_t index,
                                                   Cell* base, Cell* out);
// The same, not inlined.
[[gnu::noinline]] bool body_expression_out(const CompiledBody& cb, int32_t index, Cell* base,
                                           Cell* out);
// A paren's expression (see deep_room).
[[gnu::noinline]] bool paren_value(const CompiledBody& cb, int32_t index, Cell* base, Cell* out);

// Room for the nesting levels (and stack cells) that parens in parens take
// beyond the one paren's that pure_room leaves: where there is none, the
// expression does not fit the steps, and the walker raises what it raises.
[[gnu::noinline]] bool deep_room(const CompiledBody& cb) {
  const int32_t more = cb.paren_levels - 1;
  return eval_pure_limit - eval_top > more && stack::limit - stack::top > 8 + 8 * more;
}

[[gnu::always_inline]] inline bool body_operand(const CompiledBody& cb, const BodyOperand& o,
                                                Cell* base, Cell* out) {
  const Cell* v;
  switch (o.kind) {
    case BodyOperand::integer:
      set_integer(out, o.value);
      return true;
    case BodyOperand::local:
      v = base + o.value;
      if (v >= stack::top) return false;
      break;
    case BodyOperand::global:
      v = global_value(o.value);
      if (!v) return false;
      break;
    case BodyOperand::literal:
      *out = cb.k->literals[o.value];
      return true;
    case BodyOperand::field:
      v = object_field(o.ctx, o.value);
      if (!v) return false;
      break;
    case BodyOperand::self_field:
      v = object_field(cb.self, o.value);
      if (!v) return false;
      break;
    default:
      return paren_value(cb, o.value, base, out);
  }
  if (word_special(v)) return false;
  *out = *v;
  return true;
}

// True while the word an expression ends before holds no operator (and
// can be read).
[[gnu::noinline]] bool boundary_clear(const CompiledBody& cb, int32_t index, Cell* base) {
  const BodyOperand& o = cb.k->boundaries[index];
  const Cell* v =
      o.kind == BodyOperand::global ? global_value(o.value) : operand_cell<false>(o, cb.self, base);
  return v && !v->is(TypeId::op);
}

template <bool kAll>
[[gnu::always_inline]] inline bool body_expression(const CompiledBody& cb, int32_t index,
                                                   Cell* base, Cell* out) {
  const BodyExpr& e = cb.k->exprs[index];
  if (e.shape == BodyExpr::local) {
    const Cell* v = base + e.first.value;
    if (v >= stack::top || word_special(v)) return false;
    *out = *v;
    return true;
  }
  if (e.shape == BodyExpr::local_op_integer) {
    const Cell* v = base + e.first.value;
    const BodyOp& op = cb.k->ops[e.op_begin];
    if (v < stack::top && v->is(TypeId::integer)) [[likely]] {
      integer_op<true>(op.f, v->integer(), op.right.value, out);
      return true;
    }
  }
  if constexpr (!kAll) return body_expression_out(cb, index, base, out);
  if (e.shape == BodyExpr::words_op) {
    // (What the general form below computes when both are integers.)
    const BodyOp& op = cb.k->ops[e.op_begin];
    const Cell* a = operand_cell<false>(e.first, cb.self, base);
    int32_t b = op.right.value;
    bool fits = a && a->is(TypeId::integer);
    if (fits && op.right.kind != BodyOperand::integer) {
      const Cell* r = operand_cell<false>(op.right, cb.self, base);
      fits = r && r->is(TypeId::integer);
      if (fits) b = r->integer();
    }
    if (fits) [[likely]]
      return integer_op<true>(op.f, a->integer(), b, out);
  }
  if ((e.boundary >= 0 && !boundary_clear(cb, e.boundary, base)) ||
      !body_operand(cb, e.first, base, out))
    return false;
  for (const BodyOp *op = cb.k->ops + e.op_begin, *end = op + e.op_count; op < end; op++) {
    Cell right;
    if (!out->is(TypeId::integer) || !body_operand(cb, op->right, base, &right) ||
        !right.is(TypeId::integer) || !integer_op<true>(op->f, out->integer(), right.integer(), out))
      return false;
  }
  return true;
}

bool body_expression_out(const CompiledBody& cb, int32_t index, Cell* base, Cell* out) {
  return body_expression(cb, index, base, out);
}
bool paren_value(const CompiledBody& cb, int32_t index, Cell* base, Cell* out) {
  if (cb.paren_levels > 1 && !deep_room(cb)) [[unlikely]]
    return false;
  return body_expression(cb, index, base, out);
}

// QEL_COMPILE=verify, once a run's steps gave the body's value: every
// statement after the first that the run reached or ended before (`last`:
// the statement that ended it, or the end) starts where the walker would
// start one, read from the code as it is now (a word there holding an
// operator would continue the statement before it).
[[gnu::noinline]] void verify_statement_starts(const CompiledBody& cb, Cell* base,
                                               const BodyStatement* last) {
  const BodyBlock& top = cb.k->blocks[0];
  const int32_t n = std::min<int32_t>(static_cast<int32_t>(last - cb.k->statements) + 2,
                                      cb.k->statement_count);
  for (int32_t i = 1; i < n; i++) {
    const Cell* c = own_cell(cb, 0, top.first + (cb.k->statements[i].pc - top.head));
    if (!c->is(TypeId::word)) continue;
    const Cell* v = c->context() == cb.ctx && c->word_index() >= 0
                        ? (base + c->word_index() < stack::top ? base + c->word_index() : nullptr)
                        : peek_value(c);
    if (v && v->is(TypeId::op))
      verify_stop("compiled body", cb.node,
                  "ends a statement before a word that holds an operator");
  }
}
[[gnu::always_inline]] inline void verify_run(const CompiledBody& cb, Cell* base,
                                              const BodyStatement* last) {
  if (compile_mode == CompileMode::verify) [[unlikely]]
    verify_statement_starts(cb, base, last);
}

// A branch the steps do not run, taken in the body's last expression (one
// left to the general path, or one of calls): evaluated under the
// conditional's frame as eval_if evaluates it, a branch of calls by the
// compiled steps (call_expression); the value is the body's.
// (`kCalls`: a branch of calls; one instance for each kind, each with only
// its own evaluation.)
template <bool kCalls>
[[gnu::noinline]] void run_branch(const CompiledBody& cb, const BodyStatement& st,
                                  const Cell& cond, bool truth, Cell* base);

// A branch that is not pure, found by a run before the function's body was
// set up to run (its words' values in the frame): the run once it is takes
// it at once.
struct DeferredBranch {
  Node node = 0;
  const CompiledBody* cb;
  const BodyStatement* st;
  Cell cond;
  bool truth;
  // Or, when not negative: where the body's evaluation goes on (the
  // statements before it done, set-words among them).
  int32_t resume = -1;
  // Or, when not negative: the statement the steps go on from (a walked
  // one, which needs the run).
  int32_t from = -1;
};
DeferredBranch deferred;

// The steps of a compiled body `cb` found current (body_known), as
// run_compiled_body runs them.
[[gnu::always_inline]] inline bool run_statements(CompiledBody* cb, const Cell& body, Node ctx,
                                                  Cell* base, bool running, int32_t from = 0);


}  // namespace

bool compiled_branch_deferred() { return deferred.node != 0; }

bool compiled_declined = false;
void note_body_declined(const Cell* fn) {
  compiled_declined = false;
  Cell* summary = function::extra(fn, function::kCache);
  if (summary->is(TypeId::integer)) summary->header |= kBodyDeclined;
}

namespace {

// The rest of a running body from position pc on (the statements before it
// done), evaluated as the body's own evaluation goes on from there: the
// same position cells, nesting and value in slot 0.
[[gnu::noinline]] void resume_body(const Cell& body, int32_t pc) {
  Cell rest = body;
  rest.set_head(pc);
  passing::eval(&rest, Chain::yes);
}

// The value cell a set-word statement writes (a field's marked assigned),
// or null when it cannot be written in place (a watched object's field:
// the general set-word sends the notice).
[[gnu::always_inline]] inline Cell* set_slot(const CompiledBody& cb, const BodyOperand& t,
                                             Cell* base) {
  Cell* v = operand_cell(t, cb.self, base);
  if (!v || t.kind == BodyOperand::local || t.kind == BodyOperand::global) return v;
  const Node ctx = t.kind == BodyOperand::self_field ? cb.self : t.ctx;
  if (context::notice_wanted(memory::series(ctx)->cells() + 1)) return nullptr;
  context::mark_assigned(ctx, t.value);
  return v;
}

// A set-word of the expression `expr` into the word `t` (a set-word
// statement, or a branch that sets a word, BodyBranch::sets): its value
// into `v`; false, nothing stored, when its value does not fit or the word
// cannot be written in place.
[[gnu::always_inline]] inline bool store_set(const CompiledBody& cb, int32_t expr,
                                             const BodyOperand& t, Cell* base, Cell* v) {
  Cell* slot;
  if (!body_expression(cb, expr, base, v) || !(slot = set_slot(cb, t, base))) return false;
  // (As the set-word's own evaluation counts: compiled bodies compare
  // their words again.)
  run_epoch++;
  *slot = *v;
  return true;
}
// (Out of line for a branch: the bodies without such branches keep their
// hot path.)
[[gnu::noinline]] bool branch_set(const CompiledBody& cb, const BodyBranch& b, Cell* base,
                                  Cell* v) {
  return store_set(cb, b.expr, cb.k->targets[b.target], base, v);
}

// The compiled form of a function's body, `base` its values: compiled at
// its first call, again when its cells or words changed.
[[gnu::always_inline]] inline CompiledBody* current_body(const Cell& body, Node ctx, Cell* base) {
  CompiledBody* cb = find_body(body.node());
  if (!cb) [[unlikely]] {
    cb = compile_body(body, ctx, base);
  } else if (cb->ok && !body_known(*cb, &body)) [[unlikely]] {
    cb = compile_body(body, ctx, base);
  }
  return cb;
}

// Whether a compiled body may run for this call: compiled, for this
// function's context, and on the same side of the library line.
// (The body's side is its record's: body_known found its blocks as bound.)
[[gnu::always_inline]] inline bool runs_here(const CompiledBody& cb, Node ctx) {
  return cb.ok && cb.ctx == ctx && cb.library == in_library;
}

}  // namespace

// Runs a function's body by its compiled steps (see above) when it has
// them and they fit the values: true when the body was run, its result in
// slot 0 as the block's evaluation would leave it (a `return` as its frame
// would). False when nothing was done. The function's frame is the top one;
// `running`: the body is set up to run (run_function), else a branch that
// is not pure is left to that run.
[[gnu::noinline, gnu::flatten]] bool run_compiled_body(const Cell& body, Node ctx, Cell* base,
                                                   bool running) {
  if (running && deferred.node) {
    const Node node = deferred.node;
    deferred.node = 0;
    if (node == body.node()) {
      if (deferred.from >= 0)
        return run_statements(const_cast<CompiledBody*>(deferred.cb), body, ctx, base, true,
                              deferred.from);
      if (deferred.resume >= 0) {
        resume_body(body, deferred.resume);
        return true;
      }
      run_branch<false>(*deferred.cb, *deferred.st, deferred.cond, deferred.truth, base);
      return true;
    }
  }
  // (An interrupt is taken by the general evaluation of the body: a body
  // called again and again from C++, a sort's comparator, meets no other
  // place that looks.)
  if (!fast_paths || !pure_room() ||
      stack::frame_top >= stack::frame_limit || runtime::interrupt_pending) [[unlikely]]
    return false;
  CompiledBody* const cb = current_body(body, ctx, base);
  if (!runs_here(*cb, ctx)) {
    if (!running && !cb->ok) compiled_declined = true;
    return false;
  }
  // (A run before the set-up that left its rest to the set-up's run is not
  // made again: its stores are done.)
  if (!running && deferred.node == body.node()) [[unlikely]]
    return false;
  return run_statements(cb, body, ctx, base, running);
}

// run_compiled_body (not running) for a call whose frame is not pushed: a
// body whose steps run no other code (steps_only, only set on a compiled
// body) is run as there; false
// for any other, nothing done. (The caller pushes the frame before going
// on the general way: a body stuck after a set-word's store has left its
// rest for the run, as run_compiled_body leaves it.) The caller
// (method_in_place) has found the room pure_room asks of the stack, and
// more, before it wrote the values: only the nesting count is read here.
[[gnu::noinline, gnu::flatten]] bool run_compiled_unframed(const Cell& body, Node ctx, Cell* base) {
  if (!fast_paths || eval_top >= eval_pure_limit || runtime::interrupt_pending) [[unlikely]]
    return false;
  CompiledBody* const cb = current_body(body, ctx, base);
  if (!cb->steps_only || !runs_here(*cb, ctx) || deferred.node == body.node()) [[unlikely]]
    return false;
  return run_statements(cb, body, ctx, base, false);
}

// A call of the function! `fn` whose `argc` argument values the caller
// wrote at the stack top (not pushed), computed in place when its body is
// compiled and pure (its steps run nothing and cannot fail): nothing the
// call would push, set or evaluate can be seen once it is done, except its
// value, into `out`. False, nothing done, when it does not apply: another
// kind of function or call, a trace, an argument of a type the spec
// refuses, a body whose steps no longer fit its values, or stacks too full
// for the frame and evaluations the call would take (the general call
// then raises what it raises).

namespace {

// What a call computed in place (pure_call, a pure run's) asks of the
// value called, `fn`: a function! called plainly, with `argc` arguments of
// the types its spec takes (their values at `args`), its body a block on
// this side of the library mark, and `room` stack cells free beyond its
// arguments, locals and 8. Its body (its spec's summary in `ci`), or null.
const Cell* callee_body(const Cell* fn, int32_t argc, const Cell* args, int32_t room,
                        CacheInfo& ci) {
  if (!fn || !fn->is(TypeId::function) || !plain_call(fn)) return nullptr;
  ci = plain_cache(fn, function::kFunctionExtras);
  if (ci.count != argc || stack::limit - stack::top <= room + argc + ci.locals + 8) return nullptr;
  const Cell* body = function::extra(fn, function::kBody);
  if (!body->is(TypeId::block) || !same_side(*body)) return nullptr;
  for (int32_t i = 1; i <= argc; i++)
    if (!(descriptor(ci, i).types & (uint64_t{1} << static_cast<uint8_t>(args[i - 1].type()))))
      return nullptr;
  return body;
}
// What a call site keeps of a call computed in place (a PureCallCache, a
// BodyCall's): the function value, its compiled body and that body's
// compilation, its locals and argument types, the library mark.
void keep_callee(PureCallCache& site, const Cell* fn, CompiledBody* cb, const CacheInfo& ci,
                 int32_t argc) {
  site.fn = *fn;
  site.body = cb;
  site.generation = cb->generation;
  site.locals = ci.locals;
  site.library = in_library;
  for (int32_t i = 0; i < argc; i++) site.types[i] = descriptor(ci, i + 1).types;
}

// pure_call's first call at a site, or a call the site's cache does not
// stand for: the function value and its body checked and the body compiled
// when it must be; the cache filled. (The arguments are at `base`, the
// stack top; pushed with the locals on success.)
[[gnu::noinline]] CompiledBody* pure_call_prepare(const Cell* fn, int32_t argc, Cell* base,
                                                  PureCallCache* cache) {
  CacheInfo ci;
  const Cell* body;
  if (!fast_paths || !(body = callee_body(fn, argc, base, 0, ci)))
    return nullptr;
  const Node ctx = fn->data1;
  CompiledBody* cb = find_body(body->node());
  // (A body compiled impure is left to the general call, which compiles it
  // again when it changed.)
  if (cb && (!cb->ok || !cb->pure)) return nullptr;
  stack::top = base + argc;
  if (ci.locals > 0) function::init_locals(ci.locals);
  if (!cb || !blocks_known(*cb, body) || !words_current(*cb)) cb = compile_body(*body, ctx, base);
  if (!cb->ok || !cb->pure || cb->ctx != ctx) {
    stack::top = base;
    return nullptr;
  }
  if (cache && argc <= PureCallCache::kMaxArgs) {
    keep_callee(*cache, fn, cb, ci, argc);
    cache->code_epoch = memory::code_epoch;
    cache->words = 0;
  }
  return cb;
}

}  // namespace

namespace {

// --- pure runs ----------------------------------------------------------------
//
// A call of a function whose body's branches call functions (`(fib n - 1) +
// fib n - 2`) is computed in place, callees and all, when every body it
// reaches is compiled and pure but for such calls, every value fits the
// steps, and the walker's calls would have found room for all they push
// (`PureBudget`, counted per call level with a margin). Nothing is seen of
// such a run but its value (and `return`'s value in flight, as the walker
// leaves it); when anything does not fit, nothing has been done and the
// general call runs. Each body a run reaches is checked once a run (its
// blocks and words cannot change while it lasts: nothing else runs).


// What the walker's calls would have pushed so far (frames, nesting levels,
// stack cells beyond the arguments and locals this run pushes itself).
// One call level counts the call's frame and a conditional's and one more,
// the body, the branch, two parens and one more, and 16 stack cells besides
// the arguments and locals (the call's own slot, a conditional's and its
// arguments, the values under evaluation): `pure_levels` is the number of
// levels the frames and nesting levels left at the run's start allow.
int32_t pure_levels = 0;
struct PureBudget {
  int32_t depth = 0;
  // The stack cells counted so far (16 a level).
  int32_t cells() const { return depth * 16; }
  // (With room for a call's arguments at the stack top.)
  bool enter() {
    depth++;
    return depth <= pure_levels && stack::limit - stack::top > cells() + 8 + BodyCall::kMaxArgs &&
           !runtime::interrupt_pending;
  }
};

bool pure_run_body(const CompiledBody& cb, Cell* base, Cell* out, PureBudget budget);

// A call of a call expression (`c`, of the body `caller` whose values are
// at `at`) whose site's cache does not stand for the callee: its value into
// `out`, or false (nothing done, the stack as it was); the cache filled.
[[gnu::noinline]] bool pure_run_call(const CompiledBody& caller, const BodyCall& c, Cell* at,
                                     Cell* out, PureBudget budget) {
  Cell args[BodyCall::kMaxArgs] = {};
  CacheInfo ci;
  const Cell* body;
  const Cell* fn = global_value(c.global);
  const int32_t argc = c.argc;
  if (!budget.enter()) return false;
  for (int32_t i = 0; i < argc; i++)
    if (!body_expression<false>(caller, c.args[i], at, args + i)) return false;
  if (!(body = callee_body(fn, argc, args, budget.cells(), ci))) return false;
  Cell* base = stack::top;
  for (int32_t i = 0; i < argc; i++) base[i] = args[i];
  stack::top = base + argc;
  if (ci.locals > 0) function::init_locals(ci.locals);
  const Node ctx = fn->data1;
  CompiledBody* cb = find_body(body->node());
  bool done = false;
  if (cb && cb->ok && cb->checked_run == pure_run_id) {
    if (compile_mode == CompileMode::verify &&
        (!blocks_current(*cb) || !words_current(*cb))) [[unlikely]]
      verify_failed(*cb, "pure run");
  } else if (!cb || !blocks_known(*cb, body) || !words_current(*cb)) {
    // (Not over a body this run is running: its steps are still read.)
    if (cb && cb->checked_run == pure_run_id) {
      stack::top = base;
      return false;
    }
    if (!(cb = compile_body(*body, ctx, base, true))) {
      stack::top = base;
      return false;
    }
  }
  if (cb->ok && cb->pure_calls && cb->ctx == ctx) {
    cb->checked_run = pure_run_id;
    keep_callee(c.cache, fn, cb, ci, argc);
    c.cache.room = std::max(argc + ci.locals, BodyCall::kMaxArgs) + 8;
    done = pure_run_body(*cb, base, out, budget);
  }
  stack::top = base;
  return done;
}

// The callee a call site kept, checked once in each pure run (and, with
// QEL_COMPILE=verify, compared in full at every call): its blocks and
// words current. (Out of line: the pure runs' loops keep their registers.)
[[gnu::noinline]] bool callee_current(CompiledBody& callee, const Cell* fn) {
  if (callee.checked_run != pure_run_id) {
    if (!blocks_known(callee, function::extra(fn, function::kBody)) || !words_current(callee))
      return false;
    callee.checked_run = pure_run_id;
  } else if (!blocks_current(callee) || !words_current(callee)) {
    verify_failed(callee, "pure run");
  }
  return true;
}

// An operand of a call expression: pure, or a call (in a paren or not).
[[gnu::always_inline]] inline bool pure_run_operand(const CompiledBody& cb,
                                                    const BodyCallOperand& o, Cell* base,
                                                    Cell* out, const PureBudget& budget) {
  if (o.kind == BodyCallOperand::pure) return body_operand(cb, o.operand, base, out);
  const BodyCall& c = cb.k->calls[o.index];
  const Cell* fn = global_value(c.global);
  const BodyCall::Cache& k = c.cache;
  // The call site's last callee: its checks made then still hold while
  // the function value and the compilation of its body are the same.
  if (!fn || !k.body || !same_cells(fn, &k.fn, 1) || cached_body(k)->generation != k.generation ||
      k.library != in_library) [[unlikely]]
    return pure_run_call(cb, c, base, out, budget);
  // (The arguments are computed where the callee's values go: k.room
  // leaves room for them, as enter() would.)
  PureBudget b = budget;
  Cell* args = stack::top;
  if (++b.depth > pure_levels || stack::limit - args <= b.cells() + k.room ||
      runtime::interrupt_pending)
    return false;
  const int32_t argc = c.argc;
  const auto arg = [&](int32_t i) {
    return body_expression<false>(cb, c.args[i], base, args + i) &&
           (k.types[i] & (uint64_t{1} << static_cast<uint8_t>(args[i].type())));
  };
  if (argc == 1) {
    if (!arg(0)) return false;
  } else {
    for (int32_t i = 0; i < argc; i++)
      if (!arg(i)) return false;
  }
  CompiledBody* callee = cached_body(k);
  if (callee->checked_run != pure_run_id || compile_mode == CompileMode::verify) [[unlikely]] {
    if (!callee_current(*callee, fn)) return false;
  }
  stack::top = args + argc;
  if (k.locals > 0) function::init_locals(k.locals);
  const bool done = pure_run_body(*callee, args, out, b);
  stack::top = args;
  return done;
}

// --- the statement runner ---------------------------------------------------
//
// One runner for a compiled body's statements, used three ways: `pure` (a
// pure body called in place, pure_call: its value into `out`, false when
// nothing was done), `run` (a body of a pure run, pure_run_body: the same,
// its call branches' calls made in place by pure_run_operand within
// `budget`) and `framed` (run_compiled_body, the body's frame the top one:
// set-words stored, a branch that runs other code taken under its
// conditional's frame, the value in slot 0 as the block's evaluation leaves
// it; true when the body was run, false when nothing was done or, not
// `running`, what is left is deferred to the body's run: DeferredBranch).
// Each way is an instance of its own, holding only what it takes: the
// pure runs' recursive calls keep their values in registers, reading whole
// expressions out of line but for the two commonest forms
// (body_expression<false>).
enum class Steps : uint8_t { pure, run, framed };
struct Framed {
  const Cell* body;
  Node ctx;
  bool running;
};

// Leaves the rest of a body run before its set-up to that run (see
// DeferredBranch): a branch to take, or where to go on (`resume`).
[[gnu::always_inline]] inline void defer(const CompiledBody& cb, const Framed& fr, const BodyStatement* st,
                             const Cell* cond, bool truth, int32_t resume, int32_t from = -1) {
  deferred.node = fr.body->node();
  deferred.cb = &cb;
  deferred.st = st;
  if (cond) deferred.cond = *cond;
  deferred.truth = truth;
  deferred.resume = resume;
  deferred.from = from;
}

// Walked statements, from `st` on (the body's frame the top one and its
// run set up): evaluated by the walker from that position as the body's
// evaluation evaluates them (the same nesting level, position cell, safe
// points and stack slot), one expression after another, until one ends
// where a later statement of the steps starts, the steps still current
// (its index is answered), or the body ends (-1, the last value in `out`,
// at the stack top as the block's evaluation leaves it; -1 too when an
// exit is pending).
[[gnu::noinline]] int32_t walk_statements(const CompiledBody& cb, const Cell& body,
                                          const BodyStatement* st, Cell* out) {
  const uint32_t generation = cb.generation;
  const uint64_t code_generation = cb.k->generation;
  int32_t i = static_cast<int32_t>(st - cb.k->statements);
  int32_t pc = st->pc;
  const Cell code = body;
  run_epoch++;
  Cell* const start = stack::top;
  SeriesBuffer* s = buf(code);
  const bool library = (s->flags & series_flag::library) != 0;
  int32_t end = static_cast<int32_t>((s->tail - s->offset) >> 4);
  EvalDepth depth;
  PositionSave save;
  if (!library) set_position(code);
  bool first = true;
  for (;;) {
    stack::top = start;
    if (!library) position.set_head(pc);
    if (first)
      collector::entry_safe_point();
    else
      collector::safe_point();
    first = false;
    pc = eval_arg(code, pc, end, false, end);
    if (exits::pending) return -1;
    *out = *start;
    s = buf(code);
    end = static_cast<int32_t>((s->tail - s->offset) >> 4);
    if (pc >= end) break;
    // (What the walked code ran may have changed the body, the words the
    // steps depend on, or the steps themselves: the walker goes on then.)
    if (cb.generation != generation || cb.k->generation != code_generation ||
        !body_known(cb, nullptr))
      continue;
    const CompiledCode& k = *cb.k;
    int32_t j = i + 1;
    while (j < k.statement_count && k.statements[j].pc < pc) j++;
    if (j < k.statement_count && k.statements[j].pc == pc) {
      if (k.statements[j].kind != BodyStatement::walked) {
        stack::top = start;
        return j;
      }
      i = j;
    }
  }
  stack::top = start + 1;
  return -1;
}

template <Steps kHow>
[[gnu::always_inline]] inline bool run_steps(const CompiledBody& cb, Cell* base, Cell* out,
                                             const Framed* fr = nullptr,
                                             const PureBudget& budget = {}, int32_t from = 0) {
  constexpr bool kAll = kHow != Steps::run;
  // (A run in place makes the value in `out`: each statement, of which
  // there is one at least, sets it.)
  Cell own;
  Cell& v = kHow == Steps::framed ? own : *out;
  // (Once a set-word has stored its value, what no longer fits is left to
  // the general evaluation from that statement on.)
  // (Statements before `from` were run: see DeferredBranch.)
  [[maybe_unused]] bool stored = from > 0;
  const BodyStatement* st = cb.k->statements + from;
  for (const BodyStatement* end = cb.k->statements + cb.k->statement_count; st < end; st++) {
    if constexpr (kHow == Steps::framed) {
      if (st->kind == BodyStatement::sets) {
        if (!store_set(cb, st->expr, st->target, base, &v)) goto stuck;
        stored = true;
        continue;
      }
      if (st->kind == BodyStatement::walked) {
        if (!fr->running) {
          defer(cb, *fr, st, nullptr, false, -1, static_cast<int32_t>(st - cb.k->statements));
          return false;
        }
        const int32_t next = walk_statements(cb, *fr->body, st, &v);
        if (next < 0) {
          if (!exits::pending) *base = v;
          return true;
        }
        stored = true;
        st = cb.k->statements + next - 1;
        continue;
      }
    }
    if (st->kind != BodyStatement::branches) {
      if (!body_expression<kAll>(cb, st->expr, base, &v)) goto stuck;
      if (st->kind == BodyStatement::returns) goto returned;
      continue;
    }
    {
      // (A function's word compared with an integer is decided without
      // making the logic value: the truths are unless's when it is one.)
      bool truth;
      Cell cond;
      const Cell* cv = base + st->cond_local;
      if (st->truths && cv < stack::top && cv->is(TypeId::integer)) [[likely]] {
        const int32_t a = cv->integer(), r = st->cond_integer;
        truth = (st->truths >> ((a > r) - (a < r) + 1)) & 1;
      } else {
        if (!body_expression<kAll>(cb, st->expr, base, &cond) || cond.is(TypeId::unset))
          goto stuck;
        truth = !is_falsy(&cond) != (st->conditional == 2);
      }
      if (!truth && st->conditional != 3) {
        set_none(&v);
        continue;
      }
      const BodyBranch& b = truth ? st->taken : st->other;
      if constexpr (kHow == Steps::framed) {
        if (b.kind == BodyBranch::calls || b.kind == BodyBranch::general) {
          // (The conditional's frame holds the condition's value, not made
          // by a comparison decided above.)
          if (st->truths) set_logic(&cond, truth != (st->conditional == 2));
          if (b.kind == BodyBranch::general) {
            if (fr->running) {
              run_branch<false>(cb, *st, cond, truth, base);
              return true;
            }
            defer(cb, *fr, st, &cond, truth, -1);
            return false;
          }
          if (fr->running) {
            run_branch<true>(cb, *st, cond, truth, base);
            return true;
          }
          // What run_function sets up for the body's run, which a call
          // branch needs of it. (Nothing the branch runs can return to
          // this frame: each callee has its own.)
          BodyRun setup(fr->ctx, base, stack::frame_top - 1, tracing_q);
          run_branch<true>(cb, *st, cond, truth, base);
          return true;
        }
        if (b.kind == BodyBranch::sets) {
          if (!branch_set(cb, b, base, &v)) goto stuck;
          stored = true;
          continue;
        }
      }
      if constexpr (kHow == Steps::run) {
        if (b.kind != BodyBranch::calls) {
          if (!body_expression<kAll>(cb, b.expr, base, &v)) goto stuck;
          if (b.kind == BodyBranch::returns) goto returned;
          continue;
        }
        const BodyCallExpr& x = cb.k->call_exprs[b.expr];
        if (!pure_run_operand(cb, x.first, base, &v, budget)) return false;
        for (int32_t k = x.step_begin, n = x.step_begin + x.step_count; k < n; k++) {
          const BodyCallStep& step = cb.k->steps[k];
          Cell r;
          if (!v.is(TypeId::integer) || !pure_run_operand(cb, step.right, base, &r, budget) ||
              !r.is(TypeId::integer) || !integer_op<true>(step.f, v.integer(), r.integer(), &v))
            return false;
        }
        continue;
      }
      if (!body_expression<kAll>(cb, b.expr, base, &v)) goto stuck;
      if (b.kind == BodyBranch::returns) goto returned;
    }
  }
  verify_run(cb, base, st);
  if constexpr (kHow == Steps::framed) {
    *stack::push_slot() = v;
    *base = v;
  }
  return true;
stuck:
  if constexpr (kHow == Steps::framed) {
    if (!stored) return false;
    if (!fr->running) {
      defer(cb, *fr, st, nullptr, false, st->pc);
      return false;
    }
    resume_body(*fr->body, st->pc);
    return true;
  } else {
    return false;
  }
returned:
  verify_run(cb, base, st);
  // (As `return` leaves it.)
  unwind::thrown_value = v;
  if constexpr (kHow == Steps::framed) {
    *base = v;
    stack::top = base + 1;
  }
  return true;
}

// A pure run's body's value (see run_steps).
bool pure_run_body(const CompiledBody& cb, Cell* base, Cell* out, PureBudget budget) {
  return run_steps<Steps::run>(cb, base, out, nullptr, budget);
}

// A pure run of the body `cb` (found current) whose frame is the top one,
// its values from `base` on: true, the value in `out`, when it was done.
[[gnu::noinline]] bool pure_run(CompiledBody& cb, Cell* base, Cell* out) {
  stack::Frame* const at = stack::frame_top;
  if (cb.blocked_above && at > cb.blocked_above) return false;
  if (!fast_paths) return false;
  if (++pure_run_id == 0) [[unlikely]]
    pure_runs_wrapped();
  cb.checked_run = pure_run_id;
  pure_levels = std::min(static_cast<int32_t>(stack::frame_limit - stack::frame_top - 1) / 3,
                         static_cast<int32_t>(eval_pure_limit - eval_top - 1) / 5);
  PureBudget budget;
  if (budget.enter() && pure_run_body(cb, base, out, budget)) {
    cb.blocked_above = nullptr;
    return true;
  }
  // (A run that failed tried every call below it: the general calls made
  // now try none of them again.)
  cb.blocked_above = at;
  return false;
}

}  // namespace

bool pure_call_reads(const PureCallCache& cache, const Cell* slot) {
  const CompiledBody* cb = cached_body(cache);
  for (int32_t i = 0; i < cb->k->word_count; i++)
    if (global_value(cb->k->words[i].index) == slot) return true;
  return false;
}

bool pure_call(const Cell* fn, int32_t argc, Cell* out, PureCallCache* cache) {
  // (An interrupt is taken by the general call's evaluation of the body.
  // The stack's room, which pure_room also tests, is tested below with the
  // call's arguments and locals.)
  if (!fast_paths || eval_top >= eval_pure_limit ||
      stack::frame_top >= stack::frame_limit || runtime::interrupt_pending)
    return false;
  Cell* base = stack::top;
  CompiledBody* cb;
  // The call site's last function value, body and epochs (the words the
  // body's steps depend on are compared at each call: the caller may have
  // written one since without a general evaluation).
  if (cache && cache->body && same_cells(fn, &cache->fn, 1) &&
      (cb = cached_body(*cache))->generation ==
          cache->generation &&
      cache->code_epoch == memory::code_epoch && cache->library == in_library &&
      stack::limit - stack::top > argc + cache->locals + 8) [[likely]] {
    for (int32_t i = 0; i < argc; i++)
      if (!(cache->types[i] & (uint64_t{1} << static_cast<uint8_t>(base[i].type()))))
        return false;
    if (cache->words != 1 && !words_current(*cb)) return false;
    if (compile_mode == CompileMode::verify) [[unlikely]] {
      const Cell* body = function::extra(fn, function::kBody);
      if (body->node() != cb->node || !blocks_current(*cb) || !words_current(*cb))
        verify_failed(*cb, "call site's cache");
    }
    stack::top = base + argc;
    if (cache->locals > 0) function::init_locals(cache->locals);
  } else if (!(cb = pure_call_prepare(fn, argc, base, cache))) {
    return false;
  }
  const bool done = run_steps<Steps::pure>(*cb, base, out);
  stack::top = base;
  return done;
}

// run_compiled_unframed for a body whose steps are pure (they run nothing
// and cannot fail): true, its value in `out`, nothing pushed, set or seen;
// false, nothing done, for any other. The caller wrote the values from
// `base` on (types the spec takes), the stack top past them and the
// locals, and found the room the call's frame and its evaluation take.
[[gnu::noinline]] bool pure_unframed(const Cell& body, Node ctx, Cell* base, Cell* out) {
  if (!fast_paths || eval_top >= eval_pure_limit || stack::frame_top >= stack::frame_limit ||
      runtime::interrupt_pending) [[unlikely]]
    return false;
  CompiledBody* const cb = current_body(body, ctx, base);
  if (!cb->pure || !runs_here(*cb, ctx) || deferred.node == body.node()) [[unlikely]]
    return false;
  return run_steps<Steps::pure>(*cb, base, out);
}

namespace {

[[gnu::always_inline]] inline bool run_statements(CompiledBody* cb, const Cell& body, Node ctx,
                                                  Cell* base, bool running, int32_t from) {
  Cell v;
  if (from == 0 && cb->pure_calls && !cb->pure && pure_run(*cb, base, &v)) {
    *stack::push_slot() = v;
    *base = v;
    return true;
  }
  const Framed fr{&body, ctx, running};
  return run_steps<Steps::framed>(*cb, base, nullptr, &fr, {}, from);
}

// --- compiled calls -------------------------------------------------------
//
// A branch that calls functions, as `(fib n - 1) + fib n - 2`, is evaluated
// by the steps BodyCompiler made of it, each doing what the general path
// does at that point of the code: the same frames, stack slots, nesting
// count and position cell, so that a callee, an error or a collection sees
// the same. The steps take the shortcuts the code they stand for allows
// (a pure argument is computed before the call's frame is pushed, which
// nothing can see); where a value or the code no longer fits them (a
// non-integer operand, an operator, word or block changed by a callee),
// the general routine for that point takes over and finishes the
// expression.

// The call `index` through the word at pc of `code` (end: the code's end
// as its evaluation read it), as call_by_word. Answers the position after
// the call.
int32_t call_step(const CompiledBody& cb, int32_t index, const Cell& code, int32_t pc, int32_t end,
                  Cell* fbase) {
  const BodyCall& c = cb.k->calls[index];
  const Cell held = cb.k->cells[c.word];
  const Cell* v = global_value(held.word_index());
  const int32_t argc = c.argc, after = c.after;
  Cell args[BodyCall::kMaxArgs] = {};
  if (!v || tracing_q || !v->is(TypeId::function) || !plain_call(v) || !pure_room()) [[unlikely]]
    return call_by_word(v, held, code, pc + 1, end);
  const CacheInfo ci = plain_cache(v, function::kFunctionExtras);
  if (ci.count != argc) [[unlikely]]
    return call_by_word(v, held, code, pc + 1, end);
  for (int32_t i = 0; i < argc; i++)
    if (!body_expression(cb, c.args[i], fbase, args + i)) [[unlikely]]
      return call_by_word(v, held, code, pc + 1, end);
  Cell* fn_slot = stack::push(v);
  Cell* base = stack::top;
  push_frame(&held, stack::FrameKind::context);
  for (int32_t i = 1; i <= argc; i++) {
    const Descriptor d = descriptor(ci, i);
    stack::push(args + i - 1);
    typecheck(&held, fn_slot, i, d, stack::top - 1);
  }
  if (ci.locals > 0) function::init_locals(ci.locals);
  // A call of the body being run (a recursion) with nothing else run since
  // its comparisons runs its steps here, as run_compiled_body would.
  if (!trace_q && pure_room() && stack::frame_top < stack::frame_limit) {
    const Cell* body = function::extra(fn_slot, function::kBody);
    if (body->node() == cb.node && body->is(TypeId::block) && fn_slot->data1 == cb.ctx &&
        body_known(cb, body) &&
        run_statements(const_cast<CompiledBody*>(&cb), *body, cb.ctx, base, false)) {
      if (!exits::pending) end_call(fn_slot, base);
      return after;
    }
  }
  run_plain_function(fn_slot, base, held);
  return after;
}

// A block or paren of compiled call steps (`code`, a copy of its cell),
// evaluated as passing::eval(code, chain), its first expression by
// `first(pc, end)`. (A block crossing into or out of library code, or a
// trace, takes the general path.)
template <typename First>
[[gnu::always_inline]] inline void eval_compiled_block(const Cell& code, Chain chain,
                                                       First&& first) {
  if (runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
  SeriesBuffer* s = buf(code);
  const bool library = (s->flags & series_flag::library) != 0;
  if (library != in_library || tracing_q) [[unlikely]] {
    passing::eval(&code, chain);
    return;
  }
  // (What eval_pure_block leaves of a block that starts with a call.)
  s->flags |= series_flag::impure;
  const int32_t pc = code.head() < 0 ? 0 : code.head();
  const int32_t end = static_cast<int32_t>((s->tail - s->offset) >> 4);
  eval_values(code, pc, end, chain, library, first);
}

// A paren holding one call (its cell in the code, `paren`), evaluated as
// passing::eval(paren, Chain::no).
[[gnu::noinline]] void paren_call(const CompiledBody& cb, int32_t index, const Cell& paren,
                                  Cell* fbase) {
  const Cell code = paren;
  eval_compiled_block(code, Chain::no, [&](int32_t at, int32_t stop) {
    Cell* start = stack::top;
    at = call_step(cb, index, code, at, stop, fbase);
    // (Past the end read before, infix_chain reads nothing.)
    if (exits::pending || at >= stop) return at;
    return infix_chain(code, at, stop, start, buf(code));
  });
}

// An operand of a call expression at pc, pushed as eval_arg (prefix) would
// push it: the position after it, or -1 when a pure operand's value does
// not fit (nothing done).
[[gnu::always_inline]] inline int32_t call_operand(const CompiledBody& cb,
                                                   const BodyCallOperand& o, const Cell& code,
                                                   int32_t pc, int32_t end, Cell* fbase) {
  if (o.kind == BodyCallOperand::pure) {
    Cell v;
    if ((o.operand.kind == BodyOperand::paren && !pure_room()) ||
        !body_operand(cb, o.operand, fbase, &v))
      return -1;
    stack::push(&v);
    return pc + 1;
  }
  if (o.kind == BodyCallOperand::call) return call_step(cb, o.index, code, pc, end, fbase);
  paren_call(cb, o.index, *own_cell(cb, o.paren_block, o.paren), fbase);
  return pc + 1;
}

// The call expression `index` at pc of the branch block `code`, as
// eval_arg(code, pc, end, false, end) evaluates it.
[[gnu::always_inline]] inline int32_t call_expression(const CompiledBody& cb, int32_t index,
                                                      const Cell& code, int32_t pc, int32_t end,
                                                      Cell* fbase) {
  const uint32_t generation = cb.generation;
  const BodyCallExpr& x = cb.k->call_exprs[index];
  const int32_t steps = x.step_begin + x.step_count;
  Cell* start = stack::top;
  bool called = x.first.kind != BodyCallOperand::pure;
  const int32_t at = call_operand(cb, x.first, code, pc, end, fbase);
  if (at < 0) return eval_arg(code, pc, end, false, end);
  pc = at;
  if (exits::pending) return pc;
  for (int32_t k = x.step_begin; k < steps; k++) {
    // After a call, the code, the words and the compiled steps must still
    // be what they were (the callee may have changed any of them); the
    // general path goes on when they are not, as when the left operand is
    // no integer.
    if (called) {
      if (cb.generation != generation) break;
      if (!body_known(cb, nullptr)) break;
      called = false;
    }
    if (!start->is(TypeId::integer)) break;
    const BodyCallStep& step = cb.k->steps[k];
    const FastOp f = step.f;
    if (step.right.kind == BodyCallOperand::pure) {
      Cell v;
      if ((step.right.operand.kind == BodyOperand::paren && !pure_room()) ||
          !body_operand(cb, step.right.operand, fbase, &v) || !v.is(TypeId::integer) ||
          !integer_op<true>(f, start->integer(), v.integer(), start))
        break;
      stack::top = start + 1;
      pc += 2;
      continue;
    }
    // As infix_callee and infix_paren: the operator is kept before the call.
    const Cell o = cb.k->words[step.op_value].value, w = cb.k->cells[step.op_word];
    stack::top = start + 1;
    pc = call_operand(cb, step.right, code, pc + 1, end, fbase);
    if (exits::pending) return pc;
    called = true;
    if (start->is(TypeId::integer) && start[1].is(TypeId::integer) &&
        integer_op<true>(f, start->integer(), start[1].integer(), start)) [[likely]] {
      stack::top = start + 1;
    } else {
      infix_call(start, f, o, w);
      if (exits::pending) return pc;
    }
    if (k + 1 == steps) return pc;
  }
  return infix_chain(code, pc, end, start, buf(code));
}

template <bool kCalls>
void run_branch(const CompiledBody& cb, const BodyStatement& st, const Cell& cond, bool truth,
                Cell* base) {
  const bool either = st.conditional == 3;
  const Cell* blocks = own_cell(cb, 0, st.block);
  passing::framed_branch(cb.k->words[st.native].value, cb.k->cells[st.word], cond, blocks, either,
                         blocks[either && !truth ? 1 : 0], [&](const Cell& code) {
                           if constexpr (!kCalls) {
                             passing::eval(&code, Chain::yes);
                           } else {
                             // (`base`: the function's values.)
                             const int32_t index = (either && !truth ? st.other : st.taken).expr;
                             eval_compiled_block(code, Chain::yes, [&](int32_t at, int32_t stop) {
                               return call_expression(cb, index, code, at, stop, base);
                             });
                           }
                         });
  if (!exits::pending) *base = stack::top[-1];
}

}  // namespace

}  // namespace qel::interpreter

