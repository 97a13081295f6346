// string!: the text type, and the common implementation of the other text
// types (file!, url!, tag!, email!, ref!), which share its representation and
// most of its actions; binary! and vector! inherit several of them too.
// The representation and the storage routines are in values/string_cells.h.
//
// The code is split by responsibility:
//   string.cpp         the checked UTF-8 loader and the action row;
//   string_mold.cpp    make, to, form, mold and the escapes;
//   string_search.cpp  compare, find, select, sort, paths, set operations
//                      and the matching tests of parse;
//   string_modify.cpp  append, insert, change, swap, take, trim.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/cycle_guard.h"
#include "text/case_map.h"
#include "values/datatype.h"
#include "values/string_cells.h"

namespace qel::string {

// --- loading external text

// A new string! pushed on the argument stack holding the UTF-8 text; text
// that is not valid UTF-8 raises access `invalid-utf8` with a binary! of the
// bytes left undecoded.
Cell* load_utf8_checked(const uint8_t* text, size_t n);

// --- making, forming and molding (string_mold.cpp)

Cell* make(Cell* proto, Cell* spec, TypeId type);
Cell* to(Cell* proto, Cell* spec, TypeId type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent);
// Appends one character in molded form: "^(1E)", "^(85)", with `all` every
// code point above 0x7F as "^(hex)"; the control characters, the double
// quote and the caret as a caret escape; 0x7F as "^~"; else the character.
void escape_char(Cell* buffer, uint32_t cp, bool all);
// Adds the number of double quotes and of line feeds in [start, end) of
// units `unit` to the counters.
void count_quotes_and_lines(const uint8_t* start, const uint8_t* end, uint32_t unit,
                            int32_t* quotes, int32_t* lines);
// True when, counting "{" as +1 and "}" as -1 from `start` (an opening
// brace), the count comes back to 0 before `end`.
bool braces_balanced(const uint8_t* start, const uint8_t* end, uint32_t unit);
// The first step of every form and mold of a value that may hold itself:
// when the value's identity is on the cycle guard, appends the marker for a
// repeated value (cycle_guard::repeated_marker) to `buffer`, lowers `limit`
// by its length and answers true; otherwise appends nothing and answers
// false.
bool emit_repeated(const Cell* value, Cell* buffer, int32_t& limit, cycle_guard::Output out);

// --- comparing, searching and ordering (string_search.cpp)

int32_t compare(Cell* value1, Cell* value2, CompareOp op);
// The buffer index (from its first character) where `find` with these
// arguments matches, and the length of the match; -1 when nothing matches.
// Nothing is pushed.
int32_t find_index(Cell* series, Cell* value, const FindArgs& args, int32_t* match_length);
Cell* find(Cell* series, Cell* value, const FindArgs& args);
Cell* select(Cell* series, Cell* value, const FindArgs& args);
Cell* sort(Cell* series, const SortArgs& args);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, const PathStep& step);
// unique, union, intersect, exclude, difference (MathOp 8-12) on frame
// slots 0 and 1; answers the argument cell that holds the result.
Cell* do_set_op(bool case_, Cell* skip, MathOp op);
// parse's tests at the head of a string: a value matching there, a tag
// framed by "<" and ">" there, the head character in a bitset.
bool match_head(Cell* s, Cell* value, CompareOp op);
bool tag_frame(Cell* s, Cell* tag, CompareOp op);
bool match_bitset(Cell* s, const Cell* bitset);
// Bit `cp` of a bitset! (most significant bit first in each byte); a code
// point at or past its bit count gives the set's complement flag.
bool bitset_has(const Cell* bitset, uint32_t cp);

// --- modifying (string_modify.cpp)

// append (at_tail: the series at its head) and insert (the series just past
// the inserted text).
Cell* append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool at_tail);
Cell* change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);
// The characters an insert into `series` (`only` set) or a change of it
// would write for `value`, for a caller that writes them itself: a char!,
// a text from its head (a tag with its brackets), any other value formed (a
// block item by item). Answers where `*count` units of `*unit` bytes start:
// in `own`, in `formed` (a new string; a cell the collector sees) or in the
// value's own buffer, good until the caller evaluates code. A value over
// the series' own buffer is copied into `own`.
const uint8_t* material(const Cell* series, Cell* value, bool only, Cell* formed,
                        std::vector<uint8_t>& own, uint32_t* unit, int32_t* count);
Cell* swap(Cell* series1, Cell* series2);
Cell* take(Cell* series, Cell* part, bool deep, bool last);
Cell* trim(Cell* series, const TrimArgs& args);
// Removes every character of a set from the head to the tail: TAB, LF, CR
// and space without `with`; a char! or integer! gives one code point, a
// string! or binary! its characters (bytes).
// Each of these answers true when Ctrl-C at the console halted it part-way
// (the text trimmed up to a point, the rest kept as it was): the caller
// takes the interrupt (runtime::take_interrupt) once the owner is told.
bool trim_with(Cell* series, const Cell* with);
bool trim_lines(Cell* series);
// Which white space trim takes away: `both` is plain trim (both ends and the
// line spaces around each line feed), `head` and `tail` one end only, and
// `head_and_tail` both ends with the inside left as it is.
enum class Ends : uint8_t { both, head, tail, head_and_tail };
bool trim_spaces(Cell* series, Ends ends);
// The white space of trim: 1-32, 0x85, 0xA0 and the Unicode spaces.
bool is_white(uint32_t cp);

// Registers string! (after series!).
void register_();

// Changes the case of a char! or any-string cell in place; the cell keeps its
// type and position. For a string the head is clamped to the tail and the
// characters from it change: all of them, or by `part` (null or none: all),
// an integer! count (a negative count changes nothing) or a position in the
// same series (same type and node; otherwise script error
// `invalid-refine-arg`), up to it. Answers the number of characters changed
// (0 for a char!), which the caller reports to the string's owner. A long
// text changes in pieces; Ctrl-C at the console stops it between two, the
// interrupt left pending for the caller to take once the owner is told.
int32_t change_case(Cell* target, const Cell* part, unicode::Case c);

}  // namespace qel::string
