// The reference parse engine: one loop over an explicit state that walks the
// rules as written (see parse.h for the stacks and their entries). It runs
// every traced parse, every parse when QEL_PARSE_PREPARED=0, and the rest of
// a call the prepared engine hands over (parse/compiled.cpp); it is the
// definition the prepared engine is checked against.
//
// The walker walks the current rules block with `pos`, the index of the
// rule value it is working on. Every rule ends with `match` set and goes to
// `check_pending`: when a rule entry is on top of the rules stack, the rule
// just finished was that entry's sub-rule and the entry decides what comes
// next (another iteration, another position for `to`, or its own effect:
// copy, remove, keep ...); otherwise the walker takes the next value of the
// block after a success, or looks for the next alternative after a failure.
// When a sub-rule ends, `pos` is at its last value, so a rule entry knows
// where the rule that follows begins.
//
// Nothing here recurses on the machine stack: a sub-block or a sub-rule is
// an entry pushed on the rules stack, and the loop goes on.
#include <algorithm>
#include <climits>
#include <iterator>

#include "core/errors.h"
#include "core/stack.h"
#include "datatypes/pair.h"
#include "datatypes/triple.h"
#include "evaluator/interpreter.h"
#include "evaluator/unwind.h"
#include "memory/collector.h"
#include "parse/engine.h"
#include "runtime/signals.h"
#include "values/actions.h"
#include "datatypes/word.h"

namespace qel::parse {

namespace {

// --- events -----------------------------------------------------------------

enum class Ev : uint8_t { push, pop, fetch, match, iterate, paren, end, count_ };
constexpr const char* kEventNames[] = {"push", "pop", "fetch", "match", "iterate", "paren", "end"};
Cell event_words[static_cast<size_t>(Ev::count_)];
Cell callback_word;

// --- the walker -------------------------------------------------------------

enum class State : uint8_t {
  next_value, fetch, start_rule, push_block, pop_block, pop_rule, check_pending,
  find_alternative, end, stop, abort
};

class Walker : public EngineState {
 public:
  Walker(const EngineState& state, bool traced) : EngineState(state), traced_(traced) {}

  // Runs the rules from the top-level block in kRules.
  void run() { loop(top_block()); }
  // Goes on from a point the prepared engine handed over.
  void resume(Resume at, int32_t pos);

 private:
  void loop(State s);

  // --- rules
  int32_t tail() const { return block::total_cells(&reg[kRules]); }
  Cell rule_at(int32_t i) const { return *block::rs_abs_at(&reg[kRules], i); }

  // --- rules stack
  bool rule_on_top() const {
    uint32_t d = depth(rules_stack);
    return d > rules_base + 2 && at(rules_stack, d - 1)->is(TypeId::pair);
  }
  void check_recursion();
  void entry_pushed(Node parent, const Cell& t) {
    open_[entry_hash(parent, triple::first(&t), triple::second(&t))]++;
  }
  void entry_popped(Node parent, const Cell& t) {
    open_[entry_hash(parent, triple::first(&t), triple::second(&t))]--;
  }
  void push_rule(Kind kind, const Cell& first, int32_t flag);
  void abandon_entry();

  // --- states
  State top_block();
  State next_value();
  State fetch();
  [[gnu::noinline]] State fetch_value();
  State start_rule();
  State push_block();
  State pop_block();
  State pop_rule();
  State check_pending();
  State find_alternative();
  State finish();

  // --- rule kinds
  [[gnu::noinline]] State keyword(Kw k);
  State literal();
  State by_type();
  [[gnu::noinline]] State count();
  State repeat(int32_t min, int32_t max, Kind kind);
  bool quick_run(int32_t at, int32_t min, int32_t max, bool* ok, int32_t* units);
  [[gnu::noinline]] State to_thru(Kind kind);
  [[gnu::noinline]] State into();
  [[gnu::noinline]] State collect();
  [[gnu::noinline]] State keep();
  [[gnu::noinline]] State insert();
  [[gnu::noinline]] State change();
  [[gnu::noinline]] State remove();
  [[gnu::noinline]] State break_(bool reject);
  State matched(bool ok);

  // --- events
  bool fire_event(Ev e);
  State halt() const { return aborted ? State::abort : State::stop; }
  // Pushes a rule entry of `kind` with no position yet, then starts its rule.
  State enter_rule(Kind kind, int32_t flag) {
    Cell none;
    triple::make_at(&none, 0, 0, 0);
    push_rule(kind, none, flag);
    if (!fire_event(Ev::push)) return halt();
    return State::start_rule;
  }
  // Steps k past an `only` at k of the rules (below n); true when there is one.
  bool take_only(int32_t& k, int32_t n) {
    if (k < n && raw_keyword(rule_at(k)) == Kw::only) {
      k++;
      return true;
    }
    return false;
  }

