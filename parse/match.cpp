// The matching routines of the parse engine: one literal at the input
// position, the fast runs of repeated literals, the literal searches of
// `to` and `thru`, datatype tests by lexer scan for binary input, and the
// values taken out of the input (see internal.h).
//
// Text literals meet binary input as their UTF-8 bytes, and binary literals
// meet string input as the UTF-8 text they hold. Without /case,
// string input compares characters folded to upper case, binary input
// compares bytes with the ASCII letters folded.
#include <algorithm>
#include <cstring>
#include <string>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "datatypes/typeset.h"
#include "lexer/lexer.h"
#include "parse/gap.h"
#include "parse/internal.h"
#include "text/unicode.h"
#include "core/stack.h"
#include "memory/series.h"
#include "runtime/signals.h"
#include "values/actions.h"
#include "values/symbol.h"
#include "datatypes/block.h"
#include "core/errors.h"
#include "datatypes/series.h"
#include "datatypes/string.h"

namespace qel::parse {

namespace {

inline CompareOp text_op(int32_t mode) {
  return mode == kModeSensitive ? CompareOp::strict_equal : CompareOp::equal;
}

// The comparison of a rule value with a block's value: lit-words and
// lit-paths match their word and path under the parse equalities.
inline CompareOp block_op(const Cell* rule, int32_t mode) {
  TypeId t = rule->type();
  if (t == TypeId::lit_word || t == TypeId::lit_path)
    return mode == kModeSensitive ? CompareOp::parse_strict_equal : CompareOp::parse_equal;
  return mode == kModeSensitive ? CompareOp::strict_equal : CompareOp::equal;
}

inline uint8_t fold_ascii(uint8_t b) { return (b >= 'a' && b <= 'z') ? b - 32 : b; }

// The bytes a literal stands for against binary input: a text value's
// UTF-8, a binary's bytes, a character's code when it fits a byte. False
// for other values (and a character above 0xFF, which matches no byte).
bool literal_bytes(const Cell* rule, std::string& out) {
  TypeId t = rule->type();
  if (t == TypeId::char_) {
    if (rule->data3 > 0xFF) return false;
    out.assign(1, static_cast<char>(rule->data3));
    return true;
  }
  if (t == TypeId::binary) {
    const SeriesBuffer* b = memory::series(rule->node());
    int32_t len = static_cast<int32_t>(b->tail - b->offset);
    int32_t head = std::clamp(rule->head(), 0, len);
    out.assign(reinterpret_cast<const char*>(b->data() + b->offset + head),
               static_cast<size_t>(len - head));
    return true;
  }
  if (is_any_string(t)) {
    out.clear();
    if (t == TypeId::tag) out.push_back('<');
    string::to_utf8(rule, out);
    if (t == TypeId::tag) out.push_back('>');
    return true;
  }
  return false;
}

bool bytes_equal(const uint8_t* a, const uint8_t* b, size_t n, int32_t mode) {
  if (mode == kModeSensitive) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; i++)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}


// A bitset's bits read once for a run of tests (nothing in the run may
// change or move the bitset).
struct Bits {
  const uint8_t* bytes;
  uint64_t count;
  bool complement;
  explicit Bits(const Cell* bitset) {
    const SeriesBuffer* b = memory::series(bitset->node());
    bytes = b->data() + b->offset;
    count = uint64_t{b->tail - b->offset} * 8;
    complement = (b->flags & series_flag::complement) != 0;
  }
  bool has(uint32_t cp) const {
    if (cp >= count) return complement;
    return (bytes[cp >> 3] & (0x80u >> (cp & 7))) != 0;
  }
};

inline const uint8_t* binary_base(const Cell* in) {
  SeriesBuffer* b = memory::series(in->node());
  return b->data() + b->offset;
}

int32_t match_binary(Cell* in, int32_t end, Cell* rule, int32_t mode) {
  const int32_t head = in->head();
  if (rule->is(TypeId::bitset)) {
    if (head >= end) return -1;
    return string::bitset_has(rule, binary_base(in)[head]) ? 1 : -1;
  }
  std::string bytes;
  if (!literal_bytes(rule, bytes)) {
    if (rule->is(TypeId::char_)) return -1;
    fire(ErrorCode::script_parse_rule, rule);
  }
  const int64_t n = static_cast<int64_t>(bytes.size());
  if (head + n > end) return -1;
  const uint8_t* p = binary_base(in) + head;
  return bytes_equal(p, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), mode)
             ? static_cast<int32_t>(n)
             : -1;
}

