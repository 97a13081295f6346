// UTF-8 and UTF-16LE codecs, string loading and in-place widening.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "memory/series.h"
#include "text/unicode.h"
#include "core/unwind.h"

namespace qel {
namespace {

using Bytes = std::vector<uint8_t>;
using CodePoints = std::vector<uint32_t>;
using unicode::LineBreaks;

// Runs memory::init before every test. These tests allocate series directly and use no value
// model.
class TextUnicode : public ::testing::Test {
 protected:
  void SetUp() override { memory::init(); }
};

// The characters of a string buffer from its offset.
CodePoints chars_of(Node node) {
  // The stride is the buffer's current unit, so the same helper reads what a load or widen
  // produced in 1-, 2- or 4-byte units.
  SeriesBuffer* s = memory::series(node);
  CodePoints out;
  for (uint32_t i = 0; i < s->length(); i++) out.push_back(unicode::read_unit(s->head_ptr() + i * s->unit(), s->unit()));
  return out;
}

// A string cell holding code points in the given unit.
Cell make_string(const CodePoints& cps, uint32_t unit, uint32_t offset = 0) {
  // Room for offset + characters + 1 units. offset and tail are then set to offset bytes, not
  // units. So offset 3 at unit 1 is three characters in, and offset 4 at unit 4 is one unit in.
  Node node = memory::alloc_series(cps.size() + offset + 1, unit);
  SeriesBuffer* s = memory::series(node);
  s->offset = s->tail = offset;
  for (uint32_t cp : cps) {
    unicode::write_unit(s->tail_ptr(), unit, cp);
    s->tail += unit;
  }
  Cell c;
  set_series(&c, TypeId::string, node);
  return c;
}

// Returns true only when f throws a NonLocalExit at error level. A normal return or any other
// level gives false, and other exception types pass through.
bool raises(const std::function<void()>& f) {
  try {
    f();
  } catch (const NonLocalExit& e) {
    return e.level == level::error;
  }
  return false;
}

// Reference UTF-8 encoder (surrogates encoded as three bytes).
Bytes utf8_of(const CodePoints& cps) {
  Bytes out;
  for (uint32_t cp : cps) {
    uint8_t b[4];
    // encode_utf8_char writes 1 to 4 bytes into b and returns the count. It raises above 0x10FFFF,
    // as CodePointsAboveTheRangeRaise checks.
    int n = unicode::encode_utf8_char(cp, b);
    out.insert(out.end(), b, b + n);
  }
  return out;
}

// Each case gives input bytes, the unit the loader must choose for the widest character, and the
// code points expected. A leading byte-order mark is dropped.
TEST_F(TextUnicode, LoadUtf8PicksTheNarrowestUnit) {
  struct Case {
    Bytes in;
    uint32_t unit;
    CodePoints want;
  } cases[] = {
      {{0xC3, 0xA9}, 1, {0xE9}},
      {{0xE2, 0x82, 0xAC}, 2, {0x20AC}},
      {{0xF0, 0x9F, 0x98, 0x80}, 4, {0x1F600}},
      {{0xEF, 0xBB, 0xBF}, 1, {}},                     // a lone byte-order mark
      {{0xEF, 0xBB, 0xBF, 0x41}, 1, {0x41}},
      {{0x61, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, 4, {0x61, 0xE9, 0x1F600}},  // 1 to 4 keeps earlier characters
      {{0x61, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x62}, 4, {0x61, 0x20AC, 0x1F600, 0x62}},
      {{}, 1, {}},
  };
  for (const Case& c : cases) {
    // rest starts at 99, so finding 0 afterwards proves the loader wrote it: a complete input
    // leaves no unread trailing bytes.
    uint32_t rest = 99;
    Node n = unicode::load_utf8(c.in.data(), static_cast<uint32_t>(c.in.size()), kNoNode, &rest, LineBreaks::keep);
    EXPECT_EQ(memory::series(n)->unit(), c.unit);
    EXPECT_EQ(chars_of(n), c.want);
    EXPECT_EQ(rest, 0u);
  }
}

TEST_F(TextUnicode, LoadUtf8RejectsMalformedInput) {
  const Bytes bad[] = {
      {0xEF, 0xBF, 0xBE},        // U+FFFE
      {0xED, 0xA0, 0x80}, {0xED, 0xB0, 0x80}, {0xED, 0xBF, 0xBF},  // every surrogate
      {0xC0, 0x80}, {0xC0, 0xAF}, {0xC1, 0xBF},  // overlong forms: "/" as C0 AF
      {0xE0, 0x80, 0xAF}, {0xF0, 0x80, 0x80, 0xAF},
      {0xF0, 0x8D, 0xA0, 0x80},  // U+D800 in an overlong form
      {0xC0}, {0xE0, 0x9F},      // cut off, but no continuation could make them valid
      {0xF4, 0x90, 0x80, 0x80},  // above 0x10FFFF
      {0x80}, {0xF8, 0x80}, {0xFF},
      {0xC3, 0x41}, {0xE2, 0x41},  // a non-continuation byte, even when the sequence is cut
  };
  for (const Bytes& b : bad) {
    // Exact-size heap copies: the error argument (the next bytes, at most
    // four) must not read past the input (ASan).
    auto* p = new uint8_t[b.size()];
    std::copy(b.begin(), b.end(), p);
    // Every sequence must raise at error level from load_utf8_string. The first byte, in hex,
    // names the failing case.
    EXPECT_TRUE(raises([&] { unicode::load_utf8_string(p, static_cast<uint32_t>(b.size())); })) << std::hex << int(b[0]);
    delete[] p;
  }
}

// The last two bytes begin a three-byte sequence that the input cuts off. load_utf8 keeps 'a' and
// 'b' and reports the 2 unread bytes in rest instead of raising.
TEST_F(TextUnicode, LoadUtf8StopsAtACutOffSequence) {
  Bytes in = {0x61, 0x62, 0xE2, 0x82};
  uint32_t rest = 0;
  Node n = unicode::load_utf8(in.data(), 4, kNoNode, &rest, LineBreaks::keep);
  EXPECT_EQ(chars_of(n), (CodePoints{0x61, 0x62}));
  EXPECT_EQ(rest, 2u);
}

// The input has CR LF, a lone CR, CR CR LF and LF CR. With convert, CR LF becomes one LF and any
// other CR becomes LF, so 12 bytes give 10 code points. With keep, all 12 stay.
TEST_F(TextUnicode, LoadUtf8ConvertsLineBreaks) {
  std::string in = "a\r\nb\rc\r\r\nd\n\r";
  auto load = [&](LineBreaks lb) {
    return chars_of(unicode::load_utf8(reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size()),
                                       kNoNode, nullptr, lb));
  };
  EXPECT_EQ(load(LineBreaks::convert), (CodePoints{'a', '\n', 'b', '\n', 'c', '\n', '\n', 'd', '\n', '\n'}));
  EXPECT_EQ(load(LineBreaks::keep).size(), in.size());
}

// load_utf8_into reuses the target's buffer and returns the cell's own node. It keeps unit 2
// although "xy" would fit unit 1, and a zero-length input leaves the string empty.
TEST_F(TextUnicode, LoadUtf8ReplacesTheTargetsContentAndKeepsItsUnit) {
  Cell s = make_string({0x100, 0x101, 0x102, 0x103}, 2);
  Bytes in = {'x', 'y'};
  Node n = unicode::load_utf8_into(in.data(), 2, &s, nullptr);
  EXPECT_EQ(n, s.node());
  EXPECT_EQ(memory::series(n)->unit(), 2u);
  EXPECT_EQ(chars_of(n), (CodePoints{'x', 'y'}));
  unicode::load_utf8_into(in.data(), 0, &s, nullptr);
  EXPECT_EQ(chars_of(n), CodePoints{});
}

// Random texts that mix long ASCII runs (the 16- and 8-byte paths) with wider
// characters, CRs and LFs, decoded and encoded against a plain reference.
TEST_F(TextUnicode, RandomTextsRoundTrip) {
  // Seed 7 gives the same 400 texts on every run, so a failure reproduces.
  std::mt19937 rng(7);
  const uint32_t pool[] = {'a', 'Z', '\r', '\n', 0x7F, 0xE9, 0xFF, 0x100, 0x20AC, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF};
  for (int round = 0; round < 400; round++) {
    CodePoints cps;
    int len = static_cast<int>(rng() % 120);
    // wide_odds 0 leaves the text all lowercase ASCII. Values 1 to 3 swap in a pool entry with a
    // chance of 1 in 8, 16 or 24, which leaves long ASCII runs between wider characters.
    int wide_odds = static_cast<int>(rng() % 4);  // 0: pure ASCII
    for (int i = 0; i < len; i++) {
      uint32_t cp = 'a' + rng() % 26;
      if (wide_odds && rng() % (8 * wide_odds) == 0) cp = pool[rng() % std::size(pool)];
      cps.push_back(cp);
    }
    Bytes utf8 = utf8_of(cps);
    for (LineBreaks lb : {LineBreaks::keep, LineBreaks::convert}) {
      CodePoints want;
      // Reference conversion: a CR followed by LF is dropped and the LF kept, and a lone CR
      // becomes LF, as LoadUtf8ConvertsLineBreaks checks.
      for (size_t i = 0; i < cps.size(); i++) {
        if (lb == LineBreaks::convert && cps[i] == '\r') {
          if (i + 1 < cps.size() && cps[i + 1] == '\n') continue;
          want.push_back('\n');
        } else {
          want.push_back(cps[i]);
        }
      }
      Node n = unicode::load_utf8(utf8.data(), static_cast<uint32_t>(utf8.size()), kNoNode, nullptr, lb);
      ASSERT_EQ(chars_of(n), want);
      uint32_t max = 0;
      for (uint32_t cp : want) max = std::max(max, cp);
      // The unit must be the narrowest that holds the largest code point left after conversion.
      ASSERT_EQ(memory::series(n)->unit(), unicode::unit_for(max));
    }
    // Encoding from every unit that holds the text, with and without CR LF.
    uint32_t max = 0;
    for (uint32_t cp : cps) max = std::max(max, cp);
    // Units narrower than unit_for(max) can't hold the text and are skipped. Unit 1 also gets a
    // 3-byte offset, so encoding starts from data that doesn't begin at byte 0.
    for (uint32_t unit : {1u, 2u, 4u}) {
      if (unit < unicode::unit_for(max)) continue;
      Cell s = make_string(cps, unit, unit == 1 ? 3 : 0);
      ASSERT_EQ(unicode::to_utf8_string(&s), std::string(utf8.begin(), utf8.end()));
      CodePoints crlf;
      for (uint32_t cp : cps) {
        // Expected convert output puts a CR before each LF. A CR already in the text is kept, so
        // CR LF in the text becomes CR CR LF.
        if (cp == '\n') crlf.push_back('\r');
        crlf.push_back(cp);
      }
      Bytes want = utf8_of(crlf);
      // A length of -1 asks for the whole text. to_utf8_part sets length to the bytes produced and
      // leaves a NUL just past them.
      int32_t length = -1;
      const char* p = unicode::to_utf8_part(&s, &length, LineBreaks::convert);
      ASSERT_EQ(std::string(p, p + length), std::string(want.begin(), want.end()));
      ASSERT_EQ(p[length], 0);
      // utf8_size counts the bytes from head to tail without any line-break change, so it must
      // equal the plain encoding's size.
      ASSERT_EQ(unicode::utf8_size(memory::series(s.node())->head_ptr(), memory::series(s.node())->tail_ptr(), unit),
                utf8.size());
    }
  }
}

TEST_F(TextUnicode, EncodesPartsAndBounds) {
  Cell s = make_string({'a', 0xE9, 0x20AC, 'b'}, 2);
  // Length 2 takes only 'a' and 0xE9, which encode to three bytes.
  int32_t length = 2;
  const char* p = unicode::to_utf8_part(&s, &length, LineBreaks::keep);
  EXPECT_EQ(std::string(p, p + length), "a\xC3\xA9");
  EXPECT_NE(s.extra_node(), kNoNode);  // the conversion buffer stays with the cell

  // Head 1 skips 'a'. The rest is 2 + 3 + 1 = 6 bytes, and the returned 6 does not count the NUL
  // after them.
  s.set_head(1);
  uint8_t buf[16];
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(unicode::encode_utf8_into(&s, buf, -1, unicode::Terminate::nul), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), std::string("\xC3\xA9\xE2\x82\xAC" "b\0", 7));
  std::memset(buf, 0xAA, sizeof buf);
  // Room 4 with the NUL: three bytes of sequences, the euro sign cut.
  EXPECT_EQ(unicode::encode_utf8_bounded(&s, buf, 4, 0, unicode::Terminate::nul), 3u);
  // The byte after the NUL keeps the 0xAA fill, so nothing is written past the room of 4.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), std::string("\xC3\xA9\xE2\0\xAA", 5));