  bool traced_;
  bool resolved_ = false;  // kValue came from a word
  int32_t pos_ = 0;
  uint16_t open_[kOpenSlots] = {};
};

// --- events -----------------------------------------------------------------

bool Walker::fire_event(Ev e) {
  if (!traced_) return true;
  Cell* saved = stack::top;
  Cell* args[5];
  args[0] = stack::push(&event_words[static_cast<size_t>(e)]);
  args[1] = stack::push_slot();
  set_logic(args[1], match);
  args[2] = stack::push(&reg[kRules]);
  args[2]->set_head(std::clamp(pos_, std::min(reg[kRules].head(), tail()), tail()));
  args[3] = stack::push(&reg[kInput]);
  // The callback sees a copy of this call's part of the rules stack, so
  // that nothing it does can upset the engine.
  args[4] = stack::push_slot();
  uint32_t n = depth(rules_stack) - rules_base;
  block::make_at(args[4], static_cast<int32_t>(n));
  Cell view;
  set_series(&view, TypeId::block, rules_stack, static_cast<int32_t>(rules_base));
  block::append_cells(args[4], &view);
  Cell* r = interpreter::passing::call_function(&reg[kCallback], args, 5, &callback_word,
                                                interpreter::CallbackKind::parse);
  if (exits::pending) {
    aborted = true;
    return false;
  }
  bool go = !is_falsy(r);
  stack::top = saved;
  clamp_input();
  return go;
}

void Walker::push_rule(Kind kind, const Cell& first, int32_t flag) {
  // (Only the rules stack grows here; the others were checked as they grew.)
  if (rules_cells() > kStackLimit) fire(ErrorCode::script_parse_stack);
  Cell c1 = first;
  Cell c2, c3;
  triple::make_at(&c2, pos_, index(), remaining());
  pair::make_at(&c3, static_cast<int32_t>(kind), flag);
  push_on(rules_stack, c1, c2, c3);
}

// Entering a block from the same place of the same rules at the same input
// position as an entry still open can only recurse for ever. The search
// stops at an `into` entry: below it the input was another series.
void Walker::check_recursion() {
  const Node parent = reg[kRules].node();
  const int32_t i = index(), len = remaining();
  uint32_t d = depth(rules_stack);
  while (d > rules_base) {
    const Cell* last = at(rules_stack, d - 1);
    if (last->is(TypeId::pair)) {
      if (pair::x(last) == static_cast<int32_t>(Kind::into)) return;
      d -= 3;
      continue;
    }
    const Cell* t = at(rules_stack, d - 2);
    if (last->node() == parent && triple::first(t) == pos_ && triple::second(t) == i &&
        triple::third(t) == len) {
      Cell rule = rule_at(pos_);
      fire(ErrorCode::script_parse_infinite, &rule);
    }
    d -= 2;
  }
}

// Drops the top entry without finishing its rule (`break` and `reject`
// leaving the rules inside a loop), undoing what the entry changed.
void Walker::abandon_entry() {
  uint32_t d = depth(rules_stack);
  Cell last = *at(rules_stack, d - 1);
  if (!last.is(TypeId::pair)) {
    Cell t = *at(rules_stack, d - 2);
    entry_popped(last.node(), t);
    reg[kRules] = last;
    pos_ = triple::first(&t);
    cut(rules_stack, d - 2);
    return;
  }
  Cell first = *at(rules_stack, d - 3);
  switch (static_cast<Kind>(pair::x(&last))) {
    case Kind::case_:
      mode = triple::first(&first);
      break;
    case Kind::into: {
      uint32_t s = depth(series_stack);
      reg[kInput] = *at(series_stack, s - 1);
      cut(series_stack, s - 1);
      clamp_input();
      break;
    }
    case Kind::collect:
      cut(collect_stack, depth(collect_stack) - 2);
      break;
    default:
      break;
  }
  cut(rules_stack, d - 3);
}

// --- states -----------------------------------------------------------------------

State Walker::top_block() {
  check_stacks();
  reg[kRules].set_head(std::clamp(reg[kRules].head(), 0, tail()));
  Cell t;
  triple::make_at(&t, -1, index(), remaining());
  push_on(rules_stack, t);
  push_on(rules_stack, reg[kRules]);
  entry_pushed(reg[kRules].node(), t);
  pos_ = reg[kRules].head() - 1;
  match = true;
  if (!fire_event(Ev::push)) return halt();
  return State::next_value;
}

State Walker::push_block() {
  if (rules_cells() > kStackLimit) fire(ErrorCode::script_parse_stack);
  const int32_t i = index();
  const uint32_t h = entry_hash(reg[kRules].node(), pos_, i);
  if (open_[h]) check_recursion();
  Cell t;
  triple::make_at(&t, pos_, i, length() - i);
  push_on(rules_stack, t, reg[kRules]);
  open_[h]++;
  reg[kRules] = reg[kValue];
  const int32_t n = tail();
  const int32_t head = std::clamp(reg[kRules].head(), 0, n);
  reg[kRules].set_head(head);
  pos_ = head - 1;
  match = true;
  if (!fire_event(Ev::push)) return halt();
  return State::next_value;
}

State Walker::pop_block() {
  SeriesBuffer* stack_buffer = memory::series(rules_stack);
  uint32_t d = (stack_buffer->tail - stack_buffer->offset) >> 4;
  if (d <= rules_base + 2) return State::end;
  if (traced_) {
    if (!fire_event(Ev::pop)) return halt();
    stack_buffer = memory::series(rules_stack);
    d = (stack_buffer->tail - stack_buffer->offset) >> 4;
  }
  const Cell* top = stack_buffer->cells() + d - 2;
  const Cell t = top[0];
  reg[kRules] = top[1];
  entry_popped(reg[kRules].node(), t);
  d -= 2;
  stack_buffer->tail = stack_buffer->offset + (d << 4);
  pos_ = triple::first(&t);
  // (check_pending, with the depth known.)
  if (d > rules_base + 2 && stack_buffer->cells()[d - 1].is(TypeId::pair)) return State::pop_rule;
  return match ? State::next_value : State::find_alternative;
}

State Walker::check_pending() {
  if (rule_on_top()) return State::pop_rule;
  return match ? State::next_value : State::find_alternative;
}

State Walker::next_value() {
  pos_++;
  SeriesBuffer* b = block::buffer(&reg[kRules]);
  if (pos_ >= static_cast<int32_t>((b->tail - b->offset) >> 4)) return State::pop_block;
  if (traced_) {
    // The callback may have changed the rules.
    if (!fire_event(Ev::fetch)) return halt();
    if (pos_ >= tail()) return State::pop_block;
    b = block::buffer(&reg[kRules]);
  }
  reg[kValue] = b->cells()[pos_];
  resolved_ = false;
  return fetch();
}

// The sub-rule of a rule entry, at pos (again for each iteration or try).
State Walker::start_rule() {
  if (pos_ < tail() && !fire_event(Ev::fetch)) return halt();
  if (pos_ >= tail()) {
    // The rules were cut short by a paren: the rule has nothing to match.
    match = false;
    return State::check_pending;
  }
  reg[kValue] = rule_at(pos_);
  resolved_ = false;
  return fetch();
}

// The start of the first alternative from the one at s on that may match
// (n: none may): the alternatives passed over are those whose first rule
// is a character or charset failing at the input, which the engine would
// try and leave for the next bar without any other effect. An alternative
// followed by a bar that ends the block is not passed over (the engine
// raises the error there).
State Walker::find_alternative() {
  uint32_t d = depth(rules_stack);
  set_index(triple::second(at(rules_stack, d - 2)));
  clamp_input();
  const int32_t n = tail();
  for (int32_t k = pos_ + 1; k < n; k++) {
    Cell v = rule_at(k);
    Kw kw = rule_keyword(v);
    if (kw == Kw::quote) {
      k++;
    } else if (kw == Kw::bar) {
      if (k + 1 >= n) fire(ErrorCode::script_parse_end, &v);
      pos_ = k;
      match = true;
      return State::next_value;
    }
  }
  pos_ = n;
  match = false;
  return State::pop_block;
}

State Walker::matched(bool ok) {
  match = ok;
  if (!fire_event(Ev::match)) return halt();
  return check_pending();
}

State Walker::fetch() {
  Cell& v = reg[kValue];
  if (v.is(TypeId::word) && !resolved_) {
    Kw k = rule_keyword(v);
    if (k == Kw::bar && !rule_on_top() && pos_ + 1 < tail()) {
      // The alternative matched: the block is left (keyword() raises the
      // errors of a misplaced bar).
      pos_ = tail();
      match = true;
      return State::pop_block;
    }
    if ((k == Kw::any || k == Kw::some) && pos_ + 1 < tail() && !is_bar(rule_at(pos_ + 1))) {
      pos_++;
      return repeat(k == Kw::some ? 1 : 0, -1, Kind::repeat);
    }
    if (k != Kw::none_) return keyword(k);
    reg[kValue] = word_value(v);
    resolved_ = true;
    // (Most words of a grammar hold its rule blocks.)
    if (v.is(TypeId::block)) return push_block();
  }
  return fetch_value();
}

// The rule value in kValue once its word, if any, was read.
State Walker::fetch_value() {
  Cell& v = reg[kValue];
  switch (v.type()) {
    case TypeId::word:
      // A word held by a word is matched as a value.
      return literal();
    case TypeId::block:
      return push_block();
    case TypeId::paren:
      if (!eval_paren(v, &reg[kTemp])) return State::abort;
      if (!fire_event(Ev::paren)) return halt();
      return State::check_pending;
    case TypeId::set_word:
      set_word(v, reg[kInput]);
      if (exits::pending) return State::abort;
      return State::check_pending;
    case TypeId::get_word: {
      Cell w = v;
      Cell p = word_value(w);
      if (!same_series(p, reg[kInput])) fire(ErrorCode::script_parse_invalid_ref, &w);
      set_index(p.head());
      clamp_input();
      return State::check_pending;
    }
    case TypeId::integer:
      return count();
    case TypeId::datatype:
    case TypeId::typeset:
      return by_type();
    case TypeId::path:
    case TypeId::set_path:
    case TypeId::get_path: {
      Cell rule = v;
      fire(ErrorCode::script_parse_rule, &rule);
    }
    default:
      return literal();
  }
}

State Walker::literal() {
  Cell rule = reg[kValue];
  int32_t n = match_literal_at(&reg[kInput], end(), &rule, mode);
  if (n >= 0) set_index(index() + n);
  return matched(n >= 0);
}

State Walker::by_type() {
  Cell type = reg[kValue];
  bool ok = false;
  switch (input_kind(&reg[kInput])) {
    case InputKind::string:
      fire(ErrorCode::script_parse_unsupported);
    case InputKind::block:
      ok = index() < end() && type_matches(block::rs_abs_at(&reg[kInput], index())->type(), &type);
      if (ok) set_index(index() + 1);
      break;
    case InputKind::binary: {
      int32_t n = 0;
      ok = scan_type(&reg[kInput], end(), &type, &n);
      if (ok) set_index(index() + n);
      break;
    }
  }
  return matched(ok);
}

// The fast form of a repetition of the sub-rule at `at` (min to max times):
// a rule match_run counts. True when it applies, with the outcome in *ok and
// the units the repetition takes in *units (the input is not moved yet).
bool Walker::quick_run(int32_t at, int32_t min, int32_t max, bool* ok, int32_t* units) {
  Cell sub = rule_at(at);
  bool is_skip = false;
  if (sub.is(TypeId::word)) {
    Kw k = rule_keyword(sub);
    if (k == Kw::skip)
      is_skip = true;
    else if (k != Kw::none_ || !peek(sub, &sub) || sub.is(TypeId::word))
      return false;
  }
  const int32_t c = match_run_at(&reg[kInput], end(), &sub, is_skip, max, mode, units);
  if (c < 0) return false;
  *ok = c >= min;
  return true;
}

// n rule, or n m rule: a repetition between n and m times.
State Walker::count() {
  Cell first = reg[kValue];
  const int32_t n = first.integer();
  if (n < 0) fire(ErrorCode::script_out_of_range, &first);
  int32_t k = pos_ + 1;
  const int32_t size = tail();
  if (k >= size) fire(ErrorCode::script_parse_rule, &first);
  int32_t m = n;
  Cell second = rule_at(k);
  Cell val;
  if (second.is(TypeId::word) && rule_keyword(second) == Kw::none_ && peek(second, &val) &&
      val.is(TypeId::integer))
    second = val;
  if (second.is(TypeId::integer)) {
    m = second.integer();
    if (m < 0) fire(ErrorCode::script_out_of_range, &second);
    if (m < n) fire(ErrorCode::script_parse_rule, &second);
    k++;
    if (k >= size) fire(ErrorCode::script_parse_rule, &second);
  }
  if (m == 0) {
    pos_ = skip_rule(*this, reg[kRules], k);
    match = true;
    return State::check_pending;
  }
  pos_ = k;
  return repeat(n, m, Kind::repeat);
}

// A repetition of the sub-rule at pos, min to max times (-1: no limit).
State Walker::repeat(int32_t min, int32_t max, Kind kind) {
  if (!traced_) {
    bool ok = false;
    int32_t units = 0;
    if (quick_run(pos_, min, max, &ok, &units)) {
      set_index(index() + units);
      match = ok;
      return State::check_pending;
    }
  }
  Cell bounds;
  triple::make_at(&bounds, min, max, 1);
  push_rule(kind, bounds, 0);
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

State Walker::to_thru(Kind kind) {
  Cell sub = rule_at(pos_);
  if (sub.is(TypeId::word)) {
    Kw k = rule_keyword(sub);
    if (k == Kw::end) {
      set_index(end());
      return matched(true);
    }
    Cell val;
    if (k == Kw::none_ && peek(sub, &val) && !val.is(TypeId::word)) sub = val;
  }
  if (!sub.is(TypeId::word)) {
    int32_t len = 0;
    int32_t found = find_value(&reg[kInput], end(), &sub, mode, &len);
    if (found != -2) {
      if (found >= 0) set_index(kind == Kind::to ? found : found + len);
      return matched(found >= 0);
    }
  }
  Cell start;
  triple::make_at(&start, index(), 0, 0);
  push_rule(kind, start, 0);
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

State Walker::into() {
  if (input_kind(&reg[kInput]) != InputKind::block) {
    Cell input = reg[kInput];
    fire(ErrorCode::script_parse_block, &input);
  }
  const int32_t k = pos_ + 1;
  Cell inner;
  bool ok = index() < end();
  if (ok) {
    inner = *block::rs_abs_at(&reg[kInput], index());
    TypeId t = inner.type();
    ok = is_any_block(t) || is_any_string(t) || t == TypeId::binary;
  }
  if (!ok) {
    pos_ = skip_rule(*this, reg[kRules], k);
    return matched(false);
  }
  check_stacks();
  push_on(series_stack, reg[kInput]);
  pos_ = k;
  Cell none;
  triple::make_at(&none, 0, 0, 0);
  push_rule(Kind::into, none, 0);
  reg[kInput] = inner;
  clamp_input();
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

State Walker::collect() {
  const Cell* kw = keyword_word(Kw::collect);
  const int32_t n = tail();
  int32_t k = pos_ + 1;
  if (k >= n) fire(ErrorCode::script_parse_end, kw);
  int32_t how = 0;  // 0 plain, 1 set, 2 into, 3 after
  Cell word;
  set_none(&word);
  Cell v = rule_at(k);
  switch (raw_keyword(v)) {
    case Kw::set: how = 1; break;
    case Kw::into: how = 2; break;
    case Kw::after: how = 3; break;
    default: break;
  }
  if (how) {
    if (k + 1 >= n || !named_word(rule_at(k + 1))) fire(ErrorCode::script_parse_end, &v);
    word = rule_at(k + 1);
    k += 2;
  }
  if (k >= n || is_bar(rule_at(k))) fire(ErrorCode::script_parse_end, kw);
  open_collection(how, word);
  pos_ = k;
  push_rule(Kind::collect, word, how);
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

State Walker::keep() {
  const Cell* kw = keyword_word(Kw::keep);
  const int32_t n = tail();
  int32_t k = pos_ + 1;
  bool pick = false;
  if (k < n && raw_keyword(rule_at(k)) == Kw::pick) {
    pick = true;
    k++;
  }
  if (k >= n || is_bar(rule_at(k))) fire(ErrorCode::script_parse_end, kw);
  if (depth(collect_stack) <= collect_base) fire(ErrorCode::script_parse_keep);
  Cell v = rule_at(k);
  pos_ = k;
  if (v.is(TypeId::paren)) {
    if (!eval_paren(v, &reg[kKeep])) return State::abort;
    if (!fire_event(Ev::paren)) return halt();
    keep_value(pick && is_any_block(reg[kKeep].type()));
    match = true;
    return State::check_pending;
  }
  return enter_rule(Kind::keep, pick ? 1 : 0);
}

// insert [only] [position-word] value
State Walker::insert() {
  const int32_t n = tail();
  int32_t k = pos_ + 1;
  const bool only = take_only(k, n);
  if (k >= n) fire(ErrorCode::script_parse_end, keyword_word(Kw::insert));
  int32_t where = index();
  bool positional = false;
  Cell p;
  if (k + 1 < n && position_word(rule_at(k), &p)) {
    where = std::clamp(p.head(), 0, length());
    positional = true;
    k++;
  }
  // A bar ends the alternative: the value is missing, not the word `|`.
  if (is_bar(rule_at(k)))
    fire(ErrorCode::script_parse_end, keyword_word(Kw::insert));
  pos_ = k;
  if (!value_of(rule_at(k), &reg[kTemp])) return State::abort;
  const int32_t before = index();
  int32_t count = insert_at(where, only);
  if (!positional)
    set_index(where + count);
  else if (where <= before)
    set_index(before + count);
  clamp_input();
  return matched(true);
}

// change [only] (position-word | rule) value
State Walker::change() {
  const int32_t n = tail();
  int32_t k = pos_ + 1;
  const bool only = take_only(k, n);
  if (k >= n) fire(ErrorCode::script_parse_rule, keyword_word(Kw::change));
  Cell p;
  if (k + 1 < n && position_word(rule_at(k), &p)) {
    int32_t from = std::clamp(p.head(), 0, length());
    int32_t lo = std::min(from, index()), hi = std::max(from, index());
    pos_ = k + 1;
    if (is_bar(rule_at(pos_)))
      fire(ErrorCode::script_parse_rule, keyword_word(Kw::change));
    if (!value_of(rule_at(pos_), &reg[kTemp])) return State::abort;
    set_index(change_range(lo, hi, only));
    return matched(true);
  }
  if (is_bar(rule_at(k)))
    fire(ErrorCode::script_parse_end, keyword_word(Kw::change));
  pos_ = k;
  return enter_rule(only ? Kind::change_only : Kind::change, 0);
}

// remove (position-word | rule)
State Walker::remove() {
  const int32_t k = pos_ + 1;
  if (k >= tail() || is_bar(rule_at(k)))
    fire(ErrorCode::script_parse_end, keyword_word(Kw::remove));
  Cell v = rule_at(k);
  if (is_any_path(v.type()) && !v.is(TypeId::lit_path)) fire(ErrorCode::script_parse_rule, &v);
  Cell p;
  if (position_word(v, &p)) {
    int32_t from = std::clamp(p.head(), 0, length());
    int32_t lo = std::min(from, index()), hi = std::max(from, index());
    pos_ = k;
    remove_range(lo, hi);
    set_index(lo);
    clamp_input();
    return matched(true);
  }
  pos_ = k;
  return enter_rule(Kind::remove, 0);
}

// `break` (the enclosing loop stops and succeeds) and `reject` (it stops and
// fails); without a loop, the enclosing block stops so.
State Walker::break_(bool reject) {
  uint32_t d = depth(rules_stack);
  uint32_t loop_top = 0;
  while (d > rules_base + 2) {
    const Cell* last = at(rules_stack, d - 1);
    if (last->is(TypeId::pair)) {
      int32_t k = pair::x(last);
      if (k == static_cast<int32_t>(Kind::repeat) || k == static_cast<int32_t>(Kind::while_)) {
        loop_top = d;
        break;
      }
      d -= 3;
    } else {
      d -= 2;
    }
  }
  // Each entry left behind is popped as far as a trace can tell, so that
  // its pushes and pops stay paired.
  if (loop_top) {
    while (depth(rules_stack) > loop_top) {
      if (!fire_event(Ev::pop)) return halt();
      abandon_entry();
    }
    if (reject) {
      set_index(triple::second(at(rules_stack, loop_top - 2)));
      clamp_input();
    }
    match = !reject;
    if (!fire_event(Ev::pop)) return halt();
    cut(rules_stack, loop_top - 3);
    return State::check_pending;
  }
  while (rule_on_top()) {
    if (!fire_event(Ev::pop)) return halt();
    abandon_entry();
  }
  if (reject) {
    set_index(triple::second(at(rules_stack, depth(rules_stack) - 2)));
    clamp_input();
  }
  match = !reject;
  pos_ = tail();
  return State::pop_block;
}

State Walker::keyword(Kw k) {
  const Cell* kw = keyword_word(k);
  const int32_t n = tail();
  auto need_rule = [&](int32_t i) {
    if (i >= n || is_bar(rule_at(i))) fire(ErrorCode::script_parse_end, kw);
  };
  switch (k) {
    case Kw::skip: {
      bool ok = index() < end();
      if (ok) set_index(index() + 1);
      return matched(ok);
    }
    case Kw::end:
      return matched(index() >= end());
    case Kw::none:
      return matched(true);
    case Kw::fail:
      return matched(false);
    case Kw::bar:
      if (rule_on_top()) fire(ErrorCode::script_parse_rule, kw);
      if (pos_ + 1 >= n) fire(ErrorCode::script_parse_end, kw);
      pos_ = n;
      match = true;
      return State::pop_block;
    case Kw::any:
    case Kw::some:
    case Kw::opt:
    case Kw::while_:
      need_rule(pos_ + 1);
      pos_++;
      return repeat(k == Kw::some ? 1 : 0, k == Kw::opt ? 1 : -1,
                    k == Kw::while_ ? Kind::while_ : Kind::repeat);
    case Kw::to:
    case Kw::thru:
      need_rule(pos_ + 1);
      pos_++;
      return to_thru(k == Kw::to ? Kind::to : Kind::thru);
    case Kw::ahead:
    case Kw::not_: {
      need_rule(pos_ + 1);
      pos_++;
      Cell none;
      triple::make_at(&none, 0, 0, 0);
      push_rule(k == Kw::not_ ? Kind::not_ : Kind::ahead, none, 0);
      if (!fire_event(Ev::push)) return halt();
      return State::start_rule;
    }
    case Kw::reject:
      return break_(true);
    case Kw::break_:
      return break_(false);
    case Kw::quote:
      if (pos_ + 1 >= n) fire(ErrorCode::script_parse_end, kw);
      pos_++;
      reg[kValue] = rule_at(pos_);
      return literal();
    case Kw::if_: {
      if (pos_ + 1 >= n || !rule_at(pos_ + 1).is(TypeId::paren))
        fire(ErrorCode::script_parse_end, kw);
      pos_++;
      if (!eval_paren(rule_at(pos_), &reg[kTemp])) return State::abort;
      if (!fire_event(Ev::paren)) return halt();
      return matched(!is_falsy(&reg[kTemp]));
    }
    case Kw::case_: {
      if (pos_ + 1 >= n || !named_word(rule_at(pos_ + 1)))
        fire(ErrorCode::script_parse_end, kw);
      reg[kTemp] = word_value(rule_at(pos_ + 1));
      const int32_t next = is_falsy(&reg[kTemp]) ? kModeInsensitive : kModeSensitive;
      need_rule(pos_ + 2);
      pos_ += 2;
      Cell saved;
      triple::make_at(&saved, mode, 0, 0);
      push_rule(Kind::case_, saved, 0);
      mode = next;
      if (!fire_event(Ev::push)) return halt();
      return State::start_rule;
    }
    case Kw::set:
    case Kw::copy: {
      if (pos_ + 1 >= n || !named_word(rule_at(pos_ + 1)))
        fire(ErrorCode::script_parse_end, kw);
      need_rule(pos_ + 2);
      Cell word = rule_at(pos_ + 1);
      pos_ += 2;
      if (!traced_) {
        // `copy word` or `set word` of `any`, `some` or `opt` with a fast
        // form: the repetition runs at once, and the word is set as the
        // entries would set it.
        const Kw r = rule_keyword(rule_at(pos_));
        if ((r == Kw::any || r == Kw::some || r == Kw::opt) && pos_ + 1 < n &&
            !is_bar(rule_at(pos_ + 1))) {
          bool ok = false;
          int32_t units = 0;
          if (quick_run(pos_ + 1, r == Kw::some ? 1 : 0, r == Kw::opt ? 1 : -1, &ok, &units)) {
            pos_++;
            const int32_t start = index();
            if (ok) {
              set_index(start + units);
              if (k == Kw::copy || units > 0) {
                if (k == Kw::copy)
                  copy_part(&reg[kTemp], &reg[kInput], start, start + units);
                else
                  unit_value(&reg[kTemp], &reg[kInput], start);
                set_word(word, reg[kTemp]);
                if (exits::pending) return State::abort;
              }
            }
            match = ok;
            return check_pending();
          }
        }
      }
      push_rule(k == Kw::set ? Kind::set : Kind::copy, word, 0);
      if (!fire_event(Ev::push)) return halt();
      return State::start_rule;
    }
    case Kw::into:
      need_rule(pos_ + 1);
      return into();
    case Kw::remove:
      return remove();
    case Kw::insert:
      return insert();
    case Kw::change:
      return change();
    case Kw::collect:
      return collect();
    case Kw::keep:
      return keep();
    default:
      break;
  }
  return literal();
}

State Walker::pop_rule() {
  const uint32_t d = depth(rules_stack);
  const Cell first = *at(rules_stack, d - 3);
  const Cell place = *at(rules_stack, d - 2);
  const Cell kind_cell = *at(rules_stack, d - 1);
  const Kind kind = static_cast<Kind>(pair::x(&kind_cell));
  const int32_t flag = pair::y(&kind_cell);
  const int32_t sub = triple::first(&place);
  const int32_t start = triple::second(&place);
  auto restore = [&] {
    set_index(start);
    clamp_input();
  };
  switch (kind) {
    case Kind::repeat:
    case Kind::while_: {
      const int32_t min = triple::first(&first), max = triple::second(&first);
      const int32_t iteration = triple::third(&first);
      int32_t done;
      if (match) {
        bool progress =
            kind == Kind::while_ || index() != start || remaining() < triple::third(&place);
        if (progress && (max < 0 || iteration < max)) {
          // A `while` that never moves may run for ever: the count stops
          // short of overflowing.
          const int32_t next = iteration < INT32_MAX ? iteration + 1 : iteration;
          triple::make_at(at(rules_stack, d - 3), min, max, next);
          triple::make_at(at(rules_stack, d - 2), sub, index(), remaining());
          if (!fire_event(Ev::iterate)) return halt();
          // (A Ctrl-C halts here as at any loop's back-edge.)
          if (runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
          pos_ = sub;
          return State::start_rule;
        }
        done = iteration;
      } else {
        restore();
        done = iteration - 1;
      }
      match = done >= min;
      break;
    }
    case Kind::to:
    case Kind::thru:
      if (match) {
        if (kind == Kind::to) restore();
      } else if (start >= end()) {
        set_index(triple::first(&first));
        clamp_input();
      } else {
        // Try the rule one position further on.
        triple::make_at(at(rules_stack, d - 2), sub, start + 1, 0);
        set_index(start + 1);
        fit_gap(reg[kInput]);
        if (runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
        pos_ = sub;
        return State::start_rule;
      }
      break;
    case Kind::copy:
      if (match) {
        copy_part(&reg[kTemp], &reg[kInput], start, index());
        set_word(first, reg[kTemp]);
        if (exits::pending) return State::abort;
      } else {
        restore();
      }
      break;
    case Kind::set:
      if (match && index() > start) {
        unit_value(&reg[kTemp], &reg[kInput], start);
        set_word(first, reg[kTemp]);
        if (exits::pending) return State::abort;
      } else if (!match) {
        restore();
      }
      break;
    case Kind::not_:
      match = !match;
      restore();
      break;
    case Kind::ahead:
      restore();
      break;
    case Kind::into: {
      bool whole = match && index() >= length();
      pop_series();
      if (whole && index() < length()) set_index(index() + 1);
      match = whole;
      break;
    }
    case Kind::remove:
      if (match) remove_range(start, index());
      restore();
      break;
    case Kind::keep:
      if (match && index() > start) {
        keep_matched(start, flag);
      } else if (!match) {
        restore();
      }
      break;
    case Kind::collect:
      if (!close_collection(first, flag)) return State::abort;
      if (!match) restore();
      break;
    case Kind::change:
    case Kind::change_only: {
      const int32_t k = pos_ + 1;
      // The value is missing at the end of the rules or of the alternative.
      if (k >= tail() || is_bar(rule_at(k)))
        fire(ErrorCode::script_parse_rule, keyword_word(Kw::change));
      pos_ = k;
      if (match) {
        if (!value_of(rule_at(k), &reg[kTemp])) return State::abort;
        set_index(change_range(start, std::max(start, index()), kind == Kind::change_only));
      } else {
        restore();
      }
      break;
    }
    case Kind::case_:
      mode = triple::first(&first);
      if (!match) restore();
      break;
    default:
      break;
  }
  // The callback sees the entry it is told about.
  if (!fire_event(Ev::pop)) return halt();
  cut(rules_stack, d - 3);
  return check_pending();
}

State Walker::finish() {
  finish_result(&reg[kTemp]);
  match = match && index() >= end();
  fire_event(Ev::end);
  if (aborted) return State::abort;
  reg[kResult] = reg[kTemp];
  return State::end;
}

void Walker::loop(State s) {
  for (;;) {
    switch (s) {
      case State::next_value:
        // Between two rule values the engine's state is in its registers
        // and stacks, which the collector sees: a collection may run here,
        // so rules that make values (copy, keep, insert) in a long loop
        // without parens give the garbage back.
        collector::safe_point();
        s = next_value();
        break;
      case State::fetch: s = fetch(); break;
      case State::start_rule: s = start_rule(); break;
      case State::push_block: s = push_block(); break;
      case State::pop_block: s = pop_block(); break;
      case State::pop_rule: s = pop_rule(); break;
      case State::check_pending: s = check_pending(); break;
      case State::find_alternative: s = find_alternative(); break;
      case State::end:
        finish();
        return;
      case State::stop:
        set_logic(&reg[kResult], match);
        return;
      case State::abort:
        return;
    }
  }
}

void Walker::resume(Resume where, int32_t pos) {
  // The open block entries, as the walker would have counted them: a
  // rule entry's second cell is its place (a triple!), a block entry's is
  // the rules block it left.
  const uint32_t d = depth(rules_stack);
  for (uint32_t i = rules_base; i + 1 < d;) {
    const Cell* e = at(rules_stack, i);
    if (e[1].is(TypeId::triple)) {
      i += 3;
    } else {
      entry_pushed(e[1].node(), e[0]);
      i += 2;
    }
  }
  switch (where) {
    case Resume::after_rule:
      pos_ = pos;
      loop(State::check_pending);
      return;
    case Resume::before_value:
      pos_ = pos - 1;
      loop(State::next_value);
      return;
    case Resume::before_sub_rule:
      pos_ = pos;
      loop(State::start_rule);
      return;
  }
}

}  // namespace

void walk(EngineState& state, const Cell* callback) {
  Walker w(state, callback != nullptr);
  w.run();
}

void walk_from(EngineState& state, Resume at, int32_t pos) {
  Walker w(state, false);
  w.resume(at, pos);
}

void init_walker() {
  for (size_t e = 0; e < std::size(kEventNames); e++) event_words[e] = word::load(kEventNames[e]);
  callback_word = word::load("<parse-callback>");
}

}  // namespace qel::parse
