// `split`'s loop in C++ (library/collect.qel holds the Qel body it mirrors:
// find the delimiter from the position, copy the piece, skip the delimiter,
// until the tail). The body reads global words; a script that sets one of
// them (find: ...) must see split call its own, so the routine first checks
// that each of those words still holds the value it held when the library
// fetched the routine, and answers none otherwise: the Qel body then runs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/series.h"
#include "library/routines.h"
#include "memory/collector.h"
#include "memory/root.h"
#include "values/actions.h"
#include "values/context.h"
#include "values/string_cells.h"
#include "values/word_cells.h"

namespace qel::library {

namespace {

// The words of split's Qel body (and of the line that calls the routine).
constexpr const char* kWatched[] = {"either", "string?", "length?", "make",  "block!",
                                    "forever", "if",     "tail?",   "append", "copy",
                                    "break",   "any",    "find",    "skip",   "tail",
                                    "return"};
constexpr uint32_t kCount = static_cast<uint32_t>(std::size(kWatched));

// Root block index of the first watched word; each word is followed by the
// value it held at the capture.
bool captured = false;
uint32_t first = 0;

bool same_cell(const Cell* a, const Cell* b) {
  return a->type() == b->type() && a->data1 == b->data1 && a->data2 == b->data2 && a->data3 == b->data3;
}

bool words_as_captured() {
  if (!captured) return false;
  for (uint32_t i = 0; i < kCount; i++) {
    const Cell word = *root::cell_at(first + 2 * i);
    const Cell* now = context::get(&word);
    if (!same_cell(now, root::cell_at(first + 2 * i + 1))) return false;
  }
  return true;
}

// The byte `find series dlm` looks for alone when the series holds 1-byte
// units and the delimiter is one character (a char! or a text of one) that
// only itself folds to, else -1. A series holds the same unit throughout a
// split: no code runs between its searches.
int32_t single_byte(const Cell* series, const Cell* dlm) {
  if (string::buffer(series)->unit() != 1) return -1;
  uint32_t c;
  if (dlm->is(TypeId::char_)) {
    c = dlm->data3;
  } else if (dlm->is(TypeId::string)) {
    SeriesBuffer* b = string::buffer(dlm);
    if (string::buffer_length(b) - dlm->head() != 1) return -1;
    c = string::get_char(string::char_at(b, dlm->head()), b->unit());
  } else {
    return -1;
  }
  if (c > 0xFF) return -1;
  const uint32_t folded = string::fold(c);
  for (uint32_t b = 0; b < 256; b++)
    if (b != c && string::fold_table_1[b] == folded) return -1;
  if (string::fold_table_1[c] != folded) return -1;
  return static_cast<int32_t>(c);
}

// series [any-string!] dlm [string! char! bitset!]: the block of pieces, or
// none when a watched word changed.
void split_fast() {
  Cell* args = stack::arguments;
  if (!words_as_captured()) {
    set_none(args);
    return;
  }
  Cell series = args[0];
  Cell dlm = args[1];
  const int32_t num = dlm.is(TypeId::string) ? actions::call_length_q(&dlm) : 1;
  Cell* out = block::push_only(8);
  Cell* base = stack::top;
  FindArgs plain;
  const int32_t byte = single_byte(&series, &dlm);
  for (;;) {
    // Everything live is on the argument stack here (the series and the
    // delimiter in the arguments, the pieces in `out`; buffers are read
    // again through their nodes below): the collector may run, as it would
    // between the expressions of the Qel loop.
    collector::safe_point();
    Cell* piece = stack::push_slot();
    set_unset(piece);
    if (series::rs_tail_q(&series)) {
      Cell none_part;
      set_integer(&none_part, 0);
      actions::call_copy(&series, piece, &none_part, false, nullptr);
      block::rs_append(out, piece);
      break;
    }
    Cell pos;
    if (byte >= 0) {
      // find of a character no other byte folds to, in a 1-byte text.
      SeriesBuffer* b = string::buffer(&series);
      const int32_t len = string::buffer_length(b);
      const uint8_t* from = string::char_at(b, series.head());
      const void* hit = std::memchr(from, byte, static_cast<size_t>(len - series.head()));
      if (hit) {
        pos = series;
        pos.set_head(series.head() + static_cast<int32_t>(static_cast<const uint8_t*>(hit) - from));
      } else {
        set_none(&pos);
      }
    } else {
      pos = *actions::call_find(&series, &dlm, plain);
    }
    if (pos.is(TypeId::none)) {
      pos = series;
      pos.set_head(series::get_length(&series));
    }
    actions::call_copy(&series, piece, &pos, false, nullptr);
    block::rs_append(out, piece);
    stack::top = base;
    if (series::rs_tail_q(&pos)) break;
    // skip pos num (num is at least 1 here: the delimiter was found).
    series = pos;
    series.set_head(static_cast<int32_t>(std::min<int64_t>(int64_t{pos.head()} + num, series::get_length(&pos))));
  }
  *args = *out;
  stack::top = args + 1;
}

constexpr RoutineDef kSplitFast = {"split-fast", split_fast,
                                   R"spec(series [any-string!] dlm [string! char! bitset!])spec",
                                   TypeId::none_id};

}  // namespace

void push_split_fast() {
  if (!captured) {
    captured = true;
    for (uint32_t i = 0; i < kCount; i++) {
      const Cell word = word::load(kWatched[i]);
      const uint32_t at = root::append(word);
      root::append(*context::get(&word));
      if (i == 0) first = at;
    }
  }
  Cell* made = push_routine(kSplitFast);
  stack::arguments[0] = *made;
}

}  // namespace qel::library
