// Rules blocks prepared into steps, and the table of programs (see
// program.h). The reading of the cells follows the walker's, rule by rule:
// where the walker raises an error on meeting a rule, the step raises it;
// where the walker's reading depends on values, the step checks them when it
// runs and hands over to the walker when they differ from what was assumed.
#include "parse/program.h"

#include <cstring>
#include <vector>

#include "memory/series.h"
#include "parse/engine.h"
#include "runtime/heap.h"

namespace qel::parse {

namespace {

class Compiler {
 public:
  Compiler(const Cell* cells, int32_t n) : c_(cells), n_(n) {}

  // The steps of the alternatives from `head` on; answers the first step of
  // the first alternative.
  int32_t sequence(int32_t head);

  std::vector<Op> ops;
  std::vector<int32_t> alt_ops;  // the first step of each alternative, in order

  // The first tests of the steps; true when every alternative from `start`
  // begins with a step that has one.
  bool tests(int32_t start);

 private:
  int32_t add(const Op& op) {
    ops.push_back(op);
    return static_cast<int32_t>(ops.size()) - 1;
  }
  int32_t error(int32_t k, ErrorCode code, const Cell* arg) {
    Op op{.code = Code::error};
    op.pos = op.last = k;
    op.error = code;
    op.value = *arg;
    return add(op);
  }
  // The rule a keyword takes at i is missing (the end, or a bar).
  bool missing(int32_t i) const { return i >= n_ || is_bar(c_[i]); }
  // The step of the rule that starts at k.
  int32_t rule(int32_t k, bool sub);
  int32_t keyword(int32_t k, Kw kw, Op op);
  int32_t count(int32_t k, Op op);
  // Gives a rule step its sub-rule at k.
  int32_t with_sub(Op op, int32_t k) {
    op.sub = rule(k, true);
    op.last = ops[op.sub].last;
    return add(op);
  }

