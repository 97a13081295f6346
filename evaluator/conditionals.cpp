// if, unless and either called by their words (the boot natives, known
// by their companion blocks): their arguments read without the general
// argument machinery, a pure condition followed by literal branch blocks
// read in place, and a branch of one pure expression (or `return` and
// one) taken without evaluating the block. The frame of a branch that is
// evaluated is pushed by framed_branch (interpreter_internal.h), which the
// compiled bodies use too.
#include "evaluator/interpreter_internal.h"

#include <algorithm>
#include <cstring>

#include "datatypes/logic.h"
#include "datatypes/string.h"
#include "datatypes/word.h"
#include "evaluator/in_place.h"
#include "values/actions.h"

namespace qel::interpreter {

uint64_t declined_predicates[1u << kDeclinedBits] = {};
Node return_companion = 0;
Node pick_companion = 0;
uint32_t pick_symbol = 0;

namespace {

// The actions eval_if_action reads in place, by their ids, and the
// companion blocks of the boot ones (note_boot_natives).
constexpr uint64_t kInPlaceActions = uint64_t{1} << uint32_t(ActionId::odd_q) |
                                     uint64_t{1} << uint32_t(ActionId::even_q) |
                                     uint64_t{1} << uint32_t(ActionId::find);
static_assert(uint32_t(ActionId::find) < 64 && uint32_t(ActionId::odd_q) < 64);
// The actions predicate_condition reads (find of a block comes by
// eval_if_action), by their ids: eval_if sends the other actions the
// general way at once.
constexpr uint64_t kPredicateActions = uint64_t{1} << uint32_t(ActionId::tail_q) |
                                       uint64_t{1} << uint32_t(ActionId::head_q);
static_assert(uint32_t(ActionId::tail_q) < 64 && uint32_t(ActionId::head_q) < 64);
Node odd_companion = 0;
Node even_companion = 0;
Node find_companion = 0;
// What pure_branch did.
enum class Branch : uint8_t { general, value, returned };

// A branch block of if, unless, either, case or switch, when no trace runs
// and the block is no library block entered from user code or the reverse:
// one pure expression (its first operand may be a lit-word, which gives its
// word) gives its value in `out` (Branch::value); `return` (the boot
// native) and a pure expression signal the return as the native would
// from its frame (Branch::returned). Anything else, or a return that would
// raise an error (no function to return from, a try/all frame on the way),
// is left to the general path (Branch::general, nothing changed).
[[gnu::always_inline]] inline Branch pure_branch(const Cell& block, Cell* out) {
  SeriesBuffer* s = buf(block);
  const int32_t pc = block.head() < 0 ? 0 : block.head();
  const int32_t lim = static_cast<int32_t>((s->tail - s->offset) >> 4);
  if (pc >= lim) return Branch::general;
  const Cell* cells = s->cells();
  const Cell* c = cells + pc;
  const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(c->type());
  if (!(tb & (kSelfTypes | bit(TypeId::word) | bit(TypeId::lit_word))) || !fast_paths ||
      !pure_room() || ((s->flags & series_flag::library) != 0) != in_library)
    return Branch::general;
  if (tb & kSelfTypes) {
    *out = *c;
  } else if (tb & bit(TypeId::lit_word)) {
    // (A lit-word gives its word.)
    *out = *c;
    out->header = static_cast<uint32_t>(TypeId::word);
  } else {
    const Cell* v = peek_value(c);
    if (!v) return Branch::general;
    if ((uint64_t{1} << static_cast<uint8_t>(v->type())) & kWordSpecial) {
      if (!v->is(TypeId::native) || v->data3 != return_companion || !return_companion ||
          lim - pc < 2 || !pure_operand(c + 1, out, false) ||
          pure_chain(cells, pc + 2, lim, out, true) != lim)
        return Branch::general;
      stack::Frame* f = exits::return_frame();
      if (!f) return Branch::general;
      unwind::thrown_value = *out;
      exits::target = f;
      exits::pending = level::return_;
      return Branch::returned;
    }
    *out = *v;
  }
  return pure_chain(cells, pc + 1, lim, out, true) == lim ? Branch::value : Branch::general;
}

// A path read in place (path_value_in_place: an object's field by a word,
// a block's element by an integer, a map's value by a word, step after
// step) when it gives a plain value: its value in `out`. The read runs
// nothing and cannot fail; false, nothing done, for any other path or cell.
[[gnu::always_inline]] inline bool path_in_place(const Cell* c, Cell* out) {
  if (!c->is(TypeId::path)) return false;
  const Cell* held = nullptr;
  const passing::ShortRoute route = passing::short_route(*c, &held);
  return path_value_in_place(*c, route, held, out);
}

// An operator at pc whose right operand is a path (`k < node/1`), read
// once: the position after the operand, pc itself when no operator is
// there, or -1 (an operator that is not pure, a left operand that is no
// integer, a path that does not read in place to an integer, an operation
// that declines; nothing has run). (Out of line: the commoner conditions
// keep eval_if's code short.)
[[gnu::noinline]] int32_t path_operand_step(const Cell* cells, int32_t pc, Cell* out) {
  const Cell* next = cells + pc;
  if (!next->is(TypeId::word)) return pc;
  const Cell* val = peek_value(next);
  if (!val || !val->is(TypeId::op)) return pc;
  const FastOp f = walker_op_of(val);
  Cell right;
  if (f == FastOp::none || !out->is(TypeId::integer) || !path_in_place(next + 1, &right) ||
      !right.is(TypeId::integer) || !integer_op<true>(f, out->integer(), right.integer(), out))
    return -1;
  return pc + 2;
}

}  // namespace

// The operators of a condition from the one at `at` on, pure_chain having
// stopped there with a value in `out` that is no integer: each an equality
// (`=`, `<>` or `==`, the boot ones) or an ordering (`<`, `>`, `<=`, `>=`)
// whose left operand is a string, a
// character, none or a logic! value and whose right operand reads as
// pure_operand reads it (no paren) or is a call of the boot `pick` that
// pure_pick reads, then pure_chain's. Each equality gives the
// truth equal?, not-equal? or strict-equal? gives, asked of the left
// value's type as those natives ask it (case aside but for `==`, a string
// equal to another kind of text, a character to an integer by its code,
// any other pair unequal); an ordering the truth the operator's fast
// compare gives (actions::fast_compare: two characters by their codes),
// where it gives one; those comparisons run no code and cannot fail.
// The position where the condition ends, or -1 for anything else (nothing
// has run). (Out of line: only conditions that pure_chain declined reach
// it. predicate_at's conditions too.)
//
// The operator cell where it last declined (a right operand that calls,
// most often) is kept: the condition there is left to the general path
// at once next time. (A hint only: whatever cell comes to lie at that
// address, the general path gives the same result.)
const Cell* declined_equality = nullptr;
int32_t equality_chain(const Cell* cells, int32_t at, int32_t lim, Cell* out) {
  constexpr uint64_t kLeft =
      bit(TypeId::string) | bit(TypeId::char_) | bit(TypeId::none) | bit(TypeId::logic);
  for (;;) {
    const Cell* next = cells + at;
    if (at + 1 >= lim || !((uint64_t{1} << static_cast<uint8_t>(out->type())) & kLeft))
      return -1;
    Cell right;
    const Cell* val = next->is(TypeId::word) ? peek_value(next) : nullptr;
    int32_t after = at + 2;
    if (!val || !val->is(TypeId::op) ||
        (!pure_operand(next + 1, &right, 0) &&
         (!picks(next + 1) || (after = pure_pick(cells, at + 1, lim, &right)) < 0)) ||
        right.is(TypeId::unset)) {
      declined_equality = next;
      return -1;
    }
    const FastOp f = walker_op_of(val);
    Cell left = *out;
    bool truth;
    if (f == FastOp::equal || f == FastOp::not_equal || f == FastOp::strict_equal) {
      truth = actions::compare(&left, &right, fast_op_def(f).compare);
    } else if (f < FastOp::lesser || f > FastOp::greater_or_equal ||
               !actions::fast_compare(fast_op_def(f).compare, &left, &right, &truth)) {
      declined_equality = next;
      return -1;
    }
    set_logic(out, truth);
    const int32_t e = pure_chain(cells, after, lim, out, true);
    if (e >= 0) return e;
    at = ~e;
  }
}

namespace {

// The operators after a condition's first operand, as pure_chain reads
// them, an integer operand that is a path read in place taken too, and the
// equalities equality_chain reads: the position where the condition ends,
// or negative (an operator that is not pure; nothing has run). The first
// operator is read once when its right operand is a path (pure_chain would
// stop at it: a path of two elements is no pure operand).
[[gnu::always_inline]] inline int32_t condition_chain(const Cell* cells, int32_t pc, int32_t lim,
                                                      Cell* out) {
  if (pc + 1 < lim && cells[pc + 1].is(TypeId::path)) [[unlikely]] {
    pc = path_operand_step(cells, pc, out);
    if (pc < 0) return -1;
  }
  int32_t e = pure_chain(cells, pc, lim, out, true);
  if (e < 0 && !out->is(TypeId::integer)) [[unlikely]]
    return cells + ~e == declined_equality ? -1 : equality_chain(cells, ~e, lim, out);
  while (e < 0) {
    // (pure_chain stopped at the operator at ~e, `out` the value before it.)
    const int32_t at = ~e;
    if (at + 1 >= lim || !out->is(TypeId::integer) || !cells[at + 1].is(TypeId::path)) return -1;
    e = path_operand_step(cells, at, out);
    if (e <= at) return -1;
    e = pure_chain(cells, e, lim, out, true);
  }
  return e;
}

}  // namespace

// Whether case may read the conditions of its block `code` in place
// (clause_condition): no trace runs, the fast paths have room, the block
// lies on the side of the library mark being run and is not marked impure
// (clause_condition marks a block one of whose conditions declined).
bool clauses_may_read(const Cell& code) {
  return fast_paths && pure_room() && stack::frame_top < stack::frame_limit && same_side(code) &&
         !(buf(code)->flags & series_flag::impure);
}

// switch's match in `cases` from `from` on: the position of the first case
// equal to `value` and of its type, as `=` finds them (words by their
// spelling, case aside; integers by value; the other types by the compare
// `=` makes), or -1.
int32_t switch_match(const Cell& cases, int32_t from, const Cell& value) {
  const TypeId t = value.type();
  SeriesBuffer* s = buf(cases);
  int32_t n = static_cast<int32_t>((s->tail - s->offset) >> 4);
  const Cell* cells = s->cells();
  if (t == TypeId::integer) {
    const int64_t want = value.integer();
    for (int32_t i = from; i < n; i++)
      if (cells[i].is(TypeId::integer) && cells[i].integer() == want) return i;
    return -1;
  }
  if (t == TypeId::word) {
    const SymbolId want = symbol::resolve(value.symbol());
    for (int32_t i = from; i < n; i++)
      if (cells[i].is(TypeId::word) && symbol::resolve(cells[i].symbol()) == want) return i;
    return -1;
  }
  for (int32_t i = from; i < n; i++) {
    // (The cells read again after each compare.)
    s = buf(cases);
    n = static_cast<int32_t>((s->tail - s->offset) >> 4);
    if (i >= n) break;
    if (!s->cells()[i].is(t)) continue;
    Cell c = s->cells()[i];
    Cell v = value;
    if (actions::compare(&c, &v, CompareOp::equal)) return i;
  }
  return -1;
}

// A branch block of case or switch taken as either's are (pure_branch).
BranchTaken branch_in_place(const Cell& block, Cell* out) {
  switch (pure_branch(block, out)) {
    case Branch::value:
      return BranchTaken::value;
    case Branch::returned:
      return BranchTaken::returned;
    case Branch::general:
      break;
  }
  return BranchTaken::general;
}

// (conditionals_predicates.cpp) The companion blocks of the boot `not`,
// `any` and `all`.
extern Node not_companion;
extern Node any_companion;
extern Node all_companion;

namespace passing {

// if, unless and either called by their words, evaluated here without the
// generic argument machinery (their frame is still pushed, so errors name
// them). The three natives are the boot ones (recognised by their companion
// block); `kind` is their native index 1, 2 or 3. Answers the position after
// the call.
Node conditional_companions[4] = {0, 0, 0, 0};

int32_t eval_conditional(const Cell& fnv, const Cell& word, const Cell& code, int32_t pc,
                         int32_t end, int32_t kind) {
  Cell* fn_slot = stack::push(&fnv);
  Cell* base = stack::top;
  push_frame(&word, stack::FrameKind::native);
  const int32_t lim = limit_of(code, end);
  if (pc >= lim) no_arg(word, fn_slot, 1);
  pc = eval_arg(code, pc, end, false, lim);
  if (exits::pending) return pc;
  // The branch blocks: literal blocks in the code (taken together when all
  // are there and no operator follows the last), or expressions giving
  // blocks.
  const int32_t branches = kind == 3 ? 2 : 1;
  int32_t i = 0;
  {
    const Cell* cells = buf(code)->cells();
    const Cell* c = cells + pc;
    const int32_t in_code = limit_of(code, end);
    if (pc + branches <= in_code && c->is(TypeId::block) &&
        (branches == 1 || c[1].is(TypeId::block)) && !op_follows(cells, pc + branches, in_code)) {
      Cell* slots = stack::top;
      stack::top += branches;
      if (stack::top >= stack::limit) [[unlikely]]
        stack::overflow();
      slots[0] = c[0];
      if (branches == 2) slots[1] = c[1];
      pc += branches;
      i = branches;
    }
  }
  for (; i < branches; i++) {
    SeriesBuffer* s = buf(code);
    int32_t lim = static_cast<int32_t>((s->tail - s->offset) >> 4);
    if (end < lim) lim = end;
    if (pc >= lim) no_arg(word, fn_slot, i + 2);
    const Cell* c = s->cells() + pc;
    if (c->is(TypeId::block) && !op_follows(s->cells(), pc + 1, lim)) {
      stack::push(c);
      pc++;
    } else {
      pc = passing::eval_expression(code, pc, end, false, false);
      if (exits::pending) return pc;
      if (!stack::top[-1].is(TypeId::block)) expect_arg(&word, fn_slot, i + 2, stack::top - 1);
    }
  }
  bool truth;
  if (kind == 3) {
    if (base->is(TypeId::unset)) fire(ErrorCode::script_no_return);
    truth = !is_falsy(base);
  } else {
    truth = !is_falsy(base);
    if (kind == 2) truth = !truth;
  }
  if (kind != 3 && !truth) {
    set_none(base);
  } else {
    Cell body = base[(kind == 3 && !truth) ? 2 : 1];
    Cell v;
    const Branch b = pure_branch(body, &v);
    if (b == Branch::value) {
      *base = v;
    } else if (b == Branch::returned) {
      return pc;
    } else {
      passing::eval(&body, Chain::yes);
      if (exits::pending) return pc;
    }
  }
  pop_frame();
  *fn_slot = *base;
  stack::top = fn_slot + 1;
  return pc;
}

namespace {

// The rest of eval_if once its condition is read in place (its value
// `cond`, the code's cells `cells`, the condition ending at `e`, negative
// when it did not read): the branch blocks read in place as eval_if reads
// them, or the general way (nothing has run).
[[gnu::always_inline]] inline int32_t if_branches(const Cell& fnv, const Cell& word,
                                                  const Cell& code, int32_t pc, int32_t end,
                                                  int32_t kind, const Cell* cells, int32_t lim,
                                                  int32_t e, Cell& cond) {
  const bool either = kind == 3;
  const int32_t after = either ? e + 2 : e + 1;
  if (e < 0 || after > lim || cond.is(TypeId::unset) || !cells[e].is(TypeId::block) ||
      !cells[after - 1].is(TypeId::block) || op_follows(cells, after, lim))
    return eval_conditional(fnv, word, code, pc, end, kind);
  bool truth = !is_falsy(&cond);
  if (kind == 2) truth = !truth;
  if (!truth && !either) {
    set_none(stack::push_slot());
    return after;
  }
  const Cell* taken = cells + (truth ? e : e + 1);
  Cell v;
  const Branch b = pure_branch(*taken, &v);
  if (b == Branch::value) {
    *stack::push_slot() = v;
    return after;
  }
  if (b == Branch::returned) return after;
  framed_branch(fnv, word, cond, cells + e, either, *taken,
                [](const Cell& code) { passing::eval(&code, Chain::yes); });
  return after;
}

[[gnu::noinline]] int32_t predicate_condition(const Cell& fnv, const Cell& word, const Cell& code,
                                              int32_t pc, int32_t end, int32_t kind);

// eval_if of a condition whose first word (at pc) holds the action `fn`
// (one of kInPlaceActions, the boot one by its companion), its arguments
// pure expressions (each read as pure_chain reads it): odd? or even? of an
// integer, its lowest bit, as the integer's action answers it; find of a
// string and a character, no refinement, the string at the character
// found or none, as the string's find gives it (string::find_index, which
// pushes nothing and cannot fail with those arguments). The branches then
// as eval_if takes them. Anything else goes the general way (nothing has
// run). (Out of line: eval_if's other conditions keep their code.)
[[gnu::noinline]] int32_t action_condition(const Cell& fnv, const Cell& word, const Cell& code,
                                           int32_t pc, int32_t end, int32_t kind, const Cell* fn) {
  const Node companion = fn->data3;
  const auto id = static_cast<ActionId>(fn->data1);
  const int32_t lim = limit_of(code, end);
  const Node boot = id == ActionId::odd_q    ? odd_companion
                    : id == ActionId::even_q ? even_companion
                    : id == ActionId::find   ? find_companion
                                             : 0;
  if (companion != boot || !boot || pc + 1 >= lim || !fast_paths || !pure_room() ||
      stack::frame_top >= stack::frame_limit)
    return eval_conditional(fnv, word, code, pc, end, kind);
  const Cell* cells = buf(code)->cells();
  Cell arg;
  if (!pure_operand(cells + pc + 1, &arg, true))
    return eval_conditional(fnv, word, code, pc, end, kind);
  int32_t e = pure_chain(cells, pc + 2, lim, &arg, true);
  Cell cond;
  if (id == ActionId::find) {
    Cell value;
    if (e < 0 || e >= lim || !arg.is(TypeId::string) || !pure_operand(cells + e, &value, true)) {
      if (arg.is(TypeId::block)) return predicate_condition(fnv, word, code, pc, end, kind);
      return eval_conditional(fnv, word, code, pc, end, kind);
    }
    e = pure_chain(cells, e + 1, lim, &value, true);
    if (e < 0 || !value.is(TypeId::char_))
      return eval_conditional(fnv, word, code, pc, end, kind);
    const int32_t at = string::find_index(&arg, &value, FindArgs{}, nullptr);
    cond = arg;
    if (at < 0)
      set_none(&cond);
    else
      cond.set_head(at);
  } else {
    if (e < 0 || !arg.is(TypeId::integer)) return eval_conditional(fnv, word, code, pc, end, kind);
    set_logic(&cond, ((arg.integer() & 1) != 0) == (id == ActionId::odd_q));
  }
  return if_branches(fnv, word, code, pc, end, kind, cells, lim, e, cond);
}

// The condition read in place by predicate_at, the branches then as
// eval_if takes them; else the general way (nothing has run), the site
// kept in declined_predicates.
[[gnu::noinline]] int32_t predicate_in_place(const Cell& fnv, const Cell& word, const Cell& code,
                                             int32_t pc, int32_t end, int32_t kind) {
  const Cell* cells = buf(code)->cells();
  const int32_t lim = limit_of(code, end);
  Cell cond;
  const int32_t e = fast_paths && pure_room() && stack::frame_top < stack::frame_limit
                        ? predicate_at(cells, pc, lim, &cond)
                        : -1;
  if (e < 0) {
    declined_place(site_of(code, pc)) = site_of(code, pc);
    return eval_conditional(fnv, word, code, pc, end, kind);
  }
  return if_branches(fnv, word, code, pc, end, kind, cells, lim, e, cond);
}

// eval_if of a condition whose first word (at pc) holds a call that is no
// function! eval_if_call reads and no action eval_if_action reads: one that
// predicate_at reads in place (`if not empty? s`, `either none? x`, `if
// tail? s`, `if find b v`, `if any [x < 0 none? y]`) goes on in predicate_in_place, but where it
// declined before (a front of tail calls only: a condition that declines
// there costs a compare).
[[gnu::noinline]] int32_t predicate_condition(const Cell& fnv, const Cell& word, const Cell& code,
                                              int32_t pc, int32_t end, int32_t kind) {
  const uint64_t site = site_of(code, pc);
  if (declined_place(site) == site)
    return eval_conditional(fnv, word, code, pc, end, kind);
  return predicate_in_place(fnv, word, code, pc, end, kind);
}

// (eval_if's call: a first argument that is a word holding a call, an
// operator or no value goes the general way at once, without
// action_condition's frame.)
[[gnu::noinline]] int32_t eval_if_action(const Cell& fnv, const Cell& word, const Cell& code,
                                         int32_t pc, int32_t end, int32_t kind, const Cell* fn) {
  const int32_t lim = limit_of(code, end);
  if (pc + 1 < lim) {
    const Cell* a = buf(code)->cells() + pc + 1;
    if (!a->is(TypeId::word)) return action_condition(fnv, word, code, pc, end, kind, fn);
    const Cell* v = peek_value(a);
    if (v && !word_special(v)) return action_condition(fnv, word, code, pc, end, kind, fn);
  }
  return eval_conditional(fnv, word, code, pc, end, kind);
}

}  // namespace

// if, unless and either (`kind` 1, 2 or 3) called by their words. A pure
// condition (its integer operands may be paths read in place; a call of a
// function whose body is pure: eval_if_call; odd?, even? or find of pure
// arguments: eval_if_action) followed by
// literal branch blocks is read in place; when the
// branch is not taken, or is pure too, or is `return` and a pure
// expression, nothing can fail and no frame is pushed. Anything else goes
// the general way.
int32_t eval_if(const Cell& fnv, const Cell& word, const Cell& code, int32_t pc, int32_t end,
                int32_t kind) {
  const int32_t lim = limit_of(code, end);
  if (pc >= lim) return eval_conditional(fnv, word, code, pc, end, kind);
  // The first operand (as pure_operand reads it, or a path read in place);
  // a condition that calls a function! is eval_if_call's (but for the one
  // it last declined), odd?, even? or find eval_if_action's, a predicate,
  // `not`, `any` or `all` predicate_condition's, any other native goes the
  // general way at once.
  const Cell* cells = buf(code)->cells();
  const Cell* c = cells + pc;
  const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(c->type());
  Cell cond;
  if (tb & bit(TypeId::word)) {
    const Cell* v = peek_value(c);
    if (!v) return eval_conditional(fnv, word, code, pc, end, kind);
    if (word_special(v)) {
      // (`not`, `any` and `all` predicate_condition's, the other natives
      // the general way at once, before the other calls are told apart.)
      if (v->is(TypeId::native)) {
        const Node companion = v->data3;
        if (companion == not_companion || companion == any_companion ||
            companion == all_companion)
          return predicate_condition(fnv, word, code, pc, end, kind);
        return eval_conditional(fnv, word, code, pc, end, kind);
      }
      if (v->is(TypeId::function) && std::memcmp(v, &declined_condition, sizeof(Cell)) != 0)
        return eval_if_call(fnv, word, code, pc, end, kind, v);
      if (v->is(TypeId::action)) {
        // (tail? and head? predicate_condition's, the actions that are no
        // predicate the general way at once.)
        const uint64_t id = uint64_t{1} << (v->data1 & 63);
        if (kInPlaceActions & id) return eval_if_action(fnv, word, code, pc, end, kind, v);
        if (kPredicateActions & id) return predicate_condition(fnv, word, code, pc, end, kind);
        return eval_conditional(fnv, word, code, pc, end, kind);
      }
      // (A routine: predicate_condition's.)
      return predicate_condition(fnv, word, code, pc, end, kind);
    }
    cond = *v;
  } else if (tb & kSelfTypes) {
    cond = *c;
  } else if (!path_in_place(c, &cond)) {
    return eval_conditional(fnv, word, code, pc, end, kind);
  }
  if (!fast_paths || !pure_room() || stack::frame_top >= stack::frame_limit) [[unlikely]]
    return eval_conditional(fnv, word, code, pc, end, kind);
  const int32_t e = condition_chain(cells, pc + 1, lim, &cond);
  return if_branches(fnv, word, code, pc, end, kind, cells, lim, e, cond);
}

Node clause_companions[2] = {0, 0};
uint32_t steered_natives = 0;

namespace {

// A branch block of case or switch in place (`taken`, the block read in
// the code `block` gave): pure_branch's value pushed, or its return
// signalled, or else the block evaluated under the native's frame (named
// by `word`, its argument `arg0`, the native's first argument; switch's
// second, `arg1`, when `two`). Answers `after`.
[[gnu::always_inline]] inline int32_t clause_branch(const Cell& fnv, const Cell& word,
                                                    const Cell& arg0, const Cell* arg1,
                                                    const Cell& taken, int32_t after) {
  Cell v;
  const Branch b = pure_branch(taken, &v);
  if (b == Branch::value) {
    *stack::push_slot() = v;
    return after;
  }
  if (b == Branch::returned) return after;
  const Cell branch = taken;
  Cell* fn_slot = stack::push(&fnv);
  Cell* base = stack::top;
  push_frame(&word, stack::FrameKind::native);
  *stack::push_slot() = arg0;
  if (arg1) *stack::push_slot() = *arg1;
  passing::eval(&branch, Chain::yes);
  if (exits::pending) return after;
  end_call(fn_slot, base);
  return after;
}

// `case [...]`: the block's conditions read by clause_condition one after
// the other, the branch of the first true one taken by clause_branch.
// kNotInPlace (nothing has run) for a condition that does not read in
// place, a clause whose branch is no block, an odd clause (the general
// call raises its error).
[[gnu::noinline]] int32_t case_in_place(const Cell& fnv, const Cell& word, const Cell& block,
                                        int32_t after) {
  const Span s = span_of(block);
  Cell cond;
  for (int32_t at = s.head; at < s.lim;) {
    const int32_t e = clause_condition(block, s.cells, at, s.lim, &cond);
    if (e < 0 || e >= s.lim) return kNotInPlace;
    if (is_falsy(&cond)) {
      at = e + 1;
      continue;
    }
    if (!s.cells[e].is(TypeId::block)) return kNotInPlace;
    return clause_branch(fnv, word, block, nullptr, s.cells[e], after);
  }
  set_none(stack::push_slot());
  return after;
}

// `switch value [...]`: the value a pure expression (pure_at), one that
// switch_match compares without running anything (an integer, word,
// character, string, float, logic or none value), the cases a literal
// block no operator follows; the branch after the matching case taken by
// clause_branch, none when there is none. kNotInPlace (nothing has run)
// otherwise.
[[gnu::noinline]] int32_t switch_in_place(const Cell& fnv, const Cell& word, const Cell& code,
                                          int32_t pc, int32_t lim) {
  constexpr uint64_t kMatched = bit(TypeId::integer) | bit(TypeId::word) | bit(TypeId::char_) |
                                bit(TypeId::string) | bit(TypeId::float_) | bit(TypeId::logic) |
                                bit(TypeId::none);
  const Cell* cells = buf(code)->cells();
  Cell value;
  const int32_t e = pure_at(cells, pc, lim, &value, true, true);
  if (e < 0 || e >= lim || !((uint64_t{1} << static_cast<uint8_t>(value.type())) & kMatched) ||
      !cells[e].is(TypeId::block) || op_follows(cells, e + 1, lim))
    return kNotInPlace;
  const Cell cases = cells[e];
  if (!same_side(cases)) return kNotInPlace;
  const Span s = span_of(cases);
  const int32_t at = switch_match(cases, s.head, value);
  if (at >= 0) {
    const Span now = span_of(cases);
    for (int32_t j = at + 1; j < now.lim; j++)
      if (now.cells[j].is(TypeId::block))
        return clause_branch(fnv, word, value, &cases, now.cells[j], e + 1);
  }
  set_none(stack::push_slot());
  return e + 1;
}

}  // namespace

int32_t eval_clauses(const Cell& fnv, const Cell& word, const Cell& code, int32_t pc, int32_t end) {
  const int32_t lim = limit_of(code, end);
  if (pc >= lim || !pure_room() || stack::frame_top >= stack::frame_limit) return kNotInPlace;
  int32_t r;
  if (clause_kind(&fnv) == 0) {
    const Cell* cells = buf(code)->cells();
    if (!cells[pc].is(TypeId::block) || op_follows(cells, pc + 1, lim) ||
        !clauses_may_read(cells[pc]))
      r = kNotInPlace;
    else
      r = case_in_place(fnv, word, cells[pc], pc + 1);
  } else {
    r = switch_in_place(fnv, word, code, pc, lim);
  }
  // (A site that declined goes the general way at once next time, told by
  // clauses_may_try: a hint.)
  if (r == kNotInPlace) {
    const uint64_t site = site_of(code, pc);
    declined_place(site) = site;
  }
  return r;
}

}  // namespace passing

void note_boot_natives() {
  // The index of the boot native or action a word holds (0 when it holds another value).
  const auto boot_index = [](const char* name, TypeId type) {
    Cell w = word::load(name);
    Cell* v = peek_value(&w);
    return (v && v->is(type)) ? v->data3 : 0;
  };
  for (int32_t i = 1; i <= 3; i++) {
    static constexpr const char* kNames[] = {nullptr, "if", "unless", "either"};
    passing::conditional_companions[i] = boot_index(kNames[i], TypeId::native);
  }
  // (The indexes a call by word tests first: steered_natives.)
  passing::steered_natives = 0;
  for (const char* name : {"if", "unless", "either", "switch", "case"}) {
    Cell w = word::load(name);
    const Cell* v = peek_value(&w);
    if (v && v->is(TypeId::native) && v->data1 < 32) passing::steered_natives |= 1u << v->data1;
  }
  passing::clause_companions[0] = boot_index("case", TypeId::native);
  passing::clause_companions[1] = boot_index("switch", TypeId::native);
  return_companion = boot_index("return", TypeId::native);
  odd_companion = boot_index("odd?", TypeId::action);
  even_companion = boot_index("even?", TypeId::action);
  find_companion = boot_index("find", TypeId::action);
  pick_companion = boot_index("pick", TypeId::action);
  pick_symbol = word::load("pick").symbol();
  note_fast_ops();
}

}  // namespace qel::interpreter
