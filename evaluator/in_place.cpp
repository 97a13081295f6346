// Pure expressions computed in place for the natives that evaluate code of
// their own, one expression at a time (case's conditions, the branch blocks
// of case and switch, the expressions of any and all): a literal, a
// lit-word or a plain word, with the fast integer operators after it, or a
// call of a predicate, `not`, `any` or `all` that predicate_at reads, is
// read as the walker would evaluate it, without the nesting count, the
// position cell or the safe point, which only an error, a trace or a
// collection would see. Such an expression runs nothing and cannot fail;
// anything else is declined before anything is done, and the native
// evaluates it the general way. Also while's condition block read so
// (condition_value), and the conditions of if, unless and either that call
// a function whose compiled body is pure, computed in place
// (eval_if_call).
#include "evaluator/in_place.h"

#include <cstring>

#include "datatypes/logic.h"
#include "evaluator/interpreter_internal.h"

namespace qel::interpreter {

namespace {

// The expression at pc (the cells `cells`, their end `lim`): its value in
// `out` and the position after it, or -1. (A lit-word gives its word.)
[[gnu::always_inline]] inline int32_t pure_from(const Cell* cells, int32_t pc, int32_t lim, Cell* out) {
  const Cell* c = cells + pc;
  if (c->is(TypeId::lit_word)) {
    *out = *c;
    out->header = static_cast<uint32_t>(TypeId::word);
  } else if (!pure_operand(c, out, true)) {
    return -1;
  }
  // (One chain after either first operand: the natives' loops that inline
  // this stay short.)
  const int32_t e = pure_chain(cells, pc + 1, lim, out, true);
  return e < 0 ? -1 : e;
}

// The types an expression computed in place may start with.
constexpr uint64_t kFirstTypes = kSelfTypes | bit(TypeId::word) | bit(TypeId::lit_word) |
                                 bit(TypeId::paren);

// The expression at pc that pure_from did not read: a call whose first
// word holds a predicate, `not`, `any` or `all` when predicate_at reads it
// (its value in `out`, the position after it); else -1, nothing done, and
// the block is marked, so that the natives try no more of it in place, when
// it does not start with a set-word (its evaluation marks such a block at
// once, and reads the leading pure set-words of the others in place).
// (Out of line: the blocks of plain expressions keep pure_expression's
// code.)
[[gnu::noinline]] int32_t declined_expression(const Cell& block, const Cell* cells, int32_t pc,
                                              int32_t lim, Cell* out) {
  if (cells[pc].is(TypeId::word)) {
    const Cell* v = peek_value(cells + pc);
    if (v && word_special(v)) {
      const int32_t e = predicate_at(cells, pc, lim, out);
      if (e >= 0 && !out->is(TypeId::unset)) return e;
    }
  }
  SeriesBuffer* b = buf(block);
  const int32_t tail = static_cast<int32_t>((b->tail - b->offset) >> 4);
  const int32_t head = block.head() < 0 ? 0 : block.head();
  if (head < tail && !b->cells()[head].is(TypeId::set_word)) b->flags |= series_flag::impure;
  return -1;
}

}  // namespace

int32_t pure_expression(const Cell& block, int32_t pc, int32_t end, Cell* out) {
  if (!fast_paths || !pure_room() || !same_side(block)) return -1;
  SeriesBuffer* b = buf(block);
  const int32_t tail = static_cast<int32_t>((b->tail - b->offset) >> 4);
  const int32_t lim = end < tail ? end : tail;
  if (pc < 0 || pc >= lim) return -1;
  const Cell* cells = b->cells();
  const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(cells[pc].type());
  const int32_t e = (tb & kFirstTypes) ? pure_from(cells, pc, lim, out) : -1;
  if (e < 0) [[unlikely]]
    return declined_expression(block, cells, pc, lim, out);
  return e;
}

bool pure_block_value(const Cell& block, Cell* out) {
  const Span s = span_of(block);
  return s.head < s.lim && pure_expression(block, s.head, s.lim, out) == s.lim;
}

bool condition_may_read(const Cell& block) {
  const uint64_t site = site_of(block, block.head());
  return declined_place(site) != site && same_side(block);
}

bool condition_value(const Cell& block, Cell* out) {
  if (!fast_paths || !pure_room()) return false;
  const Span s = span_of(block);
  if (s.head < s.lim && predicate_at(s.cells, s.head, s.lim, out) == s.lim &&
      !out->is(TypeId::unset))
    return true;
  const uint64_t site = site_of(block, block.head());
  declined_place(site) = site;
  return false;
}

// --- conditions that call a function -------------------------------------
//
// `if less x p [...]`: a condition of if, unless or either that calls a
// function whose compiled body is pure, each argument a literal or a word
// holding a plain value, is computed in place as pure_call computes a pure
// loop body's calls (nothing of the call but its value can be seen), each
// site keeping its last callee.

namespace {

// What the conditions that call a function kept of their last call
// computed in place, by their code's node and position: each entry is
// checked by pure_call against the call at hand (the function value, its
// body's compilation, the code epoch, the argument types), so that sites
// meeting in one entry only miss. An entry also keeps the last function
// value whose call it declined (its body not pure, an argument not read in
// place): the calls of that value there go the general way at once. An
// entry lasts until the next collection (after which the nodes of the
// values it kept may name others, and a body may have become pure).
struct ConditionSite {
  PureCallCache cache;
  Cell declined{};
  uint64_t cycle = 0;
};
constexpr uint32_t kConditionSites = 256;
ConditionSite condition_sites[kConditionSites];

// The call of `fn` whose arguments are at pc of `cells` computed in place
// (see above), its value in `out`: the position after the arguments, or
// -1 (nothing done).
[[gnu::noinline]] int32_t pure_call_condition(ConditionSite& site, const Cell* fn,
                                              const Cell* cells, int32_t pc, int32_t lim,
                                              Cell* out) {
  if (site.cycle != collector::cycles) {
    site.cache.body = nullptr;
    site.declined = Cell{};
    site.cycle = collector::cycles;
  }
  if (!plain_call(fn)) return -1;
  const CacheInfo ci = plain_cache(fn, function::kFunctionExtras);
  const int32_t argc = ci.count;
  if (argc > PureCallCache::kMaxArgs || pc + argc > lim ||
      stack::limit - stack::top <= argc + ci.locals + 8 ||
      !args_in_place(ci, argc, cells + pc, pc, lim, stack::top) ||
      !pure_call(fn, argc, out, &site.cache)) {
    site.declined = declined_condition = *fn;
    return -1;
  }
  return pc + argc;
}

}  // namespace

Cell declined_condition{};

int32_t eval_if_call(const Cell& fnv, const Cell& word, const Cell& code, int32_t pc,
                     int32_t end, int32_t kind, const Cell* fn) {
  ConditionSite& site =
      condition_sites[(code.node() * 0x9E3779B1u + static_cast<uint32_t>(pc)) % kConditionSites];
  if (std::memcmp(fn, &site.declined, sizeof(Cell)) == 0 && site.cycle == collector::cycles)
    [[likely]]
    return passing::eval_conditional(fnv, word, code, pc, end, kind);
  const int32_t lim = limit_of(code, end);
  Cell cond;
  int32_t e;
  if (!fast_paths || !pure_room() || stack::frame_top >= stack::frame_limit ||
      (e = pure_call_condition(site, fn, buf(code)->cells(), pc + 1, lim, &cond)) < 0)
    return passing::eval_conditional(fnv, word, code, pc, end, kind);
  // The branch blocks, literal ones with no operator after the last, as
  // eval_if reads them. (The call ran nothing: the general way may still
  // be taken, and the cells are read again all the same.)
  const Cell* cells = buf(code)->cells();
  const bool either = kind == 3;
  const int32_t after = either ? e + 2 : e + 1;
  if (after > lim || cond.is(TypeId::unset) || !cells[e].is(TypeId::block) ||
      !cells[after - 1].is(TypeId::block) ||
      op_follows(cells, after, lim))
    return passing::eval_conditional(fnv, word, code, pc, end, kind);
  bool truth = !is_falsy(&cond);
  if (kind == 2) truth = !truth;
  if (!truth && !either) {
    set_none(stack::push_slot());
    return after;
  }
  passing::framed_branch(fnv, word, cond, cells + e, either, cells[truth ? e : e + 1],
                         [](const Cell& code) { passing::eval(&code, Chain::yes); });
  return after;
}

}  // namespace qel::interpreter
