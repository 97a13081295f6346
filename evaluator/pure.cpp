// Pure expressions: a literal or a word with a plain value, followed by
// fast operators on integers whose right operands are integer literals,
// words with integer values or parens holding one such expression, run
// nothing and cannot fail, so their values are computed in place (see
// interpreter_internal.h, which holds pure_operand and pure_chain for the
// evaluator's hot paths). Here: a paren of one pure expression, the
// leading pure expressions of a block, and the loop bodies made only of
// pure expressions, prepared once per loop call into steps
// (prepare_pure_body) and run at each iteration (run_pure_body), or for a
// loop's iterations in one go (run_pure_loop: its count, counter, condition
// or foreach's series kept in registers, an interrupt looked at before each
// iteration). The steps are threaded: each ends with the jump to the next
// one's handler, so that each step's jump is predicted on its own.
// A parse rule's paren is prepared and run the same way (prepare_paren_body,
// run_paren_body).
#include <algorithm>
#include <utility>

#include "evaluator/interpreter_internal.h"
#include "evaluator/number_ops.h"

#include "datatypes/logic.h"
#include "runtime/fatal.h"
#include "runtime/signals.h"
#include "values/actions.h"

namespace qel::interpreter {

bool pure_float_op(FastOp f, Cell* left, const Cell* operand, int32_t nest) {
  if (f == FastOp::none || !operand || !is_number(*left)) return false;
  // (A paren the general evaluation found impure, as it marks all but those
  // that start with a set-word, is left to it at once.)
  if (operand->is(TypeId::paren) && (buf(*operand)->flags & series_flag::impure)) return false;
  Cell right;
  return pure_operand(operand, &right, nest) && number_step(f, left, &right, left);
}

// A paren whose whole content is one pure expression without parens.
[[gnu::noinline]] bool pure_paren(const Cell& paren, Cell* out) {
  if (!same_side(paren)) return false;
  const Span p = span_of(paren);
  return p.head < p.lim && pure_at(p.cells, p.head, p.lim, out, 0, 0) == p.lim;
}

// The same, its operands parens of such expressions `inner` levels deep.
// The nesting levels and stack cells of the parens inside must fit as
// pure_room's fit the paren's own (else the walker raises what it raises).
[[gnu::noinline]] bool pure_paren_nested(const Cell& paren, Cell* out, int32_t inner) {
  if (eval_pure_limit - eval_top <= inner || stack::limit - stack::top <= 8 + 8 * inner)
    return pure_paren(paren, out);
  if (!same_side(paren)) return false;
  const Span p = span_of(paren);
  return p.head < p.lim && pure_at(p.cells, p.head, p.lim, out, inner, inner) == p.lim;
}

namespace {

// The picks of picks pure_pick takes (`pick pick b i j` is two).
constexpr int32_t kPickDepth = 4;

// True for the boot action `pick` (its companion block).
[[gnu::always_inline]] inline bool boot_pick(const Cell* v) {
  return v->is(TypeId::action) && v->data3 == pick_companion && pick_companion;
}

// (The word at pc holds the boot pick: its callers looked.)
int32_t pick_at(const Cell* cells, int32_t pc, int32_t lim, Cell* out, int32_t depth) {
  // (The call needs its two arguments before lim.)
  if (pc + 2 >= lim) return -1;
  // The series: a word holding a block, a path read in place, or a pick;
  // no operator after it (the argument's value would take it).
  Cell series;
  int32_t p = pc + 1;
  const Cell* a = cells + p;
  if (a->is(TypeId::word)) {
    const Cell* av = peek_value(a);
    if (!av) return -1;
    if (av->is(TypeId::block)) {
      series = *av;
      p++;
    } else if (depth > 0 && boot_pick(av)) {
      if ((p = pick_at(cells, p, lim, &series, depth - 1)) < 0) return -1;
    } else {
      return -1;
    }
  } else if (a->is(TypeId::path)) {
    if (!pure_operand(a, &series, 0)) return -1;
    p++;
  } else {
    return -1;
  }
  if (!series.is(TypeId::block) || p >= lim || op_follows(cells, p, lim)) return -1;
  // The index and the integer operators after it.
  Cell index;
  if (!pure_operand(cells + p, &index, 0)) return -1;
  p = pure_chain(cells, p + 1, lim, &index, 0);
  if (p < 0 || !index.is(TypeId::integer)) return -1;
  // (As the action's entry reads a block by an integer.)
  const Cell* r = block::path_pick(&series, static_cast<int32_t>(index.integer()));
  if (r->is(TypeId::unset)) return -1;
  *out = *r;
  return p;
}

}  // namespace

int32_t pure_pick(const Cell* cells, int32_t pc, int32_t lim, Cell* out) {
  // (Room for the frames and cells of the calls the walker would make.)
  if (stack::limit - stack::top <= 32 || stack::frame_limit - stack::frame_top <= 8) return -1;
  const Cell* v = peek_value(cells + pc);
  if (!v || !boot_pick(v)) return -1;
  return pick_at(cells, pc, lim, out, kPickDepth);
}

int32_t pure_pick_operand(FastOp f, Cell* left, const Cell* cells, int32_t pc, int32_t lim) {
  if (f == FastOp::none || !is_number(*left)) return -1;
  Cell right;
  const int32_t e = pure_pick(cells, pc, lim, &right);
  return e >= 0 && is_number(right) && number_step(f, left, &right, left) ? e : -1;
}

namespace {

// The pure expressions of a block from pc on (its cells, its end `lim`),
// each a set-word of a pure expression whose word a direct store reaches,
// or a pure expression after the first: computed and stored in place, the
// last value in `out`. Answers where the first expression that is not pure
// starts (lim when none is), everything before it done.
int32_t pure_block(const Cell* cells, int32_t pc, int32_t lim, Cell* out) {
  const int32_t first = pc;
  while (pc < lim) {
    const Cell* c = cells + pc;
    Cell v;
    if (c->is(TypeId::set_word)) {
      Cell* slot = direct_slot(c);
      const bool field = !slot && (slot = field_slot(c)) != nullptr;
      const int32_t e = slot && pc + 1 < lim ? pure_at<false>(cells, pc + 1, lim, &v, 1, 1) : -1;
      if (e < 0 || v.is(TypeId::unset)) return pc;
      if (field) mark_assigned(c);
      *slot = v;
      pc = e;
    } else {
      const int32_t e = pc == first ? -1 : pure_at<false>(cells, pc, lim, &v, 1, 1);
      if (e < 0) return pc;
      pc = e;
    }
    *out = v;
  }
  return pc;
}

}  // namespace

// The start of a block's evaluation (its buffer s, from pc to end) when it
// is not marked impure: its leading pure expressions done by pure_block.
// The result is pushed and -1 answered when they were the whole block; else
// the block is marked and the position of the rest answered.
[[gnu::noinline]] int32_t eval_pure_block(SeriesBuffer* s, int32_t pc, int32_t end, Chain chain) {
  if (pc < end && pure_room() && stack::frame_top < stack::frame_limit) {
    Cell v;
    const int32_t e = pure_block(s->cells(), pc, end, &v);
    if (e >= end) {
      *stack::push_slot() = v;
      if (chain == Chain::yes) *stack::arguments = v;
      return -1;
    }
    pc = e;
  }
  s->flags |= series_flag::impure;
  return pc;
}

namespace {

// The steps of a PureBody. An expression is worked in register 0 (a paren
// that is its first operand too), a paren that is an operator's right
// operand in register 1. An operator and its operands are one step, one
// code per form and operator (the form's base + FastOp), so that each step
// is one jump: a word or literal loaded and the operator after it are one
// step (`i and 7`, `a + b`), and so are a word and an operator whose right
// operand is the paren just worked in register 1 (`s + (i and 7)`: the
// paren's steps come first; nothing in a paren writes a word). Each
// expression ends with one of the end steps, which makes its value and
// stores it in its set-word's value cell (`cell2`); the body's last one
// (the code after its plain one) also in the result.
enum PureCode : uint16_t {
  bad,         // (no step has it)
  load_word,   // r0 = the integer value of `cell`
  load_word1,  // r1 = ...
  load_int,    // r0 = imm
  load_int1,   // r1 = imm
  end_int,     // the value is r0 as an integer!
  end_int_last,
  end_logic,   // ... as a logic!
  end_logic_last,
  end_word,    // the value is the value cell `cell` (not an unset or callable one)
  end_word_last,
  end_lit,     // the value is the literal `cell`
  end_lit_last,
  call_int,    // r0 = the integer value of call `imm` (PureBody::calls)
  call_int1,   // r1 = ...
  value_call,  // the value is call `imm`'s
  value_call_last,
  // A conditional: the jumps (to step `imm`) past a branch not taken.
  skip_false,       // when the logic r0 is false
  skip_true,        // ... true
  skip_word_false,  // when the value cell `cell` (not an unset or callable one) is falsy
  skip_word_true,   // ... not falsy
  skip,             // always (past either's second branch)
  end_none_last,    // the body's value is none (its last conditional took no branch)
  kPlain,
  kForm = 17,  // the operator forms, each FastOp::none and the operators:
  op_word = kPlain,              // r0 = r0 op the integer value of `cell`
  op_word1 = kPlain + kForm,     // r1 = r1 op ...
  op_int = kPlain + 2 * kForm,   // r0 = r0 op imm
  op_int1 = kPlain + 3 * kForm,  // r1 = r1 op imm
  op_reg = kPlain + 4 * kForm,   // r0 = r0 op r1
  op_wi = kPlain + 5 * kForm,    // r0 = the integer value of `cell` op imm
  op_wi1 = kPlain + 6 * kForm,   // r1 = ...
  op_ww = kPlain + 7 * kForm,    // r0 = the integer values of `cell` op `cell2`
  op_ww1 = kPlain + 8 * kForm,   // r1 = ...
  op_wr = kPlain + 9 * kForm,    // r0 = the integer value of `cell` op r1
  kCodeCount = kPlain + 10 * kForm
};
// A conditional's word among the body's op_words: its op_kinds entry is
// this plus its kind (conditional_kind).
constexpr uint8_t kConditionalWord = 0x80;
static_assert(static_cast<uint8_t>(FastOp::modulo) < kForm);
static_assert(op_word1 == kPlain + 1 * kForm && op_int == kPlain + 2 * kForm &&
              op_int1 == kPlain + 3 * kForm && op_reg == kPlain + 4 * kForm &&
              op_wi == kPlain + 5 * kForm && op_wi1 == kPlain + 6 * kForm &&
              op_ww == kPlain + 7 * kForm && op_ww1 == kPlain + 8 * kForm &&
              op_wr == kPlain + 9 * kForm);
// PureBody::runner: the steps' runner.
constexpr uint8_t kPlainSteps = 0, kCallSteps = 1, kVerifySteps = 2;
static_assert(PureBody::kMaxExprs <= 256);

// Prepares a PureBody: the judgement of pure_block made once. Literals and
// words are kept as their cells' addresses (a word's value cell); the
// operators' value cells and kinds too (the body's op_words), to make sure
// no set-word of the body (nor the loop's own word) writes one, and so are
// the words of its conditionals. A conditional is its condition's steps,
// a jump past the branch not taken and each branch's steps: a branch is one
// expression (or set-word and expression) whose steps store nothing until
// its end step, so a step that fails in it leaves the whole conditional to
// the general evaluation, its pure condition read again.
struct PurePrep {
  enum class Kind { fail, number, logic, word, lit, called };
  PureBody* body;
  int32_t count = 0;
  const Cell* copy = nullptr;  // the cell of a word or lit kind
  int32_t end = 0;             // where the last expression prepared ends
  const Cell* target = nullptr;  // the set-word's value cell of the expression prepared
  bool uncached = false;  // a call's function had no spec cache built

