// integer!: cell helpers, decimal text, checked arithmetic, rounding and
// comparison. The action functions and the type's row follow the kernels.
#include "datatypes/integer.h"

#include <bit>
#include <cstring>
#include <cmath>

#include "values/actions.h"
#include "datatypes/date.h"
#include "datatypes/float.h"
#include "datatypes/money.h"
#include "datatypes/point.h"
#include "datatypes/tuple.h"
#include "datatypes/vector.h"
#include "lexer/lexer.h"
#include "core/stack.h"
#include "memory/series.h"
#include "runtime/fatal.h"
#include "text/random.h"
#include "core/errors.h"
#include "datatypes/error.h"
#include "datatypes/string.h"
#include "values/symbol.h"
#include "datatypes/word.h"

namespace qel::integer {

namespace {

// Marked noreturn, so callers such as abs and negate need no value to return after calling it.
[[noreturn]] void raise_overflow() { fire(ErrorCode::math_overflow); }

// An operator code that no integer operation has (or a promoting operation
// without its output cell): a fault of the caller, runtime error 101.
[[noreturn]] void bad_operator() { runtime::quit(runtime::fatal_code::no_switch_matched); }

}  // namespace

// Takes a fresh slot at the block's tail, writes v into it, and answers the slot so the caller can
// go on setting it.
Cell* make_in(Node block, int32_t v) {
  Cell* c = append_slot(block);
  set_integer(c, v);
  return c;
}

// The most negative integer has no positive counterpart in 32 bits, so it raises before the
// negation could wrap.
int32_t abs(int32_t v) {
  if (v == kMin) raise_overflow();
  return v < 0 ? -v : v;
}

namespace {

// The pairs of digits 00 to 99, for writing a number two digits a step.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859606162636465666768697071727374757677787980"
    "81828384858687888990919293949596979899";
// Powers of ten from 1 to 10^9. decimal_length compares u with one of them to correct its estimate
// of the digit count.
constexpr uint32_t kPowersOf10[] = {1,      10,      100,      1000,      10000,
                                    100000, 1000000, 10000000, 100000000, 1000000000};

// The length of the decimal form of v (its sign included).
uint32_t decimal_length(int32_t v) {
  // The magnitude is taken in unsigned arithmetic, so -2147483648 gives 2147483648 without signed
  // overflow.
  const uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  // (From the bit length of u, then one comparison.)
  uint32_t digits = (static_cast<uint32_t>(32 - std::countl_zero(u | 1)) * 1233) >> 12;
  // Worked example: u = 100 has a bit length of 7, so the estimate is (7 × 1233) >> 12 = 2; since
  // 100 >= kPowersOf10[2], it becomes 3. The digits < 10 test keeps the index inside the ten-entry
  // table, because u at most 4294967295 estimates 9 and corrects to 10.
  digits += digits < 10 && u >= kPowersOf10[digits];
  // For u = 0, the u | 1 gives a bit length of 1 and an estimate of 0, and 0 is below
  // kPowersOf10[0], so this step counts the single digit.
  digits += digits == 0;
  // One more byte for the minus sign, so -45 gives 3.
  return digits + (v < 0);
}

// Writes the decimal form of v to the decimal_length(v) bytes before `end`,
// two digits a step.
void write_decimal(int32_t v, uint8_t* end) {
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  uint8_t* p = end;
  // Fills from the right: each step moves back two bytes and copies the pair for the last two
  // digits. For 12345 the loop writes 45, then 23, and leaves u = 1.
  while (u >= 100) {
    const uint32_t r = u % 100;
    u /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * r, 2);
  }
  // What remains is below 100. It is written as two digits from the pair table or as one digit
  // computed from '0'; for 12345 this writes the leading 1.
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * u, 2);
  } else {
    *--p = static_cast<uint8_t>('0' + u);
  }
  // The sign goes in the byte in front of the digits, which decimal_length counted.
  if (v < 0) *--p = '-';
}

}  // namespace

// The length is computed first because write_decimal writes backward from the end. The caller's
// buffer must hold up to 11 bytes, the length of -2147483648.
uint32_t write_form(int32_t v, uint8_t* at) {
  const uint32_t n = decimal_length(v);
  write_decimal(v, at + n);
  return n;
}

// size is set first so that the digits end exactly at chars + size; the 12 chars hold the longest
// form, which is 11 bytes.
Text form_signed(int32_t v) {
  Text t;
  t.size = static_cast<uint8_t>(decimal_length(v));
  write_decimal(v, reinterpret_cast<uint8_t*>(t.chars) + t.size);
  return t;
}

