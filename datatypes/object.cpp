// object!: class ids, accessors, construction (make, construct, copy) and
// the self slot. The other actions (reflect, form, mold, paths, put, select,
// modify, compare) are in object_actions.cpp; change notices in
// object_events.cpp.
#include "datatypes/object.h"

#include <algorithm>
#include <cstring>

#include "core/cycle_guard.h"
#include "core/stack.h"
#include "memory/collector.h"
#include "memory/series.h"
#include "values/actions.h"
#include "datatypes/block.h"
#include "datatypes/evaluator_table.h"
#include "values/context.h"
#include "core/errors.h"
#include "datatypes/function.h"
#include "datatypes/logic.h"
#include "datatypes/object_events.h"
#include "datatypes/object_internal.h"
#include "values/ownership.h"
#include "values/symbol.h"
#include "datatypes/word.h"

namespace qel::object {

namespace {

int32_t class_counter = kFirstClassId;

// The library's objects whose class ids are fixed (no compiler numbers them
// here): the name the library knows the object by and its id.
struct FixedClass {
  std::string_view name;
  int32_t id;
};
constexpr FixedClass kFixedClasses[] = {
    {"error", kErrorClass},  // system/standard/error and every error!
    {"port", kPortClass},    // system/standard/port and every made port!
    {"words", kNoClass},     // system/words: the global context
    {"errors", kCatalogClass},  // system/catalog/errors and its categories
};

// The function-value header flags a rebound copy keeps.
constexpr uint32_t kFunctionFlags =
    function_flag::no_trace | function_flag::trace | function_flag::library;

}  // namespace

// --- class ids -----------------------------------------------------------------

int32_t next_class_id() { return ++class_counter; }
int32_t last_class_id() { return class_counter; }
void set_last_class_id(int32_t id) { class_counter = id; }

int32_t fixed_class_id(std::string_view name) {
  for (const FixedClass& f : kFixedClasses)
    if (f.name == name) return f.id;
  return 0;
}

// --- internal helpers (object_internal.h) ----------------------------------------

namespace detail {

SymbolId cached_symbol(SymbolId& slot, std::string_view name) {
  if (!slot) slot = symbol::make(name);
  return slot;
}

bool same_symbol(SymbolId a, SymbolId b) { return symbol::resolve(a) == symbol::resolve(b); }

bool copied_deep(TypeId t) {
  switch (t) {
    case TypeId::block:
    case TypeId::paren:
    case TypeId::string:
    case TypeId::file:
    case TypeId::url:
    case TypeId::path:
    case TypeId::lit_path:
    case TypeId::set_path:
    case TypeId::get_path:
    case TypeId::tag:
    case TypeId::email:
    case TypeId::ref:
      return true;
    default:
      return false;
  }
}

bool carried_by_make(TypeId t) {
  return copied_deep(t) || t == TypeId::hash || t == TypeId::vector || t == TypeId::binary ||
         t == TypeId::image;
}

namespace {
// True when a copy of the function! fn takes fn's own context (below).
bool lends_context(const Cell& fn) {
  const Node source = fn.data1;
  return source && context::word_count(source) == 0 && memory::series(fn.data2)->length() == 0 &&
         context::context_cell(source)->has_flag(context::kSharedTable);
}
}  // namespace

void rebind_function(Node ctx, int32_t index, Node made_ctx) {
  const Cell fn = context::values(ctx)[index];
  const Node body = function::extra(&fn, function::kBody)->node();
  if (!function::extra(&fn, function::kBody)->is(TypeId::block))
    fire(ErrorCode::script_bad_func_def, &fn);
  // The copy's context has the words of the function's own (it shares their
  // table) unless its spec block names other words by now. A function of
  // no words (an empty spec, its context still empty) lends the copy its
  // context itself: no word is bound to it, nothing reads its values, and
  // its owner stays the function it was made for; a call of the copy saves
  // and puts back its frame index as a call of the function itself does.
  // (Only once its table is shared, as the first copy leaves it: the copies'
  // bodies then find their words through the lookups remembered for shared
  // tables. QELBIN writes such a function as a record of its own.)
  const Node source = fn.data1;
  const bool lend = lends_context(fn);
  Node fctx = lend ? source : made_ctx;
  if (!fctx) {
    const Cell spec{static_cast<uint32_t>(TypeId::block), 0, fn.data2, 0};
    fctx = context::make_like(&spec, source, context::OnStack::yes, context::SelfRef::no,
                              context::Kind::function);
  }
  // The body is copied and bound to the function and the object in one
  // walk: arguments and locals keep the upper hand over fields of the same
  // name.
  Cell made = function::copy_over(&fn, fctx, ctx, fn.header & kFunctionFlags);
  if (!lend) *context::owner(fctx) = made;
  // (A body of the library's own code makes library code, as function::push
  // marks it.)
  if (body && (memory::series(body)->flags & series_flag::library))
    made.set_flag(function_flag::library);
  // A library function's copy is library code too (its blocks are new
  // series, which carry no mark yet): an error inside it stays near the
  // user's expression.
  if (made.header & function_flag::library) function::mark_library(&made);
  context::values(ctx)[index] = made;
}

uint32_t make_method_contexts(Node source, uint32_t n, MadeContext* made) {
  // (The same choice as rebind_function's: a context only goes from its own
  // table to a shared one, so one lent here is lent there too.)
  const Cell* values = context::values(source);
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; i++) {
    const Cell* v = values + i;
    if (!v->is(TypeId::function)) continue;
    if (k == kMadeContexts) break;
    const Cell spec{static_cast<uint32_t>(TypeId::block), 0, v->data2, 0};
    made[k++] = {static_cast<int32_t>(i),
                 lends_context(*v) ? 0
                                   : context::make_like(&spec, v->data1, context::OnStack::yes,
                                                        context::SelfRef::no,
                                                        context::Kind::function)};
  }
  return k;
}

void rebind_functions(Node ctx, uint32_t n, const MadeContext* made, uint32_t k) {
  for (uint32_t j = 0; j < k; j++) rebind_function(ctx, made[j].index, made[j].ctx);
  if (k < kMadeContexts) return;
  const uint32_t from = static_cast<uint32_t>(made[k - 1].index) + 1;
  for (uint32_t i = from; i < n; i++)
    if (context::values(ctx)[i].is(TypeId::function)) rebind_function(ctx, static_cast<int32_t>(i));
}

void carry_series(Node ctx, bool (*which)(TypeId), bool rebind, Functions functions) {
  const uint32_t n = context::word_count(ctx);
  for (uint32_t i = 0; i < n; i++) {
    Cell v = context::values(ctx)[i];
    if (v.is(TypeId::function)) {
      if (functions == Functions::rebind) rebind_function(ctx, static_cast<int32_t>(i));
      continue;
    }
    if (!which(v.type())) continue;
    Cell copied;
    actions::call_copy(&v, &copied, nullptr, true, nullptr);
    if (rebind && is_any_block(copied.type())) context::bind(&copied, ctx, context::SelfRef::yes);
    context::values(ctx)[i] = copied;
  }
}

}  // namespace detail

