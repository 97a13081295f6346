// Helpers shared by the fast paths of the JSON and CSV codecs
// (library/codec_json.cpp, library/codec_csv.cpp; see library/codec_fast.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/cell.h"
#include "datatypes/string.h"
#include "memory/series.h"

namespace qel::library::codec_fast {

// The characters of a string from its head, in its own unit.
template <class T>
struct Chars {
  const T* p;
  int32_t n;
};

// A new block! holding the cells.
inline void make_block(Cell* out, const Cell* cells, size_t count) {
  Node node = memory::alloc_cells(count == 0 ? 1 : count);
  SeriesBuffer* s = memory::series(node);
  std::copy(cells, cells + count, s->cells());
  s->tail = s->offset + static_cast<uint32_t>(count * sizeof(Cell));
  *out = Cell{static_cast<uint32_t>(TypeId::block), 0, node, 0};
}

// A new string! holding the code points (the unit the widest one needs).
inline void make_string(Cell* out, const std::u32string& cps) {
  const uint32_t n = static_cast<uint32_t>(cps.size());
  const char32_t* c = cps.data();
  char32_t widest = 0;
  for (uint32_t i = 0; i < n; i++) widest = c[i] > widest ? c[i] : widest;
  const uint32_t unit = string::unit_for_append(widest);
  string::make_at_unit(out, n, unit);
  SeriesBuffer* b = string::buffer(out);
  uint8_t* p = string::char_at(b, 0);
  // Stored little-endian, as string::put_char does.
  switch (unit) {
    case 1:
      for (uint32_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(c[i]);
      break;
    case 2:
      for (uint32_t i = 0; i < n; i++) {
        p[2 * i] = static_cast<uint8_t>(c[i]);
        p[2 * i + 1] = static_cast<uint8_t>(c[i] >> 8);
      }
      break;
    default:
      for (uint32_t i = 0; i < n; i++) string::put_char(p + 4 * i, 4, c[i]);
  }
  b->tail = b->offset + (n << string::unit_shift(unit));
}

// A new string! holding a copy of the characters, in their own unit.
template <class T>
inline void make_string_of(Cell* out, const T* chars, int32_t n) {
  constexpr uint32_t unit = sizeof(T);
  string::make_at_unit(out, static_cast<uint32_t>(n), unit);
  SeriesBuffer* b = string::buffer(out);
  if (n > 0) std::memcpy(string::char_at(b, 0), chars, static_cast<size_t>(n) * unit);
  b->tail = b->offset + (static_cast<uint32_t>(n) << string::unit_shift(unit));
}

// Runs `f` on the string's characters from its head in their unit.
template <class F>
auto with_chars(const Cell* text, F f) {
  SeriesBuffer* b = string::buffer(text);
  const int32_t len = string::buffer_length(b);
  const int32_t head = text->head() < 0 ? 0 : (text->head() > len ? len : text->head());
  const uint8_t* p = string::char_at(b, head);
  const int32_t n = len - head;
  switch (b->unit()) {
    case 1: return f(Chars<uint8_t>{p, n});
    case 2: return f(Chars<uint16_t>{reinterpret_cast<const uint16_t*>(p), n});
    default: return f(Chars<uint32_t>{reinterpret_cast<const uint32_t*>(p), n});
  }
}

inline int32_t hex_digit(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int32_t>(c - 'a' + 10);
  return -1;
}

}  // namespace qel::library::codec_fast
