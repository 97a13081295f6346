// Action dispatch, the 62 entry points and their explicit-argument variants.
// Comparison and the interpreter's fast paths are in actions_compare.cpp.
#include "values/actions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "memory/series.h"
#include "runtime/fatal.h"
#include "core/errors.h"
#include "values/logic_cells.h"
#include "values/string_cells.h"
#include "values/word_cells.h"

namespace qel::actions {

// Starts null; nothing in this file sets it.
PortActorFn port_actor_table = nullptr;

namespace {
// Default for call_argument: ignores the index and answers none, so expect_arg reports none as the
// offending argument until the hook is replaced.
Cell no_call_argument(int32_t) { return none_value; }
}  // namespace

// Hook that expect_arg uses to fetch the argument at a given index, so that the error can show the
// value that was rejected.
CallArgumentFn call_argument = no_call_argument;

// --- errors

void expect_arg(TypeId type, int32_t index) {
  // The error carries three values: the call being run, the datatype that was refused, and the
  // argument at `index` as call_argument returns it.
  Cell where = stack::get_call();
  Cell dt;
  set_datatype(&dt, type);
  Cell arg = call_argument(index);
  fire(ErrorCode::script_expect_arg, &where, &dt, &arg);
}

// Reports the type as refused for argument 0, the first argument of the call.
void unsupported(TypeId type) { expect_arg(type, 0); }

void no_port_action() { fire(ErrorCode::access_no_port_action); }

// Unknown codes go to the runtime's handler for a switch that matched no case.
void bad_code() {
  runtime::no_switch_matched();
}

// Answers the type's eval_path function from its datatype row; a type without one raises. Without
// a path cell (null or nodeless) the error names only the element and the datatype; otherwise it
// names the whole path, the datatype and a cut copy.
action_fn::eval_path lookup_for_path(const Cell* v, const Cell* path, const Cell* element,
                                     int32_t index) {
  if (auto f = datatype::row(v->type()).eval_path) return f;
  Cell dt;
  set_datatype(&dt, v->type());
  if (!path || !path->node()) fire(ErrorCode::script_bad_path_type2, element, &dt);
  // The path up to and including the element whose value failed: the
  // elements before `index` (the position of the element that does not
  // apply), so that x/a/b on an integer x/a names x/a as what returned it.
  // The cut is a plain path whatever the kind of the whole: x/a: 1 on an
  // integer x names x, which returned it, not the set-word x:.
  const SeriesBuffer* src = memory::series(path->node());
  // The cut is made on a copy, so trimming its tail leaves the path being evaluated untouched.
  Node n = memory::copy_series(const_cast<SeriesBuffer*>(src));
  SeriesBuffer* cut = memory::series(n);
  // Cells to keep from the buffer's start: the head (a negative head counts as 0) plus `index`.
  // Example: x/a/b with head 0 failing at b (index 2) keeps 2 cells, giving x/a.
  const uint64_t keep = uint64_t(std::max(path->head(), 0)) + uint64_t(index);
  // Tail and offset are byte counts, hence the multiply by the cell size; an index below 1, or a
  // keep that reaches the tail, leaves the copy whole.
  if (index >= 1 && keep * sizeof(Cell) < cut->tail - cut->offset)
    cut->tail = cut->offset + static_cast<uint32_t>(keep * sizeof(Cell));
  Cell cut_path;
  // The copy is typed as a plain path whatever the original kind, and keeps the original head.
  set_series(&cut_path, TypeId::path, n, path->head());
  fire(ErrorCode::script_bad_path_type, path, &dt, &cut_path);
}

// Turns the second argument into an integer index for pick and poke: true is 1, false is 2, a char
// gives its code, an integer itself; any other type gives 0 and the type's action judges the index
// cell itself.
int32_t index_argument() {
  const Cell* c = stack::arguments + 1;
  switch (c->type()) {
    case TypeId::logic:
      return c->data1 ? 1 : 2;
    case TypeId::char_:
      return static_cast<int32_t>(c->data3);
    case TypeId::integer:
      return c->integer();
    default:
      return 0;
  }
}

// --- explicit-argument variants

namespace {
// A datatype prototype names the type to make; any other value makes a value of its own type.
inline TypeId make_type(const Cell* proto) {
  return proto->is(TypeId::datatype) ? datatype::named(proto) : proto->type();
}
}  // namespace

Cell* call_make(Cell* proto, Cell* spec) {
  TypeId t = make_type(proto);
  return lookup<ActionId::make>(t, proto)(proto, spec, t);
}
Cell* call_to(Cell* proto, Cell* spec) {
  TypeId t = make_type(proto);
  return lookup<ActionId::to>(t, proto)(proto, spec, t);
}
// Each call_ function from here on dispatches on its first argument's type through lookup_value
// and passes its arguments through unchanged.
Cell* call_random(Cell* value, bool seed, bool secure, bool only) {
  return lookup_value<ActionId::random>(value)(value, seed, secure, only);
}
Cell* call_reflect(Cell* value, uint32_t field_symbol) {
  return lookup_value<ActionId::reflect>(value)(value, field_symbol);
}
int32_t call_form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  return lookup_value<ActionId::form>(value)(value, buffer, part, limit);
}
int32_t call_mold(Cell* value, Cell* buffer, MoldStyle style, Cell* part, int32_t limit,
                  int32_t indent) {
  // The mold function takes the style as three separate booleans.
  return lookup_value<ActionId::mold>(value)(value, buffer, style.only, style.all, style.flat, part,
                                             limit, indent);
}
Cell* call_eval_path(Cell* parent, Cell* element, Cell* value, const PathStep& step) {
  // Goes through lookup_for_path rather than lookup_value, so a type without eval_path raises with
  // the path cut at the failing element.
  return lookup_for_path(parent, step.path, element, step.index)(parent, element, value, step);
}
Cell* call_modify(Cell* target, Cell* field, Cell* value, bool case_) {
  return lookup_value<ActionId::modify>(target)(target, field, value, case_);
}
Cell* call_negate(Cell* value) { return lookup_value<ActionId::negate>(value)(value); }
Cell* call_round(Cell* value, Cell* scale, RoundFlags flags) {
  return lookup_value<ActionId::round>(value)(value, scale, flags);
}
bool call_even_q(Cell* value) { return lookup_value<ActionId::even_q>(value)(value); }
bool call_odd_q(Cell* value) { return lookup_value<ActionId::odd_q>(value)(value); }
Cell* call_complement(Cell* value) { return lookup_value<ActionId::complement>(value)(value); }
Cell* call_append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  // Append and insert share one function signature; the trailing true marks append, the false in
  // call_insert marks insert.
  return lookup_value<ActionId::append>(series)(series, value, part, only, dup, true);
}
Cell* call_change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  return lookup_value<ActionId::change>(series)(series, value, part, only, dup);
}
Cell* call_clear(Cell* series) { return lookup_value<ActionId::clear>(series)(series); }
Cell* call_copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types) {
  return lookup_value<ActionId::copy>(value)(value, result, part, deep, types);
}
Cell* call_find(Cell* series, Cell* value, const FindArgs& args) {
  return lookup_value<ActionId::find>(series)(series, value, args);
}
Cell* call_insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  return lookup_value<ActionId::insert>(series)(series, value, part, only, dup, false);
}
int32_t call_length_q(Cell* value) { return lookup_value<ActionId::length_q>(value)(value); }
Cell* call_move(Cell* origin, Cell* target, Cell* part) {
  return lookup_value<ActionId::move>(origin)(origin, target, part);
}
Cell* call_pick(Cell* series, int32_t index, Cell* index_cell) {
  return lookup_value<ActionId::pick>(series)(series, index, index_cell);
}
Cell* call_poke(Cell* series, int32_t index, Cell* value, Cell* index_cell) {
  return lookup_value<ActionId::poke>(series)(series, index, value, index_cell);
}
Cell* call_put(Cell* series, Cell* key, Cell* value, bool case_) {
  return lookup_value<ActionId::put>(series)(series, key, value, case_);
}
Cell* call_remove(Cell* series, Cell* part, Cell* key) {
  return lookup_value<ActionId::remove>(series)(series, part, key);
}
Cell* call_reverse(Cell* series, Cell* part, Cell* skip) {
  return lookup_value<ActionId::reverse>(series)(series, part, skip);
}
Cell* call_select(Cell* series, Cell* value, const FindArgs& args) {
  return lookup_value<ActionId::select>(series)(series, value, args);
}
Cell* call_sort(Cell* series, const SortArgs& args) {
  return lookup_value<ActionId::sort>(series)(series, args);
}
Cell* call_swap(Cell* series1, Cell* series2) {
  return lookup_value<ActionId::swap>(series1)(series1, series2);
}
Cell* call_take(Cell* series, Cell* part, bool deep, bool last) {
  return lookup_value<ActionId::take>(series)(series, part, deep, last);
}
Cell* call_trim(Cell* series, const TrimArgs& args) {
  return lookup_value<ActionId::trim>(series)(series, args);
}
Cell* call_create(Cell* port) { return lookup_value<ActionId::create>(port)(port); }
Cell* call_close(Cell* port) { return lookup_value<ActionId::close>(port)(port); }
Cell* call_delete(Cell* port) { return lookup_value<ActionId::delete_>(port)(port); }
Cell* call_open(Cell* spec, const OpenArgs& args) {
  return lookup_value<ActionId::open>(spec)(spec, args);
}
Cell* call_open_q(Cell* port) { return lookup_value<ActionId::open_q>(port)(port); }
Cell* call_query(Cell* port) { return lookup_value<ActionId::query>(port)(port); }
Cell* call_read(Cell* source, const ReadArgs& args) {
  return lookup_value<ActionId::read>(source)(source, args);
}
Cell* call_rename(Cell* from, Cell* to) { return lookup_value<ActionId::rename>(from)(from, to); }
Cell* call_update(Cell* port) { return lookup_value<ActionId::update>(port)(port); }
Cell* call_write(Cell* destination, Cell* data, const WriteArgs& args) {
  return lookup_value<ActionId::write>(destination)(destination, data, args);
}

