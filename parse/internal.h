// What the parse engine (parse/parse.cpp) shares with its matching
// routines (parse/match.cpp): the three kinds of input, the tests
// of one rule value at the input position, the fast runs of repeated
// literals, the searches of `to` and `thru`, and the values `copy`, `set`
// and `keep` take out of the input.
//
// Positions are absolute indexes from the first unit of the input's buffer
// (cells for block input, characters for string input, bytes for binary
// input); `end` is where matching must stop: the tail, or the /part limit
// when it comes first. None of these routines evaluates Qel code, so they
// may hold raw pointers into the input while they run.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/cell.h"
#include <algorithm>

#include "datatypes/series.h"
#include "parse/gap.h"
#include "values/string_cells.h"

namespace qel::parse {

enum class InputKind : uint8_t { block, string, binary };

inline InputKind input_kind(const Cell* in) {
  TypeId t = in->type();
  if (t == TypeId::binary) return InputKind::binary;
  if (is_any_string(t)) return InputKind::string;
  return InputKind::block;
}

// Units in the input's whole buffer (from its first unit to the tail). (The
// unit of a series is never 0: its shift needs no test for it.)
inline int32_t input_length(const Cell* in) {
  const SeriesBuffer* b = memory::series(in->node());
  return static_cast<int32_t>((b->tail - b->offset) >> __builtin_ctz(b->unit()));
}

// Comparison modes of the engine (`parse/case` selects the second).
inline constexpr int32_t kModeInsensitive = 0;
inline constexpr int32_t kModeSensitive = 2;

// True when a character below 256 is in the charset whose buffer is `s`
// (past its bytes, a complemented charset holds every character).
inline bool charset_has(const SeriesBuffer* s, uint32_t c) {
  return (c >> 3) < s->tail - s->offset
             ? ((s->data() + s->offset)[c >> 3] & (0x80u >> (c & 7))) != 0
             : (s->flags & series_flag::complement) != 0;
}

// Matches one literal rule value at the input's head, not reaching past
// `end`. Answers the units matched (0 for an empty string) or -1. A value
// that cannot be matched against string or binary input raises script
// `parse-rule`.
int32_t match_literal(Cell* in, int32_t end, Cell* rule, int32_t mode);

// The character at an index of string input (the index below the tail).
uint32_t input_char(const Cell* in, int32_t at);

// The rule's text `r` (1-byte units, from the rule's head) against input
// `b` of 1-byte units at `head`, up to `end`, case folded by fold_table_1
// unless the mode is case-sensitive: the length matched (0 for an empty
// text), or -1.
[[gnu::always_inline]] inline int32_t match_text_1(const SeriesBuffer* b, int32_t head,
                                                   int32_t end, const Cell* rule,
                                                   const SeriesBuffer* r, int32_t mode) {
  const int32_t from = std::max(rule->head(), 0);
  const int32_t len = std::max(static_cast<int32_t>(r->tail - r->offset) - from, 0);
  if (len == 0) return 0;
  if (int64_t{head} + len > end) return -1;
  const uint8_t* p = b->data() + b->offset + head;
  const uint8_t* q = r->data() + r->offset + from;
  const uint32_t* fold = string::fold_table_1;
  if (p[0] != q[0] && (mode == kModeSensitive || fold[p[0]] != fold[q[0]])) return -1;
  if (mode == kModeSensitive) return std::memcmp(p, q, static_cast<size_t>(len)) == 0 ? len : -1;
  for (int32_t i = 1; i < len; i++)
    if (p[i] != q[i] && fold[p[i]] != fold[q[i]]) return -1;
  return len;
}

// match_literal with a character, a charset or a text of 1-byte units over
// string input of 1-byte units tested in line (the first tests of
// alternatives, most literals of a grammar).
inline int32_t match_literal_at(Cell* in, int32_t end, Cell* rule, int32_t mode) {
  const TypeId t = rule->type();
  if ((t == TypeId::char_ || t == TypeId::bitset) && is_any_string(in->type())) {
    const SeriesBuffer* b = memory::series(in->node());
    if (b->unit() == 1) {
      const int32_t head = in->head();
      if (head >= end) return -1;
      const uint32_t c = (b->data() + b->offset)[head];
      if (t == TypeId::bitset) return charset_has(memory::series(rule->node()), c) ? 1 : -1;
      const uint32_t v = rule->data3;
      if (c == v) return 1;
      if (mode == kModeSensitive || c >= 128 || v >= 128) return match_literal(in, end, rule, mode);
      const uint32_t fc = (c >= 'a' && c <= 'z') ? c - 32 : c;
      const uint32_t fv = (v >= 'a' && v <= 'z') ? v - 32 : v;
      return fc == fv ? 1 : -1;
    }
  } else if (is_any_string(t) && t != TypeId::tag && is_any_string(in->type()) && !gap.node) {
    // Text of 1-byte units against input of 1-byte units (the keywords and
    // separators of a grammar), compared as match_literal compares them.
    const SeriesBuffer* b = memory::series(in->node());
    const SeriesBuffer* r = memory::series(rule->node());
    if (b->unit() == 1 && r->unit() == 1) return match_text_1(b, in->head(), end, rule, r, mode);
  }
  return match_literal(in, end, rule, mode);
}

// True when a value's type is the datatype, or is in the typeset.
bool type_matches(TypeId t, const Cell* type);

// The match-run fast path of repetitions: counts how many times in a row
// the rule matches from the input's head, at most `max` times (-1: no
// limit), and answers the count with the units consumed in `*units`.
// Answers -1 when the rule has no fast form (the engine then runs the
// repetition step by step): the rule must be `skip` (is_skip), a character,
// a non-empty text or binary, or a bitset for string and binary input, or a
// literal value, datatype or typeset for block input.
int32_t match_run(Cell* in, int32_t end, Cell* rule, bool is_skip, int32_t max, int32_t mode,
                  int32_t* units);

// How many units from `p` on (at most `limit`) a charset or a character
// matches in a row, over string input of 1-byte units.
inline int64_t byte_run(const uint8_t* p, int64_t limit, const Cell* rule, int32_t mode) {
  int64_t count = 0;
  if (rule->is(TypeId::bitset)) {
    const SeriesBuffer* s = memory::series(rule->node());
    while (count < limit && charset_has(s, p[count])) count++;
    return count;
  }
  if (mode == kModeSensitive) {
    const uint32_t v = rule->data3;
    while (count < limit && p[count] == v) count++;
    return count;
  }
  const uint32_t v = string::fold(rule->data3);
  const uint32_t* fold = string::fold_table_1;
  while (count < limit && fold[p[count]] == v) count++;
  return count;
}

// match_run with the runs of a charset or a character over string input of
// 1-byte units (those of most grammars) counted in line.
inline int32_t match_run_at(Cell* in, int32_t end, Cell* rule, bool is_skip, int32_t max,
                            int32_t mode, int32_t* units) {
  const TypeId t = rule->type();
  if (!is_skip && (t == TypeId::bitset || t == TypeId::char_) && is_any_string(in->type())) {
    const SeriesBuffer* b = memory::series(in->node());
    if (b->unit() == 1) {
      const int32_t head = in->head();
      const int64_t room = std::max(end - head, 0);
      const int64_t limit = max < 0 ? room : std::min<int64_t>(max, room);
      *units = static_cast<int32_t>(byte_run(b->data() + b->offset + head, limit, rule, mode));
      return *units;
    }
  }
  return match_run(in, end, rule, is_skip, max, mode, units);
}

// The search of `to` and `thru` for a literal: answers the index where the
// first match starts, with its length in `*length`, -1 when there is none
// before `end`, or -2 when the value is not searched for this way (the
// engine then tries the rule at each position).
int32_t find_value(Cell* in, int32_t end, Cell* rule, int32_t mode, int32_t* length);

// Scans one token of binary input with the lexer; true when its type is
// the datatype or in the typeset, with the bytes it took in `*consumed`.
bool scan_type(Cell* in, int32_t end, const Cell* type, int32_t* consumed);

// A copy of the input's units [from, to) as a series of the input's type.
void copy_part(Cell* out, const Cell* in, int32_t from, int32_t to);
// The unit at an index as a value: the cell itself (block input), a char!
// (string input) or an integer! byte (binary input).
void unit_value(Cell* out, const Cell* in, int32_t at);

}  // namespace qel::parse
