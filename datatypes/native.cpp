// native!, action! and op!: making, reflection, form, mold and compare.
#include "datatypes/native.h"

#include "core/stack.h"
#include "values/actions.h"
#include "values/context.h"
#include "core/errors.h"
#include "datatypes/function.h"
#include "datatypes/logic.h"
#include "datatypes/string.h"
#include "values/symbol.h"

namespace qel {

namespace {

// The highest index a native! value may name (the natives table's size) and
// the number of actions.
constexpr int32_t kMaxNativeIndex = 120;

// Zero means not made yet; init_symbols fills all four at once.
SymbolId sym_spec = 0, sym_body = 0, sym_local = 0, sym_extern = 0;

void init_symbols() {
  // sym_spec stands for all four, since they are set together.
  if (sym_spec) return;
  sym_spec = symbol::make("spec");
  sym_body = symbol::make("body");
  sym_local = symbol::make("local");
  sym_extern = symbol::make("extern");
}

bool is_sym(const Cell* w, SymbolId s) {
  return symbol::resolve(w->symbol()) == symbol::resolve(s);
}

// make native! and make action!: [spec-block index].
Cell* make_builtin(Cell* spec, TypeId type, int32_t max_index) {
  // The spec must hold exactly two cells from its head: a spec block and an integer index from 1
  // to max_index, as in [[a b] 5].
  if (!spec->is(TypeId::block)) fire_bad_make_arg(type, spec);
  SeriesBuffer* s = memory::series(spec->node());
  int32_t total = static_cast<int32_t>(s->length());
  int32_t head = spec->head();
  if (head < 0 || total - head != 2) fire_bad_make_arg(type, spec);
  Cell fspec = s->cells()[head];
  Cell index = s->cells()[head + 1];
  if (!fspec.is(TypeId::block) || !index.is(TypeId::integer)) fire_bad_make_arg(type, spec);
  if (index.integer() < 1 || index.integer() > max_index) fire_bad_make_arg(type, spec);
  // The result slot is pushed and set unset before make_value fills it.
  Cell* out = stack::push_slot();
  set_unset(out);
  return native::make_value(out, type, &fspec, index.integer());
}

int32_t mold_builtin(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                     int32_t limit, int32_t indent, const char* opening) {
  // Writes the opening text, then the spec block read from head 0, then a closing bracket.
  limit = string::emit(buffer, opening, limit);
  Cell spec;
  set_series(&spec, TypeId::block, value->data2, 0);
  limit = actions::call_mold(&spec, buffer, {.only = only, .all = all, .flat = flat},
                             part, limit, indent);
  return string::emit(buffer, "]", limit);
}

}  // namespace

namespace native {

Cell* make_value(Cell* out, TypeId t, const Cell* spec, int32_t index) {
  Cell s = *spec;
  // The context is built from the whole spec, whatever head the given spec had.
  s.set_head(0);
  Node ctx = context::make(&s, context::OnStack::yes, context::SelfRef::no,
                           context::Kind::function, context::Share::no);
  Node companion_node = memory::alloc_cells(2);
  SeriesBuffer* b = memory::series(companion_node);
  b->cells()[kContext] = *context::context_cell(ctx);
  set_unset(b->cells() + kCache);
  // The tail is set so that the new series reads as two cells long.
  b->tail = b->offset + 2 * sizeof(Cell);
  *out = Cell{static_cast<uint32_t>(t), static_cast<uint32_t>(index), spec->node(), companion_node};
  return out;
}

Cell* make(Cell*, Cell* spec, TypeId) {
  return make_builtin(spec, TypeId::native, kMaxNativeIndex);
}

Cell* reflect(Cell* value, uint32_t field) {
  init_symbols();
  SymbolId f = symbol::resolve(field);
  Cell* out = stack::push_slot();
  if (f == symbol::resolve(sym_spec)) {
    // The spec is returned as a block at head 0 over the value's spec node.
    set_series(out, TypeId::block, value->data2, 0);
  } else if (f == symbol::resolve(sym_body)) {
    // An op! is judged by the type it wraps. Function and routine bodies come from their extra
    // cells, and built-ins answer their index as an integer.
    TypeId t = value->is(TypeId::op) ? op::wrapped(value) : value->type();
    if (t == TypeId::function || t == TypeId::routine)
      *out = *function::extra(value, function::kBody);
    else
      set_integer(out, static_cast<int32_t>(value->data1));
  } else {
    // Any field other than spec and body is refused.
    fire(ErrorCode::internal_not_done);
  }
  return out;
}

int32_t form(Cell*, Cell* buffer, Cell*, int32_t limit) {
  return string::emit(buffer, "?native?", limit);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent) {
  return mold_builtin(value, buffer, only, all, flat, part, limit, indent, "make native! [");
}

// Built-ins of one type compare by their entry's index (action! and op!
// inherit it).
int32_t compare(Cell* value1, Cell* value2, CompareOp op) {
  // Values of different types never compare. Values of the same type compare by data1 only.
  if (value2->type() != value1->type()) return kNotComparable;
  return compare_by_identity(static_cast<int32_t>(value1->data1), static_cast<int32_t>(value2->data1),
                             op);
}

void register_() {
  constexpr ActionRow row{
      .make = native::make,
      .reflect = native::reflect,
      .form = native::form,
      .mold = native::mold,
      .compare = native::compare,
  };
  datatype::register_type(TypeId::native, TypeId::none_id, "native!", row);
}

}  // namespace native

namespace action {

Cell* make(Cell*, Cell* spec, TypeId) { return make_builtin(spec, TypeId::action, kActionCount); }

int32_t form(Cell*, Cell* buffer, Cell*, int32_t limit) {
  return string::emit(buffer, "?action?", limit);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent) {
  return mold_builtin(value, buffer, only, all, flat, part, limit, indent, "make action! [");
}

void register_() {
  constexpr ActionRow row{
      .make = action::make,
      .form = action::form,
      .mold = action::mold,
  };
  // action! and op! are registered with native! as the second type argument.
  datatype::register_type(TypeId::action, TypeId::native, "action!", row);
}

}  // namespace action

namespace op {

bool fit_spec(const Cell* spec) {
  init_symbols();
  SeriesBuffer* s = memory::series(spec->node());
  int32_t n = static_cast<int32_t>(s->length());
  int32_t count = 0;
  bool seen_word = false;
  // Cells other than words and refinements, such as strings and type blocks, are skipped. [a b
  // /local c] fits; ['a b] fails, since a lit-word comes before any word; [a b c] fails on the
  // count.
  for (int32_t i = 0; i < n; i++) {
    const Cell& c = s->cells()[i];
    switch (c.type()) {
      case TypeId::word:
        count++;
        seen_word = true;
        break;
      case TypeId::lit_word:
      case TypeId::get_word:
        if (!seen_word) return false;
        count++;
        break;
      case TypeId::set_word:
        // A set-word ends the argument list, and the count decides.
        return count == 2;
      case TypeId::refinement:
        // /local and /extern end the arguments. Any other refinement makes the spec unfit.
        if (is_sym(&c, sym_local) || is_sym(&c, sym_extern)) return count == 2;
        return false;
      default:
        break;
    }
  }
  return count == 2;
}

bool plain_spec(const Cell* spec) {
  SeriesBuffer* s = memory::series(spec->node());
  int32_t n = static_cast<int32_t>(s->length());
  int32_t words = 0;
  for (int32_t i = 0; i < n; i++) {
    TypeId t = s->cells()[i].type();
    if (t == TypeId::word) words++;
    // Any lit-word, get-word or refinement, even /local, makes the spec not plain, so [a b /local
    // c] is not plain.
    if (t == TypeId::lit_word || t == TypeId::get_word || t == TypeId::refinement) return false;
  }
  return words == 2;
}

Cell* make(Cell*, Cell* spec, TypeId) {
  TypeId t = spec->type();
  // Only the four function types can be wrapped. The error names the spec's datatype.
  if (t != TypeId::native && t != TypeId::action && t != TypeId::function && t != TypeId::routine) {
    Cell dt;
    set_datatype(&dt, t);
    fire(ErrorCode::script_invalid_type, &dt);
  }
  Cell fspec;
  set_series(&fspec, TypeId::block, spec->data2, 0);
  if (!fit_spec(&fspec)) fire(ErrorCode::script_bad_op_spec);
  Cell* out = stack::push(spec);
  // The copy's header is replaced: the wrapped type goes in bits 16-23 and op! in the low byte.
  // Earlier flags are dropped and only kPlain may be added.
  out->header = (static_cast<uint32_t>(t) << 16) | static_cast<uint32_t>(TypeId::op);
  if (plain_spec(&fspec)) out->header |= kPlain;
  return out;
}

int32_t form(Cell*, Cell* buffer, Cell*, int32_t limit) {
  return string::emit(buffer, "?op?", limit);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent) {
  limit = string::emit(buffer, "make op! ", limit);
  // A wrapped function molds as make op! func followed by its spec and body. Other wrapped types
  // mold as a bracketed spec, as natives do.
  bool fn = wrapped(value) == TypeId::function;
  limit = string::emit(buffer, fn ? "func " : "[", limit);
  Cell spec;
  set_series(&spec, TypeId::block, value->data2, 0);
  // The spec of a wrapped function is always a block, as in the function's
  // own mold, so that the text reads back as make op! func [spec][body].
  limit = actions::call_mold(&spec, buffer, {.only = fn ? false : only, .all = all, .flat = flat},
                             part, limit, indent);
  if (fn) {
    Cell body = *function::extra(value, function::kBody);
    // Only a block body is written, and the function form gets no closing bracket of its own.
    if (body.is(TypeId::block))
      limit = actions::call_mold(&body, buffer, {.all = all, .flat = flat}, part, limit, indent);
    return limit;
  }
  return string::emit(buffer, "]", limit);
}

void register_() {
  constexpr ActionRow row{
      .make = op::make,
      .form = op::form,
      .mold = op::mold,
  };
  // op! is registered with native! as the second type argument, as action! is.
  datatype::register_type(TypeId::op, TypeId::native, "op!", row);
}

}  // namespace op

namespace native {
Entry table[kTableSize];
BuiltinTexts builtin_texts;
}  // namespace native

}  // namespace qel