// The range is checked before the cast, so the conversion never meets an out-of-range or NaN
// double.
int32_t from_double_checked(double d) {
  if (float_overflow(d)) fire_typed(ErrorCode::script_type_limit, TypeId::integer);
  return static_cast<int32_t>(d);
}

int32_t math_op(int32_t left, int32_t right, MathOp op, Cell* out) {
  int32_t r = 0;
  switch (op) {
    case MathOp::add:
    case MathOp::subtract:
    case MathOp::multiply: {
      // The builtins store the result into r and report whether the exact result fit, so no C++
      // signed overflow takes place.
      bool overflow = op == MathOp::add        ? __builtin_add_overflow(left, right, &r)
                      : op == MathOp::subtract ? __builtin_sub_overflow(left, right, &r)
                                               : __builtin_mul_overflow(left, right, &r);
      if (overflow) {
        // With no output cell there is nowhere to put the float answer.
        if (out == nullptr) bad_operator();
        // The operation is redone in double: 2147483647 + 1 writes the float 2147483648.0 into out
        // and returns 0.
        double l = left, x = right;
        set_float(out, op == MathOp::add ? l + x : op == MathOp::subtract ? l - x : l * x);
        return 0;
      }
      break;
    }
    case MathOp::divide:
      if (right == 0) fire(ErrorCode::math_zero_divide);
      // kMin / -1 would be 2147483648, beyond int32 and undefined in C++, so it raises before
      // dividing.
      if (left == kMin && right == -1) raise_overflow();
      // Only with an output cell does an inexact quotient become a float: 7 / 2 writes 3.5.
      // Without an output cell it truncates and gives 3.
      if (out != nullptr && left % right != 0) {
        set_float(out, static_cast<double>(left) / static_cast<double>(right));
        return 0;
      }
      r = left / right;
      break;
    case MathOp::remainder:
      if (right == 0) fire(ErrorCode::math_zero_divide);
      // kMin % -1 is undefined in C++ even though the remainder would be 0, so it raises overflow
      // like the division does.
      if (left == kMin && right == -1) raise_overflow();
      r = left % right;
      break;
    case MathOp::or_: r = left | right; break;
    case MathOp::and_: r = left & right; break;
    case MathOp::xor_: r = left ^ right; break;
    default: bad_operator();
  }
  // Only the value word is written, so an output cell keeps whatever type it had.
  if (out != nullptr) out->set_integer(r);
  return r;
}

// Add, subtract and multiply report overflow through the builtins' return value. Every other code
// goes to math_op without an output cell, so division truncates and zero-divide and kMin / -1
// still raise.
bool math_op_reported(int32_t left, int32_t right, MathOp op, int32_t* result) {
  switch (op) {
    case MathOp::add: return !__builtin_add_overflow(left, right, result);
    case MathOp::subtract: return !__builtin_sub_overflow(left, right, result);
    case MathOp::multiply: return !__builtin_mul_overflow(left, right, result);
    default: *result = math_op(left, right, op, nullptr); return true;
  }
}

void do_math(Cell* left, Cell* right, MathOp op) {
  switch (right->type()) {
    case TypeId::integer:
    // A char! right operand is read as its integer code.
    case TypeId::char_: math_op(left->integer(), right->integer(), op, left); return;
    case TypeId::float_:
    case TypeId::percent:
    case TypeId::time: float_::do_math(left, right, op); return;
    case TypeId::pair:
    case TypeId::point2d:
    case TypeId::point3d: point::number_left(left, right, op); return;
    case TypeId::tuple: tuple::do_math(left, right, op); return;
    case TypeId::date: date::integer_left(left, right, op); return;
    case TypeId::money: money::do_math(left, right, op); return;
    case TypeId::vector:
      // The vector computes in place; the scalar stood on the left.
      vector::do_math_scalar(op, right, left, vector::ScalarSide::left);
      *left = *right;
      return;
    default: fire_typed(ErrorCode::script_invalid_type, right->type());
  }
}

