// What the interpreter's files share: evaluate.cpp (blocks, expressions,
// words, set-words, infix operators), calls.cpp (argument fetching and the
// calls of function values), spec_cache.cpp (a function value's argument
// descriptors), conditionals.cpp (if, unless and either called by word),
// pure.cpp (pure expressions and prepared loop bodies) and compiled.cpp
// (compiled function bodies and calls). It holds the state they share, the
// small helpers the hot paths inline (a word's value cell, the frames the
// interpreter pushes, the fast operators), the routines every caller
// inlines (eval_arg, infix_chain, eval_values, the pure operands) and the
// declarations of the routines one of the files calls in another.
//
// For the files above only (evaluator/): the rest of the system calls the
// interpreter through evaluator/interpreter.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/function.h"
#include "datatypes/native.h"
#include "datatypes/object.h"
#include "evaluator/depth_limits.h"
#include "evaluator/interpreter.h"
#include "memory/collector.h"
#include "values/context.h"

namespace qel::interpreter {

// --- shared state ------------------------------------------------------------

// The frame word <anon> and the symbol `local` (evaluate.cpp; set by init).
extern Cell anon_word_cell;
extern SymbolId sym_local;
// Counts the starts of general evaluation: a block (passing::eval, which a
// function's body runs through unless it is compiled), an expression
// (eval_next, eval_expression), a set-word, a native's or action's call;
// and the ends of those that write after running code (a set-word or
// set-path after its value's expression, a native, action or routine after
// its arguments and its own evaluations). Qel code can change blocks and
// words only through one, so a compiled body's comparisons made at one
// count hold while it lasts. (The natives' and set-words' counts also cover
// the general routines the compiled steps hand an expression to.)
extern uint64_t run_epoch;

// What runs besides the walker, chosen once at start by QEL_COMPILE: `on`
// (unset or anything else) the compiled bodies and the pure loop bodies and
// branches; `off` the walker alone; `verify` as `on`, and each time an epoch
// says a compiled body is current, its full comparison is made too: a
// disagreement is reported on stderr and ends the process (compiled.cpp).
enum class CompileMode : uint8_t { on, off, verify };
extern const CompileMode compile_mode;
// QEL_COMPILE=verify found that the prepared form `form` of the block
// `node` is not what an epoch or a judgement made when it was prepared
// vouched for (`what`): reported on stderr, and the process ends.
[[noreturn, gnu::noinline, gnu::cold]] void verify_stop(const char* form, Node node,
                                                        const char* what);

// True while the interpreter evaluates a block of the embedded library
// (evaluate.cpp, where the crossings between user and library code are).
extern bool in_library;
// The nesting count of blocks and parens (evaluate.cpp): the slot of the
// innermost evaluation among the position cells kept for the collector,
// and the last slot there is.
// (Not constants to the compiler: compared as they lie in memory.)
extern Cell* eval_top;
extern Cell* eval_limit;
// Below this slot, two more levels fit (a pure expression computed in place
// stands for evaluations that would nest that deep).
extern Cell* eval_pure_limit;
// The companion block of the boot native `return` (set by
// note_boot_natives), or 0.
extern Node return_companion;
// The companion block of the boot action `pick` (set by note_boot_natives),
// or 0: a pure expression reads a block's element by an integer through it.
extern Node pick_companion;
// The symbol of the word `pick` as the library spells it: a word of another
// spelling is not looked up as a pick (it takes the general route).
extern uint32_t pick_symbol;

namespace passing {

// The boot natives if, unless and either, known by their companion blocks.
extern Node conditional_companions[4];

}  // namespace passing

// --- values, words and frames -----------------------------------------------

constexpr uint64_t bit(TypeId t) { return uint64_t{1} << static_cast<uint8_t>(t); }
constexpr uint64_t kDefaultTypes = ~bit(TypeId::unset) & ~uint64_t{1};

// Bits of the value types a word's value is called for, and of those that
// raise an error when a word gives them.
constexpr uint64_t kCallTypes =
    bit(TypeId::function) | bit(TypeId::native) | bit(TypeId::action) | bit(TypeId::routine);
constexpr uint64_t kWordSpecial = kCallTypes | bit(TypeId::unset) | bit(TypeId::op);
// The value types that evaluate to themselves without anything to check.
constexpr uint64_t kSelfTypes =
    ~(bit(TypeId::word) | bit(TypeId::set_word) | bit(TypeId::get_word) | bit(TypeId::lit_word) |
      bit(TypeId::paren) | bit(TypeId::path) | bit(TypeId::set_path) | bit(TypeId::get_path) |
      bit(TypeId::lit_path) | bit(TypeId::op) | kCallTypes | bit(TypeId::issue));
// True for a value a word does not give as an operand (one it calls, an
// operator, unset).
[[gnu::always_inline]] inline bool word_special(const Cell* v) {
  return (uint64_t{1} << static_cast<uint8_t>(v->type())) & kWordSpecial;
}

inline SeriesBuffer* buf(const Cell& c) { return memory::series(c.node()); }
// Cells of the code's buffer from index 0 to its tail.
inline int32_t tail_of(const Cell& code) {
  SeriesBuffer* s = buf(code);
  return static_cast<int32_t>((s->tail - s->offset) >> 4);
}
inline const Cell* at(const Cell& code, int32_t pc) { return buf(code)->cells() + pc; }
// A block's or paren's cells, from its head (0 when the head is before it)
// to its tail, as the fast paths read them.
struct Span {
  const Cell* cells;
  int32_t head, lim;
};
inline Span span_of(const Cell& block) {
  SeriesBuffer* s = buf(block);
  return {s->cells(), block.head() < 0 ? 0 : block.head(),
          static_cast<int32_t>((s->tail - s->offset) >> 4)};
}
// True when a block lies on the side of the library mark the evaluation is
// on: the fast paths run the code of one side at a time.
inline bool same_side(const Cell& block) {
  return ((buf(block)->flags & series_flag::library) != 0) == in_library;
}
// The end of the code: the given end, or the tail when the block shrank.
inline int32_t limit_of(const Cell& code, int32_t end) {
  int32_t t = tail_of(code);
  return end < t ? end : t;
}

// The value cell of the global word with index i (null when i is outside
// the values): one indexed read of the cells kept beside the values node.
// (That count grows with every word the context gets; a word past it would
// only take the slower general paths.)
[[gnu::always_inline]] inline Cell* global_value(int32_t i) {
  if (static_cast<uint32_t>(i) >= context::global_count) [[unlikely]]
    return nullptr;
  return context::global_cells + i;
}
// (The value cell of a bound word: context::value_cell.)
[[gnu::always_inline]] inline Cell* peek_value(const Cell* w) { return context::value_cell<false>(w); }
inline Cell* direct_slot(const Cell* w) { return context::value_cell<true>(w); }
// The value cell of field i of the object whose context cell is `cc`, or
// null.
[[gnu::always_inline]] inline Cell* object_field(const Cell* cc, int32_t i) {
  if (cc->has_flag(cell_flag::on_stack) || !cc->data2) return nullptr;
  SeriesBuffer* vs = memory::series(cc->data2);
  if (static_cast<uint32_t>(i) >= ((vs->tail - vs->offset) >> 4)) return nullptr;
  return vs->cells() + i;
}
// True when the cell at `pc` (before `lim`) is a word holding an operator:
// a value before it is that operator's left operand.
[[gnu::always_inline]] inline bool op_follows(const Cell* cells, int32_t pc, int32_t lim) {
  if (pc >= lim || !cells[pc].is(TypeId::word)) return false;
  const Cell* v = peek_value(cells + pc);
  return v && v->is(TypeId::op);
}
// The word `c`'s value when it is a plain one (null else), and whether the
// word `c` holds an operator: out of line, so that the loops reading literal
// arguments in place keep no reads of the global context's cells
// (args_in_place); a copy in each file that calls them (static), whose
// calls then keep the caller's registers that it leaves.
[[gnu::noinline]] static inline const Cell* plain_word_value(const Cell* c) {
  if (!c->is(TypeId::word)) return nullptr;
  const Cell* v = peek_value(c);
  return v && !word_special(v) ? v : nullptr;
}
[[gnu::noinline]] static inline bool word_holds_op(const Cell* c) {
  const Cell* v = peek_value(c);
  return v && v->is(TypeId::op);
}
[[gnu::always_inline]] inline Cell* object_field(Node ctx, int32_t i) {
  return object_field(memory::series(ctx)->cells(), i);
}
// The value cell of an object's field that a set-word of a value computed in
// place (nothing run since this answered) may write as context::set would:
// its owner wants no change notices. Null otherwise. The writer then marks
// the field assigned (mark_assigned), as context::set does.
[[gnu::noinline]] inline Cell* field_slot(const Cell* w) {
  const Node ctx = w->context();
  const int32_t i = w->word_index();
  if (!ctx || ctx == context::global || i < 0) return nullptr;
  const Cell* cc = memory::series(ctx)->cells();
  if (context::kind(cc) != context::Kind::object) return nullptr;
  Cell* v = object_field(cc, i);
  return v && !context::notice_wanted(cc + 1) ? v : nullptr;
}
inline void mark_assigned(const Cell* w) {
  context::mark_assigned(w->context(), w->word_index());
}
// Frames the interpreter pushes on its hot paths (as stack::mark_interp_*,
// inline).
inline void push_frame(const Cell* word, stack::FrameKind kind) {
  stack::Frame* f = stack::frame_top;
  if (f >= stack::frame_limit) [[unlikely]] {
    if (kind == stack::FrameKind::eval)
      stack::mark_eval(word);
    else
      stack::mark_interp_native(word);
    return;
  }
  f->symbol = word->symbol();
  f->kind = kind;
  f->function_body = false;
  f->interpreted = true;
  f->unused = 0;
  f->caller_base = static_cast<uint32_t>(stack::arguments - stack::bottom);
  f->word_context = word->context();
  f->function_context = 0;
  f->saved_values = 0;
  stack::frame_top = f + 1;
  stack::arguments = stack::top;
}
// stack::unwind, inline: the callee's slot 0 stays as the caller's newest value.
inline void pop_frame() {
  Cell* callee = stack::arguments;
  stack::Frame* f = --stack::frame_top;
  stack::arguments = stack::bottom + f->caller_base;
  stack::top = callee + 1;
}
// The end of a call whose value was at `fn_slot` and whose result is at
// `base`: the frame goes and the result takes the value's slot.
inline void end_call(Cell* fn_slot, const Cell* base) {
  pop_frame();
  *fn_slot = *base;
  stack::top = fn_slot + 1;
}
// The value cell of a word; the errors of context::get when it has none.
inline Cell* word_value(const Cell* w) {
  if (Cell* v = peek_value(w)) [[likely]]
    return v;
  return context::get(w);
}

inline void set_position(const Cell& code) {
  uint64_t w[2];
  std::memcpy(w, &code, sizeof w);
  std::memcpy(&position, w, sizeof w);
}

// One level of the nesting count (see kMaxEvalDepth in evaluate.cpp) and
// of the machine stack (depth::level_floor): the position cell found is
// kept in its slot.
struct EvalDepth {
  EvalDepth() {
    Cell* t = eval_top + 1;
    if (t > eval_limit || depth::stack_pointer() < depth::level_floor) [[unlikely]]
      fire(ErrorCode::internal_stack_overflow);
    eval_top = t;
    uint64_t w[2];
    std::memcpy(w, &position, sizeof w);
    std::memcpy(static_cast<void*>(t), w, sizeof w);
  }
  ~EvalDepth() { eval_top--; }
};
// Restores the position cell when a block's evaluation ends (or unwinds).
struct PositionSave {
  ~PositionSave() {
    uint64_t w[2];
    std::memcpy(w, eval_top, sizeof w);
    std::memcpy(&position, w, sizeof w);
  }
};

// --- the fast operators ------------------------------------------------------

// The operators the interpreter computes in place when both operands allow
// it: the actions add ... xor~ and the comparison natives (indexes 25-31,
// equal? ... greater-or-equal?), wrapped in op! values made plain.
enum class FastOp : uint8_t {
  none,
  add,
  subtract,
  multiply,
  and_,
  or_,
  xor_,
  equal,
  not_equal,
  strict_equal,
  lesser,
  greater,
  lesser_or_equal,
  greater_or_equal,
  // The divisions (`/`, `%` and `//`): computed in place only when they
  // cannot fail (see integer_op); only the paths that decline to the
  // general one when integer_op does know them (walker_op_of).
  divide,
  remainder,
  modulo
};
constexpr bool is_math(FastOp f) { return f <= FastOp::xor_; }
constexpr bool is_division(FastOp f) { return f >= FastOp::divide; }

// The fast operators, one entry each in FastOp's order: the built-in it
// is (an action by its id; a native by its name, whose index start-up
// finds: note_fast_ops), the routine the float forms compute it with
// (actions::fast_math's MathOp, fast_compare's CompareOp), and a
// comparison's truth for a left operand below, equal to and above the
// right one (bits 0, 1, 2; 0 for the others). (`//` is a routine! of the
// library's: modulo_op.)
struct FastOpDef {
  ActionId action;     // (none_id for a native)
  const char* native;  // (null for an action)
  MathOp math;
  CompareOp compare;
  uint8_t truths;
};
inline constexpr FastOpDef kFastOpDefs[] = {
    {},
    {ActionId::add, nullptr, MathOp::add, {}, 0},
    {ActionId::subtract, nullptr, MathOp::subtract, {}, 0},
    {ActionId::multiply, nullptr, MathOp::multiply, {}, 0},
    {ActionId::and_, nullptr, MathOp::and_, {}, 0},
    {ActionId::or_, nullptr, MathOp::or_, {}, 0},
    {ActionId::xor_, nullptr, MathOp::xor_, {}, 0},
    {{}, "equal?", {}, CompareOp::equal, 0b010},
    {{}, "not-equal?", {}, CompareOp::not_equal, 0b101},
    {{}, "strict-equal?", {}, CompareOp::strict_equal, 0b010},
    {{}, "lesser?", {}, CompareOp::lesser, 0b001},
    {{}, "greater?", {}, CompareOp::greater, 0b100},
    {{}, "lesser-or-equal?", {}, CompareOp::lesser_or_equal, 0b011},
    {{}, "greater-or-equal?", {}, CompareOp::greater_or_equal, 0b110},
    {ActionId::divide, nullptr, MathOp::divide, {}, 0},
    {ActionId::remainder, nullptr, MathOp::remainder, {}, 0},
    {},
};
static_assert(std::size(kFastOpDefs) == static_cast<size_t>(FastOp::modulo) + 1);
inline constexpr const FastOpDef& fast_op_def(FastOp f) {
  return kFastOpDefs[static_cast<uint32_t>(f)];
}

// The fast operator of an op! cell (FastOp::none unless it is plain and
// wraps one of the operators above): read from a table indexed by the
// wrapped routine's number, actions in the first half, natives in the
// second (one load instead of a switch). Two tables: without the divisions
// (kFastOps: for callers that take integer_op as total) and with them
// (kWalkerOps: the caller goes the general way when integer_op declines).
// The actions' entries are made here from kFastOpDefs; the natives' at
// start-up (note_fast_ops): until then a native's operator is no fast one.
constexpr uint32_t kFastOpRoutines = 64;
static_assert(kActionCount < static_cast<int>(kFastOpRoutines));
using FastOpTable = std::array<FastOp, 2 * kFastOpRoutines>;
constexpr FastOpTable action_fast_ops(bool divisions) {
  FastOpTable t{};
  for (uint32_t f = 1; f < std::size(kFastOpDefs); f++)
    if (kFastOpDefs[f].action != ActionId::none_id &&
        (divisions || !is_division(static_cast<FastOp>(f))))
      t[static_cast<uint32_t>(kFastOpDefs[f].action)] = static_cast<FastOp>(f);
  return t;
}
inline FastOpTable kFastOps = action_fast_ops(false);
inline FastOpTable kWalkerOps = action_fast_ops(true);
// (conditionals.cpp's note_boot_natives, at start-up) The natives' entries
// of the tables above, found by their words' values.
void note_fast_ops();
// The operator `//` as the library makes it: an op! wrapping a routine!
// (its context names it) that computes, for two integers, the remainder
// by the divisor's magnitude made non-negative, as long as every global
// word its Qel definition reads still holds the value it held then (the
// routine runs that definition otherwise). Start-up fills it in
// (set_modulo_op); until then, and when the library made no such operator,
// `routine` is 0 and `//` is an ordinary call.
struct ModuloOp {
  // (Room for one word more than the definition reads today; the slots
  // past `count` repeat the last word, so that the check is one unrolled
  // run of fixed length.)
  static constexpr uint32_t kMaxWords = 10;
  Node routine = 0;
  uint32_t count = 0;
  uint64_t values[kMaxWords][2];  // each word's value, its 16 bytes
  uint32_t offsets[kMaxWords];    // each word's byte offset among the globals' cells
};
extern ModuloOp modulo_op;

// FastOp::modulo for the `//` of modulo_op, else FastOp::none (for an op!
// that is not a plain native or action; out of line, to keep the callers'
// code small).
[[gnu::noinline]] FastOp routine_op_of(const Cell* opv);

template <bool kWalker>
[[gnu::always_inline]] inline FastOp fast_op_in(const Cell* opv) {
  const FastOpTable& table = kWalker ? kWalkerOps : kFastOps;
  const uint32_t h = opv->header;
  const auto wt = static_cast<TypeId>((h >> 16) & 0xFF);
  const uint32_t k = opv->data1;
  if ((h & op::kPlain) && k < kFastOpRoutines) [[likely]] {
    if (wt == TypeId::action) return table[k];
    if (wt == TypeId::native) return table[kFastOpRoutines + k];
    return FastOp::none;
  }
  // (Only the tables with the divisions know `//`.)
  if constexpr (kWalker) return routine_op_of(opv);
  return FastOp::none;
}
[[gnu::always_inline]] inline FastOp fast_op_of(const Cell* opv) { return fast_op_in<false>(opv); }
[[gnu::always_inline]] inline FastOp walker_op_of(const Cell* opv) {
  return fast_op_in<true>(opv);
}

// True when the 16 bytes at a(i) and at b(i) are the same for each i below
// n (the differences gathered and tested once, without a branch per pair).
template <typename A, typename B>
[[gnu::always_inline]] inline bool same_bytes(int32_t n, A&& a, B&& b) {
#if defined(__SSE2__)
  __m128i diff = _mm_setzero_si128();
  for (int32_t i = 0; i < n; i++)
    diff = _mm_or_si128(diff,
                        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a(i))),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b(i)))));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