// --- accessors -------------------------------------------------------------------

Cell word_at(Node ctx, int32_t index) { return context::bound_word(ctx, index); }

FieldMemo field_memo[kFieldMemoSize];

void forget_fields() {
  for (FieldMemo& m : field_memo) m = {};
  context::forget_method_binds();
}

int32_t find_word_index_missed(FieldMemo& m, Node ctx, SymbolId sym, uint32_t count) {
  const int32_t found = context::find_word(ctx, sym, context::Case::insensitive);
  m = {context::word_table(ctx), sym, count, found, collector::cycles};
  return found;
}

const Cell* find_value(const Cell* obj, const Cell* word) {
  const int32_t idx = find_word_index(obj, word);
  if (idx < 0) return &none_value;
  return context::values(obj->data1) + idx;
}

Cell* field(const Cell* obj, std::string_view name) {
  const SymbolId sym = symbol::make(name);
  const int32_t idx = context::find_word(obj->data1, sym, context::Case::insensitive);
  return idx < 0 ? nullptr : context::values(obj->data1) + idx;
}

namespace {

// The symbols of the names system_field is given, remembered by their text
// (a money form reads system/options/money-digits, a date's form the months,
// at every value formed), two to a set. The set is chosen by the text (its
// length and its first, middle and last bytes), never by where the text
// lies: placed by address, a change that moved the literals could put two
// hot names on one set, and each then made its symbol at every call. The
// dozen names the program passes fall at most two to a set.
SymbolId name_symbol(std::string_view name) {
  struct Named {
    char text[24];
    uint8_t size;
    SymbolId sym;
  };
  static Named memo[64];
  const size_t n = name.size();
  if (n == 0 || n > sizeof(Named::text)) return symbol::make(name);
  const char* b = name.data();
  const auto byte = [b](size_t i) { return uint32_t{static_cast<uint8_t>(b[i])}; };
  const uint32_t key = byte(0) | byte(n - 1) << 8 | static_cast<uint32_t>(n) << 16 | byte(n / 2) << 24;
  Named* pair = memo + ((key * 0x9E3779B1u) >> 27) * 2;
  for (int i = 0; i < 2; ++i) {
    Named& m = pair[i];
    if (m.sym && m.size == n && std::memcmp(m.text, b, n) == 0) return m.sym;
  }
  // A miss: the older of the two goes, the newer moves down.
  pair[1] = pair[0];
  Named& m = pair[0];
  std::memcpy(m.text, b, n);
  m.size = static_cast<uint8_t>(n);
  m.sym = symbol::make(name);
  return m.sym;
}

}  // namespace

