// Compiled function bodies and calls: a function body made of pure
// expressions (over its own words, globals and objects' fields), set-words,
// if/unless/either with pure conditions and literal branch blocks, `return`
// of a pure expression, and branches of one expression calling functions
// through global words (`(fib n - 1) + fib n - 2`), compiled at its first
// call into steps over its words' indexes and run at each call after
// comparing the cells and words it was compiled from (run_compiled_body);
// the steps are shared by the bodies alike but for their own words and
// fields' object (the copies of a method in objects made from one
// prototype), each body binding them to its own.
// Calls of pure bodies computed without frames: from a pure loop body
// (pure_call) and, callees and all, from a body whose branches call only
// such bodies (pure runs). The general evaluator (evaluate.cpp) and the
// calls (calls.cpp) take over wherever a value or the code no longer fits.
#include "evaluator/interpreter_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "datatypes/logic.h"
#include "runtime/signals.h"

namespace qel::interpreter {

namespace {
CompileMode read_compile_mode() {
  const char* v = std::getenv("QEL_COMPILE");
  if (v && std::strcmp(v, "off") == 0) return CompileMode::off;
  if (v && std::strcmp(v, "verify") == 0) return CompileMode::verify;
  return CompileMode::on;
}
}  // namespace

const CompileMode compile_mode = read_compile_mode();

void verify_stop(const char* form, Node node, const char* what) {
  std::fprintf(stderr, "qel: internal error (QEL_COMPILE=verify): the %s of block node %u %s\n",
               form, node, what);
  std::fflush(stderr);
  std::abort();
}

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
// The comparison of the blocks is made only when the code epoch moved
// (memory::code_epoch: the blocks are marked series_flag::compiled, and
// each routine that changes a marked block's cells moves it); the words'
// values are compared at each call unless run_epoch has not moved (nothing
// but compiled steps ran since). With QEL_COMPILE=verify, each time an
// epoch vouches for a body, the full comparison is made too
// (verify_failed).

namespace {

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
  // What the last pure run of the call found (pure_run_call): the function
  // value, its compiled body and that body's compilation, its locals and
  // argument types, the library mark it was made under.
  struct Cache {
    Cell fn;
    CompiledBody* body;
    uint32_t generation;
    int32_t locals;
    int32_t room;  // stack cells needed beyond the budget's: 8 + max(argc + locals, kMaxArgs)
    bool library;
    uint64_t types[kMaxArgs];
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
  enum Kind : uint8_t { value, branches, returns, sets };
  Kind kind;
  int32_t pc;           // where it starts in the body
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
  // before it), or -1 for the body.
  int32_t parent;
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
  static constexpr int kMaxBlocks = 8, kMaxCells = 64, kMaxWords = 8, kMaxStatements = 8,
                       kMaxExprs = 16, kMaxOps = 24, kMaxLiterals = 8, kMaxCalls = 4,
                       kMaxSteps = 8, kMaxCallExprs = 2, kMaxTargets = 8;
  static constexpr int kMaxBoundaries = 8;
  // Unique to each compilation (a CompiledBody keeps the one it was bound
  // at: compiling into this record again makes those bodies bind again).
  uint64_t generation = 0;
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

// A body's compiled form: the shared steps (`k`) and what is the body's
// own (its blocks, its function's context, its fields' object).
struct CompiledBody {
  Node node = 0;
  Node ctx = 0;
  Node self = 0;
  bool ok = false;
  // (k's, kept here for the hot paths.)
  bool pure = false, pure_calls = false, steps_only = false;
  CompiledCode* k = nullptr;
  uint64_t code_generation = 0;  // k's when bound
  // Unique to each binding: a call that the steps made may bind the record
  // again (the same body changed, or another one).
  uint32_t generation = 0;
  // The run_epoch at which all the blocks (the branches' too) and words
  // were last found current: while it lasts, they need no comparing.
  mutable uint64_t all_epoch = 0;
  // The memory::code_epoch at which all the blocks were last found current
  // (each is marked series_flag::compiled): while it lasts, they need no
  // comparing; the words still do.
  mutable uint64_t code_epoch = 0;
  // The pure run that last found it current; the frame above which no pure
  // run of it is tried (one failed at that frame: the general calls below
  // it would fail the same way).
  uint64_t checked_run = 0;
  stack::Frame* blocked_above = nullptr;
  // The nodes of this body's blocks, as k's `blocks`.
  Node nodes[CompiledCode::kMaxBlocks];
};

// True while the shared steps are those the body was bound to. (Compiling
// into steps moves the code epoch: while a body's code_epoch is the
// current one, they are.)
[[gnu::always_inline]] inline bool fresh(const CompiledBody& cb) {
  return cb.k->generation == cb.code_generation;
}

// The compiled bodies by their block's node (a node used again by another
// block finds the old cells, which its own do not match), two to a set: one
// found second moves first, a new one takes the second place (so that of
// many bodies called in turn, more than a set holds, the first stays); the
// shared steps by the hash of their body's cells, in sets of kCodeWays, the
// one found last first (compiling another body into the last place makes the
// bodies bound to the steps it held bind again: a few bodies of other cells
// whose hashes meet in one place took it from each other at every call).
constexpr uint32_t kBodySetBits = 14;
CompiledBody* body_slots[1u << kBodySetBits][2];
constexpr uint32_t kCodeSlots = 1024;
constexpr uint32_t kCodeWays = 4;
CompiledCode* code_slots[kCodeSlots];
// The set of shared steps for the hash `h`, and the place in it that holds
// steps of that hash (or, when none does, an empty place, else the last).
[[gnu::always_inline]] inline CompiledCode** code_set(uint64_t h) {
  return code_slots + (h & (kCodeSlots - 1) & ~uint64_t{kCodeWays - 1});
}
inline uint32_t code_way(CompiledCode* const* set, uint64_t h) {
  for (uint32_t i = 0; i < kCodeWays; i++)
    if (set[i] && set[i]->hash == h) return i;
  for (uint32_t i = 0; i < kCodeWays; i++)
    if (!set[i]) return i;
  return kCodeWays - 1;
}
// Moves the steps at place i of a set to the first place.
inline void code_to_front(CompiledCode** set, uint32_t i) {
  CompiledCode* const k = set[i];
  for (; i > 0; i--) set[i] = set[i - 1];
  set[0] = k;
}
uint64_t code_generations = 0;
uint32_t body_generations = 0;
// Counts the pure runs (see pure_run).
uint64_t pure_run_id = 0;

[[gnu::always_inline]] inline CompiledBody** body_set(Node node) {
  return body_slots[(node * 0x9E3779B1u) >> (32 - kBodySetBits)];
}
// The compiled body of the block `node`, or null.
[[gnu::always_inline]] inline CompiledBody* find_body(Node node) {
  CompiledBody** set = body_set(node);
  if (set[0] && set[0]->node == node) [[likely]]
    return set[0];
  if (set[1] && set[1]->node == node) {
    std::swap(set[0], set[1]);
    return set[0];
  }
  return nullptr;
}

[[gnu::always_inline]] inline bool same_cells(const Cell* a, const Cell* b, int32_t n) {
  return same_bytes(n, [&](int32_t i) { return a + i; }, [&](int32_t i) { return b + i; });
}

// The value cell of field i of the object context `ctx`, or null.
[[gnu::always_inline]] inline Cell* object_field(Node ctx, int32_t i) {
  Cell* cc = memory::series(ctx)->cells();
  if (cc->has_flag(cell_flag::on_stack) || !cc->data2) return nullptr;
  SeriesBuffer* vs = memory::series(cc->data2);
  if (static_cast<uint32_t>(i) >= ((vs->tail - vs->offset) >> 4)) return nullptr;
  return vs->cells() + i;
}

// A comparison's truth for a value below, equal to and above the other
// (bits 0, 1, 2), or 0 for another operator.
constexpr uint8_t comparison_truths(FastOp f) {
  switch (f) {
    case FastOp::equal:
    case FastOp::strict_equal:
      return 0b010;
    case FastOp::not_equal:
      return 0b101;
    case FastOp::lesser:
      return 0b001;
    case FastOp::greater:
      return 0b100;
    case FastOp::lesser_or_equal:
      return 0b011;
    case FastOp::greater_or_equal:
      return 0b110;
    default:
      return 0;
  }
}

struct BodyCompiler {
  CompiledCode& cb;
  Node ctx;
  Cell* base;