// Binary exponentiation: each set bit of the exponent multiplies r by the current base, which is
// squared between bits. For 3 ** 5 (binary 101), r becomes 3, base becomes 9 and then 81, and r
// becomes 3 × 81 = 243. An exponent of 0 gives 1. Needs exponent >= 0, which power checks before
// calling.
bool power_exact(int32_t base, int32_t exponent, int32_t* result) {
  int32_t r = 1;
  while (exponent != 0) {
    if ((exponent & 1) && __builtin_mul_overflow(r, base, &r)) return false;
    exponent >>= 1;
    // Squaring the base past the last exponent bit is never used.
    if (exponent != 0 && __builtin_mul_overflow(base, base, &base)) return false;
  }
  *result = r;
  return true;
}

// The first flag found set wins, in the order of the tests; with none set the mode is half_away.
RoundMode round_mode(const RoundFlags& f) {
  if (f.down) return RoundMode::down;
  if (f.floor) return RoundMode::floor;
  if (f.ceiling) return RoundMode::ceiling;
  if (f.even) return RoundMode::even;
  if (f.half_down) return RoundMode::half_down;
  if (f.half_ceiling) return RoundMode::half_ceiling;
  return RoundMode::half_away;
}

int32_t round_to(int32_t v, int32_t scale, RoundMode mode) {
  // Worked in 64 bits: the magnitudes of the smallest integer and of a
  // scale of -2147483648, and the multiple just past them, do not fit in
  // 32 bits, though the rounded answer often does.
  const int64_t s = scale < 0 ? -static_cast<int64_t>(scale) : scale;
  // A scale of 0 leaves v as it is, which also keeps the % below from dividing by zero.
  if (s == 0) return v;
  const bool negative = v < 0;
  const int64_t a = negative ? -static_cast<int64_t>(v) : v;
  // r is the distance down to the multiple toward zero, and d is the distance to the multiple away
  // from zero. For v = -17 and scale 5: a = 17, r = 2 and d = 3.
  const int64_t r = a % s;
  // A value that is already a multiple comes back unchanged in every mode.
  if (r == 0) return v;
  const int64_t d = s - r;  // distance to the next multiple away from zero
  auto signed_result = [&](int64_t m) {
    const int64_t x = negative ? -m : m;
    // The range check is made on the signed result. Rounding -2147483648 to scale 10 in half_away
    // mode gives -2147483650 and raises, while the down mode gives -2147483640, which fits.
    if (x < kMin || x > kMax) raise_overflow();
    return static_cast<int32_t>(x);
  };
  auto toward_zero = [&] { return signed_result(a - r); };
  auto away_from_zero = [&] { return signed_result(a + d); };
  switch (mode) {
    case RoundMode::down: return toward_zero();
    // Floor moves negative values away from zero: -17 to scale 5 gives -20.
    case RoundMode::floor: return negative ? away_from_zero() : toward_zero();
    case RoundMode::ceiling: return negative ? toward_zero() : away_from_zero();
    default: break;
  }
  // In the nearest modes the closer multiple wins: -17 to scale 5 (r = 2, d = 3) gives -15. Only a
  // tie, where r == d, reaches the switch below.
  if (r < d) return toward_zero();
  if (r > d) return away_from_zero();
  switch (mode) {
    // A tie goes to the multiple with an even quotient: 15 to scale 10 has quotient 1 and goes to
    // 20, while 25 has quotient 2 and also goes to 20.
    case RoundMode::even: return (a / s) % 2 == 0 ? toward_zero() : away_from_zero();
    case RoundMode::half_down: return toward_zero();
    // Half-ceiling sends ties toward positive infinity: -15 to scale 10 gives -10.
    case RoundMode::half_ceiling: return negative ? toward_zero() : away_from_zero();
    default: return away_from_zero();
  }
}

// For strict equality and find, any right operand that is not an integer! answers 1, meaning not
// equal. Otherwise integer! and char! compare by value. float!, percent! and time! go to
// float_::compare_double with the integer widened to a double. A money! operand is compared after
// the integer is turned into money.
int32_t compare(Cell* a, Cell* b, CompareOp op) {
  if ((op == CompareOp::strict_equal || op == CompareOp::find) && !b->is(TypeId::integer)) return 1;
  switch (b->type()) {
    case TypeId::integer:
    case TypeId::char_: {
      int32_t x = a->integer(), y = b->integer();
      // This form gives -1, 0 or 1 without the overflow that subtracting y from x could cause.
      return (x > y) - (x < y);
    }
    case TypeId::float_:
    case TypeId::percent:
    case TypeId::time:
      return float_::compare_double(static_cast<double>(a->integer()), TypeId::integer, b, op);
    case TypeId::money: {
      Cell m;
      money::from_integer(&m, a->integer());
      return money::compare(&m, b, op);
    }
    default: return kNotComparable;
  }
}

