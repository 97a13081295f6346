// The state both parse engines share: the keyword table, the stacks, and the
// effects of rules (parens, words set, collections, modifications of the
// input). See engine.h.
#include "parse/engine.h"

#include <cstring>

#include "core/errors.h"
#include "datatypes/native.h"
#include "core/stack.h"
#include "evaluator/interpreter.h"
#include "evaluator/trace.h"
#include "evaluator/unwind.h"
#include "values/actions.h"
#include "values/context.h"

namespace qel::parse {

uint8_t keyword_table[kKeywordTableSize];
Cell keyword_words[static_cast<size_t>(Kw::count_)];

Node rules_stack = 0;
Node series_stack = 0;
Node collect_stack = 0;

void push_slow(Node n, const Cell& c) {
  Cell copy = c;
  *append_slot(n) = copy;
}

void EngineState::check_stacks() const {
  if (rules_cells() > kStackLimit || depth(series_stack) > kStackLimit ||
      depth(collect_stack) > kStackLimit)
    fire(ErrorCode::script_parse_stack);
}

namespace {

// --- parens that keep the gap ---------------------------------------------------
//
// A paren's code may read the input, which reads wrong while the gap is
// open, so the gap closes before it runs, except for a paren that provably
// reads no series at all: each of its cells is
//   - a scalar (a number, a char, a logic, a date ...: `scalar_value`),
//   - a word whose value is now such a scalar or one of the built-ins of
//     `scalar_builtin` (arithmetic, comparison, `not`): given scalars these
//     answer a scalar or raise an error, and read no series,
//   - or a set-word of the global context or of a running function (whose
//     setting tells no owner).
// Every value such code makes is then a scalar, so its set-words give its
// words only scalars, and whatever it rebinds as it runs stays of these
// kinds: its words read scalars or call those built-ins from start to end.
// (A word holding a series, a function, an object, a path, a block, a
// string, a get-word or a nested paren: the gap closes, as before.) The
// look costs a few cells per run and is made only while a gap is open.

// The longest paren looked at (a longer one closes the gap).
constexpr uint32_t kKeepGapCells = 32;

bool scalar_value(TypeId t) {
  switch (t) {
    case TypeId::integer: case TypeId::float_: case TypeId::percent: case TypeId::char_:
    case TypeId::logic: case TypeId::none: case TypeId::pair: case TypeId::tuple:
    case TypeId::time: case TypeId::date: case TypeId::money: case TypeId::point2d:
    case TypeId::point3d:
      return true;
    default:
      return false;
  }
}

// The natives of `scalar_builtin`, by their index in the natives' table
// (found by name once).
const bool* scalar_natives() {
  static bool table[native::kTableSize + 1];
  static bool ready = false;
  if (!ready) [[unlikely]] {
    static constexpr const char* kNames[] = {
        "equal?", "not-equal?", "strict-equal?", "lesser?", "greater?", "lesser-or-equal?",
        "greater-or-equal?", "not", "zero?", "negative?", "positive?", "sign?"};
    for (int32_t i = 1; i <= native::kTableSize; i++) {
      const char* name = native::builtin_texts.name ? native::builtin_texts.name(TypeId::native, i)
                                                    : nullptr;
      if (!name) continue;
      for (const char* n : kNames)
        if (std::strcmp(name, n) == 0) table[i] = true;
    }
    ready = native::builtin_texts.name != nullptr;
  }
  return table;
}

// True for a native!, action! or op! of one of the built-ins that, given
// scalars, answer a scalar or raise an error. (By its entry: a native or
// action made anew from an entry runs that entry; its spec is read to
// gather the arguments, so it must not be the gapped block.)
bool scalar_builtin(const Cell& v) {
  TypeId t = v.type();
  if (t == TypeId::op) t = op::wrapped(&v);
  if ((t != TypeId::native && t != TypeId::action) || v.data2 == gap.node) return false;
  const int32_t i = static_cast<int32_t>(v.data1);
  if (t == TypeId::native) return i >= 1 && i <= native::kTableSize && scalar_natives()[i];
  switch (static_cast<ActionId>(i)) {
    case ActionId::absolute: case ActionId::add: case ActionId::divide:
    case ActionId::multiply: case ActionId::negate: case ActionId::remainder:
    case ActionId::subtract: case ActionId::even_q: case ActionId::odd_q:
    case ActionId::and_: case ActionId::or_: case ActionId::xor_:
      return true;
    default:
      return false;
  }
}

// True when the paren's code reads no series (see above).
[[gnu::noinline]] bool paren_keeps_gap(const Cell& paren) {
  if (paren.node() == gap.node || paren.head() < 0) return false;
  SeriesBuffer* b = memory::series(paren.node());
  const uint32_t count = b->length();
  const uint32_t from = static_cast<uint32_t>(paren.head());
  if (from > count || count - from > kKeepGapCells) return false;
  const Cell* cells = b->cells();
  for (uint32_t i = from; i < count; i++) {
    const Cell& c = cells[i];
    const TypeId t = c.type();
    if (scalar_value(t)) continue;
    if (t == TypeId::word) {
      const Cell* v = readable_value(c);
      if (!v || !(scalar_value(v->type()) || scalar_builtin(*v))) return false;
    } else if (t == TypeId::set_word) {
      const Node ctx = c.context();
      if (!ctx || c.word_index() < 0 ||
          (ctx != context::global && !context::on_stack(context::context_cell(ctx))))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Evaluates a paren into `out` (see eval_paren).
[[gnu::always_inline]] inline bool run_paren(EngineState& state, const Cell& paren, Cell* out) {
  Cell* saved = stack::top;
  Cell* code = stack::push(&paren);
  interpreter::passing::eval(code, interpreter::Chain::no);
  if (exits::pending) {
    state.aborted = true;
    return false;
  }
  *out = stack::top[-1];
  stack::top = saved;
  state.clamp_input();
  return true;
}

// eval_paren while a gap is open: the code may read the input, so the gap
// closes first unless the code provably reads no series, and always under a
// trace (the trace's callback runs at the paren's events and may read the
// input). (Apart, so that the usual call keeps no more registers than it
// did.)
[[gnu::noinline, gnu::cold]] bool run_paren_at_gap(EngineState& state, const Cell& paren,
                                                   Cell* out) {
  if (interpreter::trace_q || !paren_keeps_gap(paren)) close_open_gap();
  return run_paren(state, paren, out);
}

}  // namespace

bool EngineState::eval_paren(const Cell& paren, Cell* out) {
  if (gap.node) [[unlikely]]
    return run_paren_at_gap(*this, paren, out);
  return run_paren(*this, paren, out);
}

bool EngineState::value_of(const Cell& v, Cell* out) {
  if (v.is(TypeId::paren)) return eval_paren(v, out);
  *out = v.is(TypeId::word) ? word_value(v) : v;
  return true;
}

Cell EngineState::word_value(const Cell& word) const {
  Cell v = *value_cell(word);
  if (v.is(TypeId::unset)) {
    Cell w = word;
    fire(ErrorCode::script_no_value, &w);
  }
  return v;
}

bool EngineState::peek(const Cell& word, Cell* out) const {
  const Cell* v = bound_value(word);
  if (!v) return false;
  *out = *v;
  return true;
}

bool EngineState::position_word(const Cell& v, Cell* out) const {
  return v.is(TypeId::word) && rule_keyword(v) == Kw::none_ && peek(v, out) &&
         same_series(*out, reg[kInput]);
}

namespace {

// A word of an object may tell its owner, whose code may read the input;
// the words of the global context and of running functions tell nobody.
[[gnu::noinline, gnu::cold]] void close_gap_for(const Cell& word) {
  const Node ctx = word.context();
  if (!ctx || (ctx != context::global && !context::on_stack(context::context_cell(ctx))))
    close_open_gap();
}

}  // namespace

void EngineState::set_word(const Cell& word, const Cell& value) {
  if (gap.node) [[unlikely]]
    close_gap_for(word);
  Cell w = word;
  Cell v = value;
  interpreter::set_word(&w, &v);
  clamp_input();
}

// The last value of the rule that starts at k (for a rule that is skipped:
// a count of 0, or `into` at a value that is not a series).
int32_t skip_rule(const EngineState& state, const Cell& rules, int32_t k) {
  const int32_t n = block::total_cells(&rules);
  auto rule_at = [&](int32_t i) { return *block::rs_abs_at(&rules, i); };
  int32_t extra = 0;
  auto is_count = [&](int32_t i) {
    if (i >= n) return false;
    Cell v = rule_at(i);
    if (v.is(TypeId::integer)) return true;
    Cell val;
    return v.is(TypeId::word) && rule_keyword(v) == Kw::none_ && state.peek(v, &val) &&
           val.is(TypeId::integer);
  };
  Cell val;
  while (k < n) {
    if (is_count(k)) {
      k += is_count(k + 1) ? 2 : 1;
      continue;
    }
    Cell v = rule_at(k);
    bool done = false;
    switch (rule_keyword(v)) {
      case Kw::any: case Kw::some: case Kw::opt: case Kw::while_: case Kw::not_:
      case Kw::ahead: case Kw::to: case Kw::thru: case Kw::into:
        k += 1;
        break;
      case Kw::copy: case Kw::set: case Kw::case_:
        k += 2;
        break;
      case Kw::collect: {
        Kw next = k + 1 < n ? raw_keyword(rule_at(k + 1)) : Kw::none_;
        k += (next == Kw::set || next == Kw::into || next == Kw::after) ? 3 : 1;
        break;
      }
      case Kw::keep:
        k += 1;
        if (k < n && raw_keyword(rule_at(k)) == Kw::pick) k++;
        break;
      case Kw::remove:
        k += 1;
        if (k < n && state.position_word(rule_at(k), &val)) done = true;
        break;
      case Kw::insert:
        k += 1;
        if (k < n && raw_keyword(rule_at(k)) == Kw::only) k++;
        if (k + 1 < n && state.position_word(rule_at(k), &val)) k++;
        done = true;
        break;
      case Kw::change:
        k += 1;
        if (k < n && raw_keyword(rule_at(k)) == Kw::only) k++;
        if (k + 1 < n && state.position_word(rule_at(k), &val)) {
          k++;
          done = true;
        } else {
          extra++;
        }
        break;
      case Kw::if_: case Kw::quote:
        k += 1;
        done = true;
        break;
      default:
        done = true;
        break;
    }
    if (done) break;
  }
  return std::min(k + extra, n - 1);
}


// --- modifications --------------------------------------------------------------

// Keeps the /part limit on the same input after a modification before it.
void EngineState::removed(int32_t lo, int32_t hi) {
  if (limit < 0 || !outer()) return;
  if (hi <= limit)
    limit -= hi - lo;
  else if (lo < limit)
    limit = lo;
}
void EngineState::inserted(int32_t at, int32_t n) {
  if (limit >= 0 && outer() && at <= limit) limit += n;
}

// Edits of long string input go through the gap (parse/gap.h); the others
// call the series actions. A gap still open then is parked in an outer
// input (`into`): it stays while the edit reads nothing that may hold that
// text (no owner's code runs, the value is plain data).
namespace {
void gap_for_edit(const Cell& input, const Cell* value) {
  if (!gap.node) [[likely]]
    return;
  if (memory::series(input.node())->flags & series_flag::owned)
    close_open_gap();
  else if (value)
    gap_unless_plain(*value);
}
}  // namespace

// Inserts kTemp at an input index; answers the units inserted.
int32_t EngineState::insert_at(int32_t at, bool only) {
  if (may_gap && gap_wanted(reg[kInput], at)) {
    // (An insertion at the tail of text forms the value as `only` says;
    // inside the text a block's items are always formed one by one. Block
    // input takes `only` as it is.)
    const bool text_only = at >= length() || reg[kInput].is(TypeId::block) ? only : true;
    const int32_t n = gap_splice(reg[kInput], at, 0, &reg[kTemp], text_only, &reg[kTarget]);
    if (n >= 0) {
      clamp_input();
      inserted(at, n);
      return n;
    }
  }
  gap_for_edit(reg[kInput], &reg[kTemp]);
  reg[kTarget] = reg[kInput];
  reg[kTarget].set_head(at);
  Cell* r = actions::call_insert(&reg[kTarget], &reg[kTemp], -1, only, 1);
  int32_t n = r->head() - at;
  clamp_input();
  inserted(at, n);
  return n;
}

// Changes the input's units [lo, hi) into kTemp; answers the index after
// the new material.
int32_t EngineState::change_range(int32_t lo, int32_t hi, bool only) {
  if (may_gap && gap_wanted(reg[kInput], lo)) {
    const int32_t n = gap_splice(reg[kInput], lo, hi - lo, &reg[kTemp], only, &reg[kTarget]);
    if (n >= 0) {
      clamp_input();
      removed(lo, hi);
      inserted(lo, n);
      return std::clamp(lo + n, 0, length());
    }
  }
  gap_for_edit(reg[kInput], &reg[kTemp]);
  reg[kTarget] = reg[kInput];
  reg[kTarget].set_head(lo);
  Cell* r = actions::call_change(&reg[kTarget], &reg[kTemp], hi - lo, only, 1);
  int32_t after = r->head();
  clamp_input();
  removed(lo, hi);
  inserted(lo, after - lo);
  return std::clamp(after, 0, length());
}

void EngineState::remove_range(int32_t lo, int32_t hi) {
  if (hi <= lo) return;
  if (may_gap && gap_wanted(reg[kInput], lo) &&
      gap_splice(reg[kInput], lo, hi - lo, nullptr, false, &reg[kTarget]) >= 0) {
    clamp_input();
    removed(lo, hi);
    return;
  }
  gap_for_edit(reg[kInput], nullptr);
  reg[kTarget] = reg[kInput];
  reg[kTarget].set_head(lo);
  Cell part;
  set_integer(&part, hi - lo);
  actions::call_remove(&reg[kTarget], &part, nullptr);
  clamp_input();
  removed(lo, hi);
}

// --- collections ------------------------------------------------------------------

// Appends one value to the innermost collection.
void EngineState::keep_matched(int32_t start, bool each) {
  const int32_t stop = index();
  if (each) {
    for (int32_t i = start; i < stop && i < length(); i++) {
      unit_value(&reg[kKeep], &reg[kInput], i);
      keep_one(&reg[kKeep]);
    }
    return;
  }
  if (stop - start == 1)
    unit_value(&reg[kKeep], &reg[kInput], start);
  else
    copy_part(&reg[kKeep], &reg[kInput], start, stop);
  keep_one(&reg[kKeep]);
}

void EngineState::keep_one(Cell* value) {
  uint32_t d = depth(collect_stack);
  Cell target = *at(collect_stack, d - 2);
  int32_t how = at(collect_stack, d - 1)->integer();
  if (how <= 1) {
    block::rs_append(&target, value);
    return;
  }
  // `collect into` and `collect after`: insert at the target's position,
  // which then moves past the value (the target's owner may read the input).
  if ((memory::series(target.node())->flags & series_flag::owned) || target.node() == gap.node) close_gap();
  reg[kTarget] = target;
  Cell* r = actions::call_insert(&reg[kTarget], value, -1, true, 1);
  int32_t h = r->head();
  at(collect_stack, depth(collect_stack) - 2)->set_head(h);
  clamp_input();
}

// Keeps kKeep (with `splice`, each value of the block it holds).
void EngineState::keep_value(bool splice) {
  if (!splice) {
    keep_one(&reg[kKeep]);
    return;
  }
  Cell items = reg[kKeep];
  for (int32_t i = std::max(items.head(), 0); i < block::total_cells(&items); i++) {
    // kKeep keeps the block rooted while an owner's handler may run.
    reg[kTemp] = *block::rs_abs_at(&items, i);
    keep_one(&reg[kTemp]);
  }
}

void EngineState::open_collection(int32_t how, const Cell& word) {
  if (how <= 1) {
    block::make_at(&reg[kTemp], 8);
  } else {
    Cell target = word_value(word);
    const TypeId t = target.type();
    if (!(is_any_block(t) || is_any_string(t) || t == TypeId::binary))
      fire(ErrorCode::script_parse_into_type);
    if (t != reg[kInput].type() &&
        (t == TypeId::binary ||
         (is_any_string(t) && input_kind(&reg[kInput]) == InputKind::block)))
      fire(ErrorCode::script_parse_into_type);
    if (target.node() == reg[kInput].node()) fire(ErrorCode::script_parse_into_bad);
    target.set_head(std::clamp(target.head(), 0, input_length(&target)));
    reg[kTemp] = target;
  }
  check_stacks();
  Cell mode_cell;
  set_integer(&mode_cell, how);
  push_on(collect_stack, reg[kTemp], mode_cell);
}

bool EngineState::close_collection(const Cell& word, int32_t how) {
  uint32_t c = depth(collect_stack);
  reg[kKeep] = *at(collect_stack, c - 2);
  cut(collect_stack, c - 2);
  switch (how) {
    case 0:
      if (depth(collect_stack) <= collect_base) {
        reg[kResult] = reg[kKeep];
        collected = true;
      } else {
        keep_one(&reg[kKeep]);
      }
      return true;
    case 1:
    case 3:
      set_word(word, reg[kKeep]);
      return !exits::pending;
    default:
      return true;
  }
}

void EngineState::finish_result(Cell* out) const {
  if (collected)
    *out = reg[kResult];
  else
    set_logic(out, match && index() >= end());
}

}  // namespace qel::parse