Cell* system_field(std::initializer_list<std::string_view> names) {
  static Cell system_word{};
  if (!system_word.is(TypeId::word)) system_word = word::load("system");
  if (!system_word.context()) return nullptr;
  Cell* v = context::get(&system_word);
  if (!v->is(TypeId::object)) return nullptr;
  for (std::string_view name : names) {
    if (!v || !v->is(TypeId::object)) return nullptr;
    // (find_word_index's memo, by symbol rather than by word)
    const Node ctx = v->data1;
    const SymbolId sym = name_symbol(name);
    const Node table = context::word_table(ctx);
    FieldMemo& m = field_memo[(table * 31u + sym) % kFieldMemoSize];
    const int32_t idx = m.table == table && m.sym == sym && m.cycle == collector::cycles &&
                                (m.idx >= 0 || m.count == word_count_of(ctx))
                            ? m.idx
                            : find_word_index_missed(m, ctx, sym, word_count_of(ctx));
    v = idx < 0 ? nullptr : context::values(ctx) + idx;
  }
  return v;
}

Cell* get_values(const Cell* obj) { return context::values(obj->data1); }

uint32_t word_count(const Cell* obj) { return context::word_count(obj->data1); }

void clear_new_lines(Node series) {
  SeriesBuffer* s = memory::series(series);
  for (Cell* c = s->cells(); c < s->cell_tail(); ++c) c->clear_flag(cell_flag::new_line);
}

void clear_assigned(Node ctx) { context::clear_assigned(ctx); }

bool word_is_class(const Cell* word, int32_t id) {
  const Cell* v = context::get(word);
  return v->is(TypeId::object) && class_id(v) == id;
}

bool value_is_class(Node ctx, int32_t index, int32_t id) {
  const Cell* v = context::values(ctx) + index;
  return v->is(TypeId::object) && class_id(v) == id;
}

void store_self(const Cell* obj) {
  Cell self = *obj;
  self.header = static_cast<uint32_t>(obj->type());
  *context::owner(obj->data1) = self;
}

// --- constructors ------------------------------------------------------------------

Cell* push(Node ctx, Node events, int32_t id) {
  Cell* slot = stack::push_slot();
  *slot = Cell{static_cast<uint32_t>(TypeId::object), ctx, static_cast<uint32_t>(id), events};
  store_self(slot);
  return slot;
}

Cell* push_plain(Node ctx, int32_t id) {
  const Node values = context::context_cell(ctx)->data2;
  while (memory::series(values)->length() < context::word_count(ctx)) set_unset(append_slot(values));
  return push(ctx, 0, id);
}

Cell* make_at(Cell* out, uint32_t capacity) {
  Node ctx = context::create(capacity, context::OnStack::no, context::SelfRef::yes, 0,
                             context::Kind::object);
  *out = Cell{static_cast<uint32_t>(TypeId::object), ctx, 0, 0};
  store_self(out);
  return out;
}