// --- cells on the argument stack

Cell* push(int32_t v) {
  Cell* c = stack::push_slot();
  set_integer(c, v);
  return c;
}

Cell* box(int32_t v) {
  set_integer(stack::arguments, v);
  return stack::arguments;
}

int32_t get_any() { return stack::arguments->integer(); }

int32_t get_checked() {
  return stack::arguments->is(TypeId::integer) ? stack::arguments->integer() : 0;
}

// --- conversions

int32_t from_binary(const Cell* bin) {
  const SeriesBuffer* s = memory::series(bin->node());
  const uint32_t head = static_cast<uint32_t>(bin->head());
  const uint32_t length = s->used_bytes();
  // A head at or past the end of the data reads as 0.
  if (head >= length) return 0;
  const uint8_t* p = s->data() + s->offset + head;
  // Reads at most four bytes, most significant first: with bytes 01 02 left before the tail the
  // result is 258; any bytes after the fourth are ignored.
  const uint32_t n = length - head < 4 ? length - head : 4;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return static_cast<int32_t>(v);
}

int32_t from_issue(const Cell* issue) {
  const std::string_view name = symbol::name(issue->symbol());
  // More than eight hex digits cannot fit in 32 bits, so such a name is refused before scanning.
  // Eight digits such as FFFFFFFF fit and come back as -1.
  if (name.size() > 8) fire(ErrorCode::script_invalid_data, issue);
  uint32_t v = 0;
  for (unsigned char c : name) {
    // Bytes of 0x80 and up belong to characters outside ASCII, which are
    // never hexadecimal digits.
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
    if (digit < 0) fire(ErrorCode::script_invalid_data, issue);
    v = v * 16 + static_cast<uint32_t>(digit);
  }
  return static_cast<int32_t>(v);
}

namespace {

// Reads the decimal text of a string value from its head through the
// lexer's integer scanner; false when it is not one 32-bit integer.
bool scan_integer(Cell* str, int32_t* out) {
  const int32_t n = string::rs_length_q(str);
  const uint8_t* p = string::rs_head(str);
  // A few plain ASCII digits (the text `copy` takes out of a number) need
  // no scanner: nine of them cannot overflow.
  if (n >= 1 && n <= 9 && memory::series(str->node())->unit() == 1) {
    int32_t v = 0;
    int32_t i = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9') v = v * 10 + (p[i++] - '0');
    // The fast result is used only when every byte was a digit. A sign, a space or any other byte
    // falls through to the lexer.
    if (i == n) {
      *out = v;
      return true;
    }
  }
  // The lexer reads the same bytes with the series' unit width and reports failure through error.
  int32_t error = 0;
  *out = lexer::scan_integer(p, n, static_cast<int>(memory::series(str->node())->unit()), &error);
  return error == 0;
}


}  // namespace

// --- actions

Cell* make(Cell* proto, Cell* spec, TypeId type) {
  // A logic! spec makes 1 or 0; every other spec goes through to.
  if (spec->is(TypeId::logic)) {
    set_integer(proto, spec->logic() ? 1 : 0);
    return proto;
  }
  return to(proto, spec, type);
}

Cell* random(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    random::seed(static_cast<uint32_t>(value->integer()));
    set_unset(value);
    return value;
  }
  // Zero is left as it is; any other value is replaced by what random::int_uniform draws for it.
  if (value->integer() != 0) value->set_integer(random::int_uniform(secure, value->integer()));
  return value;
}

