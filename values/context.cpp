// Contexts: creation, word lookup, the global context, get/set and binding.
//
// Word lookup goes through each context's word table (a hash table keyed by
// the canonical symbol id): one integer probe, no string comparison.
#include "values/context.h"

#include <algorithm>
#include <cstring>

#include "core/cycle_guard.h"
#include "core/stack.h"
#include "memory/series.h"
#include "values/block_cells.h"
#include "values/datatype.h"
#include "core/errors.h"
#include "memory/collector.h"
#include "memory/root.h"

namespace qel::context {

Node global = 0;
Node global_values = 0;
Cell* global_cells = nullptr;
uint32_t global_count = 0;

void refresh_global_values() {
  SeriesBuffer* vs = memory::series(global_values);
  global_cells = vs->cells();
  global_count = vs->length();
}
SymbolId self_symbol = 0;
FireOnSet fire_on_set = nullptr;
WantsNotice wants_notice = nullptr;

namespace {

// The cells the words are read from (see word_block).
inline Cell* words(Node ctx) { return memory::series(word_block(ctx))->cells(); }

inline hashtable::Case table_case(Case c) {
  return c == Case::sensitive ? hashtable::Case::sensitive : hashtable::Case::insensitive;
}

// A new block of the first `count` word cells of `from`, exactly that long,
// each pointed at `ctx` (0: unbound), plain word! cells (as the table
// appends them).
Node copy_words(Node from, uint32_t count, Node ctx) {
  const Node node = memory::alloc_cells(count ? count : 1);
  SeriesBuffer* d = memory::series(node);
  Cell* out = d->cells();
  std::memcpy(out, memory::series(from)->cells(), size_t{count} * sizeof(Cell));
  d->tail = d->offset + count * static_cast<uint32_t>(sizeof(Cell));
  for (uint32_t i = 0; i < count; i++) {
    out[i].data1 = ctx;
    out[i].reset_header(TypeId::word);
  }
  return node;
}

// Before a word is added: a context whose table is shared takes its own
// copy of it, over its own word block.
void own_table(Node ctx) {
  if (!context_cell(ctx)->has_flag(kSharedTable)) return;
  const Node own = own_words(ctx);
  const Node table = hashtable::copy(context_cell(ctx)->data1, own);
  Cell* cc = context_cell(ctx);
  cc->data1 = table;
  cc->clear_flag(kSharedTable);
}

// The table of `source`, made shareable: the first time, the source moves
// to a copy of its table over a block of its words that no context owns.
Node share_table(Node source) {
  Cell* cc = context_cell(source);
  if (cc->has_flag(kSharedTable)) return cc->data1;
  const Node neutral = copy_words(cc->data3, word_count(source), 0);
  const Node table = hashtable::copy(context_cell(source)->data1, neutral);
  cc = context_cell(source);
  cc->data1 = table;
  cc->set_flag(kSharedTable);
  return table;
}

// A context cell's header.
uint32_t context_header(Kind k, OnStack stack_values, SelfRef self) {
  return static_cast<uint32_t>(TypeId::context) | (static_cast<uint32_t>(k) << kKindShift) |
         (stack_values == OnStack::yes ? cell_flag::on_stack : 0u) |
         (self == SelfRef::yes ? cell_flag::self_ctx : 0u);
}

// A context over a word table and word block made already, with `slots`
// values (at least `count`) of which `count` are in use.
Node context_over(Node table, Node words, uint32_t slots, uint32_t count, uint32_t header) {
  Node ctx = memory::alloc_cells(2);
  Node vn = 0;
  if (!(header & cell_flag::on_stack)) {
    vn = memory::alloc_unset_cells(std::max({slots, count, 1u}));
    SeriesBuffer* vb = memory::series(vn);
    vb->tail = vb->offset + count * static_cast<uint32_t>(sizeof(Cell));
  }
  SeriesBuffer* cb = memory::series(ctx);
  Cell* cells = reinterpret_cast<Cell*>(cb->data() + cb->offset);
  cells[0] = Cell{header, table, vn, words};
  set_unset(cells + 1);
  cb->tail = cb->offset + 2 * static_cast<uint32_t>(sizeof(Cell));
  cb->spare = 0;
  return ctx;
}

// True when some word of the context carries an assigned mark.
bool any_assigned(Node ctx) {
  if (memory::series(ctx)->spare) return true;
  Cell* m = marks_cell(ctx);
  if (!m) return false;
  SeriesBuffer* b = memory::series(m->data2);
  for (const uint8_t* p = b->head_ptr(); p < b->tail_ptr(); ++p)
    if (*p) return true;
  return false;
}

// A new context sharing the table of `source`, whose words it gets (it
// borrows the table's block); with Marks::keep, a copy of the source's
// marks.
enum class Marks : uint8_t { keep, drop };
Node share(Node source, uint32_t header, Marks marks) {
  const Node table = share_table(source);
  const uint32_t count = word_count(source);
  const Node borrowed = static_cast<Node>(hashtable::record(table)->blk);
  const Node ctx =
      context_over(table, borrowed, count, count, header | kSharedTable | kBorrowedWords);
  if (marks == Marks::drop || !any_assigned(source)) return ctx;
  memory::series(ctx)->spare = memory::series(source)->spare;
  const Cell* from = marks_cell(source);
  if (!from) return ctx;
  const Node bits = from->data2;
  const uint32_t bytes = memory::series(bits)->length();
  for (uint32_t i = kInlineMarks / 8; i < bytes; i++)
    for (uint32_t b = memory::series(bits)->head_ptr()[i]; b; b &= b - 1)
      mark_assigned(ctx, static_cast<int32_t>(i * 8 + static_cast<uint32_t>(__builtin_ctz(b))));
  return ctx;
}

// Appends a word cell for the symbol (sharing `index` when given, else at
// its own position) and, when the context has a values series, an unset!
// value. Returns the word's index.
int32_t append_word(Node ctx, SymbolId sym, int32_t index) {
  own_table(ctx);
  int32_t position = -1;
  hashtable::find_or_add_word(word_table(ctx), sym, hashtable::Case::sensitive, ctx, &position);
  if (index < 0) index = position;
  words(ctx)[position].data3 = static_cast<uint32_t>(index);
  Cell* cc = context_cell(ctx);
  if (!on_stack(cc) && cc->data2) {
    append_slot(cc->data2);
    if (ctx == global) refresh_global_values();
  }
  return index;
}

// Whether the words of `ctx` are exactly those that adding, in order and
// case-insensitively, the words of the block that `takes` accepts would
// give a new context (the same spellings, the same count).
template <typename Takes>
bool holds_words_of(Node ctx, const Cell* block, Takes takes) {
  const uint32_t count = word_count(ctx);
  const Cell* own = words(ctx);
  SeriesBuffer* sb = memory::series(block->node());
  const Cell* c = sb->cells();
  const int32_t total = static_cast<int32_t>(sb->length());
  uint32_t k = 0;
  for (int32_t i = std::max(block->head(), 0); i < total; i++) {
    if (!takes(c[i].type())) continue;
    const SymbolId sym = c[i].symbol();
    if (k < count && own[k].symbol() == sym) {
      k++;
      continue;
    }
    // Else it must be a word met before (a case variant of one, or the same).
    const int32_t pos =
        hashtable::find_or_add_word(word_table(ctx), sym, hashtable::Case::insensitive, 0, nullptr);
    if (pos < 0 || static_cast<uint32_t>(pos) >= k) return false;
  }
  return k == count;
}

// The contexts lately made from a block (its node), by make and
// make_from_set_words: a context made again from the same block shares the
// table of the last one when that one still has the block's words. An
// entry holds while no collection has run since (which may give the node
// to another series).
struct MadeFrom {
  Node block;
  Node ctx;
  uint64_t cycle;
};
constexpr uint32_t kMadeFromSize = 64;
MadeFrom made_from[kMadeFromSize];

inline MadeFrom& made_from_slot(Node block) { return made_from[(block * 2654435761u) >> 26]; }

template <typename Takes>
Node made_before(const Cell* block, uint32_t header, Takes takes) {
  const MadeFrom& m = made_from_slot(block->node());
  if (m.block != block->node() || m.cycle != collector::cycles || !m.ctx) return 0;
  // (The entry is checked in full all the same: the snapshot of the booted
  // heap may have put other series under the nodes of the steps before it.
  // Whatever context holds the node, its words are what counts.)
  if (!memory::is_live_node(m.ctx)) return 0;
  SeriesBuffer* s = memory::series(m.ctx);
  if (s->unit() != sizeof(Cell) || s->length() < 2) return 0;
  // (The same kind of context: the flags but those of sharing.)
  if ((s->cells()->header & ~(kSharedTable | kBorrowedWords)) != header) return 0;
  return holds_words_of(m.ctx, block, takes) ? m.ctx : 0;
}

void note_made_from(const Cell* block, Node ctx) {
  made_from_slot(block->node()) = {block->node(), ctx, collector::cycles};
}

inline bool spec_word(TypeId t) {
  return t == TypeId::word || t == TypeId::lit_word || t == TypeId::get_word ||
         t == TypeId::refinement;
}
inline bool set_word(TypeId t) { return t == TypeId::set_word; }

}  // namespace

// --- the context series

Node own_words(Node ctx) {
  Cell* cc = context_cell(ctx);
  if (!cc->has_flag(kBorrowedWords)) return cc->data3;
  const Node own = copy_words(cc->data3, word_count(ctx), ctx);
  cc = context_cell(ctx);
  cc->data3 = own;
  cc->clear_flag(kBorrowedWords);
  return own;
}

Cell* word_cell(Node ctx, int32_t index) {
  return memory::series(words_node(ctx))->cells() + index;
}

Cell bound_word(Node ctx, int32_t index) {
  Cell w = words(ctx)[index];
  w.data1 = ctx;
  return w;
}

void mark_assigned_slow(Node ctx, int32_t index) {
  if (index < 0) return;
  const uint32_t i = static_cast<uint32_t>(index);
  Cell* m = marks_cell(ctx);
  if (!m) {
    // The first mark past the inline ones: the marks cell, over a series
    // of one bit a word (those of the inline words unused).
    const Node bits = memory::alloc_bytes_filled(std::max(i, word_count(ctx)) / 8 + 1, 0);
    SeriesBuffer* b = memory::series(bits);
    b->tail = b->offset + b->size;
    SeriesBuffer* s = memory::series(ctx);
    if (s->free_bytes() < sizeof(Cell)) {
      // (Growth does not carry the spare word: the inline marks.)
      const uint32_t inline_marks = s->spare;
      s = memory::expand_series(s, uint64_t{s->size} + sizeof(Cell));
      s->spare = inline_marks;
    }
    s->tail += static_cast<uint32_t>(sizeof(Cell));
    m = s->cells() + 2;
    set_series(m, TypeId::binary, bits);
  }
  SeriesBuffer* b = memory::series(m->data2);
  if (i / 8 >= b->length()) {
    b = memory::expand_series_filled(b, uint64_t{b->size} * 2 + i / 8, 0);
    b->tail = b->offset + b->size;
  }
  b->head_ptr()[i / 8] |= static_cast<uint8_t>(1u << (i & 7));
}

bool assigned(Node ctx, int32_t index) {
  if (index < 0) return false;
  const uint32_t i = static_cast<uint32_t>(index);
  if (i < kInlineMarks) return memory::series(ctx)->spare >> i & 1;
  Cell* m = marks_cell(ctx);
  if (!m) return false;
  SeriesBuffer* b = memory::series(m->data2);
  return i / 8 < b->length() && (b->head_ptr()[i / 8] >> (i & 7) & 1);
}

void clear_assigned(Node ctx) {
  memory::series(ctx)->spare = 0;
  if (Cell* m = marks_cell(ctx)) {
    SeriesBuffer* b = memory::series(m->data2);
    std::memset(b->head_ptr(), 0, b->used_bytes());
  }
  Cell* cc = context_cell(ctx);
  if (cc->has_flag(kBorrowedWords)) return;
  // A context that shares its table reads its words from the table's block
  // as well as from its own.
  if (cc->has_flag(kSharedTable)) {
    const Node own = cc->data3;
    cc->data3 = static_cast<Node>(hashtable::record(cc->data1)->blk);
    cc->set_flag(kBorrowedWords);
    // Only this context named its own block: when nothing was made after
    // it (an object whose spec set plain values), it goes back at once.
    memory::give_back(own);
  }
}

namespace {
// The number of value cells reachable from `values(ctx)`.
uint32_t value_room(Node ctx, const Cell* vals) {
  const Cell* cc = context_cell(ctx);
  if (on_stack(cc)) return vals < stack::top ? static_cast<uint32_t>(stack::top - vals) : 0;
  return memory::series(cc->data2)->length();
}
}  // namespace

// --- making

Node create(uint32_t slots, OnStack stack_values, SelfRef self, Node source, Kind k) {
  const uint32_t header = context_header(k, stack_values, self);
  if (source) return share(source, header, Marks::keep);
  if (slots == 0) slots = 1;
  const Node table =
      hashtable::init(static_cast<int32_t>(slots), nullptr, hashtable::Kind::symbol, 0);
  const Node own = static_cast<Node>(hashtable::record(table)->blk);
  return context_over(table, own, slots, 0, header);
}

Node make(const Cell* spec, OnStack stack_values, SelfRef self, Kind k, Share sharing) {
  const uint32_t header = context_header(k, stack_values, self);
  if (sharing == Share::yes)
    if (Node before = made_before(spec, header, spec_word)) return share(before, header, Marks::drop);
  const SeriesBuffer* sb = memory::series(spec->node());
  const int32_t total = static_cast<int32_t>(sb->length());
  const int32_t n = std::max(total - spec->head(), 0);
  Node ctx = create(static_cast<uint32_t>(n), stack_values, self, 0, k);
  for (int32_t i = 0; i < n; i++) {
    const Cell* c = memory::series(spec->node())->cells() + spec->head() + i;
    if (spec_word(c->type())) {
      SymbolId sym = c->symbol();
      if (find_word(ctx, sym, Case::insensitive) < 0) append_word(ctx, sym, -1);
    }
  }
  if (sharing == Share::yes) note_made_from(spec, ctx);
  return ctx;
}

Node make_from_set_words(const Cell* block, SelfRef self, Kind k) {
  const uint32_t header = context_header(k, OnStack::no, self);
  if (Node before = made_before(block, header, set_word)) return share(before, header, Marks::drop);
  SeriesBuffer* sb = memory::series(block->node());
  const int32_t total = static_cast<int32_t>(sb->length());
  uint32_t n = 0;
  for (int32_t i = std::max(block->head(), 0); i < total; i++)
    if (sb->cells()[i].is(TypeId::set_word)) n++;
  Node ctx = create(n, OnStack::no, self, 0, k);
  collect_set_words(ctx, block);
  note_made_from(block, ctx);
  return ctx;
}

Node make_like(const Cell* spec, Node source, OnStack stack_values, SelfRef self, Kind k) {
  const uint32_t header = context_header(k, stack_values, self);
  if (source && holds_words_of(source, spec, spec_word)) return share(source, header, Marks::drop);
  return make(spec, stack_values, self, k);
}

Node clone(Cell* value, Kind k) {
  Node src = value->data1;
  const Cell* sc = context_cell(src);
  Node ctx = create(word_count(src), on_stack(sc) ? OnStack::yes : OnStack::no,
                    sc->has_flag(cell_flag::self_ctx) ? SelfRef::yes : SelfRef::no, src, k);
  value->data1 = ctx;
  return ctx;
}

// --- words

namespace {
// The words found in shared word tables (which never change), by table and
// symbol: the objects made from one prototype, and the contexts made again
// from one spec, look each field up once for all (binding a spec to each new
// object, collecting its set-words, finding its handlers). An entry holds
// while no collection has run since (which may give the table's node to
// another series) and within one heap (start-up moves the epoch).
struct TableWord {
  Node table;
  SymbolId symbol;
  int32_t index;
  uint32_t cycle;
  uint32_t epoch;
};
constexpr uint32_t kTableWordBits = 8;
constexpr uint32_t kTableWords = 1u << kTableWordBits;
TableWord table_words[kTableWords];
uint32_t table_epoch = 0;
}  // namespace

int32_t find_word(Node ctx, SymbolId sym, Case c) {
  const Cell* cc = context_cell(ctx);
  if (c == Case::insensitive && cc->has_flag(kSharedTable)) {
    const Node table = cc->data1;
    const auto cycle = static_cast<uint32_t>(collector::cycles);
    // (Placed by the high bits of a product, which every bit of the table
    // and the symbol moves: the node numbers of the few tables a program's
    // prototypes share often agree in their low bits.)
    TableWord& m =
        table_words[((table * 2654435761u) ^ sym) * 2246822519u >> (32 - kTableWordBits)];
    if (m.table == table && m.symbol == sym && m.cycle == cycle && m.epoch == table_epoch)
      return m.index;
    const int32_t pos = hashtable::find_or_add_word(table, sym, table_case(c), 0, nullptr);
    const int32_t index = pos >= 0 ? words(ctx)[pos].word_index() : -1;
    m = {table, sym, index, cycle, table_epoch};
    return index;
  }
  int32_t pos = hashtable::find_or_add_word(word_table(ctx), sym, table_case(c), 0, nullptr);
  return pos >= 0 ? words(ctx)[pos].word_index() : -1;
}

int32_t find_or_add_index(Node ctx, SymbolId sym, Case c, int32_t* added) {
  int32_t idx = find_word(ctx, sym, c);
  if (idx >= 0) return idx;
  *added = append_word(ctx, sym, -1);
  return -1;
}

int32_t add_word(Node ctx, const Cell* word) {
  int32_t idx = find_word(ctx, word->symbol(), Case::insensitive);
  return idx >= 0 ? idx : append_word(ctx, word->symbol(), -1);
}

void add_word_value(Node ctx, const Cell* word, const Cell* value) {
  if (find_word(ctx, word->symbol(), Case::insensitive) >= 0) return;
  int32_t idx = append_word(ctx, word->symbol(), -1);
  if (Cell* v = values(ctx); v && !on_stack(context_cell(ctx))) v[idx] = *value;
}

void put_word_value(Node ctx, const Cell* word, const Cell* value) {
  int32_t idx = add_word(ctx, word);
  Cell* v = values(ctx);
  if (v && static_cast<uint32_t>(idx) < value_room(ctx, v)) v[idx] = *value;
}

bool collect_set_words(Node ctx, const Cell* block) {
  const uint32_t before = word_count(ctx);
  const int32_t total = static_cast<int32_t>(memory::series(block->node())->length());
  for (int32_t i = std::max(block->head(), 0); i < total; i++) {
    Cell w = memory::series(block->node())->cells()[i];
    if (w.is(TypeId::set_word)) add_word(ctx, &w);
  }
  return word_count(ctx) > before;
}

// --- the global context

void init() {
  if (global) return;
  global = create(256, OnStack::no, SelfRef::no, 0, Kind::global);
  global_values = context_cell(global)->data2;
  refresh_global_values();
  memory::watched = {global_values, refresh_global_values};
  Cell keep;
  set_series(&keep, TypeId::block, global);
  root::append(keep);
  self_symbol = symbol::make("self");
}

void reserve_global(uint32_t words) {
  hashtable::reserve_symbols(word_table(global), static_cast<int32_t>(words));
  SeriesBuffer* vs = memory::series(global_values);
  if (vs->size < uint64_t{words} * sizeof(Cell)) memory::expand_series(vs, uint64_t{words} * sizeof(Cell));
  refresh_global_values();
}

Cell add_global_word(SymbolId sym, Case c, KeepSpelling keep) {
  int32_t idx = find_word(global, sym, c);
  if (idx >= 0) {
    Cell w{static_cast<uint32_t>(TypeId::word), global, sym, static_cast<uint32_t>(idx)};
    if (keep == KeepSpelling::no) w.data2 = word_cell(global, idx)->symbol();
    return w;
  }
  // A new case variant shares the value slot of the variant added first.
  int32_t shared = -1;
  if (symbol::resolve(sym) != sym) shared = find_word(global, sym, Case::insensitive);
  idx = append_word(global, sym, shared);
  return Cell{static_cast<uint32_t>(TypeId::word), global, sym, static_cast<uint32_t>(idx)};
}

Cell add_global_symbol(SymbolId sym) {
  return add_global_word(sym, Case::sensitive, KeepSpelling::yes);
}

Cell resolve_word(Node ctx, SymbolId sym) {
  if (ctx && ctx != global) {
    int32_t idx = find_word(ctx, sym, Case::sensitive);
    if (idx >= 0) return Cell{static_cast<uint32_t>(TypeId::word), ctx, sym, static_cast<uint32_t>(idx)};
  }
  return add_global_word(sym, Case::sensitive, KeepSpelling::yes);
}

Cell* lookup_value(SymbolId sym, Node ctx) {
  if (!ctx || on_stack(context_cell(ctx))) ctx = global;
  int32_t idx = find_word(ctx, sym, Case::insensitive);
  Cell* v = values(ctx);
  return (idx >= 0 && v) ? v + idx : nullptr;
}

// --- get and set

Cell* get_in(const Cell* word, Node ctx) {
  if (!ctx) fire(ErrorCode::script_not_defined, word);
  const int32_t idx = word->word_index();
  if (idx >= 0) {
    Cell* v = values(ctx);
    if (!v || static_cast<uint32_t>(idx) >= value_room(ctx, v))
      fire(ErrorCode::script_not_in_context, word);
    return v + idx;
  }
  if (symbol::resolve(word->symbol()) == self_symbol) return owner(ctx);
  fire(ErrorCode::script_no_value, word);
}

Cell* set_in(Cell* word, const Cell* value, Node ctx, bool notify) {
  if (!ctx) fire(ErrorCode::script_not_defined, word);
  int32_t idx = word->word_index();
  if (idx < 0) {
    idx = find_word(ctx, word->symbol(), Case::sensitive);
    if (idx < 0) {
      // A function's words are its spec's: its frames are made for them
      // alone, and a running frame has no cell past them (the stack above
      // it belongs to its callees). Such a word is not bound.
      if (on_stack(context_cell(ctx))) fire(ErrorCode::script_not_defined, word);
      idx = append_word(ctx, word->symbol(), -1);
    }
    word->data3 = static_cast<uint32_t>(idx);
  }
  Cell* v = values(ctx);
  // An index past the frame (a word from data, bound by number) is treated
  // as not bound rather than written outside the frame.
  if (!v || static_cast<uint32_t>(idx) >= value_room(ctx, v))
    fire(ErrorCode::script_not_defined, word);
  Cell* slot = v + idx;
  const Cell* cc = context_cell(ctx);
  if (!on_stack(cc) && kind(cc) == Kind::object) {
    mark_assigned(ctx, idx);
    Cell* own = owner(ctx);
    if (notify && notice_wanted(own)) {
      Cell* saved_top = stack::top;
      Cell* old = stack::push(slot);
      Cell* neu = stack::push(value);
      *slot = *value;
      Cell w = *word;
      fire_on_set(owner(ctx), &w, old, neu);
      stack::top = saved_top;
      return values(ctx) + idx;
    }
  }
  return copy_cell(value, slot);
}

// --- binding

int32_t bind_word(Node ctx, Cell* word) {
  int32_t idx = find_word(ctx, word->symbol(), Case::insensitive);
  if (idx >= 0) {
    word->data1 = ctx;
    word->data3 = static_cast<uint32_t>(idx);
  }
  return idx;
}

namespace {
// The words a bind has looked up, by symbol (a word repeats often in a body):
// entries of earlier binds are told apart by their generation.
struct BindMemo {
  uint32_t generation;
  SymbolId symbol;
  int32_t index;
};
constexpr uint32_t kBindMemoSize = 256;
BindMemo bind_memo[kBindMemoSize];
uint32_t bind_generation = 0;
}  // namespace

Cell* bind(Cell* block, Node ctx, SelfRef self) {
  if (++bind_generation == 0) {
    for (BindMemo& m : bind_memo) m.generation = 0;
    bind_generation = 1;
  }
  const uint32_t generation = bind_generation;
  // The context gains no word while it binds, so a symbol's index (or its
  // absence) found once holds for the whole walk.
  auto bind_memoized = [&](Cell* c) {
    const SymbolId sym = c->symbol();
    BindMemo& m = bind_memo[sym % kBindMemoSize];
    if (m.generation != generation || m.symbol != sym) m = {generation, sym, bind_word(ctx, c)};
    if (m.index >= 0) {
      c->data1 = ctx;
      c->data3 = static_cast<uint32_t>(m.index);
    }
  };
  auto visit = [&](Cell* c) {
    switch (c->type()) {
      case TypeId::word:
        if (self == SelfRef::yes && symbol::resolve(c->symbol()) == self_symbol) {
          c->data1 = ctx;
          c->data3 = static_cast<uint32_t>(-1);
          break;
        }
        [[fallthrough]];
      case TypeId::set_word:
      case TypeId::lit_word:
      case TypeId::get_word:
      case TypeId::refinement:
        bind_memoized(c);
        break;
      default:
        break;
    }
  };
  // A block that holds no list (as most specs given to make and context) is
  // bound in one pass over its cells; at the first list met, the walk below
  // takes over (binding again what was bound makes no change).
  if (const Node node = block->node()) {
    SeriesBuffer* s = memory::series(node);
    const int32_t total = static_cast<int32_t>(s->length());
    Cell* c = s->cells() + std::clamp(block->head(), 0, total);
    Cell* const end = s->cells() + total;
    for (; c < end && !is_any_block(c->type()); ++c) visit(c);
    if (c == end) {
      memory::note_cells_change(node);
      return block;
    }
  }
  // Each list once (shared lists, as a block reduced from itself again and
  // again, were bound once per path to them: exponential).
  const std::vector<Cell>& lists = block::walk_lists(*block, visit);
  for (const Cell& list : lists) memory::note_cells_change(list.node());
  return block;
}

namespace {
// What bind_method found for a symbol: its index in the function's context
// and in the object's (-1 where absent), by the two contexts' word tables.
// Tables that are shared never change (see context.h), so an entry for two
// of them holds while no collection has run (which may give a node to
// another series): the methods of the objects made from one prototype look
// each symbol up once in all. An entry for a table of a context's own (which
// may gain words) holds for one walk (`walk` tells it apart).
struct MethodMemo {
  uint64_t tables;  // the function's table, then the object's
  SymbolId symbol;
  uint32_t stamp;  // the walk, or the stamp of the shared tables' entries
  int32_t in_function;
  int32_t in_object;
  uint32_t self;  // the symbol is `self`
};
constexpr uint32_t kMethodMemoBits = 9;
constexpr uint32_t kMethodMemoSize = 1u << kMethodMemoBits;
MethodMemo method_memo[kMethodMemoSize];
// Each walk over a table of a context's own takes a stamp of its own; the
// walks over two shared tables take the stamp of the collection cycle and
// heap they run in (a new one after each collection and at start-up).
uint32_t method_stamps = 0;
uint32_t shared_stamp = 0;
uint64_t shared_stamp_cycle = ~uint64_t{0};
// Moves at start-up (a new heap): entries of an earlier one are stale.
uint32_t method_epoch = 0;
uint32_t shared_stamp_epoch = 0;
uint32_t next_method_stamp() {
  if (++method_stamps == 0) {
    // (Past 2^32 stamps every entry is forgotten: none may match again.)
    for (MethodMemo& m : method_memo) m.stamp = 0;
    method_stamps = 1;
    shared_stamp = 0;
  }
  return method_stamps;
}
}  // namespace

void forget_method_binds() {
  method_epoch++;
  table_epoch++;
}

namespace {
// bind_method's lookups for one walk (or one copy): a word's binding by its
// symbol, remembered by the two contexts' word tables.
class MethodBinder {
 public:
  MethodBinder(Node fn_ctx, Node obj_ctx) : fn_ctx_(fn_ctx), obj_ctx_(obj_ctx) {
    const Cell* fc = context_cell(fn_ctx);
    const Cell* oc = context_cell(obj_ctx);
    const Node fn_table = fc->data1;
    const Node obj_table = oc->data1;
    tables_ = uint64_t{fn_table} << 32 | obj_table;
    if (!fc->has_flag(kSharedTable) || !oc->has_flag(kSharedTable)) {
      stamp_ = next_method_stamp();
    } else {
      if (shared_stamp_cycle != collector::cycles || shared_stamp_epoch != method_epoch ||
          !shared_stamp) {
        const uint32_t stamp = next_method_stamp();
        shared_stamp = stamp;
        shared_stamp_cycle = collector::cycles;
        shared_stamp_epoch = method_epoch;
      }
      stamp_ = shared_stamp;
    }
    key_ = fn_table * 40503u ^ obj_table * 2654435761u;
  }