#else
  uint64_t diff = 0;
  for (int32_t i = 0; i < n; i++) {
    uint64_t x[2], y[2];
    std::memcpy(x, a(i), sizeof x);
    std::memcpy(y, b(i), sizeof y);
    diff |= (x[0] ^ y[0]) | (x[1] ^ y[1]);
  }
  return diff == 0;
#endif
}

// True while `//` may be computed in place: every word its definition
// reads holds its value of start-up, and no trace runs (a trace sees the
// definition's events).
[[gnu::always_inline]] inline bool modulo_intact() {
  if (!fast_paths) return false;
  const auto* cells = reinterpret_cast<const unsigned char*>(context::global_cells);
  return same_bytes(
      ModuloOp::kMaxWords, [&](int32_t i) { return cells + modulo_op.offsets[i]; },
      [&](int32_t i) { return modulo_op.values[i]; });
}
// `a // b` for integers: the remainder by |b|, made non-negative.
[[gnu::always_inline]] inline int32_t integer_modulo(int32_t a, int32_t b) {
  const int32_t m = b < 0 ? -b : b;
  const int32_t r = a % m;
  return r < 0 ? r + m : r;
}

// (evaluate.cpp)
[[gnu::noinline, gnu::cold]] void overflow_result(FastOp f, int32_t a, int32_t b, Cell* out);
[[gnu::noinline]] void inexact_quotient(int32_t a, int32_t b, Cell* out);
[[gnu::noinline]] bool modulo_result(int32_t a, int32_t b, Cell* out);
// Integer operands: the result written into `out` (an overflow gives a
// float, as the actions do; so does a division that is not exact). A
// division declines (false, `out` untouched) on a zero divisor and on the
// smallest integer divided by -1 (`//`: on the smallest divisor, whose
// magnitude does not fit, unless modulo_intact, and always unless kModulo):
// the general path raises their errors under the operator's own frame.
template <bool kModulo = false>
[[gnu::always_inline]] inline bool integer_op(FastOp f, int32_t a, int32_t b, Cell* out) {
  // (The result is written as two 64-bit words: whole-cell temporaries
  // would each take a stack slot in the callers this is inlined into.)
  int32_t r;
  bool truth;
  switch (f) {
    case FastOp::divide:
      if (b == 0 || (b == -1 && a == INT32_MIN)) [[unlikely]]
        return false;
      if (a % b != 0) {
        inexact_quotient(a, b, out);
        return true;
      }
      r = a / b;
      break;
    case FastOp::remainder:
      if (b == 0 || (b == -1 && a == INT32_MIN)) [[unlikely]]
        return false;
      r = a % b;
      break;
    case FastOp::modulo:
      // (Out of line, and only where kModulo asks for it: in the walker's
      // inlined paths the call would change what the compiler inlines
      // around them, and every call of the evaluator would pay for it. The
      // walker computes `//` in its out-of-line routines, infix_call and
      // eval_infix_call.)
      if constexpr (kModulo) return modulo_result(a, b, out);
      return false;
    case FastOp::add:
      if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
        return overflow_result(f, a, b, out), true;
      break;
    case FastOp::subtract:
      if (__builtin_sub_overflow(a, b, &r)) [[unlikely]]
        return overflow_result(f, a, b, out), true;
      break;
    case FastOp::multiply:
      if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
        return overflow_result(f, a, b, out), true;
      break;
    case FastOp::and_:
      r = a & b;
      break;
    case FastOp::or_:
      r = a | b;
      break;
    case FastOp::xor_:
      r = a ^ b;
      break;
    case FastOp::equal:
    case FastOp::strict_equal:
      truth = a == b;
      goto logic;
    case FastOp::not_equal:
      truth = a != b;
      goto logic;
    case FastOp::lesser:
      truth = a < b;
      goto logic;
    case FastOp::greater:
      truth = a > b;
      goto logic;
    case FastOp::lesser_or_equal:
      truth = a <= b;
      goto logic;
    default:
      truth = a >= b;
      goto logic;
  }
  {
    const uint64_t w[2] = {static_cast<uint64_t>(TypeId::integer),
                           uint64_t{static_cast<uint32_t>(r)} << 32};
    std::memcpy(static_cast<void*>(out), w, sizeof w);
    return true;
  }
logic:
  const uint64_t w[2] = {static_cast<uint64_t>(TypeId::logic) | (uint64_t{truth} << 32), 0};
  std::memcpy(static_cast<void*>(out), w, sizeof w);
  return true;
}