int32_t match_string(Cell* in, int32_t end, Cell* rule, int32_t mode) {
  const int32_t head = in->head();
  const TypeId t = rule->type();
  SeriesBuffer* b = string::buffer(in);
  if (t == TypeId::char_) {
    if (head >= end) return -1;
    const uint32_t c = unicode::read_unit(string::char_at(b, head), b->unit());
    const uint32_t v = rule->data3;
    if (c == v) return 1;
    if (mode == kModeSensitive) return -1;
    auto folded = [](uint32_t x) { return x < 256 ? string::fold_table_1[x] : string::fold(x); };
    return folded(c) == folded(v) ? 1 : -1;
  }
  if (t == TypeId::bitset) {
    if (head >= end) return -1;
    return Bits(rule).has(unicode::read_unit(string::char_at(b, head), b->unit())) ? 1 : -1;
  }
  // (A rule that is the input itself reads it whole.)
  gap_unless_value(*rule);
  if (is_any_string(t) && t != TypeId::tag && b->unit() == 1) {
    // Text of 1-byte units against input of 1-byte units: compared here (as
    // match_head compares, folding with the same table).
    const SeriesBuffer* r = string::buffer(rule);
    if (r->unit() == 1) return match_text_1(b, head, end, rule, r, mode);
  }
  if (is_any_string(t) || t == TypeId::binary) {
    Cell text = *rule;
    // A binary literal is read as the UTF-8 text it holds (nothing here
    // collects, so the decoded text needs no root).
    if (t == TypeId::binary) {
      std::string bytes;
      literal_bytes(rule, bytes);
      string::make_utf8(&text, bytes);
    }
    int32_t len = string::rest_length(&text);
    if (t == TypeId::tag) len += 2;
    if (len == 0) return 0;
    if (int64_t{head} + len > end) return -1;
    return string::match_head(in, &text, text_op(mode)) ? len : -1;
  }
  fire(ErrorCode::script_parse_rule, rule);
}

}  // namespace

uint32_t input_char(const Cell* in, int32_t at) {
  SeriesBuffer* b = string::buffer(in);
  return unicode::read_unit(string::char_at(b, at), b->unit());
}

bool type_matches(TypeId t, const Cell* type) {
  if (type->is(TypeId::datatype)) return static_cast<TypeId>(type->data1) == t;
  return typeset::has(type, t);
}

int32_t match_literal(Cell* in, int32_t end, Cell* rule, int32_t mode) {
  switch (input_kind(in)) {
    case InputKind::block: {
      const int32_t head = in->head();
      if (head >= end) return -1;
      Cell value = *block::rs_abs_at(in, head);
      if (rule->is(TypeId::lit_word) && value.is(TypeId::word)) {
        // A dialect's keyword against a word of the input: their symbols,
        // as the parse equalities compare them.
        const SymbolId s1 = value.symbol(), s2 = rule->symbol();
        if (s1 == s2) return 1;
        if (mode == kModeSensitive) return -1;
        return symbol::resolve(s1) == symbol::resolve(s2) ? 1 : -1;
      }
      // (A rule that may hold the gapped text compares into it.)
      gap_unless_plain(*rule);
      return actions::compare(&value, rule, block_op(rule, mode)) ? 1 : -1;
    }
    case InputKind::string:
      return match_string(in, end, rule, mode);
    case InputKind::binary:
      return match_binary(in, end, rule, mode);
  }
  return -1;
}

