// Case mapping: the documented rows, the ASCII fast path, and in-place case
// changes that widen strings.
#include <gtest/gtest.h>

#include <vector>

#include "text/case_map.h"
#include "memory/series.h"
#include "text/unicode.h"
#include "core/stack.h"
#include "evaluator/call_stack.h"
#include "core/unwind.h"
#include "datatypes/init.h"
#include "datatypes/string.h"
#include "startup/startup.h"

namespace qel {
namespace {

using unicode::Case;
using CodePoints = std::vector<uint32_t>;

// Shares one runtime across every test of the fixture: SetUp does the startup work the first time
// only and later tests reuse the value model and call stack already built.
class TextCase : public ::testing::Test {
 protected:
  // The value model too: a bad /part raises an error naming the refinement.
  void SetUp() override {
    // The early return keeps a second test from initialising the runtime twice.
    if (values::initialised()) return;
    startup::set_hooks();
    values::init();
    // The call stack is set up as well, since ChangeCaseByPart expects change_case to raise a
    // catchable error for a bad /part.
    call_stack::init();
  }
};

// Builds a series cell whose buffer stores each code point in unit bytes (1, 2 or 4), with one
// spare unit beyond the characters. For example, {'a', 0xFF, 'b', 0xE9} at unit 1 ends with tail
// 4. The type defaults to string but can be another series type such as file.
Cell make_string(const CodePoints& cps, uint32_t unit, TypeId type = TypeId::string) {
  Node node = memory::alloc_series(cps.size() + 1, unit);
  SeriesBuffer* s = memory::series(node);
  for (uint32_t cp : cps) {
    unicode::write_unit(s->tail_ptr(), unit, cp);
    // tail counts bytes, not characters, so it grows by unit for each code point.
    s->tail += unit;
  }
  Cell c;
  set_series(&c, type, node);
  return c;
}

// Reads length() characters from the buffer's head_ptr at a stride of its current unit, so it sees
// any widening change_case did. The cell's own head plays no part, which is why ChangeCaseByPart
// gets all four characters back.
CodePoints chars_of(const Cell& c) {
  SeriesBuffer* s = memory::series(c.node());
  CodePoints out;
  for (uint32_t i = 0; i < s->length(); i++) out.push_back(unicode::read_unit(s->head_ptr() + i * s->unit(), s->unit()));
  return out;
}

// Each row is a code point, a direction and the single code point case_lookup must return. A code
// point with no single-code-point mapping comes back unchanged, as do values at or past 0x10FFFF
// such as 0xFFFFFFFF.
TEST_F(TextCase, DocumentedRows) {
  struct Row {
    uint32_t cp;
    Case c;
    uint32_t want;
  } rows[] = {
      {0x61, Case::upper, 0x41},     {0x41, Case::lower, 0x61},     {0xB5, Case::upper, 0x39C},
      {0x1F80, Case::upper, 0x1F88}, {0xFF, Case::upper, 0x178},    {0x131, Case::upper, 0x49},
      {0x17F, Case::upper, 0x53},    {0x1C5, Case::upper, 0x1C4},   {0x1C6, Case::upper, 0x1C4},
      {0x3C2, Case::upper, 0x3A3},   {0x130, Case::lower, 0x69},    {0x1C4, Case::lower, 0x1C6},
      {0x1C5, Case::lower, 0x1C6},   {0x1E9E, Case::lower, 0xDF},   {0x2126, Case::lower, 0x3C9},
      {0x212A, Case::lower, 0x6B},   {0xFF5A, Case::upper, 0xFF3A}, {0xFF3A, Case::lower, 0xFF5A},
      {0x10428, Case::upper, 0x10400}, {0x10400, Case::lower, 0x10428},
      {0x1E922, Case::upper, 0x1E900}, {0x1E900, Case::lower, 0x1E922}, {0x1E943, Case::upper, 0x1E921},
      // No mapping: the code point itself, also for a letter whose only
      // upper case is several letters (0xDF is "SS", 0xFB01 "FI").
      {0xDF, Case::upper, 0xDF},     {0xFB01, Case::upper, 0xFB01}, {0x149, Case::upper, 0x149},
      {0x53, Case::upper, 0x53},     {0x53, Case::lower, 0x73},     {0x30, Case::upper, 0x30},
      {0x21, Case::lower, 0x21},     {0x10FFFF, Case::upper, 0x10FFFF}, {0x10427, Case::upper, 0x10427},
      {0xFFFFFFFF, Case::lower, 0xFFFFFFFF},
  };
  // std::hex makes the failure message show the failing row's code point in hex.
  for (const Row& r : rows) EXPECT_EQ(unicode::case_lookup(r.cp, r.c), r.want) << std::hex << r.cp;
}

// For each of the 128 ASCII code points, the to_upper/to_lower fast path must return exactly what
// the table lookup gives, so a change to either side shows up here.
TEST_F(TextCase, AsciiFastPathAgreesWithTheTables) {
  for (uint32_t cp = 0; cp < 0x80; cp++) {
    EXPECT_EQ(unicode::to_upper(cp), unicode::case_lookup_table(cp, Case::upper));
    EXPECT_EQ(unicode::to_lower(cp), unicode::case_lookup_table(cp, Case::lower));
  }
}

// 0xFF fits a one-byte unit but 0x178 does not, so the buffer moves to unit 2 partway through. 'A'
// is kept from before that point, and 'b' and 0xE9 after it are still upper-cased.
TEST_F(TextCase, ChangeCaseWidensAndContinues) {
  // 0xFF upper-cases to 0x178: the walk widens the buffer and goes on.
  Cell s = make_string({'a', 0xFF, 'b', 0xE9}, 1);
  string::change_case(&s, nullptr, Case::upper);
  EXPECT_EQ(memory::series(s.node())->unit(), 2u);
  EXPECT_EQ(chars_of(s), (CodePoints{'A', 0x178, 'B', 0xC9}));

  // Unit 4 already holds every code point, so nothing is widened. The type stays file, so
  // change_case works on a series that is not a plain string.
  Cell w = make_string({0x1E922, 'x', 0x10428}, 4, TypeId::file);
  string::change_case(&w, nullptr, Case::upper);
  EXPECT_EQ(chars_of(w), (CodePoints{0x1E900, 'X', 0x10400}));
  EXPECT_TRUE(w.is(TypeId::file));

  // A char cell is mapped in place: data3 holds the code point, and the type stays char_.
  Cell ch;
  set_char(&ch, 0x1E9E);
  string::change_case(&ch, nullptr, Case::lower);
  EXPECT_TRUE(ch.is(TypeId::char_));
  EXPECT_EQ(ch.data3, 0xDFu);
}

// /part limits the change to a span that starts at the cell's head. An integer is a count clamped
// to the tail, and none runs to the tail. A position in the same series ends the span. A position
// in another series raises, and nothing changes.
TEST_F(TextCase, ChangeCaseByPart) {
  // Each run builds a fresh "abcd", so the cases don't affect one another.
  auto run = [](int32_t head, const Cell* part) {
    Cell s = make_string({'a', 'b', 'c', 'd'}, 1);
    s.set_head(head);
    string::change_case(&s, part, Case::upper);
    return chars_of(s);
  };
  Cell n;
  set_integer(&n, 2);
  EXPECT_EQ(run(1, &n), (CodePoints{'a', 'B', 'C', 'd'}));
  set_integer(&n, 99);
  EXPECT_EQ(run(1, &n), (CodePoints{'a', 'B', 'C', 'D'}));
  set_integer(&n, -1);  // a negative distance changes nothing
  EXPECT_EQ(run(2, &n), (CodePoints{'a', 'b', 'c', 'd'}));
  set_none(&n);
  // Head 9 is clamped to the tail at 4, so the span is empty even with none.
  EXPECT_EQ(run(9, &n), (CodePoints{'a', 'b', 'c', 'd'}));  // a head past the tail is clamped

  Cell s = make_string({'a', 'b', 'c', 'd'}, 1);
  // pos is a copy of s, so it refers to the same buffer and only its head differs. That is what
  // makes it a valid end position.
  Cell pos = s;
  pos.set_head(3);
  s.set_head(1);
  string::change_case(&s, &pos, Case::upper);
  EXPECT_EQ(chars_of(s), (CodePoints{'a', 'B', 'C', 'd'}));
  pos.set_head(0);  // a position before the head: nothing
  string::change_case(&s, &pos, Case::lower);
  EXPECT_EQ(chars_of(s), (CodePoints{'a', 'B', 'C', 'd'}));

  // other is a different series, so as an end it raises at error level. The check after the catch
  // shows no character was changed before the raise.
  Cell other = make_string({'x'}, 1);
  bool raised = false;
  try {
    string::change_case(&s, &other, Case::upper);
  } catch (const NonLocalExit& e) {
    // Only an error-level NonLocalExit counts. Any other level leaves raised false.
    raised = e.level == level::error;
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(chars_of(s), (CodePoints{'a', 'B', 'C', 'd'}));
}

}  // namespace
}  // namespace qel