  s.set_head(99);  // a head past the tail converts nothing
  length = -1;
  EXPECT_STREQ(unicode::to_utf8(&s, &length), "");
  EXPECT_EQ(length, 0);
}

// encode_utf8_char, utf8_char_length and to_utf8_string raise for a code point above 0x10FFFF.
// encode_utf16_char returns 0 and to_utf16 returns nullptr instead.
TEST_F(TextUnicode, CodePointsAboveTheRangeRaise) {
  uint8_t buf[8];
  EXPECT_TRUE(raises([&] { unicode::encode_utf8_char(0x110000, buf); }));
  EXPECT_TRUE(raises([&] { unicode::utf8_char_length(0xFFFFFFFF); }));
  Cell s = make_string({'a', 0x110000}, 4);
  EXPECT_TRUE(raises([&] { unicode::to_utf8_string(&s); }));
  EXPECT_EQ(unicode::encode_utf16_char(0x110000, buf), 0);
  EXPECT_EQ(unicode::to_utf16(&s), nullptr);
}

// to_utf16 puts a CR before the LF, so three characters give 4 UTF-16 units. The units are
// followed by a zero unit.
TEST_F(TextUnicode, ToUtf16) {
  Cell s = make_string({0x61, 0x0A, 0x62}, 1);
  int32_t units = 0;
  const uint8_t* p = unicode::to_utf16(&s, &units);
  EXPECT_EQ(units, 4);
  EXPECT_EQ(Bytes(p, p + 10), (Bytes{0x61, 0, 0x0D, 0, 0x0A, 0, 0x62, 0, 0, 0}));

  // With keep, the LF stays single and 0x1F600 becomes a surrogate pair, so three code points take
  // 4 units, followed by a zero unit.
  Cell w = make_string({0x20AC, 0x1F600, 0x0A}, 4);
  int32_t length = -1;
  p = unicode::to_utf16_part(&w, &length, LineBreaks::keep);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Bytes(p, p + 10), (Bytes{0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x0A, 0, 0, 0}));
}