  bool emit(int32_t code, int32_t imm, const Cell* cell, const Cell* cell2 = nullptr) {
    if (count >= PureBody::kMaxCode) return false;
    body->code[count++] = {static_cast<uint16_t>(code),
                           static_cast<uint8_t>(body->expr_count - 1), imm, cell, cell2};
    return true;
  }
  // An operator step of form `form` (op_word, op_int and their register 1
  // forms) for fast operator `fo`: one step with the word loaded just
  // before it into the same register.
  bool emit_op(int32_t form, uint8_t fo, int32_t imm, const Cell* cell) {
    const bool one = form == op_word1 || form == op_int1;
    if (count > 0) {
      PureBody::Instr& prev = body->code[count - 1];
      if (prev.code == (one ? load_word1 : load_word)) {
        const bool word = form == op_word || form == op_word1;
        const int32_t fused = word ? (one ? op_ww1 : op_ww) : (one ? op_wi1 : op_wi);
        prev = {static_cast<uint16_t>(fused + fo), prev.expr, imm, prev.cell, word ? cell : nullptr};
        return true;
      }
    }
    return emit(form + fo, imm, cell);
  }
  // The operator step whose right operand is the paren worked in register 1
  // by the steps from `start` on: with a word loaded into register 0 just
  // before them, that load is dropped and the word read by the operator's
  // step (the paren writes no word).
  bool emit_reg(int32_t start, uint8_t fo) {
    if (start > 0 && body->code[start - 1].code == load_word) {
      const Cell* word = body->code[start - 1].cell;
      for (int32_t i = start; i < count; i++) body->code[i - 1] = body->code[i];
      count--;
      return emit(op_wr + fo, 0, word);
    }
    return emit(op_reg + fo, 0, nullptr);
  }
  // A paren's content (no parens inside) into register `reg`.
  Kind paren(const Cell* c, uint8_t reg, bool number) {
    const Span p = span_of(*c);
    if (!same_side(*c) || p.head >= p.lim) return Kind::fail;
    const Kind k = expression(p.cells, p.head, p.lim, false, reg, number);
    return end == p.lim ? k : Kind::fail;
  }
  // The expression at pc into register `reg` (`nest`: parens allowed);
  // `number`: its value is an operator's operand, loaded as an integer.
  // A call of a function! through the word at pc whose arguments are each
  // one cell (a literal or a word with a plain value, no operator after
  // it): its index in body->calls, `end` after it; -1 when it is none.
  int32_t call(const Cell* cells, int32_t pc, int32_t lim) {
    const Cell* fv = peek_value(cells + pc);
    if (!fv || !fv->is(TypeId::function)) return -1;
    if (!memory::series(fv->data3)->cells()[function::kCache].is(TypeId::integer)) {
      uncached = true;
      return -1;
    }
    if (!plain_call(fv) || body->call_count >= PureBody::kMaxCalls) return -1;
    const int32_t argc = plain_cache(fv, function::kFunctionExtras).count;
    if (argc > PureBody::kMaxArgs || pc + argc >= lim) return -1;
    PureBody::Call& call = body->calls[body->call_count];
    call.fn = fv;
    // (A body is used again by later loops: what its call kept is theirs no
    // longer.)
    call.cache = PureCallCache{};
    call.argc = static_cast<uint8_t>(argc);
    call.words = 0;
    for (int32_t i = 0; i < argc; i++) {
      const int32_t at = pc + 1 + i;
      const Cell* a = cells + at;
      if (op_follows(cells, at + 1, lim)) return -1;
      const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(a->type());
      if ((tb & kSelfTypes) && !a->is(TypeId::unset)) {
        call.args[i] = a;
      } else if (tb & bit(TypeId::word)) {
        if (!(call.args[i] = plain_word_value(a))) return -1;
        call.words |= static_cast<uint8_t>(1u << i);
      } else {
        return -1;
      }
    }
    end = pc + 1 + argc;
    return body->call_count++;
  }
  Kind expression(const Cell* cells, int32_t pc, int32_t lim, bool nest, uint8_t reg,
                  bool number) {
    const Cell* c = cells + pc;
    const bool chained = op_follows(cells, pc + 1, lim);
    const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(c->type());
    Kind kind;
    if (nest && reg == 0 && (tb & bit(TypeId::word)) && !plain_word_value(c)) {
      // A call first: its value is the expression's unless operators follow
      // (they can only when it takes no arguments: the last one takes them).
      const int32_t k = call(cells, pc, lim);
      if (k < 0) return Kind::fail;
      pc = end;
      if (!number && !op_follows(cells, pc, lim)) {
        if (!emit(value_call, k, nullptr, target)) return Kind::fail;
        return Kind::called;
      }
      if (!emit(call_int, k, nullptr)) return Kind::fail;
      kind = Kind::number;
      pc--;  // (the operators follow the call's last cell)
    } else if (tb & kSelfTypes) {
      if (c->is(TypeId::unset)) return Kind::fail;
      if (c->is(TypeId::integer)) {
        if (!emit(reg ? load_int1 : load_int, c->integer(), nullptr)) return Kind::fail;
        kind = Kind::number;
      } else if (c->is(TypeId::float_) && (number || chained)) {
        // (A float literal is loaded as a word's value cell is.)
        if (!emit(reg ? load_word1 : load_word, 0, c)) return Kind::fail;
        kind = Kind::number;
      } else {
        if (number || chained) return Kind::fail;
        copy = c;
        kind = Kind::lit;
      }
    } else if (tb & bit(TypeId::word)) {
      const Cell* v = plain_word_value(c);
      if (!v) return Kind::fail;
      if (number || chained) {
        if (!emit(reg ? load_word1 : load_word, 0, v)) return Kind::fail;
        kind = Kind::number;
      } else {
        copy = v;
        kind = Kind::word;
      }
    } else if (nest && (tb & bit(TypeId::paren))) {
      kind = paren(c, reg, number || chained);
      if (kind == Kind::fail) return kind;
    } else {
      return Kind::fail;
    }
    pc++;
    while (op_follows(cells, pc, lim)) {
      const Cell* opv = peek_value(cells + pc);
      const FastOp f = walker_op_of(opv);
      // (A comparison's logic! value is no operand of a fast operator.)
      if (f == FastOp::none || kind != Kind::number || pc + 1 >= lim ||
          body->op_word_count >= PureBody::kMaxCode)
        return Kind::fail;
      body->op_kinds[body->op_word_count] = static_cast<uint8_t>(f);
      body->op_words[body->op_word_count++] = opv;
      const Cell* r = cells + pc + 1;
      const auto fo = static_cast<uint8_t>(f);
      if (r->is(TypeId::integer)) {
        if (!emit_op(reg ? op_int1 : op_int, fo, r->integer(), nullptr)) return Kind::fail;
      } else if (r->is(TypeId::float_)) {
        if (!emit_op(reg ? op_word1 : op_word, fo, 0, r)) return Kind::fail;
      } else if (r->is(TypeId::word) && (!nest || reg != 0 || plain_word_value(r))) {
        const Cell* v = plain_word_value(r);
        if (!v || !emit_op(reg ? op_word1 : op_word, fo, 0, v)) return Kind::fail;
      } else if (nest && reg == 0 && r->is(TypeId::paren)) {
        const int32_t start = count;
        if (paren(r, 1, true) != Kind::number || !emit_reg(start, fo)) return Kind::fail;
      } else if (nest && reg == 0 && r->is(TypeId::word)) {
        // A call as the right operand (its last argument ends the
        // expression).
        const int32_t k = call(cells, pc + 1, lim);
        if (k < 0 || !emit(call_int1, k, nullptr) || !emit(op_reg + fo, 0, nullptr))
          return Kind::fail;
        kind = is_math(f) || is_division(f) ? Kind::number : Kind::logic;
        pc = end;
        continue;
      } else {
        return Kind::fail;
      }
      kind = is_math(f) || is_division(f) ? Kind::number : Kind::logic;
      pc += 2;
    }
    end = pc;
    return kind;
  }
  // A branch block of the conditional whose Expr is `stmt` (`last`: the
  // body's last expression, whose value the branch gives).
  bool branch(const Cell& block, int32_t stmt, bool last) {
    if (!block.is(TypeId::block) || !same_side(block)) return false;
    const Span b = span_of(block);
    int32_t pc = b.head;
    if (pc >= b.lim) return false;
    target = nullptr;
    if (b.cells[pc].is(TypeId::set_word)) {
      if (body->expr_count >= PureBody::kMaxExprs) return false;
      target = direct_slot(b.cells + pc);
      if (!target || ++pc >= b.lim) return false;
      body->exprs[body->expr_count++] = {const_cast<Cell*>(target), b.cells + pc - 1,
                                         body->exprs[stmt].pc};
    }
    const Kind k = expression(b.cells, pc, b.lim, true, 0, false);
    if (k == Kind::fail || end != b.lim) return false;
    if (k == Kind::called) {
      if (last) body->code[count - 1].code++;
      return true;
    }
    return emit_end(k, last, target);
  }
  // The end step of an expression of kind `k` (not called) just prepared,
  // storing in `into` (`last`: the body's value too).
  bool emit_end(Kind k, bool last, const Cell* into) {
    const int32_t code = k == Kind::number ? end_int
                         : k == Kind::logic ? end_logic
                         : k == Kind::word  ? end_word
                                            : end_lit;
    return emit(code + (last ? 1 : 0), 0, copy, into);
  }
  // The conditional of kind `kind` (1 if, 2 unless, 3 either) whose word is
  // at pc, its Expr `stmt`: where it ends, or -1.
  int32_t conditional(const Cell* cells, int32_t pc, int32_t lim, int32_t kind, int32_t stmt) {
    if (body->op_word_count >= PureBody::kMaxCode) return -1;
    body->op_kinds[body->op_word_count] = static_cast<uint8_t>(kConditionalWord + kind);
    body->op_words[body->op_word_count++] = peek_value(cells + pc);
    if (pc + 1 >= lim) return -1;
    target = nullptr;
    copy = nullptr;
    const Kind k = expression(cells, pc + 1, lim, true, 0, false);
    // (The skip past the first branch: taken when the condition says so.)
    int32_t test;
    if (k == Kind::logic)
      test = kind == 2 ? skip_true : skip_false;
    else if (k == Kind::word)
      test = kind == 2 ? skip_word_true : skip_word_false;
    else
      return -1;
    const int32_t e = end;
    const int32_t after = e + (kind == 3 ? 2 : 1);
    if (after > lim || !cells[e].is(TypeId::block) || !cells[after - 1].is(TypeId::block) ||
        op_follows(cells, after, lim))
      return -1;
    const bool last = after == lim;
    const int32_t test_at = count;
    if (!emit(test, 0, k == Kind::word ? copy : nullptr) || !branch(cells[e], stmt, last))
      return -1;
    if (kind == 3) {
      const int32_t skip_at = count;
      if (!last && !emit(skip, 0, nullptr)) return -1;
      body->code[test_at].imm = count;
      if (!branch(cells[e + 1], stmt, last)) return -1;
      if (!last) body->code[skip_at].imm = count;
    } else {
      body->code[test_at].imm = count;
      if (last && !emit(end_none_last, 0, nullptr)) return -1;
    }
    return after;
  }
};

// True when `slot` is the value cell of a word whose operator the body's
// steps took.
bool takes_op(const PureBody& body, const Cell* slot) {
  return std::find(body.op_words, body.op_words + body.op_word_count, slot) !=
         body.op_words + body.op_word_count;
}
// True when `f` holds for a value cell the body's steps write (a set-word's,
// the loop's own word's).
template <typename F>
bool writes_any(const PureBody& body, F&& f) {
  for (int32_t i = 0; i < body.expr_count; i++)
    if (body.exprs[i].target && f(body.exprs[i].target)) return true;
  return body.written && f(body.written);
}

// Integer operator f on a and b into r: false when + - * overflow or a
// division is not exact (the general path then gives the float) or fails
// (it raises the error).
[[gnu::always_inline]] inline bool pure_integer_op(uint32_t f, int32_t a, int32_t b, int32_t& r) {
  switch (static_cast<FastOp>(f)) {
    case FastOp::divide:
      if (b == 0 || (b == -1 && a == INT32_MIN) || a % b != 0) return false;
      r = a / b;
      return true;
    case FastOp::remainder:
      if (b == 0 || (b == -1 && a == INT32_MIN)) return false;
      r = a % b;
      return true;
    case FastOp::modulo:
      if (b == 0 || b == INT32_MIN || !modulo_intact()) return false;
      r = integer_modulo(a, b);
      return true;
    // (`r` may be the register of the left operand, which the float steps
    // read again when these decline: on an overflow it holds `a` again,
    // undone from the wrapped sum or difference so that `a` need not be
    // kept aside while the step runs; the empty asm keeps the compiler
    // from folding the undoing back into a copy of `a`.)
    case FastOp::add:
      if (__builtin_add_overflow(a, b, &r)) [[unlikely]] {
        asm("" : "+r"(r));
        r = static_cast<int32_t>(static_cast<uint32_t>(r) - static_cast<uint32_t>(b));
        return false;
      }
      return true;
    case FastOp::subtract:
      if (__builtin_sub_overflow(a, b, &r)) [[unlikely]] {
        asm("" : "+r"(r));
        r = static_cast<int32_t>(static_cast<uint32_t>(r) + static_cast<uint32_t>(b));
        return false;
      }
      return true;
    case FastOp::multiply:
      if (__builtin_mul_overflow(a, b, &r)) [[unlikely]] {
        r = a;
        return false;
      }
      return true;
    case FastOp::and_: r = a & b; return true;
    case FastOp::or_: r = a | b; return true;
    case FastOp::xor_: r = a ^ b; return true;
    case FastOp::equal:
    case FastOp::strict_equal: r = a == b; return true;
    case FastOp::not_equal: r = a != b; return true;
    case FastOp::lesser: r = a < b; return true;
    case FastOp::greater: r = a > b; return true;
    case FastOp::lesser_or_equal: r = a <= b; return true;
    default: r = a >= b; return true;
  }
}

// Nothing but the body's set-words (the loop's own word, a partner body's
// set-words) writes a word while it runs: the words the callee of call `c`
// depends on need no comparing unless one of those writes one.
[[gnu::noinline, gnu::cold]] void note_call_words(const PureBody& body, PureBody::Call& c) {
  const auto reads = [&](const Cell* slot) { return pure_call_reads(c.cache, slot); };
  c.cache.words =
      writes_any(body, reads) || (body.partner && writes_any(*body.partner, reads)) ? 2 : 1;
}

// A PureBody's call: its arguments read (a word's value that is no
// operand: false) and written at the stack top, then pure_call.
[[gnu::noinline]] bool pure_body_call(const PureBody& body, PureBody::Call& c, Cell* out) {
  if (stack::limit - stack::top <= PureBody::kMaxArgs) return false;
  Cell* args = stack::top;
  for (int32_t i = 0; i < c.argc; i++) {
    const Cell* a = c.args[i];
    if (((c.words >> i) & 1) &&
        word_special(a))
      return false;
    args[i] = *a;
  }
  if (!pure_call(c.fn, c.argc, out, &c.cache)) return false;
  if (c.cache.words == 0) [[unlikely]]
    note_call_words(body, c);
  return true;
}

}  // namespace

namespace {

// One try of prepare_pure_body; `uncached` set when it failed at a call
// whose function had no spec cache built yet.
bool prepare_once(const Cell& block, const Cell* written, PureBody* body, bool& uncached) {
  int32_t pc = span_of(block).head;
  const int32_t lim = span_of(block).lim;
  PurePrep prep{body};
  body->expr_count = 0;
  body->call_count = 0;
  body->op_word_count = 0;
  const Cell* cells = span_of(block).cells;
  using Kind = PurePrep::Kind;
  bool last_conditional = false;
  while (pc < lim) {
    if (body->expr_count >= PureBody::kMaxExprs) return false;
    const int32_t stmt = body->expr_count++;
    PureBody::Expr& e = body->exprs[stmt];
    e.pc = pc;
    e.target = nullptr;
    e.set_at = nullptr;
    if (const int32_t kind = conditional_at(cells + pc)) {
      pc = prep.conditional(cells, pc, lim, kind, stmt);
      if (pc < 0) {
        uncached = prep.uncached;
        return false;
      }
      last_conditional = pc == lim;
      continue;
    }
    last_conditional = false;
    if (cells[pc].is(TypeId::set_word)) {
      e.target = direct_slot(cells + pc);
      e.set_at = cells + pc;
      if (!e.target || ++pc >= lim) return false;
    }
    prep.target = e.target;
    const Kind k = prep.expression(cells, pc, lim, true, 0, false);
    if (k == Kind::fail || (k != Kind::called && !prep.emit_end(k, false, e.target))) {
      uncached = prep.uncached;
      return false;
    }
    pc = prep.end;
  }
  // (The last end step also makes the result: the code after its own. A
  // last conditional's branches made theirs.)
  if (!last_conditional) body->code[prep.count - 1].code++;
  body->written = written ? direct_slot(written) : nullptr;
  // (Checked once every operator is known: one met after a set-word counts
  // too.)
  if ((written && !body->written) ||
      writes_any(*body, [&](const Cell* slot) { return takes_op(*body, slot); }))
    return false;
  body->block = block;
  body->runner = compile_mode == CompileMode::verify ? kVerifySteps
                 : body->call_count                  ? kCallSteps
                                                     : kPlainSteps;
  body->partner = nullptr;
  return true;
}

// The blocks whose preparation failed lately, so that a loop run again and
// again (an inner loop) does not prepare its body at each call only to fail
// again: found by a hash of the block's node and head, and kept until the
// next collection (which may give the node to another block). A block that
// became pure meanwhile (its words rebound, its cells changed) is only
// prepared again after that: the general evaluation gives the same values.
struct NotPure {
  Node node = 0;
  int32_t head = 0;
  uint64_t cycle = 0;
};
NotPure not_pure[64];

NotPure& not_pure_slot(const Cell& block) {
  const uint32_t h = (block.node() ^ (static_cast<uint32_t>(block.head()) << 7)) * 0x9E3779B1u;
  return not_pure[h >> 26];
}

}  // namespace

bool may_be_pure_body(const Cell& block) {
  if (!fast_paths || !same_side(block)) return false;
  const Span b = span_of(block);
  if (b.head >= b.lim) return false;
  // (Most blocks that are not pure start with a call of a native or an
  // action other than a conditional: `print`, `append` ... No step calls
  // one. Nor is a block whose preparation failed lately.)
  const Cell* first = b.cells + b.head;
  if (first->is(TypeId::set_word) && b.head + 1 < b.lim) first++;
  if (first->is(TypeId::word)) {
    const Cell* v = peek_value(first);
    if (v && (v->is(TypeId::native) || v->is(TypeId::action)) && !conditional_kind(v))
      return false;
  }
  const NotPure& np = not_pure_slot(block);
  return np.node != block.node() || np.head != block.head() || np.cycle != collector::cycles;
}

namespace {

// prepare_once, and once more when a call's function had no spec cache.
bool prepare_twice(const Cell& block, const Cell* written, PureBody* body) {
  const int32_t pc = span_of(block).head;
  const int32_t lim = span_of(block).lim;
  bool uncached = false;
  const bool ok = prepare_once(block, written, body, uncached);
  if (ok || !uncached) return ok;
  // A call's function had no spec cache: the caches of the functions the
  // block's words hold are built (building one may allocate, which moves
  // buffers, so the steps made are dropped) and the block prepared again.
  for (int32_t i = pc; i < lim; i++) {
    const Cell* c = buf(block)->cells() + i;
    if (!c->is(TypeId::word)) continue;
    const Cell* v = peek_value(c);
    if (!v || !v->is(TypeId::function) ||
        memory::series(v->data3)->cells()[function::kCache].is(TypeId::integer))
      continue;
    const Cell fn = *v;
    (void)spec_cache(&fn);
  }
  return prepare_once(block, written, body, uncached);
}

}  // namespace

bool prepare_pure_body(const Cell& block, const Cell* written, PureBody* body) {
  if (!may_be_pure_body(block)) return false;
  const bool ok = prepare_twice(block, written, body);
  if (!ok) not_pure_slot(block) = {block.node(), block.head(), collector::cycles};
  return ok;
}

bool pair_pure_bodies(PureBody* a, PureBody* b) {
  const auto writes_op_of = [](const PureBody& w, const PureBody& o) {
    return writes_any(w, [&](const Cell* slot) { return takes_op(o, slot); });
  };
  if (writes_op_of(*a, *b) || writes_op_of(*b, *a)) return false;
  a->partner = b;
  b->partner = a;
  return true;
}

#define QEL_PURE_OPS(X, form)                                                            \
  X(form, add) X(form, subtract) X(form, multiply) X(form, and_) X(form, or_) X(form, xor_)      \
      X(form, equal) X(form, not_equal) X(form, strict_equal) X(form, lesser) X(form, greater)   \
          X(form, lesser_or_equal) X(form, greater_or_equal) X(form, divide) X(form, remainder) \
              X(form, modulo)

const char* pure_body_changed(const PureBody& body) {
  for (int32_t i = 0; i < body.op_word_count; i++) {
    const Cell* v = body.op_words[i];
    const uint8_t k = body.op_kinds[i];
    if (k >= kConditionalWord ? conditional_kind(v) != k - kConditionalWord
                              : !v->is(TypeId::op) || static_cast<uint8_t>(walker_op_of(v)) != k)
      return "was run as prepared, but an operator's or conditional's word no longer holds "
             "what its steps took";
  }
  const Span b = span_of(body.block);
  for (int32_t i = 0; i < body.expr_count; i++) {
    const PureBody::Expr& e = body.exprs[i];
    if (e.pc >= b.lim ||
        (e.target && (!e.set_at->is(TypeId::set_word) || direct_slot(e.set_at) != e.target)))
      return "was run as prepared, but its cells no longer hold what it was prepared from";
  }
  return nullptr;
}

namespace {

// How run_steps goes on after the body's last expression.
enum class Mode { once, count, counter, while_, until, series };

// QEL_COMPILE=verify, before each run of a prepared body: the judgements
// made when it was prepared still hold (pure_body_changed), else the run
// stops the process.
[[gnu::noinline, gnu::cold]] void verify_pure_body(const PureBody& body) {
  if (const char* what = pure_body_changed(body))
    verify_stop("prepared loop body", body.block.node(), what);
}

inline bool integer_cell(const Cell* c) { return c->is(TypeId::integer); }

// The steps of the iteration in progress from `ip` on, where the integer
// steps of run_steps met a value they do not take (a float, an integer
// result that does not fit), with registers that hold any number or logic
// (`regs`, the integer registers' values at entry): -1 once the body's last
// expression is done (its value in `result`), else the index of the
// expression whose operands no longer allow it (nothing of it done). One
// dispatch on the step's code: slower than the threaded integer steps, far
// faster than the general evaluation.
[[gnu::noinline]] int32_t run_number_steps(PureBody& body, const PureBody::Instr* ip, Cell* regs,
                                           Cell* result) {
  for (;;) {
    const uint32_t code = ip->code;
    if (code >= kPlain) {
      const uint32_t form = (code - kPlain) / kForm;
      const auto f = static_cast<FastOp>((code - kPlain) % kForm);
      // (The forms whose value goes to register 1: op_word1, op_int1,
      // op_wi1, op_ww1.)
      constexpr uint32_t kToOne = 1u << 1 | 1u << 3 | 1u << 6 | 1u << 8;
      Cell* d = regs + ((kToOne >> form) & 1);
      Cell imm;
      set_integer(&imm, ip->imm);
      const Cell* l;
      const Cell* r;
      switch (form) {  // (the forms in their order)
        case 0:  // op_word
        case 1: l = d, r = ip->cell; break;
        case 2:  // op_int
        case 3: l = d, r = &imm; break;
        case 4: l = regs, r = regs + 1; break;  // op_reg
        case 5:  // op_wi
        case 6: l = ip->cell, r = &imm; break;
        case 7:  // op_ww
        case 8: l = ip->cell, r = ip->cell2; break;
        default: l = ip->cell, r = regs + 1; break;  // op_wr
      }
      if (!number_step(f, l, r, d)) return ip->expr;
      ip++;
      continue;
    }
    switch (code) {
      case load_word:
      case load_word1:
        if (!is_number(*ip->cell)) return ip->expr;
        regs[code == load_word1] = *ip->cell;
        break;
      case load_int:
      case load_int1:
        set_integer(regs + (code == load_int1), ip->imm);
        break;
      case end_int:
      case end_logic:
        if (ip->cell2) *const_cast<Cell*>(ip->cell2) = regs[0];
        break;
      case end_int_last:
      case end_logic_last:
        if (ip->cell2) *const_cast<Cell*>(ip->cell2) = regs[0];
        *result = regs[0];
        return -1;
      case end_word:
        if (word_special(ip->cell)) return ip->expr;
        [[fallthrough]];
      case end_lit:
        if (ip->cell2) *const_cast<Cell*>(ip->cell2) = *ip->cell;
        break;
      case end_word_last:
        if (word_special(ip->cell)) return ip->expr;
        [[fallthrough]];
      case end_lit_last:
        *result = *ip->cell;
        if (ip->cell2) *const_cast<Cell*>(ip->cell2) = *result;
        return -1;
      case skip_false:
      case skip_true:
        if (is_falsy(regs) == (code == skip_false)) {
          ip = body.code + ip->imm;
          continue;
        }
        break;
      case skip_word_false:
      case skip_word_true:
        if (word_special(ip->cell)) return ip->expr;
        if (is_falsy(ip->cell) == (code == skip_word_false)) {
          ip = body.code + ip->imm;
          continue;
        }
        break;
      case skip:
        ip = body.code + ip->imm;
        continue;
      case end_none_last:
        set_none(result);
        return -1;
      case call_int:
      case call_int1: {
        Cell v;
        if (!pure_body_call(body, body.calls[ip->imm], &v) || !is_number(v)) return ip->expr;
        regs[code == call_int1] = v;
        break;
      }
      case value_call:
      case value_call_last: {
        Cell v;
        if (!pure_body_call(body, body.calls[ip->imm], &v)) return ip->expr;
        if (v.is(TypeId::unset) && ip->cell2) return ip->expr;
        if (ip->cell2) *const_cast<Cell*>(ip->cell2) = v;
        if (code == value_call) break;
        *result = v;
        return -1;
      }
      default:
        runtime::no_switch_matched();
    }
    ip++;
  }
}

// The body's steps, once or as a loop (PureLoopRun). One indirect jump per
// step, through the table of the steps' labels. (The runner: the steps
// make calls, or a body without calls keeps the short code; `verify` makes
// calls and checks the body before each run.)
template <uint8_t kRunner, Mode kMode>
[[gnu::noinline]] int32_t run_steps(PureBody& body, Cell* result, PureLoopRun* run) {
  constexpr bool kCalls = kRunner != kPlainSteps;
#define QEL_PURE_LABEL(form, name) &&form##_##name,
#define QEL_PURE_FORM(form) &&bad_step, QEL_PURE_OPS(QEL_PURE_LABEL, form)
  static const void* const kSteps[kCodeCount] = {
      &&bad_step,     &&load_word_step,  &&load_word1_step,  &&load_int_step,
      &&load_int1_step, &&end_int_step,  &&end_int_last_step, &&end_logic_step,
      &&end_logic_last_step, &&end_word_step, &&end_word_last_step, &&end_lit_step,
      &&end_lit_last_step, &&call_int_step, &&call_int1_step, &&value_call_step,
      &&value_call_last_step, &&skip_false_step, &&skip_true_step, &&skip_word_false_step,
      &&skip_word_true_step, &&skip_step, &&end_none_last_step,
      QEL_PURE_FORM(op_word) QEL_PURE_FORM(op_word1) QEL_PURE_FORM(op_int)
      QEL_PURE_FORM(op_int1) QEL_PURE_FORM(op_reg) QEL_PURE_FORM(op_wi)
      QEL_PURE_FORM(op_wi1) QEL_PURE_FORM(op_ww) QEL_PURE_FORM(op_ww1) QEL_PURE_FORM(op_wr)};
#undef QEL_PURE_FORM
#undef QEL_PURE_LABEL
  const PureBody::Instr* ip;
  int32_t r0 = 0, r1 = 0;
  Cell regs[2];  // (run_number_steps' registers)
  // (The first step's handler, read once: nothing changes the steps while
  // they run.)
  const PureBody::Instr* const first = body.code;
  const void* const first_step = kSteps[first->code];
  int32_t remaining = 0, counter = 0;
  [[maybe_unused]] Cell* const written = body.written;
  if constexpr (kMode == Mode::count || kMode == Mode::counter) remaining = run->remaining;
  if constexpr (kMode == Mode::counter) counter = run->counter->integer();
  // (foreach's series: a block's cells, or a text's bytes when its units
  // are bytes; any other series is left to the general step.)
  [[maybe_unused]] const Cell* series_cells = nullptr;
  [[maybe_unused]] const uint8_t* series_bytes = nullptr;
  [[maybe_unused]] int32_t series_total = 0;
  if constexpr (kMode == Mode::series) {
    const Cell* const s = run->series;
    if (is_any_block(s->type())) {
      series_cells = block::first_cell(s);
      series_total = block::total_cells(s);
    } else {
      SeriesBuffer* const b = buf(*s);
      if (!is_any_string(s->type()) || b->unit() != 1) return kPureDeclined;
      series_bytes = b->head_ptr();
      series_total = static_cast<int32_t>(b->used_bytes());
    }
  }
  // (The loop's figures go back to `run` wherever the steps stop.)
  const auto stop = [&](int32_t answer) {
    if constexpr (kMode == Mode::count || kMode == Mode::counter) run->remaining = remaining;
    if constexpr (kMode == Mode::counter) run->counter->set_integer(counter);
    return answer;
  };
#define QEL_PURE_NEXT goto* kSteps[(++ip)->code]
#define QEL_PURE_JUMP                \
  {                                  \
    ip = body.code + ip->imm;        \
    goto* kSteps[ip->code];          \
  }
#define QEL_PURE_OP(f, a, b, r)                                                       \
  if (!pure_integer_op(static_cast<uint32_t>(FastOp::f), a, b, r)) goto number_steps; \
  QEL_PURE_NEXT
#define QEL_PURE_WORD(c) \
  if (!integer_cell(c)) goto number_steps
// The handlers of each form.
#define QEL_PURE_op_word(name) \
  op_word_##name : QEL_PURE_WORD(ip->cell); QEL_PURE_OP(name, r0, ip->cell->integer(), r0);
#define QEL_PURE_op_word1(name) \
  op_word1_##name : QEL_PURE_WORD(ip->cell); QEL_PURE_OP(name, r1, ip->cell->integer(), r1);
#define QEL_PURE_op_int(name) op_int_##name : QEL_PURE_OP(name, r0, ip->imm, r0);
#define QEL_PURE_op_int1(name) op_int1_##name : QEL_PURE_OP(name, r1, ip->imm, r1);
#define QEL_PURE_op_reg(name) op_reg_##name : QEL_PURE_OP(name, r0, r1, r0);
#define QEL_PURE_op_wi(name) \
  op_wi_##name : QEL_PURE_WORD(ip->cell); QEL_PURE_OP(name, ip->cell->integer(), ip->imm, r0);
#define QEL_PURE_op_wi1(name) \
  op_wi1_##name : QEL_PURE_WORD(ip->cell); QEL_PURE_OP(name, ip->cell->integer(), ip->imm, r1);
#define QEL_PURE_op_ww(name)                                   \
  op_ww_##name : QEL_PURE_WORD(ip->cell); QEL_PURE_WORD(ip->cell2); \
  QEL_PURE_OP(name, ip->cell->integer(), ip->cell2->integer(), r0);
#define QEL_PURE_op_ww1(name)                                   \
  op_ww1_##name : QEL_PURE_WORD(ip->cell); QEL_PURE_WORD(ip->cell2); \
  QEL_PURE_OP(name, ip->cell->integer(), ip->cell2->integer(), r1);
#define QEL_PURE_op_wr(name) \
  op_wr_##name : QEL_PURE_WORD(ip->cell); QEL_PURE_OP(name, ip->cell->integer(), r1, r0);
#define QEL_PURE_HANDLER(form, name) QEL_PURE_##form(name)

iteration:
  if constexpr (kMode != Mode::once) {
    // (An interrupt is taken by the general evaluation.)
    if (runtime::interrupt_pending) [[unlikely]]
      return stop(kPureInterrupted);
    if constexpr (kMode == Mode::while_) {
      const int32_t pc = run_pure_body(*run->cond, result);
      if (pc >= 0) [[unlikely]] {
        run->in_cond = true;
        return pc;
      }
      if (result->is(TypeId::unset) || is_falsy(result)) return kPureTest;
    }
  }
  if constexpr (kMode == Mode::series) {
    // (foreach's step, after the interrupt's look: the value at the
    // position written to the loop's word, the position moved on. Nothing
    // the steps run changes the series or moves its cells: they are read
    // once.)
    Cell* const pos = run->series;
    const int32_t at = pos->head();
    if (at < 0 || at >= series_total) return kPureEnded;
    if (series_cells) {
      const Cell* const v = series_cells + at;
      if (word_special(v)) return kPureDeclined;
      *written = *v;
    } else {
      set_char(written, series_bytes[at]);
    }
    pos->set_head(at + 1);
  }
  if constexpr (kRunner == kVerifySteps) verify_pure_body(body);
  ip = first;
  goto* first_step;

load_word_step:
  QEL_PURE_WORD(ip->cell);
  r0 = ip->cell->integer();
  QEL_PURE_NEXT;
load_word1_step:
  QEL_PURE_WORD(ip->cell);
  r1 = ip->cell->integer();
  QEL_PURE_NEXT;
load_int_step:
  r0 = ip->imm;
  QEL_PURE_NEXT;
load_int1_step:
  r1 = ip->imm;
  QEL_PURE_NEXT;
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_word)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_word1)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_int)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_int1)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_reg)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_wi)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_wi1)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_ww)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_ww1)
  QEL_PURE_OPS(QEL_PURE_HANDLER, op_wr)