// --- entry points

namespace {

// Argument cells of the running action; slot 0 holds the first argument and also receives the
// result.
inline Cell* slot(int32_t i) { return stack::arguments + i; }
// A refinement's argument cell, or null when it is absent.
inline Cell* arg(Refinements r, int i) { return (r && r[i] >= 0) ? slot(r[i]) : nullptr; }
// A refinement without arguments.
inline bool flag(Refinements r, int i) { return r && r[i] != -1; }
// Puts a type function's answer into slot 0.
inline void result(const Cell* c) {
  // A null answer leaves slot 0 as it was, so the first argument itself is the result.
  if (c) copy_cell(c, slot(0));
}

// Types whose /part operand for append and insert may be a series.
bool part_operand_type(TypeId t) {
  // Types whose value may take a series position as /part for append and insert; all others raise
  // invalid_part.
  switch (t) {
    case TypeId::path: case TypeId::lit_path: case TypeId::set_path: case TypeId::get_path:
    case TypeId::block: case TypeId::paren: case TypeId::hash: case TypeId::string:
    case TypeId::file: case TypeId::url: case TypeId::tag: case TypeId::email: case TypeId::ref:
    case TypeId::binary: case TypeId::vector: case TypeId::image: case TypeId::map:
      return true;
    default:
      return false;
  }
}

bool positional_type(TypeId t) {
  return is_any_block(t) || is_any_string(t) || t == TypeId::binary || t == TypeId::vector ||
         t == TypeId::image;
}

// Brings an index that lies beyond the tail back to the tail.
void clamp_to_tail(Cell* v) {
  // Values of other types, or with no series node, have no index to clamp.
  if (!positional_type(v->type()) || !v->node()) return;
  const SeriesBuffer* s = memory::series(v->node());
  // The index counts units, so bytes used are divided by the unit size; a unit of 0 is taken as 1.
  // Example: a 2-byte string using 10 bytes has 5 units, and head 7 becomes 5.
  const uint32_t unit = s->unit() ? s->unit() : 1;
  const int32_t units = static_cast<int32_t>((s->tail - s->offset) / unit);
  if (v->head() > units) v->set_head(units);
}

[[noreturn]] void bad_part_refine(const Cell* part) {
  // Raises invalid_refine_arg naming /part and the value that was given for it.
  Cell w = refinement::load("part");
  fire(ErrorCode::script_invalid_refine_arg, &w, part);
}

enum class Modifier { append, insert, change };

// How far a negative /part count reaches back from a head: -count items, at
// most the head (the count may be the smallest integer, whose negation does
// not fit).
inline int32_t back_count(int32_t count, int32_t head) {
  // Example: count -5 from head 3 gives 3; the smallest int32 is negated in 64 bits, where it
  // fits, before the min.
  return static_cast<int32_t>(std::min<int64_t>(-int64_t{count}, head));
}

// The shared /part and /dup handling of append, insert and change.
void modify_series(Refinements r, Modifier which) {
  // Target in slot 0, value in slot 1. A count of -1 stands for no /part; dup defaults to 1.
  // Change measures /part against the target, append and insert against the value.
  Cell* target = slot(0);
  Cell* value = slot(1);
  const bool change = which == Modifier::change;
  int32_t count = -1, dup = 1;
  Cell* operand = change ? target : value;
  // Insert at an index past the tail starts at the tail; ports keep their index.
  if (which == Modifier::insert && !target->is(TypeId::port)) clamp_to_tail(target);

  // Refinement 0 is /part.
  if (Cell* part = arg(r, 0)) {
    bool positional;
    if (!change) {
      // For append and insert, /part reads from the value, so the value must be a series type with
      // a node.
      if (!part_operand_type(value->type()) || !value->node())
        fire(ErrorCode::script_invalid_part, part);
      positional = true;
    } else {
      // Change on a port or image treats the count as non-positional: no clamping, and a negative
      // count becomes 0.
      positional = !(target->is(TypeId::port) || target->is(TypeId::image));
    }
    if (positional) clamp_to_tail(operand);
    if (part->is(TypeId::integer)) {
      count = part->integer();
    } else {
      // A position /part must be in the same series as the operand (same type and node) and be
      // positional; for append and insert a port operand is refused too.
      if (part->type() != operand->type() || part->node() != operand->node() || !positional ||
          (!change && operand->is(TypeId::port)))
        bad_part_refine(part);
      clamp_to_tail(part);
      // The count is the distance between the two heads. Example: operand head 2, /part head 5
      // gives 3.
      count = part->head() - operand->head();
    }
    if (!change) {
      // A zero count adds nothing; slot 0 still holds the target as the result.
      if (count == 0) return;
      if (count < 0) {
        // A /part position before the value's index inserts the values
        // between the two.
        if (operand->head() == 0) return;
        // Negative counts move the operand's head back and take the items between. Example: head
        // 4, count -2 gives head 2, count 2.
        int32_t back = back_count(count, operand->head());
        operand->set_head(operand->head() - back);
        count = back;
      }
    } else if (count < 0) {
      if (positional) {
        int32_t back = back_count(count, operand->head());
        operand->set_head(operand->head() - back);
        count = back;
      } else {
        count = 0;
      }
    }
  }
  // Refinement 2 is /dup; a dup of 0 or less returns before any change, leaving the target in slot
  // 0.
  if (Cell* d = arg(r, 2)) {
    dup = d->integer();
    if (dup <= 0) return;
  }
  // Refinement 1 is /only.
  const bool only = flag(r, 1);
  Cell* answer;
  switch (which) {
    case Modifier::append:
      answer = lookup_value<ActionId::append>(target)(target, value, count, only, dup, true);
      break;
    case Modifier::insert:
      answer = lookup_value<ActionId::insert>(target)(target, value, count, only, dup, false);
      break;
    default:
      answer = call_change(target, value, count, only, dup);
      break;
  }
  result(answer);
}

}  // namespace

