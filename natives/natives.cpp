// The natives table: filling it from the groups' tables, making the native!
// values from their spec texts, and the support routines natives share.
#include "natives/natives.h"

#include <cstring>

#include "datatypes/image.h"
#include "lexer/lexer.h"
#include "core/stack.h"
#include "memory/collector.h"
#include "datatypes/block.h"
#include "values/context.h"
#include "core/errors.h"
#include "datatypes/integer.h"
#include "datatypes/logic.h"
#include "datatypes/native.h"
#include "datatypes/object.h"
#include "datatypes/series.h"
#include "values/symbol.h"
#include "datatypes/word.h"

namespace qel::natives {

// Zero stands for no buffer yet: init allocates it, and mark_print_buffer marks it only once it is
// non-zero.
Node print_buffer = 0;
bool last_lf_q = false;

namespace {

// Each entry returns one group's definition table. Init, define_words, spec_text and builtin_name
// all walk the groups in this order. If two groups share an index, init keeps the later group's
// entry, while the lookups answer from the earlier one.
std::span<const Definition> (*const kGroups[])() = {
    control_natives, eval_natives, word_natives, compare_natives, output_natives, system_natives,
    math_natives, services_natives, parse_natives, io_natives};

// Keeps a second call of init from adding the mark callback again.
bool marks_registered = false;
void mark_print_buffer() {
  if (print_buffer) collector::mark_node(print_buffer);
}

}  // namespace

void not_done(const int32_t*) { fire(ErrorCode::internal_not_done); }

void init() {
  // Every slot first gets not_done, so an index that no group defines raises internal not-done
  // when called.
  for (native::Entry& e : native::table) e = not_done;
  // The table is 1-based by index: index 1 goes to table[0]. A definition whose index is below 1
  // or above kTableSize is skipped without an error.
  for (auto group : kGroups)
    for (const Definition& d : group())
      if (d.index >= 1 && d.index <= native::kTableSize) native::table[d.index - 1] = d.fn;
  // Each init makes a fresh 32-cell buffer and resets the line-end state.
  print_buffer = memory::alloc_cells(32);
  last_lf_q = false;
  if (!marks_registered) {
    collector::add_mark_callback(mark_print_buffer);
    marks_registered = true;
  }
}

void define_words() {
  for (auto group : kGroups) {
    for (const Definition& d : group()) {
      // The spec and the value each take a stack slot during the calls below; pop(2) drops both
      // once the word is set.
      Cell* spec = stack::push_slot();
      set_none(spec);
      lexer::ScanOptions options;
      // The spec text is scanned as Qel source into the spec slot; its length comes from strlen,
      // so every spec must end in a NUL.
      lexer::scan(spec, reinterpret_cast<const uint8_t*>(d.spec),
                  static_cast<uint32_t>(std::strlen(d.spec)), options);
      Cell* value = stack::push_slot();
      set_unset(value);
      // The native! carries the definition's index, the same index init used to place its entry.
      native::make_value(value, TypeId::native, spec, d.index);
      Cell w = word::load(d.name);
      context::set(&w, value);
      stack::pop(2);
    }
  }
}

// A linear search over every group's table, answering the first match.
const char* spec_text(int32_t index) {
  for (auto group : kGroups)
    for (const Definition& d : group())
      if (d.index == index) return d.spec;
  return nullptr;
}

const char* builtin_name(TypeId t, int32_t index) {
  if (t == TypeId::native) {
    for (auto group : kGroups)
      for (const Definition& d : group())
        if (d.index == index) return d.name;
    return nullptr;
  }
  // For action! a name is answered only when the id has a spec text; any other type gives null.
  if (t != TypeId::action || !action_spec_text(index)) return nullptr;
  return action_name(static_cast<ActionId>(index));
}

// --- support routines

int32_t get_integer_arg(const Cell* value) {
  // Anything that is not integer! is read through real(), so callers pass only numbers (percent!
  // included).
  if (value->is(TypeId::integer)) return value->integer();
  return integer::from_double_checked(value->real());
}

double get_float_arg(const Cell* value) {
  if (value->is(TypeId::integer)) return static_cast<double>(value->integer());
  return value->real();
}

bool series_more_q(const Cell* series) {
  // An image's pixels are not in its buffer (the record).
  if (series->is(TypeId::image)) return image::more_q(series);
  SeriesBuffer* s = memory::series(series->node());
  int32_t head = series->head();
  // A negative head always answers false.
  if (head < 0) return false;
  // The head counts units; shifting by the unit size turns it into bytes past the buffer's offset,
  // compared with the byte tail. Example: head 3, unit 2 (shift 1), offset 0 gives byte 6, which
  // is before a tail of 8, so true.
  return (static_cast<uint64_t>(head) << series::unit_shift(s)) + s->offset < s->tail;
}

void set_many(const Cell* words_in, const Cell* value_in, int32_t count, bool any, bool only,
              bool some) {
  Cell words = *words_in;
  Cell value = *value_in;
  // The words' copy sits on the stack for the whole call, and stack::top returns to it at the end.
  Cell* keep = stack::push(&words);
  // A map's block also holds the pairs it removed (with typeless values):
  // the words take the live pairs only.
  if (value.is(TypeId::map) && !only) {
    value = *actions::call_reflect(&value, symbol::make("body"));
    object::clear_new_lines(value.node());
  }
  stack::push(&value);
  auto word_at = [&](int32_t i) -> Cell {
    return memory::series(words.node())->cells()[words.head() + i];
  };
  bool per_word = !only && (is_any_block(value.type()) || value.is(TypeId::map));
  auto value_at = [&](int32_t i, Cell* out) {
    SeriesBuffer* s = memory::series(value.node());
    int32_t at = value.head() + i;
    // A position before or past the value's cells gives none. Example: words [a b c] with value [1
    // 2] sets c to none, or skips c when `some` is set.
    if (at >= 0 && static_cast<uint32_t>(at) < s->length())
      *out = s->cells()[at];
    else
      set_none(out);
  };
  auto check_word = [](const Cell& w) {
    TypeId t = w.type();
    if (t != TypeId::word && t != TypeId::set_word && t != TypeId::get_word &&
        t != TypeId::lit_word)
      fire(ErrorCode::script_invalid_arg, &w);
  };
  // In the per-word case, all words and (without `any`) unset values are checked before any word
  // is set, so these errors leave every word unchanged.
  if (per_word) {
    for (int32_t i = 0; i < count; i++) {
      check_word(word_at(i));
      if (!any) {
        Cell v;
        value_at(i, &v);
        if (v.is(TypeId::unset)) {
          Cell w = word_at(i);
          fire(ErrorCode::script_need_value, &w);
        }
      }
    }
  }
  for (int32_t i = 0; i < count; i++) {
    Cell v;
    if (per_word)
      value_at(i, &v);
    else
      v = value;
    // With `some`, a none value leaves its word's old value in place.
    if (some && v.is(TypeId::none)) continue;
    Cell w = word_at(i);
    check_word(w);
    // The value goes into a stack slot for context::set; stack::top is then reset, so the stack
    // does not grow with `count`.
    Cell* slot = stack::push(&v);
    context::set(&w, slot);
    stack::top = slot;
  }
  stack::top = keep;
}

}  // namespace qel::natives