  // Binds the cell when it is a word the function or the object holds.
  void bind(Cell* c) {
    const TypeId t = c->type();
    if (t != TypeId::word && t != TypeId::set_word && t != TypeId::lit_word &&
        t != TypeId::get_word && t != TypeId::refinement)
      return;
    const MethodMemo& m = found(c->symbol());
    if (m.in_function >= 0) {
      c->data1 = fn_ctx_;
      c->data3 = static_cast<uint32_t>(m.in_function);
    } else if (m.self && t == TypeId::word) {
      c->data1 = obj_ctx_;
      c->data3 = static_cast<uint32_t>(-1);
    } else if (m.in_object >= 0) {
      c->data1 = obj_ctx_;
      c->data3 = static_cast<uint32_t>(m.in_object);
    }
  }

  Node fn_ctx() const { return fn_ctx_; }
  Node obj_ctx() const { return obj_ctx_; }

 private:
  const MethodMemo& found(SymbolId sym) {
    // (By the high bits of a product, as find_word's memo.)
    MethodMemo& m = method_memo[(key_ ^ sym) * 2246822519u >> (32 - kMethodMemoBits)];
    if (m.symbol != sym || m.tables != tables_ || m.stamp != stamp_)
      m = {tables_,
           sym,
           stamp_,
           find_word(fn_ctx_, sym, Case::insensitive),
           find_word(obj_ctx_, sym, Case::insensitive),
           symbol::resolve(sym) == self_symbol};
    return m;
  }

