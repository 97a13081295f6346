// The parse engine: one loop over an explicit state (see parse.h for the
// stacks and their entries).
//
// The engine walks the current rules block with `pos`, the index of the
// rule value it is working on. Every rule ends with `match` set and goes to
// `check_pending`: when a rule entry is on top of the rules stack, the rule
// just finished was that entry's sub-rule and the entry decides what comes
// next (another iteration, another position for `to`, or its own effect:
// copy, remove, keep ...); otherwise the engine takes the next value of the
// block after a success, or looks for the next alternative after a failure.
// When a sub-rule ends, `pos` is at its last value, so a rule entry knows
// where the rule that follows begins.
//
// Nothing here recurses on the machine stack: a sub-block or a sub-rule is
// an entry pushed on the rules stack, and the loop goes on.
#include "parse/parse.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "datatypes/pair.h"
#include "datatypes/triple.h"
#include "evaluator/interpreter.h"
#include "parse/internal.h"
#include "core/stack.h"
#include "evaluator/unwind.h"
#include "memory/collector.h"
#include "memory/series.h"
#include "core/verify.h"
#include "values/actions.h"
#include "datatypes/block.h"
#include "values/context.h"
#include "core/errors.h"
#include "values/symbol.h"
#include "datatypes/string.h"
#include "datatypes/word.h"