void make(Refinements) { result(call_make(slot(0), slot(1))); }
void to(Refinements) { result(call_to(slot(0), slot(1))); }
void random(Refinements r) { result(call_random(slot(0), flag(r, 0), flag(r, 1), flag(r, 2))); }
// Reflect receives the symbol of the word in slot 1, not the cell.
void reflect(Refinements) { result(call_reflect(slot(0), slot(1)->symbol())); }

namespace {

// form and mold: the text goes to a fresh string that replaces the value in
// slot 0. With /part (`part` non-null) the writer stops near the limit and
// the text is cut to it; a limit of 0 or less gives an empty string.
template <typename Write>
inline void write_text(Cell* part_slot, Write write) {
  // Without /part no limit applies.
  int32_t limit = string::kNoLimit;
  Cell part;
  Cell* part_arg = nullptr;
  if (part_slot) {
    // The writer receives a copy of the /part cell, and the final cut reads its limit from that
    // copy.
    part = *part_slot;
    part_arg = &part;
    limit = part.integer();
    // A limit of 0 or less puts an empty string straight into slot 0 and runs no writer.
    if (limit <= 0) {
      string::rs_make_at(slot(0), 1);
      stack::keep();
      return;
    }
  }
  stack::keep();
  // The text goes into a fresh string in a pushed slot, with an initial capacity of 16.
  Cell* buffer = string::rs_make_at(stack::push_slot(), 16);
  write(buffer, part_arg, limit);
  // The writer only stops near the limit, so the text is cut to it exactly here.
  if (part_arg) string::truncate_buffer(string::buffer(buffer), part.integer());
  *slot(0) = *buffer;
  stack::keep();
}

}  // namespace