int32_t match_run(Cell* in, int32_t end, Cell* rule, bool is_skip, int32_t max, int32_t mode,
                  int32_t* units) {
  const int32_t head = in->head();
  int64_t room = std::max(end - head, 0);
  const int64_t limit = max < 0 ? room : std::min<int64_t>(max, room);
  if (is_skip) {
    *units = static_cast<int32_t>(limit);
    return static_cast<int32_t>(limit);
  }
  const TypeId t = rule->type();
  const InputKind kind = input_kind(in);
  int64_t count = 0;
  if (kind == InputKind::block) {
    if (t == TypeId::datatype) {
      // (Reading a cell's type allocates nothing: the cells are read in place.)
      const TypeId want = static_cast<TypeId>(rule->data1);
      const Cell* cells = memory::series(in->node())->cells() + head;
      while (count < limit && cells[count].type() == want) count++;
      *units = static_cast<int32_t>(count);
      return static_cast<int32_t>(count);
    }
    switch (t) {
      case TypeId::word: case TypeId::set_word: case TypeId::get_word: case TypeId::integer:
      case TypeId::block: case TypeId::paren: case TypeId::path: case TypeId::set_path:
      case TypeId::get_path:
        return -1;
      default:
        break;
    }
    const bool by_type = t == TypeId::datatype || t == TypeId::typeset;
    const CompareOp op = block_op(rule, mode);
    gap_unless_plain(*rule);
    Node node = in->node();
    while (count < limit) {
      // Comparing may allocate (nested blocks): read the cell afresh.
      Cell value = *(memory::series(node)->cells() + head + count);
      bool ok = by_type ? type_matches(value.type(), rule) : actions::compare(&value, rule, op);
      if (!ok) break;
      count++;
    }
    *units = static_cast<int32_t>(count);
    return static_cast<int32_t>(count);
  }
  if (t == TypeId::char_ || t == TypeId::bitset) {
    if (kind == InputKind::binary) {
      const uint8_t* p = binary_base(in) + head;
      if (t == TypeId::bitset) {
        const Bits bits(rule);
        while (count < limit && bits.has(p[count])) count++;
      } else if (rule->data3 <= 0xFF) {
        uint8_t v = static_cast<uint8_t>(rule->data3);
        if (mode == kModeSensitive) {
          while (count < limit && p[count] == v) count++;
        } else {
          v = fold_ascii(v);
          while (count < limit && fold_ascii(p[count]) == v) count++;
        }
      }
    } else {
      SeriesBuffer* b = string::buffer(in);
      const uint32_t unit = b->unit();
      const uint8_t* p = string::char_at(b, head);
      auto at = [&](int64_t i) { return unicode::read_unit(p + (i << string::unit_shift(unit)), unit); };
      if (unit == 1) {
        count = byte_run(p, limit, rule, mode);
      } else if (t == TypeId::bitset) {
        const Bits bits(rule);
        while (count < limit && bits.has(at(count))) count++;
      } else if (mode == kModeSensitive) {
        const uint32_t v = rule->data3;
        while (count < limit && at(count) == v) count++;
      } else {
        const uint32_t v = string::fold(rule->data3);
        while (count < limit && string::fold(at(count)) == v) count++;
      }
    }
    *units = static_cast<int32_t>(count);
    return static_cast<int32_t>(count);
  }
  if (!(is_any_string(t) || t == TypeId::binary) || t == TypeId::tag) return -1;
  if (string::rest_length(rule) == 0) return -1;
  // A text or binary literal: one match after the other.
  Cell at = *in;
  int64_t consumed = 0;
  while (count < (max < 0 ? room : max)) {
    int32_t n = match_literal(&at, end, rule, mode);
    if (n <= 0) break;
    consumed += n;
    at.set_head(static_cast<int32_t>(head + consumed));
    count++;
  }
  *units = static_cast<int32_t>(consumed);
  return static_cast<int32_t>(count);
}