namespace qel::parse {

namespace {

// --- keywords ---------------------------------------------------------------

// The words the dialect gives a meaning. `pick`, `only` and `after` are
// keywords only where they follow `keep`, `insert`/`change` and `collect`;
// elsewhere they are words like any other.
enum class Kw : uint8_t {
  none_ = 0, skip, end, none, any, some, opt, while_, to, thru, ahead, not_, fail, reject,
  break_, quote, if_, case_, set, copy, into, remove, insert, change, collect, keep, bar,
  pick, only, after, count_
};
constexpr const char* kKeywordNames[] = {
    "",     "skip",  "end",    "none",   "any",    "some",    "opt",    "while",
    "to",   "thru",  "ahead",  "not",    "fail",   "reject",  "break",  "quote",
    "if",   "case",  "set",    "copy",   "into",   "remove",  "insert", "change",
    "collect", "keep", "|",    "pick",   "only",   "after"};
static_assert(std::size(kKeywordNames) == static_cast<size_t>(Kw::count_));

// The keyword of each canonical symbol id below the table's size.
constexpr uint32_t kKeywordTableSize = 8192;
uint8_t keyword_table[kKeywordTableSize];
// The keyword words themselves (error arguments).
Cell keyword_words[static_cast<size_t>(Kw::count_)];

inline Kw raw_keyword(const Cell& c) {
  if (!c.is(TypeId::word)) return Kw::none_;
  SymbolId s = symbol::resolve(c.symbol());
  return s < kKeywordTableSize ? static_cast<Kw>(keyword_table[s]) : Kw::none_;
}
// The keyword a word is as a rule (contextual keywords are plain words).
inline Kw rule_keyword(const Cell& c) {
  Kw k = raw_keyword(c);
  return (k == Kw::pick || k == Kw::only || k == Kw::after) ? Kw::none_ : k;
}
inline const Cell* keyword_word(Kw k) { return &keyword_words[static_cast<size_t>(k)]; }
// A bar ends the alternative: a keyword's value or word is missing there.
inline bool is_bar(const Cell& c) { return raw_keyword(c) == Kw::bar; }
// A word that `set`, `copy`, `case` and `collect set/into/after` may take.
inline bool named_word(const Cell& c) { return c.is(TypeId::word) && !is_bar(c); }

// --- events -----------------------------------------------------------------

enum class Ev : uint8_t { push, pop, fetch, match, iterate, paren, end, count_ };
constexpr const char* kEventNames[] = {"push", "pop", "fetch", "match", "iterate", "paren", "end"};
Cell event_words[static_cast<size_t>(Ev::count_)];
Cell callback_word;

// --- the stacks ---------------------------------------------------------------

Node rules_stack = 0;
Node series_stack = 0;
Node collect_stack = 0;

inline uint32_t depth(Node n) {
  const SeriesBuffer* s = memory::series(n);
  return (s->tail - s->offset) >> 4;
}
inline Cell* at(Node n, uint32_t i) { return memory::series(n)->cells() + i; }
inline void cut(Node n, uint32_t d) {
  SeriesBuffer* s = memory::series(n);
  if (depth(n) > d) s->tail = s->offset + (d << 4);
}
inline void push_on(Node n, const Cell& c) {
  SeriesBuffer* s = memory::series(n);
  if (s->free_bytes() >= sizeof(Cell)) {
    *s->cell_tail() = c;
    s->tail += sizeof(Cell);
    return;
  }
  Cell copy = c;
  *append_slot(n) = copy;
}

// Pushes two or three cells at once where there is room for them.
inline void push_on(Node n, const Cell& a, const Cell& b) {
  SeriesBuffer* s = memory::series(n);
  if (s->free_bytes() >= 2 * sizeof(Cell)) {
    Cell* t = s->cell_tail();
    t[0] = a;
    t[1] = b;
    s->tail += 2 * sizeof(Cell);
    return;
  }
  push_on(n, a);
  push_on(n, b);
}
inline void push_on(Node n, const Cell& a, const Cell& b, const Cell& c) {
  SeriesBuffer* s = memory::series(n);
  if (s->free_bytes() >= 3 * sizeof(Cell)) {
    Cell* t = s->cell_tail();
    t[0] = a;
    t[1] = b;
    t[2] = c;
    s->tail += 3 * sizeof(Cell);
    return;
  }
  push_on(n, a);
  push_on(n, b);
  push_on(n, c);
}

// Puts every stack back to the depth a call found, on every way out.
struct StackGuard {
  uint32_t rules = depth(rules_stack);
  uint32_t series = depth(series_stack);
  uint32_t collect = depth(collect_stack);
  ~StackGuard() {
    cut(rules_stack, rules);
    cut(series_stack, series);
    cut(collect_stack, collect);
  }
};

inline bool same_series(const Cell& a, const Cell& b) {
  return a.type() == b.type() && a.node() == b.node();
}

// --- prepared rule blocks ------------------------------------------------------

// What the engine learns once about a rules block instead of at every
// match: where each alternative's search for the next bar lands, and the
// first-character test of each alternative, so that alternatives whose first
// rule is a character or a charset that fails at the input are passed over
// without being entered, and runs of alternatives that begin with ASCII
// characters are passed over together by one set test.
//
// A prepared form holds a copy of the block's cells and is used only while
// the block still holds them: everything it records follows from those
// cells alone (keywords, literal characters, bar positions). Words are not
// resolved here: a word's current value is read when the test runs, and a
// charset is tested as it is then. A form is checked against the block
// when first used after anything may have changed series (a paren, a word
// set, a modification of the input or of a collection): the `mutations`
// count moves then, and a form checked at the current count is used as is.
// A block once prepared is marked series_flag::compiled, so that every change
// to its cells moves memory::code_epoch: while the epoch stays where it was
// at the last check, the cells are known to be the same without comparing
// them (a paren that changes nothing costs no comparison).
// Tracing and the `QEL_PARSE_PREPARED=0` environment setting turn the
// prepared forms off (the engine then walks the rules as written).

// Blocks longer than this are walked as written (the check costs a copy
// compare of the cells).
constexpr int32_t kPreparedCells = 64;
constexpr size_t kPreparedSlots = 64;

bool prepared_enabled = true;
uint64_t mutations = 1;

enum class First : uint8_t { none, literal, word };

struct Prepared {
  Node node = 0;
  uint64_t checked = 0;  // the `mutations` count of the last check
  uint64_t epoch = 0;    // memory::code_epoch at the last check (0: none)
  int32_t n = 0;
  Cell cells[kPreparedCells];
  // The bar found by the alternative search starting at k (n: none); n + 2
  // entries so that the search may start at n.
  int32_t next_bar[kPreparedCells + 2];
  First first[kPreparedCells];
  // For an alternative starting at k with an ASCII character first: the
  // start of the first alternative after the run of such alternatives
  // (n: they end the block; -1: no run), and the characters (both cases)
  // that may match one of them.
  int32_t run_end[kPreparedCells];
  uint64_t run_set[kPreparedCells][2];
};

constinit Prepared prepared_slots[kPreparedSlots]{};

inline bool ascii_char(const Cell& c) { return c.is(TypeId::char_) && c.data3 < 128; }

void prepare(Prepared* p, Node node, const Cell* cells, int32_t n) {
  p->node = node;
  p->n = n;
  std::copy(cells, cells + n, p->cells);
  p->next_bar[n] = p->next_bar[n + 1] = n;
  for (int32_t k = n - 1; k >= 0; k--) {
    Kw kw = rule_keyword(cells[k]);
    if (kw == Kw::bar)
      p->next_bar[k] = k;
    else if (kw == Kw::quote)
      p->next_bar[k] = p->next_bar[std::min(k + 2, n)];
    else
      p->next_bar[k] = p->next_bar[k + 1];
  }
  for (int32_t k = n - 1; k >= 0; k--) {
    const Cell& c = cells[k];
    if (c.is(TypeId::char_) || c.is(TypeId::bitset))
      p->first[k] = First::literal;
    else if (c.is(TypeId::word) && rule_keyword(c) == Kw::none_)
      p->first[k] = First::word;
    else
      p->first[k] = First::none;
    p->run_end[k] = -1;
    if (!ascii_char(c)) continue;
    const int32_t b = p->next_bar[k + 1];
    // A bar ending the block is an error the engine raises when it gets
    // there: the run stops before an alternative followed by one.
    if (b < n && b + 1 >= n) continue;
    uint64_t set[2] = {0, 0};
    const uint32_t v = c.data3;
    for (uint32_t ch = 0; ch < 128; ch++)
      if (ch == v || string::fold(ch) == string::fold(v)) set[ch >> 6] |= uint64_t{1} << (ch & 63);
    int32_t end = b >= n ? n : b + 1;
    if (end < n && p->run_end[end] >= 0) {
      set[0] |= p->run_set[end][0];
      set[1] |= p->run_set[end][1];
      end = p->run_end[end];
    }
    p->run_end[k] = end;
    p->run_set[k][0] = set[0];
    p->run_set[k][1] = set[1];
  }
}

// The prepared form of a rules block, checked against its cells; null for
// a block too long to prepare.
[[gnu::always_inline]] inline Prepared* prepared_form(const Cell* rules) {
  const int32_t n = block::total_cells(rules);
  if (n > kPreparedCells) return nullptr;
  const Node node = rules->node();
  Prepared* p = &prepared_slots[(node * 0x9E3779B1u) >> 26 & (kPreparedSlots - 1)];
  if (p->node == node && p->checked == mutations) return p;
  SeriesBuffer* b = memory::series(node);
  // (A node used again holds a buffer not marked yet.)
  if (p->node == node && p->n == n && p->epoch == memory::code_epoch && (b->flags & series_flag::compiled)) {
    p->checked = mutations;
    return p;
  }
  const Cell* cells = block::rs_abs_at(rules, 0);
  if (p->node != node || p->n != n || std::memcmp(p->cells, cells, sizeof(Cell) * n) != 0)
    prepare(p, node, cells, n);
  if (!(b->flags & series_flag::compiled)) {
    // A block marked for the first time moves the epoch: its node may be one
    // a form was made from before that block was collected.
    b->flags |= series_flag::compiled;
    memory::code_epoch++;
  }
  p->epoch = memory::code_epoch;
  p->checked = mutations;
  return p;
}

// --- the engine -------------------------------------------------------------

// The registers: cells on the argument stack, so the collector sees them
// while parens and callbacks run.
enum Reg : int {
  kInput,     // the current input (head = the input index)
  kRules,     // the current rules block (positions in `pos`)
  kValue,     // the rule value being dispatched
  kResult,    // the collected block of a top-level collect
  kCallback,  // the trace callback, or none
  kTemp,      // values from parens and words
  kKeep,      // a value being kept
  kTarget,    // the series a modification works on
  kRegCount
};

enum class State : uint8_t {
  next_value, fetch, start_rule, push_block, pop_block, pop_rule, check_pending,
  find_alternative, end, stop, abort
};

class Engine {
 public:
  Engine(Cell* regs, int32_t mode, int32_t limit, bool traced)
      : reg_(regs), mode_(mode), limit_(limit), traced_(traced),
        prepared_(prepared_enabled && !traced) {}

  // Runs the rules; leaves the result in kResult unless an exit is pending.
  void run();

 private:
  // --- input
  int32_t index() const { return reg_[kInput].head(); }
  void set_index(int32_t i) { reg_[kInput].set_head(i); }
  int32_t length() const { return input_length(&reg_[kInput]); }
  int32_t remaining() const { return length() - index(); }
  bool outer() const { return depth(series_stack) == series_base_; }
  int32_t end() const {
    int32_t n = length();
    return (limit_ >= 0 && limit_ < n && outer()) ? limit_ : n;
  }
  void clamp_input() { set_index(std::clamp(index(), 0, length())); }