end_int_step:
  if (ip->cell2) set_integer(const_cast<Cell*>(ip->cell2), r0);
  QEL_PURE_NEXT;
end_int_last_step:
  if (ip->cell2) set_integer(const_cast<Cell*>(ip->cell2), r0);
  set_integer(result, r0);
  goto finished;
end_logic_step:
  if (ip->cell2) set_logic(const_cast<Cell*>(ip->cell2), r0 != 0);
  QEL_PURE_NEXT;
end_logic_last_step:
  if (ip->cell2) set_logic(const_cast<Cell*>(ip->cell2), r0 != 0);
  set_logic(result, r0 != 0);
  goto finished;
end_word_step:
  if (word_special(ip->cell)) goto fail;
  // (on into the next step)
end_lit_step:
  if (ip->cell2) *const_cast<Cell*>(ip->cell2) = *ip->cell;
  QEL_PURE_NEXT;
end_word_last_step:
  if (word_special(ip->cell)) goto fail;
  // (on into the next step)
end_lit_last_step:
  *result = *ip->cell;
  if (ip->cell2) *const_cast<Cell*>(ip->cell2) = *result;
  goto finished;
skip_false_step:
  if (r0 == 0) QEL_PURE_JUMP;
  QEL_PURE_NEXT;
skip_true_step:
  if (r0 != 0) QEL_PURE_JUMP;
  QEL_PURE_NEXT;
