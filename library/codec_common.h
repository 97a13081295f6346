// Helpers shared by the fast paths of the JSON and CSV codecs
// (library/codec_json.cpp, library/codec_csv.cpp; see library/codec_fast.h).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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

// Text being written, held in the narrowest unit its characters need
// (1 while all are ASCII, as make_string chooses), so a writer's output
// costs one byte a character until a wider one comes. Grown by realloc:
// a big buffer is moved by remapping its pages, never held twice.
class TextOut {
 public:
  TextOut() = default;
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { std::free(p_); }

  size_t size() const { return n_; }

  void push_back(uint32_t c) {
    if (c >= limit_) widen(c);
    if (n_ == cap_) grow(1);
    store(n_++, c);
  }

  // Appends n characters as they are.
  template <class T>
  void append(const T* s, size_t n) {
    if (n == 0) return;
    if constexpr (sizeof(T) == 1) {
      if (limit_ == 0x80) {
        uint32_t any = 0;
        for (size_t k = 0; k < n; k++) any |= s[k];
        if (any >= 0x80) widen(0xFF);
      }
    } else {
      uint32_t widest = 0;
      for (size_t k = 0; k < n; k++) widest = s[k] > widest ? static_cast<uint32_t>(s[k]) : widest;
      if (widest >= limit_) widen(widest);
    }
    if (cap_ - n_ < n) grow(n);
    uint8_t* q = p_ + n_ * unit_;
    if (unit_ == sizeof(T)) {
      std::memcpy(q, s, n * unit_);
    } else if (unit_ == 1) {
      for (size_t k = 0; k < n; k++) q[k] = static_cast<uint8_t>(s[k]);
    } else if (unit_ == 2) {
      for (size_t k = 0; k < n; k++) {
        q[2 * k] = static_cast<uint8_t>(s[k]);
        q[2 * k + 1] = static_cast<uint8_t>(s[k] >> 8);
      }
    } else {
      for (size_t k = 0; k < n; k++) string::put_char(q + 4 * k, 4, s[k]);
    }
    n_ += n;
  }

  // A new string! holding the text.
  void make(Cell* out) const {
    const uint32_t n = static_cast<uint32_t>(n_);
    string::make_at_unit(out, n, unit_);
    SeriesBuffer* b = string::buffer(out);
    if (n > 0) std::memcpy(string::char_at(b, 0), p_, n_ * unit_);
    b->tail = b->offset + (n << string::unit_shift(unit_));
  }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;    // characters
  size_t cap_ = 0;  // characters
  uint32_t unit_ = 1;
  uint32_t limit_ = 0x80;  // the first code point the unit does not hold

  // Stored little-endian, as string::put_char does.
  void store(size_t i, uint32_t c) {
    uint8_t* q = p_ + i * unit_;
    switch (unit_) {
      case 1: q[0] = static_cast<uint8_t>(c); break;
      case 2: q[0] = static_cast<uint8_t>(c); q[1] = static_cast<uint8_t>(c >> 8); break;
      default: string::put_char(q, 4, c);
    }
  }

  uint32_t load(size_t i) const {
    const uint8_t* q = p_ + i * unit_;
    switch (unit_) {
      case 1: return q[0];
      case 2: return static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8;
      default: return static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 |
                      static_cast<uint32_t>(q[2]) << 16 | static_cast<uint32_t>(q[3]) << 24;
    }
  }

  void reserve_bytes(size_t chars, uint32_t unit) {
    void* q = std::realloc(p_, chars * unit);
    if (!q) throw std::bad_alloc();
    p_ = static_cast<uint8_t*>(q);
    cap_ = chars;
  }

  void grow(size_t more) {
    size_t want = cap_ < 256 ? 256 : cap_ * 2;
    if (want < n_ + more) want = n_ + more;
    reserve_bytes(want, unit_);
  }

  // Rewrites the text in the unit that holds c.
  void widen(uint32_t c) {
    const uint32_t unit = string::unit_for_append(c);
    if (unit <= unit_) return;
    const uint32_t old = unit_;
    reserve_bytes(cap_ < 256 ? 256 : cap_, unit);
    // From the end, so that no character is overwritten before it is read.
    for (size_t i = n_; i-- > 0;) {
      unit_ = old;
      const uint32_t v = load(i);
      unit_ = unit;
      store(i, v);
    }
    unit_ = unit;
    limit_ = unit == 2 ? 0x10000 : 0xFFFFFFFFu;
  }
};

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