void form(Refinements r) {
  write_text(arg(r, 0), [](Cell* buffer, Cell* part, int32_t limit) {
    call_form(slot(0), buffer, part, limit);
  });
}

void mold(Refinements r) {
  // Refinements 0 to 2 are flags; refinement 3 is /part.
  const bool only = flag(r, 0), all = flag(r, 1), flat = flag(r, 2);
  write_text(arg(r, 3), [=](Cell* buffer, Cell* part, int32_t limit) {
    call_mold(slot(0), buffer, {.only = only, .all = all, .flat = flat}, part, limit, 0);
  });
}

void eval_path(Refinements r) {
  PathStep step;
  // Refinement 0 supplies slot 2 as a value to set. The default PathStep has no path, so a type
  // without eval_path raises the form without a cut path.
  result(call_eval_path(slot(0), slot(1), flag(r, 0) ? slot(2) : nullptr, step));
}

// The lookup_top functions read their arguments from the stack and leave their result there
// themselves, so no result call follows.
void absolute(Refinements) { lookup_top<ActionId::absolute>()(); }
void add(Refinements) { lookup_top<ActionId::add>()(); }
void divide(Refinements) { lookup_top<ActionId::divide>()(); }
void multiply(Refinements) { lookup_top<ActionId::multiply>()(); }
void negate(Refinements) { result(call_negate(slot(0))); }
void power(Refinements) { lookup_top<ActionId::power>()(); }
void remainder(Refinements) { lookup_top<ActionId::remainder>()(); }
void round(Refinements r) {
  // Refinement 0 carries the scale argument; refinements 1 to 6 are rounding flags.
  RoundFlags f{.even = flag(r, 1), .down = flag(r, 2), .half_down = flag(r, 3),
               .floor = flag(r, 4), .ceiling = flag(r, 5), .half_ceiling = flag(r, 6)};
  result(call_round(slot(0), arg(r, 0), f));
}
void subtract(Refinements) { lookup_top<ActionId::subtract>()(); }
// The boolean answer is boxed as a logic value by logic::box.
void even_q(Refinements) { logic::box(call_even_q(slot(0))); }
void odd_q(Refinements) { logic::box(call_odd_q(slot(0))); }
void and_(Refinements) { lookup_top<ActionId::and_>()(); }
void complement(Refinements) { result(call_complement(slot(0))); }
void or_(Refinements) { lookup_top<ActionId::or_>()(); }
void xor_(Refinements) { lookup_top<ActionId::xor_>()(); }
void append(Refinements r) { modify_series(r, Modifier::append); }
void at(Refinements) { lookup_top<ActionId::at>()(); }
void back(Refinements) { lookup_top<ActionId::back>()(); }
void change(Refinements r) { modify_series(r, Modifier::change); }
void clear(Refinements) { result(call_clear(slot(0))); }

