// The compiled forms of function bodies, shared by the file that prepares
// them (compiled_prepare.cpp: a body's cells compiled into steps, the steps
// shared by bodies alike and bound to each, a body's blocks marked and found
// current) and the file that runs them (compiled.cpp): the steps' records,
// where a body's record is found, and the checks that its blocks and words
// still hold what it was compiled from. Only those two files include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "evaluator/interpreter_internal.h"

namespace qel::interpreter::compiled {

// --- compiled function bodies ---------------------------------------------
//
// A function body made only of pure expressions, set-words of them, `if`,
// `unless` and `either` with a pure condition and literal branch blocks,
// and `return` of a pure expression is compiled once into the steps below,
// which give its value at each call without the block evaluation: none of
// it can fail or run other code, so only its value (and what its set-words
// store) is seen. Each call first checks that
// the body (and each block of it that a step reads) still holds the cells
// it was compiled from, and that the words of its operators and natives
// still hold those values; each step then reads and checks its operands'
// values as pure_chain does. When anything does not fit (a value of
// another type, an overflow's float before another operator, a division
// by zero or of the smallest integer by -1), nothing has
// been done and the block is evaluated as always. A branch that is not
// pure, taken in the body's last expression, is evaluated under the
// native's frame as eval_if does.
//
// Any other statement is walked: the walker evaluates it where it stands,
// under the body's frame (its run set up), and the steps go on at the
// statement where its expression ends (walk_statements), once they are
// found current again; a body compiles when one of its statements is a
// step.
//
// The comparison of the blocks is made only when the code epoch moved
// (memory::code_epoch: the blocks are marked series_flag::compiled, and
// each routine that changes a marked block's cells moves it); the words'
// values are compared at each call unless run_epoch has not moved (nothing
// but compiled steps ran since). With QEL_COMPILE=verify, each time an
// epoch vouches for a body, the full comparison is made too
// (verify_failed).

struct BodyOperand {
  // (A self_field is a field of the object of the body at hand: its
  // CompiledBody's `self`.)
  enum Kind : uint8_t { integer, local, global, literal, paren, field, self_field };
  Kind kind;
  int32_t value;  // the integer, the word's index, or the literal's or paren's index
  Node ctx;       // a field's object context
};
struct BodyOp {
  FastOp f;
  // When the operator is a comparison: its truth for a left operand below,
  // equal to and above the right one (bits 0, 1, 2), else 0.
  uint8_t truths;
  BodyOperand right;
};
static_assert(sizeof(BodyOp) == 16);
struct BodyExpr {
  BodyOperand first;
  uint8_t op_begin, op_count;
  // A function's word alone (local); a function's word or an object's
  // field, an operator and another of them or an integer (words_op:
  // `balance - amount`), computed at once when both values are integers;
  // a function's word, an operator other than the divisions and an
  // integer (local_op_integer: n - 1, n < 2), computed at once when the
  // word's value is an integer. Only an expression without a boundary.
  enum Shape : uint8_t { other, local, words_op, local_op_integer };
  Shape shape;
  // The word the expression ends before (its index in cb.boundaries), or
  // -1: the expression ends there only while that word holds no operator
  // (the walker reads `n w 10` as one expression once `w` holds one). For
  // a conditional's condition: the word after its branch blocks.
  int8_t boundary;
};
static_assert(sizeof(BodyExpr) == 16);
struct BodyBranch {
  // (`sets`: one set-word and a pure expression, whose value the word
  // takes and the branch gives.)
  enum Kind : uint8_t { value, returns, general, calls, sets };
  Kind kind;
  int8_t expr;    // the expression (value, returns, sets), or the call expression (calls)
  int8_t target;  // the set-word's word in `targets` (sets)
};
// A call of a function through a global word; its arguments are pure
// expressions.
struct CompiledBody;
struct BodyCall {
  static constexpr int kMaxArgs = 4;
  int8_t word;  // the word's cell in `cells`
  int8_t argc;
  int32_t global;  // the word's index among the globals
  int32_t after;   // the position after the call in its block
  int8_t args[kMaxArgs];
  // What the last pure run of the call found (pure_run_call), as a call
  // site of pure_call keeps it, and the stack cells the call needs beyond
  // the budget's: 8 + max(argc + locals, kMaxArgs).
  struct Cache : PureCallCache {
    int32_t room;
  };
  mutable Cache cache;
};
// An operand of a call expression: pure, a call, or a paren holding one
// call and nothing else.
struct BodyCallOperand {
  enum Kind : uint8_t { pure, call, paren_call };
  Kind kind;
  int8_t index;  // the call
  int8_t paren;  // the paren's cell in `cells`
  int8_t paren_block;  // the block of `blocks` that cell lies in
  BodyOperand operand;  // the pure operand
};
// A fast operator and its right operand in a call expression.
struct BodyCallStep {
  FastOp f;
  int8_t op_word;      // the operator word's cell in `cells`
  int8_t op_value;     // its value in `words`
  BodyCallOperand right;
};
// The one expression of a branch block that calls functions: its first
// operand, then the operators.
struct BodyCallExpr {
  uint8_t step_begin, step_count;
  BodyCallOperand first;
};
struct BodyStatement {
  // (`walked`: statements the steps do not take, evaluated by the walker
  // from `pc` on, one expression after another, until one ends where a
  // later statement starts or the body ends; `end`: where the compiler
  // found they most likely end.)
  enum Kind : uint8_t { value, branches, returns, sets, walked };
  Kind kind;
  int32_t pc;           // where it starts in the body
  int32_t end;          // (walked)
  BodyOperand target;   // a set-word's word (local, global or field)
  uint8_t conditional;  // 1 if, 2 unless, 3 either
  int8_t expr;          // the expression, or the condition
  int8_t word;          // the conditional's word: its cell in `cells`
  int8_t native;        // and its value in `words`
  int8_t block;         // the cell of its first branch block in `cells`
  BodyBranch taken, other;  // (the branch for true, and for false in either)
  // A condition of a function's word, a comparison and an integer (n < 2,
  // shape local_op_integer): the comparison's truths (BodyOp's), turned for
  // unless, the word's index and the integer; else truths 0.
  uint8_t truths;
  int32_t cond_local, cond_integer;
};
// A block whose cells a compiled body depends on.
struct BodyBlock {
  Node node;      // (the node of the body compiled: for the compiler only)
  int32_t head;
  int32_t count;  // its cells from the head to the tail
  int32_t first;  // where they start in `cells`
  // The cell in `cells` that holds it (a block of the body or of a block
  // before it), or -1 for the body, and the block that cell lies in.
  int32_t parent;
  int32_t parent_block;
};
// A global word whose value a compiled body depends on.
struct BodyWord {
  int32_t index;
  Cell value;
};
// How a body's cell is compared with the cell it was compiled from (the
// bodies of the copies of one method differ in these only): as it is
// (`exact`); a word of the function's own (`local`: its context is the
// function's being called) or of the object the body's fields are in
// (`self`: the one object of every such word); a block that is compared
// in turn (`child`: its node is the block's in the body at hand); a
// branch block left to the general evaluation (`any_node`: its node is
// read from the body at hand when it is evaluated).
enum class CellKind : uint8_t { exact, local, self, child, any_node };

// How far each part of a CompiledCode is filled.
struct CodeCounts {
  int32_t block_count = 0, cell_count = 0, word_count = 0, statement_count = 0, expr_count = 0,
          op_count = 0, literal_count = 0, call_count = 0, step_count = 0, call_expr_count = 0,
          boundary_count = 0, target_count = 0;
};
// The compiled steps of a body, shared by every body of the same cells but
// for the words of the function's own and of the object the body's fields
// are in (the bodies of the copies of a method in objects made from one
// prototype): a CompiledBody of each body holds what is its own.
struct CompiledCode : CodeCounts {
  // (A cell's index in `cells` is kept in an int8_t.)
  static constexpr int kMaxBlocks = 8, kMaxCells = 128, kMaxWords = 8, kMaxStatements = 16,
                       kMaxExprs = 16, kMaxOps = 24, kMaxLiterals = 8, kMaxCalls = 4,
                       kMaxSteps = 8, kMaxCallExprs = 2, kMaxTargets = 8;
  static constexpr int kMaxBoundaries = 8;
  // Parens nested in a statement's or branch's expression (`2 * (a * a +
  // (b * b))`), at most.
  static constexpr int kMaxParenLevels = 3;
  // Unique to each compilation (a CompiledBody keeps the one it was bound
  // at: compiling into this record again makes those bodies bind again).
  // Never 0 (failed_code's).
  uint32_t generation = 0;
  uint64_t hash = 0;  // of the body's cells (shape_hash)
  // The function's and the fields' object contexts of the body compiled.
  Node ctx = 0, self = 0;
  bool ok = false;
  bool library = false;  // compiled as library code
  // Its steps run nothing and cannot fail: no call, no branch left to the
  // general path (a call of it may be computed in place: pure_call).
  bool pure = false;
  // Every branch is pure or one expression of calls (call_branch): a call
  // of it may be computed in place when its callees' bodies are so too
  // (pure_run).
  bool pure_calls = false;
  // Its steps run no other code: every branch is pure (value or return), so
  // a run ends in its steps or leaves the rest to the body's evaluation,
  // without looking at the frames (run_compiled_unframed).
  bool steps_only = false;
  int32_t word_limit = 0;  // past the highest index of `words`
  // The most parens open at once in its expressions (the walker's nesting
  // levels they take: one is what pure_room leaves room for).
  int32_t paren_levels = 0;
  BodyBlock blocks[kMaxBlocks];
  BodyOperand targets[kMaxTargets];  // the words branches set
  BodyOperand boundaries[kMaxBoundaries];
  BodyWord words[kMaxWords];
  BodyStatement statements[kMaxStatements];
  BodyExpr exprs[kMaxExprs];
  BodyOp ops[kMaxOps];
  Cell literals[kMaxLiterals];
  BodyCall calls[kMaxCalls];
  BodyCallStep steps[kMaxSteps];
  BodyCallExpr call_exprs[kMaxCallExprs];
  CellKind kinds[kMaxCells];
  int8_t child[kMaxCells];  // a `child` cell's block
  Cell cells[kMaxCells];
};

// The frame above which a body's pure runs are not tried (see pure_run):
// its place among the frames, 0 for none, in 32 bits.
struct FrameMark {
  uint32_t at = 0;
  FrameMark& operator=(stack::Frame* f) {
    at = f ? static_cast<uint32_t>(f - stack::frame_bottom) + 1 : 0;
    return *this;
  }
  FrameMark& operator=(std::nullptr_t) {
    at = 0;
    return *this;
  }
  explicit operator bool() const { return at != 0; }
  friend bool operator>(const stack::Frame* f, FrameMark m) {
    return f - stack::frame_bottom + 1 > static_cast<std::ptrdiff_t>(m.at);
  }
};

// A body's compiled form: the shared steps (`k`) and what is the body's
// own (its function's context, its fields' object; the nodes of its blocks
// are read from it, block_node). There is one for each body called, so one
// for each copy of a method in each object made from a prototype: a record
// is one line of 64 bytes (the records are so aligned), all that a call
// whose epochs have not moved reads, and not the body's series.
struct alignas(64) CompiledBody {
  Node node = 0;
  Node ctx = 0;
  Node self = 0;
  bool ok : 1 = false;
  // (k's, kept here for the hot paths.)
  bool pure : 1 = false, pure_calls : 1 = false, steps_only : 1 = false;
  // k's library mark, which each of the body's blocks carries while it is
  // bound (bind_to, block_matches; marking a block library code moves the
  // code epoch): the side of the library line it runs on.
  bool library : 1 = false;
  uint8_t paren_levels = 0;
  // The frame above which no pure run of it is tried (one failed at that
  // frame: the general calls below it would fail the same way).
  FrameMark blocked_above;
  // Unique to each binding: a call that the steps made may bind the record
  // again (the same body changed, or another one).
  uint32_t generation = 0;
  CompiledCode* k = nullptr;
  // The run_epoch at which all the blocks (the branches' too) and words
  // were last found current: while it lasts, they need no comparing.
  mutable uint64_t all_epoch = 0;
  // The memory::code_epoch at which all the blocks were last found current
  // (each is marked series_flag::compiled): while it lasts, they need no
  // comparing; the words still do.
  mutable uint64_t code_epoch = 0;
  // The collector::cycles at which the body's block was last seen marked
  // series_flag::compiled (its buffer the one marked): while no collection
  // has run since, its node cannot have been used again (only a
  // collection frees a block's node), so the mark needs no reading.
  mutable uint64_t marked_cycle = ~uint64_t{0};
  // The pure run that last found it current (pure_run_id's).
  uint32_t checked_run = 0;
  // k's generation when bound (both counted in 32 bits: when the count
  // comes round, every record is unbound, forget_generations).
  uint32_t code_generation = 0;
};
static_assert(sizeof(CompiledBody) == 64);

// True while the shared steps are those the body was bound to. (Compiling
// into steps moves the code epoch: while a body's code_epoch is the
// current one, they are.)
[[gnu::always_inline]] inline bool fresh(const CompiledBody& cb) {
  return cb.k->generation == cb.code_generation;
}

// The compiled body a call site's cache keeps.
[[gnu::always_inline]] inline CompiledBody* cached_body(const PureCallCache& c) {
  return static_cast<CompiledBody*>(const_cast<void*>(c.body));
}

// The compiled bodies by their block's node (a node used again by another
// block finds the old cells, which its own do not match), four to a set: one
// found past the first moves one place forward, a new one takes the first
// empty place or else the last (so that of many bodies called in turn, more
// than a set holds, the first ones stay); the shared steps by the hash of
// their body's cells, in sets of kCodeWays, the one found last first
// (compiling another body into the last place makes the bodies bound to the
// steps it held bind again: a few bodies of other cells whose hashes meet in
// one place took it from each other at every call).
// Two-way sets overflowed for programs of many copies of a few methods: the
// node's hash puts nodes a Fibonacci number apart (10946, 28657 ...) in one
// set or the next, so 8,000 objects' 32,000 method bodies called in turn
// bound again about three times a body in each round; four ways in 2^14 sets
// (the same 512 KB of pointers, pages touched as bodies are compiled) bind
// them a third as often, and 5,000 objects' 10,000 bodies as rarely as 2^15
// sets of two did.
constexpr uint32_t kBodySetBits = 14;
constexpr int kBodyWays = 4;
extern CompiledBody* body_slots[1u << kBodySetBits][kBodyWays];
// Counts the pure runs (see pure_run), in 32 bits: when the count comes
// round, pure_runs_wrapped clears every record's checked_run.
extern uint32_t pure_run_id;
[[gnu::cold]] void pure_runs_wrapped();
// Counts the compilations into steps (each CompiledCode's generation), in
// 32 bits: when the count comes round, every record is unbound.
extern uint32_t code_generations;

[[gnu::always_inline]] inline CompiledBody** body_set(Node node) {
  return body_slots[(node * 0x9E3779B1u) >> (32 - kBodySetBits)];
}
// The compiled body of the block `node`, or null.
[[gnu::always_inline]] inline CompiledBody* find_body(Node node) {
  CompiledBody** set = body_set(node);
  if (set[0] && set[0]->node == node) [[likely]]
    return set[0];
  for (int i = 1; i < kBodyWays; i++)
    if (set[i] && set[i]->node == node) {
      std::swap(set[i - 1], set[i]);
      return set[i - 1];
    }
  return nullptr;
}

[[gnu::always_inline]] inline bool same_cells(const Cell* a, const Cell* b, int32_t n) {
  return same_bytes(n, [&](int32_t i) { return a + i; }, [&](int32_t i) { return b + i; });
}

// The value cell a word operand (local, global, field, self_field) reads
// or a set-word of it writes, `self` the object of the body at hand and
// `base` its function's values: null when the steps cannot reach it.
// (Without kGlobal, for an operand that is no global: the hot expression
// shapes, whose words are their function's or fields. `self` is read only
// for a field of it.)
template <bool kGlobal = true>
[[gnu::always_inline]] inline Cell* operand_cell(const BodyOperand& o, const Node& self,
                                                 Cell* base) {
  if (o.kind == BodyOperand::local) {
    Cell* v = base + o.value;
    return v < stack::top ? v : nullptr;
  }
  if constexpr (kGlobal)
    if (o.kind == BodyOperand::global) return global_value(o.value);
  return object_field(o.kind == BodyOperand::self_field ? self : o.ctx, o.value);
}

// The node of the body's block j: the body's own, or the block its parent
// block's cell holds (the parent matched: block_matches takes them in
// order, and a block marked compiled that changes moves the code epoch, so
// while it has not moved the cells hold the blocks the record was found
// current with).
inline Node block_node(const CompiledBody& cb, int32_t j);
// The cell of this body that stands at `index` of the compiled cells (of
// its block j).
[[gnu::always_inline]] inline const Cell* own_cell(const CompiledBody& cb, int32_t j,
                                                   int32_t index) {
  const BodyBlock& b = cb.k->blocks[j];
  return memory::series(j == 0 ? cb.node : block_node(cb, j))->cells() + b.head +
         (index - b.first);
}
inline Node block_node(const CompiledBody& cb, int32_t j) {
  if (j == 0) return cb.node;
  const BodyBlock& b = cb.k->blocks[j];
  return own_cell(cb, b.parent_block, b.parent)->node();
}

// (compiled.cpp, but compile_body: compiled_prepare.cpp)
[[gnu::noinline]] bool block_matches(const CompiledBody& cb, int32_t j);
[[gnu::noinline, gnu::cold, noreturn]] void verify_failed(const CompiledBody& cb, const char* what);
void mark_blocks(const CompiledBody& cb);
// The compiled form of the body (`base`: its function's values): the steps
// of a body of the same cells when there are some (shared), else compiled.
// Null, nothing done, only `in_run` (during a pure run, whose bodies' steps
// it may neither compile into nor bind again): when that would be needed.
[[gnu::noinline]] CompiledBody* compile_body(const Cell& body, Node ctx, Cell* base,
                                             bool in_run = false);

// True when all the body's blocks, its branches' too, hold what it was
// compiled from (each block is held by one compared before it, so its node
// is in use).
[[gnu::always_inline]] inline bool blocks_current(const CompiledBody& cb) {
  for (int32_t j = 0; j < cb.k->block_count; j++)
    if (!block_matches(cb, j)) return false;
  return true;
}
[[gnu::always_inline]] inline bool words_current(const CompiledCode& k) {
  // (The words are compared all at once: each is a global's value cell.)
  if (static_cast<uint32_t>(k.word_limit) > context::global_count) return false;
  const Cell* globals = context::global_cells;
  return same_bytes(
      k.word_count, [&](int32_t i) { return globals + k.words[i].index; },
      [&](int32_t i) { return &k.words[i].value; });
}
[[gnu::always_inline]] inline bool words_current(const CompiledBody& cb) {
  return words_current(*cb.k);
}

// True when all the body's blocks hold what it was compiled from: known
// from the code epoch, else compared (then known until the epoch moves).
// `body`: the block a call runs (its node is the body's), whose head must
// be the compiled one and whose buffer must be the one marked (a node used
// again holds a buffer not marked yet); null while the body runs.
[[gnu::always_inline]] inline bool blocks_known(const CompiledBody& cb, const Cell* body) {
  if (!cb.ok) [[unlikely]]
    return false;
  bool same = true;
  if (body) {
    const int32_t head = body->head() < 0 ? 0 : body->head();
    if (head != cb.k->blocks[0].head) return false;
    // (The mark is read only when a collection has run since it was last
    // seen: the body's buffer is otherwise the one seen.)
    if (cb.marked_cycle != collector::cycles) [[unlikely]] {
      same = (buf(*body)->flags & series_flag::compiled) != 0;
      if (same) cb.marked_cycle = collector::cycles;
    } else if (compile_mode == CompileMode::verify &&
               !(buf(*body)->flags & series_flag::compiled)) [[unlikely]] {
      verify_failed(cb, "collection count");
    }
  }
  if (same && cb.code_epoch == memory::code_epoch) [[likely]] {
    if (compile_mode == CompileMode::verify && !blocks_current(cb)) [[unlikely]]
      verify_failed(cb, "code epoch");
    return true;
  }
  if (!fresh(cb) || !blocks_current(cb)) return false;
  mark_blocks(cb);
  return true;
}

// True when the body's blocks and words are current (the blocks of its
// branches too): while the run_epoch has not moved since they were, at
// once; else by the code epoch and the words' values.
[[gnu::always_inline]] inline bool body_known(const CompiledBody& cb, const Cell* body) {
  if (cb.all_epoch == run_epoch && cb.code_epoch == memory::code_epoch) {
    if (compile_mode == CompileMode::verify &&
        (!blocks_current(cb) || !words_current(cb))) [[unlikely]]
      verify_failed(cb, "run epoch");
    return true;
  }
  if (!blocks_known(cb, body) || !words_current(cb)) return false;
  cb.all_epoch = run_epoch;
  return true;
}

}  // namespace qel::interpreter::compiled
