// unset!, none! and logic!: actions and registration.
#include "datatypes/logic.h"

#include "core/stack.h"
#include "text/random.h"
#include "values/actions.h"
#include "values/datatype.h"
#include "core/errors.h"
#include "datatypes/string.h"

namespace qel {

// --- unset!

namespace unset {
// Ignores its prototype and spec and answers with the cell `push()` gives, so every make or to of
// unset! yields that one result.
Cell* make(Cell*, Cell*, TypeId) { return push(); }
// Writes nothing and hands back `limit` unchanged, so unset forms as empty text.
int32_t form(Cell*, Cell*, Cell*, int32_t limit) { return limit; }
int32_t mold(Cell*, Cell* buffer, bool, bool all, bool, Cell*, int32_t limit, int32_t) {
  return string::emit(buffer, all ? "#(unset)" : "unset", limit);
}
// Only another unset compares. Two unsets are equal (0) for the ops `is_unordered_code` accepts,
// and every ordering op gets kNotComparable.
int32_t compare(Cell*, Cell* value2, CompareOp op) {
  if (!value2->is(TypeId::unset)) return kNotComparable;
  return is_unordered_code(op) ? 0 : kNotComparable;
}
void register_() {
  static constexpr ActionRow row{
      .make = make, .to = make, .form = form, .mold = mold, .compare = compare};
  datatype::register_type(TypeId::unset, TypeId::none_id, "unset!", row);
}
}  // namespace unset

// --- none!

namespace none {
Cell* make(Cell*, Cell*, TypeId) { return push(); }
int32_t form(Cell*, Cell* buffer, Cell*, int32_t limit) {
  return string::emit(buffer, "none", limit);
}
int32_t mold(Cell*, Cell* buffer, bool, bool all, bool, Cell*, int32_t limit, int32_t) {
  return string::emit(buffer, all ? "#(none)" : "none", limit);
}
// The same rule as for unset!, keyed on none!.
int32_t compare(Cell*, Cell* value2, CompareOp op) {
  if (!value2->is(TypeId::none)) return kNotComparable;
  return is_unordered_code(op) ? 0 : kNotComparable;
}
Cell* clear(Cell*) { return push_last(); }
Cell* find(Cell*, Cell*, const FindArgs&) { return push_last(); }
// A negative length, which no real series has.
int32_t length_q(Cell*) { return -1; }
Cell* remove(Cell*, Cell*, Cell*) { return push_last(); }
Cell* select(Cell*, Cell*, const FindArgs&) { return push_last(); }
Cell* take(Cell*, Cell*, bool, bool) { return push_last(); }
void register_() {
  static constexpr ActionRow row{
      .make = make,
      .to = make,
      .form = form,
      .mold = mold,
      .compare = compare,
      .clear = clear,
      .find = find,
      .length_q = length_q,
      .remove = remove,
      .select = select,
      .take = take,
  };
  datatype::register_type(TypeId::none, TypeId::none_id, "none!", row);
}
}  // namespace none

// --- logic!

namespace logic {

// An integer is true when nonzero, and a float or percent is true when it is not equal to 0.0. So
// `make logic! 0` gives false, 2 gives true, and both 0.0 and -0.0 give false. Every other spec
// type is handled by `to`.
Cell* make(Cell* proto, Cell* spec, TypeId type) {
  bool v;
  switch (spec->type()) {
    case TypeId::integer:
      v = spec->integer() != 0;
      break;
    case TypeId::float_:
    case TypeId::percent:
      v = !(spec->real() == 0.0);  // NaN gives true
      break;
    default:
      return to(proto, spec, type);
  }
  set_logic(proto, v);
  return proto;
}

// A logic spec comes back as itself, not copied into `proto`. Only none becomes false, so unlike
// `make`, `to` turns the integer 0 into true.
Cell* to(Cell* proto, Cell* spec, TypeId) {
  if (spec->is(TypeId::logic)) return spec;
  *proto = spec->is(TypeId::none) ? false_value : true_value;
  return proto;
}

// When seeding, the cell's own `data1` seeds the generator and the cell turns into unset.
// Otherwise the draw is split at a fixed threshold: values above it give true.
Cell* random(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    random::seed(value->data1);
    set_unset(value);
    return value;
  }
  const int32_t r = secure ? random::secure_int() : random::next();
  set_logic(value, r > 0x3FFFFFFF);
  return value;
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  return string::emit(buffer, value->data1 ? "true" : "false", limit);
}

// Without `all`, mold gives the same text as form.
int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell*, int32_t limit, int32_t) {
  if (!all) return form(value, buffer, nullptr, limit);
  return string::emit(buffer, value->data1 ? "#(true)" : "#(false)", limit);
}

// The result is the difference of the two `data1` fields: 0 when they match, and for true against
// false (1 and 0) it is 1 - 0 = 1.
int32_t compare(Cell* value1, Cell* value2, CompareOp op) {
  if (!value2->is(TypeId::logic)) return kNotComparable;
  if (!is_unordered_code(op)) return kNotComparable;
  return static_cast<int32_t>(value1->data1) - static_cast<int32_t>(value2->data1);
}

Cell* complement(Cell* value) {
  // Flips only the low bit, which swaps true and false when `data1` is 0 or 1.
  value->data1 ^= 1u;
  return value;
}

// Works in place on argument slot 0, combining it with slot 1 bitwise through `data1`, and returns
// slot 0. A non-logic right operand goes to `expect_arg` with its type and index 1. An op other
// than and, or or xor goes to `bad_code`.
Cell* do_math(MathOp op) {
  Cell* left = stack::arguments;
  Cell* right = stack::arguments + 1;
  if (!right->is(TypeId::logic)) actions::expect_arg(right->type(), 1);
  switch (op) {
    case MathOp::and_:
      left->data1 &= right->data1;
      break;
    case MathOp::or_:
      left->data1 |= right->data1;
      break;
    case MathOp::xor_:
      left->data1 ^= right->data1;
      break;
    default:
      actions::bad_code();
  }
  return left;
}


// Each of and, or and xor is a `math_action` instance that binds `do_math` to its own MathOp.
void register_() {
  static constexpr ActionRow row{
      .make = make,
      .random = random,
      .to = to,
      .form = form,
      .mold = mold,
      .compare = compare,
      .and_ = actions::math_action<do_math, MathOp::and_>,
      .complement = complement,
      .or_ = actions::math_action<do_math, MathOp::or_>,
      .xor_ = actions::math_action<do_math, MathOp::xor_>,
  };
  datatype::register_type(TypeId::logic, TypeId::none_id, "logic!", row);
}

}  // namespace logic
}  // namespace qel
