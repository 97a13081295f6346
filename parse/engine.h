// What the two parse engines share (parse/walker.cpp walks the rules as
// written; parse/compiled.cpp runs them prepared into steps): the keywords,
// the three stacks, the registers and the state of one `parse` call, and the
// effects of the rules on the input, the words and the collections.
//
// The state is one struct, EngineState, so that the prepared engine can hand
// a call over to the walker at any point where the walker would stand
// between two rules (a rule block changed under it, a rule whose shape is
// only known at run time): it writes its entries on the rules stack as the
// walker would have pushed them and the walker goes on from there.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/cell.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "memory/series.h"
#include "parse/gap.h"
#include "parse/internal.h"
#include "parse/parse.h"
#include "values/context.h"
#include "values/symbol.h"

namespace qel::parse {

// --- keywords -----------------------------------------------------------------

// The words the dialect gives a meaning. `pick`, `only` and `after` are
// keywords only where they follow `keep`, `insert`/`change` and `collect`;
// elsewhere they are words like any other.
enum class Kw : uint8_t {
  none_ = 0, skip, end, none, any, some, opt, while_, to, thru, ahead, not_, fail, reject,
  break_, quote, if_, case_, set, copy, into, remove, insert, change, collect, keep, bar,
  pick, only, after, count_
};

// The keyword of each canonical symbol id below the table's size.
inline constexpr uint32_t kKeywordTableSize = 8192;
extern uint8_t keyword_table[kKeywordTableSize];
// The keyword words themselves (error arguments).
extern Cell keyword_words[static_cast<size_t>(Kw::count_)];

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

// --- the stacks -------------------------------------------------------------------

extern Node rules_stack;
extern Node series_stack;
extern Node collect_stack;

inline uint32_t depth(Node n) {
  const SeriesBuffer* s = memory::series(n);
  return (s->tail - s->offset) >> 4;
}
inline Cell* at(Node n, uint32_t i) { return memory::series(n)->cells() + i; }
inline void cut(Node n, uint32_t d) {
  SeriesBuffer* s = memory::series(n);
  if (depth(n) > d) s->tail = s->offset + (d << 4);
}
void push_slow(Node n, const Cell& c);
inline void push_on(Node n, const Cell& c) {
  SeriesBuffer* s = memory::series(n);
  if (s->free_bytes() >= sizeof(Cell)) {
    *s->cell_tail() = c;
    s->tail += sizeof(Cell);
    return;
  }
  push_slow(n, c);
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

// The cells the walker's entries would take for the frames of the prepared
// engine's running calls: the stack limits count them as the rules stack's.
extern uint32_t prepared_cells;
inline uint32_t rules_cells() { return depth(rules_stack) + prepared_cells; }

inline bool same_series(const Cell& a, const Cell& b) {
  return a.type() == b.type() && a.node() == b.node();
}

// --- the state of one call ------------------------------------------------------

// The registers: cells on the argument stack, so the collector sees them
// while parens and callbacks run.
enum Reg : int {
  kInput,     // the current input (head = the input index)
  kRules,     // the current rules block
  kValue,     // the rule value being dispatched
  kResult,    // the collected block of a top-level collect
  kCallback,  // the trace callback, or none
  kTemp,      // values from parens and words
  kKeep,      // a value being kept
  kTarget,    // the series a modification works on
  kRegCount
};

// The value cell of a bound word: a global word's is read from the cells
// kept beside the global values (its index below their count).
inline const Cell* value_cell(const Cell& word) {
  const int32_t i = word.word_index();
  if (word.context() == context::global && static_cast<uint32_t>(i) < context::global_count)
    [[likely]]
    return context::global_cells + i;
  Cell w = word;
  return context::get(&w);
}
// A bound word's value when it is set, or null (raises what value_cell
// raises for a word of a context without values).
inline const Cell* bound_value(const Cell& word) {
  if (!word.context() || word.word_index() < 0) return nullptr;
  const Cell* v = value_cell(word);
  return v->is(TypeId::unset) ? nullptr : v;
}
// A word's value cell when it can be read without raising anything: null
// for a word bound to no context, to a function that is not running, or
// past its context's values (for the prepared engine's first tests, which
// read words the rules may never reach).
inline const Cell* readable_value(const Cell& word) {
  const Node ctx = word.context();
  const int32_t i = word.word_index();
  if (!ctx || i < 0) return nullptr;
  if (ctx == context::global && static_cast<uint32_t>(i) < context::global_count) [[likely]]
    return context::global_cells + i;
  const Cell* values = context::values(ctx);
  if (!values) return nullptr;
  const Cell* cc = context::context_cell(ctx);
  const uint32_t room = context::on_stack(cc)
                            ? (values < stack::top ? static_cast<uint32_t>(stack::top - values) : 0)
                            : memory::series(cc->data2)->length();
  return static_cast<uint32_t>(i) < room ? values + i : nullptr;
}

// The state of one `parse` call and the effects of its rules. Every effect
// that may run Qel code (a paren, a word set, a modification of a series an
// owner watches) re-reads what it needs afterwards and clamps the input.
struct EngineState {
  EngineState(Cell* regs, int32_t mode, int32_t limit)
      : reg(regs), mode(mode), limit(limit) {}

  Cell* reg;
  int32_t mode;
  int32_t limit;  // the /part limit while the input is the outer one, or -1
  bool match = true;
  bool collected = false;  // a top-level collect left its block in kResult
  bool aborted = false;    // a break, return, exit or throw left a paren
  bool may_gap = true;     // edits of long text may keep a gap (no trace callback)
  uint32_t rules_base = depth(rules_stack);
  uint32_t series_base = depth(series_stack);
  uint32_t collect_base = depth(collect_stack);

  // --- input
  int32_t index() const { return reg[kInput].head(); }
  void set_index(int32_t i) { reg[kInput].set_head(i); }
  int32_t length() const { return input_length(&reg[kInput]); }
  int32_t remaining() const { return length() - index(); }
  bool outer() const { return depth(series_stack) == series_base; }
  int32_t end() const {
    int32_t n = length();
    return (limit >= 0 && limit < n && outer()) ? limit : n;
  }
  // Clamps the index into the input (and makes it read right where the
  // input keeps a gap): every place that may move the index back calls it.
  void clamp_input() {
    set_index(std::clamp(index(), 0, length()));
    fit_gap(reg[kInput]);
  }
  // Back to the series `into` entered from (on the series stack).
  void pop_series() {
    const uint32_t s = depth(series_stack);
    reg[kInput] = *at(series_stack, s - 1);
    cut(series_stack, s - 1);
    clamp_input();
  }

  void check_stacks() const;

  // --- values from the rules
  // Evaluates a paren into `out`; false when an exit is pending (aborted).
  bool eval_paren(const Cell& paren, Cell* out);
  // The value an `insert`, `change` or `keep` takes from the rules: a
  // paren's result, a word's value, or the value itself.
  bool value_of(const Cell& v, Cell* out);
  // A word's value; an unset word raises script `no-value`.
  Cell word_value(const Cell& word) const;
  // A bound word's value when it is set (nothing is raised).
  bool peek(const Cell& word, Cell* out) const;
  // A word (not a keyword) that holds a position in the input series.
  bool position_word(const Cell& v, Cell* out) const;
  void set_word(const Cell& word, const Cell& value);

  // --- collections and modifications
  void keep_value(bool splice);
  void keep_one(Cell* value);
  // `keep` of the input matched from `start` to the index: each unit as a
  // value of its own (`each`), or the whole as one value.
  void keep_matched(int32_t start, bool each);
  // The target of `collect` (how: 0 plain, 1 set, 2 into, 3 after), with
  // the errors of a target that cannot take the values, pushed on the
  // collect stack.
  void open_collection(int32_t how, const Cell& word);
  // Ends the innermost collection (its entry's word and how), as its rule
  // ended; false when an exit is pending.
  bool close_collection(const Cell& word, int32_t how);
  int32_t insert_at(int32_t at, bool only);
  int32_t change_range(int32_t lo, int32_t hi, bool only);
  void remove_range(int32_t lo, int32_t hi);
  void removed(int32_t lo, int32_t hi);
  void inserted(int32_t at, int32_t n);

  // --- results
  // What `parse` answers once the top-level block ended with `match`.
  void finish_result(Cell* out) const;
};

// The last value of the rule that starts at k of a rules block (a rule that
// is skipped: a count of 0, or `into` at a value that is not a series).
int32_t skip_rule(const EngineState& state, const Cell& rules, int32_t k);

// The count of open block entries by a hash of where they were entered
// from (the rules left, the position in them, the input index): when the
// count is 0 no open entry can be the same as a new one, and the search for
// an endless recursion is not needed. (Enough slots that a grammar nested a
// few dozen entries deep seldom finds its slot taken: each time it does,
// the search walks every open entry. The counts are bounded by the entries
// the stack limit allows.)
inline constexpr uint32_t kOpenBits = 8;
inline constexpr uint32_t kOpenSlots = 1u << kOpenBits;
inline uint32_t entry_hash(Node parent, int32_t pos, int32_t index) {
  uint32_t h = parent * 0x9E3779B1u ^ static_cast<uint32_t>(pos) * 0x85EBCA77u ^
               static_cast<uint32_t>(index) * 0xC2B2AE3Du;
  return h >> (32 - kOpenBits);
}

// Runs the rules as written from the top-level block in kRules (the
// reference engine, and the engine of a traced parse). Leaves the result in
// kResult unless an exit is pending.
void walk(EngineState& state, const Cell* callback);

// Where the prepared engine hands a call over to the walker: the walker
// goes on as after a rule that ended at `pos` of the current rules block
// (kRules) with state.match (`after_rule`), or as before the rule value at
// `pos` of a sequence (`before_value`) or of a rule entry's sub-rule
// (`before_sub_rule`). The rules stack holds the entries as the walker
// would have pushed them.
enum class Resume : uint8_t { after_rule, before_value, before_sub_rule };
void walk_from(EngineState& state, Resume at, int32_t pos);

// Start-up of the walker (its event words).
void init_walker();

// Runs the rules prepared into steps; hands over to walk_from where it must.
void run_prepared(EngineState& state);

// Start-up of the prepared engine (its mark callback).
void init_prepared();

}  // namespace qel::parse
