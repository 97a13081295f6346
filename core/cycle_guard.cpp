// The cycle guard's stack and its repeated-value markers.
#include "core/cycle_guard.h"

#include "core/errors.h"
#include "core/stack.h"

namespace qel::cycle_guard {

namespace {
// Zero marks an entry pushed alone, so find_pair(id, 0) also matches a lone push of id.
constexpr uint32_t kNoPartner = 0;  // no node or context is 0
uint32_t entries[kCapacity];
uint32_t partners[kCapacity];  // the second identity of a compared pair
uint32_t top = 0;              // next free entry
bool refusing = false;         // a Refuse scope is open
}  // namespace

void push(uint32_t id) { push_pair(id, kNoPartner); }

// The guard is emptied before the error fires, so after an overflow it starts again from depth
// zero.
void push_pair(uint32_t id1, uint32_t id2) {
  stack::check_machine_stack();
  partners[top] = id2;
  entries[top++] = id1;
  if (top == kCapacity) {
    top = 0;
    fire(ErrorCode::internal_too_deep);
  }
}

void pop() {
  if (top > 0) top--;
}

// Clamped at zero: with top at 3, drop(5) leaves 0 rather than wrapping.
void drop(uint32_t n) { top = n < top ? top - n : 0; }

void init() { top = 0; }

void reset() { top = 0; }

// Only first identities are searched; a pair's partner is never matched here.
bool find(uint32_t id) {
  for (uint32_t i = 0; i < top; i++)
    if (entries[i] == id) return true;
  return false;
}

// Order matters: a pushed pair (a, b) does not match (b, a).
bool find_pair(uint32_t id1, uint32_t id2) {
  for (uint32_t i = 0; i < top; i++)
    if (entries[i] == id1 && partners[i] == id2) return true;
  return false;
}

uint32_t depth() { return top; }

// An empty view means the value is not on the stack; inside a Refuse scope a repeat fires an error
// instead.
std::string_view repeated_marker(const Cell* value, Output out) {
  if (!find(identity(value))) return {};
  if (refusing) fire(ErrorCode::internal_no_cycle);
  std::string_view marker = "...";
  if (out == Output::mold) {
    switch (value->type()) {
      case TypeId::block:
      case TypeId::hash:
        marker = "[...]";
        break;
      case TypeId::paren:
        marker = "(...)";
        break;
      case TypeId::map:
        marker = "#[...]";
        break;
      case TypeId::object:
        marker = "make object! [...]";
        break;
      case TypeId::error:
        marker = "make error! [...]";
        break;
      default:
        break;
    }
  }
  return marker;
}

// The previous flag is kept so that a nested scope ending leaves the outer one refusing.
Refuse::Refuse() : was_(refusing) { refusing = true; }
Refuse::~Refuse() { refusing = was_; }

}  // namespace qel::cycle_guard