skip_word_false_step:
  if (word_special(ip->cell)) goto fail;
  if (is_falsy(ip->cell)) QEL_PURE_JUMP;
  QEL_PURE_NEXT;
skip_word_true_step:
  if (word_special(ip->cell)) goto fail;
  if (!is_falsy(ip->cell)) QEL_PURE_JUMP;
  QEL_PURE_NEXT;
skip_step:
  QEL_PURE_JUMP;
end_none_last_step:
  set_none(result);
  goto finished;
call_int_step:
call_int1_step:
value_call_step:
value_call_last_step:
  if constexpr (kCalls) {
    Cell v;
    if (!pure_body_call(body, body.calls[ip->imm], &v)) goto fail;
    if (ip->code == call_int || ip->code == call_int1) {
      if (!v.is(TypeId::integer)) [[unlikely]] {
        if (!is_number(v)) goto fail;
        // (A float: the steps after the call go on with any number.)
        set_integer(regs, r0);
        set_integer(regs + 1, r1);
        regs[ip->code == call_int1] = v;
        ip++;
        goto number_steps_on;
      }
      (ip->code == call_int ? r0 : r1) = v.integer();
      QEL_PURE_NEXT;
    }
    if (v.is(TypeId::unset) && ip->cell2) goto fail;
    if (ip->cell2) *const_cast<Cell*>(ip->cell2) = v;
    if (ip->code == value_call) QEL_PURE_NEXT;
    *result = v;
    goto finished;
  }
  // (a body without calls has no call steps)
