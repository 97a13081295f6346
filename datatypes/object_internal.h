// Helpers shared by the object! sources (object.cpp, object_actions.cpp,
// object_events.cpp) and error!: not part of the object interface.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/cell.h"
#include "values/symbol.h"

namespace qel::object::detail {

// The symbol of a fixed name, interned on first use into `slot`.
SymbolId cached_symbol(SymbolId& slot, std::string_view name);
// Case-insensitive identity of two symbols.
bool same_symbol(SymbolId a, SymbolId b);

// The types a deep object copy copies; the types `make` carries from a
// prototype as copies.
bool copied_deep(TypeId t);
bool carried_by_make(TypeId t);

// Replaces the function! value at the index of an object context by a copy
// whose body is bound to that context (script `bad-func-def` when the
// function has no body). The copy's context is `made_ctx` when given (one
// make_method_contexts made for it), else made here.
void rebind_function(Node ctx, int32_t index, Node made_ctx = 0);
// The contexts of the method copies an object copied from `source` (its
// first n values) will take, made before the object itself: one for each
// function! value in order, with its index (context 0 for one that lends
// its own context, as rebind_function decides), at most kMadeContexts (the
// functions after those make theirs as they are rebound). Returns their
// count. A call
// by path reads the object's context and values, then the called copy's
// extras and body, but not the copy's context (its words are frame slots):
// made first, these lie before the object, which then reads as one run
// (context, values, each copy's extras and body) instead of a context
// between each two copies. (Allocation never collects: the nodes need no
// keeping until they are taken.)
struct MadeContext {
  int32_t index;
  Node ctx;
};
inline constexpr uint32_t kMadeContexts = 16;
uint32_t make_method_contexts(Node source, uint32_t n, MadeContext* made);
// rebind_function for each function! among the first n values of ctx, over
// the contexts make_method_contexts made for them (k of them, from the
// object ctx was copied from).
void rebind_functions(Node ctx, uint32_t n, const MadeContext* made, uint32_t k);
// Replaces every value of the types `which` accepts by a deep copy, binding
// copies of any-block values to the context when `rebind_blocks` is set;
// with `rebind_functions`, function! values are rebound as well.
enum class Functions : bool { keep, rebind };
void carry_series(Node ctx, bool (*which)(TypeId), bool rebind_blocks, Functions functions);

}  // namespace qel::object::detail