TEST_F(TextUnicode, LoadUtf16le) {
  // Splits each 16-bit value into its low and then its high byte, the little-endian order
  // load_utf16le reads.
  auto le = [](const CodePoints& units) {
    Bytes b;
    for (uint32_t u : units) {
      b.push_back(static_cast<uint8_t>(u));
      b.push_back(static_cast<uint8_t>(u >> 8));
    }
    return b;
  };
  struct Case {
    CodePoints units;
    LineBreaks lb;
    uint32_t unit;
    CodePoints want;
  } cases[] = {
      {{'a', 0xE9}, LineBreaks::keep, 1, {'a', 0xE9}},
      {{'a', 0x20AC}, LineBreaks::keep, 2, {'a', 0x20AC}},
      {{0xD83D, 0xDE00, 'b'}, LineBreaks::keep, 4, {0x1F600, 'b'}},
      // A lone surrogate, high or low, is kept as it is and the load goes on.
      {{'a', 0xD83D}, LineBreaks::keep, 4, {'a', 0xD83D}},
      {{0xD83D, 'a', 0xDC00}, LineBreaks::keep, 4, {0xD83D, 'a', 0xDC00}},
      // CR LF and a lone CR become LF in every unit.
      {{'a', '\r', '\n', 'b', '\r', 'c'}, LineBreaks::convert, 1, {'a', '\n', 'b', '\n', 'c'}},
      {{0x20AC, '\r', '\r', '\n'}, LineBreaks::convert, 2, {0x20AC, '\n', '\n'}},
      {{0xD83D, 0xDE00, '\r'}, LineBreaks::convert, 4, {0x1F600, '\n'}},
      {{}, LineBreaks::keep, 1, {}},
  };
  for (const Case& c : cases) {
    Bytes b = le(c.units);
    // The count passed is in 16-bit units, not bytes, and every loaded buffer must carry the utf16
    // flag.
    Node n = unicode::load_utf16le(b.data(), static_cast<uint32_t>(c.units.size()), nullptr, c.lb);
    EXPECT_EQ(memory::series(n)->unit(), c.unit);
    EXPECT_EQ(chars_of(n), c.want);
    EXPECT_TRUE(memory::series(n)->flags & series_flag::utf16);
  }
  // Into an existing string: its content is replaced, whatever its unit was.
  Cell s = make_string({0x1F600, 0x1F601, 0x1F602}, 4, 4);
  Bytes b = le({'h', 'i'});
  EXPECT_EQ(unicode::load_utf16le(b.data(), 2, &s, LineBreaks::keep), s.node());
  EXPECT_EQ(chars_of(s.node()), (CodePoints{'h', 'i'}));
  EXPECT_EQ(memory::series(s.node())->unit(), 1u);
}