  // --- rules
  int32_t tail() const { return block::total_cells(&reg_[kRules]); }
  Cell rule_at(int32_t i) const { return *block::rs_abs_at(&reg_[kRules], i); }

  // --- rules stack
  bool rule_on_top() const {
    uint32_t d = depth(rules_stack);
    return d > rules_base_ + 2 && at(rules_stack, d - 1)->is(TypeId::pair);
  }
  void check_stacks() const {
    if (depth(rules_stack) > kStackLimit || depth(series_stack) > kStackLimit ||
        depth(collect_stack) > kStackLimit)
      fire(ErrorCode::script_parse_stack);
  }
  void check_recursion();
  // The count of open block entries by a hash of where they were entered
  // from (the rules left, the position in them, the input index): when the
  // count is 0 no open entry can be the same as a new one, and the search
  // of check_recursion is not needed.
  static uint32_t entry_hash(Node parent, int32_t pos, int32_t index) {
    uint32_t h = parent * 0x9E3779B1u ^ static_cast<uint32_t>(pos) * 0x85EBCA77u ^
                 static_cast<uint32_t>(index) * 0xC2B2AE3Du;
    return h >> 26;
  }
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
  State enter_block();
  State finish();
  [[gnu::always_inline]] inline int32_t first_live(const Prepared& p, int32_t s);
  [[gnu::always_inline]] inline bool fails_at_once(const Cell& block);

  // --- rule kinds
  [[gnu::noinline]] State keyword(Kw k);
  [[gnu::always_inline]] inline State literal();
  State by_type();
  [[gnu::noinline]] State count();
  State repeat(int32_t min, int32_t max, Kind kind);
  [[gnu::always_inline]] inline bool quick_run(int32_t at, int32_t min, int32_t max, bool* ok, int32_t* units);
  bool block_fails_at_once(int32_t at);
  [[gnu::noinline]] State to_thru(Kind kind);
  [[gnu::noinline]] State into();
  [[gnu::noinline]] State collect();
  [[gnu::noinline]] State keep();
  [[gnu::noinline]] State insert();
  [[gnu::noinline]] State change();
  [[gnu::noinline]] State remove();
  [[gnu::noinline]] State break_(bool reject);
  State matched(bool ok);

  // --- effects
  bool eval_paren(const Cell& paren, Cell* out);
  bool value_of(const Cell& v, Cell* out);
  Cell word_value(const Cell& word) const;
  bool peek(const Cell& word, Cell* out) const;
  bool position_word(const Cell& v, Cell* out) const;
  int32_t skip_rule(int32_t k) const;
  void set_word(const Cell& word, const Cell& value);
  void keep_value(bool splice);
  void keep_one(Cell* value);
  int32_t insert_at(int32_t at, bool only);
  int32_t change_range(int32_t lo, int32_t hi, bool only);
  void remove_range(int32_t lo, int32_t hi);
  void removed(int32_t lo, int32_t hi);
  void inserted(int32_t at, int32_t n);

  // --- events
  bool fire_event(Ev e);
  State halt() const { return aborted_ ? State::abort : State::stop; }