void copy(Refinements r) {
  // Refinement 2 is /types; any value other than a datatype or typeset raises expect_arg, naming
  // copy, the given type and the word kind.
  Cell* types = arg(r, 2);
  if (types && !types->is(TypeId::datatype) && !types->is(TypeId::typeset)) {
    Cell where = word::load("copy");
    Cell dt;
    set_datatype(&dt, types->type());
    Cell kind = word::load("kind");
    fire(ErrorCode::script_expect_arg, &where, &dt, &kind);
  }
  // A fresh unset cell on the stack serves as the destination the type's copy may fill.
  Cell* dest = stack::push_slot();
  set_unset(dest);
  result(call_copy(slot(0), dest, arg(r, 0), flag(r, 1), types));
}

void find(Refinements r) {
  // Refinement order of find; select below uses the same order but has no /tail or /match.
  FindArgs a{.part = arg(r, 0), .only = flag(r, 1), .case_ = flag(r, 2), .same = flag(r, 3),
             .any = flag(r, 4), .with = arg(r, 5), .skip = arg(r, 6), .last = flag(r, 7),
             .reverse = flag(r, 8), .tail = flag(r, 9), .match = flag(r, 10)};
  result(call_find(slot(0), slot(1), a));
}

void head(Refinements) { lookup_top<ActionId::head>()(); }
void head_q(Refinements) { lookup_top<ActionId::head_q>()(); }
void index_q(Refinements) { lookup_top<ActionId::index_q>()(); }
void insert(Refinements r) { modify_series(r, Modifier::insert); }