// Widens 1 to 2, 1 to 4 and 2 to 4 at several offsets, both from a roomy 64-unit buffer and from
// one expanded to fit exactly. The characters include code point 0, which must survive like any
// other.
TEST_F(TextUnicode, WidenKeepsTheCharacters) {
  const CodePoints text = {'q', 0xE9, 0, 0xFF, 'z'};
  for (uint32_t offset : {0u, 1u, 3u, 6u}) {
    for (auto [from, to] : {std::pair{1u, 2u}, {1u, 4u}, {2u, 4u}}) {
      for (bool tight : {false, true}) {
        // A tight buffer is allocated at one unit and expanded to exactly offset plus text, so
        // widen has no slack and must grow it. s is reassigned because expand returns the buffer
        // to use.
        Node node = memory::alloc_series(tight ? 1 : 64, from);
        SeriesBuffer* s = memory::series(node);
        if (tight) s = memory::expand_series_buffer(s, (offset + text.size()) * from);
        // The offset is given in characters and converted to bytes at the narrow unit.
        s->offset = s->tail = offset * from;
        for (uint32_t cp : text) {
          unicode::write_unit(s->tail_ptr(), from, cp);
          s->tail += from;
        }
        SeriesBuffer* w = unicode::widen(s, to);
        // widen's result must be what the node now refers to, so code that holds only the node
        // sees the widened buffer.
        EXPECT_EQ(memory::series(node), w);
        EXPECT_EQ(w->unit(), to);
        EXPECT_EQ(w->offset % to, 0u);
        // Room for the characters plus one more unit must remain past the offset.
        EXPECT_GE(w->size - w->offset, (text.size() + 1) * to);
        EXPECT_EQ(chars_of(node), text) << from << "->" << to << " offset " << offset << " tight " << tight;
      }
    }
  }
}