// --- routines defined in one file and called in another ----------------------
//
// (Each is described where it is defined.)

// evaluate.cpp
[[gnu::noinline]] void infix_call(Cell* start, FastOp f, const Cell& opv, const Cell& opword);
[[gnu::noinline]] int32_t eval_infix_call(const Cell& code, int32_t pc, int32_t end, Cell* start,
                                          Cell opv, Cell opword);
[[gnu::noinline]] int32_t infix_paren(int32_t pc, Cell* start, FastOp f, const Cell* opv,
                                      const Cell* opword);
[[gnu::noinline]] int32_t infix_callee(const Cell& code, int32_t pc, int32_t end, Cell* start,
                                       FastOp f, const Cell* opv, const Cell* opword,
                                       const Cell* callee);
[[gnu::noinline]] int32_t eval_set_word(const Cell& code, int32_t pc, int32_t end, Cell* start,
                                        const Cell& v);
// Or'ed into the position eval_set_word answers when it stored a pure
// expression's value in place: the expression ended before a value that is
// no operator, read since nothing ran, so no operator follows and the
// caller's own infix chain would find none. (A block holds fewer cells than
// this bit counts.)
constexpr int32_t kStoredInPlace = 0x40000000;
// The right operand at pc + 1 of the operator named by `opword` (a paren, a
// path or any expression but a call by word or one given in place),
// evaluated under a frame named by the operator, as the operator's call
// evaluates its argument (an error raised there names it, the calls made
// there list it); an object's field read through a path (plain_field)
// needs no frame. The value is pushed. Answers the position after it.
[[gnu::noinline]] int32_t infix_operand(const Cell& code, int32_t pc, int32_t end,
                                        const Cell& opword);
// A path at pc evaluated as eval_expression evaluates it (no trace runs).
[[gnu::noinline]] int32_t eval_arg_path(const Cell& code, int32_t pc, int32_t end, bool prefix);

