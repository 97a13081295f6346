// The gap a parse keeps in the text it edits, so that many edits of a long
// text move only the text between one edit and the next, not the rest of it
// each time.
//
// While a parse inserts, changes or removes characters of its own string
// input (or bytes of its binary input: a binary is a text of one-byte
// units here; or values of its block input: a block is a text of cells),
// the buffer holds the text before the last edit point (the prefix),
// then unused bytes (the gap), then the rest of the text (the suffix). The
// buffer's head offset is moved past the gap, so that every index from the
// gap's place on reads the right character through the usual series
// access: the engine reads the input only at or after its index, and the
// index never stands before the gap (it is moved back first). Indexes
// before the gap read the wrong bytes, so the gap is closed, and the text
// made one run again, before anything else may read the series: a paren
// (unless its code provably reads no series: engine.cpp), a word set in an
// object, a value kept into a watched series, a rule or
// value that is the input itself (or may hold it), and the end of the call
// on every way out (results, errors, exits).
//
// `into` parks the gap in the outer input while it parses a series found
// there, so that a parse editing the outer text between entries stays
// linear: the inner series is read as usual, and the gap closes only when
// something may reach the outer text (an edit that opens a gap in the
// inner series, a value or rule that is not plain data, an owner's code),
// or moves back when the rule returns to the outer text.
//
// The cells of a block's prefix stand before its head offset, where the
// collector does not look: mark_gap (a mark callback) marks them while the
// gap is open.
//
// A gap is opened only for text no owner watches, in a call without a trace
// callback, when the text after the edit point is long enough that moving
// it would cost more than the bookkeeping; shorter text is edited as every
// series is. One gap at a time: a parse run from a paren finds it closed.
#pragma once

#include <cstdint>

#include "core/cell.h"
#include "memory/series.h"

namespace qel::parse {

struct Gap {
  Node node = 0;       // the string whose buffer holds the gap, or 0
  int32_t at = 0;      // the index (units) where the gap stands
  uint32_t bytes = 0;  // the gap's size in bytes
};
extern Gap gap;

// The text after an edit point, in bytes, from which an edit opens a gap.
inline constexpr uint32_t kGapMinSuffix = 1024;

// Makes the text one run again (moving the shorter side).
[[gnu::cold]] void close_open_gap();
inline void close_gap() {
  if (gap.node) [[unlikely]]
    close_open_gap();
}
// Moves the gap to index `to` of the text.
[[gnu::cold]] void move_gap(int32_t to);

// Makes the input's index read right: the gap moves back when it stands
// after the index; when the input is another series the gap closes unless
// it is parked in an outer input (`into`, on the series stack).
[[gnu::cold]] void fit_gap_to(const Cell& input);
inline void fit_gap(const Cell& input) {
  if (gap.node) [[unlikely]]
    fit_gap_to(input);
}
// Makes index `at` of a series read right (copies from a mark before the
// input's index): the gap moves back when it is in that series after `at`.
[[gnu::cold]] void reach_gap(const Cell& series, int32_t at);
// Closes the gap when a value (a rule, a value to insert) is the text itself.
inline void gap_unless_value(const Cell& value) {
  if (gap.node) [[unlikely]]
    if (value.node() == gap.node) close_open_gap();
}
// Closes the gap unless `value` is plain data (a scalar, a word, a text
// other than the gapped one): what compares, forms or copies it then reads
// no other series.
[[gnu::cold]] void close_gap_unless_plain(const Cell& value);
inline void gap_unless_plain(const Cell& value) {
  if (gap.node) [[unlikely]]
    close_gap_unless_plain(value);
}


// True when an edit at index `at` of the input goes through the gap: it is
// open there, or the text after `at` is long enough to open it.
inline bool gap_wanted(const Cell& input, int32_t at) {
  if (gap.node == input.node()) return true;
  const SeriesBuffer* b = memory::series(input.node());
  const uint32_t used = b->tail - b->offset;
  return used >= kGapMinSuffix &&
         used - kGapMinSuffix >= (static_cast<uint32_t>(at) << __builtin_ctz(b->unit()));
}

// Marks the values of the prefix of block input while a gap is open in it
// (the collector calls it with its roots).
void mark_gap();

// Replaces `removed` characters at index `at` of the string input with the
// characters `insert` or `change` (with `only` as they pass it to the
// text's forming) would write for `value` (none for null), through the gap;
// for binary input, the bytes they would write (a text, binary, char!,
// integer! or tuple! value; any other goes the usual way); for block! input,
// the values insert and change write (a block's values from its position
// unless `only`, else the value itself). Answers the units written, or -1 when this edit is
// not done this way (nothing is changed and the gap is closed: the caller
// edits the text as usual). `formed` is a cell the collector sees.
int32_t gap_splice(const Cell& input, int32_t at, int32_t removed, Cell* value, bool only,
                   Cell* formed);

}  // namespace qel::parse