Cell* to(Cell* proto, Cell* spec, TypeId) {
  int32_t v = 0;
  switch (spec->type()) {
    case TypeId::integer: return spec;
    case TypeId::char_: v = spec->integer(); break;
    case TypeId::float_:
    case TypeId::percent: v = from_double_checked(spec->real()); break;
    // Seconds rounded half up (floor of t + 0.5: cutting t + 0.5 toward zero
    // made -1 second 0); a time outside the 32-bit range is an error like
    // any float.
    case TypeId::time: v = from_double_checked(std::floor(spec->real() + 0.5)); break;
    case TypeId::binary: v = from_binary(spec); break;
    case TypeId::issue: v = from_issue(spec); break;
    case TypeId::date: v = date::to_epoch(spec); break;
    case TypeId::money: v = money::to_integer(spec); break;
    default:
      // Text of any string type is scanned as a decimal integer. Other types, and text that does
      // not scan, raise the bad to-argument error.
      if (!is_any_string(spec->type()) || !scan_integer(spec, &v))
        fire_bad_to_arg(TypeId::integer, spec);
  }
  set_integer(proto, v);
  return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  // Into a text of 1-byte units the digits are written in place (the
  // buffer grown first when they do not fit).
  SeriesBuffer* b = memory::series(buffer->node());
  if (b->unit() == 1) [[likely]] {
    const int32_t v = value->integer();
    const uint32_t n = decimal_length(v);
    // The buffer grows only when the tail plus the digits would pass its size. b takes the buffer
    // that reserve answers before the digits are written.
    if (uint64_t{b->tail} + n > b->size) b = string::reserve(b, 1, n);
    write_decimal(v, b->data() + b->tail + n);
    b->tail += n;
    // The remaining limit drops by the number of bytes written.
    return limit - static_cast<int32_t>(n);
  }
  // Buffers with wider units take the text form through string::emit.
  return string::emit(buffer, form_signed(value->integer()).view(), limit);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  // An integer molds exactly as it forms; the mold flags and the indent are not used.
  return form(value, buffer, part, limit);
}

void absolute() { stack::arguments->set_integer(abs(stack::arguments->integer())); }

Cell* negate(Cell* value) {
  if (value->integer() == kMin) raise_overflow();
  value->set_integer(-value->integer());
  return value;
}

void power() {
  Cell* base = stack::arguments;
  Cell* exponent = stack::arguments + 1;
  // A non-negative integer exponent first tries the exact integer power. If that overflows,
  // control falls through to float_::power below.
  if (exponent->is(TypeId::integer) && exponent->integer() >= 0) {
    int32_t r;
    if (power_exact(base->integer(), exponent->integer(), &r)) {
      base->set_integer(r);
      return;
    }
  } else if (!exponent->is(TypeId::integer) && !exponent->is(TypeId::float_)) {
    const Cell called = stack::get_call();
    Cell dt;
    set_datatype(&dt, exponent->type());
    const Cell arg = word::load("exponent");
    fire(ErrorCode::script_expect_arg, &called, &dt, &arg);
  }
  float_::power(base, exponent);
}

Cell* round(Cell* value, Cell* scale, RoundFlags flags) {
  if (scale != nullptr && scale->is(TypeId::money)) {
    fire_not_related(nullptr, TypeId::money);
  }
  // Any other non-integer scale turns the value into a float! and rounds it there, so the result
  // is a float!.
  if (scale != nullptr && !scale->is(TypeId::integer)) {
    set_float(value, static_cast<double>(value->integer()));
    float_::round(value, scale, round_mode(flags));
    return value;
  }
  // With no scale, round_to gets a scale of 1, and r is always 0, so the value comes back
  // unchanged.
  value->set_integer(round_to(value->integer(), scale ? scale->integer() : 1, round_mode(flags)));
  return value;
}

// This also holds for negatives in two's complement: -3 & 1 is 1, so -3 is odd.
bool even_q(Cell* value) { return (value->integer() & 1) == 0; }
bool odd_q(Cell* value) { return (value->integer() & 1) != 0; }

Cell* complement(Cell* value) {
  // Bitwise not, so 5 becomes -6.
  value->set_integer(~value->integer());
  return value;
}

void register_() {
  static constexpr ActionRow row{
      .make = make,
      .random = random,
      .to = to,
      .form = form,
      .mold = mold,
      .compare = compare,
      .absolute = absolute,
      .add = actions::math_action<do_math, MathOp::add>,
      .divide = actions::math_action<do_math, MathOp::divide>,
      .multiply = actions::math_action<do_math, MathOp::multiply>,
      .negate = negate,
      .power = power,
      .remainder = actions::math_action<do_math, MathOp::remainder>,
      .round = round,
      .subtract = actions::math_action<do_math, MathOp::subtract>,
      .even_q = even_q,
      .odd_q = odd_q,
      .and_ = actions::math_action<do_math, MathOp::and_>,
      .complement = complement,
      .or_ = actions::math_action<do_math, MathOp::or_>,
      .xor_ = actions::math_action<do_math, MathOp::xor_>,
  };
  // TypeId::none_id as the parent registers integer! with no parent.
  datatype::register_type(TypeId::integer, TypeId::none_id, "integer!", row);
}

}  // namespace qel::integer