namespace {
// A scan of a to/thru over a large input looks at Ctrl-C once every 2^20
// positions (a bitset over a gigabyte of text takes seconds).
inline void look_at_interrupt(int64_t i) {
  if ((i & 0xFFFFF) == 0 && runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
}

// A scan without /case compares folded bytes one by one for this many
// positions (too few to look at Ctrl-C), then looks for the bytes
// themselves.
constexpr int32_t kQuickScan = 32;

// The bytes that fold to the same value as byte x (the fold table is
// fixed: made once): one or two of them (x and its other case), else none
// kept (count 0: the scan compares folded bytes one by one).
struct FoldPair {
  uint8_t a, b, count;
};
const std::array<FoldPair, 256>& fold_pairs() {
  static const std::array<FoldPair, 256> pairs = [] {
    std::array<FoldPair, 256> t{};
    const uint32_t* fold = string::fold_table_1;
    for (uint32_t x = 0; x < 256; x++) {
      uint8_t found[3];
      uint32_t n = 0;
      for (uint32_t y = 0; y < 256; y++)
        if (fold[y] == fold[x] && n < 3) found[n++] = static_cast<uint8_t>(y);
      t[x] = n <= 2 ? FoldPair{found[0], found[n - 1], static_cast<uint8_t>(n)} : FoldPair{0, 0, 0};
    }
    return t;
  }();
  return pairs;
}

// The first i in [from, stop) where p[i] is `a` or `b`, else -1: sixteen
// bytes at a time where the machine has the instructions (Ctrl-C looked at
// once every 2^20 positions, as look_at_interrupt does).
int32_t find_either(const uint8_t* p, int32_t from, int32_t stop, uint8_t a, uint8_t b) {
  int32_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  for (; i + 16 <= stop; i += 16) {
    if ((i & 0xFFFF0) == 0 && runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    if (m) return i + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  for (; i < stop; i++)
    if (p[i] == a || p[i] == b) return i;
  return -1;
}

// find_value's search of a character or a text of 1-byte units in string
// input of 1-byte units (the usual `to` and `thru` of a grammar): the
// first start from the head at which the literal matches whole before
// `end`, compared as match_string compares (folded by the same table
// without /case). Answers -2 for other literals or input. (Not find's own
// byte search, string::find_index's: a grammar's `to` and `thru` mostly
// scan a few bytes, where the pattern find builds and its set-up cost more
// than the scan: logs +2.8% through it.)
int32_t find_in_bytes(Cell* in, int32_t end, Cell* rule, int32_t mode, int32_t* length) {
  const SeriesBuffer* b = string::buffer(in);
  if (b->unit() != 1) return -2;
  const int32_t head = in->head();
  const int32_t len = static_cast<int32_t>(b->tail - b->offset);
  const int32_t stop = std::min(end, len);
  const uint8_t* p = b->data() + b->offset;
  const uint32_t* fold = string::fold_table_1;
  if (rule->is(TypeId::char_)) {
    *length = 1;
    if (mode == kModeSensitive) {
      if (rule->data3 > 0xFF || head >= stop) return -1;
      const void* hit = std::memchr(p + head, static_cast<int>(rule->data3),
                                    static_cast<size_t>(stop - head));
      return hit ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - p) : -1;
    }
    const uint32_t v = string::fold(rule->data3);
    // The first bytes one by one (most scans of a grammar end there), the
    // rest by the bytes that fold to v where a byte that folds to v names
    // them.
    const int32_t quick = std::min(stop, head + kQuickScan);
    int32_t i = head;
    for (; i < quick; i++)
      if (fold[p[i]] == v) return i;
    if (i >= stop) return -1;
    if (v <= 0xFF && fold[v] == v) {
      const FoldPair fp = fold_pairs()[v];
      if (fp.count) return find_either(p, i, stop, fp.a, fp.b);
    }
    for (; i < stop; i++)
      if (look_at_interrupt(i), fold[p[i]] == v) return i;
    return -1;
  }
  if (!rule->is(TypeId::string)) return -2;
  const SeriesBuffer* r = string::buffer(rule);
  if (r->unit() != 1) return -2;
  const int32_t rlen = static_cast<int32_t>(r->tail - r->offset);
  const int32_t from = std::clamp(rule->head(), 0, rlen);
  const int32_t k = rlen - from;
  if (k == 0) return -2;
  const uint8_t* q = r->data() + r->offset + from;
  *length = k;
  const int32_t last = stop - k;  // the last start tried
  if (mode == kModeSensitive) {
    for (int32_t i = head; i <= last; i++) {
      const void* hit = std::memchr(p + i, q[0], static_cast<size_t>(last - i + 1));
      if (!hit) return -1;
      i = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - p);
      if (std::memcmp(p + i + 1, q + 1, static_cast<size_t>(k - 1)) == 0) return i;
      look_at_interrupt(i);
    }
    return -1;
  }
  const uint32_t f0 = fold[q[0]];
  // The first starts one by one, then (past kQuickScan bytes) the starts
  // found by the bytes that fold as the first one does.
  const int32_t quick = std::min(last + 1, head + kQuickScan);
  int32_t i = head;
  for (; i < quick; i++) {
    if (fold[p[i]] != f0) continue;
    int32_t j = 1;
    while (j < k && fold[p[i + j]] == fold[q[j]]) j++;
    if (j == k) return i;
  }
  if (i > last) return -1;
  if (const FoldPair fp = fold_pairs()[q[0]]; fp.count) {
    for (;; i++) {
      i = find_either(p, i, last + 1, fp.a, fp.b);
      if (i < 0) return -1;
      int32_t j = 1;
      while (j < k && fold[p[i + j]] == fold[q[j]]) j++;
      if (j == k) return i;
    }
  }
  for (; i <= last; i++) {
    look_at_interrupt(i);
    if (fold[p[i]] != f0) continue;
    int32_t j = 1;
    while (j < k && fold[p[i + j]] == fold[q[j]]) j++;
    if (j == k) return i;
  }
  return -1;
}

}  // namespace

int32_t find_value(Cell* in, int32_t end, Cell* rule, int32_t mode, int32_t* length) {
  const int32_t head = in->head();
  const TypeId t = rule->type();
  switch (input_kind(in)) {
    case InputKind::block: {
      switch (t) {
        case TypeId::word: case TypeId::set_word: case TypeId::get_word: case TypeId::integer:
        case TypeId::block: case TypeId::paren: case TypeId::path: case TypeId::set_path:
        case TypeId::get_path: case TypeId::datatype: case TypeId::typeset:
          return -2;
        default:
          break;
      }
      const CompareOp op = block_op(rule, mode);
      gap_unless_plain(*rule);
      Node node = in->node();
      for (int32_t i = head; i < end; i++) {
        look_at_interrupt(i);
        Cell value = *(memory::series(node)->cells() + i);
        if (actions::compare(&value, rule, op)) {
          *length = 1;
          return i;
        }
      }
      return -1;
    }
    case InputKind::string: {
      if (t == TypeId::bitset) {
        SeriesBuffer* b = string::buffer(in);
        if (b->unit() == 1 && head >= 0) {
          // (The charset's bits are read once: nothing in the scan moves them.)
          const Bits bits(rule);
          const uint8_t* p = b->data() + b->offset;
          for (int32_t i = head; i < end; i++)
            if (look_at_interrupt(i), bits.has(p[i])) {
              *length = 1;
              return i;
            }
          return -1;
        }
        for (int32_t i = head; i < end; i++)
          if (look_at_interrupt(i), string::bitset_has(rule, string::get_char(string::char_at(b, i), b->unit()))) {
            *length = 1;
            return i;
          }
        return -1;
      }
      if (t != TypeId::char_ && (!is_any_string(t) || t == TypeId::tag)) return -2;
      if (t != TypeId::char_ && string::rest_length(rule) == 0) {
        *length = 0;
        return head <= end ? head : -1;
      }
      if (head >= end) return -1;
      gap_unless_value(*rule);
      if (head >= 0) {
        const int32_t at = find_in_bytes(in, end, rule, mode, length);
        if (at != -2) return at;
      }
      Cell part;
      set_integer(&part, end - head);
      FindArgs args;
      args.part = &part;
      args.case_ = mode == kModeSensitive;
      int32_t n = 0;
      int32_t at = string::find_index(in, rule, args, &n);
      if (at < 0 || int64_t{at} + n > end) return -1;
      *length = n;
      return at;
    }
    case InputKind::binary: {
      if (t == TypeId::bitset) {
        const uint8_t* p = binary_base(in);
        for (int32_t i = head; i < end; i++)
          if (look_at_interrupt(i), string::bitset_has(rule, p[i])) {
            *length = 1;
            return i;
          }
        return -1;
      }
      std::string bytes;
      if (!literal_bytes(rule, bytes)) return t == TypeId::char_ ? -1 : -2;
      const int64_t n = static_cast<int64_t>(bytes.size());
      *length = static_cast<int32_t>(n);
      const uint8_t* p = binary_base(in);
      const uint8_t* needle = reinterpret_cast<const uint8_t*>(bytes.data());
      for (int64_t i = head; i + n <= end; i++)
        if (look_at_interrupt(i), bytes_equal(p + i, needle, static_cast<size_t>(n), mode))
          return static_cast<int32_t>(i);
      return -1;
    }
  }
  return -2;
}

bool scan_type(Cell* in, int32_t end, const Cell* type, int32_t* consumed) {
  const int32_t head = in->head();
  if (head >= end) return false;
  lexer::ScanOptions options;
  options.one = true;
  options.output = false;
  Cell* dst = stack::push_slot();
  set_none(dst);
  // Nothing is evaluated while the lexer scans without a callback, so the
  // bytes stay where they are.
  lexer::ScanResult r =
      lexer::scan(dst, binary_base(in) + head, static_cast<uint32_t>(end - head), options);
  stack::pop(1);
  if (r.type <= 0 || r.consumed == 0 || int64_t{head} + r.consumed > end) return false;
  if (!type_matches(static_cast<TypeId>(r.type), type)) return false;
  *consumed = static_cast<int32_t>(r.consumed);
  return true;
}

void copy_part(Cell* out, const Cell* in, int32_t from, int32_t to) {
  const TypeId t = in->type();
  if (is_any_string(t) || t == TypeId::binary) {
    // (Text and binaries copy as every series does; the range is known. An
    // end before the start, from a position word, copies back to it.)
    if (to < from) std::swap(from, to);
    const int32_t len = series::get_length(in);
    from = std::clamp(from, 0, len);
    if (gap.node) [[unlikely]]
      reach_gap(*in, from);
    series::copy_units(in, from, std::clamp(to, from, len) - from, out);
    return;
  }
  if (gap.node) [[unlikely]]
    reach_gap(*in, std::max(std::min(from, to), 0));
  Cell src = *in;
  src.set_head(from);
  Cell part;
  set_integer(&part, to - from);
  Cell* r = actions::call_copy(&src, out, &part, false, nullptr);
  if (r != out) *out = *r;
}

// unit_value of string input while a gap is open (kept apart, so that the
// usual reads need no frame of their own).
[[gnu::noinline, gnu::cold]] void unit_value_gapped(Cell* out, const Cell* in, int32_t at) {
  reach_gap(*in, at);
  SeriesBuffer* b = string::buffer(in);
  set_char(out, string::get_char(string::char_at(b, at), b->unit()));
}

void unit_value(Cell* out, const Cell* in, int32_t at) {
  switch (input_kind(in)) {
    case InputKind::block:
      if (gap.node) [[unlikely]]
        reach_gap(*in, at);
      *out = *block::rs_abs_at(in, at);
      out->clear_flag(cell_flag::new_line);
      return;
    case InputKind::string: {
      if (gap.node) [[unlikely]]
        return unit_value_gapped(out, in, at);
      SeriesBuffer* b = string::buffer(in);
      set_char(out, string::get_char(string::char_at(b, at), b->unit()));
      return;
    }
    case InputKind::binary:
      if (gap.node) [[unlikely]]
        reach_gap(*in, at);
      set_integer(out, binary_base(in)[at]);
      return;
  }
}

}  // namespace qel::parse
