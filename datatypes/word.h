// word! and its subtypes set-word!, lit-word!, get-word! and refinement!:
// their actions and registration. The cell, making words and the access
// routines are in values/word_cells.h.
//
// The subtypes share the cell, the binding and most actions (they inherit
// them from word!); they differ in how they mold and in how the interpreter
// treats them. issue! uses the same layout (its module is separate).
//
// A word made from text (`to word!` and its kin) must load back as itself:
// blanks around the text are dropped, and a text whose word would mold as
// another value ("/1" as word!, "=" as set-word!, a leading no-break space)
// raises `invalid-chars`.
#pragma once

#include <cstdint>

#include "core/cell.h"
#include "values/word_cells.h"

namespace qel {

namespace word {

// --- word! actions
Cell* make(Cell* proto, Cell* spec, TypeId type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t limit, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, CompareOp op);
void index_q();
void register_();

}  // namespace word

namespace set_word {
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t limit, int32_t indent);
void register_();
}  // namespace set_word

namespace lit_word {
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t limit, int32_t indent);
void register_();
}  // namespace lit_word

namespace get_word {
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t limit, int32_t indent);
void register_();
}  // namespace get_word

namespace refinement {
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t limit, int32_t indent);
void register_();
}  // namespace refinement

}  // namespace qel
