// The number and small scalar types through the registry: their rows (own,
// inherited and unsupported slots) and the actions that join them to other
// modules (text scanning, symbols, binaries, the type names).
#include <cstring>
#include <string>

#include "datatypes/char.h"
#include "datatypes/float.h"
#include "datatypes/issue.h"
#include "datatypes/typeset.h"
#include "tests/unit/values_support.h"
#include "datatypes/block.h"
#include "values/context.h"
#include "datatypes/integer.h"
#include "datatypes/logic.h"
#include "memory/root.h"
#include "datatypes/string.h"
#include "datatypes/word.h"

namespace qel {
namespace {
using namespace testing_values;

// Loads the UTF-8 bytes into a fresh string cell. The length comes from strlen, so the text must
// hold no embedded zero byte.
Cell text_cell(const char* utf8) {
  Cell s;
  string::load_at(utf8, std::strlen(utf8), &s, 0);
  return s;
}

// Builds a binary! cell over a new byte series. The copy is skipped for an empty list, so
// reserve_tail is never asked for zero bytes and the cell is a binary of length zero.
Cell binary_cell(std::initializer_list<uint8_t> bytes) {
  Node n = memory::alloc_bytes(bytes.size());
  if (bytes.size() != 0) std::memcpy(memory::reserve_tail(n, bytes.size()), bytes.begin(), bytes.size());
  Cell b;
  set_series(&b, TypeId::binary, n);
  return b;
}

// A datatype! cell used as the prototype argument of the to and make actions, which choose the
// target type's row by it.
Cell datatype_cell(TypeId t) {
  Cell c;
  set_datatype(&c, t);
  return c;
}

// Row slots are compared as function pointers. An equal pointer means char! (or percent!) takes
// integer!'s (or float!'s) handler, a different one means the type has its own, and a null pointer
// marks an action the type does not support.
TEST(NumsActions, RowsInheritWhereTheTypesSay) {
  setup();
  const ResolvedRow& i = datatype::row(TypeId::integer);
  const ResolvedRow& c = datatype::row(TypeId::char_);
  const ResolvedRow& f = datatype::row(TypeId::float_);
  const ResolvedRow& p = datatype::row(TypeId::percent);
  EXPECT_EQ(c.random, i.random);
  EXPECT_EQ(c.absolute, i.absolute);
  EXPECT_EQ(c.even_q, i.even_q);
  EXPECT_NE(c.add, i.add);
  EXPECT_EQ(c.negate, nullptr);
  EXPECT_EQ(c.round, nullptr);
  EXPECT_EQ(p.add, f.add);
  EXPECT_EQ(p.round, f.round);
  EXPECT_NE(p.form, f.form);
  EXPECT_EQ(p.and_, nullptr);
  // issue! shares word!'s form handler but has no append.
  EXPECT_EQ(datatype::row(TypeId::issue).form, datatype::row(TypeId::word).form);
  EXPECT_EQ(datatype::row(TypeId::issue).append, nullptr);
  EXPECT_NE(datatype::row(TypeId::typeset).find, nullptr);
  EXPECT_STREQ(datatype::record(TypeId::percent).name, "percent!");
}

// Values built by other modules go through integer!'s to action. Text may hold ' separators.
// Binaries are read big-endian from the head with at most four bytes used: {01 02} gives 0x0102 =
// 258, five bytes keep the first four, and an empty binary gives 0.
TEST(NumsActions, ToIntegerFromOtherModules) {
  setup();
  Cell proto = datatype_cell(TypeId::integer);
  struct {
    Cell spec;
    int32_t expected;
  } cases[] = {
      {text_cell("12'345"), 12345},
      {text_cell("-2147483648"), INT32_MIN},
      {binary_cell({0x01, 0x02}), 258},
      {binary_cell({1, 2, 3, 4, 5}), 0x01020304},
      {binary_cell({}), 0},
  };
  for (auto& c : cases) {
    Cell* r = actions::call_to(&proto, &c.spec);
    EXPECT_TRUE(r->is(TypeId::integer));
    EXPECT_EQ(r->integer(), c.expected);
  }
  Cell issue;
  // Eight hex digits are read as a 32-bit pattern, so all bits set comes out as -1.
  issue::make_at(&issue, "FFFFFFFF");
  EXPECT_EQ(actions::call_to(&proto, &issue)->integer(), -1);
  // Nine digits, a letter past F and a non-ASCII leading character are each refused as invalid
  // data, not cut or skipped.
  const char* bad_issues[] = {"123456789", "FG",
                              "\xC3\xA9"
                              "1"};
  for (const char* name : bad_issues) {
    issue::make_at(&issue, name);
    EXPECT_EQ(raised([&] { actions::call_to(&proto, &issue); }),
              code(ErrorCode::script_invalid_data))
        << name;
  }
  // A fraction, a value one past INT32_MAX and trailing letters are all bad to arguments rather
  // than truncated.
  for (const char* text : {"1.5", "2147483648", "12abc"}) {
    Cell s = text_cell(text);
    EXPECT_EQ(raised([&] { actions::call_to(&proto, &s); }), code(ErrorCode::script_bad_to_arg))
        << text;
  }
  // A time outside 32 bits is an error, not -2147483648.
  Cell t;
  // A time whose value does not fit in 32 bits raises type-limit. A time of 1.5 gives 2, so the
  // value is rounded, not truncated.
  set_float(&t, 3.6e9, TypeId::time);
  EXPECT_EQ(raised([&] { actions::call_to(&proto, &t); }), code(ErrorCode::script_type_limit));
  set_float(&t, 1.5, TypeId::time);
  EXPECT_EQ(actions::call_to(&proto, &t)->integer(), 2);
  // make turns logic true into 1, while to refuses the same value.
  Cell yes = true_value;
  EXPECT_EQ(actions::call_make(&proto, &yes)->integer(), 1);
  EXPECT_EQ(raised([&] { actions::call_to(&proto, &yes); }), code(ErrorCode::script_bad_to_arg));
}

// A comma is taken as the decimal point ("1,5" gives 1.5), and "50%" read as percent! gives 0.5.
// Empty text, letters and a second point are refused.
TEST(NumsActions, ToFloatAndPercentFromText) {
  setup();
  Cell f = datatype_cell(TypeId::float_);
  Cell p = datatype_cell(TypeId::percent);
  Cell s = text_cell("1,5");
  EXPECT_EQ(actions::call_to(&f, &s)->real(), 1.5);
  s = text_cell("50%");
  Cell* r = actions::call_to(&p, &s);
  EXPECT_TRUE(r->is(TypeId::percent));
  EXPECT_EQ(r->real(), 0.5);
  for (const char* text : {"", "abc", "1.5.5"}) {
    s = text_cell(text);
    EXPECT_EQ(raised([&] { actions::call_to(&f, &s); }), code(ErrorCode::script_bad_to_arg))
        << text;
  }
  // Eight bytes are read as a big-endian IEEE double, so 3F F0 00… is 1.0. A single byte 01 gives
  // the bit pattern 1, which shows that short input fills the low end.
  Cell b = binary_cell({0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(actions::call_to(&f, &b)->real(), 1.0);
  b = binary_cell({0x01});
  EXPECT_EQ(float_::bits(actions::call_to(&f, &b)->real()), 1u);
}

// From text the first character is taken and the rest is ignored; empty text is refused. From a
// binary one UTF-8 sequence is decoded: E2 82 AC gives 0x20AC.
TEST(NumsActions, ToCharFromTextAndBinary) {
  setup();
  Cell proto = datatype_cell(TypeId::char_);
  Cell s = text_cell("xyz");
  EXPECT_EQ(actions::call_to(&proto, &s)->integer(), 'x');
  s = text_cell("");
  EXPECT_EQ(raised([&] { actions::call_to(&proto, &s); }), code(ErrorCode::script_bad_to_arg));
  Cell b = binary_cell({0xE2, 0x82, 0xAC});
  EXPECT_EQ(actions::call_to(&proto, &b)->integer(), 0x20AC);
  b = binary_cell({0xED, 0xA0, 0x80});  // an encoded surrogate is refused
  EXPECT_EQ(raised([&] { actions::call_to(&proto, &b); }), code(ErrorCode::access_invalid_utf8));
  b = binary_cell({0xC0, 0xAF});  // as an overlong "/" is
  EXPECT_EQ(raised([&] { actions::call_to(&proto, &b); }), code(ErrorCode::access_invalid_utf8));
  // A sequence cut short by the binary's end is a bad to argument, not an invalid-UTF-8 error.
  b = binary_cell({0xE2, 0x82});  // cut off by the tail: nothing read past it
  EXPECT_EQ(raised([&] { actions::call_to(&proto, &b); }), code(ErrorCode::script_bad_to_arg));
}

// Form and mold differ. 0.1 + 0.2 forms as the short "0.3" but molds with all 17 digits, so it
// reads back exactly. Passing true to molded makes a char above 127 mold as a ^( ) escape instead
// of its UTF-8 bytes.
TEST(NumsActions, TextForms) {
  setup();
  Cell v;
  set_integer(&v, INT32_MIN);
  EXPECT_EQ(formed(v), "-2147483648");
  set_float(&v, 0.125, TypeId::percent);
  EXPECT_EQ(molded(v), "12.5%");
  set_float(&v, 0.1 + 0.2);
  EXPECT_EQ(formed(v), "0.3");
  EXPECT_EQ(molded(v), "0.30000000000000004");
  set_char(&v, 128);
  EXPECT_EQ(molded(v), "#\"^(80)\"");
  set_char(&v, 0xE9);
  EXPECT_EQ(molded(v), "#\"\xC3\xA9\"");
  EXPECT_EQ(molded(v, true), "#\"^(E9)\"");
  EXPECT_EQ(formed(v), "\xC3\xA9");
  issue::make_at(&v, "abc");
  EXPECT_EQ(molded(v), "#abc");
  EXPECT_EQ(formed(v), "abc");
  typeset::make_at(&v, typeset::of({TypeId::integer, TypeId::float_}));
  EXPECT_EQ(formed(v), "make typeset! [integer! float!]");
  typeset::make_at(&v, typeset::Bits{});
  EXPECT_EQ(molded(v), "make typeset! []");
  typeset::make_at(&v, typeset::of({TypeId::block}));
  Cell buf;
  string::rs_make_at(&buf, 16);
  // With the only option a typeset molds as its bare type names, without the make typeset!
  // wrapper.
  actions::call_mold(&v, &buf, {.only = true}, nullptr, string::kNoLimit, 0);
  EXPECT_EQ(text(&buf), "block!");
}

// An issue made from a word compares equal to one spelled in other case. Comparing it with a word!
// gives kNotComparable rather than a difference.
TEST(NumsActions, IssuesAndTypesetsFromSpecs) {
  setup();
  Cell proto = datatype_cell(TypeId::issue);
  Cell spec;
  set_char(&spec, 'x');
  EXPECT_EQ(molded(*actions::call_to(&proto, &spec)), "#x");
  spec = word::load("abc");
  Cell* r = actions::call_to(&proto, &spec);
  EXPECT_TRUE(r->is(TypeId::issue));
  Cell other;
  issue::make_at(&other, "ABC");
  EXPECT_EQ(issue::compare(r, &other, CompareOp::equal), 0);
  EXPECT_EQ(issue::compare(r, &spec, CompareOp::equal), kNotComparable);

  // While start-up records words, issue makers keep theirs in the root block.
  const uint32_t roots = root::size(), stacked = stack::size();
  word::set_recording(true);
  Cell* kept = issue::push("boot");
  word::set_recording(false);
  EXPECT_EQ(root::size(), roots + 1);
  EXPECT_EQ(stack::size(), stacked);
  EXPECT_EQ(molded(*kept), "#boot");

  // make typeset! [integer! number!], with number! a word whose value is a typeset.
  Cell number = word::load("number!");
  Cell ts;
  // Index 2 of the standard list is the typeset that the expected form below shows as integer!,
  // float! and percent!.
  typeset::make_at(&ts, typeset::standard_typesets()[2].bits);
  context::set(&number, &ts);
  Cell blk;
  block::make_at(&blk, 2);
  Cell dt = datatype_cell(TypeId::block);
  block::rs_append(&blk, &dt);
  block::rs_append(&blk, &number);
  Cell tproto = datatype_cell(TypeId::typeset);
  // The datatype adds its own bit, and the word is looked up so that its typeset's bits are merged
  // in. The result lists names in type order, so block! comes first.
  r = actions::call_make(&tproto, &blk);
  EXPECT_EQ(formed(*r), "make typeset! [block! integer! float! percent!]");
  // After an integer element is appended, the whole make is refused with invalid-arg.
  set_integer(&dt, 1);
  block::rs_append(&blk, &dt);
  EXPECT_EQ(raised([&] { actions::call_make(&tproto, &blk); }),
            code(ErrorCode::script_invalid_arg));
}

}  // namespace
}  // namespace qel