bad_step:
  runtime::no_switch_matched();
#undef QEL_PURE_HANDLER
#undef QEL_PURE_op_wr
#undef QEL_PURE_op_ww1
#undef QEL_PURE_op_ww
#undef QEL_PURE_op_wi1
#undef QEL_PURE_op_wi
#undef QEL_PURE_op_reg
#undef QEL_PURE_op_int1
#undef QEL_PURE_op_int
#undef QEL_PURE_op_word1
#undef QEL_PURE_op_word
#undef QEL_PURE_WORD
#undef QEL_PURE_OP
#undef QEL_PURE_NEXT
#undef QEL_PURE_JUMP

fail:
  return stop(body.exprs[ip->expr].pc);

number_steps:
  // (The step at ip met a value the integer steps do not take: it and the
  // rest of the iteration go on with registers of any number.)
  set_integer(regs, r0);
  set_integer(regs + 1, r1);
[[maybe_unused]] number_steps_on:
  if (const int32_t k = run_number_steps(body, ip, regs, result); k >= 0)
    return stop(body.exprs[k].pc);
  goto finished;

finished:
  if constexpr (kMode == Mode::once || kMode == Mode::while_ || kMode == Mode::series) {
    if constexpr (kMode == Mode::once) return kPureEnded;
    goto iteration;
  } else if constexpr (kMode == Mode::until) {
    if (result->is(TypeId::unset)) return kPureTest;
    if (!is_falsy(result)) return kPureEnded;
    goto iteration;
  } else {
    if (--remaining == 0) return stop(kPureEnded);
    if constexpr (kMode == Mode::counter) set_integer(written, ++counter);
    goto iteration;
  }
}