// Strict UTF-8 as the automaton must accept it.
int32_t strict_decode(const uint8_t* p, size_t n, size_t* used) {
  *used = 0;
  if (n == 0) return -1;
  uint32_t b = p[0];
  if (b < 0x80) return *used = 1, static_cast<int32_t>(b);
  // Leads C0, C1 and F5 to FF give length 0 and are rejected. So are leads whose full sequence
  // doesn't fit in n.
  int len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len == 0 || n < static_cast<size_t>(len)) return -1;
  // 0x7F >> len keeps the lead's payload bits: 5 for length 2, 4 for length 3 and 3 for length 4.
  uint32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; k++) {
    if ((p[k] & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (p[k] & 0x3F);
  }
  static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  // min[len] is the smallest value each length may carry, so overlong forms fail. For example, E0
  // 80 AF decodes to 0x2F, which is below 0x800. Values above 0x10FFFF and surrogates fail too.
  if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *used = static_cast<size_t>(len);
  return static_cast<int32_t>(cp);
}

TEST_F(TextUnicode, AutomatonMatchesStrictUtf8) {
  // Every sequence of up to three bytes, then random four-byte ones.
  auto check = [](const uint8_t* p, size_t n) {
    size_t used;
    int32_t want = strict_decode(p, n, &used);
    int32_t cp;
    const uint8_t* next = unicode::fast_decode_utf8_char(p, p + n, &cp);
    if (want >= 0) {
      ASSERT_EQ(cp, want);
      ASSERT_EQ(static_cast<size_t>(next - p), used);
    } else {
      ASSERT_EQ(cp, -1);
      ASSERT_GE(next, p + 1);
      ASSERT_LE(next, p + n);
    }
  };
  uint8_t b[4] = {0, 0, 0, 0};
  for (uint32_t x = 0; x < (1u << 24); x++) {
    b[0] = static_cast<uint8_t>(x >> 16);
    b[1] = static_cast<uint8_t>(x >> 8);
    b[2] = static_cast<uint8_t>(x);
    // A first byte below 0xC0 decodes or fails on its own, so for it only the x with zero low 16
    // bits is checked.
    if (b[0] < 0xC0 && x & 0xFFFF) continue;  // single bytes need one pass only
    check(b, 3);
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 2000000; i++) {
    uint32_t r = rng();
    // The lead is F0 to F7, covering both valid four-byte leads and F5 to F7. Each later byte
    // takes 6 low bits from r, plus 0x80 when another bit of r is set, so it is a continuation
    // byte or in 0x00 to 0x3F.
    b[0] = static_cast<uint8_t>(0xF0 | (r & 7));
    for (int k = 1; k < 4; k++) b[k] = static_cast<uint8_t>((r >> (8 * k)) & 0x3F) | ((r >> (k + 2)) & 1 ? 0x80 : 0x00);
    check(b, 4);
  }
  // A cut sequence at the end of the buffer is rejected without reading on.
  int32_t cp;
  const uint8_t euro[] = {0xE2, 0x82};
  EXPECT_EQ(unicode::fast_decode_utf8_char(euro, euro + 2, &cp), euro + 2);
  EXPECT_EQ(cp, -1);
  // A rejected continuation is not consumed.
  const uint8_t bad[] = {0xE2, 0x41};
  EXPECT_EQ(unicode::fast_decode_utf8_char(bad, bad + 2, &cp), bad + 1);
}

TEST_F(TextUnicode, CountSkipAndValidPrefix) {
  // "a", then sequences of 2, 3 and 4 bytes, then "z": 5 characters in 11 bytes. Skipping 3
  // characters lands at 1 + 2 + 3 = 6 bytes, and skipping 99 stops at the end.
  std::string t = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  auto p = reinterpret_cast<const uint8_t*>(t.data());
  EXPECT_EQ(unicode::count_utf8_chars(p, p + t.size()), 5u);
  EXPECT_EQ(unicode::skip_utf8_chars(p, p + t.size(), 3), p + 6);
  EXPECT_EQ(unicode::skip_utf8_chars(p, p + t.size(), 99), p + t.size());
  EXPECT_EQ(unicode::utf8_valid_prefix(p, t.size()), t.size());
  std::string long_bad = std::string(40, 'x') + "\xED\xA0\x80" + "y";
  // The valid prefix ends at byte 40, where the surrogate sequence begins.
  EXPECT_EQ(unicode::utf8_valid_prefix(reinterpret_cast<const uint8_t*>(long_bad.data()), long_bad.size()), 40u);
  // utf8_lead_length reads only the lead's bit pattern. F5 reports 4 and C1 reports 2 although
  // strict decoding rejects both, and a continuation byte such as BF reports 0.
  EXPECT_EQ(unicode::utf8_lead_length(0xF5), 4);
  EXPECT_EQ(unicode::utf8_lead_length(0xE0), 3);
  EXPECT_EQ(unicode::utf8_lead_length(0xC1), 2);
  EXPECT_EQ(unicode::utf8_lead_length(0xBF), 0);
}

}  // namespace
}  // namespace qel