// calls.cpp
[[noreturn]] void expect_arg(const Cell* frame_word, const Cell* fn, int32_t i, const Cell* value);
[[noreturn, gnu::noinline, gnu::cold]] void no_arg(const Cell& word, const Cell* fn, int32_t i);
[[gnu::noinline]] int32_t call_by_word(const Cell* val, const Cell& word, const Cell& code,
                                       int32_t pc, int32_t end);
// A native's or action's entry called with the refinement slots; a
// routine!'s C++ routine run on the arguments of the current frame. The run
// epoch moves again once either returns: what it wrote, after running code
// that found compiled bodies current, must be seen by their next run.
void call_entry(const Cell* fn, const int32_t* refs);
void call_native_code(Cell* fn);
// (`compiled_tried`: run_compiled_body answered false for this call before
// its set-up, which a second try would answer again unless it left a branch
// for the run.)
[[gnu::noinline]] void run_body_set_up(Cell* fn_slot, Cell* base, const Cell& word,
                                       bool compiled_tried);
namespace passing {
// Forgets what the call sites resolved (at start-up and at each collection,
// after which a node may name another series).
void forget_call_sites();
int32_t call_refined(const Cell* val, const Cell& word, const Cell& path, int32_t pos,
                     const Cell& code, int32_t pc, int32_t end);
}  // namespace passing

// path.cpp
namespace passing {
// eval_path is these: the commonest paths (a method or field of an object
// named by a word, or a block's element by an integer: object_word_path;
// any other path of two elements on a block, object or map, or one of more
// read in place: eval_short_path), a
// call of the function a path's head word holds (call_path_head: eval
// mode, code after the path), then the walk of any path. short_route says
// which of the first three a path evaluated from code may take (no trace
// runs).
constexpr int32_t kNotShort = INT32_MIN;
// (`held`: the head word's value cell, as short_route read it; nothing
// may have run since.)
[[gnu::noinline]] int32_t object_word_path(const Cell& path, const Cell* held, const Cell& code,
                                           int32_t pc, int32_t end);
[[gnu::noinline]] int32_t eval_short_path(const Cell& path, const Cell& code, int32_t pc,
                                          int32_t end);
// The method `f`, the field `idx` of the object `held` named by the word
// `key` of the path at pc, that path the right operand of the infix
// operator `opword` (short_route's in_place, the field found since anything
// last ran): called inside the operator's frame as infix_operand makes it.
[[gnu::noinline]] int32_t method_operand(const Cell& path, const Cell* held, const Cell* key,
                                         const Cell* f, int32_t idx, const Cell& code, int32_t pc,
                                         int32_t end, const Cell& opword);
[[gnu::noinline]] int32_t call_path_head(const Cell& path, const Cell& code, int32_t pc,
                                         int32_t end);
// A set-path whose head word holds a block, object or map, no trace
// running: of two elements whose element is an integer, word or string (or
// a get-word giving one), or of more whose steps before the last read in
// place (as read_path_in_place reads them) and whose last stores in place
// (a block's element by an integer, an object's field by a word, nobody to
// be told): the value at `store` set as walk_path sets it (its result
// pushed). kNotShort, nothing done, for any other.
[[gnu::noinline]] int32_t set_short_path(const Cell& path, Cell* store);
// The value of a path whose head word holds a block, object or map
// (short_route's short_path or in_place; `held` that value, read since
// anything last ran) when each of its steps reads in place, running
// nothing and unable to fail: a block's element by an integer, an object's
// field holding a value by a word, a map's value by a word (the key an
// integer or word as written, or a get-word giving one), and no value
// reached a function, an op or unset. Its value in `out`; false, nothing
// done, for any other path (the walk then reads it, from its head, and
// raises its errors: an index outside a block gives none, which the next
// step cannot read).
[[gnu::noinline]] bool read_path_in_place(const Cell& path, const Cell* held, Cell* out);
[[gnu::noinline]] int32_t walk_path(const Cell& path, const Cell& code, int32_t pc, int32_t end,
                                    PathMode mode, bool case_);
// A path as an operand of a pure expression: short_route and
// path_value_in_place (true, its value in `out`, when it reads in place).
[[gnu::noinline]] bool pure_path(const Cell& path, Cell* out);
// (in_place: the paths object_word_path takes, whose value plain_field may
// read in place; object_word is its older name.)
enum class ShortRoute : uint8_t { walk, head_call, short_path, in_place, object_word = in_place };
// (`held_out`, when given, receives the head word's value cell.)
[[gnu::always_inline]] inline ShortRoute short_route(const Cell& path,
                                                     const Cell** held_out = nullptr) {
  SeriesBuffer* s = buf(path);
  const int32_t head = path.head() < 0 ? 0 : path.head();
  const int32_t n = static_cast<int32_t>((s->tail - s->offset) >> 4) - head;
  if (!fast_paths || n < 2) return ShortRoute::walk;
  const Cell* cells = s->cells() + head;
  if (!cells[0].is(TypeId::word)) return ShortRoute::walk;
  const Cell* held = peek_value(cells);
  if (!held) return ShortRoute::walk;
  if (held_out) *held_out = held;
  const uint64_t hb = uint64_t{1} << static_cast<uint8_t>(held->type());
  if (hb & kCallTypes) return ShortRoute::head_call;
  if (!(hb & (bit(TypeId::block) | bit(TypeId::object) | bit(TypeId::map))))
    return ShortRoute::walk;
  // (A path of more elements: eval_short_path reads it in place, or leaves
  // it to the walk.)
  if (n != 2) return ShortRoute::short_path;
  const uint64_t kb = uint64_t{1} << static_cast<uint8_t>(cells[1].type());
  return ((hb & bit(TypeId::object)) && (kb & bit(TypeId::word))) ||
                 ((hb & bit(TypeId::block)) && (kb & bit(TypeId::integer)))
             ? ShortRoute::in_place
             : ShortRoute::short_path;
}
}  // namespace passing

// conditionals.cpp
namespace passing {

int32_t eval_if(const Cell& fnv, const Cell& word, const Cell& code, int32_t pc, int32_t end,
                int32_t kind);
// The general call of if, unless or either by word (their arguments
// evaluated under the native's frame).
int32_t eval_conditional(const Cell& fnv, const Cell& word, const Cell& code, int32_t pc,
                         int32_t end, int32_t kind);
// case and switch called by their words (the boot natives, known by their
// companion blocks: clause_companions, case's then switch's), no
// refinement: their blocks and conditions read in place as eval_if reads
// its own, the branch taken as eval_if takes one (a branch that is not
// pure evaluated under the native's frame). The position after the call;
// kNotInPlace, nothing done, where they do not read in place: the call is
// made the general way.
constexpr int32_t kNotInPlace = -1;
extern Node clause_companions[2];
int32_t eval_clauses(const Cell& fnv, const Cell& word, const Cell& code, int32_t pc, int32_t end);
// The boot case (0) or switch (1) that the native `fn` is, or -1.
// The indexes (below 32) of the natives a call by word reads in place (if,
// unless, either, switch, case) as bits: set at start-up.
extern uint32_t steered_natives;
inline int32_t clause_kind(const Cell* fn) {
  const Node c = fn->data3;
  if (c == clause_companions[0] && c) return 0;
  if (c == clause_companions[1] && c) return 1;
  return -1;
}

}  // namespace passing

// pure.cpp
[[gnu::noinline]] bool pure_paren(const Cell& paren, Cell* out);
// (`inner` > 0: the levels of parens its operands may nest, beyond its own.)
[[gnu::noinline]] bool pure_paren_nested(const Cell& paren, Cell* out, int32_t inner);
[[gnu::noinline]] int32_t eval_pure_block(SeriesBuffer* s, int32_t pc, int32_t end, Chain chain);
// What no longer holds of the judgements a PureBody was prepared under
// (each operator word its steps took holds an operator of the kind taken,
// a conditional's word that conditional; each set-word still names the
// value cell its end step writes), or null when they all hold. Both the
// verify runner and a parse paren's currency check read it.
const char* pure_body_changed(const PureBody& body);