void init_events(int32_t change_index, int32_t change_locals, int32_t deep_index,
                 int32_t deep_locals) {
  Cell* obj = stack::get_top();
  const Node ctx = obj->data1;
  auto spec_of = [&](int32_t index) -> Node {
    if (index < 0) return 0;
    const Cell* v = context::values(ctx) + index;
    return is_any_function(v->type()) ? v->data2 : 0;
  };
  obj->data3 = make_event_info(spec_of(change_index), change_index, change_locals,
                               spec_of(deep_index), deep_index, deep_locals);
  store_self(obj);
  if (deep_index >= 0) ownership::set_owner(obj, obj, nullptr);
  store_self(obj);
}

Cell* construct(const Cell* spec, const Cell* proto, bool only, int32_t fixed_class) {
  Cell* result = stack::push_slot();
  set_unset(result);
  if (proto) {
    copy_object(proto, result, nullptr, true, nullptr, true);
  } else {
    make_at(result, 4);
    result->data2 = static_cast<uint32_t>(fixed_class ? fixed_class : next_class_id());
  }
  const Node ctx = result->data1;
  static SymbolId s_true, s_yes, s_on, s_false, s_no, s_off, s_none;
  const int32_t end = block::total_cells(spec);
  int32_t i = std::max(spec->head(), 0);
  while (i < end) {
    if (!block::rs_abs_at(spec, i)->is(TypeId::set_word)) {
      i++;
      continue;
    }
    int32_t j = i;
    while (j < end && block::rs_abs_at(spec, j)->is(TypeId::set_word)) j++;
    Cell value = j < end ? *block::rs_abs_at(spec, j) : none_value;
    value.clear_flag(cell_flag::new_line);
    if (!only && value.is(TypeId::word)) {
      const SymbolId s = symbol::resolve(value.symbol());
      using detail::cached_symbol;
      if (s == symbol::resolve(cached_symbol(s_true, "true")) ||
          s == symbol::resolve(cached_symbol(s_yes, "yes")) ||
          s == symbol::resolve(cached_symbol(s_on, "on")))
        value = true_value;
      else if (s == symbol::resolve(cached_symbol(s_false, "false")) ||
               s == symbol::resolve(cached_symbol(s_no, "no")) ||
               s == symbol::resolve(cached_symbol(s_off, "off")))
        value = false_value;
      else if (s == symbol::resolve(cached_symbol(s_none, "none")))
        value = none_value;
    }
    for (int32_t k = i; k < j; k++) {
      Cell w = *block::rs_abs_at(spec, k);
      const int32_t idx = context::add_word(ctx, &w);
      context::values(ctx)[idx] = value;
    }
    i = j + 1;
  }
  store_self(result);
  return result;
}

Cell* make_from_block(const Cell* spec) {
  Cell dt;
  set_datatype(&dt, TypeId::object);
  Cell s = *spec;
  return make(&dt, &s, TypeId::object);
}

Cell* copy_object(const Cell* obj, Cell* result, Cell* part, bool deep, Cell* types,
                  bool new_events) {
  if (part) {
    static Cell part_refinement{};
    if (!part_refinement.is(TypeId::refinement)) part_refinement = refinement::load("part");
    fire(ErrorCode::script_invalid_refine_arg, &part_refinement, part);
  }
  const Node source = obj->data1;
  const uint32_t n = context::word_count(source);
  detail::MadeContext made[detail::kMadeContexts];
  const uint32_t k = deep && !types ? 0 : detail::make_method_contexts(source, n, made);
  const Node ctx = context::create(n, context::OnStack::no, context::SelfRef::yes, source,
                                   context::Kind::object);
  {
    const Cell* from = context::values(source);
    Cell* to = context::values(ctx);
    for (uint32_t i = 0; i < n; i++) to[i] = from[i];
  }
  *result = Cell{static_cast<uint32_t>(obj->type()), ctx, obj->data2, new_events ? 0u : obj->data3};
  store_self(result);
  if (deep && !types) {
    detail::carry_series(ctx, detail::copied_deep, false, detail::Functions::rebind);
  } else {
    detail::rebind_functions(ctx, n, made, k);
    if (types) {
      if (deep) {
        if (cycle_guard::find(source)) {
          cycle_guard::reset();
          fire(ErrorCode::internal_no_cycle);
        }
        cycle_guard::Scope guard(source);
        block::deep_copy_cells(context::context_cell(ctx)->data2, 0, static_cast<int32_t>(n), 1,
                               block::Deep::yes, types);
      } else {
        block::deep_copy_cells(context::context_cell(ctx)->data2, 0, static_cast<int32_t>(n), 1,
                               block::Deep::no, types);
      }
    }
  }
  if (new_events) set_up_events(result);
  store_self(result);
  return result;
}

