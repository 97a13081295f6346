// unset!, none! and logic!: the three smallest datatypes' actions and
// registration. Their cells, builders and truth tests are in
// values/logic_cells.h.
#pragma once

#include <cstdint>

#include "core/cell.h"
#include "values/datatype.h"
#include "values/logic_cells.h"

namespace qel {

namespace unset {
Cell* make(Cell* proto, Cell* spec, TypeId type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t limit, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, CompareOp op);
void register_();
}  // namespace unset

namespace none {
Cell* make(Cell* proto, Cell* spec, TypeId type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t limit, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, CompareOp op);
// The series actions answer as if none were an empty series.
Cell* clear(Cell* value);
Cell* find(Cell* series, Cell* value, const FindArgs& args);
int32_t length_q(Cell* value);
Cell* remove(Cell* series, Cell* part, Cell* key);
Cell* select(Cell* series, Cell* value, const FindArgs& args);
Cell* take(Cell* series, Cell* part, bool deep, bool last);
void register_();
}  // namespace none

namespace logic {
Cell* make(Cell* proto, Cell* spec, TypeId type);
Cell* to(Cell* proto, Cell* spec, TypeId type);
Cell* random(Cell* value, bool seed, bool secure, bool only);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t limit, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, CompareOp op);
Cell* complement(Cell* value);
// and~/or~/xor~ on frame slots 0 and 1 (MathOp and_, or_, xor_).
Cell* do_math(MathOp op);
void register_();
}  // namespace logic

}  // namespace qel
