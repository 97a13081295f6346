// The spec cache: a function value's spec read once, at its first call,
// into argument descriptors (the allowed types as a 64-bit mask, the
// argument's kind, a refinement's ordinal) kept after the fixed cells of
// its companion block, with a summary cell whose flags let calls by word
// take their short paths. A native's or action's spec is checked against
// its built-in's own before its first call. Also the type words as
// start-up left them, which a spec's type block still reads.
#include "evaluator/interpreter_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "datatypes/block.h"
#include "datatypes/logic.h"
#include "datatypes/typeset.h"
#include "lexer/lexer.h"
#include "memory/snapshot.h"
#include "values/symbol.h"

namespace qel::interpreter {

namespace {

// The types a spec's type block allows.
// The type bits of a datatype! or typeset! value; false for another value.
bool type_bits(const Cell& v, uint64_t* m) {
  if (v.is(TypeId::datatype)) {
    *m |= uint64_t{1} << (static_cast<uint32_t>(datatype::named(&v)) & 63);
    return true;
  }
  if (!v.is(TypeId::typeset)) return false;
  typeset::Bits b = typeset::get(&v);
  for (int t = 1; t < 64; t++)
    if (b.has(static_cast<TypeId>(t))) *m |= uint64_t{1} << t;
  return true;
}

// The type words as start-up left them: the canonical symbol of each global
// word holding a datatype or typeset, with its bits (note_type_words).
std::unordered_map<SymbolId, uint64_t>& start_type_words() {
  static std::unordered_map<SymbolId, uint64_t> words;
  return words;
}

uint64_t types_of_block(const Cell& blk) {
  uint64_t m = 0;
  SeriesBuffer* s = buf(blk);
  int32_t n = static_cast<int32_t>(s->length());
  for (int32_t i = blk.head() < 0 ? 0 : blk.head(); i < n; i++) {
    Cell item = buf(blk)->cells()[i];
    Cell v = item;
    if (item.is(TypeId::word)) {
      Cell* p = peek_value(&item);
      v = p ? *p : unset_value;
    }
    if (type_bits(v, &m)) continue;
    if (v.is(TypeId::word)) {
      m |= bit(TypeId::object);
      continue;
    }
    if (v.is(TypeId::block)) continue;
    // A type word a script has set to another value (integer!: 1) still
    // names the type it named at start-up: the built-ins' specs use them.
    if (item.is(TypeId::word)) {
      const auto& words = start_type_words();
      auto it = words.find(symbol::resolve(item.symbol()));
      if (it != words.end()) {
        m |= it->second;
        continue;
      }
    }
    fire(ErrorCode::script_invalid_type_spec, &item);
  }
  return m;
}

// The companion block of a function value and the cell count of its fixed
// part (the descriptors follow it).
inline Node companion_of(const Cell* fn, int32_t* fixed) {
  TypeId t = fn->is(TypeId::op) ? op::wrapped(fn) : fn->type();
  if (t == TypeId::function || t == TypeId::routine) {
    *fixed = function::fixed_extras(t);
    return fn->data3;
  }
  *fixed = 2;
  return fn->data3;
}

// The argument descriptors a spec declares (arguments and refinements in
// spec order, /local excluded), its refinement count and the call slots
// /local adds.
struct SpecShape {
  std::vector<Cell> descriptors;
  int32_t refinements = 0;
  int32_t locals = 0;
};

SpecShape spec_shape(const Cell& spec) {
  SpecShape shape;
  std::vector<Cell>& descriptors = shape.descriptors;
  int32_t& refinements = shape.refinements;
  int32_t n = tail_of(spec);
  for (int32_t i = 0; i < n; i++) {
    Cell item = *at(spec, i);
    TypeId t = item.type();
    ArgKind kind;
    if (t == TypeId::word)
      kind = ArgKind::normal;
    else if (t == TypeId::lit_word)
      kind = ArgKind::quoted;
    else if (t == TypeId::get_word)
      kind = ArgKind::literal;
    else if (t == TypeId::refinement) {
      if (symbol::resolve(item.symbol()) == symbol::resolve(sym_local)) {
        shape.locals = 1;
        for (int32_t k = i + 1; k < n; k++)
          if (at(spec, k)->is(TypeId::word)) shape.locals++;
        break;
      }
      refinements++;
      descriptors.push_back(Cell{
          static_cast<uint32_t>(TypeId::integer), 0, 0,
          static_cast<uint32_t>(ArgKind::refinement) | (static_cast<uint32_t>(refinements) << 8)});
      continue;
    } else if (t == TypeId::set_word) {
      // return: and its type block are not arguments.
      if (i + 1 < n && at(spec, i + 1)->is(TypeId::block)) i++;
      continue;
    } else {
      if (t != TypeId::string && t != TypeId::block) fire(ErrorCode::script_bad_func_def, &spec);
      continue;
    }
    uint64_t types = kDefaultTypes;
    if (i + 1 < n && at(spec, i + 1)->is(TypeId::block)) {
      Cell blk = *at(spec, i + 1);
      if (block::rs_length_q(&blk) > 0) types = types_of_block(blk);
      i++;
    }
    descriptors.push_back(Cell{static_cast<uint32_t>(TypeId::integer), static_cast<uint32_t>(types),
                               static_cast<uint32_t>(types >> 32), static_cast<uint32_t>(kind)});
  }
  return shape;
}

// A built-in's entry reads its arguments by position and trusts their
// types, so a native! or action! whose spec (made by make native!, or
// changed through spec-of before the first call) does not declare the
// arguments of its built-in is refused before it is called: the same
// arguments, kinds and refinements, each allowing no type the built-in's
// own spec does not. The built-ins' shapes are read from their spec texts
// once. A native index without an entry raises not-done and reads nothing.
bool fits_builtin(TypeId t, uint32_t index, const SpecShape& shape) {
  static std::array<std::vector<Cell>, native::kTableSize + kActionCount + 1> references;
  static std::array<bool, native::kTableSize + kActionCount + 1> known{};
  const char* text = nullptr;
  size_t slot = 0;
  if (t == TypeId::native) {
    if (index < 1 || index > static_cast<uint32_t>(native::kTableSize)) return false;
    const native::BuiltinTexts& texts = native::builtin_texts;
    text = texts.native_spec ? texts.native_spec(static_cast<int32_t>(index)) : nullptr;
    if (!text) return true;
    slot = index;
  } else {
    if (index < 1 || index > static_cast<uint32_t>(kActionCount)) return false;
    const native::BuiltinTexts& texts = native::builtin_texts;
    text = texts.action_spec ? texts.action_spec(static_cast<int32_t>(index)) : nullptr;
    if (!text) return false;
    slot = native::kTableSize + index;
  }
  // The types a value can have: abstract types' bits do not count (a plain
  // argument allows them all).
  static uint64_t concrete = 0;
  auto scan_text = [](const char* t) {
    Cell* spec = stack::push_slot();
    set_none(spec);
    lexer::ScanOptions options;
    lexer::scan(spec, reinterpret_cast<const uint8_t*>(t), static_cast<uint32_t>(std::strlen(t)),
                options);
    return spec;
  };
  if (!concrete) {
    Cell* saved = stack::top;
    concrete = types_of_block(*scan_text("any-type!"));
    stack::top = saved;
  }
  if (!known[slot]) {
    Cell* saved = stack::top;
    SpecShape ref = spec_shape(*scan_text(text));
    stack::top = saved;
    // The refinement count and locals travel in one last cell.
    ref.descriptors.push_back(Cell{static_cast<uint32_t>(TypeId::integer),
                                   static_cast<uint32_t>(ref.refinements),
                                   static_cast<uint32_t>(ref.locals), 0});
    references[slot] = std::move(ref.descriptors);
    known[slot] = true;
  }
  const std::vector<Cell>& ref = references[slot];
  const size_t count = ref.size() - 1;
  if (shape.descriptors.size() != count || shape.locals != static_cast<int32_t>(ref[count].data2) ||
      shape.refinements != static_cast<int32_t>(ref[count].data1))
    return false;
  auto types = [](const Cell& c) { return c.data1 | (uint64_t{c.data2} << 32); };
  for (size_t i = 0; i < count; i++) {
    const Cell& d = shape.descriptors[i];
    const Cell& r = ref[i];
    if (d.data3 != r.data3 || (types(d) & ~types(r) & concrete)) return false;
  }
  return true;
}

// Writes a cache into the companion: its fixed cells (unset! ones added when
// it has fewer), the descriptors after them and the summary in cell 1.
[[gnu::always_inline]] inline CacheInfo write_cache(Node node, int32_t fixed,
                                                  const Cell* descriptors, int32_t count,
                                                  const Cell& summary) {
  SeriesBuffer* s = memory::series(node);
  // The companion keeps exactly its fixed cells, then the descriptors.
  if (static_cast<int32_t>(s->length()) > fixed) s->tail = s->offset + fixed * sizeof(Cell);
  while (static_cast<int32_t>(memory::series(node)->length()) < fixed) set_unset(append_slot(node));
  for (int32_t i = 0; i < count; i++) *append_slot(node) = descriptors[i];
  memory::series(node)->cells()[1] = summary;
  return {node,
          fixed - 1,
          count,
          static_cast<int32_t>(summary.data2),
          static_cast<int32_t>(summary.data3),
          (summary.header & kPlainCall) != 0};
}

// The caches lately built for function! and routine! values, by spec block.
// A function's copies (an object's methods, made again for every object
// made from its prototype) and the functions made again from one spec
// (`func` in a loop) share their spec block, and a cache is made from
// nothing but the cells of the spec and of its type blocks and the values
// of the words those name: all of them, as they were, are the key (a spec
// changed since, or another series under the same node, builds anew). A
// spec whose key or cache would not fit is not kept.
//
// A slot (by the spec's node) names the spec it saw last; the cache itself
// is taken from a pool in the order slots first keep one, so a run that
// keeps few touches few pages of it (a table of whole entries, hashed,
// would have them spread over all of its pages).
constexpr int32_t kKeyCells = 24;
constexpr int32_t kMadeCells = 12;
struct BuiltCache {
  int32_t key_cells;
  int32_t made_cells;
  Cell key[kKeyCells];
  Cell made[kMadeCells];  // the summary, then the descriptors
};
struct BuiltSlot {
  Node spec;
  uint32_t cache;  // 1 + its index in built_caches; 0 before it has one
};
constexpr uint32_t kBuiltCaches = 64;
BuiltSlot built_slots[kBuiltCaches];
BuiltCache built_caches[kBuiltCaches];
uint32_t built_caches_used = 0;

inline BuiltSlot& built_cache_slot(Node spec) {
  return built_slots[(spec * 2654435761u) >> 26];
}

// The slot's cache, taken from the pool (key_cells -1) on its first use.
BuiltCache& cache_of(BuiltSlot& slot) {
  if (slot.cache == 0) {
    BuiltCache& c = built_caches[built_caches_used];
    slot.cache = ++built_caches_used;
    c.key_cells = -1;
  }
  return built_caches[slot.cache - 1];
}

// The key of a spec (see BuiltCache): its cells, then for each block among
// them the block's cells from its head, each word followed by its value.
// The number of cells, or -1 when they are more than kKeyCells.
int32_t cache_key(const Cell& spec, Cell* key) {
  int32_t used = 0;
  auto put = [&](const Cell& c) {
    if (used == kKeyCells) return false;
    key[used++] = c;
    return true;
  };
  SeriesBuffer* s = buf(spec);
  const int32_t n = static_cast<int32_t>(s->length());
  for (int32_t i = 0; i < n; i++)
    if (!put(s->cells()[i])) return -1;
  for (int32_t i = 0; i < n; i++) {
    const Cell& blk = s->cells()[i];
    if (!blk.is(TypeId::block)) continue;
    SeriesBuffer* b = buf(blk);
    const int32_t m = static_cast<int32_t>(b->length());
    for (int32_t k = blk.head() < 0 ? 0 : blk.head(); k < m; k++) {
      const Cell& item = b->cells()[k];
      if (!put(item)) return -1;
      if (!item.is(TypeId::word)) continue;
      const Cell* v = peek_value(&item);
      if (!put(v ? *v : unset_value)) return -1;
    }
  }
  return used;
}

// A summary whose call slots (arguments, refinements and locals) number at
// least the words of the function's context. A body's words are bound to
// that context, each to the frame slot of its index, so every word needs a
// slot: a spec edited through spec-of before the first call (cut after an
// argument, its /local removed) declares fewer slots than its context has
// words, and the body's set-words for the words it dropped would write the
// cells above the frame (the arguments of the calls it makes, the values of
// the expression it is in). Those words are given local slots, pushed as
// init_locals pushes a spec's: false in the first when the spec itself has
// no /local, none in the rest. (A function's context gains no words after
// it is made, so its count at the first call holds for every later call;
// the shared caches keep the spec's own summary, as two functions made
// from one spec block, before and after it was cut, have contexts of
// different sizes.)
Cell with_frame(const Cell* fn, TypeId called, Cell summary) {
  if (called != TypeId::function && called != TypeId::routine) return summary;
  const int32_t words = static_cast<int32_t>(context::word_count(fn->data1));
  const int32_t slots = static_cast<int32_t>(summary.data1) + static_cast<int32_t>(summary.data3);
  if (words > slots) summary.data3 += static_cast<uint32_t>(words - slots);
  return summary;
}

[[gnu::noinline]] CacheInfo build_cache(const Cell* fn) {
  Cell spec;
  set_series(&spec, TypeId::block, fn->data2, 0);
  const TypeId called = fn->is(TypeId::op) ? op::wrapped(fn) : fn->type();
  int32_t fixed = 0;
  const Node node = companion_of(fn, &fixed);
  // A function's cache may be one built before from the same spec. (Not
  // for the library's functions, most of which are made once; and only from
  // the second cache built for a spec on, which is kept.)
  Cell key[kKeyCells];
  int32_t key_cells = -1;
  BuiltCache* built = nullptr;
  if ((called == TypeId::function || called == TypeId::routine) &&
      !fn->has_flag(function_flag::library)) {
    BuiltSlot& slot = built_cache_slot(spec.node());
    if (slot.spec != spec.node()) {
      slot.spec = spec.node();
      if (slot.cache) built_caches[slot.cache - 1].key_cells = -1;
    } else if ((key_cells = cache_key(spec, key)) >= 0) {
      BuiltCache& c = cache_of(slot);
      built = &c;
      if (c.key_cells == key_cells &&
          std::memcmp(c.key, key, static_cast<size_t>(key_cells) * sizeof(Cell)) == 0)
        return write_cache(node, fixed, c.made + 1, c.made_cells - 1,
                           with_frame(fn, called, c.made[0]));
    }
  }
  // The descriptors are collected aside first: the argument stack's top may
  // be an infix call's left operand.
  SpecShape shape = spec_shape(spec);
  if ((called == TypeId::native || called == TypeId::action) &&
      !fits_builtin(called, fn->data1, shape))
    fire(ErrorCode::script_bad_func_def, &spec);
  const std::vector<Cell>& descriptors = shape.descriptors;
  const int32_t refinements = shape.refinements;
  const int32_t locals = shape.locals;
  const int32_t count = static_cast<int32_t>(descriptors.size());
  bool plain_head = true;
  uint32_t head = 0;
  for (const Cell& d : descriptors) {
    const uint32_t kind = d.data3 & 3;
    if (kind == static_cast<uint32_t>(ArgKind::refinement)) break;
    if (kind != static_cast<uint32_t>(ArgKind::normal)) plain_head = false;
    head++;
  }
  if (head >= (1u << (32 - kHeadShift))) plain_head = false;
  const bool plain = plain_head && refinements == 0;
  // (Bits 0x400 to 0x8000 of the header are left free: path.cpp marks a
  // method whose body declined to run before its frame with 0x400, and
  // run_plain_function a function whose body's steps did not compile with
  // kBodyDeclined, 0x800; calls.cpp one whose calls are no wrapper's
  // computed in place with 0x1000.)
  const Cell summary{static_cast<uint32_t>(TypeId::integer) | (plain ? kPlainCall : 0u) |
                         (plain_head ? kPlainHead | (head << kHeadShift) : 0u),
                     static_cast<uint32_t>(count), static_cast<uint32_t>(refinements),
                     static_cast<uint32_t>(locals)};
  if (built && count < kMadeCells) {
    built->key_cells = key_cells;
    std::memcpy(built->key, key, static_cast<size_t>(key_cells) * sizeof(Cell));
    built->made_cells = count + 1;
    built->made[0] = summary;
    std::copy(descriptors.begin(), descriptors.end(), built->made + 1);
  }
  return write_cache(node, fixed, descriptors.data(), count, with_frame(fn, called, summary));
}

}  // namespace

CacheInfo spec_cache(const Cell* fn) {
  int32_t fixed = 0;
  Node node = companion_of(fn, &fixed);
  const Cell* summary = memory::series(node)->cells() + 1;
  if (!summary->is(TypeId::integer)) [[unlikely]]
    return build_cache(fn);
  return {node,
          fixed - 1,
          static_cast<int32_t>(summary->data1),
          static_cast<int32_t>(summary->data2),
          static_cast<int32_t>(summary->data3),
          (summary->header & kPlainCall) != 0};
}

Node words_of(const Cell* fn) {
  TypeId t = fn->is(TypeId::op) ? op::wrapped(fn) : fn->type();
  // (Read only: a context that borrows its shared table's words is not
  // given a block of its own for it.)
  if (t == TypeId::function || t == TypeId::routine) return context::word_block(fn->data1);
  // The companion keeps a copy of the context cell: its word table's block.
  return static_cast<Node>(hashtable::record(native::companion(fn, native::kContext)->data1)->blk);
}

bool start_type_word(const Cell& word) {
  return word.is(TypeId::word) &&
         start_type_words().count(symbol::resolve(word.symbol())) != 0;
}

namespace {
struct TypeWord {
  SymbolId symbol;
  uint32_t unused;
  uint64_t bits;
};
}  // namespace

void save_type_words(snapshot::Out& out) {
  std::vector<TypeWord> kept;
  for (const auto& [symbol, bits] : start_type_words()) kept.push_back({symbol, 0, bits});
  out.values(kept);
}

void load_type_words(snapshot::In& in) {
  std::vector<TypeWord> kept;
  in.values(kept);
  auto& words = start_type_words();
  words.clear();
  for (const TypeWord& w : kept) words[w.symbol] = w.bits;
}

void note_type_words() {
  auto& words = start_type_words();
  const auto n = static_cast<int32_t>(context::word_count(context::global));
  for (int32_t i = 0; i < n; i++) {
    const Cell* v = global_value(i);
    uint64_t m = 0;
    if (v && type_bits(*v, &m))
      words[symbol::resolve(context::word_cell(context::global, i)->symbol())] = m;
  }
}

}  // namespace qel::interpreter