void eval_block(const Cell* block) {
  Cell* saved = stack::top;
  evaluator.eval(block);
  stack::top = saved;
}

// --- make ----------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, TypeId) {
  Cell* result = stack::push_slot();
  set_unset(result);
  const bool from_object = is_object_like(proto->type());
  if (from_object) {
    copy_object(proto, result, nullptr, false, nullptr, false);
    result->set_type(TypeId::object);
  } else if (spec->is(TypeId::block)) {
    // The spec's set-words at once (objects made again from one spec share
    // their word table).
    const Node made = context::make_from_set_words(spec, context::SelfRef::yes,
                                                   context::Kind::object);
    *result = Cell{static_cast<uint32_t>(TypeId::object), made, 0, 0};
    store_self(result);
  } else {
    make_at(result, 4);
  }
  const Node ctx = result->data1;
  const int32_t proto_class = from_object ? class_id(proto) : 0;
  bool grew = false;
  if (is_object_like(spec->type())) {
    const uint32_t before = context::word_count(ctx);
    const Node from = spec->data1;
    const uint32_t n = context::word_count(from);
    for (uint32_t i = 0; i < n; i++) {
      Cell w = context::bound_word(from, static_cast<int32_t>(i));
      Cell v = context::values(from)[i];
      context::put_word_value(ctx, &w, &v);
    }
    grew = context::word_count(ctx) > before;
    // The copy rebound the prototype's functions before the spec's words
    // were in. The spec object's functions are rebound here; when the spec
    // added words, the prototype's are rebound again so that their bodies
    // see the new fields. Every series value is carried.
    if (grew && from_object) {
      detail::carry_series(ctx, detail::carried_by_make, true, detail::Functions::rebind);
    } else {
      for (uint32_t i = 0; i < n; i++) {
        if (!context::values(from)[i].is(TypeId::function)) continue;
        Cell w = context::bound_word(from, static_cast<int32_t>(i));
        detail::rebind_function(ctx, context::find_word(ctx, w.symbol(), context::Case::insensitive));
      }
      detail::carry_series(ctx, detail::carried_by_make, true, detail::Functions::keep);
    }
    result->data2 = static_cast<uint32_t>(grew || !from_object ? next_class_id() : proto_class);
  } else if (spec->is(TypeId::block)) {
    // (An empty spec, as `make proto []`, has nothing to collect, bind or
    // run.)
    const bool empty = static_cast<int64_t>(memory::series(spec->node())->length()) <=
                       std::max<int64_t>(spec->head(), 0);
    if (!empty) {
      grew = context::collect_set_words(ctx, spec);
      context::bind(spec, ctx, context::SelfRef::yes);
    }
    // The copy rebound the prototype's functions already: only its series
    // values are carried over here.
    if (from_object)
      detail::carry_series(ctx, detail::carried_by_make, true, detail::Functions::keep);
    store_self(result);
    if (!empty) eval_block(spec);
    // The spec may have run a collection: the result slot stays, the rest is
    // read again through it.
    clear_assigned(result->data1);
    clear_new_lines(context::context_cell(result->data1)->data2);
    result->data2 = static_cast<uint32_t>(grew || !from_object ? next_class_id() : proto_class);
  } else {
    fire(ErrorCode::syntax_malconstruct, spec);
  }
  result->data3 = 0;
  set_up_events(result);
  store_self(result);
  stack::top = result + 1;
  return result;
}

}  // namespace qel::object