  Node fn_ctx_, obj_ctx_;
  uint64_t tables_ = 0;
  uint32_t stamp_ = 0, key_ = 0;
};

// The lists copy_bound is inside, innermost first (a body that holds
// itself is met again on this chain): kept on the machine stack, so a copy
// needs no entry on the cycle guard and nothing to undo when it fails.
struct CopyPath {
  Node node;
  const CopyPath* up;
  uint32_t depth;
};
// As deep as the cycle guard lets any walk go.
constexpr uint32_t kCopyDepth = cycle_guard::kCapacity - 1;

// copy_method_body for one list: its cells from its head copied into a new
// block, the nested blocks, parens and paths copied the same way, the words
// bound as they are met. A hash! is not copied (as a deep copy leaves it):
// its words are bound where it is, as bind_method's walk binds them.
// (Allocation never collects and moves no other buffer: the source's and
// the copy's buffers stay where they are while the copy is made.)
Cell copy_bound(const Cell& src, MethodBinder& binder, const CopyPath* up) {
  const Node from = src.node();
  SeriesBuffer* sb = memory::series(from);
  const int32_t total = static_cast<int32_t>(sb->length());
  const int32_t head = std::clamp(src.head(), 0, total);
  const int32_t count = total - head;
  Cell out;
  if (count == 0) {
    set_series(&out, src.type(), memory::alloc_empty(sizeof(Cell)));
    return out;
  }
  stack::check_machine_stack();
  const CopyPath here{from, up, up ? up->depth + 1 : 0};
  if (here.depth >= kCopyDepth) fire(ErrorCode::internal_too_deep);
  for (const CopyPath* p = up; p; p = p->up)
    if (p->node == from) fire(ErrorCode::internal_no_cycle);
  const Node node = memory::alloc_cells(static_cast<uint64_t>(count));
  SeriesBuffer* d = memory::series(node);
  Cell* cells = d->cells();
  std::memcpy(cells, sb->cells() + head, size_t(count) << 4);
  d->tail = d->offset + (uint32_t(count) << 4);
  for (int32_t i = 0; i < count; i++) {
    Cell* c = cells + i;
    const TypeId t = c->type();
    if (t == TypeId::block || t == TypeId::paren || is_any_path(t)) {
      const uint32_t header = c->header;
      Cell copy = copy_bound(*c, binder, &here);
      copy.header = header;
      *c = copy;
    } else if (t == TypeId::hash) {
      Cell h = *c;
      bind_method(&h, binder.fn_ctx(), binder.obj_ctx());
    } else {
      binder.bind(c);
    }
  }
  set_series(&out, src.type(), node);
  return out;
}
}  // namespace

Cell* bind_method(Cell* block, Node fn_ctx, Node obj_ctx) {
  MethodBinder binder(fn_ctx, obj_ctx);
  const std::vector<Cell>& lists = block::walk_lists(*block, [&](Cell* c) { binder.bind(c); });
  for (const Cell& list : lists) memory::note_cells_change(list.node());
  return block;
}

Cell copy_method_body(const Cell* body, Node fn_ctx, Node obj_ctx) {
  MethodBinder binder(fn_ctx, obj_ctx);
  Cell copy = copy_bound(*body, binder, nullptr);
  copy.set_type(TypeId::block);
  return copy;
}

namespace {
// A context cell: its word table, its own word block (which a shared
// table's does not reach) and its values unless they live on the stack.
void mark_context_cell(const Cell* c) {
  hashtable::mark(c->data1);
  collector::mark_block(c->data3);
  if (!c->has_flag(cell_flag::on_stack)) collector::mark_block(c->data2);
}
}  // namespace

void register_() {
  static constexpr ActionRow context_row{};
  datatype::register_type(TypeId::context, TypeId::none_id, "context!", context_row);
  collector::set_type_marker(TypeId::context, mark_context_cell);
}

}  // namespace qel::context
