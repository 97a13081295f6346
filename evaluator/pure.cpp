// Pure expressions: a literal or a word with a plain value, followed by
// fast operators on integers whose right operands are integer literals,
// words with integer values or parens holding one such expression, run
// nothing and cannot fail, so their values are computed in place (see
// interpreter_internal.h, which holds pure_operand and pure_chain for the
// evaluator's hot paths). Here: a paren of one pure expression, the
// leading pure expressions of a block, and the loop bodies made only of
// pure expressions, prepared once per loop call into steps
// (prepare_pure_body) and run at each iteration (run_pure_body).
#include "evaluator/interpreter_internal.h"

#include "datatypes/logic.h"

namespace qel::interpreter {

// A paren whose whole content is one pure expression without parens.
[[gnu::noinline]] bool pure_paren(const Cell& paren, Cell* out) {
  SeriesBuffer* s = buf(paren);
  if (((s->flags & series_flag::library) != 0) != in_library) return false;
  const int32_t pc = paren.head() < 0 ? 0 : paren.head();
  const int32_t lim = static_cast<int32_t>((s->tail - s->offset) >> 4);
  if (pc >= lim) return false;
  const Cell* cells = s->cells();
  if (!pure_operand(cells + pc, out, false)) return false;
  return pure_chain(cells, pc + 1, lim, out, false) == lim;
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
      if (!slot || pc + 1 >= lim || !pure_operand(c + 1, &v, true) || v.is(TypeId::unset))
        return pc;
      const int32_t e = pure_chain(cells, pc + 2, lim, &v, true);
      if (e < 0) return pc;
      if (field) mark_assigned(c);
      *slot = v;
      pc = e;
    } else {
      if (pc == first || !pure_operand(c, &v, true)) return pc;
      const int32_t e = pure_chain(cells, pc + 1, lim, &v, true);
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
// operand in register 1. An operator and its right operand are one step,
// one code per operator and register (the form's base + FastOp), so that
// each step is one jump. Each expression ends with one of the end steps,
// which makes its value.
enum PureCode : uint8_t {
  load_word,   // r0 = the integer value of `cell`
  load_word1,  // r1 = ...
  load_int,    // r0 = imm
  load_int1,   // r1 = imm
  end_int,     // the value is r0 as an integer!
  end_logic,   // ... as a logic!
  end_word,    // the value is the value cell `cell` (not an unset or callable one)
  end_lit,     // the value is the literal `cell`
  call_int,    // r0 = the integer value of call `imm` (PureBody::calls)
  call_int1,   // r1 = ...
  value_call,  // the value is call `imm`'s
  op_word = 32,        // r0 = r0 op the integer value of `cell`
  op_word1 = 64,       // r1 = r1 op ...
  op_int = 96,         // r0 = r0 op imm
  op_int1 = 128,       // r1 = r1 op imm
  op_reg = 160,        // r0 = r0 op r1
};
static_assert(static_cast<uint8_t>(FastOp::modulo) < 32);

// Prepares a PureBody: the judgement of pure_block made once. Literals and
// words are kept as their cells' addresses (a word's value cell); the
// operators' value cells too, to make sure no set-word of the body (nor the
// loop's own word) writes one.
struct PurePrep {
  enum class Kind { fail, integer, logic, word, lit, called };
  PureBody* body;
  int32_t count = 0;
  const Cell* ops[PureBody::kMaxCode];
  int32_t op_count = 0;
  const Cell* copy = nullptr;  // the cell of a word or lit kind
  int32_t end = 0;             // where the last expression prepared ends

  bool emit(int32_t code, int32_t imm, const Cell* cell) {
    if (count >= PureBody::kMaxCode) return false;
    body->code[count++] = {static_cast<uint8_t>(code), imm, cell};
    return true;
  }
  // A word's value cell when it may be an operand (not unset or callable).
  static const Cell* operand_value(const Cell* c) {
    const Cell* v = peek_value(c);
    if (!v || ((uint64_t{1} << static_cast<uint8_t>(v->type())) & kWordSpecial)) return nullptr;
    return v;
  }
  static bool op_follows(const Cell* cells, int32_t pc, int32_t lim) {
    if (pc >= lim || !cells[pc].is(TypeId::word)) return false;
    const Cell* val = peek_value(cells + pc);
    return val && val->is(TypeId::op);
  }
  // A paren's content (no parens inside) into register `reg`.
  Kind paren(const Cell* c, uint8_t reg, bool number) {
    SeriesBuffer* s = buf(*c);
    if (((s->flags & series_flag::library) != 0) != in_library) return Kind::fail;
    const int32_t pc = c->head() < 0 ? 0 : c->head();
    const int32_t lim = static_cast<int32_t>((s->tail - s->offset) >> 4);
    if (pc >= lim) return Kind::fail;
    const Kind k = expression(s->cells(), pc, lim, false, reg, number);
    return end == lim ? k : Kind::fail;
  }
  // The expression at pc into register `reg` (`nest`: parens allowed);
  // `number`: its value is an operator's operand, loaded as an integer.
  // A call of a function! through the word at pc whose arguments are each
  // one cell (a literal or a word with a plain value, no operator after
  // it): its index in body->calls, `end` after it; -1 when it is none.
  int32_t call(const Cell* cells, int32_t pc, int32_t lim) {
    const Cell* fv = peek_value(cells + pc);
    if (!fv || !fv->is(TypeId::function) || !plain_call(fv) ||
        body->call_count >= PureBody::kMaxCalls)
      return -1;
    const int32_t argc = plain_cache(fv, function::kExtras).count;
    if (argc > PureBody::kMaxArgs || pc + argc >= lim) return -1;
    PureBody::Call& call = body->calls[body->call_count];
    call.fn = fv;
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
        if (!(call.args[i] = operand_value(a))) return -1;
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
    if (nest && reg == 0 && (tb & bit(TypeId::word)) && !operand_value(c)) {
      // A call first: its value is the expression's unless operators follow
      // (they can only when it takes no arguments: the last one takes them).
      const int32_t k = call(cells, pc, lim);
      if (k < 0) return Kind::fail;
      pc = end;
      if (!number && !op_follows(cells, pc, lim)) {
        if (!emit(value_call, k, nullptr)) return Kind::fail;
        return Kind::called;
      }
      if (!emit(call_int, k, nullptr)) return Kind::fail;
      kind = Kind::integer;
      pc--;  // (the operators follow the call's last cell)
    } else if (tb & kSelfTypes) {
      if (c->is(TypeId::unset)) return Kind::fail;
      if (c->is(TypeId::integer)) {
        if (!emit(reg ? load_int1 : load_int, c->integer(), nullptr)) return Kind::fail;
        kind = Kind::integer;
      } else {
        if (number || chained) return Kind::fail;
        copy = c;
        kind = Kind::lit;
      }
    } else if (tb & bit(TypeId::word)) {
      const Cell* v = operand_value(c);
      if (!v) return Kind::fail;
      if (number || chained) {
        if (!emit(reg ? load_word1 : load_word, 0, v)) return Kind::fail;
        kind = Kind::integer;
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
      if (f == FastOp::none || kind != Kind::integer || pc + 1 >= lim ||
          op_count >= PureBody::kMaxCode)
        return Kind::fail;
      ops[op_count++] = opv;
      const Cell* r = cells + pc + 1;
      const auto fo = static_cast<uint8_t>(f);
      if (r->is(TypeId::integer)) {
        if (!emit((reg ? op_int1 : op_int) + fo, r->integer(), nullptr)) return Kind::fail;
      } else if (r->is(TypeId::word) && (!nest || reg != 0 || operand_value(r))) {
        const Cell* v = operand_value(r);
        if (!v || !emit((reg ? op_word1 : op_word) + fo, 0, v)) return Kind::fail;
      } else if (nest && reg == 0 && r->is(TypeId::paren)) {
        if (paren(r, 1, true) != Kind::integer ||
            !emit(op_reg + fo, 0, nullptr))
          return Kind::fail;
      } else if (nest && reg == 0 && r->is(TypeId::word)) {
        // A call as the right operand (its last argument ends the
        // expression).
        const int32_t k = call(cells, pc + 1, lim);
        if (k < 0 || !emit(call_int1, k, nullptr) || !emit(op_reg + fo, 0, nullptr))
          return Kind::fail;
        kind = is_math(f) || is_division(f) ? Kind::integer : Kind::logic;
        pc = end;
        continue;
      } else {
        return Kind::fail;
      }
      kind = is_math(f) || is_division(f) ? Kind::integer : Kind::logic;
      pc += 2;
    }
    end = pc;
    return kind;
  }
  bool writes_op(const Cell* slot) const {
    for (int32_t i = 0; i < op_count; i++)
      if (ops[i] == slot) return true;
    return false;
  }
};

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
    case FastOp::add: return !__builtin_add_overflow(a, b, &r);
    case FastOp::subtract: return !__builtin_sub_overflow(a, b, &r);
    case FastOp::multiply: return !__builtin_mul_overflow(a, b, &r);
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

// A PureBody's call: its arguments read (a word's value that is no
// operand: false) and written at the stack top, then pure_call.
[[gnu::noinline]] bool pure_body_call(const PureBody& body, PureBody::Call& c, Cell* out) {
  if (stack::limit - stack::top <= PureBody::kMaxArgs) return false;
  Cell* args = stack::top;
  for (int32_t i = 0; i < c.argc; i++) {
    const Cell* a = c.args[i];
    if (((c.words >> i) & 1) &&
        ((uint64_t{1} << static_cast<uint8_t>(a->type())) & kWordSpecial))
      return false;
    args[i] = *a;
  }
  if (!pure_call(c.fn, c.argc, out, &c.cache)) return false;
  if (c.cache.words == 0) {
    // Nothing but the body's set-words (and the loop's own word) writes a
    // word while it runs: the words the callee depends on need no
    // comparing unless one of those writes one.
    c.cache.words = 1;
    for (int32_t i = 0; i < body.expr_count; i++)
      if (body.exprs[i].target && pure_call_reads(c.cache, body.exprs[i].target))
        c.cache.words = 2;
    if (body.written && pure_call_reads(c.cache, body.written)) c.cache.words = 2;
  }
  return true;
}

}  // namespace

bool prepare_pure_body(const Cell& block, const Cell* written, PureBody* body) {
  SeriesBuffer* s = buf(block);
  if (tracing_q || compile_mode == CompileMode::off ||
      ((s->flags & series_flag::library) != 0) != in_library)
    return false;
  int32_t pc = block.head() < 0 ? 0 : block.head();
  const int32_t lim = static_cast<int32_t>((s->tail - s->offset) >> 4);
  if (pc >= lim) return false;
  // The spec caches of the functions the block's words hold, built first
  // (building one may allocate, which moves buffers: nothing is kept yet).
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
  s = buf(block);
  PurePrep prep{body};
  body->expr_count = 0;
  body->call_count = 0;
  const Cell* cells = s->cells();
  using Kind = PurePrep::Kind;
  while (pc < lim) {
    if (body->expr_count >= PureBody::kMaxExprs) return false;
    PureBody::Expr& e = body->exprs[body->expr_count++];
    e.pc = pc;
    e.target = nullptr;
    if (cells[pc].is(TypeId::set_word)) {
      e.target = direct_slot(cells + pc);
      if (!e.target || ++pc >= lim) return false;
    }
    const Kind k = prep.expression(cells, pc, lim, true, 0, false);
    const uint8_t end = k == Kind::integer ? end_int
                        : k == Kind::logic ? end_logic
                        : k == Kind::word  ? end_word
                                           : end_lit;
    if (k == Kind::fail || (k != Kind::called && !prep.emit(end, 0, prep.copy))) return false;
    pc = prep.end;
  }
  // (Checked once every operator is known: one met after a set-word counts
  // too.)
  for (int32_t i = 0; i < body->expr_count; i++)
    if (body->exprs[i].target && prep.writes_op(body->exprs[i].target)) return false;
  body->written = nullptr;
  if (written) {
    body->written = direct_slot(written);
    if (!body->written || prep.writes_op(body->written)) return false;
  }
  return true;
}

#define QEL_PURE_OPS(X)                                                                  \
  X(add) X(subtract) X(multiply) X(and_) X(or_) X(xor_) X(equal) X(not_equal) X(strict_equal) \
      X(lesser) X(greater) X(lesser_or_equal) X(greater_or_equal) X(divide) X(remainder) X(modulo)

namespace {

int32_t run_pure_calls(PureBody& body, Cell* result, const PureBody::Instr* ip, int32_t r0,
                       int32_t r1, int32_t e);

// The steps from `ip` on, with the registers and the expression `e` as
// they are. (kCalls: the steps make calls. Without, the first call step
// hands the rest to run_pure_calls: a template, so that the steps of a body
// without calls keep their short code.)
template <bool kCalls>
[[gnu::always_inline]] inline int32_t run_pure_steps(PureBody& body, Cell* result,
                                                     const PureBody::Instr* ip, int32_t r0,
                                                     int32_t r1, int32_t e) {
  Cell v;
  for (;; ip++) {
    switch (ip->code) {
      case load_word:
        if (!ip->cell->is(TypeId::integer)) return body.exprs[e].pc;
        r0 = ip->cell->integer();
        continue;
      case load_word1:
        if (!ip->cell->is(TypeId::integer)) return body.exprs[e].pc;
        r1 = ip->cell->integer();
        continue;
      case load_int:
        r0 = ip->imm;
        continue;
      case load_int1:
        r1 = ip->imm;
        continue;
      case call_int:
      case call_int1:
      case value_call: {
        if constexpr (!kCalls) return run_pure_calls(body, result, ip, r0, r1, e);
        if (!pure_body_call(body, body.calls[ip->imm], &v)) return body.exprs[e].pc;
        if (ip->code == value_call) {
          if (v.is(TypeId::unset) && body.exprs[e].target) return body.exprs[e].pc;
          break;
        }
        if (!v.is(TypeId::integer)) return body.exprs[e].pc;
        (ip->code == call_int ? r0 : r1) = v.integer();
        continue;
      }
#define QEL_PURE_CASE(name)                                                                     \
  case op_word + static_cast<uint8_t>(FastOp::name):                                            \
    if (!ip->cell->is(TypeId::integer)) return body.exprs[e].pc;                                \
    if (!pure_integer_op(static_cast<uint32_t>(FastOp::name), r0, ip->cell->integer(), r0))     \
      return body.exprs[e].pc;                                                                  \
    continue;                                                                                   \
  case op_word1 + static_cast<uint8_t>(FastOp::name):                                           \
    if (!ip->cell->is(TypeId::integer)) return body.exprs[e].pc;                                \
    if (!pure_integer_op(static_cast<uint32_t>(FastOp::name), r1, ip->cell->integer(), r1))     \
      return body.exprs[e].pc;                                                                  \
    continue;                                                                                   \
  case op_int + static_cast<uint8_t>(FastOp::name):                                             \
    if (!pure_integer_op(static_cast<uint32_t>(FastOp::name), r0, ip->imm, r0))                 \
      return body.exprs[e].pc;                                                                  \
    continue;                                                                                   \
  case op_int1 + static_cast<uint8_t>(FastOp::name):                                            \
    if (!pure_integer_op(static_cast<uint32_t>(FastOp::name), r1, ip->imm, r1))                 \
      return body.exprs[e].pc;                                                                  \
    continue;                                                                                   \
  case op_reg + static_cast<uint8_t>(FastOp::name):                                             \
    if (!pure_integer_op(static_cast<uint32_t>(FastOp::name), r0, r1, r0))                      \
      return body.exprs[e].pc;                                                                  \
    continue;
      QEL_PURE_OPS(QEL_PURE_CASE)
#undef QEL_PURE_CASE
      case end_int:
        set_integer(&v, r0);
        break;
      case end_logic:
        set_logic(&v, r0 != 0);
        break;
      case end_word:
        if ((uint64_t{1} << static_cast<uint8_t>(ip->cell->type())) & kWordSpecial)
          return body.exprs[e].pc;
        v = *ip->cell;
        break;
      default:
        v = *ip->cell;
        break;
    }
    if (Cell* t = body.exprs[e].target) *t = v;
    if (++e == body.expr_count) {
      *result = v;
      return -1;
    }
  }
}

[[gnu::noinline]] int32_t run_pure_calls(PureBody& body, Cell* result,
                                         const PureBody::Instr* ip, int32_t r0, int32_t r1,
                                         int32_t e) {
  return run_pure_steps<true>(body, result, ip, r0, r1, e);
}

}  // namespace

int32_t run_pure_body(PureBody& body, Cell* result) {
  if (body.call_count) [[unlikely]]
    return run_pure_calls(body, result, body.code, 0, 0, 0);
  return run_pure_steps<false>(body, result, body.code, 0, 0, 0);
}
#undef QEL_PURE_OPS

}  // namespace qel::interpreter