template <uint8_t kRunner>
int32_t run_loop_in(PureBody& body, Cell* result, PureLoopRun& run) {
  if (run.cond) return run_steps<kRunner, Mode::while_>(body, result, &run);
  if (run.until) return run_steps<kRunner, Mode::until>(body, result, &run);
  if (run.series) return run_steps<kRunner, Mode::series>(body, result, &run);
  if (run.counter) return run_steps<kRunner, Mode::counter>(body, result, &run);
  return run_steps<kRunner, Mode::count>(body, result, &run);
}

}  // namespace

int32_t run_pure_body(PureBody& body, Cell* result) {
  if (body.runner != kPlainSteps) [[unlikely]] {
    if (body.runner == kVerifySteps)
      return run_steps<kVerifySteps, Mode::once>(body, result, nullptr);
    return run_steps<kCallSteps, Mode::once>(body, result, nullptr);
  }
  return run_steps<kPlainSteps, Mode::once>(body, result, nullptr);
}

int32_t run_pure_loop(PureBody& body, Cell* result, PureLoopRun& run) {
  if (body.runner != kPlainSteps) [[unlikely]] {
    if (body.runner == kVerifySteps) return run_loop_in<kVerifySteps>(body, result, run);
    return run_loop_in<kCallSteps>(body, result, run);
  }
  return run_loop_in<kPlainSteps>(body, result, run);
}
#undef QEL_PURE_OPS

// A parse rule's paren kept prepared as a PureBody (parse/compiled.cpp
// keeps it with the rule's step and says when it may run).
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
