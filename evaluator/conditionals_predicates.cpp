// Conditions whose first word holds a predicate, read in place: `not`,
// the type predicates, `empty?`, `tail?`, `head?`, `find` on a block (or a
// string and a character) and `any` or `all` of a literal block, nested
// (`not empty? s`, `none? find b v`, `any [none? x empty? s]`), each known
// by its value of start-up and computed as its call would compute it. The
// one reader of such conditions for if, unless and either (conditionals.cpp's
// predicate_condition), case's conditions (clause_condition, here), the
// expressions any and all evaluate (in_place.cpp's pure_expression) and
// while's condition block (in_place.cpp's condition_value).
// (A unit of its own: the walker's routines in conditionals.cpp keep what
// the compiler inlines into them.)
#include "evaluator/interpreter_internal.h"

#include <cstring>

#include "datatypes/block.h"
#include "datatypes/logic.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "datatypes/word.h"
#include "evaluator/in_place.h"
#include "memory/snapshot.h"

namespace qel::interpreter {

// The boot natives and actions predicate_at reads, by their companion
// blocks (`not`'s, `any`'s and `all`'s read by eval_if too).
Node not_companion = 0;
Node any_companion = 0;
Node all_companion = 0;

namespace {

Node find_companion = 0;
Node tail_q_companion = 0;
Node head_q_companion = 0;

// The library's routines a condition's first word may hold that
// predicate_at computes in place: a type predicate (`none?`, `string?` ...:
// the value's type is the one), `empty?` (while every word its definition
// reads holds its value of start-up: empty_guard). Each kept by its 16
// bytes in a slot chosen by its context node (a routine whose slot another
// took is not kept: it goes the general way); note_condition_routines
// fills them in.
enum class PredicateKind : uint8_t { none, not_, type, empty, tail, head, find, any, all };
struct PredicateRoutine {
  uint64_t lo = 0, hi = 0;
  PredicateKind kind = PredicateKind::none;
  TypeId type = TypeId::none;
};
constexpr uint32_t kPredicateSlots = 256;
PredicateRoutine predicate_routines[kPredicateSlots];
inline uint32_t predicate_slot(uint32_t node) { return (node * 0x9E3779B1u) >> 24; }

// empty?'s guard (set_empty_guard): the global words its definition reads,
// their byte offsets among the globals' cells and their values then; the
// slots past `count` repeat the last word (one unrolled check).
struct EmptyGuard {
  static constexpr uint32_t kMaxWords = 8;
  uint32_t count = 0;
  uint64_t values[kMaxWords][2];
  uint32_t offsets[kMaxWords];
};
EmptyGuard empty_guard;

// The exact type predicates, by the words that hold them at start-up.
struct TypePredicateName {
  const char* name;
  TypeId type;
};
constexpr TypePredicateName kTypePredicates[] = {
    {"none?", TypeId::none},         {"string?", TypeId::string},   {"block?", TypeId::block},
    {"integer?", TypeId::integer},   {"char?", TypeId::char_},      {"word?", TypeId::word},
    {"logic?", TypeId::logic},       {"object?", TypeId::object},   {"map?", TypeId::map},
    {"error?", TypeId::error},       {"unset?", TypeId::unset},     {"function?", TypeId::function},
    {"file?", TypeId::file},         {"url?", TypeId::url},         {"tag?", TypeId::tag},
    {"float?", TypeId::float_},      {"pair?", TypeId::pair},       {"issue?", TypeId::issue},
    {"paren?", TypeId::paren},       {"path?", TypeId::path},       {"set-word?", TypeId::set_word},
    {"lit-word?", TypeId::lit_word}, {"get-word?", TypeId::get_word}, {"refinement?", TypeId::refinement},
    {"time?", TypeId::time},         {"date?", TypeId::date},       {"binary?", TypeId::binary},
    {"bitset?", TypeId::bitset},     {"email?", TypeId::email},     {"percent?", TypeId::percent},
    {"money?", TypeId::money},       {"tuple?", TypeId::tuple},     {"datatype?", TypeId::datatype},
    {"hash?", TypeId::hash},         {"typeset?", TypeId::typeset}, {"vector?", TypeId::vector},
};

// What a word's value `v` (a call: word_special) computes when
// predicate_at reads it in place: the boot `not`, `any`, `all`, `tail?`,
// `head?` or `find`, a routine of predicate_routines (`type` its type for a type
// predicate); PredicateKind::none for anything else.
[[gnu::always_inline]] inline PredicateKind predicate_of(const Cell* v, TypeId* type) {
  if (v->is(TypeId::routine)) {
    const PredicateRoutine& r = predicate_routines[predicate_slot(v->data1)];
    uint64_t halves[2];
    std::memcpy(halves, v, sizeof halves);
    if (r.kind == PredicateKind::none || halves[0] != r.lo || halves[1] != r.hi)
      return PredicateKind::none;
    *type = r.type;
    return r.kind;
  }
  const Node companion = v->data3;
  if (!companion) return PredicateKind::none;
  if (v->is(TypeId::native)) {
    if (companion == not_companion) return PredicateKind::not_;
    if (companion == any_companion) return PredicateKind::any;
    if (companion == all_companion) return PredicateKind::all;
    return PredicateKind::none;
  }
  if (!v->is(TypeId::action)) return PredicateKind::none;
  if (companion == tail_q_companion) return PredicateKind::tail;
  if (companion == head_q_companion) return PredicateKind::head;
  if (companion == find_companion) return PredicateKind::find;
  return PredicateKind::none;
}

// True while empty? may be computed in place (fast_paths is checked by the
// caller): every word its definition reads holds its value of start-up.
[[gnu::always_inline]] inline bool empty_intact() {
  if (empty_guard.count == 0) return false;
  const auto* globals = reinterpret_cast<const unsigned char*>(context::global_cells);
  return same_bytes(
      EmptyGuard::kMaxWords, [&](int32_t i) { return globals + empty_guard.offsets[i]; },
      [&](int32_t i) { return empty_guard.values[i]; });
}

// A block! or string! whose head is not before its first item (the series
// whose position predicate_at reads).
[[gnu::always_inline]] inline bool plain_series(const Cell* s) {
  return (s->is(TypeId::block) || s->is(TypeId::string)) && s->head() >= 0;
}

// (predicate_at's operand that is no word holding a plain value nor a
// literal, read out of line: a paren, a path.)
[[gnu::noinline]] int32_t predicate_operand(const Cell* cells, int32_t pc, int32_t lim, Cell* out) {
  const Cell* c = cells + pc;
  if (c->is(TypeId::path) && !pure_path_shape(*c)) {
    // (A path of two elements, read in place as eval_if reads one.)
    const Cell* held = nullptr;
    const passing::ShortRoute route = passing::short_route(*c, &held);
    if (!path_value_in_place(*c, route, held, out)) return -1;
    const int32_t e = pure_chain<true>(cells, pc + 1, lim, out, true);
    return e < 0 ? -1 : e;
  }
  return pure_at<false>(cells, pc, lim, out, true, true);
}

// The levels of any and all blocks read_condition enters, one inside the
// other (`any [all [...] ...]`).
constexpr int32_t kBlockLevels = 4;

[[gnu::noinline]] int32_t nested_condition(const Cell* cells, int32_t pc, int32_t lim, Cell* out,
                                           int32_t level);

// `any` (all false) or `all` (all true) of the literal block `blk`, each of
// its expressions read by read_condition (`level` the block's own): the
// value the native gives in `out` (any: the first that is neither none nor
// false; all: the last when none is; else none), reading only as far as
// the native evaluates; false (nothing has run) when one of those does not
// read in place or gives no value. (Out of line: the conditions without it
// keep their code.)
[[gnu::noinline]] bool any_all(const Cell& blk, bool all, Cell* out, int32_t level) {
  SeriesBuffer* s = buf(blk);
  const Cell* cells = s->cells();
  const int32_t lim = static_cast<int32_t>((s->tail - s->offset) >> 4);
  int32_t pc = blk.head() < 0 ? 0 : blk.head();
  set_none(out);
  while (pc < lim) {
    Cell v;
    pc = nested_condition(cells, pc, lim, &v, level);
    if (pc < 0 || v.is(TypeId::unset)) return false;
    if (is_falsy(&v)) {
      if (all) {
        set_none(out);
        return true;
      }
    } else {
      *out = v;
      if (!all) return true;
    }
  }
  if (!all) set_none(out);
  return true;
}

// predicate_at at the `level` of any and all blocks (0 outside them).
// (Inlined into predicate_at and into nested_condition, any_all's reader:
// the conditions outside any and all keep their code.)
[[gnu::always_inline]] inline int32_t read_condition(const Cell* cells, int32_t pc, int32_t lim,
                                                     Cell* out, int32_t level) {
  // The calls from the outermost in, then their innermost argument.
  constexpr int32_t kDepth = 4;
  PredicateKind kinds[kDepth];
  TypeId types[kDepth];
  int32_t n = 0;
  int32_t e;
  for (;;) {
    if (pc >= lim) return -1;
    const Cell* c = cells + pc;
    const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(c->type());
    const Cell* v;
    if (tb & bit(TypeId::word)) {
      v = peek_value(c);
      if (!v) return -1;
      if (word_special(v)) {
        if (n == kDepth) return -1;
        kinds[n] = predicate_of(v, &types[n]);
        if (kinds[n] == PredicateKind::none) return -1;
        if (kinds[n] >= PredicateKind::any) [[unlikely]] {
          // (`any` or `all` of a literal block: the innermost operand. An
          // operator after the block would take the block as its left
          // operand: the general way.)
          if (pc + 1 >= lim || !cells[pc + 1].is(TypeId::block) || level >= kBlockLevels ||
              !any_all(cells[pc + 1], kinds[n] == PredicateKind::all, out, level + 1))
            return -1;
          e = pc + 2;
          if (op_follows(cells, e, lim)) return -1;
          break;
        }
        n++;
        pc++;
        continue;
      }
    } else if (tb & kSelfTypes) {
      v = c;
    } else {
      e = predicate_operand(cells, pc, lim, out);
      if (e < 0) return -1;
      break;
    }
    *out = *v;
    // (No operator after it, most often: the next cell no word, or a word
    // holding no op.)
    e = pc + 1;
    if (e < lim && cells[e].is(TypeId::word)) {
      const Cell* after = peek_value(cells + e);
      if (after && after->is(TypeId::op)) {
        e = pure_chain<true>(cells, e, lim, out, true);
        // (An equality on a string, character, none or logic! value:
        // equality_chain's, but where it declined before.)
        if (e < 0 && (out->is(TypeId::integer) || cells + ~e == declined_equality ||
                      (e = equality_chain(cells, ~e, lim, out)) < 0))
          return -1;
      }
    }
    break;
  }
  // Each call on the value of the one inside it.
  while (n > 0) {
    n--;
    if (out->is(TypeId::unset)) return -1;
    switch (kinds[n]) {
      case PredicateKind::not_:
        set_logic(out, is_falsy(out));
        break;
      case PredicateKind::type:
        set_logic(out, out->type() == types[n]);
        break;
      case PredicateKind::empty:
        if (!empty_intact()) return -1;
        if (out->is(TypeId::none)) {
          set_logic(out, true);
          break;
        }
        [[fallthrough]];
      case PredicateKind::tail:
        if (!plain_series(out)) return -1;
        set_logic(out, out->head() >= series::get_length(out));
        break;
      case PredicateKind::head:
        if (!plain_series(out)) return -1;
        set_logic(out, out->head() == 0);
        break;
      case PredicateKind::find: {
        constexpr uint64_t kValues = bit(TypeId::integer) | bit(TypeId::char_) |
                                     bit(TypeId::string) | bit(TypeId::word) |
                                     bit(TypeId::logic) | bit(TypeId::none);
        Cell value;
        if (!plain_series(out) || e >= lim) return -1;
        e = pure_at<false>(cells, e, lim, &value, true, true);
        if (e < 0 || !((uint64_t{1} << static_cast<uint8_t>(value.type())) & kValues)) return -1;
        // (A string and a character: the string's find, as if's find.)
        if (out->is(TypeId::string) && !value.is(TypeId::char_)) return -1;
        const int32_t at = out->is(TypeId::string)
                               ? string::find_index(out, &value, FindArgs{}, nullptr)
                               : block::find_index(out, &value, FindArgs{});
        if (at < 0)
          set_none(out);
        else
          out->set_head(at);
        break;
      }
      case PredicateKind::none:
      case PredicateKind::any:
      case PredicateKind::all:
        return -1;
    }
  }
  return e;
}

int32_t nested_condition(const Cell* cells, int32_t pc, int32_t lim, Cell* out, int32_t level) {
  return read_condition(cells, pc, lim, out, level);
}

}  // namespace

// The expression at pc (before lim) as a call's argument evaluates it, when
// it reads in place: a pure expression (pure_at; a first operand that is a
// path read in place too), a call of a predicate (predicate_of) on such an
// expression, at most four calls deep: `not empty? s`, `none? x`, `tail?
// s`, `find b v`, or `any` or `all` of a literal block whose expressions
// read so (any_all; four blocks deep). Its value in `out` and the position
// after it, or -1 (nothing has run). The predicates give what their calls
// give: `not` whether the value is none or false; a type predicate whether
// it is of the type; `empty?` (its guard intact) true for none and whether
// a block or string has no item from its head; `tail?` and `head?` of a
// block or string its head's place; `find` of a block and an integer,
// character, string, word, logic or none value (no refinement) the block
// at the value found or none, as block::find_index finds it, and of a
// string and a character the string at it or none, as string::find_index
// finds it (neither runs code nor fails with those arguments). Any other
// value declines.
int32_t predicate_at(const Cell* cells, int32_t pc, int32_t lim, Cell* out) {
  return read_condition(cells, pc, lim, out, 0);
}

// case's condition (in_place.h): a pure expression as pure_at reads it, else
// read_condition, where the site did not decline before.
int32_t clause_condition(const Cell& code, const Cell* cells, int32_t pc, int32_t lim,
                         Cell* out) {
  // (A pure expression first, the commonest condition, as pure_at reads it.)
  if (pure_operand(cells + pc, out, true)) {
    const int32_t e = pure_chain<true>(cells, pc + 1, lim, out, true);
    if (e >= 0) return e;
  }
  const uint64_t site = site_of(code, pc);
  if (declined_place(site) == site) return -1;
  const int32_t e = read_condition(cells, pc, lim, out, 0);
  if (e >= 0 && !out->is(TypeId::unset)) return e;
  declined_place(site) = site;
  // (The block is marked, as its evaluation would mark it, unless it starts
  // with a set-word: clauses_may_read then declines it at once.)
  SeriesBuffer* b = buf(code);
  const int32_t head = code.head() < 0 ? 0 : code.head();
  if (head < static_cast<int32_t>((b->tail - b->offset) >> 4) &&
      !b->cells()[head].is(TypeId::set_word))
    b->flags |= series_flag::impure;
  return -1;
}

void note_condition_routines() {
  // The index of the boot native or action a word holds (0 when it holds another value).
  const auto boot_index = [](const char* name, TypeId type) {
    Cell w = word::load(name);
    Cell* v = peek_value(&w);
    return (v && v->is(type)) ? v->data3 : 0;
  };
  not_companion = boot_index("not", TypeId::native);
  any_companion = boot_index("any", TypeId::native);
  all_companion = boot_index("all", TypeId::native);
  tail_q_companion = boot_index("tail?", TypeId::action);
  head_q_companion = boot_index("head?", TypeId::action);
  find_companion = boot_index("find", TypeId::action);
  for (PredicateRoutine& r : predicate_routines) r = PredicateRoutine{};
  const auto note = [](const char* name, PredicateKind kind, TypeId type) {
    Cell w = word::load(name);
    const Cell* v = peek_value(&w);
    if (!v || !v->is(TypeId::routine)) return;
    PredicateRoutine& r = predicate_routines[predicate_slot(v->data1)];
    if (r.kind != PredicateKind::none) return;
    std::memcpy(&r.lo, v, sizeof r.lo);
    std::memcpy(&r.hi, reinterpret_cast<const unsigned char*>(v) + sizeof r.lo, sizeof r.hi);
    r.kind = kind;
    r.type = type;
  };
  for (const TypePredicateName& p : kTypePredicates) note(p.name, PredicateKind::type, p.type);
  if (empty_guard.count) note("empty?", PredicateKind::empty, TypeId::none);
}

// The image keeps what note_condition_routines found (the writer's run
// made it after the library made its routines): a start reads it back
// instead of looking the words up again.
void save_condition_routines(snapshot::Out& out) {
  const Node companions[6] = {not_companion,  tail_q_companion, head_q_companion,
                              find_companion, any_companion,    all_companion};
  out.values(companions, 6);
  out.values(predicate_routines, kPredicateSlots);
}

void load_condition_routines(snapshot::In& in) {
  Node companions[6] = {};
  if (!in.values_into(companions, 6) || !in.values_into(predicate_routines, kPredicateSlots)) {
    for (PredicateRoutine& r : predicate_routines) r = PredicateRoutine{};
    return;
  }
  not_companion = companions[0];
  tail_q_companion = companions[1];
  head_q_companion = companions[2];
  find_companion = companions[3];
  any_companion = companions[4];
  all_companion = companions[5];
}

void set_empty_guard(const uint32_t* indexes, const Cell* values, uint32_t count) {
  empty_guard = EmptyGuard{};
  if (count == 0 || count > EmptyGuard::kMaxWords) return;
  for (uint32_t i = 0; i < EmptyGuard::kMaxWords; i++) {
    const uint32_t k = i < count ? i : count - 1;
    std::memcpy(empty_guard.values[i], values + k, sizeof empty_guard.values[i]);
    empty_guard.offsets[i] = indexes[k] * static_cast<uint32_t>(sizeof(Cell));
  }
  empty_guard.count = count;
}

}  // namespace qel::interpreter