// compiled.cpp
[[gnu::noinline]] bool run_compiled_body(const Cell& body, Node ctx, Cell* base, bool running);
// run_compiled_body for a call whose frame is not pushed yet, the function's
// values from `base` on: true when the body was run by steps that run no
// other code (and cannot see the frames); false otherwise, nothing done but
// a set-word's store whose rest is left to the body's run once the frame is
// pushed (run_plain_function then goes on from there).
[[gnu::noinline]] bool run_compiled_unframed(const Cell& body, Node ctx, Cell* base);
// run_compiled_unframed of a body whose steps are pure: true, its value in
// `out` (nothing pushed); false, nothing done.
[[gnu::noinline]] bool pure_unframed(const Cell& body, Node ctx, Cell* base, Cell* out);
// A call of a function! with a pure compiled body computed in place (its
// arguments written at the stack top, not pushed): true, the value in
// `out`; false when it does not apply (nothing done).
// (`cache`, when given: what the call site kept from its last such call.)
bool pure_call(const Cell* fn, int32_t argc, Cell* out, PureCallCache* cache = nullptr);
// (in_place.cpp) eval_if of a condition whose first word (at pc) holds the function! `fn`:
// the call computed in place when its body is pure and its arguments are
// read in place, the branch then taken as eval_if takes it; else (nothing
// done) the general way, eval_conditional.
[[gnu::noinline]] int32_t eval_if_call(const Cell& fnv, const Cell& word, const Cell& code,
                                       int32_t pc, int32_t end, int32_t kind, const Cell* fn);
// The function value whose call eval_if_call last declined (eval_if sends
// its calls the general way at once: declining is never wrong).
extern Cell declined_condition;
// (conditionals_predicates.cpp) The condition at pc (before lim) read in
// place: a pure expression, or a call of `not`, a type predicate, `empty?`,
// `tail?`, `head?` or `find`, or `any` or `all` of a literal block, on
// such: its value in `out` and the position after it, or -1 (nothing has
// run). The one reader of conditions for if, unless, either, while, any,
// all and case.
int32_t predicate_at(const Cell* cells, int32_t pc, int32_t lim, Cell* out);
// (conditionals.cpp) The operators of a condition from the one at `at`
// on, pure_chain having stopped there with a value in `out` that is no
// integer: equalities (`=`, `<>`, `==`) of a string, character, none or
// logic! value and a pure operand or a pick, then pure_chain's: the
// position where the condition ends, or -1 (nothing has run). The operator
// cell where it last declined is kept in declined_equality (callers send
// the condition there the general way at once: a hint only).
[[gnu::noinline]] int32_t equality_chain(const Cell* cells, int32_t at, int32_t lim, Cell* out);
extern const Cell* declined_equality;
// Where predicate_at declined a condition (if's, unless's, either's,
// while's), the code's node and the condition's position (site_of), one
// place each by a hash of the site: the condition there goes the general
// way at once next time. Several sites that decline in turn (a loop's
// conditions on maps, hashes, calls of other actions) keep their places.
// (A hint only: whatever code comes to have that node, the general path
// gives the same result.) (Defined in conditionals.cpp.)
constexpr uint32_t kDeclinedBits = 8;
extern uint64_t declined_predicates[1u << kDeclinedBits];
[[gnu::always_inline]] inline uint64_t site_of(const Cell& code, int32_t pc) {
  return uint64_t{code.node()} << 32 | static_cast<uint32_t>(pc);
}
[[gnu::always_inline]] inline uint64_t& declined_place(uint64_t site) {
  return declined_predicates[(site * 0x9E3779B97F4A7C15ull) >> (64 - kDeclinedBits)];
}
namespace passing {
// False where eval_clauses declined the call at pc before (its site among
// the declined conditions: the call goes the general way at once).
[[gnu::always_inline]] inline bool clauses_may_try(const Cell& code, int32_t pc) {
  const uint64_t site = site_of(code, pc);
  return declined_place(site) != site;
}
}  // namespace passing
// True when the compiled body a PureCallCache keeps depends on the value
// cell `slot` (a global word's).
bool pure_call_reads(const PureCallCache& cache, const Cell* slot);
// Set by run_compiled_body (not running) when it answered false because the
// body's steps did not compile (its record not ok: asked again, it answers
// the same while the record stands); read and cleared by its caller.
extern bool compiled_declined;
// A flag of a function's cache summary (spec_cache.cpp's free header bits):
// a call by run_plain_function found its body's steps not compiled, and its
// next calls go to the body's set-up at once. Only ever a shortcut not
// taken (the set-up's run evaluates the body as the steps would): a cache
// built again drops it.
constexpr uint32_t kBodyDeclined = 0x800;
[[gnu::noinline]] void note_body_declined(const Cell* fn);
// True when a run_compiled_body before the body's set-up left a branch that
// is not pure for the run to take.
bool compiled_branch_deferred();

// --- calls -------------------------------------------------------------------

// Header flags of a cache's summary cell: every argument is a plain
// evaluated one and there are no refinements (kPlainCall); every argument
// before the first refinement is a plain evaluated one (kPlainHead: a native
// or action called by word, its refinements all off, takes the short path),
// their number kept in the header's top 16 bits (kHeadShift).
constexpr uint32_t kPlainCall = 0x100;
constexpr uint32_t kPlainHead = 0x200;
constexpr uint32_t kHeadShift = 16;

inline void typecheck(const Cell* frame_word, const Cell* fn, int32_t i, const Descriptor& d,
                      const Cell* value) {
  if (!(d.types & (uint64_t{1} << static_cast<uint8_t>(value->type())))) [[unlikely]]
    expect_arg(frame_word, fn, i, value);
}

// The boot natives if, unless and either (index 1, 2 or 3), or 0.
inline int32_t conditional_kind(const Cell* fn) {
  uint32_t i = fn->data1;
  if (i < 1 || i > 3 || !fn->is(TypeId::native)) return 0;
  if (!passing::conditional_companions[i]) return 0;
  return passing::conditional_companions[i] == fn->data3 ? static_cast<int32_t>(i) : 0;
}

// The kind of the conditional (conditional_kind) the word `c` holds, or 0.
inline int32_t conditional_at(const Cell* c) {
  if (!c->is(TypeId::word)) return 0;
  const Cell* v = peek_value(c);
  return v ? conditional_kind(v) : 0;
}

// True when a function value's spec cache is built and its summary has the
// flag `kFlag` (the summary is cell 1 of the companion block for every
// function type): plain_call, every argument an evaluated one and no
// refinements; plain_head_call, every argument before the first refinement.
template <uint32_t kFlag>
inline bool summary_says(const Cell* val) {
  const Cell* summary = memory::series(val->data3)->cells() + function::kCache;
  return (summary->header & (0xFFu | kFlag)) == (static_cast<uint32_t>(TypeId::integer) | kFlag);
}
inline bool plain_call(const Cell* val) { return summary_says<kPlainCall>(val); }
inline bool plain_head_call(const Cell* val) { return summary_says<kPlainHead>(val); }
// plain_call, and its body not marked kBodyDeclined (in the same masked
// compare: call_by_word sends a marked one to the set-up's run at once).
inline bool plain_call_compiled(const Cell* val) {
  const Cell* summary = memory::series(val->data3)->cells() + function::kCache;
  return (summary->header & (0xFFu | kPlainCall | kBodyDeclined)) ==
         (static_cast<uint32_t>(TypeId::integer) | kPlainCall);
}

// The spec cache of a function value that plain_call accepted (`fixed`: the
// cell count of its companion's fixed part).
inline CacheInfo plain_cache(const Cell* fn, int32_t fixed) {
  const Node node = fn->data3;
  const Cell* summary = memory::series(node)->cells() + function::kCache;
  return {node,
          fixed - 1,
          static_cast<int32_t>(summary->data1),
          static_cast<int32_t>(summary->data2),
          static_cast<int32_t>(summary->data3),
          true,
          static_cast<int32_t>(summary->header >> kHeadShift)};
}

// The `argc` arguments at `c` (pc: its position, lim: the code's limit) of
// a call of a function whose spec summary is `ci`, read in place when each
// is a literal or a word holding a plain value (its evaluation runs nothing
// and cannot fail) of a type the spec takes, with no operator after it:
// true, the values written from `base` on (nothing pushed); false else,
// nothing done (the arguments may still be expressions pure_at reads).
[[gnu::always_inline]] inline bool args_in_place(const CacheInfo& ci, int32_t argc, const Cell* c,
                                                 int32_t pc, int32_t lim, Cell* base) {
  for (int32_t i = 0; i < argc; i++, c++) {
    const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(c->type());
    const Cell* v = c;
    if (!(tb & kSelfTypes)) [[unlikely]] {
      if (!(v = plain_word_value(c))) return false;
    }
    if (pc + i + 1 < lim && c[1].is(TypeId::word) && word_holds_op(c + 1)) [[unlikely]]
      return false;
    if (!(descriptor(ci, i + 1).types & (uint64_t{1} << static_cast<uint8_t>(v->type()))))
      return false;
    base[i] = *v;
  }
  return true;
}

