// Compiled function bodies prepared (see compiled_forms.h): a body's cells
// compiled into steps (BodyCompiler), the steps shared by the bodies whose
// cells differ only in their own words, fields' object and blocks' nodes
// (found by a hash of the cells, bound to each body: bind_to), a body
// found to hold what its steps were compiled from (block_matches) and its
// blocks marked so that a change to them moves the code epoch. The steps
// run in compiled.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "evaluator/compiled_forms.h"

namespace qel::interpreter::compiled {

CompiledBody* body_slots[1u << kBodySetBits][kBodyWays];
uint32_t code_generations = 0;

namespace {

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
uint32_t body_generations = 0;

// A new body record. Records are never freed (a set's place is bound
// again), so they are cut from chunks of 64, each aligned as a record is:
// one allocation for many, not one aligned allocation (a dearer one) each.
std::vector<CompiledBody*> record_chunks;
constexpr int32_t kChunk = 64;
int32_t records_left = 0;
CompiledBody* new_record() {
  if (records_left == 0) {
    record_chunks.push_back(new CompiledBody[kChunk]);
    records_left = kChunk;
  }
  return record_chunks.back() + (kChunk - records_left--);
}
// Each record made so far.
template <typename F>
void each_record(F f) {
  for (size_t c = 0; c < record_chunks.size(); c++) {
    const int32_t n = c + 1 == record_chunks.size() ? kChunk - records_left : kChunk;
    for (int32_t i = 0; i < n; i++) f(record_chunks[c][i]);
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
    int32_t parent = -1, parent_block = -1;
    for (int32_t j = 0; j < cb.block_count && parent < 0; j++) {
      const BodyBlock& b = cb.blocks[j];
      const Cell* from = memory::series(b.node)->cells() + b.head;
      if (&block >= from && &block < from + b.count) {
        parent = b.first + static_cast<int32_t>(&block - from);
        parent_block = j;
      }
    }
    if (cb.block_count > 0 && parent < 0) return -1;
    cb.blocks[cb.block_count++] = {block.node(), head, count, first, parent, parent_block};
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
    if (!word_target(c, out)) return false;
    const Cell* v = operand_cell(*out, cb.self, base);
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
  // The parens open around the expression at hand, and how many may be:
  // kMaxParenLevels, one in the operands of calls (whose steps test the
  // room for one paren's nesting level before they evaluate them).
  int32_t open_parens = 0, paren_limit = CompiledCode::kMaxParenLevels;
  struct OneParen {
    int32_t& limit;
    const int32_t saved;
    explicit OneParen(int32_t& l) : limit(l), saved(l) { l = 1; }
    ~OneParen() { limit = saved; }
  };
  // A paren holding one expression (parens in it up to paren_limit).
  bool paren(const Cell* c, BodyOperand* out) {
    if (open_parens >= paren_limit) return false;
    const Span p = span_of(*c);
    if (add_block(*c) < 0) return false;
    open_parens++;
    const int32_t e = expression(p.cells, p.head, p.lim, true);
    open_parens--;
    if (e != p.lim) return false;
    cb.paren_levels = std::max(cb.paren_levels, open_parens + 1);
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
      op.truths = fast_op_def(f).truths;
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
    const OneParen one(paren_limit);
    const Cell* v = peek_value(c);
    if (!v || !v->is(TypeId::function) || !plain_call(v)) return -1;
    const CacheInfo ci = plain_cache(v, function::kFunctionExtras);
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
    const OneParen one(paren_limit);
    if (c->is(TypeId::paren)) {
      const Counts counts = save();
      if (paren(c, &out->operand)) {
        out->kind = BodyCallOperand::pure;
        return pc + 1;
      }
      restore(counts);
      const int32_t inner = add_block(*c);
      const Span p = span_of(*c);
      if (inner < 0) return -1;
      out->paren_block = static_cast<int8_t>(cb.blocks[cb.block_count - 1].parent_block);
      if (call(p.cells, p.head, p.lim, p.head, inner) != p.lim) return -1;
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
  // The statement at pc (of the body's cells from `head`, copied from
  // `top` in cb.cells) compiled into `st`: where it ends, or -1.
  int32_t statement(BodyStatement& st, const Cell* cells, int32_t pc, int32_t lim, int32_t head,
                    int32_t top) {
    const Cell* c = cells + pc;
    if (const int32_t kind = conditional_at(c)) {
      st.kind = BodyStatement::branches;
      st.conditional = static_cast<uint8_t>(kind);
      st.word = static_cast<int8_t>(top + pc - head);
      st.native = static_cast<int8_t>(guard(c));
      const int32_t e = expression(cells, pc + 1, lim, true);
      const int32_t after = kind == 3 ? e + 2 : e + 1;
      if (st.native < 0 || e < 0 || after > lim || !cells[e].is(TypeId::block) ||
          !cells[after - 1].is(TypeId::block))
        return -1;
      st.expr = static_cast<int8_t>(cb.expr_count - 1);
      st.block = static_cast<int8_t>(top + e - head);
      st.taken = branch(cells[e]);
      st.other = kind == 3 ? branch(cells[e + 1]) : BodyBranch{BodyBranch::general, -1, -1};
      // (A branch left to the general path ends the body's steps: one
      // before the last statement is walked.)
      const auto evaluated = [](const BodyBranch& b) {
        return b.kind == BodyBranch::general || b.kind == BodyBranch::calls;
      };
      if (after < lim && (evaluated(st.taken) || (kind == 3 && evaluated(st.other)))) return -1;
      // (Its branches are pure when a word follows: nothing runs between
      // the condition and that word.)
      if (after < lim && cells[after].is(TypeId::word)) {
        BodyExpr& ce = cb.exprs[st.expr];
        if ((ce.boundary = boundary(cells + after)) < 0) return -1;
        ce.shape = BodyExpr::other;
      }
      return after;
    }
    if (is_return(c)) {
      st.kind = BodyStatement::returns;
      pc++;
    } else if (c->is(TypeId::set_word)) {
      st.kind = BodyStatement::sets;
      if (!word_target(c, &st.target)) return -1;
      pc++;
    }
    const int32_t e = expression(cells, pc, lim, true);
    if (e < 0) return -1;
    st.expr = static_cast<int8_t>(cb.expr_count - 1);
    return e;
  }
  // Where the walker's expression at pc most likely ends, read from what
  // its words hold now (a call takes as many arguments as its function
  // does): -1 when that cannot be told. (Only where the walked statements
  // are expected to end: the run goes by where they do.)
  int32_t skip_expression(const Cell* cells, int32_t pc, int32_t lim, int32_t depth) {
    pc = skip_operand(cells, pc, lim, depth);
    while (pc >= 0 && pc < lim && cells[pc].is(TypeId::word)) {
      const Cell* v = peek_value(cells + pc);
      if (!v || !v->is(TypeId::op)) break;
      pc = skip_operand(cells, pc + 1, lim, depth);
    }
    return pc;
  }
  int32_t skip_operand(const Cell* cells, int32_t pc, int32_t lim, int32_t depth) {
    if (pc >= lim || depth > 8) return -1;
    const Cell* c = cells + pc;
    const TypeId t = c->type();
    if (t == TypeId::set_word) return skip_expression(cells, pc + 1, lim, depth + 1);
    const Cell* v = nullptr;
    if (t == TypeId::word) {
      if (!(v = peek_value(c)) || v->is(TypeId::op) || v->is(TypeId::unset)) return -1;
    } else if (t == TypeId::path) {
      // (An object's field by word: a method's call takes its arguments.)
      const Span p = span_of(*c);
      if (p.lim - p.head != 2 || !p.cells[p.head].is(TypeId::word) ||
          !p.cells[p.head + 1].is(TypeId::word))
        return -1;
      const Cell* o = peek_value(p.cells + p.head);
      if (!o || !o->is(TypeId::object)) return -1;
      const int32_t i = object::find_word_index(o, p.cells + p.head + 1);
      if (i < 0 || !(v = object_field(o->data1, i))) return -1;
    } else if (!(t == TypeId::get_word || t == TypeId::lit_word || t == TypeId::block ||
                 t == TypeId::paren ||
                 ((uint64_t{1} << static_cast<uint8_t>(t)) & kSelfTypes))) {
      return -1;
    }
    pc++;
    if (!v || !((uint64_t{1} << static_cast<uint8_t>(v->type())) & kCallTypes)) return pc;
    if (!plain_call(v) || conditional_kind(v)) return -1;
    // (The spec's summary: function!'s fixed part, or a built-in's.)
    const int32_t n = static_cast<int32_t>(memory::series(v->data3)->cells()[function::kCache].data1);
    for (int32_t i = 0; i < n && pc >= 0; i++) pc = skip_expression(cells, pc, lim, depth + 1);
    return pc;
  }
  bool compile(const Cell& body) {
    const int32_t top = add_block(body);
    if (top < 0) return false;
    const int32_t head = cb.blocks[0].head, lim = head + cb.blocks[0].count;
    // (Nothing moves a buffer while the body is compiled.)
    const Cell* cells = buf(body)->cells();
    bool steps = false;
    for (int32_t pc = head; pc < lim;) {
      // A statement the steps do not take is walked (with those after it
      // when the last place is reached, or where it ends cannot be told).
      const Counts counts = save();
      const Node self = cb.self;
      if (cb.statement_count + 1 < CompiledCode::kMaxStatements) {
        BodyStatement& st = cb.statements[cb.statement_count++];
        st = BodyStatement{};
        st.pc = pc;
        const int32_t next = statement(st, cells, pc, lim, head, top);
        if (next >= 0) {
          steps = true;
          pc = next;
          continue;
        }
        restore(counts);
        cb.self = self;
      }
      const int32_t next =
          cb.statement_count + 1 < CompiledCode::kMaxStatements ? skip_expression(cells, pc, lim, 0)
                                                                 : -1;
      const int32_t end = next > pc && next <= lim ? next : lim;
      BodyStatement* last = cb.statement_count ? cb.statements + cb.statement_count - 1 : nullptr;
      if (last && last->kind == BodyStatement::walked) {
        last->end = end;
      } else {
        BodyStatement& st = cb.statements[cb.statement_count++];
        st = BodyStatement{};
        st.kind = BodyStatement::walked;
        st.pc = pc;
        st.end = end;
        st.expr = -1;
      }
      pc = end;
    }
    // (A body the steps take nothing of is left to the walker.)
    if (!steps) return false;
    for (int32_t i = 0; i < cb.statement_count; i++) {
      BodyStatement& st = cb.statements[i];
      if (st.kind != BodyStatement::branches) continue;
      const BodyExpr& ce = cb.exprs[st.expr];
      if (ce.shape != BodyExpr::local_op_integer) continue;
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

}  // namespace

namespace {

// A hash of the body's cells from its head, the same for bodies whose cells
// differ only where CellKind lets them (their words' contexts but for the
// global one, whether a word is the function's own; their blocks' nodes).
namespace {
// `h` with the cells [head, lim) of `cells` mixed in, and the cells of the
// blocks and parens among them (`depth` levels more, `budget` cells in all):
// of two bodies whose blocks differ only inside a paren or branch, each
// keeps its own shared steps instead of taking the other's place at every
// call.
// (kNested false: the cells alone, as many as there are.)
template <bool kNested>
uint64_t mix_cells(const Cell* cells, int32_t head, int32_t lim, Node ctx, uint64_t h,
                   int32_t depth, int32_t& budget) {
  for (int32_t i = head; i < lim && (!kNested || budget > 0); i++) {
    if constexpr (kNested) budget--;
    const Cell* c = cells + i;
    uint32_t w[4];
    std::memcpy(w, c, sizeof w);
    const bool nested = c->is(TypeId::block) || c->is(TypeId::paren);
    if ((c->is(TypeId::word) || c->is(TypeId::set_word)) && c->context() &&
        c->context() != context::global)
      w[1] = c->context() == ctx ? 1 : 2;
    else if (nested)
      w[2] = 0;
    for (uint32_t x : w) h = (h ^ x) * 0x100000001B3u;
    if (kNested && nested && depth > 0 && c->node()) {
      const Span b = span_of(*c);
      h = mix_cells<true>(b.cells, b.head, b.lim, ctx, h, depth - 1, budget);
    }
  }
  return h;
}
}  // namespace

uint64_t shape_hash(const Cell& body, Node ctx, int32_t depth) {
  SeriesBuffer* s = buf(body);
  const int32_t head = body.head() < 0 ? 0 : body.head();
  const int32_t n = static_cast<int32_t>((s->tail - s->offset) >> 4) - head;
  uint64_t h = 0x9E3779B97F4A7C15u ^ (static_cast<uint64_t>(n) << 32) ^ static_cast<uint32_t>(head);
  int32_t budget = 2 * CompiledCode::kMaxCells;
  h = depth > 0 ? mix_cells<true>(s->cells(), head, head + n, ctx, h, depth, budget)
                : mix_cells<false>(s->cells(), head, head + n, ctx, h, 0, budget);
  return h ^ (h >> 29);
}

// The steps' properties and the kinds of their cells, once compiled.
void finish_code(CompiledCode& k) {
  k.pure = k.pure_calls = k.steps_only = true;
  for (int32_t i = 0; i < k.statement_count; i++) {
    const BodyStatement& st = k.statements[i];
    if (st.kind == BodyStatement::sets) k.pure = k.pure_calls = false;
    if (st.kind == BodyStatement::walked) k.pure = k.pure_calls = k.steps_only = false;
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
  // (Parens in parens need nesting levels a pure call's or run's budget
  // does not count: such bodies run only framed or unframed, see
  // deep_room.)
  if (k.paren_levels > 1) k.pure = k.pure_calls = false;
  for (int32_t i = 0; i < k.cell_count; i++) k.kinds[i] = CellKind::exact;
  for (int32_t j = 1; j < k.block_count; j++) {
    k.kinds[k.blocks[j].parent] = CellKind::child;
    k.child[k.blocks[j].parent] = static_cast<int8_t>(j);
  }
  // (The blocks and parens of walked statements are read by the walker
  // from the body at hand.)
  const BodyBlock& top = k.blocks[0];
  for (int32_t i = 0; i < k.statement_count; i++) {
    const BodyStatement& st = k.statements[i];
    if (st.kind != BodyStatement::walked) continue;
    for (int32_t c = top.first + st.pc - top.head, e = top.first + st.end - top.head; c < e; c++)
      if (k.kinds[c] == CellKind::exact &&
          (k.cells[c].is(TypeId::block) || k.cells[c].is(TypeId::paren)))
        k.kinds[c] = CellKind::any_node;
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
  for (int32_t j = 0; j < k.block_count; j++) {
    const BodyBlock& b = k.blocks[j];
    Node node = cb.node;
    if (j > 0) {
      // (Its parent block, before it, is matched: the cell is in it.)
      const Cell* c = own_cell(cb, b.parent_block, b.parent);
      if (c->type() != k.cells[b.parent].type() || c->head() != b.head) return false;
      node = c->node();
    }
    SeriesBuffer* s = memory::series(node);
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

// A record bound to no steps (its body taken as not compiling): it is
// bound again at its next call.
CompiledBody& unbound(CompiledBody& cb) {
  cb.ok = cb.pure = cb.pure_calls = cb.steps_only = false;
  cb.k = &failed_code;
  cb.code_generation = failed_code.generation;
  return cb;
}

// The count of compilations came round: every record is unbound, so that
// none is taken as bound to steps compiled since that happen to count the
// same. (A call running a record's steps finds it bound again, as when a
// call it made compiled its body.)
[[gnu::cold, gnu::noinline]] void forget_generations() {
  each_record([](CompiledBody& cb) {
    unbound(cb);
    cb.generation = ++body_generations;
  });
  code_generations = 0;
}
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

}  // namespace

void pure_runs_wrapped() {
  each_record([](CompiledBody& cb) { cb.checked_run = 0; });
  pure_run_id = 1;
}

CompiledBody* compile_body(const Cell& body, Node ctx, Cell* base, bool in_run) {
  const Node node = body.node();
  CompiledBody** set = body_set(node);
  CompiledBody** slot = &set[kBodyWays - 1];
  for (int i = 0; i < kBodyWays; i++)
    if (!set[i] || set[i]->node == node) {
      slot = &set[i];
      break;
    }
  if (*slot && in_run && (*slot)->checked_run == pure_run_id) return nullptr;
  if (!*slot) *slot = new_record();
  CompiledBody& cb = **slot;
  cb.node = node;
  cb.ctx = ctx;
  cb.generation = ++body_generations;
  cb.all_epoch = 0;
  cb.marked_cycle = ~uint64_t{0};
  cb.checked_run = 0;
  cb.blocked_above = nullptr;
  // The steps are found by the hash of the body's own cells; when steps of
  // that hash stand for other cells (a paren's or branch's differ), by the
  // hash of the cells of its blocks too: the two shapes then keep a place
  // each.
  uint64_t h = shape_hash(body, ctx, 0);
  CompiledCode** codes;
  uint32_t way;
  bool bound = false;
  for (bool deep = false;; deep = true) {
    codes = code_set(h);
    way = code_way(codes, h);
    if (!codes[way] || codes[way]->hash != h) break;
    if (bind_to(cb, *codes[way], body)) {
      bound = words_current(*codes[way]);
      break;
    }
    if (deep) break;
    const uint64_t d = shape_hash(body, ctx, 3);
    if (d == h) break;
    h = d;
  }
  code_to_front(codes, way);
  CompiledCode*& code = codes[0];
  if (!bound) {
    if (in_run) {
      cb.node = 0;
      return nullptr;
    }
    // (A body of the cells of one that did not compile is taken as not
    // compiling either, but for one in kRetryFailed, which tries: what the
    // compiler found may have changed since.)
    FailedShape& failed = failed_shapes[h & (kCodeSlots - 1)];
    const auto not_compiled = [&] { return &unbound(cb); };
    if (failed.hash == h && ++failed.skips < kRetryFailed) return not_compiled();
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
    k.paren_levels = 0;
    if (code_generations == ~uint32_t{0}) [[unlikely]]
      forget_generations();
    k.generation = ++code_generations;
    k.hash = h;
    k.ctx = ctx;
    k.self = 0;
    k.library = in_library;
    k.ok = BodyCompiler{k, ctx, base}.compile(body);
    if (!k.ok) {
      failed = {h, 0};
      return not_compiled();
    }
    finish_code(k);
    std::swap(code, spare_code);
    spare_bound = spare_code != nullptr;
    cb.k = code;
    cb.code_generation = code->generation;
    cb.self = code->self;
  }
  cb.ok = true;
  cb.pure = cb.k->pure;
  cb.pure_calls = cb.k->pure_calls;
  cb.steps_only = cb.k->steps_only;
  cb.paren_levels = static_cast<uint8_t>(cb.k->paren_levels);
  cb.library = cb.k->library;
  mark_blocks(cb);
  cb.all_epoch = run_epoch;
  return &cb;
}

}  // namespace qel::interpreter::compiled