void length_q(Refinements) {
  int32_t n = call_length_q(slot(0));
  // A length of -1 means the value has none, and none is pushed as the result.
  if (n == -1)
    none::push_last();
  else
    set_integer(slot(0), n);
}

void move(Refinements r) { result(call_move(slot(0), slot(1), arg(r, 0))); }
void next(Refinements) { lookup_top<ActionId::next>()(); }
// A block's element by an integer, the commonest pick and poke, is reached
// here without the type's lookup: position p of the block (the index
// counted from its head as the type counts it), inside it or -1.
namespace {
// Example: head 2 and index 1 give position 2; index -1 gives 1, counting back from the head;
// index 0 always gives -1. The used bytes are shifted by 4, counting each cell as 16 bytes.
[[gnu::always_inline]] inline int64_t block_position(const Cell* s, const Cell* index) {
  const int32_t i = index->integer();
  const int64_t p = int64_t{s->head()} + (i > 0 ? i - 1 : i);
  return i != 0 && p >= 0 && p < int64_t{memory::series(s->node())->used_bytes() >> 4} ? p : -1;
}
}  // namespace

void pick(Refinements) {
  Cell* s = slot(0);
  // Fast path: a block picked by an integer; a position outside the block answers none.
  if (s->is(TypeId::block) && slot(1)->is(TypeId::integer)) [[likely]] {
    const int64_t p = block_position(s, slot(1));
    *s = p >= 0 ? memory::series(s->node())->cells()[p] : none_value;
    return;
  }
  // All other cases go through the type with the index from index_argument, plus the original
  // index cell.
  result(call_pick(s, index_argument(), slot(1)));
}
void poke(Refinements) {
  // (A block an object owns, or one a compiled form was made from, is told
  // of the change by the type's poke; so is an index outside it, an error.)
  Cell* s = slot(0);
  // The fast poke runs only for a block with neither the owned nor the compiled flag, and only
  // when the position lies inside it; the result is the poked value.
  if (s->is(TypeId::block) && slot(1)->is(TypeId::integer) &&
      !(memory::series(s->node())->flags & (series_flag::owned | series_flag::compiled))) {
    const int64_t p = block_position(s, slot(1));
    if (p >= 0) {
      memory::series(s->node())->cells()[p] = *slot(2);
      *s = *slot(2);
      return;
    }
  }
  // Whatever the type's poke answers, the result in slot 0 is the poked value.
  call_poke(s, index_argument(), slot(2), slot(1));
  *slot(0) = *slot(2);
}
void put(Refinements r) { result(call_put(slot(0), slot(1), slot(2), flag(r, 0))); }
void remove(Refinements r) { result(call_remove(slot(0), arg(r, 0), arg(r, 1))); }
void reverse(Refinements r) { result(call_reverse(slot(0), arg(r, 0), arg(r, 1))); }

