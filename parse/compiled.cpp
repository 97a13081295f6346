// The prepared parse engine: runs the programs of parse/program.h.
//
// It keeps the walker's state in a cheaper form: its block and rule entries
// are frames in one C++ array (the collector marks the cells they hold), and
// the rule it works on is a step of the current block's program instead of a
// position to read again. Each frame holds what the walker's entry would
// hold, so that at any point between two rules the frames can be written
// onto the rules stack as the walker's entries and the walker can go on from
// there (engine.h): where a program no longer matches its block (a paren or
// a word set changed it), where a rule's shape is only known from a value
// (a word holding a count, the extent of a skipped rule, `insert` of a word
// that holds a position). The stack limits
// count the cells the walker's entries would take (prepared_cells), so a
// deep grammar reaches `parse-stack` as the walker does.
//
// Fast forms (the walker makes the same choices or has the same outcome):
// a repetition, `copy` or `set` of a repetition over a rule whose matches
// can be counted takes the run at once, and `copy` or `set` of such a rule
// matched once takes its match (unless its entry would reach the stack's
// limit); `to` and `thru` search a literal;
// an alternative, a repetition's next iteration and a block whose first
// test (a character, a charset, a word holding one, a block whose
// alternatives all begin so) fails at the input are passed over without
// being entered, unless an entry from the same place at the same input is
// open (entering would raise the endless-recursion error) or the rules stack
// is near its limit (entering might raise `parse-stack`).
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include "core/errors.h"
#include "datatypes/block.h"
#include "datatypes/pair.h"
#include "datatypes/triple.h"
#include "evaluator/interpreter.h"
#include "evaluator/unwind.h"
#include "memory/collector.h"
#include "parse/engine.h"
#include "parse/program.h"
#include "runtime/heap.h"
#include "runtime/signals.h"

