// Word cells: making words from names and symbols, reading and writing
// the values they are bound to, and their spellings. The word! actions
// and those of its subtypes are in datatypes/word.h.
//
// A word cell carries its symbol and its binding:
//   data1 = context node (0 when unbound), data2 = symbol id (the spelling),
//   data3 = index in that context (-1 when unresolved).
// set-word!, lit-word!, get-word!, refinement! and issue! use the same
// layout.
//
// Words are returned by value (`load` answers a Cell): nothing holds the
// address of a cell in a growable series.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/cell.h"
#include "values/symbol.h"

namespace qel {

// Writes a word cell of type t (no header flags).
inline Cell* set_word_cell(Cell* c, TypeId t, Node ctx, SymbolId sym, int32_t index) {
  *c = Cell{static_cast<uint32_t>(t), ctx, sym, static_cast<uint32_t>(index)};
  return c;
}

namespace word {

// --- making words

// Interns the name (exact) and answers its word bound in the global context;
// a case variant of an existing global word shares its value and keeps its
// own spelling.
Cell load(std::string_view name);
// While on (start-up), every word `load` makes is also kept in the root
// block.
void set_recording(bool on);
// True while start-up records (issue! makers obey the same switch).
bool recording_q();
// Writes a word! for the symbol, bound in the global context (added with an
// unset! value when missing), into the cell.
Cell* make_at_symbol(SymbolId sym, Cell* c);
// The same into a new argument-stack slot.
Cell* push_symbol(SymbolId sym);

// --- access by (context, index)

Cell* push_copy(const Cell* value);
// The word cell at that index of the context's word block.
Cell* word_at(Node ctx, int32_t index);
Cell* push_local(Node ctx, int32_t index);
// The value cell at that index (contexts with a values series).
Cell* get_in(Node ctx, int32_t index);
// Pushes a copy of the value at that index (from the stack for an on-stack
// context); script `not-defined` when the context has no values.
Cell* push_local_value(Node ctx, int32_t index);
// Stores the newest stack value at that index, first pushing a copy of the
// old value (object contexts mark the word assigned). No unset! check.
void assign_local(Node ctx, int32_t index);
// The same store without pushing anything.
void replace_local(Node ctx, int32_t index);

// --- get and set by word

// Pushes a copy of the word's value; script `no-value` for unset!.
Cell* get(const Cell* word);
// Frame slot 0 is the word, slot 1 the value: sets it (script `need-value`
// for unset!) and makes the value the frame's result.
Cell* set_from_stack();
// Assigns the newest stack value to the word (script `need-value` for
// unset!), then empties the current frame.
void set(Cell* word);
// Copies the newest stack value into a context field without an unset!
// check (object fields get the assigned mark), then empties the frame.
void set_in_context(Node ctx, int32_t index);

// --- names

// The word's symbol cell, with its string form made.
Cell* symbol_cell(const Cell* word);
// Pushes a string! sharing the symbol's string form (head 0).
Cell* push_name(const Cell* word);
// The spelling as UTF-8 (valid until the next symbol is interned).
std::string_view spelling(const Cell* word);
// The type of the value the lexer makes of the word's spelling (word!,
// set-word! ...), or TypeId::none_id when it does not scan as one value.
TypeId scan_type(const Cell* word);
// Scans UTF-8 text as one value: the lexer's scanner, set by start-up.
// Answers the type of the single value the text holds, or none_id.
using ScanFn = TypeId (*)(std::string_view text);
extern ScanFn scan_hook;
// What scan_hook holds before start-up sets it (a test of the value model
// alone): a plain word spelling only (no delimiters, blanks or leading
// digit) is word!, anything else none_id.
TypeId plain_scan(std::string_view text);

}  // namespace word

namespace get_word {
// Pushes a copy of the word with type get-word! (flags kept).
Cell* push(const Cell* word);
Cell* push_local(Node ctx, int32_t index);
// Pushes a copy of the word's value, unset! included.
Cell* get(const Cell* word);
}  // namespace get_word

namespace refinement {
// Appends an unbound refinement! for the name to the root block and answers
// a copy of it.
Cell load(std::string_view name);
Cell* push(const Cell* word);
// Pushes the word at that index of the context as a refinement! (no flags).
Cell* push_local(Node ctx, int32_t index);
}  // namespace refinement

}  // namespace qel
