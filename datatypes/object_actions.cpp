// object! actions other than making: reflect, form and mold (the field
// serialiser error! shares), path access, put, select, modify, compare, and
// the object! row.
#include <algorithm>

#include "core/cycle_guard.h"
#include "core/stack.h"
#include "memory/series.h"
#include "values/actions.h"
#include "datatypes/block.h"
#include "values/context.h"
#include "core/errors.h"
#include "datatypes/logic.h"
#include "datatypes/object.h"
#include "datatypes/object_events.h"
#include "datatypes/object_internal.h"
#include "values/ownership.h"
#include "datatypes/string.h"
#include "datatypes/word.h"

namespace qel::object {

namespace {

using detail::cached_symbol;
using detail::same_symbol;

// Each holds the symbol id of the name it is passed to cached_symbol with, so reflect and modify
// compare field names by id instead of by text.
SymbolId s_changed, s_class, s_words, s_values, s_body, s_owner, s_events, s_owned;

// The word types a field may be named by in a path or in select; any other type (an issue!, a
// refinement, a string) is refused by the callers with an error.
bool is_field_word(TypeId t) {
  return t == TypeId::word || t == TypeId::set_word || t == TypeId::get_word ||
         t == TypeId::lit_word;
}

// Pushes a new block of the context's word cells, each a word! bound to the
// context, without the assigned marks.
Cell* push_words(Node ctx, TypeId as, uint32_t flags) {
  const uint32_t n = context::word_count(ctx);
  Cell* blk = block::push_only(static_cast<int32_t>(n));
  for (uint32_t i = 0; i < n; i++) {
    Cell w = context::bound_word(ctx, static_cast<int32_t>(i));
    // Overwriting the whole header sets the requested type and leaves only `flags`, so the
    // assigned mark and any new-line flag of the bound word are dropped.
    w.header = static_cast<uint32_t>(as) | flags;
    block::rs_append(blk, &w);
  }
  return blk;
}

// Mold comparison kind of a value for object comparison: values of one kind
// are compared with the operator, values of different kinds by type id.
int kind_of(TypeId t) {
  // Every word type except issue! counts as one kind, so a word! and a set-word! field are
  // compared by the operator. integer!, float! and percent! count as one kind too, so 1 against
  // 1.0 is compared by value.
  if (is_any_word(t) && t != TypeId::issue) return 1000;
  if (t == TypeId::integer || t == TypeId::float_ || t == TypeId::percent) return 1001;
  return static_cast<int>(t);
}

}  // namespace

// --- reflect -----------------------------------------------------------------------

Cell* reflect(Cell* value, uint32_t field_symbol) {
  const Node ctx = value->data1;
  const SymbolId f = field_symbol;
  if (same_symbol(f, cached_symbol(s_changed, "changed"))) {
    const uint32_t n = context::word_count(ctx);
    // The block is pushed with room for one cell and grows as marked words are appended, since how
    // many words are marked is not known beforehand.
    Cell* blk = block::push_only(1);
    for (uint32_t i = 0; i < n; i++) {
      if (!context::assigned(ctx, static_cast<int32_t>(i))) continue;
      Cell w = context::bound_word(ctx, static_cast<int32_t>(i));
      w.header = static_cast<uint32_t>(TypeId::word);
      block::rs_append(blk, &w);
    }
    return blk;
  }
  if (same_symbol(f, cached_symbol(s_class, "class"))) {
    Cell* r = stack::push_slot();
    set_integer(r, class_id(value));
    return r;
  }
  if (same_symbol(f, cached_symbol(s_words, "words")))
    return push_words(ctx, TypeId::word, 0);
  if (same_symbol(f, cached_symbol(s_values, "values"))) {
    const uint32_t n = context::word_count(ctx);
    Cell* blk = block::push_only(static_cast<int32_t>(n));
    for (uint32_t i = 0; i < n; i++) {
      Cell v = context::values(ctx)[i];
      // A slot of the internal none_id type is reported as unset!, as serialize, select and
      // compare also do.
      if (v.type() == TypeId::none_id) set_unset(&v);
      block::rs_append(blk, &v);
    }
    return blk;
  }
  if (same_symbol(f, cached_symbol(s_body, "body"))) {
    const uint32_t n = context::word_count(ctx);
    // Two cells per word: a set-word carrying the new-line flag, so each field starts its own line
    // when molded, then its value.
    Cell* blk = block::push_only(static_cast<int32_t>(n * 2));
    for (uint32_t i = 0; i < n; i++) {
      Cell w = context::bound_word(ctx, static_cast<int32_t>(i));
      w.header = static_cast<uint32_t>(TypeId::set_word) | cell_flag::new_line;
      block::rs_append(blk, &w);
      Cell v = context::values(ctx)[i];
      if (v.type() == TypeId::none_id) set_unset(&v);
      // Word and path values become lit-word and lit-path, so evaluating the body assigns the
      // value itself rather than what it names.
      if (v.is(TypeId::word)) v.set_type(TypeId::lit_word);
      if (v.is(TypeId::path)) v.set_type(TypeId::lit_path);
      block::rs_append(blk, &v);
    }
    return blk;
  }
  if (same_symbol(f, cached_symbol(s_owner, "owner"))) {
    Cell* r = stack::push_slot();
    // Ownership is read from the owned flag of the context cell, which values/ownership.h keeps.
    set_logic(r, context::context_cell(ctx)->has_flag(cell_flag::owned));
    return r;
  }
  if (same_symbol(f, cached_symbol(s_events, "events?"))) {
    Cell* r = stack::push_slot();
    set_logic(r, event_info(value) != 0);
    return r;
  }
  // Any other field raises internal-not-done; fire does not return, which is why no value follows.
  fire(ErrorCode::internal_not_done);
}

// --- form and mold -------------------------------------------------------------------

int32_t serialize(const Cell* obj, Cell* buffer, Cell* part, int32_t limit,
                  const FieldsStyle& style) {
  const Node ctx = obj->data1;
  const uint32_t n = context::word_count(ctx);
  // An empty object writes nothing here, not even the leading line feed, so mold gives "make
  // object! []".
  if (n == 0) return limit;
  bool indent = style.indent;
  uint32_t separator = '\n';
  // Flat output uses one blank between fields and drops indentation; otherwise mold's leading line
  // feed is written, except that /only writes no line feed and does not indent.
  if (style.flat) {
    separator = ' ';
    indent = false;
  } else if (style.leading_newline) {
    if (style.only)
      indent = false;
    else
      limit = string::emit_char(buffer, '\n', limit);
  }
  // The last field written: handler fields that are left out do not get a
  // separator written before them (a flat mold ended in "a: 1 ]").
  auto left_out = [&](uint32_t i) {
    return !style.all && is_handler_symbol(context::bound_word(ctx, static_cast<int32_t>(i)).symbol());
  };
  // Example: with fields a and on-change* and no /all, last becomes 0, so "a: 1" gets no separator
  // after it. The loop stops at 0 even when field 0 is left out.
  uint32_t last = n - 1;
  while (last > 0 && left_out(last)) last--;
  // For the scope of the loop the context is marked as being written, which the emit_repeated
  // check at the start of form and mold consults when a field refers back to this object.
  cycle_guard::Scope guard(ctx);
  for (uint32_t i = 0; i < n; i++) {
    // limit is the count of characters still allowed; once it is spent no further field is
    // started.
    if (limit < 1) break;
    if (left_out(i)) continue;
    Cell w = context::bound_word(ctx, static_cast<int32_t>(i));
    if (indent) limit = string::indent(buffer, style.level, limit);
    w.header = static_cast<uint32_t>(TypeId::word);
    limit = word::form(&w, buffer, nullptr, limit);
    limit = string::emit(buffer, ": ", limit);
    Cell* slot = context::values(ctx) + i;
    if (slot->type() == TypeId::none_id) set_unset(slot);
    Cell v = *slot;
    // A word or a path value gets a quote, so that evaluating the mold gives
    // the value back and not what it names (as body-of makes them lit-words
    // and lit-paths).
    if (v.is(TypeId::word) || v.is(TypeId::path)) limit = string::emit_char(buffer, '\'', limit);
    limit = actions::call_mold(&v, buffer, {.all = style.all, .flat = style.flat},
                               part, limit, style.level);
    // A separator follows each written field but the last. When indenting, the last field gets one
    // too, so mold's closing bracket starts on a new line.
    if (i < last || indent) limit = string::emit_char(buffer, separator, limit);
  }
  return limit;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  // When emit_repeated reports the value as already being written, no fields are written and the
  // limit is returned.
  if (string::emit_repeated(value, buffer, limit, cycle_guard::Output::form)) return limit;
  return serialize(value, buffer, part, limit, FieldsStyle{});
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent) {
  if (string::emit_repeated(value, buffer, limit, cycle_guard::Output::mold)) return limit;
  if (!only) limit = string::emit(buffer, "make object! [", limit);
  FieldsStyle style;
  style.only = only;
  style.all = all;
  style.flat = flat;
  style.indent = true;
  // Fields go one level deeper than the caller's indent: a top-level mold (indent 0) writes its
  // fields 4 blanks in and its bracket at the margin.
  style.level = indent + 1;
  style.leading_newline = true;
  limit = serialize(value, buffer, part, limit, style);
  // Only a nested mold (indent 1 or more) indents its closing bracket to the level of the field
  // that holds it.
  if (!flat && indent >= 1) limit = string::indent(buffer, indent, limit);
  if (!only) limit = string::emit_char(buffer, ']', limit);
  return limit;
}

// --- paths, put, select --------------------------------------------------------------

Cell* eval_path(Cell* parent, Cell* element, Cell* value, const PathStep& step) {
  // put passes no path, so its errors name none! as the path.
  const Cell* path = step.path ? step.path : &none_value;
  if (!is_field_word(element->type())) fire(ErrorCode::script_invalid_path, path, element);
  const int32_t idx = find_word_index(parent, element);
  auto absent = [&]() -> Cell* {
    if (step.last) fire(ErrorCode::script_invalid_path, path, element);
    fire(ErrorCode::script_unset_path, path, element);
  };
  // A missing field raises invalid-path on the last element and unset-path on one in the middle.
  if (idx < 0) return absent();
  const Node ctx = parent->data1;
  if (!value) {
    Cell* v = context::values(ctx) + idx;
    // A field holding no value reads as an error, except for get/any on the last element, which
    // pushes unset!.
    if (v->type() == TypeId::unset || v->type() == TypeId::none_id) {
      // (`get/any` reads a field that holds no value as unset.)
      if (step.any && step.last) return stack::push(&unset_value);
      return absent();
    }
    // A read returns the slot inside the context rather than a pushed copy; it stays valid only
    // while the context does not grow.
    return v;
  }
  // A set: the field is marked assigned, as a set-word would mark it, and the
  // object's on-change* handler hears of it.
  Cell obj = *parent;
  // The mark is set before the write and whether or not the object has handlers, so reflect
  // 'changed lists the field either way.
  context::mark_assigned(ctx, idx);
  if (event_info(&obj) == 0) {
    context::values(ctx)[idx] = *value;
    return value;
  }
  // The object, the old value and the new value are pushed so they are kept on the stack while the
  // handler runs. The old value is copied before the slot is overwritten, and the stack top is
  // restored afterwards.
  Cell* saved = stack::top;
  Cell* keep = stack::push(&obj);
  Cell* old = stack::push(context::values(ctx) + idx);
  Cell* neu = stack::push(value);
  context::values(ctx)[idx] = *value;
  Cell w = *element;
  fire_on_set(keep, &w, old, neu);
  stack::top = saved;
  return value;
}

Cell* put(Cell* obj, Cell* key, Cell* value, bool case_) {
  // Only word! keys are accepted; any other key raises invalid-key-type naming the key's datatype.
  if (!key->is(TypeId::word)) {
    Cell dt;
    set_datatype(&dt, key->type());
    fire(ErrorCode::script_invalid_key_type, &dt);
  }
  PathStep step;
  // Because last is false, a key the object lacks raises unset-path rather than invalid-path.
  step.last = false;
  step.case_ = case_;
  step.notify = true;
  Cell k = *key;
  eval_path(obj, &k, value, step);
  return value;
}

Cell* select(Cell* obj, Cell* value, const FindArgs&) {
  if (!is_field_word(value->type())) {
    Cell dt;
    set_datatype(&dt, value->type());
    fire(ErrorCode::script_invalid_type, &dt);
  }
  // A field that is missing gives the cell find_value returns for absent words; a none_id slot is
  // pushed as unset!.
  Cell* r = stack::push(find_value(obj, value));
  if (r->type() == TypeId::none_id) set_unset(r);
  return r;
}

Cell* modify(Cell* obj, Cell* field, Cell* value, bool) {
  // A field that is not any kind of word is ignored and the value is returned unchanged.
  if (!is_any_word(field->type())) return value;
  const SymbolId f = field->symbol();
  if (same_symbol(f, cached_symbol(s_changed, "changed"))) {
    // Only none! is accepted for 'changed, and it clears every assigned mark.
    if (!value->is(TypeId::none)) fire(ErrorCode::script_invalid_arg, value);
    clear_assigned(obj->data1);
  } else if (same_symbol(f, cached_symbol(s_owner, "owner"))) {
    ownership::set_owner(obj, obj, nullptr);
  } else if (same_symbol(f, cached_symbol(s_owned, "owned"))) {
    if (value->is(TypeId::none)) {
      ownership::unbind(obj);
    } else if (value->is(TypeId::block) && block::rs_length_q(value) >= 2) {
      const Cell* items = block::first_cell(value) + std::max(value->head(), 0);
      if (is_object_like(items[0].type())) ownership::set_owner(obj, items, items + 1);
    }
  }
  return value;
}

// --- compare and copy ------------------------------------------------------------------

int32_t compare(Cell* value1, Cell* value2, CompareOp op) {
  // Only another object! is comparable; error! and port! on the right give kNotComparable.
  if (!value2->is(TypeId::object)) return kNotComparable;
  const Node c1 = value1->data1;
  const Node c2 = value2->data1;
  if (c1 == c2) return 0;
  // A strict sameness test accepts only one shared context, so distinct contexts give -1 at once.
  if (op == CompareOp::same) return -1;
  // A pair already being compared further up the recursion counts as equal, which stops objects
  // that refer to each other from recursing forever.
  if (cycle_guard::find_pair(c1, c2)) return 0;
  const uint32_t n1 = context::word_count(c1);
  const uint32_t n2 = context::word_count(c2);
  // The object with fewer words orders first: 2 words against 3 gives -1.
  if (n1 != n2) return n1 > n2 ? 1 : -1;
  if (n1 == 0) return 0;
  cycle_guard::PairScope guard(c1, c2);
  for (uint32_t i = 0; i < n1; i++) {
    // Words are compared by resolved symbol id, so the order follows id order, not spelling.
    const SymbolId s1 = symbol::resolve(context::bound_word(c1, static_cast<int32_t>(i)).symbol());
    const SymbolId s2 = symbol::resolve(context::bound_word(c2, static_cast<int32_t>(i)).symbol());
    if (s1 != s2) return s1 < s2 ? -1 : 1;
    Cell a = context::values(c1)[i];
    Cell b = context::values(c2)[i];
    if (a.type() == TypeId::none_id) set_unset(&a);
    if (b.type() == TypeId::none_id) set_unset(&b);
    const int ka = kind_of(a.type());
    const int kb = kind_of(b.type());
    if (ka != kb) return a.type() < b.type() ? -1 : 1;
    const int32_t r = actions::compare_values(&a, &b, op);
    if (r != 0) return r;
  }
  return 0;
}

Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types) {
  // A copy always gets new event information rather than sharing the source's.
  return copy_object(value, result, part, deep, types, true);
}

// --- registration ----------------------------------------------------------------------

void register_() {
  // Not constexpr: `make` lives in another source file.
  static const ActionRow row{
      .make = make,
      .reflect = reflect,
      .form = form,
      .mold = mold,
      .eval_path = eval_path,
      .compare = compare,
      .copy = copy,
      .put = put,
      .select = select,
      .modify = modify,
  };
  datatype::register_type(TypeId::object, TypeId::none_id, "object!", row);
  // The field memo is forgotten here, at start-up, as find_word_index relies on.
  forget_fields();
}

}  // namespace qel::object