// --- infix operators ---------------------------------------------------------

// The index of the field of the object `obj` named by `word`, as
// object::find_word_index finds it, remembered by the object's word table:
// the objects made from one prototype share theirs, so that the fields and
// methods of thousands of them read by path are found at once (operators'
// operands, path.cpp's routes). A table gains words only at its end (one
// shared is never changed; an object that gains a word takes a table of its
// own), so a field found stays where it is while no collection has run
// (which may give the table's node to another).
struct TableField {
  Node table;
  SymbolId sym;
  int32_t idx;
  uint64_t cycle;
};
inline constexpr uint32_t kTableFields = 256;
extern TableField table_fields[kTableFields];
[[gnu::always_inline]] inline int32_t table_field_index(const Cell* obj, const Cell* word) {
  const Node table = context::word_table(obj->data1);
  const SymbolId sym = word->symbol();
  TableField& m = table_fields[(table * 31u + sym) % kTableFields];
  if (m.table == table && m.sym == sym && m.cycle == collector::cycles) [[likely]]
    return m.idx;
  const int32_t idx = object::find_word_index(obj, word);
  if (idx >= 0) m = {table, sym, idx, collector::cycles};
  return idx;
}

// The value a path of short_route's in_place reads, when it is a plain
// value, read as the path's evaluation reads it (nothing runs and nothing
// can fail): the field the object `held` (the path's head word's value) has
// of the path's second word's name (a get runs no handler), or the element
// of the block `held` at the path's integer. Null for any other (a function,
// an op; a field that holds none, whose read raises the error).
[[gnu::always_inline]] inline const Cell* plain_field(const Cell& path, const Cell* held) {
  const int32_t head = path.head() < 0 ? 0 : path.head();
  const Cell* key = buf(path)->cells() + head + 1;
  if (held->is(TypeId::block)) {
    const Cell* f = block::path_pick(held, key->integer());
    return word_special(f) ? nullptr : f;
  }
  const int32_t idx = table_field_index(held, key);
  const Cell* values = idx >= 0 ? context::values(held->data1) : nullptr;
  if (!values) return nullptr;
  const Cell* f = values + idx;
  return word_special(f) || f->is(TypeId::none_id) ? nullptr : f;
}

// A path taken as an operand (short_route's `route`, `held` the head word's
// value it read; nothing has run since): its value in `out` when it reads in
// place (plain_field, read_path_in_place), running nothing and unable to
// fail. False, nothing done, otherwise.
[[gnu::always_inline]] inline bool path_value_in_place(const Cell& path,
                                                       passing::ShortRoute route,
                                                       const Cell* held, Cell* out) {
  if (route == passing::ShortRoute::in_place) {
    const Cell* f = plain_field(path, held);
    if (!f) return false;
    *out = *f;
    return true;
  }
  return route == passing::ShortRoute::short_path && passing::read_path_in_place(path, held, out);
}

// An infix operator at pc (`opv` its value, `opword` its word); the left
// operand is the value at `start`, `lim` the code's current end;
// `right_value`, when given, is the value of the word at pc + 1, read since
// anything last ran. A plain
// native or action operator takes its right operand in place when it is a
// literal, a lit-word, or a word or get-word with a plain value, evaluates it
// otherwise (infix_operand), and is computed in place when it is one of the
// fast operators.
inline int32_t eval_infix(const Cell& code, int32_t pc, int32_t end, int32_t lim, Cell* start,
                          const Cell* opv, const Cell* opword, const Cell* right_value = nullptr) {
  const uint32_t oh = opv->header;
  const auto wt = static_cast<TypeId>((oh >> 16) & 0xFF);
  if (!fast_paths || !(oh & op::kPlain) || (wt != TypeId::native && wt != TypeId::action) ||
      pc + 1 >= lim) [[unlikely]]
    return eval_infix_call(code, pc, end, start, *opv, *opword);
  const FastOp f = walker_op_of(opv);
  const Cell* rc = buf(code)->cells() + pc + 1;
  const uint64_t rb = uint64_t{1} << static_cast<uint8_t>(rc->type());
  const Cell* operand = nullptr;
  const Cell* callee = nullptr;
  Cell lit;
  if (rb & kSelfTypes) {
    operand = rc;
  } else if (rb & bit(TypeId::word)) {
    const Cell* v = right_value ? right_value : peek_value(rc);
    if (v) {
      const uint64_t vb = uint64_t{1} << static_cast<uint8_t>(v->type());
      if (!(vb & kWordSpecial))
        operand = v;
      else if (vb & kCallTypes)
        callee = v;
    }
  } else if (rb & (bit(TypeId::lit_word) | bit(TypeId::get_word))) {
    // A lit-word gives its word, a get-word a plain value as a word would:
    // nothing runs and nothing can fail, so no frame is wanted.
    if (rb & bit(TypeId::lit_word)) {
      lit = *rc;
      lit.header = static_cast<uint32_t>(TypeId::word);
      operand = &lit;
    } else if (const Cell* v = peek_value(rc); v && !word_special(v)) {
      operand = v;
    }
  }
  int32_t npc = pc + 2;
  if (operand) {
    if (f != FastOp::none && start->is(TypeId::integer) && operand->is(TypeId::integer) &&
        integer_op(f, start->integer(), operand->integer(), start)) [[likely]] {
      stack::top = start + 1;
      return npc;
    }
    // Both operands in place for the call (the op's cells may move once the
    // right operand is copied; keep the op's own cells first).
    Cell o = *opv, w = *opword;
    start[1] = *operand;
    stack::top = start + 2;
    infix_call(start, f, o, w);
    return npc;
  }
  // A paren on the right of a fast operator whose left operand is no
  // integer (an integer's took infix_paren already): infix_paren too, which
  // computes a pure paren in place and evaluates any other as
  // infix_operand would. (Not `//`: its call by eval_infix_call.)
  if (!callee && (rb & bit(TypeId::paren)) && f != FastOp::none && f != FastOp::modulo)
    return infix_paren(pc, start, f, opv, opword);
  Cell o = *opv, w = *opword;
  stack::top = start + 1;
  if (callee) {
    // A call by word (the value read above, before anything ran), under a
    // frame named by the operator as infix_operand makes it: an error or a
    // trace of the call counts that frame too.
    const Cell word = *rc;
    push_frame(&w, stack::FrameKind::native);
    npc = call_by_word(callee, word, code, pc + 2, end);
    if (exits::pending) return npc;
    pop_frame();
  } else {
    npc = infix_operand(code, pc, end, w);
  }
  if (exits::pending) return npc;
  if (f != FastOp::none && start->is(TypeId::integer) && start[1].is(TypeId::integer) &&
      integer_op(f, start->integer(), start[1].integer(), start)) [[likely]] {
    stack::top = start + 1;
    return npc;
  }
  infix_call(start, f, o, w);
  return npc;
}

// --- pure expressions ----------------------------------------------------
//
// A pure expression runs nothing and cannot fail: a literal or a word with a
// plain value (or a path read in place), followed by fast operators on
// numbers (integers, or floats as the actions' fast forms take them) whose
// right operands are number literals, words with number values, paths read
// in place giving numbers (pure_path_shape: a block's
// element by an integer, an object's field or a map's value by a word, step
// after step), or parens holding one such expression (one level). Its value is computed in place, without the
// position cell, the nesting count or a set-word's frame, which only an
// error or a trace would see. The routines below answer that they do not
// apply before they have changed anything, and the general path then
// evaluates the code as always.

// True when the stacks and the nesting count have room for what evaluating
// a block with a paren inside would take (the general path raises the
// overflow errors otherwise), with a margin: the general path's own
// pushes (a conditional's arguments, `return`'s) must fit wherever the
// fast path succeeds, so that the depth limit is met at the same depth.
// Short of it the general path decides.
[[gnu::always_inline]] inline bool pure_room() {
  return eval_top < eval_pure_limit && stack::limit - stack::top > 8;
}