void select(Refinements r) {
  FindArgs a{.part = arg(r, 0), .only = flag(r, 1), .case_ = flag(r, 2), .same = flag(r, 3),
             .any = flag(r, 4), .with = arg(r, 5), .skip = arg(r, 6), .last = flag(r, 7),
             .reverse = flag(r, 8)};
  result(call_select(slot(0), slot(1), a));
}

void sort(Refinements r) {
  SortArgs a{.case_ = flag(r, 0), .skip = arg(r, 1), .compare = arg(r, 2), .part = arg(r, 3),
             .all = flag(r, 4), .reverse = flag(r, 5), .stable = flag(r, 6)};
  result(call_sort(slot(0), a));
}

void skip(Refinements) { lookup_top<ActionId::skip>()(); }
void swap(Refinements) { result(call_swap(slot(0), slot(1))); }
void tail(Refinements) { lookup_top<ActionId::tail>()(); }
void tail_q(Refinements) { lookup_top<ActionId::tail_q>()(); }
void take(Refinements r) { result(call_take(slot(0), arg(r, 0), flag(r, 1), flag(r, 2))); }

void trim(Refinements r) {
  TrimArgs a{.head = flag(r, 0), .tail = flag(r, 1), .auto_ = flag(r, 2), .lines = flag(r, 3),
             .all = flag(r, 4), .with = arg(r, 5)};
  result(call_trim(slot(0), a));
}

void create(Refinements) { result(call_create(slot(0))); }
void close(Refinements) { result(call_close(slot(0))); }
void delete_(Refinements) { result(call_delete(slot(0))); }
void modify(Refinements r) { result(call_modify(slot(0), slot(1), slot(2), flag(r, 0))); }

void open(Refinements r) {
  OpenArgs a{.new_ = flag(r, 0), .read = flag(r, 1), .write = flag(r, 2), .seek = flag(r, 3),
             .allow = arg(r, 4)};
  result(call_open(slot(0), a));
}

void open_q(Refinements) { result(call_open_q(slot(0))); }
void query(Refinements) { result(call_query(slot(0))); }

void read(Refinements r) {
  ReadArgs a{.part = arg(r, 0), .seek = arg(r, 1), .binary = flag(r, 2), .lines = flag(r, 3),
             .info = flag(r, 4), .as = arg(r, 5)};
  result(call_read(slot(0), a));
}

void rename(Refinements) { result(call_rename(slot(0), slot(1))); }
void update(Refinements) { result(call_update(slot(0))); }

void write(Refinements r) {
  WriteArgs a{.binary = flag(r, 0), .lines = flag(r, 1), .info = flag(r, 2), .append = flag(r, 3),
              .part = arg(r, 4), .seek = arg(r, 5), .allow = arg(r, 6), .as = arg(r, 7)};
  result(call_write(slot(0), slot(1), a));
}

// --- the entry table

EntryFn entries[kActionCount];

namespace {
// Raises internal_not_done for actions without an entry.
void not_done(Refinements) { fire(ErrorCode::internal_not_done); }
}  // namespace
// Shifted by one: slot 0 is not_done, and slot i + 1 holds action i's entry, so every slot can be
// called.
EntryFn call_entries[kActionCount + 1] = {not_done};

void init() {
  // The position in this list is the action's number; positions 7 and 8 have no entry here.
  static constexpr EntryFn table[kActionCount] = {
      make,     random,  reflect, to,       form,   mold,    eval_path, nullptr, nullptr,
      absolute, add,     divide,  multiply, negate, power,   remainder, round,   subtract,
      even_q,   odd_q,   and_,    complement, or_,  xor_,    append,    at,      back,
      change,   clear,   copy,    find,     head,   head_q,  index_q,   insert,  length_q,
      move,     next,    pick,    poke,     put,    remove,  reverse,   select,  sort,
      skip,     swap,    tail,    tail_q,   take,   trim,    create,    close,   delete_,
      modify,   open,    open_q,  query,    read,   rename,  update,    write,
  };
  // Must run before any entry is used: entries keeps the nulls as they are, while call_entries
  // puts not_done in their place.
  for (int i = 0; i < kActionCount; i++) {
    entries[i] = table[i];
    call_entries[i + 1] = table[i] ? table[i] : not_done;
  }
}

}  // namespace qel::actions