  Cell* reg_;
  int32_t mode_;
  int32_t limit_;
  bool traced_;
  bool prepared_;  // the prepared forms of the rules are used
  bool match_ = true;
  bool resolved_ = false;  // kValue came from a word
  bool collected_ = false;
  bool aborted_ = false;
  int32_t pos_ = 0;
  uint32_t rules_base_ = depth(rules_stack);
  uint32_t series_base_ = depth(series_stack);
  uint32_t collect_base_ = depth(collect_stack);
  uint32_t open_[64] = {};
};

// --- events -----------------------------------------------------------------

bool Engine::fire_event(Ev e) {
  if (!traced_) return true;
  Cell* saved = stack::top;
  Cell* args[5];
  args[0] = stack::push(&event_words[static_cast<size_t>(e)]);
  args[1] = stack::push_slot();
  set_logic(args[1], match_);
  args[2] = stack::push(&reg_[kRules]);
  args[2]->set_head(std::clamp(pos_, std::min(reg_[kRules].head(), tail()), tail()));
  args[3] = stack::push(&reg_[kInput]);
  // The callback sees a copy of this call's part of the rules stack, so
  // that nothing it does can upset the engine.
  args[4] = stack::push_slot();
  uint32_t n = depth(rules_stack) - rules_base_;
  block::make_at(args[4], static_cast<int32_t>(n));
  Cell view;
  set_series(&view, TypeId::block, rules_stack, static_cast<int32_t>(rules_base_));
  block::append_cells(args[4], &view);
  Cell* r = interpreter::passing::call_function(&reg_[kCallback], args, 5, &callback_word,
                                                interpreter::CallbackKind::parse);
  mutations++;
  if (exits::pending) {
    aborted_ = true;
    return false;
  }
  bool go = !is_falsy(r);
  stack::top = saved;
  clamp_input();
  return go;
}

// --- helpers ------------------------------------------------------------------

bool Engine::eval_paren(const Cell& paren, Cell* out) {
  Cell* saved = stack::top;
  Cell* code = stack::push(&paren);
  interpreter::passing::eval(code, interpreter::Chain::no);
  mutations++;
  if (exits::pending) {
    aborted_ = true;
    return false;
  }
  *out = stack::top[-1];
  stack::top = saved;
  clamp_input();
  return true;
}

// The value cell of a bound word: a global word's is read from the cells
// kept beside the global values (its index below their count).
inline const Cell* value_cell(const Cell& word) {
  const int32_t i = word.word_index();
  if (word.context() == context::global && static_cast<uint32_t>(i) < context::global_count)
    return context::global_cells + i;
  Cell w = word;
  return context::get(&w);
}

Cell Engine::word_value(const Cell& word) const {
  Cell v = *value_cell(word);
  if (v.is(TypeId::unset)) {
    Cell w = word;
    fire(ErrorCode::script_no_value, &w);
  }
  return v;
}

bool Engine::peek(const Cell& word, Cell* out) const {
  if (!word.context() || word.word_index() < 0) return false;
  *out = *value_cell(word);
  return !out->is(TypeId::unset);
}

// A word (not a keyword) that holds a position in the input series.
bool Engine::position_word(const Cell& v, Cell* out) const {
  return v.is(TypeId::word) && rule_keyword(v) == Kw::none_ && peek(v, out) &&
         same_series(*out, reg_[kInput]);
}

// The value an `insert`, `change` or `keep` takes from the rules: a paren's
// result, a word's value, or the value itself.
bool Engine::value_of(const Cell& v, Cell* out) {
  if (v.is(TypeId::paren)) return eval_paren(v, out);
  *out = v.is(TypeId::word) ? word_value(v) : v;
  return true;
}

void Engine::set_word(const Cell& word, const Cell& value) {
  Cell w = word;
  Cell v = value;
  interpreter::set_word(&w, &v);
  mutations++;
  clamp_input();
}

// The last value of the rule that starts at k (for a rule that is skipped:
// a count of 0, or `into` at a value that is not a series).
int32_t Engine::skip_rule(int32_t k) const {
  const int32_t n = tail();
  int32_t extra = 0;
  auto is_count = [&](int32_t i) {
    if (i >= n) return false;
    Cell v = rule_at(i);
    if (v.is(TypeId::integer)) return true;
    Cell val;
    return v.is(TypeId::word) && rule_keyword(v) == Kw::none_ && peek(v, &val) &&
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
        if (k < n && position_word(rule_at(k), &val)) done = true;
        break;
      case Kw::insert:
        k += 1;
        if (k < n && raw_keyword(rule_at(k)) == Kw::only) k++;
        if (k + 1 < n && position_word(rule_at(k), &val)) k++;
        done = true;
        break;
      case Kw::change:
        k += 1;
        if (k < n && raw_keyword(rule_at(k)) == Kw::only) k++;
        if (k + 1 < n && position_word(rule_at(k), &val)) {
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

void Engine::push_rule(Kind kind, const Cell& first, int32_t flag) {
  // (Only the rules stack grows here; the others were checked as they grew.)
  if (depth(rules_stack) > kStackLimit) fire(ErrorCode::script_parse_stack);
  Cell c1 = first;
  Cell c2, c3;
  triple::make_at(&c2, pos_, index(), remaining());
  pair::make_at(&c3, static_cast<int32_t>(kind), flag);
  push_on(rules_stack, c1, c2, c3);
}

// Entering a block from the same place of the same rules at the same input
// position as an entry still open can only recurse for ever. The search
// stops at an `into` entry: below it the input was another series.
void Engine::check_recursion() {
  const Node parent = reg_[kRules].node();
  const int32_t i = index(), len = remaining();
  uint32_t d = depth(rules_stack);
  while (d > rules_base_) {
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
void Engine::abandon_entry() {
  uint32_t d = depth(rules_stack);
  Cell last = *at(rules_stack, d - 1);
  if (!last.is(TypeId::pair)) {
    Cell t = *at(rules_stack, d - 2);
    entry_popped(last.node(), t);
    reg_[kRules] = last;
    pos_ = triple::first(&t);
    cut(rules_stack, d - 2);
    return;
  }
  Cell first = *at(rules_stack, d - 3);
  switch (static_cast<Kind>(pair::x(&last))) {
    case Kind::case_:
      mode_ = triple::first(&first);
      break;
    case Kind::into: {
      uint32_t s = depth(series_stack);
      reg_[kInput] = *at(series_stack, s - 1);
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

// --- modifications --------------------------------------------------------------

// Keeps the /part limit on the same input after a modification before it.
void Engine::removed(int32_t lo, int32_t hi) {
  if (limit_ < 0 || !outer()) return;
  if (hi <= limit_)
    limit_ -= hi - lo;
  else if (lo < limit_)
    limit_ = lo;
}
void Engine::inserted(int32_t at, int32_t n) {
  if (limit_ >= 0 && outer() && at <= limit_) limit_ += n;
}

// Inserts kTemp at an input index; answers the units inserted.
int32_t Engine::insert_at(int32_t at, bool only) {
  reg_[kTarget] = reg_[kInput];
  reg_[kTarget].set_head(at);
  Cell* r = actions::call_insert(&reg_[kTarget], &reg_[kTemp], -1, only, 1);
  mutations++;
  int32_t n = r->head() - at;
  clamp_input();
  inserted(at, n);
  return n;
}

// Changes the input's units [lo, hi) into kTemp; answers the index after
// the new material.
int32_t Engine::change_range(int32_t lo, int32_t hi, bool only) {
  reg_[kTarget] = reg_[kInput];
  reg_[kTarget].set_head(lo);
  Cell* r = actions::call_change(&reg_[kTarget], &reg_[kTemp], hi - lo, only, 1);
  mutations++;
  int32_t after = r->head();
  clamp_input();
  removed(lo, hi);
  inserted(lo, after - lo);
  return std::clamp(after, 0, length());
}

void Engine::remove_range(int32_t lo, int32_t hi) {
  if (hi <= lo) return;
  reg_[kTarget] = reg_[kInput];
  reg_[kTarget].set_head(lo);
  Cell part;
  set_integer(&part, hi - lo);
  actions::call_remove(&reg_[kTarget], &part, nullptr);
  mutations++;
  clamp_input();
  removed(lo, hi);
}

// Appends one value to the innermost collection.
void Engine::keep_one(Cell* value) {
  mutations++;
  uint32_t d = depth(collect_stack);
  Cell target = *at(collect_stack, d - 2);
  int32_t how = at(collect_stack, d - 1)->integer();
  if (how <= 1) {
    block::rs_append(&target, value);
    return;
  }
  // `collect into` and `collect after`: insert at the target's position,
  // which then moves past the value.
  reg_[kTarget] = target;
  Cell* r = actions::call_insert(&reg_[kTarget], value, -1, true, 1);
  int32_t h = r->head();
  at(collect_stack, depth(collect_stack) - 2)->set_head(h);
  clamp_input();
}

// Keeps kKeep (with `splice`, each value of the block it holds).
void Engine::keep_value(bool splice) {
  if (!splice) {
    keep_one(&reg_[kKeep]);
    return;
  }
  Cell items = reg_[kKeep];
  for (int32_t i = std::max(items.head(), 0); i < block::total_cells(&items); i++) {
    // kKeep keeps the block rooted while an owner's handler may run.
    reg_[kTemp] = *block::rs_abs_at(&items, i);
    keep_one(&reg_[kTemp]);
  }
}

// --- states -----------------------------------------------------------------------

State Engine::top_block() {
  check_stacks();
  reg_[kRules].set_head(std::clamp(reg_[kRules].head(), 0, tail()));
  Cell t;
  triple::make_at(&t, -1, index(), remaining());
  push_on(rules_stack, t);
  push_on(rules_stack, reg_[kRules]);
  entry_pushed(reg_[kRules].node(), t);
  pos_ = reg_[kRules].head() - 1;
  match_ = true;
  if (!fire_event(Ev::push)) return halt();
  return enter_block();
}

State Engine::push_block() {
  SeriesBuffer* stack_buffer = memory::series(rules_stack);
  if (((stack_buffer->tail - stack_buffer->offset) >> 4) > kStackLimit)
    fire(ErrorCode::script_parse_stack);
  const int32_t i = index();
  const uint32_t h = entry_hash(reg_[kRules].node(), pos_, i);
  if (open_[h]) check_recursion();
  Cell t;
  triple::make_at(&t, pos_, i, length() - i);
  push_on(rules_stack, t, reg_[kRules]);
  open_[h]++;
  reg_[kRules] = reg_[kValue];
  const int32_t n = tail();
  const int32_t head = std::clamp(reg_[kRules].head(), 0, n);
  reg_[kRules].set_head(head);
  pos_ = head - 1;
  match_ = true;
  if (traced_) {
    if (!fire_event(Ev::push)) return halt();
    return State::next_value;
  }
  // (enter_block, with what is known here.)
  if (!prepared_ || head >= n || input_kind(&reg_[kInput]) != InputKind::string)
    return State::next_value;
  Cell rule = *block::rs_abs_at(&reg_[kRules], head);
  if (!rule.is(TypeId::char_) && !rule.is(TypeId::bitset)) return State::next_value;
  if (match_literal_at(&reg_[kInput], end(), &rule, mode_) >= 0) return State::next_value;
  pos_ = head;
  match_ = false;
  return State::find_alternative;
}

State Engine::pop_block() {
  SeriesBuffer* stack_buffer = memory::series(rules_stack);
  uint32_t d = (stack_buffer->tail - stack_buffer->offset) >> 4;
  if (d <= rules_base_ + 2) return State::end;
  if (traced_) {
    if (!fire_event(Ev::pop)) return halt();
    stack_buffer = memory::series(rules_stack);
    d = (stack_buffer->tail - stack_buffer->offset) >> 4;
  }
  const Cell* top = stack_buffer->cells() + d - 2;
  const Cell t = top[0];
  reg_[kRules] = top[1];
  entry_popped(reg_[kRules].node(), t);
  d -= 2;
  stack_buffer->tail = stack_buffer->offset + (d << 4);
  pos_ = triple::first(&t);
  // (check_pending, with the depth known.)
  if (d > rules_base_ + 2 && stack_buffer->cells()[d - 1].is(TypeId::pair)) return State::pop_rule;
  return match_ ? State::next_value : State::find_alternative;
}

State Engine::check_pending() {
  if (rule_on_top()) return State::pop_rule;
  return match_ ? State::next_value : State::find_alternative;
}

State Engine::next_value() {
  pos_++;
  SeriesBuffer* b = block::buffer(&reg_[kRules]);
  if (pos_ >= static_cast<int32_t>((b->tail - b->offset) >> 4)) return State::pop_block;
  if (traced_) {
    // The callback may have changed the rules.
    if (!fire_event(Ev::fetch)) return halt();
    if (pos_ >= tail()) return State::pop_block;
    b = block::buffer(&reg_[kRules]);
  }
  reg_[kValue] = b->cells()[pos_];
  resolved_ = false;
  return fetch();
}

// The sub-rule of a rule entry, at pos (again for each iteration or try).
State Engine::start_rule() {
  if (pos_ < tail() && !fire_event(Ev::fetch)) return halt();
  if (pos_ >= tail()) {
    // The rules were cut short by a paren: the rule has nothing to match.
    match_ = false;
    return State::check_pending;
  }
  reg_[kValue] = rule_at(pos_);
  resolved_ = false;
  return fetch();
}

// The start of the first alternative from the one at s on that may match
// (n: none may): the alternatives passed over are those whose first rule
// is a character or charset failing at the input, which the engine would
// try and leave for the next bar without any other effect. An alternative
// followed by a bar that ends the block is not passed over (the engine
// raises the error there).
int32_t Engine::first_live(const Prepared& p, int32_t s) {
  const int32_t n = p.n;
  if (s >= n || (p.first[s] == First::none && p.run_end[s] < 0)) return s;
  if (input_kind(&reg_[kInput]) != InputKind::string) return s;
  const int32_t at = index(), stop = end();
  while (s < n) {
    if (p.run_end[s] >= 0) {
      if (at >= stop) {
        s = p.run_end[s];
        continue;
      }
      const uint32_t c = input_char(&reg_[kInput], at);
      if (c < 128 && !(p.run_set[s][c >> 6] >> (c & 63) & 1)) {
        s = p.run_end[s];
        continue;
      }
    }
    Cell rule;
    if (p.first[s] == First::literal) {
      rule = p.cells[s];
    } else if (p.first[s] == First::word) {
      if (!peek(p.cells[s], &rule) || !(rule.is(TypeId::char_) || rule.is(TypeId::bitset)))
        return s;
    } else {
      return s;
    }
    if (match_literal_at(&reg_[kInput], stop, &rule, mode_) >= 0) return s;
    const int32_t b = p.next_bar[s + 1];
    if (b >= n) return n;
    if (b + 1 >= n) return s;
    s = b + 1;
  }
  return n;
}

// True when every alternative of a rules block (from its head) begins with
// a character or charset that fails at the input: the block fails at once,
// as it would after being entered, and with nothing else done.
bool Engine::fails_at_once(const Cell& block) {
  if (input_kind(&reg_[kInput]) != InputKind::string) return false;
  const Prepared* p = prepared_form(&block);
  if (!p) return false;
  const int32_t start = std::clamp(block.head(), 0, p->n);
  return start < p->n && first_live(*p, start) >= p->n;
}

// The start of a block's rules: when the first rule is a character or a
// charset that fails at the input, the block goes on as after that failure,
// to the next alternative. (A word there is most often a rule block: it is
// not looked up here, the next alternatives are.)
State Engine::enter_block() {
  if (!prepared_) return State::next_value;
  const int32_t start = pos_ + 1;
  if (start >= tail() || input_kind(&reg_[kInput]) != InputKind::string)
    return State::next_value;
  Cell rule = rule_at(start);
  if (!rule.is(TypeId::char_) && !rule.is(TypeId::bitset)) return State::next_value;
  if (match_literal_at(&reg_[kInput], end(), &rule, mode_) >= 0) return State::next_value;
  pos_ = start;
  match_ = false;
  return State::find_alternative;
}

State Engine::find_alternative() {
  uint32_t d = depth(rules_stack);
  set_index(triple::second(at(rules_stack, d - 2)));
  clamp_input();
  const int32_t n = tail();
  if (prepared_) {
    if (const Prepared* p = prepared_form(&reg_[kRules])) {
      const int32_t b = p->next_bar[std::clamp(pos_ + 1, 0, n)];
      if (b < n) {
        if (b + 1 >= n) {
          Cell v = rule_at(b);
          fire(ErrorCode::script_parse_end, &v);
        }
        const int32_t s = first_live(*p, b + 1);
        if (s < n) {
          pos_ = s - 1;
          match_ = true;
          return State::next_value;
        }
      }
      pos_ = n;
      match_ = false;
      return State::pop_block;
    }
  }
  for (int32_t k = pos_ + 1; k < n; k++) {
    Cell v = rule_at(k);
    Kw kw = rule_keyword(v);
    if (kw == Kw::quote) {
      k++;
    } else if (kw == Kw::bar) {
      if (k + 1 >= n) fire(ErrorCode::script_parse_end, &v);
      pos_ = k;
      match_ = true;
      return State::next_value;
    }
  }
  pos_ = n;
  match_ = false;
  return State::pop_block;
}

State Engine::matched(bool ok) {
  match_ = ok;
  if (!fire_event(Ev::match)) return halt();
  return check_pending();
}

State Engine::fetch() {
  Cell& v = reg_[kValue];
  if (v.is(TypeId::word) && !resolved_) {
    Kw k = rule_keyword(v);
    if (k == Kw::bar && !rule_on_top() && pos_ + 1 < tail()) {
      // The alternative matched: the block is left (keyword() raises the
      // errors of a misplaced bar).
      pos_ = tail();
      match_ = true;
      return State::pop_block;
    }
    if ((k == Kw::any || k == Kw::some) && pos_ + 1 < tail() && !is_bar(rule_at(pos_ + 1))) {
      pos_++;
      return repeat(k == Kw::some ? 1 : 0, -1, Kind::repeat);
    }
    if (k != Kw::none_) return keyword(k);
    reg_[kValue] = word_value(v);
    resolved_ = true;
    // (Most words of a grammar hold its rule blocks.)
    if (v.is(TypeId::block)) return push_block();
  }
  return fetch_value();
}

// The rule value in kValue once its word, if any, was read.
State Engine::fetch_value() {
  Cell& v = reg_[kValue];
  switch (v.type()) {
    case TypeId::word:
      // A word held by a word is matched as a value.
      return literal();
    case TypeId::block:
      return push_block();
    case TypeId::paren:
      if (!eval_paren(v, &reg_[kTemp])) return State::abort;
      if (!fire_event(Ev::paren)) return halt();
      return State::check_pending;
    case TypeId::set_word:
      set_word(v, reg_[kInput]);
      if (exits::pending) return State::abort;
      return State::check_pending;
    case TypeId::get_word: {
      Cell w = v;
      Cell p = word_value(w);
      if (!same_series(p, reg_[kInput])) fire(ErrorCode::script_parse_invalid_ref, &w);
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

State Engine::literal() {
  Cell rule = reg_[kValue];
  int32_t n = match_literal_at(&reg_[kInput], end(), &rule, mode_);
  if (n >= 0) set_index(index() + n);
  return matched(n >= 0);
}

State Engine::by_type() {
  Cell type = reg_[kValue];
  bool ok = false;
  switch (input_kind(&reg_[kInput])) {
    case InputKind::string:
      fire(ErrorCode::script_parse_unsupported);
    case InputKind::block:
      ok = index() < end() && type_matches(block::rs_abs_at(&reg_[kInput], index())->type(), &type);
      if (ok) set_index(index() + 1);
      break;
    case InputKind::binary: {
      int32_t n = 0;
      ok = scan_type(&reg_[kInput], end(), &type, &n);
      if (ok) set_index(index() + n);
      break;
    }
  }
  return matched(ok);
}

// The fast forms of a repetition of the sub-rule at `at` (min to max
// times): a block whose alternatives all fail at their first test, or a
// rule match_run counts. True when one applies, with the outcome in *ok and
// the units the repetition takes in *units (the input is not moved yet).
bool Engine::quick_run(int32_t at, int32_t min, int32_t max, bool* ok, int32_t* units) {
  Cell sub = rule_at(at);
  bool is_skip = false;
  if (sub.is(TypeId::word)) {
    Kw k = rule_keyword(sub);
    if (k == Kw::skip)
      is_skip = true;
    else if (k != Kw::none_ || !peek(sub, &sub) || sub.is(TypeId::word))
      return false;
  }
  if (prepared_ && sub.is(TypeId::block) && !open_[entry_hash(reg_[kRules].node(), at, index())] &&
      fails_at_once(sub)) {
    // The block fails at its first test: no iteration is made, as the
    // entry pushed for the first would find.
    *ok = min <= 0;
    *units = 0;
    return true;
  }
  const int32_t c = match_run(&reg_[kInput], end(), &sub, is_skip, max, mode_, units);
  if (c < 0) return false;
  *ok = c >= min;
  return true;
}

// True when the rule at `at` is a block, or a word holding one, that would
// be entered and fail at its first test at the input (see fails_at_once),
// with no entry open from the same place (entering would raise then).
bool Engine::block_fails_at_once(int32_t at) {
  if (at >= tail()) return false;
  Cell sub = rule_at(at);
  if (sub.is(TypeId::word) && (rule_keyword(sub) != Kw::none_ || !peek(sub, &sub))) return false;
  return sub.is(TypeId::block) && !open_[entry_hash(reg_[kRules].node(), at, index())] &&
         fails_at_once(sub);
}

// n rule, or n m rule: a repetition between n and m times.
State Engine::count() {
  Cell first = reg_[kValue];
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
    pos_ = skip_rule(k);
    match_ = true;
    return State::check_pending;
  }
  pos_ = k;
  return repeat(n, m, Kind::repeat);
}

// A repetition of the sub-rule at pos, min to max times (-1: no limit).
State Engine::repeat(int32_t min, int32_t max, Kind kind) {
  if (!traced_) {
    bool ok = false;
    int32_t units = 0;
    if (quick_run(pos_, min, max, &ok, &units)) {
      set_index(index() + units);
      match_ = ok;
      return State::check_pending;
    }
  }
  Cell bounds;
  triple::make_at(&bounds, min, max, 1);
  push_rule(kind, bounds, 0);
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

State Engine::to_thru(Kind kind) {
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
    int32_t found = find_value(&reg_[kInput], end(), &sub, mode_, &len);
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

State Engine::into() {
  if (input_kind(&reg_[kInput]) != InputKind::block) {
    Cell input = reg_[kInput];
    fire(ErrorCode::script_parse_block, &input);
  }
  const int32_t k = pos_ + 1;
  Cell inner;
  bool ok = index() < end();
  if (ok) {
    inner = *block::rs_abs_at(&reg_[kInput], index());
    TypeId t = inner.type();
    ok = is_any_block(t) || is_any_string(t) || t == TypeId::binary;
  }
  if (!ok) {
    pos_ = skip_rule(k);
    return matched(false);
  }
  check_stacks();
  push_on(series_stack, reg_[kInput]);
  pos_ = k;
  Cell none;
  triple::make_at(&none, 0, 0, 0);
  push_rule(Kind::into, none, 0);
  reg_[kInput] = inner;
  clamp_input();
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

State Engine::collect() {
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
  if (how <= 1) {
    block::make_at(&reg_[kTemp], 8);
  } else {
    Cell target = word_value(word);
    const TypeId t = target.type();
    if (!(is_any_block(t) || is_any_string(t) || t == TypeId::binary))
      fire(ErrorCode::script_parse_into_type);
    if (t != reg_[kInput].type() &&
        (t == TypeId::binary ||
         (is_any_string(t) && input_kind(&reg_[kInput]) == InputKind::block)))
      fire(ErrorCode::script_parse_into_type);
    if (target.node() == reg_[kInput].node()) fire(ErrorCode::script_parse_into_bad);
    target.set_head(std::clamp(target.head(), 0, input_length(&target)));
    reg_[kTemp] = target;
  }
  check_stacks();
  push_on(collect_stack, reg_[kTemp]);
  Cell mode;
  set_integer(&mode, how);
  push_on(collect_stack, mode);
  pos_ = k;
  push_rule(Kind::collect, word, how);
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

State Engine::keep() {
  const Cell* kw = keyword_word(Kw::keep);
  const int32_t n = tail();
  int32_t k = pos_ + 1;
  bool pick = false;
  if (k < n && raw_keyword(rule_at(k)) == Kw::pick) {
    pick = true;
    k++;
  }
  if (k >= n || is_bar(rule_at(k))) fire(ErrorCode::script_parse_end, kw);
  if (depth(collect_stack) <= collect_base_) fire(ErrorCode::script_parse_keep);
  Cell v = rule_at(k);
  pos_ = k;
  if (v.is(TypeId::paren)) {
    if (!eval_paren(v, &reg_[kKeep])) return State::abort;
    if (!fire_event(Ev::paren)) return halt();
    keep_value(pick && is_any_block(reg_[kKeep].type()));
    match_ = true;
    return State::check_pending;
  }
  Cell none;
  triple::make_at(&none, 0, 0, 0);
  push_rule(Kind::keep, none, pick ? 1 : 0);
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

// insert [only] [position-word] value
State Engine::insert() {
  const int32_t n = tail();
  int32_t k = pos_ + 1;
  bool only = false;
  if (k < n && raw_keyword(rule_at(k)) == Kw::only) {
    only = true;
    k++;
  }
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
  if (!value_of(rule_at(k), &reg_[kTemp])) return State::abort;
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
State Engine::change() {
  const int32_t n = tail();
  int32_t k = pos_ + 1;
  bool only = false;
  if (k < n && raw_keyword(rule_at(k)) == Kw::only) {
    only = true;
    k++;
  }
  if (k >= n) fire(ErrorCode::script_parse_rule, keyword_word(Kw::change));
  Cell p;
  if (k + 1 < n && position_word(rule_at(k), &p)) {
    int32_t from = std::clamp(p.head(), 0, length());
    int32_t lo = std::min(from, index()), hi = std::max(from, index());
    pos_ = k + 1;
    if (is_bar(rule_at(pos_)))
      fire(ErrorCode::script_parse_rule, keyword_word(Kw::change));
    if (!value_of(rule_at(pos_), &reg_[kTemp])) return State::abort;
    set_index(change_range(lo, hi, only));
    return matched(true);
  }
  if (is_bar(rule_at(k)))
    fire(ErrorCode::script_parse_end, keyword_word(Kw::change));
  pos_ = k;
  Cell none;
  triple::make_at(&none, 0, 0, 0);
  push_rule(only ? Kind::change_only : Kind::change, none, 0);
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

// remove (position-word | rule)
State Engine::remove() {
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
  Cell none;
  triple::make_at(&none, 0, 0, 0);
  push_rule(Kind::remove, none, 0);
  if (!fire_event(Ev::push)) return halt();
  return State::start_rule;
}

// `break` (the enclosing loop stops and succeeds) and `reject` (it stops and
// fails); without a loop, the enclosing block stops so.
State Engine::break_(bool reject) {
  uint32_t d = depth(rules_stack);
  uint32_t loop_top = 0;
  while (d > rules_base_ + 2) {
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
    match_ = !reject;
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
  match_ = !reject;
  pos_ = tail();
  return State::pop_block;
}

State Engine::keyword(Kw k) {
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
      match_ = true;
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
      reg_[kValue] = rule_at(pos_);
      return literal();
    case Kw::if_: {
      if (pos_ + 1 >= n || !rule_at(pos_ + 1).is(TypeId::paren))
        fire(ErrorCode::script_parse_end, kw);
      pos_++;
      if (!eval_paren(rule_at(pos_), &reg_[kTemp])) return State::abort;
      if (!fire_event(Ev::paren)) return halt();
      return matched(!is_falsy(&reg_[kTemp]));
    }
    case Kw::case_: {
      if (pos_ + 1 >= n || !named_word(rule_at(pos_ + 1)))
        fire(ErrorCode::script_parse_end, kw);
      reg_[kTemp] = word_value(rule_at(pos_ + 1));
      const int32_t next = is_falsy(&reg_[kTemp]) ? kModeInsensitive : kModeSensitive;
      need_rule(pos_ + 2);
      pos_ += 2;
      Cell saved;
      triple::make_at(&saved, mode_, 0, 0);
      push_rule(Kind::case_, saved, 0);
      mode_ = next;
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
                  copy_part(&reg_[kTemp], &reg_[kInput], start, start + units);
                else
                  unit_value(&reg_[kTemp], &reg_[kInput], start);
                set_word(word, reg_[kTemp]);
                if (exits::pending) return State::abort;
              }
            }
            match_ = ok;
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

State Engine::pop_rule() {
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
      if (match_) {
        bool progress =
            kind == Kind::while_ || index() != start || remaining() < triple::third(&place);
        if (progress && (max < 0 || iteration < max) &&
            !(prepared_ && iteration < INT32_MAX && block_fails_at_once(sub))) {
          // A `while` that never moves may run for ever: the count stops
          // short of overflowing.
          const int32_t next = iteration < INT32_MAX ? iteration + 1 : iteration;
          triple::make_at(at(rules_stack, d - 3), min, max, next);
          triple::make_at(at(rules_stack, d - 2), sub, index(), remaining());
          if (!fire_event(Ev::iterate)) return halt();
          pos_ = sub;
          return State::start_rule;
        }
        // (Also when the next iteration's block would fail at its first
        // test: the input stays, as that iteration's failure leaves it.)
        done = iteration;
      } else {
        restore();
        done = iteration - 1;
      }
      match_ = done >= min;
      break;
    }
    case Kind::to:
    case Kind::thru:
      if (match_) {
        if (kind == Kind::to) restore();
      } else if (start >= end()) {
        set_index(triple::first(&first));
        clamp_input();
      } else {
        // Try the rule one position further on.
        triple::make_at(at(rules_stack, d - 2), sub, start + 1, 0);
        set_index(start + 1);
        pos_ = sub;
        return State::start_rule;
      }
      break;
    case Kind::copy:
      if (match_) {
        copy_part(&reg_[kTemp], &reg_[kInput], start, index());
        set_word(first, reg_[kTemp]);
        if (exits::pending) return State::abort;
      } else {
        restore();
      }
      break;
    case Kind::set:
      if (match_ && index() > start) {
        unit_value(&reg_[kTemp], &reg_[kInput], start);
        set_word(first, reg_[kTemp]);
        if (exits::pending) return State::abort;
      } else if (!match_) {
        restore();
      }
      break;
    case Kind::not_:
      match_ = !match_;
      restore();
      break;
    case Kind::ahead:
      restore();
      break;
    case Kind::into: {
      bool whole = match_ && index() >= length();
      uint32_t s = depth(series_stack);
      reg_[kInput] = *at(series_stack, s - 1);
      cut(series_stack, s - 1);
      clamp_input();
      if (whole && index() < length()) set_index(index() + 1);
      match_ = whole;
      break;
    }
    case Kind::remove:
      if (match_) remove_range(start, index());
      restore();
      break;
    case Kind::keep:
      if (match_ && index() > start) {
        const int32_t stop = index();
        if (flag) {
          for (int32_t i = start; i < stop && i < length(); i++) {
            unit_value(&reg_[kKeep], &reg_[kInput], i);
            keep_one(&reg_[kKeep]);
          }
        } else {
          if (stop - start == 1)
            unit_value(&reg_[kKeep], &reg_[kInput], start);
          else
            copy_part(&reg_[kKeep], &reg_[kInput], start, stop);
          keep_one(&reg_[kKeep]);
        }
      } else if (!match_) {
        restore();
      }
      break;
    case Kind::collect: {
      uint32_t c = depth(collect_stack);
      reg_[kKeep] = *at(collect_stack, c - 2);
      cut(collect_stack, c - 2);
      switch (flag) {
        case 0:
          if (depth(collect_stack) <= collect_base_) {
            reg_[kResult] = reg_[kKeep];
            collected_ = true;
          } else {
            keep_one(&reg_[kKeep]);
          }
          break;
        case 1:
        case 3:
          set_word(first, reg_[kKeep]);
          if (exits::pending) return State::abort;
          break;
        default:
          break;
      }
      if (!match_) restore();
      break;
    }
    case Kind::change:
    case Kind::change_only: {
      const int32_t k = pos_ + 1;
      // The value is missing at the end of the rules or of the alternative.
      if (k >= tail() || is_bar(rule_at(k)))
        fire(ErrorCode::script_parse_rule, keyword_word(Kw::change));
      pos_ = k;
      if (match_) {
        if (!value_of(rule_at(k), &reg_[kTemp])) return State::abort;
        set_index(change_range(start, std::max(start, index()), kind == Kind::change_only));
      } else {
        restore();
      }
      break;
    }
    case Kind::case_:
      mode_ = triple::first(&first);
      if (!match_) restore();
      break;
    default:
      break;
  }
  // The callback sees the entry it is told about.
  if (!fire_event(Ev::pop)) return halt();
  cut(rules_stack, d - 3);
  return check_pending();
}

State Engine::finish() {
  const bool ok = match_ && index() >= end();
  if (collected_)
    reg_[kTemp] = reg_[kResult];
  else
    set_logic(&reg_[kTemp], ok);
  match_ = ok;
  fire_event(Ev::end);
  if (aborted_) return State::abort;
  reg_[kResult] = reg_[kTemp];
  return State::end;
}

void Engine::run() {
  State s = top_block();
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
        set_logic(&reg_[kResult], match_);
        return;
      case State::abort:
        return;
    }
  }
}

}  // namespace

void process(Cell* result, const Cell* input, const Cell* rules, int32_t mode, int32_t limit,
             const Cell* callback) {
  Cell* regs = stack::top;
  for (int i = 0; i < kRegCount; i++) set_none(stack::push_slot());
  regs[kInput] = *input;
  regs[kInput].set_head(std::clamp(input->head(), 0, input_length(input)));
  regs[kRules] = *rules;
  if (callback) regs[kCallback] = *callback;
  StackGuard guard;
  // Anything may have changed since the last parse: the prepared forms are
  // checked again.
  mutations++;
  Engine engine(regs, mode, limit, callback != nullptr);
  engine.run();
  if (exits::pending) return;
  *result = regs[kResult];
  stack::top = regs;
}

uint32_t rules_depth() { return depth(rules_stack); }
uint32_t series_depth() { return depth(series_stack); }
uint32_t collect_depth() { return depth(collect_stack); }

void init() {
  const char* prepared = std::getenv("QEL_PARSE_PREPARED");
  prepared_enabled = !(prepared && std::strcmp(prepared, "0") == 0);
  if (!rules_stack) {
    rules_stack = block::make_in(nullptr, 100)->node();
    series_stack = block::make_in(nullptr, 8)->node();
    collect_stack = block::make_in(nullptr, 8)->node();
  }
  std::memset(keyword_table, 0, sizeof keyword_table);
  for (size_t k = 1; k < std::size(kKeywordNames); k++) {
    Cell w = word::load(kKeywordNames[k]);
    keyword_words[k] = w;
    SymbolId s = symbol::resolve(w.symbol());
    // Start-up interns the keywords among the first few hundred symbols.
    VERIFY(s < kKeywordTableSize);
    if (s < kKeywordTableSize) keyword_table[s] = static_cast<uint8_t>(k);
  }
  for (size_t e = 0; e < std::size(kEventNames); e++) event_words[e] = word::load(kEventNames[e]);
  callback_word = word::load("<parse-callback>");
}

}  // namespace qel::parse