  // The block's cells from its head, kept to be compared at each call: their
  // index in cb.cells, or -1.
  int32_t add_block(const Cell& block) {
    const Span b = span_of(block);
    const int32_t head = b.head, count = b.lim - b.head;
    if (count <= 0 || cb.block_count >= CompiledCode::kMaxBlocks ||
        cb.cell_count + count > CompiledCode::kMaxCells || !same_side(block))
      return -1;
    const int32_t first = cb.cell_count;
    // (The cell holding it lies in a block added before, whose buffer stays
    // put while the body is compiled.)
    int32_t parent = -1;
    for (int32_t j = 0; j < cb.block_count && parent < 0; j++) {
      const BodyBlock& b = cb.blocks[j];
      const Cell* from = memory::series(b.node)->cells() + b.head;
      if (&block >= from && &block < from + b.count)
        parent = b.first + static_cast<int32_t>(&block - from);
    }
    if (cb.block_count > 0 && parent < 0) return -1;
    cb.blocks[cb.block_count++] = {block.node(), head, count, first, parent};
    std::memcpy(static_cast<void*>(cb.cells + first), b.cells + head, sizeof(Cell) * count);
    cb.cell_count += count;
    return first;
  }
  // A global word's value, kept among the values the body depends on: its
  // index there, or -1.
  int32_t guard(const Cell* w) {
    if (w->context() != context::global) return -1;
    for (int32_t i = 0; i < cb.word_count; i++)
      if (cb.words[i].index == w->word_index()) return i;
    if (cb.word_count >= CompiledCode::kMaxWords) return -1;
    const Cell* v = global_value(w->word_index());
    if (!v) return -1;
    cb.words[cb.word_count] = {w->word_index(), *v};
    cb.word_limit = std::max(cb.word_limit, w->word_index() + 1);
    return cb.word_count++;
  }
  // An operand that is no paren: false when it is none the steps read.
  bool operand(const Cell* c, BodyOperand* out) {
    const uint64_t tb = uint64_t{1} << static_cast<uint8_t>(c->type());
    if (tb & kSelfTypes) {
      if (c->is(TypeId::unset)) return false;
      if (c->is(TypeId::integer)) {
        *out = {BodyOperand::integer, c->integer()};
        return true;
      }
      if (cb.literal_count >= CompiledCode::kMaxLiterals) return false;
      *out = {BodyOperand::literal, cb.literal_count};
      cb.literals[cb.literal_count++] = *c;
      return true;
    }
    if (!(tb & bit(TypeId::word))) return false;
    // (A function's word is read from this call's values, which the frame
    // holds from `base` on; its context may not point at them yet.)
    const int32_t i = c->word_index();
    const Cell* v;
    if (!word_target(c, out)) return false;
    v = out->kind == BodyOperand::global  ? global_value(i)
        : out->kind == BodyOperand::local ? base + i
                                          : object_field(out->ctx, i);
    return v && !word_special(v);
  }
  // A word as a global, this function's own word, or an object's field.
  bool word_target(const Cell* c, BodyOperand* out) {
    const int32_t i = c->word_index();
    const Node wc = c->context();
    if (wc == context::global) {
      *out = {BodyOperand::global, i, 0};
      return global_value(i) != nullptr;
    }
    if (wc == ctx && i >= 0 && base + i < stack::top) {
      *out = {BodyOperand::local, i, 0};
      return true;
    }
    if (!wc || i < 0) return false;
    const Cell* cc = memory::series(wc)->cells();
    if (cc->has_flag(cell_flag::on_stack) || context::kind(cc) != context::Kind::object ||
        !object_field(wc, i))
      return false;
    // (The fields of one object are read from the object of the body at
    // hand: that of its words, see CellKind::self.)
    if (!cb.self) cb.self = wc;
    *out = {wc == cb.self ? BodyOperand::self_field : BodyOperand::field, i, wc};
    return true;
  }
  // A paren holding one expression without parens.
  bool paren(const Cell* c, BodyOperand* out) {
    const Span p = span_of(*c);
    if (add_block(*c) < 0 || expression(p.cells, p.head, p.lim, false) != p.lim) return false;
    *out = {BodyOperand::paren, cb.expr_count - 1};
    return true;
  }
  // The expression at pc (parens in it when `nest`): where it ends, or -1.
  // It is the last of cb.exprs.
  int32_t expression(const Cell* cells, int32_t pc, int32_t lim, bool nest) {
    BodyExpr e{};
    BodyOp ops[CompiledCode::kMaxOps];
    int32_t n = 0;
    if (pc >= lim) return -1;
    if (nest && cells[pc].is(TypeId::paren)) {
      if (!paren(cells + pc, &e.first)) return -1;
    } else if (!operand(cells + pc, &e.first)) {
      return -1;
    }
    pc++;
    while (pc < lim && cells[pc].is(TypeId::word)) {
      const Cell* opv = peek_value(cells + pc);
      if (!opv || !opv->is(TypeId::op)) break;
      const FastOp f = walker_op_of(opv);
      if (f == FastOp::none || pc + 1 >= lim || n >= CompiledCode::kMaxOps ||
          guard(cells + pc) < 0)
        return -1;
      BodyOp& op = ops[n++];
      op.f = f;
      op.truths = comparison_truths(f);
      const Cell* r = cells + pc + 1;
      if (nest && r->is(TypeId::paren)) {
        if (!paren(r, &op.right)) return -1;
      } else if (!operand(r, &op.right)) {
        return -1;
      }
      pc += 2;
    }
    if (cb.expr_count >= CompiledCode::kMaxExprs || cb.op_count + n > CompiledCode::kMaxOps)
      return -1;
    e.op_begin = static_cast<uint8_t>(cb.op_count);
    e.op_count = static_cast<uint8_t>(n);
    e.boundary = -1;
    if (pc < lim && cells[pc].is(TypeId::word) && (e.boundary = boundary(cells + pc)) < 0)
      return -1;
    // (Not for a division, which may decline.)
    const auto word = [](const BodyOperand& o) {
      return o.kind == BodyOperand::local || o.kind == BodyOperand::field ||
             o.kind == BodyOperand::self_field;
    };
    e.shape = e.boundary >= 0 ? BodyExpr::other
              : n == 0 && e.first.kind == BodyOperand::local ? BodyExpr::local
              : n == 1 && e.first.kind == BodyOperand::local &&
                      ops[0].right.kind == BodyOperand::integer && !is_division(ops[0].f)
                  ? BodyExpr::local_op_integer
              : n == 1 && word(e.first) &&
                      (word(ops[0].right) || ops[0].right.kind == BodyOperand::integer)
                  ? BodyExpr::words_op
                  : BodyExpr::other;
    for (int32_t i = 0; i < n; i++) cb.ops[cb.op_count++] = ops[i];
    cb.exprs[cb.expr_count++] = e;
    return pc;
  }
  // A word an expression ends before, kept to be checked at each run: its
  // index in cb.boundaries, or -1 when the steps cannot read it.
  int8_t boundary(const Cell* c) {
    BodyOperand o;
    if (cb.boundary_count >= CompiledCode::kMaxBoundaries || !word_target(c, &o)) return -1;
    cb.boundaries[cb.boundary_count] = o;
    return static_cast<int8_t>(cb.boundary_count++);
  }
  bool is_return(const Cell* c) {
    if (!c->is(TypeId::word) || !return_companion) return false;
    const Cell* v = peek_value(c);
    return v && v->is(TypeId::native) && v->data3 == return_companion && guard(c) >= 0;
  }
  // A branch block: one pure expression, `return` and one, or a set-word
  // and one; else one expression with calls (call_branch); else one left
  // to the general path, whose cells the steps do not read.
  BodyBranch branch(const Cell& block) {
    const Counts counts = save();
    BodyBranch b{BodyBranch::general, -1, -1};
    if (add_block(block) >= 0) {
      const Span s = span_of(block);
      BodyBranch::Kind kind = BodyBranch::value;
      BodyOperand target{};
      int32_t pc = s.head;
      if (is_return(s.cells + pc)) {
        kind = BodyBranch::returns;
        pc++;
      } else if (pc < s.lim && s.cells[pc].is(TypeId::set_word) &&
                 cb.target_count < CompiledCode::kMaxTargets &&
                 word_target(s.cells + pc, &target)) {
        kind = BodyBranch::sets;
        pc++;
      }
      if (expression(s.cells, pc, s.lim, true) == s.lim) {
        b = {kind, static_cast<int8_t>(cb.expr_count - 1), -1};
        if (kind == BodyBranch::sets) {
          b.target = static_cast<int8_t>(cb.target_count);
          cb.targets[cb.target_count++] = target;
        }
      }
    }
    if (b.kind == BodyBranch::general) {
      restore(counts);
      if (const int32_t x = call_branch(block); x >= 0)
        b = {BodyBranch::calls, static_cast<int8_t>(x)};
      else
        restore(counts);
    }
    return b;
  }
  // (What a branch or an operand that does not compile gives back.)
  using Counts = CodeCounts;
  Counts save() const { return cb; }
  void restore(const Counts& c) { static_cast<CodeCounts&>(cb) = c; }
  // A call through the global word at pc of a block (its cells, its end
  // `lim`; its copy starts at `first` in cb.cells) whose function takes
  // only evaluated arguments, each a pure expression here: the position
  // after it, or -1. The call is the last of cb.calls.
  int32_t call(const Cell* cells, int32_t pc, int32_t lim, int32_t head, int32_t first) {
    const Cell* c = cells + pc;
    if (!c->is(TypeId::word) || c->context() != context::global ||
        cb.call_count >= CompiledCode::kMaxCalls)
      return -1;
    const Cell* v = peek_value(c);
    if (!v || !v->is(TypeId::function) || !plain_call(v)) return -1;
    const CacheInfo ci = plain_cache(v, function::kExtras);
    if (ci.count > BodyCall::kMaxArgs || guard(c) < 0) return -1;
    BodyCall call{};
    call.word = static_cast<int8_t>(first + pc - head);
    call.global = c->word_index();
    call.argc = static_cast<int8_t>(ci.count);
    pc++;
    for (int32_t i = 0; i < ci.count; i++) {
      pc = expression(cells, pc, lim, true);
      if (pc < 0) return -1;
      call.args[i] = static_cast<int8_t>(cb.expr_count - 1);
    }
    call.after = pc;
    cb.calls[cb.call_count++] = call;
    return pc;
  }
  // The operand at pc of a call expression's block: the position after
  // it, or -1.
  int32_t call_operand(const Cell* cells, int32_t pc, int32_t lim, int32_t head, int32_t first,
                       BodyCallOperand* out) {
    const Cell* c = cells + pc;
    *out = BodyCallOperand{};
    if (c->is(TypeId::paren)) {
      const Counts counts = save();
      if (paren(c, &out->operand)) {
        out->kind = BodyCallOperand::pure;
        return pc + 1;
      }
      restore(counts);
      const int32_t inner = add_block(*c);
      const Span p = span_of(*c);
      if (inner < 0 || call(p.cells, p.head, p.lim, p.head, inner) != p.lim) return -1;
      out->kind = BodyCallOperand::paren_call;
      out->index = static_cast<int8_t>(cb.call_count - 1);
      out->paren = static_cast<int8_t>(first + pc - head);
      return pc + 1;
    }
    if (c->is(TypeId::word)) {
      const Cell* v = peek_value(c);
      if (v && v->is(TypeId::function)) {
        const int32_t e = call(cells, pc, lim, head, first);
        out->kind = BodyCallOperand::call;
        out->index = static_cast<int8_t>(cb.call_count - 1);
        return e;
      }
    }
    if (!operand(c, &out->operand)) return -1;
    out->kind = BodyCallOperand::pure;
    return pc + 1;
  }
  // A branch block holding one expression of operands (pure ones, calls,
  // parens of one call) and fast operators, with at least one call: its
  // index in cb.call_exprs, or -1.
  int32_t call_branch(const Cell& block) {
    if (cb.call_expr_count >= CompiledCode::kMaxCallExprs) return -1;
    const int32_t first = add_block(block);
    if (first < 0) return -1;
    const auto [cells, head, lim] = span_of(block);
    BodyCallExpr x{};
    x.step_begin = static_cast<uint8_t>(cb.step_count);
    const int32_t calls = cb.call_count;
    int32_t pc = call_operand(cells, head, lim, head, first, &x.first);
    while (pc >= 0 && pc < lim) {
      const Cell* c = cells + pc;
      const Cell* opv = c->is(TypeId::word) ? peek_value(c) : nullptr;
      if (!opv || !opv->is(TypeId::op) || pc + 1 >= lim || cb.step_count >= CompiledCode::kMaxSteps)
        return -1;
      BodyCallStep step{};
      step.f = walker_op_of(opv);
      const int32_t g = guard(c);
      if (step.f == FastOp::none || g < 0) return -1;
      step.op_word = static_cast<int8_t>(first + pc - head);
      step.op_value = static_cast<int8_t>(g);
      pc = call_operand(cells, pc + 1, lim, head, first, &step.right);
      cb.steps[cb.step_count++] = step;
    }
    if (pc != lim || cb.call_count == calls) return -1;
    x.step_count = static_cast<uint8_t>(cb.step_count - x.step_begin);
    cb.call_exprs[cb.call_expr_count] = x;
    return cb.call_expr_count++;
  }
  bool compile(const Cell& body) {
    const int32_t top = add_block(body);
    if (top < 0) return false;
    const int32_t head = cb.blocks[0].head, lim = head + cb.blocks[0].count;
    // (Nothing moves a buffer while the body is compiled.)
    const Cell* cells = buf(body)->cells();
    for (int32_t pc = head; pc < lim;) {
      if (cb.statement_count >= CompiledCode::kMaxStatements) return false;
      BodyStatement& st = cb.statements[cb.statement_count++];
      st = BodyStatement{};
      st.pc = pc;
      const Cell* c = cells + pc;
      const Cell* v = c->is(TypeId::word) ? peek_value(c) : nullptr;
      const int32_t kind = v && v->is(TypeId::native) ? conditional_kind(v) : 0;
      if (kind) {
        st.kind = BodyStatement::branches;
        st.conditional = static_cast<uint8_t>(kind);
        st.word = static_cast<int8_t>(top + pc - head);
        st.native = static_cast<int8_t>(guard(c));
        const int32_t e = expression(cells, pc + 1, lim, true);
        const int32_t after = kind == 3 ? e + 2 : e + 1;
        if (st.native < 0 || e < 0 || after > lim || !cells[e].is(TypeId::block) ||
            !cells[after - 1].is(TypeId::block))
          return false;
        st.expr = static_cast<int8_t>(cb.expr_count - 1);
        st.block = static_cast<int8_t>(top + e - head);
        st.taken = branch(cells[e]);
        st.other = kind == 3 ? branch(cells[e + 1]) : BodyBranch{BodyBranch::general, -1, -1};
        // (A branch left to the general path ends the body's steps.)
        const auto evaluated = [](const BodyBranch& b) {
          return b.kind == BodyBranch::general || b.kind == BodyBranch::calls;
        };
        if (after < lim && (evaluated(st.taken) || (kind == 3 && evaluated(st.other))))
          return false;
        // (Its branches are pure when a word follows: nothing runs between
        // the condition and that word.)
        if (after < lim && cells[after].is(TypeId::word)) {
          BodyExpr& ce = cb.exprs[st.expr];
          if ((ce.boundary = boundary(cells + after)) < 0) return false;
          ce.shape = BodyExpr::other;
        }
        pc = after;
      } else {
        if (is_return(c)) {
          st.kind = BodyStatement::returns;
          pc++;
        } else if (c->is(TypeId::set_word)) {
          st.kind = BodyStatement::sets;
          if (!word_target(c, &st.target)) return false;
          pc++;
        }
        const int32_t e = expression(cells, pc, lim, true);
        if (e < 0) return false;
        st.expr = static_cast<int8_t>(cb.expr_count - 1);
        pc = e;
      }
    }
    for (int32_t i = 0; i < cb.statement_count; i++) {
      BodyStatement& st = cb.statements[i];
      const BodyExpr& ce = cb.exprs[st.expr];
      if (st.kind != BodyStatement::branches || ce.shape != BodyExpr::local_op_integer) continue;
      const BodyOp& op = cb.ops[ce.op_begin];
      st.truths = st.conditional == 2 ? op.truths ^ 7 : op.truths;
      st.cond_local = ce.first.value;
      st.cond_integer = op.right.value;
    }
    // (A set-word may not write a word whose value the steps were made
    // from: an operator, a conditional, a called function.)
    const auto writes_guarded = [&](const BodyOperand& target) {
      if (target.kind != BodyOperand::global) return false;
      for (int32_t k = 0; k < cb.word_count; k++)
        if (cb.words[k].index == target.value) return true;
      return false;
    };
    for (int32_t i = 0; i < cb.statement_count; i++) {
      const BodyStatement& st = cb.statements[i];
      if (st.kind == BodyStatement::sets && writes_guarded(st.target)) return false;
      if (st.kind != BodyStatement::branches) continue;
      if (st.taken.kind == BodyBranch::sets && writes_guarded(cb.targets[st.taken.target]))
        return false;
      if (st.conditional == 3 && st.other.kind == BodyBranch::sets &&
          writes_guarded(cb.targets[st.other.target]))
        return false;
    }
    return true;
  }
};

// An expression's value into `out`: false when its operands' values do not
// allow it. (The whole routine is inlined, or with kAll false only its two
// commonest forms, a function's word alone and one of them with an operator
// that cannot decline and an integer, the others called: the loops of the
// pure runs keep their values in registers.)
template <bool kAll = true>
[[gnu::always_inline]] inline bool body_expression(const CompiledBody& cb, int32_t index,
                                                   Cell* base, Cell* out);
// The same, not inlined (also a paren's expression).
[[gnu::noinline]] bool body_expression_out(const CompiledBody& cb, int32_t index, Cell* base,
                                           Cell* out);

[[gnu::always_inline]] inline bool body_operand(const CompiledBody& cb, const BodyOperand& o,
                                                Cell* base, Cell* out) {
  const Cell* v;
  switch (o.kind) {
    case BodyOperand::integer:
      set_integer(out, o.value);
      return true;
    case BodyOperand::local:
      v = base + o.value;
      if (v >= stack::top) return false;
      break;
    case BodyOperand::global:
      v = global_value(o.value);
      if (!v) return false;
      break;
    case BodyOperand::literal:
      *out = cb.k->literals[o.value];
      return true;
    case BodyOperand::field:
      v = object_field(o.ctx, o.value);
      if (!v) return false;
      break;
    case BodyOperand::self_field:
      v = object_field(cb.self, o.value);
      if (!v) return false;
      break;
    default:
      return body_expression_out(cb, o.value, base, out);
  }
  if (word_special(v)) return false;
  *out = *v;
  return true;
}

// The value cell of a function's word or an object's field, or null when
// the steps cannot read it.
[[gnu::always_inline]] inline const Cell* word_operand(const CompiledBody& cb,
                                                       const BodyOperand& o, Cell* base) {
  if (o.kind == BodyOperand::local) {
    const Cell* v = base + o.value;
    return v < stack::top ? v : nullptr;
  }
  return object_field(o.kind == BodyOperand::self_field ? cb.self : o.ctx, o.value);
}

// True while the word an expression ends before holds no operator (and
// can be read).
[[gnu::noinline]] bool boundary_clear(const CompiledBody& cb, int32_t index, Cell* base) {
  const BodyOperand& o = cb.k->boundaries[index];
  const Cell* v = o.kind == BodyOperand::global ? global_value(o.value) : word_operand(cb, o, base);
  return v && !v->is(TypeId::op);
}

template <bool kAll>
[[gnu::always_inline]] inline bool body_expression(const CompiledBody& cb, int32_t index,
                                                   Cell* base, Cell* out) {
  const BodyExpr& e = cb.k->exprs[index];
  if (e.shape == BodyExpr::local) {
    const Cell* v = base + e.first.value;
    if (v >= stack::top || word_special(v)) return false;
    *out = *v;
    return true;
  }
  if (e.shape == BodyExpr::local_op_integer) {
    const Cell* v = base + e.first.value;
    const BodyOp& op = cb.k->ops[e.op_begin];
    if (v < stack::top && v->is(TypeId::integer)) [[likely]] {
      integer_op<true>(op.f, v->integer(), op.right.value, out);
      return true;
    }
  }
  if constexpr (!kAll) return body_expression_out(cb, index, base, out);
  if (e.shape == BodyExpr::words_op) {
    // (What the general form below computes when both are integers.)
    const BodyOp& op = cb.k->ops[e.op_begin];
    const Cell* a = word_operand(cb, e.first, base);
    int32_t b = op.right.value;
    bool fits = a && a->is(TypeId::integer);
    if (fits && op.right.kind != BodyOperand::integer) {
      const Cell* r = word_operand(cb, op.right, base);
      fits = r && r->is(TypeId::integer);
      if (fits) b = r->integer();
    }
    if (fits) [[likely]]
      return integer_op<true>(op.f, a->integer(), b, out);
  }
  if ((e.boundary >= 0 && !boundary_clear(cb, e.boundary, base)) ||
      !body_operand(cb, e.first, base, out))
    return false;
  for (const BodyOp *op = cb.k->ops + e.op_begin, *end = op + e.op_count; op < end; op++) {
    Cell right;
    if (!out->is(TypeId::integer) || !body_operand(cb, op->right, base, &right) ||
        !right.is(TypeId::integer) || !integer_op<true>(op->f, out->integer(), right.integer(), out))
      return false;
  }
  return true;
}

bool body_expression_out(const CompiledBody& cb, int32_t index, Cell* base, Cell* out) {
  return body_expression(cb, index, base, out);
}

// The cell of this body that stands at `index` of the compiled cells (of
// its block j).
[[gnu::always_inline]] inline const Cell* own_cell(const CompiledBody& cb, int32_t j,
                                                   int32_t index) {
  const BodyBlock& b = cb.k->blocks[j];
  return memory::series(cb.nodes[j])->cells() + b.head + (index - b.first);
}
// The block of the compiled cells that holds `index`.
inline int32_t block_of(const CompiledCode& k, int32_t index) {
  int32_t j = 0;
  while (j + 1 < k.block_count && !(index >= k.blocks[j].first &&
                                    index < k.blocks[j].first + k.blocks[j].count))
    j++;
  return j;
}

// True when the body's block j holds what its compiled cells stand for
// (see CellKind): the cells it was compiled from, the body's own contexts
// and blocks in place of theirs.
[[gnu::noinline]] bool block_matches(const CompiledBody& cb, int32_t j) {
  const CompiledCode& k = *cb.k;
  const BodyBlock& b = k.blocks[j];
  SeriesBuffer* s = memory::series(cb.nodes[j]);
  if (static_cast<int32_t>((s->tail - s->offset) >> 4) - b.head != b.count) return false;
  const Cell* have = s->cells() + b.head;
  for (int32_t i = 0; i < b.count; i++) {
    Cell want = k.cells[b.first + i];
    switch (k.kinds[b.first + i]) {
      case CellKind::exact:
        break;
      case CellKind::local:
        want.data1 = cb.ctx;
        break;
      case CellKind::self:
        want.data1 = cb.self;
        break;
      case CellKind::child:
        want.data2 = cb.nodes[k.child[b.first + i]];
        break;
      case CellKind::any_node:
        want.data2 = have[i].data2;
        break;
    }
    if (!same_cells(have + i, &want, 1)) return false;
  }
  return true;
}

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

// QEL_COMPILE=verify: an epoch said the body is current, but its blocks
// (and, for the run_epoch, its words) are not what it was compiled from.
[[gnu::noinline, noreturn]] void verify_failed(const CompiledBody& cb, const char* what) {
  char how[128];
  std::snprintf(how, sizeof how, "was taken as current by its %s, but %s", what,
                blocks_current(cb) ? "its words' values changed" : "its blocks' cells changed");
  verify_stop("compiled body", cb.node, how);
}

// QEL_COMPILE=verify, once a run's steps gave the body's value: every
// statement after the first that the run reached or ended before (`last`:
// the statement that ended it, or the end) starts where the walker would
// start one, read from the code as it is now (a word there holding an
// operator would continue the statement before it).
[[gnu::noinline]] void verify_statement_starts(const CompiledBody& cb, Cell* base,
                                               const BodyStatement* last) {
  const BodyBlock& top = cb.k->blocks[0];
  const int32_t n = std::min<int32_t>(static_cast<int32_t>(last - cb.k->statements) + 2,
                                      cb.k->statement_count);
  for (int32_t i = 1; i < n; i++) {
    const Cell* c = own_cell(cb, 0, top.first + (cb.k->statements[i].pc - top.head));
    if (!c->is(TypeId::word)) continue;
    const Cell* v = c->context() == cb.ctx && c->word_index() >= 0
                        ? (base + c->word_index() < stack::top ? base + c->word_index() : nullptr)
                        : peek_value(c);
    if (v && v->is(TypeId::op))
      verify_stop("compiled body", cb.node,
                  "ends a statement before a word that holds an operator");
  }
}
[[gnu::always_inline]] inline void verify_run(const CompiledBody& cb, Cell* base,
                                              const BodyStatement* last) {
  if (compile_mode == CompileMode::verify) [[unlikely]]
    verify_statement_starts(cb, base, last);
}

// Marks the body's blocks, so that a change to their cells moves the code
// epoch; they are current at this epoch. A block marked here for the first
// time moves it too when a collection has run since the last such move: its
// node may be one another body was compiled from before that block was
// collected, whose epoch must not vouch for it. (Without a collection no
// node of a body's block is used again: the only series given back at once
// are contexts' word blocks, which no body is made of. So the first call of
// each of many new functions does not make every compiled body compare its
// blocks again.)
uint64_t marked_after_cycle = ~uint64_t{0};
void mark_blocks(const CompiledBody& cb) {
  bool marked = false;
  for (int32_t j = 0; j < cb.k->block_count; j++) {
    SeriesBuffer* s = memory::series(cb.nodes[j]);
    if (!(s->flags & series_flag::compiled)) {
      s->flags |= series_flag::compiled;
      marked = true;
    }
  }
  if (marked && marked_after_cycle != collector::cycles) {
    memory::code_epoch++;
    marked_after_cycle = collector::cycles;
  }
  cb.code_epoch = memory::code_epoch;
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
    same = (buf(*body)->flags & series_flag::compiled) != 0;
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

// A hash of the body's cells from its head, the same for bodies whose cells
// differ only where CellKind lets them (their words' contexts but for the
// global one, whether a word is the function's own; their blocks' nodes).
uint64_t shape_hash(const Cell& body, Node ctx) {
  SeriesBuffer* s = buf(body);
  const int32_t head = body.head() < 0 ? 0 : body.head();
  const int32_t n = static_cast<int32_t>((s->tail - s->offset) >> 4) - head;
  uint64_t h = 0x9E3779B97F4A7C15u ^ (static_cast<uint64_t>(n) << 32) ^ static_cast<uint32_t>(head);
  const Cell* c = s->cells() + (head < 0 ? 0 : head);
  for (int32_t i = 0; i < n; i++, c++) {
    uint32_t w[4];
    std::memcpy(w, c, sizeof w);
    if ((c->is(TypeId::word) || c->is(TypeId::set_word)) && c->context() &&
        c->context() != context::global)
      w[1] = c->context() == ctx ? 1 : 2;
    else if (c->is(TypeId::block) || c->is(TypeId::paren))
      w[2] = 0;
    for (uint32_t x : w) h = (h ^ x) * 0x100000001B3u;
  }
  return h ^ (h >> 29);
}

// The steps' properties and the kinds of their cells, once compiled.
void finish_code(CompiledCode& k) {
  k.pure = k.pure_calls = k.steps_only = true;
  for (int32_t i = 0; i < k.statement_count; i++) {
    const BodyStatement& st = k.statements[i];
    if (st.kind == BodyStatement::sets) k.pure = k.pure_calls = false;
    if (st.kind != BodyStatement::branches) continue;
    // (A branch that sets a word runs no other code, but its store is
    // seen: a call of the body is no pure one.)
    const auto runs_nothing = [](const BodyBranch& b) {
      return b.kind == BodyBranch::value || b.kind == BodyBranch::returns ||
             b.kind == BodyBranch::sets;
    };
    if (!runs_nothing(st.taken) || (st.conditional == 3 && !runs_nothing(st.other)))
      k.pure = k.steps_only = false;
    if (st.taken.kind == BodyBranch::sets ||
        (st.conditional == 3 && st.other.kind == BodyBranch::sets))
      k.pure = k.pure_calls = false;
    if (st.taken.kind == BodyBranch::general ||
        (st.conditional == 3 && st.other.kind == BodyBranch::general))
      k.pure_calls = false;
  }
  for (int32_t i = 0; i < k.cell_count; i++) k.kinds[i] = CellKind::exact;
  for (int32_t j = 1; j < k.block_count; j++) {
    k.kinds[k.blocks[j].parent] = CellKind::child;
    k.child[k.blocks[j].parent] = static_cast<int8_t>(j);
  }
  for (int32_t i = 0; i < k.statement_count; i++) {
    const BodyStatement& st = k.statements[i];
    if (st.kind != BodyStatement::branches) continue;
    for (int32_t b = st.block, e = st.block + (st.conditional == 3 ? 2 : 1); b < e; b++)
      if (k.kinds[b] == CellKind::exact) k.kinds[b] = CellKind::any_node;
  }
  for (int32_t i = 0; i < k.cell_count; i++) {
    const Cell& c = k.cells[i];
    if (k.kinds[i] != CellKind::exact || !(c.is(TypeId::word) || c.is(TypeId::set_word)) ||
        !c.context() || c.context() == context::global)
      continue;
    if (c.context() == k.ctx)
      k.kinds[i] = CellKind::local;
    else if (c.context() == k.self)
      k.kinds[i] = CellKind::self;
  }
}

// Binds the record `cb` (its node, context and generation set) to the
// steps `k` when the body's blocks hold what they stand for: its own
// blocks' nodes and its fields' object found on the way.
bool bind_to(CompiledBody& cb, CompiledCode& k, const Cell& body) {
  const int32_t head = body.head() < 0 ? 0 : body.head();
  if (!k.ok || k.library != in_library || head != k.blocks[0].head) return false;
  cb.k = &k;
  cb.code_generation = k.generation;
  cb.self = 0;
  cb.nodes[0] = body.node();
  for (int32_t j = 0; j < k.block_count; j++) {
    const BodyBlock& b = k.blocks[j];
    if (j > 0) {
      // (Its parent block, before it, is matched: the cell is in it.)
      const Cell* c = own_cell(cb, block_of(k, b.parent), b.parent);
      if (c->type() != k.cells[b.parent].type() || c->head() != b.head) return false;
      cb.nodes[j] = c->node();
    }
    SeriesBuffer* s = memory::series(cb.nodes[j]);
    if (((s->flags & series_flag::library) != 0) != k.library ||
        static_cast<int32_t>((s->tail - s->offset) >> 4) - b.head != b.count)
      return false;
    if (k.self && !cb.self) {
      for (int32_t i = 0; i < b.count; i++) {
        if (k.kinds[b.first + i] != CellKind::self) continue;
        const Cell* w = own_cell(cb, j, b.first + i);
        if (w->type() != k.cells[b.first + i].type()) return false;
        const Node self = w->context();
        if (!self || self == context::global) return false;
        const Cell* cc = memory::series(self)->cells();
        if (cc->has_flag(cell_flag::on_stack) || context::kind(cc) != context::Kind::object)
          return false;
        cb.self = self;
        break;
      }
    }
  }
  if (k.self && !cb.self) return false;
  // (Once every node is known: a block's cells name the nodes of those in
  // it.)
  for (int32_t j = 0; j < k.block_count; j++)
    if (!block_matches(cb, j)) return false;
  return true;
}

// The steps of a body that did not compile.
CompiledCode failed_code;
// The hashes of bodies that did not compile, by slot.
struct FailedShape {
  uint64_t hash;
  uint32_t skips;
};
FailedShape failed_shapes[kCodeSlots];
constexpr uint32_t kRetryFailed = 64;
// The record compile_body compiles into (swapped with the one it replaces
// among code_slots, which bodies bound to it go on running until it is
// compiled into again). `spare_bound`: it has been among code_slots since it
// was last compiled into (bodies may be bound to it); a record only the
// compiler has held (a shape that did not compile) is compiled into again
// without moving the code epoch.
CompiledCode* spare_code = nullptr;
bool spare_bound = false;

// The compiled form of the body (`base`: its function's values): the steps
// of a body of the same cells when there are some (shared), else compiled.
// Null, nothing done, only `in_run` (during a pure run, whose bodies' steps
// it may neither compile into nor bind again): when that would be needed.
[[gnu::noinline]] CompiledBody* compile_body(const Cell& body, Node ctx, Cell* base,
                                             bool in_run = false) {
  const Node node = body.node();
  CompiledBody** set = body_set(node);
  CompiledBody** slot = set[0] && set[0]->node == node   ? &set[0]
                        : set[1] && set[1]->node == node ? &set[1]
                        : !set[0]                        ? &set[0]
                                                         : &set[1];
  if (*slot && in_run && (*slot)->checked_run == pure_run_id) return nullptr;
  if (!*slot) *slot = new CompiledBody;
  CompiledBody& cb = **slot;
  cb.node = node;
  cb.ctx = ctx;
  cb.generation = ++body_generations;
  cb.all_epoch = 0;
  cb.checked_run = 0;
  cb.blocked_above = nullptr;
  const uint64_t h = shape_hash(body, ctx);
  CompiledCode** const codes = code_set(h);
  const uint32_t way = code_way(codes, h);
  code_to_front(codes, way);
  CompiledCode*& code = codes[0];
  if (!(code && code->hash == h && bind_to(cb, *code, body) && words_current(*code))) {
    if (in_run) {
      cb.node = 0;
      return nullptr;
    }
    // (A body of the cells of one that did not compile is taken as not
    // compiling either, but for one in kRetryFailed, which tries: what the
    // compiler found may have changed since.)
    FailedShape& failed = failed_shapes[h & (kCodeSlots - 1)];
    if (failed.hash == h && ++failed.skips < kRetryFailed) {
      cb.ok = cb.pure = cb.pure_calls = cb.steps_only = false;
      cb.k = &failed_code;
      cb.code_generation = failed_code.generation;
      return &cb;
    }
    if (!spare_code) spare_code = new CompiledCode;
    CompiledCode& k = *spare_code;
    // (Bodies bound to what it held find their steps gone: their code epoch
    // is past, and fresh() tells them.)
    if (spare_bound) {
      memory::code_epoch++;
      spare_bound = false;
    }
    static_cast<CodeCounts&>(k) = {};
    k.word_limit = 0;
    k.generation = ++code_generations;
    k.hash = h;
    k.ctx = ctx;
    k.self = 0;
    k.library = in_library;
    k.ok = BodyCompiler{k, ctx, base}.compile(body);
    if (!k.ok) {
      failed = {h, 0};
      cb.ok = cb.pure = cb.pure_calls = cb.steps_only = false;
      cb.k = &failed_code;
      cb.code_generation = failed_code.generation;
      return &cb;
    }
    finish_code(k);
    std::swap(code, spare_code);
    spare_bound = spare_code != nullptr;
    cb.k = code;
    cb.code_generation = code->generation;
    cb.self = code->self;
    for (int32_t j = 0; j < code->block_count; j++) cb.nodes[j] = code->blocks[j].node;
  }
  cb.ok = true;
  cb.pure = cb.k->pure;
  cb.pure_calls = cb.k->pure_calls;
  cb.steps_only = cb.k->steps_only;
  mark_blocks(cb);
  cb.all_epoch = run_epoch;
  return &cb;
}

// A branch the steps do not run, taken in the body's last expression (one
// left to the general path, or one of calls): evaluated under the
// conditional's frame as eval_if evaluates it, a branch of calls by the
// compiled steps (call_expression); the value is the body's.
[[gnu::noinline]] void run_branch(const CompiledBody& cb, const BodyStatement& st,
                                  const Cell& cond, bool truth, Cell* base);

// A branch that is not pure, found by a run before the function's body was
// set up to run (its words' values in the frame): the run once it is takes
// it at once.
struct DeferredBranch {
  Node node = 0;
  const CompiledBody* cb;
  const BodyStatement* st;
  Cell cond;
  bool truth;
  // Or, when not negative: where the body's evaluation goes on (the
  // statements before it done, set-words among them).
  int32_t resume = -1;
};
DeferredBranch deferred;

// The steps of a compiled body `cb` found current (body_known), as
// run_compiled_body runs them.
[[gnu::always_inline]] inline bool run_statements(CompiledBody* cb, const Cell& body, Node ctx,
                                                  Cell* base, bool running);


}  // namespace

bool compiled_branch_deferred() { return deferred.node != 0; }

namespace {

// The rest of a running body from position pc on (the statements before it
// done), evaluated as the body's own evaluation goes on from there: the
// same position cells, nesting and value in slot 0.
[[gnu::noinline]] void resume_body(const Cell& body, int32_t pc) {
  Cell rest = body;
  rest.set_head(pc);
  passing::eval(&rest, Chain::yes);
}

// The value cell a set-word statement writes (a field's marked assigned),
// or null when it cannot be written in place (a watched object's field:
// the general set-word sends the notice).
[[gnu::always_inline]] inline Cell* set_slot(const CompiledBody& cb, const BodyOperand& t,
                                             Cell* base) {
  if (t.kind == BodyOperand::local) {
    Cell* v = base + t.value;
    return v < stack::top ? v : nullptr;
  }
  if (t.kind == BodyOperand::global) return global_value(t.value);
  const Node ctx = t.kind == BodyOperand::self_field ? cb.self : t.ctx;
  Cell* v = object_field(ctx, t.value);
  if (!v) return nullptr;
  if (context::notice_wanted(memory::series(ctx)->cells() + 1)) return nullptr;
  // (context::word_cell, in place.)
  memory::series(context::words_node(ctx))->cells()[t.value].set_flag(cell_flag::assigned);
  return v;
}

// A branch that sets a word (BodyBranch::sets), taken: made as a set-word
// statement, its value (the branch's) into `v`; false, nothing stored, when
// its value does not fit or the word cannot be written in place. (Out of
// line: the bodies without such branches keep their hot path.)
[[gnu::noinline]] bool branch_set(const CompiledBody& cb, const BodyBranch& b, Cell* base,
                                  Cell* v) {
  Cell* slot;
  if (!body_expression(cb, b.expr, base, v) ||
      !(slot = set_slot(cb, cb.k->targets[b.target], base)))
    return false;
  // (As the set-word's own evaluation counts: compiled bodies compare
  // their words again.)
  run_epoch++;
  *slot = *v;
  return true;
}

// The compiled form of a function's body, `base` its values: compiled at
// its first call, again when its cells or words changed.
[[gnu::always_inline]] inline CompiledBody* current_body(const Cell& body, Node ctx, Cell* base) {
  CompiledBody* cb = find_body(body.node());
  if (!cb) [[unlikely]] {
    cb = compile_body(body, ctx, base);
  } else if (cb->ok && !body_known(*cb, &body)) [[unlikely]] {
    cb = compile_body(body, ctx, base);
  }
  return cb;
}

// Whether a compiled body may run for this call: compiled, for this
// function's context, and on the same side of the library line.
[[gnu::always_inline]] inline bool runs_here(const CompiledBody& cb, const Cell& body, Node ctx) {
  return cb.ok && cb.ctx == ctx && same_side(body);
}

}  // namespace

// Runs a function's body by its compiled steps (see above) when it has
// them and they fit the values: true when the body was run, its result in
// slot 0 as the block's evaluation would leave it (a `return` as its frame
// would). False when nothing was done. The function's frame is the top one;
// `running`: the body is set up to run (run_function), else a branch that
// is not pure is left to that run.
[[gnu::noinline, gnu::flatten]] bool run_compiled_body(const Cell& body, Node ctx, Cell* base,
                                                   bool running) {
  if (running && deferred.node) {
    const Node node = deferred.node;
    deferred.node = 0;
    if (node == body.node()) {
      if (deferred.resume >= 0) {
        resume_body(body, deferred.resume);
        return true;
      }
      run_branch(*deferred.cb, *deferred.st, deferred.cond, deferred.truth, base);
      return true;
    }
  }
  // (An interrupt is taken by the general evaluation of the body: a body
  // called again and again from C++, a sort's comparator, meets no other
  // place that looks.)
  if (!fast_paths || !pure_room() ||
      stack::frame_top >= stack::frame_limit || runtime::interrupt_pending) [[unlikely]]
    return false;
  CompiledBody* const cb = current_body(body, ctx, base);
  if (!runs_here(*cb, body, ctx)) return false;
  // (A run before the set-up that left its rest to the set-up's run is not
  // made again: its stores are done.)
  if (!running && deferred.node == body.node()) [[unlikely]]
    return false;
  return run_statements(cb, body, ctx, base, running);
}

// run_compiled_body (not running) for a call whose frame is not pushed: a
// body whose steps run no other code (steps_only, only set on a compiled
// body) is run as there; false
// for any other, nothing done. (The caller pushes the frame before going
// on the general way: a body stuck after a set-word's store has left its
// rest for the run, as run_compiled_body leaves it.)
[[gnu::noinline, gnu::flatten]] bool run_compiled_unframed(const Cell& body, Node ctx, Cell* base) {
  if (!fast_paths || !pure_room() || runtime::interrupt_pending) [[unlikely]]
    return false;
  CompiledBody* const cb = current_body(body, ctx, base);
  if (!cb->steps_only || !runs_here(*cb, body, ctx) || deferred.node == body.node()) [[unlikely]]
    return false;
  return run_statements(cb, body, ctx, base, false);
}

// A call of the function! `fn` whose `argc` argument values the caller
// wrote at the stack top (not pushed), computed in place when its body is
// compiled and pure (its steps run nothing and cannot fail): nothing the
// call would push, set or evaluate can be seen once it is done, except its
// value, into `out`. False, nothing done, when it does not apply: another
// kind of function or call, a trace, an argument of a type the spec
// refuses, a body whose steps no longer fit its values, or stacks too full
// for the frame and evaluations the call would take (the general call
// then raises what it raises).

namespace {

// What a call computed in place (pure_call, a pure run's) asks of the
// value called, `fn`: a function! called plainly, with `argc` arguments of
// the types its spec takes (their values at `args`), its body a block on
// this side of the library mark, and `room` stack cells free beyond its
// arguments, locals and 8. Its body (its spec's summary in `ci`), or null.
const Cell* callee_body(const Cell* fn, int32_t argc, const Cell* args, int32_t room,
                        CacheInfo& ci) {
  if (!fn || !fn->is(TypeId::function) || !plain_call(fn)) return nullptr;
  ci = plain_cache(fn, function::kExtras);
  if (ci.count != argc || stack::limit - stack::top <= room + argc + ci.locals + 8) return nullptr;
  const Cell* body = function::extra(fn, function::kBody);
  if (!body->is(TypeId::block) || !same_side(*body)) return nullptr;
  for (int32_t i = 1; i <= argc; i++)
    if (!(descriptor(ci, i).types & (uint64_t{1} << static_cast<uint8_t>(args[i - 1].type()))))
      return nullptr;
  return body;
}
// What a call site keeps of a call computed in place (a PureCallCache, a
// BodyCall::Cache): the function value, its compiled body and that body's
// compilation, its locals and argument types, the library mark.
template <typename Cache>
void keep_callee(Cache& site, const Cell* fn, CompiledBody* cb, const CacheInfo& ci, int32_t argc) {
  site.fn = *fn;
  site.body = cb;
  site.generation = cb->generation;
  site.locals = ci.locals;
  site.library = in_library;
  for (int32_t i = 0; i < argc; i++) site.types[i] = descriptor(ci, i + 1).types;
}

// pure_call's first call at a site, or a call the site's cache does not
// stand for: the function value and its body checked and the body compiled
// when it must be; the cache filled. (The arguments are at `base`, the
// stack top; pushed with the locals on success.)
[[gnu::noinline]] CompiledBody* pure_call_prepare(const Cell* fn, int32_t argc, Cell* base,
                                                  PureCallCache* cache) {
  CacheInfo ci;
  const Cell* body;
  if (!fast_paths || !(body = callee_body(fn, argc, base, 0, ci)))
    return nullptr;
  const Node ctx = fn->data1;
  CompiledBody* cb = find_body(body->node());
  // (A body compiled impure is left to the general call, which compiles it
  // again when it changed.)
  if (cb && cb->node == body->node() && (!cb->ok || !cb->pure)) return nullptr;
  stack::top = base + argc;
  if (ci.locals > 0) function::init_locals(ci.locals);
  if (!cb || cb->node != body->node() || !blocks_known(*cb, body) || !words_current(*cb))
    cb = compile_body(*body, ctx, base);
  if (!cb->ok || !cb->pure || cb->ctx != ctx) {
    stack::top = base;
    return nullptr;
  }
  if (cache && argc <= PureCallCache::kMaxArgs) {
    keep_callee(*cache, fn, cb, ci, argc);
    cache->code_epoch = memory::code_epoch;
    cache->words = 0;
  }
  return cb;
}

}  // namespace

namespace {

// --- pure runs ----------------------------------------------------------------
//
// A call of a function whose body's branches call functions (`(fib n - 1) +
// fib n - 2`) is computed in place, callees and all, when every body it
// reaches is compiled and pure but for such calls, every value fits the
// steps, and the walker's calls would have found room for all they push
// (`PureBudget`, counted per call level with a margin). Nothing is seen of
// such a run but its value (and `return`'s value in flight, as the walker
// leaves it); when anything does not fit, nothing has been done and the
// general call runs. Each body a run reaches is checked once a run (its
// blocks and words cannot change while it lasts: nothing else runs).


// What the walker's calls would have pushed so far (frames, nesting levels,
// stack cells beyond the arguments and locals this run pushes itself).
// One call level counts the call's frame and a conditional's and one more,
// the body, the branch, two parens and one more, and 16 stack cells besides
// the arguments and locals (the call's own slot, a conditional's and its
// arguments, the values under evaluation): `pure_levels` is the number of
// levels the frames and nesting levels left at the run's start allow.
int32_t pure_levels = 0;
struct PureBudget {
  int32_t depth = 0;
  // The stack cells counted so far (16 a level).
  int32_t cells() const { return depth * 16; }
  // (With room for a call's arguments at the stack top.)
  bool enter() {
    depth++;
    return depth <= pure_levels && stack::limit - stack::top > cells() + 8 + BodyCall::kMaxArgs &&
           !runtime::interrupt_pending;
  }
};

bool pure_run_body(const CompiledBody& cb, Cell* base, Cell* out, PureBudget budget);

// A call of a call expression (`c`, of the body `caller` whose values are
// at `at`) whose site's cache does not stand for the callee: its value into
// `out`, or false (nothing done, the stack as it was); the cache filled.
[[gnu::noinline]] bool pure_run_call(const CompiledBody& caller, const BodyCall& c, Cell* at,
                                     Cell* out, PureBudget budget) {
  Cell args[BodyCall::kMaxArgs] = {};
  CacheInfo ci;
  const Cell* body;
  const Cell* fn = global_value(c.global);
  const int32_t argc = c.argc;
  if (!budget.enter()) return false;
  for (int32_t i = 0; i < argc; i++)
    if (!body_expression<false>(caller, c.args[i], at, args + i)) return false;
  if (!(body = callee_body(fn, argc, args, budget.cells(), ci))) return false;
  Cell* base = stack::top;
  for (int32_t i = 0; i < argc; i++) base[i] = args[i];
  stack::top = base + argc;
  if (ci.locals > 0) function::init_locals(ci.locals);
  const Node ctx = fn->data1;
  CompiledBody* cb = find_body(body->node());
  bool done = false;
  if (cb && cb->node == body->node() && cb->ok && cb->checked_run == pure_run_id) {
    if (compile_mode == CompileMode::verify &&
        (!blocks_current(*cb) || !words_current(*cb))) [[unlikely]]
      verify_failed(*cb, "pure run");
  } else if (!cb || cb->node != body->node() || !blocks_known(*cb, body) ||
             !words_current(*cb)) {
    // (Not over a body this run is running: its steps are still read.)
    if (cb && cb->checked_run == pure_run_id) {
      stack::top = base;
      return false;
    }
    if (!(cb = compile_body(*body, ctx, base, true))) {
      stack::top = base;
      return false;
    }
  }
  if (cb->ok && cb->pure_calls && cb->ctx == ctx) {
    cb->checked_run = pure_run_id;
    keep_callee(c.cache, fn, cb, ci, argc);
    c.cache.room = std::max(argc + ci.locals, BodyCall::kMaxArgs) + 8;
    done = pure_run_body(*cb, base, out, budget);
  }
  stack::top = base;
  return done;
}

// The callee a call site kept, checked once in each pure run (and, with
// QEL_COMPILE=verify, compared in full at every call): its blocks and
// words current. (Out of line: the pure runs' loops keep their registers.)
[[gnu::noinline]] bool callee_current(CompiledBody& callee, const Cell* fn) {
  if (callee.checked_run != pure_run_id) {
    if (!blocks_known(callee, function::extra(fn, function::kBody)) || !words_current(callee))
      return false;
    callee.checked_run = pure_run_id;
  } else if (!blocks_current(callee) || !words_current(callee)) {
    verify_failed(callee, "pure run");
  }
  return true;
}

// An operand of a call expression: pure, or a call (in a paren or not).
[[gnu::always_inline]] inline bool pure_run_operand(const CompiledBody& cb,
                                                    const BodyCallOperand& o, Cell* base,
                                                    Cell* out, const PureBudget& budget) {
  if (o.kind == BodyCallOperand::pure) return body_operand(cb, o.operand, base, out);
  const BodyCall& c = cb.k->calls[o.index];
  const Cell* fn = global_value(c.global);
  const BodyCall::Cache& k = c.cache;
  // The call site's last callee: its checks made then still hold while
  // the function value and the compilation of its body are the same.
  if (!fn || !k.body || !same_cells(fn, &k.fn, 1) || k.body->generation != k.generation ||
      k.library != in_library) [[unlikely]]
    return pure_run_call(cb, c, base, out, budget);
  // (The arguments are computed where the callee's values go: k.room
  // leaves room for them, as enter() would.)
  PureBudget b = budget;
  Cell* args = stack::top;
  if (++b.depth > pure_levels || stack::limit - args <= b.cells() + k.room ||
      runtime::interrupt_pending)
    return false;
  const int32_t argc = c.argc;
  const auto arg = [&](int32_t i) {
    return body_expression<false>(cb, c.args[i], base, args + i) &&
           (k.types[i] & (uint64_t{1} << static_cast<uint8_t>(args[i].type())));
  };
  if (argc == 1) {
    if (!arg(0)) return false;
  } else {
    for (int32_t i = 0; i < argc; i++)
      if (!arg(i)) return false;
  }
  CompiledBody* callee = k.body;
  if (callee->checked_run != pure_run_id || compile_mode == CompileMode::verify) [[unlikely]] {
    if (!callee_current(*callee, fn)) return false;
  }
  stack::top = args + argc;
  if (k.locals > 0) function::init_locals(k.locals);
  const bool done = pure_run_body(*callee, args, out, b);
  stack::top = args;
  return done;
}

// --- the statement runner ---------------------------------------------------
//
// One runner for a compiled body's statements, used three ways: `pure` (a
// pure body called in place, pure_call: its value into `out`, false when
// nothing was done), `run` (a body of a pure run, pure_run_body: the same,
// its call branches' calls made in place by pure_run_operand within
// `budget`) and `framed` (run_compiled_body, the body's frame the top one:
// set-words stored, a branch that runs other code taken under its
// conditional's frame, the value in slot 0 as the block's evaluation leaves
// it; true when the body was run, false when nothing was done or, not
// `running`, what is left is deferred to the body's run: DeferredBranch).
// Each way is an instance of its own, holding only what it takes: the
// pure runs' recursive calls keep their values in registers, reading whole
// expressions out of line but for the two commonest forms
// (body_expression<false>).
enum class Steps : uint8_t { pure, run, framed };
struct Framed {
  const Cell* body;
  Node ctx;
  bool running;
};

// Leaves the rest of a body run before its set-up to that run (see
// DeferredBranch): a branch to take, or where to go on (`resume`).
[[gnu::noinline]] void defer(const CompiledBody& cb, const Framed& fr, const BodyStatement* st,
                             const Cell* cond, bool truth, int32_t resume) {
  deferred.node = fr.body->node();
  deferred.cb = &cb;
  deferred.st = st;
  if (cond) deferred.cond = *cond;
  deferred.truth = truth;
  deferred.resume = resume;
}

template <Steps kHow>
[[gnu::always_inline]] inline bool run_steps(const CompiledBody& cb, Cell* base, Cell* out,
                                             const Framed* fr = nullptr,
                                             const PureBudget& budget = {}) {
  constexpr bool kAll = kHow != Steps::run;
  // (A run in place makes the value in `out`: each statement, of which
  // there is one at least, sets it.)
  Cell own;
  Cell& v = kHow == Steps::framed ? own : *out;
  // (Once a set-word has stored its value, what no longer fits is left to
  // the general evaluation from that statement on.)
  [[maybe_unused]] bool stored = false;
  const BodyStatement* st = cb.k->statements;
  for (const BodyStatement* end = st + cb.k->statement_count; st < end; st++) {
    if constexpr (kHow == Steps::framed) {
      if (st->kind == BodyStatement::sets) {
        Cell* slot;
        if (!body_expression(cb, st->expr, base, &v) || !(slot = set_slot(cb, st->target, base)))
          goto stuck;
        // (As the set-word's own evaluation counts: compiled bodies compare
        // their words again.)
        run_epoch++;
        *slot = v;
        stored = true;
        continue;
      }
    }
    if (st->kind != BodyStatement::branches) {
      if (!body_expression<kAll>(cb, st->expr, base, &v)) goto stuck;
      if (st->kind == BodyStatement::returns) goto returned;
      continue;
    }
    {
      // (A function's word compared with an integer is decided without
      // making the logic value: the truths are unless's when it is one.)
      bool truth;
      Cell cond;
      const Cell* cv = base + st->cond_local;
      if (st->truths && cv < stack::top && cv->is(TypeId::integer)) [[likely]] {
        const int32_t a = cv->integer(), r = st->cond_integer;
        truth = (st->truths >> ((a > r) - (a < r) + 1)) & 1;
      } else {
        if (!body_expression<kAll>(cb, st->expr, base, &cond) || cond.is(TypeId::unset))
          goto stuck;
        truth = !is_falsy(&cond) != (st->conditional == 2);
      }
      if (!truth && st->conditional != 3) {
        set_none(&v);
        continue;
      }
      const BodyBranch& b = truth ? st->taken : st->other;
      if constexpr (kHow == Steps::framed) {
        if (b.kind == BodyBranch::calls || b.kind == BodyBranch::general) {
          // (The conditional's frame holds the condition's value, not made
          // by a comparison decided above.)
          if (st->truths) set_logic(&cond, truth != (st->conditional == 2));
          if (fr->running) {
            run_branch(cb, *st, cond, truth, base);
            return true;
          }
          if (b.kind == BodyBranch::general) {
            defer(cb, *fr, st, &cond, truth, -1);
            return false;
          }
          // What run_function sets up for the body's run, which a call
          // branch needs of it. (Nothing the branch runs can return to
          // this frame: each callee has its own.)
          BodyRun setup(fr->ctx, base, stack::frame_top - 1, tracing_q);
          run_branch(cb, *st, cond, truth, base);
          return true;
        }
        if (b.kind == BodyBranch::sets) {
          if (!branch_set(cb, b, base, &v)) goto stuck;
          stored = true;
          continue;
        }
      }
      if constexpr (kHow == Steps::run) {
        if (b.kind != BodyBranch::calls) {
          if (!body_expression<kAll>(cb, b.expr, base, &v)) goto stuck;
          if (b.kind == BodyBranch::returns) goto returned;
          continue;
        }
        const BodyCallExpr& x = cb.k->call_exprs[b.expr];
        if (!pure_run_operand(cb, x.first, base, &v, budget)) return false;
        for (int32_t k = x.step_begin, n = x.step_begin + x.step_count; k < n; k++) {
          const BodyCallStep& step = cb.k->steps[k];
          Cell r;
          if (!v.is(TypeId::integer) || !pure_run_operand(cb, step.right, base, &r, budget) ||
              !r.is(TypeId::integer) || !integer_op<true>(step.f, v.integer(), r.integer(), &v))
            return false;
        }
        continue;
      }
      if (!body_expression<kAll>(cb, b.expr, base, &v)) goto stuck;
      if (b.kind == BodyBranch::returns) goto returned;
    }
  }
  verify_run(cb, base, st);
  if constexpr (kHow == Steps::framed) {
    *stack::push_slot() = v;
    *base = v;
  }
  return true;
stuck:
  if constexpr (kHow == Steps::framed) {
    if (!stored) return false;
    if (!fr->running) {
      defer(cb, *fr, st, nullptr, false, st->pc);
      return false;
    }
    resume_body(*fr->body, st->pc);
    return true;
  } else {
    return false;
  }
returned:
  verify_run(cb, base, st);
  // (As `return` leaves it.)
  unwind::thrown_value = v;
  if constexpr (kHow == Steps::framed) {
    *base = v;
    stack::top = base + 1;
  }
  return true;
}

// A pure run's body's value (see run_steps).
bool pure_run_body(const CompiledBody& cb, Cell* base, Cell* out, PureBudget budget) {
  return run_steps<Steps::run>(cb, base, out, nullptr, budget);
}

// A pure run of the body `cb` (found current) whose frame is the top one,
// its values from `base` on: true, the value in `out`, when it was done.
[[gnu::noinline]] bool pure_run(CompiledBody& cb, Cell* base, Cell* out) {
  stack::Frame* const at = stack::frame_top;
  if (cb.blocked_above && at > cb.blocked_above) return false;
  if (!fast_paths) return false;
  pure_run_id++;
  cb.checked_run = pure_run_id;
  pure_levels = std::min(static_cast<int32_t>(stack::frame_limit - stack::frame_top - 1) / 3,
                         static_cast<int32_t>(eval_pure_limit - eval_top - 1) / 5);
  PureBudget budget;
  if (budget.enter() && pure_run_body(cb, base, out, budget)) {
    cb.blocked_above = nullptr;
    return true;
  }
  // (A run that failed tried every call below it: the general calls made
  // now try none of them again.)
  cb.blocked_above = at;
  return false;
}

}  // namespace

bool pure_call_reads(const PureCallCache& cache, const Cell* slot) {
  const auto* cb = static_cast<const CompiledBody*>(cache.body);
  for (int32_t i = 0; i < cb->k->word_count; i++)
    if (global_value(cb->k->words[i].index) == slot) return true;
  return false;
}

bool pure_call(const Cell* fn, int32_t argc, Cell* out, PureCallCache* cache) {
  // (An interrupt is taken by the general call's evaluation of the body.
  // The stack's room, which pure_room also tests, is tested below with the
  // call's arguments and locals.)
  if (!fast_paths || eval_top >= eval_pure_limit ||
      stack::frame_top >= stack::frame_limit || runtime::interrupt_pending)
    return false;
  Cell* base = stack::top;
  CompiledBody* cb;
  // The call site's last function value, body and epochs (the words the
  // body's steps depend on are compared at each call: the caller may have
  // written one since without a general evaluation).
  if (cache && cache->body && same_cells(fn, &cache->fn, 1) &&
      (cb = static_cast<CompiledBody*>(const_cast<void*>(cache->body)))->generation ==
          cache->generation &&
      cache->code_epoch == memory::code_epoch && cache->library == in_library &&
      stack::limit - stack::top > argc + cache->locals + 8) [[likely]] {
    for (int32_t i = 0; i < argc; i++)
      if (!(cache->types[i] & (uint64_t{1} << static_cast<uint8_t>(base[i].type()))))
        return false;
    if (cache->words != 1 && !words_current(*cb)) return false;
    if (compile_mode == CompileMode::verify) [[unlikely]] {
      const Cell* body = function::extra(fn, function::kBody);
      if (body->node() != cb->node || !blocks_current(*cb) || !words_current(*cb))
        verify_failed(*cb, "call site's cache");
    }
    stack::top = base + argc;
    if (cache->locals > 0) function::init_locals(cache->locals);
  } else if (!(cb = pure_call_prepare(fn, argc, base, cache))) {
    return false;
  }
  const bool done = run_steps<Steps::pure>(*cb, base, out);
  stack::top = base;
  return done;
}

namespace {

[[gnu::always_inline]] inline bool run_statements(CompiledBody* cb, const Cell& body, Node ctx,
                                                  Cell* base, bool running) {
  Cell v;
  if (cb->pure_calls && !cb->pure && pure_run(*cb, base, &v)) {
    *stack::push_slot() = v;
    *base = v;
    return true;
  }
  const Framed fr{&body, ctx, running};
  return run_steps<Steps::framed>(*cb, base, nullptr, &fr);
}

// --- compiled calls -------------------------------------------------------
//
// A branch that calls functions, as `(fib n - 1) + fib n - 2`, is evaluated
// by the steps BodyCompiler made of it, each doing what the general path
// does at that point of the code: the same frames, stack slots, nesting
// count and position cell, so that a callee, an error or a collection sees
// the same. The steps take the shortcuts the code they stand for allows
// (a pure argument is computed before the call's frame is pushed, which
// nothing can see); where a value or the code no longer fits them (a
// non-integer operand, an operator, word or block changed by a callee),
// the general routine for that point takes over and finishes the
// expression.

// The call `index` through the word at pc of `code` (end: the code's end
// as its evaluation read it), as call_by_word. Answers the position after
// the call.
int32_t call_step(const CompiledBody& cb, int32_t index, const Cell& code, int32_t pc, int32_t end,
                  Cell* fbase) {
  const BodyCall& c = cb.k->calls[index];
  const Cell held = cb.k->cells[c.word];
  const Cell* v = global_value(held.word_index());
  const int32_t argc = c.argc, after = c.after;
  Cell args[BodyCall::kMaxArgs] = {};
  if (!v || tracing_q || !v->is(TypeId::function) || !plain_call(v) || !pure_room()) [[unlikely]]
    return call_by_word(v, held, code, pc + 1, end);
  const CacheInfo ci = plain_cache(v, function::kExtras);
  if (ci.count != argc) [[unlikely]]
    return call_by_word(v, held, code, pc + 1, end);
  for (int32_t i = 0; i < argc; i++)
    if (!body_expression(cb, c.args[i], fbase, args + i)) [[unlikely]]
      return call_by_word(v, held, code, pc + 1, end);
  Cell* fn_slot = stack::push(v);
  Cell* base = stack::top;
  push_frame(&held, stack::FrameKind::context);
  for (int32_t i = 1; i <= argc; i++) {
    const Descriptor d = descriptor(ci, i);
    stack::push(args + i - 1);
    typecheck(&held, fn_slot, i, d, stack::top - 1);
  }
  if (ci.locals > 0) function::init_locals(ci.locals);
  // A call of the body being run (a recursion) with nothing else run since
  // its comparisons runs its steps here, as run_compiled_body would.
  if (!trace_q && pure_room() && stack::frame_top < stack::frame_limit) {
    const Cell* body = function::extra(fn_slot, function::kBody);
    if (body->node() == cb.node && body->is(TypeId::block) && fn_slot->data1 == cb.ctx &&
        body_known(cb, body) &&
        run_statements(const_cast<CompiledBody*>(&cb), *body, cb.ctx, base, false)) {
      if (!exits::pending) end_call(fn_slot, base);
      return after;
    }
  }
  run_plain_function(fn_slot, base, held);
  return after;
}

// A block or paren of compiled call steps (`code`, a copy of its cell),
// evaluated as passing::eval(code, chain), its first expression by
// `first(pc, end)`. (A block crossing into or out of library code, or a
// trace, takes the general path.)
template <typename First>
[[gnu::always_inline]] inline void eval_compiled_block(const Cell& code, Chain chain,
                                                       First&& first) {
  if (runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
  SeriesBuffer* s = buf(code);
  const bool library = (s->flags & series_flag::library) != 0;
  if (library != in_library || tracing_q) [[unlikely]] {
    passing::eval(&code, chain);
    return;
  }
  // (What eval_pure_block leaves of a block that starts with a call.)
  s->flags |= series_flag::impure;
  const int32_t pc = code.head() < 0 ? 0 : code.head();
  const int32_t end = static_cast<int32_t>((s->tail - s->offset) >> 4);
  eval_values(code, pc, end, chain, library, first);
}

// A paren holding one call (its cell in the code, `paren`), evaluated as
// passing::eval(paren, Chain::no).
[[gnu::noinline]] void paren_call(const CompiledBody& cb, int32_t index, const Cell& paren,
                                  Cell* fbase) {
  const Cell code = paren;
  eval_compiled_block(code, Chain::no, [&](int32_t at, int32_t stop) {
    Cell* start = stack::top;
    at = call_step(cb, index, code, at, stop, fbase);
    // (Past the end read before, infix_chain reads nothing.)
    if (exits::pending || at >= stop) return at;
    return infix_chain(code, at, stop, start, buf(code));
  });
}

// An operand of a call expression at pc, pushed as eval_arg (prefix) would
// push it: the position after it, or -1 when a pure operand's value does
// not fit (nothing done).
[[gnu::always_inline]] inline int32_t call_operand(const CompiledBody& cb,
                                                   const BodyCallOperand& o, const Cell& code,
                                                   int32_t pc, int32_t end, Cell* fbase) {
  if (o.kind == BodyCallOperand::pure) {
    Cell v;
    if ((o.operand.kind == BodyOperand::paren && !pure_room()) ||
        !body_operand(cb, o.operand, fbase, &v))
      return -1;
    stack::push(&v);
    return pc + 1;
  }
  if (o.kind == BodyCallOperand::call) return call_step(cb, o.index, code, pc, end, fbase);
  paren_call(cb, o.index, *own_cell(cb, block_of(*cb.k, o.paren), o.paren), fbase);
  return pc + 1;
}

// The call expression `index` at pc of the branch block `code`, as
// eval_arg(code, pc, end, false, end) evaluates it.
[[gnu::always_inline]] inline int32_t call_expression(const CompiledBody& cb, int32_t index,
                                                      const Cell& code, int32_t pc, int32_t end,
                                                      Cell* fbase) {
  const uint32_t generation = cb.generation;
  const BodyCallExpr& x = cb.k->call_exprs[index];
  const int32_t steps = x.step_begin + x.step_count;
  Cell* start = stack::top;
  bool called = x.first.kind != BodyCallOperand::pure;
  const int32_t at = call_operand(cb, x.first, code, pc, end, fbase);
  if (at < 0) return eval_arg(code, pc, end, false, end);
  pc = at;
  if (exits::pending) return pc;
  for (int32_t k = x.step_begin; k < steps; k++) {
    // After a call, the code, the words and the compiled steps must still
    // be what they were (the callee may have changed any of them); the
    // general path goes on when they are not, as when the left operand is
    // no integer.
    if (called) {
      if (cb.generation != generation) break;
      if (!body_known(cb, nullptr)) break;
      called = false;
    }
    if (!start->is(TypeId::integer)) break;
    const BodyCallStep& step = cb.k->steps[k];
    const FastOp f = step.f;
    if (step.right.kind == BodyCallOperand::pure) {
      Cell v;
      if ((step.right.operand.kind == BodyOperand::paren && !pure_room()) ||
          !body_operand(cb, step.right.operand, fbase, &v) || !v.is(TypeId::integer) ||
          !integer_op<true>(f, start->integer(), v.integer(), start))
        break;
      stack::top = start + 1;
      pc += 2;
      continue;
    }
    // As infix_callee and infix_paren: the operator is kept before the call.
    const Cell o = cb.k->words[step.op_value].value, w = cb.k->cells[step.op_word];
    stack::top = start + 1;
    pc = call_operand(cb, step.right, code, pc + 1, end, fbase);
    if (exits::pending) return pc;
    called = true;
    if (start->is(TypeId::integer) && start[1].is(TypeId::integer) &&
        integer_op<true>(f, start->integer(), start[1].integer(), start)) [[likely]] {
      stack::top = start + 1;
    } else {
      infix_call(start, f, o, w);
      if (exits::pending) return pc;
    }
    if (k + 1 == steps) return pc;
  }
  return infix_chain(code, pc, end, start, buf(code));
}

void run_branch(const CompiledBody& cb, const BodyStatement& st, const Cell& cond, bool truth,
                Cell* base) {
  const bool either = st.conditional == 3;
  const Cell* blocks = own_cell(cb, 0, st.block);
  const BodyBranch& b = either && !truth ? st.other : st.taken;
  passing::framed_branch(cb.k->words[st.native].value, cb.k->cells[st.word], cond, blocks, either,
                         blocks[either && !truth ? 1 : 0], [&](const Cell& code) {
                           if (b.kind != BodyBranch::calls) {
                             passing::eval(&code, Chain::yes);
                             return;
                           }
                           // (`base`: the function's values.)
                           eval_compiled_block(code, Chain::yes, [&](int32_t at, int32_t stop) {
                             return call_expression(cb, b.expr, code, at, stop, base);
                           });
                         });
  if (!exits::pending) *base = stack::top[-1];
}

}  // namespace

}  // namespace qel::interpreter