  const Cell* c_;
  int32_t n_;
};

int32_t Compiler::rule(int32_t k, bool sub) {
  const Cell& v = c_[k];
  Op op{.code = Code::literal};
  op.pos = op.last = k;
  op.flags = sub ? kSubRule : 0;
  op.value = v;
  switch (v.type()) {
    case TypeId::word: {
      const Kw kw = rule_keyword(v);
      if (kw == Kw::none_) {
        op.code = Code::word;
        return add(op);
      }
      return keyword(k, kw, op);
    }
    case TypeId::block: op.code = Code::block; return add(op);
    case TypeId::paren: op.code = Code::pure_paren; return add(op);
    case TypeId::set_word: op.code = Code::set_word; return add(op);
    case TypeId::get_word: op.code = Code::get_word; return add(op);
    case TypeId::integer: return count(k, op);
    case TypeId::datatype:
    case TypeId::typeset: op.code = Code::type; return add(op);
    case TypeId::path:
    case TypeId::set_path:
    case TypeId::get_path: return error(k, ErrorCode::script_parse_rule, &v);
    default: return add(op);
  }
}

int32_t Compiler::keyword(int32_t k, Kw kw, Op op) {
  const Cell* word = keyword_word(kw);
  switch (kw) {
    case Kw::bar:
      // (Only as a sub-rule: a sequence ends its alternative at a bar.)
      return error(k, ErrorCode::script_parse_rule, word);
    case Kw::skip: op.code = Code::skip; return add(op);
    case Kw::end: op.code = Code::end; return add(op);
    case Kw::none: op.code = Code::none; return add(op);
    case Kw::fail: op.code = Code::fail; return add(op);
    case Kw::reject: op.code = Code::reject; return add(op);
    case Kw::break_: op.code = Code::break_; return add(op);
    case Kw::any:
    case Kw::some:
    case Kw::opt:
    case Kw::while_:
      if (missing(k + 1)) return error(k, ErrorCode::script_parse_end, word);
      op.code = Code::repeat;
      op.min = kw == Kw::some ? 1 : 0;
      op.max = kw == Kw::opt ? 1 : -1;
      op.flags |= kw == Kw::while_ ? kWhile : kQuick;
      return with_sub(op, k + 1);
    case Kw::to:
    case Kw::thru:
    case Kw::ahead:
    case Kw::not_:
      if (missing(k + 1)) return error(k, ErrorCode::script_parse_end, word);
      op.code = kw == Kw::to ? Code::to : kw == Kw::thru ? Code::thru
                : kw == Kw::ahead ? Code::ahead : Code::not_;
      return with_sub(op, k + 1);
    case Kw::quote:
      if (k + 1 >= n_) return error(k, ErrorCode::script_parse_end, word);
      op.code = Code::literal;
      op.value = c_[k + 1];
      op.last = k + 1;
      return add(op);
    case Kw::if_:
      if (k + 1 >= n_ || !c_[k + 1].is(TypeId::paren))
        return error(k, ErrorCode::script_parse_end, word);
      op.code = Code::if_;
      op.value = c_[k + 1];
      op.last = k + 1;
      return add(op);
    case Kw::case_:
      if (k + 1 >= n_ || !named_word(c_[k + 1])) return error(k, ErrorCode::script_parse_end, word);
      op.code = Code::case_;
      op.value = c_[k + 1];
      if (missing(k + 2)) {
        // (Raised once the word's value was read, as the walker does.)
        op.flags |= kNoRule;
        op.last = k + 1;
        return add(op);
      }
      return with_sub(op, k + 2);
    case Kw::set:
    case Kw::copy:
      if (k + 1 >= n_ || !named_word(c_[k + 1]) || missing(k + 2))
        return error(k, ErrorCode::script_parse_end, word);
      op.code = kw == Kw::set ? Code::set : Code::copy;
      op.value = c_[k + 1];
      return with_sub(op, k + 2);
    case Kw::collect: {
      int32_t j = k + 1;
      if (j >= n_) return error(k, ErrorCode::script_parse_end, word);
      const Kw next = raw_keyword(c_[j]);
      op.how = next == Kw::set ? 1 : next == Kw::into ? 2 : next == Kw::after ? 3 : 0;
      set_none(&op.value);
      if (op.how) {
        if (j + 1 >= n_ || !named_word(c_[j + 1]))
          return error(k, ErrorCode::script_parse_end, &c_[j]);
        op.value = c_[j + 1];
        j += 2;
      }
      if (missing(j)) return error(k, ErrorCode::script_parse_end, word);
      op.code = Code::collect;
      return with_sub(op, j);
    }
    case Kw::keep: {
      int32_t j = k + 1;
      if (j < n_ && raw_keyword(c_[j]) == Kw::pick) {
        op.flags |= kPick;
        j++;
      }
      if (missing(j)) return error(k, ErrorCode::script_parse_end, word);
      if (c_[j].is(TypeId::paren)) {
        op.code = Code::keep_paren;
        op.value = c_[j];
        op.last = j;
        return add(op);
      }
      op.code = Code::keep;
      return with_sub(op, j);
    }
    case Kw::into:
      if (missing(k + 1)) return error(k, ErrorCode::script_parse_end, word);
      op.code = Code::into;
      return with_sub(op, k + 1);
    case Kw::remove: {
      if (missing(k + 1)) return error(k, ErrorCode::script_parse_end, word);
      const Cell& v = c_[k + 1];
      if (is_any_path(v.type()) && !v.is(TypeId::lit_path))
        return error(k, ErrorCode::script_parse_rule, &v);
      // (A word that holds a position in the input is read by the sub-rule
      // step: the rule's extent is the same either way.)
      op.code = Code::remove;
      return with_sub(op, k + 1);
    }
    case Kw::insert: {
      int32_t j = k + 1;
      if (j < n_ && raw_keyword(c_[j]) == Kw::only) {
        op.flags |= kOnly;
        j++;
      }
      if (j >= n_ || is_bar(c_[j])) return error(k, ErrorCode::script_parse_end, word);
      // The value at j; a word there holding a position makes the value the
      // one after it (the step hands over to the walker then).
      if (j + 1 < n_ && c_[j].is(TypeId::word) && rule_keyword(c_[j]) == Kw::none_)
        op.flags |= kPosWord;
      op.code = Code::insert;
      op.value = c_[j];
      op.word_pos = j;
      op.last = j;
      return add(op);
    }
    case Kw::change: {
      int32_t j = k + 1;
      if (j < n_ && raw_keyword(c_[j]) == Kw::only) {
        op.flags |= kOnly;
        j++;
      }
      if (j >= n_) return error(k, ErrorCode::script_parse_rule, word);
      if (is_bar(c_[j])) return error(k, ErrorCode::script_parse_end, word);
      // A word at j holding a position takes the value after it, as the
      // rule at j (a word) and its value would: the extent is the same.
      if (j + 1 < n_ && c_[j].is(TypeId::word) && rule_keyword(c_[j]) == Kw::none_) {
        op.flags |= kPosWord;
        op.word_pos = j;
      }
      op.code = Code::change;
      op.sub = rule(j, true);
      op.last = ops[op.sub].last + 1;
      // (The walker finds the value missing once the rule matched or failed.)
      if (op.last >= n_ || is_bar(c_[op.last])) {
        op.flags |= kNoRule;
        op.last--;
      }
      return add(op);
    }
    default:
      op.code = Code::walk;
      return add(op);
  }
}

// n rule, or n m rule. A word after the count may hold the second count:
// the step checks it when it runs (kCountWord) and reads the word as the
// rule otherwise.
int32_t Compiler::count(int32_t k, Op op) {
  const int32_t first = op.value.integer();
  if (first < 0) return error(k, ErrorCode::script_out_of_range, &c_[k]);
  int32_t j = k + 1;
  if (j >= n_) return error(k, ErrorCode::script_parse_rule, &c_[k]);
  int32_t second = first;
  const Cell& v = c_[j];
  if (v.is(TypeId::integer)) {
    second = v.integer();
    if (second < 0) return error(k, ErrorCode::script_out_of_range, &v);
    if (second < first) return error(k, ErrorCode::script_parse_rule, &v);
    if (++j >= n_) return error(k, ErrorCode::script_parse_rule, &v);
  } else if (v.is(TypeId::word) && rule_keyword(v) == Kw::none_) {
    op.flags |= kCountWord;
    op.word_pos = j;
  }
  op.code = second == 0 ? Code::zero : Code::repeat;
  op.min = first;
  op.max = second;
  return with_sub(op, j);
}

bool Compiler::tests(int32_t start) {
  // (A step's sub-rule is made before the step: its test is known first.)
  for (Op& op : ops) {
    switch (op.code) {
      case Code::literal:
        if (op.value.is(TypeId::char_) || op.value.is(TypeId::bitset)) op.test = Test::value;
        break;
      case Code::word: op.test = Test::word; break;
      case Code::block: op.test = Test::block; break;
      case Code::repeat:
        if (op.min > 0 && !(op.flags & kCountWord) && ops[op.sub].test != Test::none)
          op.test = Test::sub;
        break;
      case Code::copy:
      case Code::set:
      case Code::ahead:
        if (ops[op.sub].test != Test::none) op.test = Test::sub;
        break;
      default:
        break;
    }
    if (op.test == Test::sub) {
      // (Each rule of the chain pushes its entry of three cells.)
      const int32_t cells = 3 + (ops[op.sub].test == Test::sub ? ops[op.sub].test_cells : 0);
      if (cells > kMaxTestCells)
        op.test = Test::none;
      else
        op.test_cells = static_cast<uint8_t>(cells);
    }
  }
  if (start == kNone) return false;
  for (int32_t s = start; s != kNone; s = ops[s].alt)
    if (ops[s].test == Test::none) return false;
  return true;
}

int32_t Compiler::sequence(int32_t head) {
  ops.reserve(static_cast<size_t>(n_ - head) + 4);
  // The bars, found as the walker finds them after a failure (the value
  // after `quote` is passed over).
  std::vector<int32_t> bars;
  for (int32_t k = head; k < n_; k++) {
    const Kw kw = rule_keyword(c_[k]);
    if (kw == Kw::quote)
      k++;
    else if (kw == Kw::bar)
      bars.push_back(k);
  }
  // Each alternative's steps, linked by `next` from its first step (an
  // alternative followed by a trailing bar ends with that bar's error).
  for (size_t i = 0; i <= bars.size(); i++) {
    const int32_t from = i == 0 ? head : bars[i - 1] + 1;
    const int32_t to = i < bars.size() ? bars[i] : n_;
    if (i > 0 && from >= n_) break;  // (after a trailing bar)
    // A bar that ends the block: the walker raises an error when it meets
    // it, after a match of the alternative before it or a failure.
    const bool trailing = i < bars.size() && bars[i] == n_ - 1;
    const int32_t end_step = trailing ? error(to, ErrorCode::script_parse_end, &c_[to]) : kNone;
    int32_t first = kNone, prev = kNone;
    for (int32_t k = from; k < to;) {
      int32_t s = rule(k, false);
      if (ops[s].last >= to) {
        // A rule that takes the bar after it (only one that raises an
        // error, or a count of 0): the walker reads it.
        ops[s] = Op{.code = Code::walk};
        ops[s].pos = ops[s].last = k;
      }
      if (prev == kNone)
        first = s;
      else
        ops[prev].next = s;
      prev = s;
      if (ops[s].code == Code::error || ops[s].code == Code::walk) break;
      k = ops[s].last + 1;
    }
    if (prev == kNone) {
      if (trailing) {
        first = end_step;
      } else if (i < bars.size()) {
        Op op{.code = Code::succeed};
        op.pos = op.last = from;
        first = add(op);
      } else {
        break;  // an empty block: it matches at once
      }
    } else {
      ops[prev].next = end_step;
    }
    // A failure in the alternative before goes on with this one (a succeed
    // step never fails).
    if (!alt_ops.empty())
      for (int32_t t = alt_ops.back(); t != kNone && ops[t].code != Code::succeed; t = ops[t].next)
        ops[t].alt = first;
    const int32_t no = static_cast<int32_t>(alt_ops.size());
    alt_ops.push_back(first);
    ops[first].alt_no = no;
    for (int32_t t = first; t != kNone && t != end_step; t = ops[t].next) ops[t].alt_no = no;
    if (trailing) {
      // A failure in it goes to the trailing bar's error.
      if (first != end_step) {
        for (int32_t t = first; t != kNone && t != end_step; t = ops[t].next) ops[t].alt = end_step;
        ops[end_step].alt_no = no + 1;
        alt_ops.push_back(end_step);
      }
      break;
    }
  }
  return alt_ops.empty() ? kNone : alt_ops.front();
}

// --- the table -------------------------------------------------------------------

constexpr uint32_t kSlots = 4096;
// Past these, the table is emptied before the next top-level parse; past
// kMaxPrograms while a parse runs, no program is made (the walker goes on).
constexpr uint32_t kSoftPrograms = 2048;
constexpr size_t kSoftBytes = size_t{16} << 20;
constexpr uint32_t kMaxPrograms = 3072;

Program* table[kSlots];
uint32_t programs = 0;  // in the table and retired
size_t program_bytes = 0;
Program* retired = nullptr;

inline uint32_t slot_of(Node node, int32_t head) {
  return ((node * 0x9E3779B1u) ^ (static_cast<uint32_t>(head) * 0x85EBCA77u)) >> 20 & (kSlots - 1);
}

void free_program(Program* p) {
  program_bytes -= sizeof(Program) + sizeof(Cell) * (p->n - p->head) + sizeof(Op) * p->op_count +
                   sizeof(int32_t) * p->alts;
  programs--;
  if (p->dispatch) runtime::free(p->dispatch);
  for (int32_t i = 0; i < p->op_count; i++)
    if ((p->ops[i].code == Code::pure_paren || p->ops[i].code == Code::paren) && p->ops[i].pure)
      free_pure_paren(p->ops[i].pure);
  runtime::free(p);
}

Program* make_program(Node node, int32_t head, int32_t n, const Cell* cells) {
  Compiler compiler(cells, n);
  const int32_t start = compiler.sequence(head);
  const bool testable = compiler.tests(start);
  const size_t count = compiler.ops.size();
  const size_t alts = compiler.alt_ops.size();
  const size_t bytes = sizeof(Program) + sizeof(Cell) * (n - head) + sizeof(Op) * count +
                       sizeof(int32_t) * alts;
  auto* raw = static_cast<uint8_t*>(runtime::alloc(bytes));
  auto* p = new (raw) Program;
  p->node = node;
  p->head = head;
  p->n = n;
  p->start = start;
  p->testable = testable;
  p->op_count = static_cast<int32_t>(count);
  p->cells = reinterpret_cast<Cell*>(raw + sizeof(Program));
  std::memcpy(static_cast<void*>(p->cells), cells + head, sizeof(Cell) * (n - head));
  p->ops = reinterpret_cast<Op*>(raw + sizeof(Program) + sizeof(Cell) * (n - head));
  for (size_t i = 0; i < count; i++) new (&p->ops[i]) Op(compiler.ops[i]);
  p->alts = static_cast<int32_t>(alts);
  p->alt_ops = reinterpret_cast<int32_t*>(raw + sizeof(Program) + sizeof(Cell) * (n - head) +
                                          sizeof(Op) * count);
  std::copy(compiler.alt_ops.begin(), compiler.alt_ops.end(), p->alt_ops);
  if (alts == 1) {
    const Op* o = &p->ops[start];
    while (o->test == Test::sub) o = &p->ops[o->sub];
    if (o->test == Test::value) p->one_value = &o->value;
    auto leaf = [&](const Op& x) {
      return x.code == Code::skip || x.code == Code::literal || x.code == Code::word;
    };
    bool plain = true;
    for (int32_t k = start; k != kNone && plain; k = p->ops[k].next) {
      const Op& x = p->ops[k];
      if (x.alt != kNone) plain = false;
      else if (x.code == Code::repeat)
        plain = !(x.flags & kCountWord) && leaf(p->ops[x.sub]);
      else if (x.code == Code::to || x.code == Code::thru)
        plain = p->ops[x.sub].code == Code::literal && p->ops[x.sub].last == p->ops[x.sub].pos;
      else
        plain = leaf(x);
    }
    p->plain = plain;
  }
  programs++;
  program_bytes += bytes;
  return p;
}

// Marks the block as one a program was made from (see program.h).
inline void note_prepared(SeriesBuffer* b, Program* p) {
  if (!(b->flags & series_flag::compiled)) {
    // A block marked for the first time moves the epoch: its node may be
    // one a program was made from before that block was collected.
    b->flags |= series_flag::compiled;
    memory::code_epoch++;
  }
  p->epoch = memory::code_epoch;
}

}  // namespace

uint32_t running = 0;

bool program_current(Program* p) {
  SeriesBuffer* b = memory::series(p->node);
  if (p->epoch == memory::code_epoch && (b->flags & series_flag::compiled)) [[likely]]
    return true;
  const int32_t n = static_cast<int32_t>((b->tail - b->offset) >> 4);
  if (n != p->n ||
      std::memcmp(static_cast<const void*>(b->cells() + p->head),
                  static_cast<const void*>(p->cells), sizeof(Cell) * (n - p->head)) != 0)
    return false;
  note_prepared(b, p);
  return true;
}

Program* program_for(const Cell& block) {
  const Node node = block.node();
  SeriesBuffer* b = memory::series(node);
  const int32_t n = static_cast<int32_t>((b->tail - b->offset) >> 4);
  const int32_t head = std::clamp(block.head(), 0, n);
  uint32_t s = slot_of(node, head);
  while (Program* p = table[s]) {
    if (p->node == node && p->head == head) {
      if (program_current(p)) return p;
      if (programs >= kMaxPrograms) return nullptr;
      // The block changed: a new program takes the slot, the old one is
      // freed once no parse runs (a running one may still point at it).
      Program* q = make_program(node, head, n, b->cells());
      p->retired = retired;
      retired = p;
      table[s] = q;
      note_prepared(memory::series(node), q);
      return q;
    }
    s = (s + 1) & (kSlots - 1);
  }
  if (programs >= kMaxPrograms) return nullptr;
  Program* q = make_program(node, head, n, b->cells());
  table[s] = q;
  note_prepared(memory::series(node), q);
  return q;
}

void trim_programs() {
  if (running || (programs <= kSoftPrograms && program_bytes <= kSoftBytes)) return;
  for (Program*& p : table) {
    if (p) free_program(p);
    p = nullptr;
  }
  while (retired) {
    Program* next = retired->retired;
    free_program(retired);
    retired = next;
  }
}

}  // namespace qel::parse