// The paths a pure expression may read (passing::pure_path), by their
// shape: more than two elements, or two the second a get-word. (One of two
// whose key is written, short_route's in_place, is left to the operators'
// own reading: it is often a method's call.)
[[gnu::always_inline]] inline bool pure_path_shape(const Cell& path) {
  SeriesBuffer* s = buf(path);
  const int32_t head = path.head() < 0 ? 0 : path.head();
  const int32_t n = static_cast<int32_t>((s->tail - s->offset) >> 4) - head;
  return n > 2 || (n == 2 && s->cells()[head + 1].is(TypeId::get_word));
}
// One operand into `out`; a paren only when `nest` (the levels of parens
// it may take, their own included); a path when it reads in place
// (pure_path_shape, then passing::pure_path).
[[gnu::always_inline]] inline bool pure_operand(const Cell* c, Cell* out, int32_t nest) {
  const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(c->type());
  if (tb & kSelfTypes) {
    *out = *c;
    return true;
  }
  if (tb & bit(TypeId::word)) {
    const Cell* v = peek_value(c);
    if (!v || word_special(v)) return false;
    *out = *v;
    return true;
  }
  if (nest && (tb & bit(TypeId::paren)))
    return nest > 1 ? pure_paren_nested(*c, out, nest - 1) : pure_paren(*c, out);
  if (tb & bit(TypeId::path)) return pure_path_shape(*c) && passing::pure_path(*c, out);
  return false;
}

// (pure.cpp) A fast operator on the number `left` and its right operand,
// the cell `operand` (null when there is none) as pure_operand reads it,
// when they are not both integers: the value the walker's operator call
// gives (actions::fast_math, fast_compare) in `left`; false, nothing done,
// where those decline (a value that is no number, `%` and `//` with a
// float, a division by zero, == of a float and an integer) and for
// FastOp::none.
[[gnu::noinline]] bool pure_float_op(FastOp f, Cell* left, const Cell* operand, int32_t nest);

// True for a word spelled `pick` (pure_pick then asks whether it holds the
// boot action: most words declined here are other calls, told by the
// spelling alone, inline).
[[gnu::always_inline]] inline bool picks(const Cell* c) {
  return c->is(TypeId::word) && c->symbol() == pick_symbol;
}

// (pure.cpp) A call of the boot action `pick` by its word at pc (before
// lim) on a block and an integer (each argument a literal, a plain word, a
// path read in place or such a pick, the index's integer operators
// included, as the call's arguments take them): the element (or none) in
// `out`, as the action's entry gives it, and the position after the call;
// -1, nothing done, for anything else (another value in the word, other
// arguments, an unset element, the stacks short of the room the call's
// frames and arguments would take). It runs nothing and cannot fail.
[[gnu::noinline]] int32_t pure_pick(const Cell* cells, int32_t pc, int32_t lim, Cell* out);
// (pure.cpp) The fast operator f on the number `left` and the pick at pc
// (pure_pick) as its right operand, into `left`: the position after it, or
// -1, nothing done, where pure_float_op would decline with such a value.
[[gnu::noinline]] int32_t pure_pick_operand(FastOp f, Cell* left, const Cell* cells, int32_t pc,
                                            int32_t lim);

// The operators that follow a first operand (its value in `out`, pc after
// it): the position where the expression ends; when an operator is met that
// is not pure, ~pc of that operator (negative), `out` holding the value of
// the expression before it. Operators on floats only with kFloats (else a
// float operand is not pure: the callers whose code must stay as short as
// it was leave floats to the general path).
// With kPicks, a right operand may also be a pick (pure_pick_operand; not
// for the set-word's own operators, whose declines it would slow).
template <bool kFloats = false, bool kPicks = kFloats>
[[gnu::always_inline]] inline int32_t pure_chain(const Cell* cells, int32_t pc, int32_t lim,
                                                 Cell* out, int32_t nest) {
  while (pc < lim) {
    const Cell* next = cells + pc;
    if (!next->is(TypeId::word)) return pc;
    const Cell* val = peek_value(next);
    if (!val || !val->is(TypeId::op)) return pc;
    const FastOp f = walker_op_of(val);
    if (f == FastOp::none || !out->is(TypeId::integer) || pc + 1 >= lim) [[unlikely]] {
      // (A float on the left, out of line; a right operand that is a paren
      // the general evaluation found impure is left to it without the call.)
      if (!kFloats ||
          (pc + 1 < lim && next[1].is(TypeId::paren) &&
           (buf(next[1])->flags & series_flag::impure)) ||
          !pure_float_op(f, out, pc + 1 < lim ? next + 1 : nullptr, nest))
        goto declined;
    } else {
      Cell right;
      if (!pure_operand(next + 1, &right, nest)) goto declined;
      if (!right.is(TypeId::integer)) [[unlikely]] {
        // (A float on the right: the same call, the operand read again.)
        if (!kFloats || !pure_float_op(f, out, next + 1, nest)) return ~pc;
      } else if (!integer_op<true>(f, out->integer(), right.integer(), out)) {
        return ~pc;
      }
    }
    pc += 2;
    continue;
  declined:
    // (A right operand that calls the boot `pick`: pure_pick_operand.)
    if constexpr (kPicks) {
      if (pc + 1 < lim && picks(next + 1)) {
        const int32_t e = pure_pick_operand(f, out, cells, pc + 1, lim);
        if (e >= 0) {
          pc = e;
          continue;
        }
      }
    }
    return ~pc;
  }
  return pc;
}

// The pure expression at pc (before lim), its first operand a paren only
// when `nest_first`, its right operands when `nest`: its value in `out` and
// the position after it, or -1 (nothing done). The one reader of a pure
// expression from the code for a paren, a block's leading expressions and
// the natives' expressions in place. A first operand that calls `pick`
// only with kPickFirst (a block's leading expressions decline at a call
// word so often that the look costs more than it gives).
template <bool kPickFirst = true>
[[gnu::always_inline]] inline int32_t pure_at(const Cell* cells, int32_t pc, int32_t lim, Cell* out,
                                              int32_t nest_first, int32_t nest) {
  int32_t p = pc + 1;
  if (!pure_operand(cells + pc, out, nest_first) &&
      (!kPickFirst || !picks(cells + pc) || (p = pure_pick(cells, pc, lim, out)) < 0))
    return -1;
  const int32_t e = pure_chain<true>(cells, p, lim, out, nest);
  return e < 0 ? -1 : e;
}

// --- the general evaluator's hot routines ------------------------------------

inline int32_t eval_arg(const Cell& code, int32_t pc, int32_t end, bool prefix,
                        int32_t lim = -1);

// The infix operators that follow a value pushed at `start` (pc is after
// it); `s` is the code's buffer, valid while nothing has been evaluated;
// `lim`, when not negative, the code's end as read since anything last ran
// (else it is read here). With `Known`, the caller has just read the
// word at pc and found it holds the op `first_op` (with `lim`, nothing
// having run since): the first operator is not looked at again.
template <bool Known = false>
[[gnu::always_inline]] inline int32_t infix_chain(const Cell& code, int32_t pc, int32_t end,
                                                  Cell* start, SeriesBuffer* s, int32_t lim = -1,
                                                  Cell* first_op = nullptr) {
  const Cell* next;
  Cell* val;
  if constexpr (Known) {
    next = s->cells() + pc;
    val = first_op;
    goto known_op;
  }
  for (;;) {
    if (lim < 0) {
      lim = static_cast<int32_t>((s->tail - s->offset) >> 4);
      if (end < lim) lim = end;
    }
    if (pc >= lim) return pc;
    next = s->cells() + pc;
    if (!next->is(TypeId::word)) return pc;
    val = peek_value(next);
    if (!val || !val->is(TypeId::op)) return pc;
  [[maybe_unused]] known_op:
    // A fast operator on integers whose right operand is an integer in the
    // code or a word's integer value: computed here (nothing is evaluated,
    // so the code's buffer stays valid).
    if (fast_paths && start->is(TypeId::integer) && pc + 1 < lim) [[likely]] {
      const FastOp f = walker_op_of(val);
      if (f != FastOp::none) {
        const Cell* rc = next + 1;
        const Cell* rv = rc->is(TypeId::word) ? peek_value(rc) : nullptr;
        if (rv) rc = rv;
        if (rc->is(TypeId::integer) && integer_op(f, start->integer(), rc->integer(), start)) {
          stack::top = start + 1;
          pc += 2;
          continue;
        }
        if (rc->is(TypeId::paren)) {
          pc = infix_paren(pc, start, f, val, next);
          if (exits::pending) return pc;
          s = buf(code);
          lim = -1;
          continue;
        }
        if (rv && ((uint64_t{1} << static_cast<uint8_t>(rv->type())) & kCallTypes)) {
          pc = infix_callee(code, pc, end, start, f, val, next, rv);
          if (exits::pending) return pc;
          s = buf(code);
          lim = -1;
          continue;
        }
        pc = eval_infix(code, pc, end, lim, start, val, next, rv);
        if (exits::pending) return pc;
        s = buf(code);
        lim = -1;
        continue;
      }
    }
    pc = eval_infix(code, pc, end, lim, start, val, next);
    if (exits::pending) return pc;
    s = buf(code);
    lim = -1;
  }
}

