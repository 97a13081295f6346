// The cells of unset!, none! and logic!: builders and truth tests.
#include "values/logic_cells.h"

#include "core/errors.h"
#include "core/stack.h"
#include "memory/series.h"

namespace qel {

namespace unset {
Cell* push_last() {
  set_unset(stack::arguments);
  return stack::arguments;
}
Cell* make_in(Node block) { return append_slot(block); }
Cell* push() {
  Cell* c = stack::push_slot();
  set_unset(c);
  return c;
}
}  // namespace unset

namespace none {
Cell* make_in(Node block) {
  Cell* c = append_slot(block);
  set_none(c);
  return c;
}
Cell* push_last() {
  set_none(stack::arguments);
  return stack::arguments;
}
Cell* push() {
  Cell* c = stack::push_slot();
  set_none(c);
  return c;
}
}  // namespace none

namespace logic {

Cell* box(bool v) {
  set_logic(stack::arguments, v);
  return stack::arguments;
}
Cell* make_in(Node block, bool v) {
  Cell* c = append_slot(block);
  set_logic(c, v);
  return c;
}
Cell* push(bool v) {
  Cell* c = stack::push_slot();
  set_logic(c, v);
  return c;
}

// Only none! and logic! false (data1 = 0) answer false; with `check` set, an unset! value raises
// no-value naming `name`, otherwise it counts as true, like every other type.
bool value_true_q(const Cell* value, bool check, const Cell* name) {
  switch (value->type()) {
    case TypeId::none:
      return false;
    case TypeId::logic:
      return value->data1 != 0;
    case TypeId::unset:
      if (check) fire(ErrorCode::script_no_value, name);
      return true;
    default:
      return true;
  }
}

// The unset! test comes first, so a result slot left unset! raises no-return rather than counting
// as true.
bool top_true_q() {
  const Cell* c = stack::arguments;
  if (c->is(TypeId::unset)) fire(ErrorCode::script_no_return);
  return !is_falsy(c);
}

bool top_false_q() { return is_falsy(stack::arguments); }

// stack::top points one past the newest pushed cell; when it equals stack::arguments nothing was
// pushed, so the test reads slot 0 itself, otherwise top - 1.
bool stack_top_false_q() {
  const Cell* c = stack::top == stack::arguments ? stack::arguments : stack::top - 1;
  return is_falsy(c);
}

}  // namespace logic

}  // namespace qel