namespace qel::parse {

uint32_t prepared_cells = 0;

// Moves whenever Qel code may have run: at the start of each prepared parse
// and after each effect of one that may run code. While it stays, no word
// can have been set but by the rules' own stores into global words, which
// are counted apart (word_sets), each with its bit (word_bit) in set_log,
// so that the words a first test read need no check when none of them was
// set (a tokenizer sets one word a token, its tests read others).
uint64_t code_runs = 0;
uint64_t word_sets = 0;
constexpr uint64_t kSetLog = 4;
uint64_t set_log[kSetLog];
inline uint64_t word_bit(const Cell& word) {
  return uint64_t{1} << ((word.context() * 0x9E3779B1u ^
                          static_cast<uint32_t>(word.word_index()) * 0x85EBCA77u) >> 26);
}

// What the first tests of a block's alternatives answered, by the unit at
// the input (a string of 1-byte units: its ASCII characters, and its end),
// kept with what the answers depend on: the rules (memory::code_epoch: a
// charset a test read is marked series_flag::compiled too, so that a change
// to it moves the epoch), the mode, and the values of the words the tests
// read. The block entries the tests looked into are checked at each use: an
// entry open from the same place at the same input makes the engine enter
// the block (where the walker raises its endless-recursion error).
namespace {
constexpr int kDispatchWords = 6;
constexpr int kDispatchGuards = 4;
constexpr int32_t kUnits = 129;  // units 0-127 and the end
}  // namespace

struct Dispatch {
  uint64_t epoch = 0;  // 0: nothing known
  uint64_t runs = 0;   // code_runs when the words were last found the same
  uint64_t sets = 0;   // word_sets then
  uint64_t word_bits = 0;  // the words' bits (word_bit)
  int32_t mode = 0;
  uint8_t words = 0;
  uint8_t guards = 0;
  uint8_t series_words = 0;  // bit i: value[i] is a charset or a block
  // Where the words' values were read (value_cell of a global word), while
  // the global values stay where they were (`globals`); null for a word of
  // another context, read again with readable_value.
  const Cell* globals = nullptr;
  const Cell* slot[kDispatchWords];
  Cell word[kDispatchWords];
  Cell value[kDispatchWords];
  Node guard_node[kDispatchGuards];
  int32_t guard_pos[kDispatchGuards];
  uint64_t full = 0;       // code_epoch when the tests read more words or entries than
                           // are kept: no answer is kept until the rules change
  uint64_t known[3];       // bit u: may[u] holds the answer for unit u
  uint64_t may[kUnits];    // bit i: alternative i may match
};


// A paren step's paren kept prepared (interpreter::PureBody) while it is a
// pure one: set-words of integer expressions, say `(n: n + 1)`. It runs
// without the evaluation's set-up while what it was prepared under holds:
// as long as no code ran and no word was set by the rules (code_runs and
// word_sets, its own stores apart) and no collection moved the cells, at
// once; after that, when its value cells are global words' that did not
// move, its paren did not change (marked series_flag::compiled) and its
// operators' words hold what they held (paren_body_holds); else it is
// prepared again. A paren prepared again and again for few runs, one whose
// preparation fails, and one whose values no longer allow it (a word holds
// no number now) go the general way from then on (a plain `paren` step).
struct PureParen {
  interpreter::PureBody body;
  uint64_t runs = 0;    // code_runs when last found to hold
  uint64_t sets = 0;    // word_sets then
  uint64_t cycles = 0;  // collector::cycles when prepared
  uint64_t epoch = 0;   // memory::code_epoch then
  const Cell* globals = nullptr;
  bool global = false;  // every value cell of its steps is a global word's
  uint32_t prepares = 0, hits = 0;
  int32_t targets = 0;  // its set-words' bits (word_bit), logged as the rules' stores are
  uint64_t bits[interpreter::PureBody::kMaxExprs];
};

void free_pure_paren(PureParen* p) {
  p->~PureParen();
  runtime::free(p);
}

namespace {

constexpr int16_t kBlockFrame = 0;  // a rule frame holds its Kind (below 0)

struct Frame {
  Cell cell;        // a block's: the rules block left; copy, set, collect: the word
  Program* prog;    // the program of the block left (a block's), or of the rule's step
  const Op* op;     // the step that entered the block (null: the top one), or the rule's step
  int32_t pos;      // where the block was entered from, or the rule's sub-rule
  int32_t index;    // the input index at entry, or at the rule's current try
  int32_t rem;      // the input's remaining length then
  int32_t a, b, c;  // a rule's first triple: bounds and iteration, start, saved mode
  int16_t kind;
  int16_t flag;     // a rule's flag; a block's: its slot in the open entries' counts
};

Frame* frames = nullptr;
uint32_t frame_cap = 0;
uint32_t frame_top = 0;

void mark_frames() {
  for (uint32_t i = 0; i < frame_top; i++) collector::mark_cell(&frames[i].cell);
}

constexpr int kTestDepth = 3;  // blocks looked into for a first test

// The most cells the walker would push for a step passed over by its first
// test (the rule entries of its test's chain and the blocks looked into, at
// each level). Near the stack's limit nothing is passed over: every push
// the walker would make is made, so `parse-stack` is raised where the
// walker raises it.
constexpr uint32_t kSkipRoom = (kTestDepth + 1) * (kMaxTestCells + 2);

// What a step's first test tells (Runner::first_test).
enum FirstTest { kMayMatch, kFails, kLookInto };

// What a Dispatch notes for a word that cannot be read (a function's word
// while it does not run): a value no readable word holds.
const Cell unreadable{static_cast<uint32_t>(TypeId::unset), 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

// What the tests read while a Dispatch is filled (Runner::record_).
struct Recording {
  Dispatch* d;
  bool ok = true;     // the answer may be kept
  bool full = false;  // more words or entries read than a Dispatch keeps
};

class Runner : public EngineState {
 public:
  explicit Runner(const EngineState& state) : EngineState(state), base_(frame_top) {}
  ~Runner() { release(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void run();

 private:
  // --- frames
  static Frame& top() { return frames[frame_top - 1]; }
  static uint32_t cells_of(const Frame& f) { return f.kind == kBlockFrame ? 2 : 3; }
  [[gnu::always_inline]] Frame& push(int16_t kind, uint32_t cells);
  [[gnu::noinline]] static void grow();
  [[gnu::always_inline]] void push_rule(Kind kind, const Op& op, int32_t a, int32_t b, int32_t c,
                                         int16_t flag = 0);
  static void pop() {
    prepared_cells -= cells_of(top());
    frame_top--;
  }
  void abandon();
  void leave_series();
  void release() {
    for (uint32_t k = base_; k < frame_top; k++) prepared_cells -= cells_of(frames[k]);
    frame_top = base_;
  }
  void check_recursion(int32_t pos);

  // --- the rules
  const Op& step(int32_t i) const { return prog_->ops[i]; }
  Cell rule_at(int32_t i) const { return *block::rs_abs_at(&reg[kRules], i); }
  bool validate();
  Program* callee(const Op& op, const Cell& block);
  int32_t choose(int32_t k);
  bool answers(Program* p, int32_t u, uint64_t* may);
  static bool words_same(const Dispatch* d);
  int32_t choose_slow(int32_t k, int32_t u);
  Dispatch* dispatch(Program* p);
  void note_word(const Cell& word, const Cell* value);
  void note_guard(Node node, int32_t pos);
  int32_t first_unit() const;
  [[gnu::always_inline]] bool value_fails(const Cell& v, int32_t u);
  FirstTest first_test(const Program* p, const Op** op, int32_t u, const Cell** block);
  bool fails_at_once(const Program* p, const Op* op, int32_t u, int depth);
  [[gnu::noinline]] bool alternatives_fail(const Program* p, const Op& op, const Cell& block,
                                           int32_t u, int depth);
  bool fails_at_once(const Op& op) {
    if (op.test == Test::none || near_limit()) return false;
    const Op* o = &op;
    while (o->test == Test::sub) o = &prog_->ops[o->sub];
    // (The block the step entered last has alternatives that cannot all be
    // tested: the step is run, as it may match. Should the word hold
    // another value now, running it is still right; the step's callee
    // follows the word when it runs.)
    if (o->callee && !o->callee->testable && o->test != Test::value) return false;
    return step_fails(o);
  }
  // fails_at_once of a step at the end of its Test::sub chain (apart, so
  // that the loop keeps its registers).
  [[gnu::noinline]] bool step_fails(const Op* o) {
    // A block of one alternative whose first test is a character or a
    // charset given in the rules (`any [#";" field]`), its program current:
    // that test, as alternatives_fail would make it.
    const Cell* b = o->test == Test::block ? &o->value
                    : o->test == Test::word ? readable_value(o->value)
                                            : nullptr;
    if (b && b->is(TypeId::block)) {
      const Program* q = o->callee;
      if (q && q->one_value && q->testable && q->node == b->node() && q->head == b->head() &&
          q->epoch == memory::code_epoch &&
          (memory::series(q->node)->flags & series_flag::compiled) &&
          !open_[entry_hash(prog_->node, o->pos, index())])
        return value_fails(*q->one_value, first_unit());
    }
    return fails_at_once(prog_, o, first_unit(), 0);
  }
  [[gnu::always_inline]] bool quick_run(const Op& sub, int32_t min, int32_t max, bool* ok,
                                        int32_t* units);
  [[gnu::noinline]] int32_t plain_match(const Program* q);
  [[gnu::noinline]] int pure_paren(const Op& op);
  [[gnu::noinline]] int copy_search(const Op& op, const Op& sub);
  bool count_word(const Op& op);
  bool by_type(const Cell& type);
  bool literal(const Cell& value) {
    Cell rule = value;
    const int32_t n = match_literal_at(&reg[kInput], end(), &rule, mode);
    if (n >= 0) set_index(index() + n);
    return n >= 0;
  }

  // Writes the frames onto the rules stack and lets the walker go on.
  void handoff(Resume at, int32_t pos);
  static Resume before(const Op& op) {
    return (op.flags & kSubRule) ? Resume::before_sub_rule : Resume::before_value;
  }

  // The stack limit as the walker checks it before a push (the rules stack
  // itself does not move while this call runs: a parse nested in a paren
  // leaves it as it found it).
  bool full() const { return rules_depth_ + prepared_cells > kStackLimit; }
  // Passing over a step might skip a push that would raise `parse-stack`.
  bool near_limit() const { return rules_depth_ + prepared_cells + kSkipRoom > kStackLimit; }

  // The input's length and end, read again after anything that may run Qel
  // code (which may change the input) and when `into` enters or leaves a
  // series: the effects below are EngineState's followed by refresh().
  void refresh() {
    code_runs++;
    input_moved();
  }
  void input_moved() {
    len_ = EngineState::length();
    end_ = EngineState::end();
  }
  int32_t length() const { return len_; }
  int32_t end() const { return end_; }
  int32_t remaining() const { return len_ - index(); }
  bool eval_paren(const Cell& paren, Cell* out) {
    const bool ok = EngineState::eval_paren(paren, out);
    refresh();
    return ok;
  }
  void set_word(const Cell& word, const Cell& value) {
    if (word.context() == context::global) {
      // A store into a global word runs no code and tells nobody: written
      // in place (as interpreter::set_word writes it) while no gap is open.
      const uint32_t i = static_cast<uint32_t>(word.word_index());
      if (i < context::global_count && !gap.node) [[likely]]
        context::global_cells[i] = value;
      else
        EngineState::set_word(word, value);
      set_log[++word_sets % kSetLog] = word_bit(word);
    } else {
      EngineState::set_word(word, value);
      refresh();
    }
  }
  // True when a word a Dispatch's tests read may have been set since they
  // were last found the same (no code ran since).
  static bool words_set(const Dispatch* d) {
    const uint64_t n = word_sets - d->sets;
    if (n > kSetLog) return true;
    uint64_t bits = 0;
    for (uint64_t k = 0; k < n; k++) bits |= set_log[(word_sets - k) % kSetLog];
    return (bits & d->word_bits) != 0;
  }
  void keep_one(Cell* value) {
    EngineState::keep_one(value);
    refresh();
  }
  void keep_value(bool splice) {
    EngineState::keep_value(splice);
    refresh();
  }
  bool close_collection(const Cell& word, int32_t how) {
    const bool ok = EngineState::close_collection(word, how);
    refresh();
    return ok;
  }
  bool value_of(const Cell& v, Cell* out) {
    const bool ok = EngineState::value_of(v, out);
    refresh();
    return ok;
  }
  int32_t insert_at(int32_t at, bool only) {
    const int32_t n = EngineState::insert_at(at, only);
    refresh();
    return n;
  }
  int32_t change_range(int32_t lo, int32_t hi, bool only) {
    const int32_t after = EngineState::change_range(lo, hi, only);
    refresh();
    return after;
  }
  void remove_range(int32_t lo, int32_t hi) {
    EngineState::remove_range(lo, hi);
    refresh();
  }
  int32_t len_ = 0;
  int32_t end_ = 0;

  uint32_t base_;       // this call's first frame
  uint32_t rules_depth_ = depth(rules_stack);
  Program* prog_ = nullptr;
  uint64_t seen_ = 0;   // memory::code_epoch when every program in use was last current
  uint16_t open_[kOpenSlots] = {};
  // The first alternative of a block that may match at an index, found by
  // block_fails; good until a step ends (`complete` drops it).
  const Program* hint_prog_ = nullptr;
  int32_t hint_start_ = 0;
  int32_t hint_index_ = 0;
  Recording* record_ = nullptr;  // while a Dispatch is filled
};

void Runner::grow() {
  frame_cap = frame_cap ? frame_cap * 2 : 64;
  frames = static_cast<Frame*>(runtime::realloc(frames, sizeof(Frame) * frame_cap));
}

inline Frame& Runner::push(int16_t kind, uint32_t cells) {
  if (full()) fire(ErrorCode::script_parse_stack);
  if (frame_top == frame_cap) grow();
  prepared_cells += cells;
  Frame& f = frames[frame_top++];
  f.kind = kind;
  f.flag = 0;
  return f;
}

inline void Runner::push_rule(Kind kind, const Op& op, int32_t a, int32_t b, int32_t c,
                              int16_t flag) {
  const int32_t i = index();
  const int32_t rem = remaining();
  Frame& f = push(static_cast<int16_t>(kind), 3);
  set_none(&f.cell);
  f.prog = prog_;
  f.op = &op;
  f.pos = prog_->ops[op.sub].pos;
  f.index = i;
  f.rem = rem;
  f.a = a;
  f.b = b;
  f.c = c;
  f.flag = flag;
}

// Drops the top frame without finishing its rule (`break`, `reject`).
void Runner::abandon() {
  const Frame f = top();
  if (f.kind == kBlockFrame) {
    open_[f.flag]--;
    reg[kRules] = f.cell;
    prog_ = f.prog;
  } else if (f.kind == static_cast<int16_t>(Kind::case_)) {
    mode = f.a;
  } else if (f.kind == static_cast<int16_t>(Kind::collect)) {
    cut(collect_stack, depth(collect_stack) - 2);
  } else if (f.kind == static_cast<int16_t>(Kind::into)) {
    leave_series();
  }
  pop();
}

// Back to the series `into` entered from; the prepared tests' input moved.
void Runner::leave_series() {
  pop_series();
  input_moved();
}

// Entering a block from the same place of the same rules at the same input
// position as an entry still open can only recurse for ever. The search
// stops at an `into` frame: below it the input was another series.
void Runner::check_recursion(int32_t pos) {
  const Node parent = reg[kRules].node();
  const int32_t i = index(), len = remaining();
  for (uint32_t k = frame_top; k > base_; k--) {
    const Frame& f = frames[k - 1];
    if (f.kind == static_cast<int16_t>(Kind::into)) return;
    if (f.kind == kBlockFrame && f.cell.node() == parent && f.pos == pos && f.index == i &&
        f.rem == len) {
      Cell rule = rule_at(pos);
      fire(ErrorCode::script_parse_infinite, &rule);
    }
  }
}

bool Runner::validate() {
  if (!program_current(prog_)) return false;
  for (uint32_t k = base_ + 1; k < frame_top; k++)
    if (frames[k].kind == kBlockFrame && !program_current(frames[k].prog)) return false;
  seen_ = memory::code_epoch;
  return true;
}

Program* Runner::callee(const Op& op, const Cell& block) {
  Program* p = op.callee;
  if (p && p->node == block.node() && p->head == block.head()) {
    if (p->epoch == memory::code_epoch &&
        (memory::series(p->node)->flags & series_flag::compiled)) [[likely]]
      return p;
    if (program_current(p)) return p;
  }
  p = program_for(block);
  const_cast<Op&>(op).callee = p;
  return p;
}

// --- first tests ------------------------------------------------------------------

// The unit the first tests read: the character at the input's index when
// the input is a string of 1-byte units, kAtEnd there at its end, or
// kGeneral (the tests then use the general matching routine).
constexpr int32_t kAtEnd = -1;
constexpr int32_t kGeneral = -2;
inline int32_t Runner::first_unit() const {
  const Cell& in = reg[kInput];
  if (!is_any_string(in.type())) return kGeneral;
  const SeriesBuffer* b = memory::series(in.node());
  if (b->unit() != 1) return kGeneral;
  const int32_t i = in.head();
  if (i >= end()) return kAtEnd;
  return (b->data() + b->offset)[i];
}

// True when a character or a charset fails at the input's unit u (ASCII
// folded without /case).
[[gnu::always_inline]] inline bool Runner::value_fails(const Cell& v, int32_t u) {
  if (u >= 0) {
    const uint32_t c = static_cast<uint32_t>(u);
    if (v.is(TypeId::bitset)) {
      SeriesBuffer* bits = memory::series(v.node());
      if (record_) [[unlikely]]
        bits->flags |= series_flag::compiled;
      return !charset_has(bits, c);
    }
    const uint32_t w = v.data3;
    if (c == w) return false;
    if (mode != kModeSensitive && c < 128 && w < 128) {
      const uint32_t fc = (c >= 'a' && c <= 'z') ? c - 32 : c;
      const uint32_t fw = (w >= 'a' && w <= 'z') ? w - 32 : w;
      return fc != fw;
    }
  } else if (u == kAtEnd) {
    return true;
  }
  Cell rule = v;
  return match_literal_at(&reg[kInput], end(), &rule, mode) < 0;
}

// The first test of a step at the input (unit u): kFails when it fails at
// once with nothing else done (a character or a charset, given or held by a
// word, that fails), kMayMatch when it may match or cannot be known without
// running the step, kLookInto when it is a block's (given, or held by a
// word), which fails at once when all its alternatives do (`*op` is then the
// step entering it, `*block` the block). A rule that fails when its
// sub-rule does is tested by its sub-rule.
[[gnu::always_inline]] inline FirstTest Runner::first_test(const Program* p, const Op** op,
                                                          int32_t u, const Cell** block) {
  const Op* o = *op;
  while (o->test == Test::sub) o = &p->ops[o->sub];
  *op = o;
  switch (o->test) {
    case Test::value:
      return value_fails(o->value, u) ? kFails : kMayMatch;
    case Test::word: {
      const Cell* v = readable_value(o->value);
      if (record_) [[unlikely]]
        note_word(o->value, v);
      if (!v || v->is(TypeId::unset)) return kMayMatch;
      const TypeId t = v->type();
      if (t == TypeId::char_ || t == TypeId::bitset) return value_fails(*v, u) ? kFails : kMayMatch;
      if (t != TypeId::block) return kMayMatch;
      *block = v;
      break;
    }
    case Test::block:
      *block = &o->value;
      break;
    default:
      return kMayMatch;
  }
  // The program the step entered last tells at once when the block's
  // alternatives cannot all be tested (a stale one only answers kMayMatch,
  // which is always safe: the step is run).
  const Program* q = o->callee;
  if (q && q->node == (*block)->node() && q->head == (*block)->head() && !q->testable)
    return kMayMatch;
  return kLookInto;
}

// True when the step fails at its first test at the input (unit u) with
// nothing else done. `p` is the program holding the step. (An answer of
// false is always safe: the step is run.)
inline bool Runner::fails_at_once(const Program* p, const Op* op, int32_t u, int depth) {
  const Cell* block = nullptr;
  switch (first_test(p, &op, u, &block)) {
    case kMayMatch: return false;
    case kFails: return true;
    case kLookInto: return depth < kTestDepth && alternatives_fail(p, *op, *block, u, depth + 1);
  }
  return false;
}

// True when the block has one alternative, whose first test is a
// character or a charset given in the rules (`any [#" " item]`): testing it
// costs less than looking its answer up.
inline bool one_value_test(const Program* q) { return q->one_value != nullptr; }

bool Runner::alternatives_fail(const Program* p, const Op& op, const Cell& block, int32_t u,
                               int depth) {
  Program* q = callee(op, block);
  if (!q || !q->testable) return false;
  if (record_) [[unlikely]]
    note_guard(p->node, op.pos);
  // (Entering it from there at this input would raise the endless-recursion
  // error: it is entered.)
  if (open_[entry_hash(p->node, op.pos, index())]) {
    if (record_) record_->ok = false;
    return false;
  }
  uint64_t may;
  if (!record_ && depth == 1 && !one_value_test(q) && answers(q, u, &may)) {
    // (The answers kept: a repetition asks at each iteration. Where the
    // tests read words, a paren run since makes them be read again, which
    // costs a few loads each: far less than the tests, whose blocks are
    // looked into.)
    if (!may) return true;
    hint_prog_ = q;
    hint_start_ = q->alt_ops[std::countr_zero(may)];
    hint_index_ = index();
    return false;
  }
  for (int32_t s = q->start; s != kNone; s = q->ops[s].alt) {
    if (!fails_at_once(q, &q->ops[s], u, depth)) {
      // The block is most often entered next, with nothing done in between:
      // its alternatives before this one need no test again.
      hint_prog_ = q;
      hint_start_ = s;
      hint_index_ = index();
      return false;
    }
  }
  return true;
}

// The first step of the first alternative from number k on that may match
// (kNone: none may).
inline int32_t Runner::choose(int32_t k) {
  Program* p = prog_;
  if (k >= p->alts) return kNone;
  // (The last alternative is run: when it fails at once the block fails,
  // as it would have without it.)
  if (k == p->alts - 1 || step(p->alt_ops[k]).test == Test::none || near_limit())
    return p->alt_ops[k];
  const int32_t u = first_unit();
  uint64_t may;
  if (!answers(p, u, &may)) return choose_slow(k, u);
  may >>= k;
  return may ? p->alt_ops[k + std::countr_zero(may)] : kNone;
}

// What the first tests of p's alternatives answer at unit u (bit i of *may:
// alternative i may match), from p's Dispatch; false when it cannot tell
// (the tests are then run).
bool Runner::answers(Program* p, int32_t u, uint64_t* may) {
  if (u == kGeneral || p->alts > 64) return false;
  Dispatch* d = p->dispatch;
  if (d && d->full == memory::code_epoch) return false;
  if (!d || d->epoch != memory::code_epoch || d->mode != mode) {
    d = dispatch(p);
  } else if (d->runs != code_runs || (d->sets != word_sets && words_set(d))) {
    if (!words_same(d)) {
      d = dispatch(p);
    } else {
      d->runs = code_runs;
      d->sets = word_sets;
    }
  } else {
    d->sets = word_sets;
  }
  for (int g = 0; g < d->guards; g++)
    if (open_[entry_hash(d->guard_node[g], d->guard_pos[g], index())]) return false;
  const int32_t c = u < 0 ? kUnits - 1 : u;
  if (c >= kUnits) return false;
  if (!(d->known[c >> 6] >> (c & 63) & 1)) {
    // The answers for this unit: every alternative's first test, with what
    // it read noted.
    Recording r{d};
    record_ = &r;
    uint64_t m = 0;
    for (int32_t i = 0; i < p->alts; i++)
      if (!fails_at_once(p, &p->ops[p->alt_ops[i]], u, 0)) m |= uint64_t{1} << i;
    record_ = nullptr;
    hint_prog_ = nullptr;
    if (!r.ok) {
      d->epoch = 0;
      if (r.full) d->full = memory::code_epoch;
      return false;
    }
    d->epoch = memory::code_epoch;  // (tests may have made programs)
    d->may[c] = m;
    d->known[c >> 6] |= uint64_t{1} << (c & 63);
  }
  *may = d->may[c];
  return true;
}

// True when every word a Dispatch's tests read holds what it held then (a
// charset or a block still marked compiled: a node freed and made again
// is not).
bool Runner::words_same(const Dispatch* d) {
  const bool in_place = d->globals == context::global_cells;
  for (int i = 0; i < d->words; i++) {
    const Cell* v = in_place ? d->slot[i] : nullptr;
    if (!v) {
      v = readable_value(d->word[i]);
      if (!v) v = &unreadable;
    }
    uint64_t a[2], b[2];
    std::memcpy(a, v, sizeof(Cell));
    std::memcpy(b, &d->value[i], sizeof(Cell));
    if (((a[0] ^ b[0]) | (a[1] ^ b[1])) != 0) return false;
    if ((d->series_words >> i & 1) &&
        !(memory::series(v->node())->flags & series_flag::compiled))
      return false;
  }
  return true;
}

// choose by running the first tests.
int32_t Runner::choose_slow(int32_t k, int32_t u) {
  const Program* p = prog_;
  for (; k < p->alts; k++)
    if (!fails_at_once(p, &step(p->alt_ops[k]), u, 0)) return p->alt_ops[k];
  return kNone;
}

// The program's Dispatch, emptied and made current (null when it cannot be
// kept).
Dispatch* Runner::dispatch(Program* p) {
  Dispatch* d = p->dispatch;
  if (!d) {
    d = static_cast<Dispatch*>(runtime::alloc(sizeof(Dispatch)));
    new (d) Dispatch;
    p->dispatch = d;
  }
  d->epoch = memory::code_epoch;
  d->runs = code_runs;
  d->sets = word_sets;
  d->word_bits = 0;
  d->mode = mode;
  d->words = 0;
  d->series_words = 0;
  d->globals = context::global_cells;
  d->guards = 0;
  d->known[0] = d->known[1] = d->known[2] = 0;
  return d;
}

void Runner::note_word(const Cell& word, const Cell* value) {
  Dispatch* d = record_->d;
  for (int i = 0; i < d->words; i++)
    if (std::memcmp(&d->word[i], &word, sizeof(Cell)) == 0) return;
  // (A word bound to no context reads as unset whatever happens; one that
  // cannot be read now is noted as `unreadable`.)
  if (!word.context() || word.word_index() < 0) return;
  if (d->words == kDispatchWords) {
    record_->ok = false;
    record_->full = true;
    return;
  }
  d->word[d->words] = word;
  d->word_bits |= word_bit(word);
  d->value[d->words] = value ? *value : unreadable;
  // (A global word's value cell stays while the global values do not move,
  // and holds the word's value while the word is below their count.)
  d->slot[d->words] = value && word.context() == context::global ? value : nullptr;
  if (value && (value->is(TypeId::bitset) || value->is(TypeId::block)))
    d->series_words |= uint8_t(1u << d->words);
  d->words++;
}

void Runner::note_guard(Node node, int32_t pos) {
  Dispatch* d = record_->d;
  for (int g = 0; g < d->guards; g++)
    if (d->guard_node[g] == node && d->guard_pos[g] == pos) return;
  if (d->guards == kDispatchGuards) {
    record_->ok = false;
    record_->full = true;
    return;
  }
  d->guard_node[d->guards] = node;
  d->guard_pos[d->guards] = pos;
  d->guards++;
}

// --- fast forms -----------------------------------------------------------------

// The walker's fast form of a repetition: a rule match_run counts (see
// Walker::quick_run). True when it applies, with the outcome in *ok and the
// units the repetition takes in *units.
inline bool Runner::quick_run(const Op& sub, int32_t min, int32_t max, bool* ok, int32_t* units) {
  Cell v;
  switch (sub.code) {
    case Code::skip: {
      const int32_t room = std::max(end() - index(), 0);
      *units = max < 0 ? room : std::min(max, room);
      *ok = *units >= min;
      return true;
    }
    case Code::word: {
      const Cell* w = bound_value(sub.value);
      if (!w || w->is(TypeId::word)) return false;
      v = *w;
      break;
    }
    case Code::literal:
      if (sub.last != sub.pos) return false;  // (`quote`: the walker reads the keyword)
      v = sub.value;
      break;
    case Code::type:
      v = sub.value;
      break;
    default:
      return false;
  }
  const int32_t c = match_run_at(&reg[kInput], end(), &v, false, max, mode, units);
  if (c < 0) return false;
  *ok = c >= min;
  return true;
}

// Matches the one alternative of a plain block (Program::plain) at the
// input as the block's entry would, with no entry pushed: 1 when it
// matched (the index after it), 0 when it failed, -1 when a step needs
// the general path (a word holding no character or charset, a repetition
// or a search with no fast form): the index is then back at the start.
// (Nothing here runs code or raises an error, and the entries the walker
// would push fit below the stack's limit: the caller is not near it.)
int32_t Runner::plain_match(const Program* q) {
  const int32_t start = index();
  for (int32_t k = q->start; k != kNone; k = q->ops[k].next) {
    const Op& s = q->ops[k];
    bool ok = false;
    switch (s.code) {
      case Code::skip:
        ok = index() < end();
        if (ok) set_index(index() + 1);
        break;
      case Code::literal:
        ok = literal(s.value);
        break;
      case Code::word: {
        const Cell* v = readable_value(s.value);
        if (!v || !(v->is(TypeId::char_) || v->is(TypeId::bitset))) {
          set_index(start);
          return -1;
        }
        ok = literal(*v);
        break;
      }
      case Code::repeat: {
        int32_t units = 0;
        if (!quick_run(q->ops[s.sub], s.min, s.max, &ok, &units)) {
          set_index(start);
          return -1;
        }
        if (ok) set_index(index() + units);
        break;
      }
      case Code::to:
      case Code::thru: {
        Cell v = q->ops[s.sub].value;
        int32_t len = 0;
        const int32_t found = find_value(&reg[kInput], end(), &v, mode, &len);
        if (found == -2) {
          set_index(start);
          return -1;
        }
        ok = found >= 0;
        if (ok) set_index(s.code == Code::to ? found : found + len);
        break;
      }
      default:
        set_index(start);
        return -1;
    }
    if (!ok) return 0;
  }
  return 1;
}

// `copy` or `set` (the step `op`) of `to` or `thru` (`sub`) whose value is
// searched at once as the `to` or `thru` step searches it: the word set as
// the copy's end would set it, with no entry pushed (the caller found room
// for it). 1 when it matched, 0 when it failed (the input as it was), 2
// when an exit is pending, -1 when the search needs the general path
// (nothing done).
int Runner::copy_search(const Op& op, const Op& sub) {
  Cell v = rule_at(step(sub.sub).pos);
  const int32_t start = index();
  int32_t at;
  if (v.is(TypeId::word)) {
    const Kw k = rule_keyword(v);
    Cell val;
    if (k == Kw::end) {
      at = end();
      goto matched;
    }
    if (k != Kw::none_ || !peek(v, &val) || val.is(TypeId::word)) return -1;
    v = val;
  }
  {
    int32_t len = 0;
    const int32_t found = find_value(&reg[kInput], end(), &v, mode, &len);
    if (found == -2) return -1;
    if (found < 0) {
      clamp_input();
      return 0;
    }
    at = sub.code == Code::to ? found : found + len;
  }
matched:
  set_index(at);
  if (op.code == Code::copy) {
    copy_part(&reg[kTemp], &reg[kInput], start, at);
  } else {
    if (at <= start) return 1;
    unit_value(&reg[kTemp], &reg[kInput], start);
  }
  set_word(op.value, reg[kTemp]);
  return exits::pending ? 2 : 1;
}

// A paren step's paren run in its prepared form (PureParen): 1 when it ran
// (its value in kTemp), 0 when the general evaluation is to run it, 2 when
// an exit is pending (the paren's rest was evaluated the general way).
int Runner::pure_paren(const Op& op) {
  if (gap.node || runtime::interrupt_pending) return 0;
  PureParen* pp = op.pure;
  if (!pp) {
    // (Most parens are at a glance no pure body: no room is taken for them.)
    if (!interpreter::may_be_pure_body(op.value)) {
      const_cast<Op&>(op).code = Code::paren;
      return 0;
    }
    pp = static_cast<PureParen*>(runtime::alloc(sizeof(PureParen)));
    new (pp) PureParen;
    const_cast<Op&>(op).pure = pp;
  }
  if (pp->runs != code_runs || pp->sets != word_sets || pp->cycles != collector::cycles) {
    if (!pp->prepares || !pp->global || pp->globals != context::global_cells ||
        pp->cycles != collector::cycles || pp->epoch != memory::code_epoch ||
        !interpreter::paren_body_holds(pp->body)) {
      bool global = false;
      if ((pp->prepares >= 8 && pp->hits < 4 * pp->prepares) ||
          !interpreter::prepare_paren_body(op.value, &pp->body, &global)) {
        const_cast<Op&>(op).code = Code::paren;
        return 0;
      }
      pp->prepares++;
      SeriesBuffer* b = memory::series(op.value.node());
      if (!(b->flags & series_flag::compiled)) {
        b->flags |= series_flag::compiled;
        memory::code_epoch++;
      }
      pp->global = global;
      pp->globals = context::global_cells;
      pp->cycles = collector::cycles;
      pp->epoch = memory::code_epoch;
      pp->targets = 0;
      for (int32_t i = 0; i < pp->body.expr_count; i++)
        if (pp->body.exprs[i].set_at) pp->bits[pp->targets++] = word_bit(*pp->body.exprs[i].set_at);
    }
    pp->runs = code_runs;
  }
  const int32_t pc = interpreter::run_paren_body(pp->body, &reg[kTemp]);
  if (pc >= 0) [[unlikely]] {
    // Its values no longer allow it: the general way from there on, and
    // from now on.
    const_cast<Op&>(op).code = Code::paren;
    if (pc <= pp->body.exprs[0].pc) return 0;
    Cell rest = op.value;
    rest.set_head(pc);
    return eval_paren(rest, &reg[kTemp]) ? 1 : 2;
  }
  pp->hits++;
  // (Its stores are the rules' own as far as the first tests' answers
  // go; they write no operator's word.)
  for (int32_t i = 0; i < pp->targets; i++) set_log[++word_sets % kSetLog] = pp->bits[i];
  pp->sets = word_sets;
  return 1;
}

// A count followed by a word that holds a second count now: the rule's
// extent is not the one the program assumed.
bool Runner::count_word(const Op& op) {
  Cell v;
  return (op.flags & kCountWord) && peek(rule_at(op.word_pos), &v) && v.is(TypeId::integer);
}

bool Runner::by_type(const Cell& value) {
  Cell type = value;
  switch (input_kind(&reg[kInput])) {
    case InputKind::string:
      fire(ErrorCode::script_parse_unsupported);
    case InputKind::block: {
      const bool ok =
          index() < end() && type_matches(block::rs_abs_at(&reg[kInput], index())->type(), &type);
      if (ok) set_index(index() + 1);
      return ok;
    }
    case InputKind::binary: {
      int32_t n = 0;
      const bool ok = scan_type(&reg[kInput], end(), &type, &n);
      if (ok) set_index(index() + n);
      return ok;
    }
  }
  return false;
}

// --- hand-over ------------------------------------------------------------------

void Runner::handoff(Resume at, int32_t pos) {
  for (uint32_t k = base_; k < frame_top; k++) {
    const Frame f = frames[k];
    Cell place;
    triple::make_at(&place, f.pos, f.index, f.rem);
    if (f.kind == kBlockFrame) {
      push_on(rules_stack, place, f.cell);
      continue;
    }
    Cell first = f.cell;
    const Kind kind = static_cast<Kind>(f.kind);
    if (kind != Kind::copy && kind != Kind::set && kind != Kind::collect)
      triple::make_at(&first, f.a, f.b, f.c);
    Cell code;
    pair::make_at(&code, f.kind, f.flag);
    push_on(rules_stack, first, place, code);
  }
  release();
  walk_from(*this, at, pos);
}

// --- the loop -------------------------------------------------------------------

void Runner::run() {
  // The top-level block, as the walker enters it.
  refresh();
  check_stacks();
  reg[kRules].set_head(std::clamp(reg[kRules].head(), 0, block::total_cells(&reg[kRules])));
  {
    const int32_t i = index();
    const int32_t rem = remaining();
    Frame& f = push(kBlockFrame, 2);
    f.cell = reg[kRules];
    f.prog = nullptr;
    f.op = nullptr;
    f.pos = -1;
    f.index = i;
    f.rem = rem;
    f.flag = static_cast<int16_t>(entry_hash(reg[kRules].node(), -1, i));
    open_[f.flag]++;
  }
  match = true;
  prog_ = program_for(reg[kRules]);
  if (!prog_) return handoff(Resume::before_value, reg[kRules].head());
  seen_ = memory::code_epoch;

  const Op* op;
  int32_t s;

enter:
  // The current block was entered: its first alternative that may match.
  if (prog_->start == kNone) goto block_end;
  if (hint_prog_ == prog_ && hint_index_ == index()) {
    s = hint_start_;
    hint_prog_ = nullptr;
  } else {
    s = choose(0);
  }
  if (s == kNone) {
    match = false;
    goto block_end;
  }
  op = &step(s);

dispatch:
  switch (op->code) {
    case Code::skip: {
      const bool ok = index() < end();
      if (ok) set_index(index() + 1);
      match = ok;
      goto complete;
    }
    case Code::end:
      match = index() >= end();
      goto complete;
    case Code::none:
      match = true;
      goto complete;
    case Code::fail:
      match = false;
      goto complete;
    case Code::literal:
      match = literal(op->value);
      goto complete;
    case Code::type:
      match = by_type(op->value);
      goto complete;

    case Code::word: {
      const Cell v = *value_cell(op->value);
      switch (v.type()) {
        case TypeId::char_:
        case TypeId::bitset:
        case TypeId::word:  // (a word held by a word is matched as a value)
          match = literal(v);
          goto complete;
        case TypeId::block:
          reg[kValue] = v;
          goto enter_block;
        case TypeId::unset: {
          Cell w = op->value;
          fire(ErrorCode::script_no_value, &w);
        }
        case TypeId::integer:
          // A count: the rule takes what follows the word.
          return handoff(before(*op), op->pos);
        case TypeId::paren:
          if (!eval_paren(v, &reg[kTemp])) return;
          goto complete;
        case TypeId::set_word:
          set_word(v, reg[kInput]);
          if (exits::pending) return;
          goto complete;
        case TypeId::get_word:
          reg[kValue] = v;
          goto get_word;
        case TypeId::datatype:
        case TypeId::typeset:
          match = by_type(v);
          goto complete;
        case TypeId::path:
        case TypeId::set_path:
        case TypeId::get_path: {
          Cell rule = v;
          fire(ErrorCode::script_parse_rule, &rule);
        }
        default:
          match = literal(v);
          goto complete;
      }
    }
    case Code::block:
      reg[kValue] = op->value;
      goto enter_block;
    case Code::pure_paren: {
      const int r = pure_paren(*op);
      if (r == 1) goto complete;
      if (r == 2) return;
      [[fallthrough]];
    }
    case Code::paren:
      if (!eval_paren(op->value, &reg[kTemp])) return;
      goto complete;
    case Code::set_word:
      set_word(op->value, reg[kInput]);
      if (exits::pending) return;
      goto complete;
    case Code::get_word:
      reg[kValue] = op->value;
      goto get_word;

    case Code::repeat: {
      if (count_word(*op)) return handoff(before(*op), op->pos);
      const Op& sub = step(op->sub);
      bool ok = false;
      int32_t units = 0;
      if (quick_run(sub, op->min, op->max, &ok, &units)) {
        set_index(index() + units);
        match = ok;
        goto complete;
      }
      if (fails_at_once(sub)) {
        // No iteration: the first would fail at once.
        match = op->min <= 0;
        goto complete;
      }
      push_rule((op->flags & kWhile) ? Kind::while_ : Kind::repeat, *op, op->min, op->max, 1);
      op = &sub;
      goto dispatch;
    }
    case Code::zero: {
      if (count_word(*op)) return handoff(before(*op), op->pos);
      // The rule after a count of 0 is skipped; its extent is read as the
      // walker reads it.
      const int32_t last = skip_rule(*this, reg[kRules], step(op->sub).pos);
      match = true;
      if (last != op->last) return handoff(Resume::after_rule, last);
      goto complete;
    }
    case Code::to:
    case Code::thru: {
      const Op& sub = step(op->sub);
      Cell v = rule_at(sub.pos);
      if (v.is(TypeId::word)) {
        const Kw k = rule_keyword(v);
        if (k == Kw::end) {
          set_index(end());
          match = true;
          goto complete;
        }
        Cell val;
        if (k == Kw::none_ && peek(v, &val) && !val.is(TypeId::word)) v = val;
      }
      if (!v.is(TypeId::word)) {
        int32_t len = 0;
        const int32_t found = find_value(&reg[kInput], end(), &v, mode, &len);
        if (found != -2) {
          if (found >= 0) set_index(op->code == Code::to ? found : found + len);
          match = found >= 0;
          goto complete;
        }
      }
      push_rule(op->code == Code::to ? Kind::to : Kind::thru, *op, index(), 0, 0);
      op = &sub;
      goto dispatch;
    }
    case Code::copy:
    case Code::set: {
      const Op& sub = step(op->sub);
      // A repetition whose run can be counted, or a rule matched once whose
      // match can (when the copy's entry would not reach the stack's
      // limit): the run is taken at once, and the word set as the rule's
      // end would set it.
      const bool run = sub.code == Code::repeat && (sub.flags & kQuick);
      if (run || !full()) {
        bool ok = false;
        int32_t units = 0;
        if (run ? quick_run(step(sub.sub), sub.min, sub.max, &ok, &units)
                : quick_run(sub, 1, 1, &ok, &units)) {
          const int32_t start = index();
          if (ok) {
            set_index(start + units);
            if (op->code == Code::copy || units > 0) {
              if (op->code == Code::copy)
                copy_part(&reg[kTemp], &reg[kInput], start, start + units);
              else
                unit_value(&reg[kTemp], &reg[kInput], start);
              set_word(op->value, reg[kTemp]);
              if (exits::pending) return;
            }
          }
          match = ok;
          goto complete;
        }
      }
      if ((sub.code == Code::to || sub.code == Code::thru) && !full()) {
        const int r = copy_search(*op, sub);
        if (r == 2) return;
        if (r >= 0) {
          match = r != 0;
          goto complete;
        }
      }
      if (sub.code == Code::block && !near_limit()) {
        // A block of plain tests: matched without entering it (see
        // plain_match), the word set as the rule's end would set it.
        Program* q = callee(sub, sub.value);
        const int32_t start = index();
        int32_t r;
        if (q && q->plain && (r = plain_match(q)) >= 0) {
          if (r) {
            if (op->code == Code::copy || index() > start) {
              if (op->code == Code::copy)
                copy_part(&reg[kTemp], &reg[kInput], start, index());
              else
                unit_value(&reg[kTemp], &reg[kInput], start);
              set_word(op->value, reg[kTemp]);
              if (exits::pending) return;
            }
          } else {
            set_index(start);
            clamp_input();
          }
          match = r != 0;
          goto complete;
        }
      }
      push_rule(op->code == Code::copy ? Kind::copy : Kind::set, *op, 0, 0, 0);
      top().cell = op->value;
      op = &sub;
      goto dispatch;
    }
    case Code::not_:
    case Code::ahead:
      push_rule(op->code == Code::not_ ? Kind::not_ : Kind::ahead, *op, 0, 0, 0);
      op = &step(op->sub);
      goto dispatch;
    case Code::case_: {
      reg[kTemp] = word_value(op->value);
      const int32_t next = is_falsy(&reg[kTemp]) ? kModeInsensitive : kModeSensitive;
      if (op->flags & kNoRule) fire(ErrorCode::script_parse_end, keyword_word(Kw::case_));
      push_rule(Kind::case_, *op, mode, 0, 0);
      mode = next;
      op = &step(op->sub);
      goto dispatch;
    }
    case Code::collect:
      open_collection(op->how, op->value);
      push_rule(Kind::collect, *op, 0, 0, 0, op->how);
      top().cell = op->value;
      op = &step(op->sub);
      goto dispatch;
    case Code::keep:
      if (depth(collect_stack) <= collect_base) fire(ErrorCode::script_parse_keep);
      push_rule(Kind::keep, *op, 0, 0, 0, (op->flags & kPick) ? 1 : 0);
      op = &step(op->sub);
      goto dispatch;
    case Code::keep_paren:
      if (depth(collect_stack) <= collect_base) fire(ErrorCode::script_parse_keep);
      if (!eval_paren(op->value, &reg[kKeep])) return;
      keep_value((op->flags & kPick) && is_any_block(reg[kKeep].type()));
      match = true;
      goto complete;
    case Code::if_:
      if (!eval_paren(op->value, &reg[kTemp])) return;
      match = !is_falsy(&reg[kTemp]);
      goto complete;

    case Code::into: {
      if (input_kind(&reg[kInput]) != InputKind::block) {
        Cell input = reg[kInput];
        fire(ErrorCode::script_parse_block, &input);
      }
      bool ok = index() < end();
      Cell inner;
      if (ok) {
        inner = *block::rs_abs_at(&reg[kInput], index());
        const TypeId t = inner.type();
        ok = is_any_block(t) || is_any_string(t) || t == TypeId::binary;
      }
      if (!ok) {
        // The rule is skipped; its extent is read as the walker reads it.
        const int32_t last = skip_rule(*this, reg[kRules], step(op->sub).pos);
        match = false;
        if (last != op->last) return handoff(Resume::after_rule, last);
        goto complete;
      }
      check_stacks();
      push_on(series_stack, reg[kInput]);
      push_rule(Kind::into, *op, 0, 0, 0);
      reg[kInput] = inner;
      clamp_input();
      input_moved();
      op = &step(op->sub);
      goto dispatch;
    }
    case Code::remove: {
      const Op& sub = step(op->sub);
      Cell p;
      if (sub.code == Code::word && position_word(sub.value, &p)) {
        const int32_t from = std::clamp(p.head(), 0, length());
        const int32_t lo = std::min(from, index()), hi = std::max(from, index());
        remove_range(lo, hi);
        set_index(lo);
        clamp_input();
        match = true;
        goto complete;
      }
      push_rule(Kind::remove, *op, 0, 0, 0);
      op = &sub;
      goto dispatch;
    }
    case Code::insert: {
      Cell p;
      if ((op->flags & kPosWord) && position_word(op->value, &p))
        return handoff(before(*op), op->pos);
      if (!value_of(op->value, &reg[kTemp])) return;
      const int32_t where = index();
      set_index(where + insert_at(where, op->flags & kOnly));
      clamp_input();
      match = true;
      goto complete;
    }
    case Code::change: {
      const Op& sub = step(op->sub);
      Cell p;
      if ((op->flags & kPosWord) && position_word(sub.value, &p)) {
        const int32_t from = std::clamp(p.head(), 0, length());
        const int32_t lo = std::min(from, index()), hi = std::max(from, index());
        if (op->flags & kNoRule) fire(ErrorCode::script_parse_rule, keyword_word(Kw::change));
        if (!value_of(rule_at(op->last), &reg[kTemp])) return;
        set_index(change_range(lo, hi, op->flags & kOnly));
        match = true;
        goto complete;
      }
      push_rule((op->flags & kOnly) ? Kind::change_only : Kind::change, *op, 0, 0, 0);
      op = &sub;
      goto dispatch;
    }

    case Code::break_:
    case Code::reject: {
      const bool reject = op->code == Code::reject;
      // The nearest loop, below the top-level block.
      uint32_t loop = 0;
      for (uint32_t k = frame_top - 1; k > base_; k--) {
        const int16_t kind = frames[k].kind;
        if (kind == static_cast<int16_t>(Kind::repeat) || kind == static_cast<int16_t>(Kind::while_)) {
          loop = k;
          break;
        }
      }
      if (loop) {
        while (frame_top - 1 > loop) abandon();
        const Frame f = top();
        if (reject) {
          set_index(f.index);
          clamp_input();
        }
        match = !reject;
        pop();
        op = f.op;
        goto complete;
      }
      while (top().kind != kBlockFrame) abandon();
      if (reject) {
        set_index(top().index);
        clamp_input();
      }
      match = !reject;
      goto block_end;
    }
    case Code::succeed:
      match = true;
      goto block_end;
    case Code::error:
      fire(op->error, &op->value);
    case Code::walk:
      return handoff(before(*op), op->pos);
  }
  return;

get_word: {
  Cell w = reg[kValue];
  Cell p = word_value(w);
  if (!same_series(p, reg[kInput])) fire(ErrorCode::script_parse_invalid_ref, &w);
  set_index(p.head());
  clamp_input();
  goto complete;
}

enter_block: {
  // The block in kValue, entered from the step `op` as the walker's
  // push_block enters it.
  if (full()) fire(ErrorCode::script_parse_stack);
  const int32_t i = index();
  const uint32_t h = entry_hash(reg[kRules].node(), op->pos, i);
  if (open_[h]) check_recursion(op->pos);
  const int32_t rem = length() - i;
  Frame& f = push(kBlockFrame, 2);
  f.cell = reg[kRules];
  f.prog = prog_;
  f.op = op;
  f.pos = op->pos;
  f.index = i;
  f.rem = rem;
  f.flag = static_cast<int16_t>(h);
  open_[h]++;
  reg[kRules] = reg[kValue];
  match = true;
  // (The program's head is the block's, clamped to its tail.)
  Program* p = callee(*op, reg[kRules]);
  if (!p) {
    reg[kRules].set_head(std::clamp(reg[kRules].head(), 0, block::total_cells(&reg[kRules])));
    return handoff(Resume::before_value, reg[kRules].head());
  }
  reg[kRules].set_head(p->head);
  prog_ = p;
  collector::safe_point();
  goto enter;
}

complete:
  // The step `op` ended with `match`.
  hint_prog_ = nullptr;
  if (memory::code_epoch != seen_ && !validate()) return handoff(Resume::after_rule, op->last);
  if (top().kind != kBlockFrame) goto finish_rule;
  if (match) {
    if (op->next == kNone) goto block_end;
    op = &step(op->next);
    collector::safe_point();
    goto dispatch;
  }
  // The next alternative, from the block's start.
  set_index(top().index);
  clamp_input();
  s = op->alt == kNone ? kNone : choose(op->alt_no + 1);
  if (s == kNone) goto block_end;
  op = &step(s);
  match = true;
  goto dispatch;

block_end: {
  // The current block ended with `match`.
  if (frame_top - 1 == base_) {
    finish_result(&reg[kResult]);
    return;
  }
  // (The frame's cells stay where they are until the next push.)
  const Frame& f = top();
  open_[f.flag]--;
  pop();
  reg[kRules] = f.cell;
  prog_ = f.prog;
  op = f.op;
  goto complete;
}

finish_rule: {
  // The sub-rule of the rule on top ended: the rule's own ending.
  // (What code run here may move is read before: the frame itself, when a
  // parse in a paren grows the frames.)
  Frame& f = top();
  const Op& rule = *f.op;
  const int32_t start = f.index;
  const Kind kind = static_cast<Kind>(f.kind);
  auto restore = [&] {
    set_index(start);
    clamp_input();
  };
  switch (kind) {
    case Kind::repeat:
    case Kind::while_: {
      const int32_t iteration = f.c;
      if (match) {
        if ((kind == Kind::while_ || index() != start || remaining() < f.rem) &&
            (f.b < 0 || iteration < f.b)) {
          const Op& sub = step(rule.sub);
          if (iteration == INT32_MAX || !fails_at_once(sub)) {
            // A `while` that never moves may run for ever: the count stops
            // short of overflowing.
            f.c = iteration < INT32_MAX ? iteration + 1 : iteration;
            f.index = index();
            f.rem = remaining();
            // (A Ctrl-C halts here as at any loop's back-edge.)
            if (runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
            op = &sub;
            goto dispatch;
          }
          // (The next iteration would fail at once: the input stays, as its
          // failure would leave it.)
        }
        match = iteration >= f.a;
      } else {
        restore();
        match = iteration - 1 >= f.a;
      }
      break;
    }
    case Kind::to:
    case Kind::thru:
      if (match) {
        if (kind == Kind::to) restore();
      } else if (start >= end()) {
        set_index(f.a);
        clamp_input();
      } else {
        // Try the rule one position further on.
        f.index = start + 1;
        f.rem = 0;
        set_index(start + 1);
        fit_gap(reg[kInput]);
        if (runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
        op = &step(rule.sub);
        goto dispatch;
      }
      break;
    case Kind::copy:
      if (match) {
        copy_part(&reg[kTemp], &reg[kInput], start, index());
        set_word(f.cell, reg[kTemp]);  // (the word is read before any code runs)
        if (exits::pending) return;
      } else {
        restore();
      }
      break;
    case Kind::set:
      if (match && index() > start) {
        unit_value(&reg[kTemp], &reg[kInput], start);
        set_word(f.cell, reg[kTemp]);
        if (exits::pending) return;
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
    case Kind::case_:
      mode = f.a;
      if (!match) restore();
      break;
    case Kind::collect:
      if (!close_collection(f.cell, f.flag)) return;
      if (!match) restore();
      break;
    case Kind::into: {
      const bool whole = match && index() >= length();
      leave_series();
      if (whole && index() < length()) set_index(index() + 1);
      match = whole;
      break;
    }
    case Kind::remove:
      if (match) remove_range(start, index());
      restore();
      break;
    case Kind::change:
    case Kind::change_only:
      if (rule.flags & kNoRule) fire(ErrorCode::script_parse_rule, keyword_word(Kw::change));
      if (match) {
        if (!value_of(rule_at(rule.last), &reg[kTemp])) return;
        set_index(change_range(start, std::max(start, index()), kind == Kind::change_only));
      } else {
        restore();
      }
      break;
    case Kind::keep:
      if (match && index() > start) {
        keep_matched(start, f.flag);
      } else if (!match) {
        restore();
      }
      break;
    default:
      break;
  }
  pop();
  op = &rule;
  goto complete;
}
}

// Counts the parses running the prepared engine (programs are freed only
// when none runs).
struct Running {
  Running() { running++; }
  ~Running() { running--; }
};

}  // namespace

void run_prepared(EngineState& state) {
  trim_programs();
  Running counted;
  Runner runner(state);
  runner.run();
}

void init_prepared() {
  static bool registered = false;
  if (!registered) collector::add_mark_callback(mark_frames);
  registered = true;
}

}  // namespace qel::parse