// eval_expression with its commonest case handled in place, for the hot
// callers (a block's expressions, arguments, set-word values, conditions):
// with no trace running, a literal or a word with a plain value is pushed
// and the operators that follow are evaluated here. `lim`, when not
// negative, is the code's end as read since anything last ran.
[[gnu::always_inline]] inline int32_t eval_arg(const Cell& code, int32_t pc, int32_t end,
                                               bool prefix, int32_t lim) {
  if (fast_paths) [[likely]] {
    SeriesBuffer* s = buf(code);
    const Cell* c = s->cells() + pc;
    const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(c->type());
    Cell* start = stack::top;
    // A copy of the code's cell that stays put while it is evaluated (one
    // for all the cases, to keep the callers' frames small).
    Cell held;
    if (tb & bit(TypeId::word)) {
      if (const Cell* v = peek_value(c)) [[likely]] {
        const uint64_t vb = uint64_t{1} << static_cast<uint8_t>(v->type());
        if (!(vb & kWordSpecial)) [[likely]] {
          stack::push(v);
          if (prefix) return pc + 1;
          return infix_chain(code, pc + 1, end, start, s, lim);
        }
        if (vb & kCallTypes) {
          held = *c;
          pc = call_by_word(v, held, code, pc + 1, end);
          // (At the given end no operator follows: the code's own end,
          // never past it, need not be read.)
          if (exits::pending || prefix || pc >= end) return pc;
          return infix_chain(code, pc, end, start, buf(code));
        }
      }
    } else if (tb & kSelfTypes) {
      stack::push(c);
      if (prefix) return pc + 1;
      return infix_chain(code, pc + 1, end, start, s, lim);
    } else if (tb & bit(TypeId::paren)) {
      held = *c;
      passing::eval(&held, Chain::no);
      if (exits::pending || prefix || pc + 1 >= end) return pc + 1;
      return infix_chain(code, pc + 1, end, start, buf(code));
    } else if (tb & bit(TypeId::set_word)) {
      held = *c;
      pc = eval_set_word(code, pc, end, start, held);
      if (pc & kStoredInPlace) [[likely]]
        return pc & ~kStoredInPlace;
      if (exits::pending || prefix) return pc;
      return infix_chain(code, pc, end, start, buf(code));
    } else if (tb & bit(TypeId::path)) {
      return eval_arg_path(code, pc, end, prefix);
    }
  }
  return passing::eval_expression(code, pc, end, prefix, false);
}

// A block's values from pc (`end`: its end as read before), each
// expression's value dropped by the next, the last one's pushed (and stored
// in the frame's slot 0 with Chain::yes); `first(pc, end)` evaluates the
// first expression as eval_arg does, the others go through eval_arg.
// (`library`: the block's library mark, equal to in_library.)
template <typename First>
[[gnu::always_inline]] inline void eval_values(const Cell& code, int32_t pc, int32_t end,
                                               Chain chain, bool library, First&& first) {
  EvalDepth depth;
  Cell* base = stack::top;
  if (tracing_q) {
    fire_event(Event::enter, &code, pc, nullptr, nullptr);
    // (The callback may have changed the block.)
    end = limit_of(code, end);
  }
  if (pc >= end) {
    set_unset(stack::push_slot());
  } else {
    PositionSave save;
    if (!library) set_position(code);
    if (!library) position.set_head(pc);
    // A safe point before the first expression too: a loop whose body is
    // one expression collects like any other.
    collector::entry_safe_point();
    pc = first(pc, end);
    // `end` is the code's end as read since anything last ran, at the top
    // of each turn (a collection at the safe point moves the buffer but
    // keeps its length).
    for (;;) {
      if (exits::pending) return;
      if (tracing_q) fire_event(Event::expr, &code, pc, nullptr, base);
      // Past the end read before: past the end now too (a block only
      // ends earlier by shrinking), so the end is read again only when
      // more may follow, or for the trace's exit event.
      if (pc >= end && !tracing_q) break;
      end = limit_of(code, end);
      if (pc >= end) break;
      stack::top = base;
      collector::safe_point();
      if (!library) position.set_head(pc);
      pc = eval_arg(code, pc, end, false, end);
    }
  }
  if (tracing_q) fire_event(Event::exit, &code, end, nullptr, base);
  stack::top = base + 1;
  if (chain == Chain::yes) *stack::arguments = *base;
}

// --- the branches of if, unless and either -----------------------------------

namespace passing {

// The branch `body` of if, unless or either (the conditional `fnv` named
// by `word`) evaluated under the conditional's frame, its arguments on the
// stack as eval_conditional leaves them: the condition and the branch
// blocks at `blocks` (nothing may have run since they were read, and
// pure_room must have left room for them). The value ends at the stack top
// in the slot pushed for the conditional; on a pending exit the stacks stay
// as they are.
// (`run(code)` evaluates the block as passing::eval does, Chain::yes.)
template <typename Run>
[[gnu::always_inline]] inline void framed_branch(const Cell& fnv, const Cell& word,
                                                 const Cell& cond, const Cell* blocks,
                                                 bool either, const Cell& body, Run&& run) {
  const Cell code = body;
  Cell* fn_slot = stack::push(&fnv);
  Cell* base = stack::top;
  push_frame(&word, stack::FrameKind::native);
  Cell* args = stack::top;
  stack::top += either ? 3 : 2;
  args[0] = cond;
  args[1] = blocks[0];
  if (either) args[2] = blocks[1];
  run(code);
  if (exits::pending) return;
  end_call(fn_slot, base);
}

}  // namespace passing

// --- function bodies ---------------------------------------------------------

// A function body's run set-up, undone when the run ends or unwinds: the
// function's words read this call's values (from `base` on), its frame
// (`me`, when there is one) is the one `return` and `exit` stop at, and
// tracing_q goes back to `tracing`. (The context is found again at the
// end: a collection may have moved its buffer.)
struct BodyRun {
  Node ctx;
  uint32_t saved_values;
  stack::Frame* frame;
  bool tracing;
  BodyRun(Node context, Cell* base, stack::Frame* me, bool saved_tracing)
      : ctx(context), frame(me), tracing(saved_tracing) {
    Cell* cc = context::context_cell(ctx);
    saved_values = cc->data2;
    cc->data2 = stack::index_of(base) + 1;
    if (me) me->function_body = true;
  }
  ~BodyRun() {
    context::context_cell(ctx)->data2 = saved_values;
    if (frame) frame->function_body = false;
    tracing_q = tracing;
  }
};

// The run of a function! called by `word` whose frame is the top one, its
// value at `fn_slot` and its arguments and locals from `base` on; the
// result replaces the function value.
template <bool kDeclined = false>
[[gnu::always_inline]] inline void run_plain_function(Cell* fn_slot, Cell* base,
                                                      const Cell& word) {
  // A body whose compiled steps give its value needs nothing of
  // run_function's set-up (when no trace is installed, which would trace
  // it or the call). A body whose steps did not compile is marked so in
  // the function's cache summary (kBodyDeclined); `kDeclined`: the caller
  // found it marked (call_by_word: plain_call_compiled), and the set-up
  // runs at once.
  if (fast_paths && !kDeclined) {
    const Cell* body = function::extra(fn_slot, function::kBody);
    if (body->is(TypeId::block)) {
      if (run_compiled_body(*body, fn_slot->data1, base, false)) {
        if (!exits::pending) end_call(fn_slot, base);
        return;
      }
      if (compiled_declined) [[unlikely]]
        note_body_declined(fn_slot);
    }
  }
  // (A body that is no block is not compiled by the run either.)
  run_body_set_up(fn_slot, base, word, fast_paths);
}

}  // namespace qel::interpreter
