// money!: the datatype's actions (make, to, random, form, mold, the path
// fields, compare, absolute, negate, the arithmetic, round, even?, odd?,
// pick), its registration and the lexer's money loader. The digit routines
// and the arithmetic they use are in money.cpp.
#include <cstring>
#include <string_view>

#include "datatypes/money.h"
#include "values/actions.h"
#include "lexer/lexer.h"
#include "core/stack.h"
#include "text/random.h"
#include "datatypes/block.h"
#include "core/errors.h"
#include "datatypes/error.h"
#include "datatypes/integer.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "values/symbol.h"

namespace qel::money {

namespace {

// system/options/money-digits when it is an integer!, else 2.
int32_t money_digits() {
  // system_field answers null when system, options or money-digits is missing. Any integer is
  // returned as it stands, so form and mold clamp it themselves.
  const Cell* n = object::system_field({"options", "money-digits"});
  return n && n->is(TypeId::integer) ? n->integer() : 2;
}

// The path fields: 1 amount, 2 code; 0 for anything else.
int32_t field_of(const Cell* element) {
  // An integer selects by position, and only 1 and 2 are fields.
  if (element->is(TypeId::integer)) {
    const int32_t i = element->integer();
    return i == 1 || i == 2 ? i : 0;
  }
  // An issue! is refused here even though it counts as a word type.
  if (!is_any_word(element->type()) || element->is(TypeId::issue)) return 0;
  // The two symbols are made on the first word lookup and kept. Both sides are resolved, so
  // spellings that resolve to the same symbol match.
  static SymbolId amount = 0, code = 0;
  if (amount == 0) {
    amount = symbol::resolve(symbol::make("amount"));
    code = symbol::resolve(symbol::make("code"));
  }
  const SymbolId s = symbol::resolve(element->symbol());
  return s == amount ? 1 : s == code ? 2 : 0;
}

// Field 1 gives a copy of the amount with currency 0; any other field number writes the currency's
// word.
void get_field(const Cell* m, int32_t field, Cell* out) {
  if (field == 1) {
    *out = *m;
    // The copy is a fresh value, so it does not keep the source's line-break mark.
    out->clear_flag(cell_flag::new_line);
    set_currency(out, 0);
  } else {
    currency_word(m, out);
  }
}

// [code amount], [code amount fraction], [amount], [amount fraction].
Cell* make_from_block(Cell* out, Cell* spec) {
  // The length counts from the block's head, so only the cells from there on are read.
  const int32_t n = block::rs_length_q(spec);
  if (n < 1 || n > 3) fire_bad_make_arg(TypeId::money, spec);
  const Cell* v = block::rs_head(spec);
  int32_t i = 0, currency = 0;
  // A leading word names the currency and must be known (index 1 or more). [USD] alone is refused,
  // since a bare word is handled by make itself.
  if (is_any_word(v[0].type())) {
    currency = currency_index(&v[0]);
    if (currency < 1) fire_bad_make_arg(TypeId::money, &v[0]);
    if (n == 1) fire_bad_make_arg(TypeId::money, spec);
    i = 1;
  }
  const int32_t rest = n - i;
  // Without a code, three values (as [1 2 3]) are too many.
  if (rest > 2) fire_bad_make_arg(TypeId::money, spec);
  const Cell* amount = &v[i];
  if (amount->is(TypeId::integer))
    from_integer(out, amount->integer());
  else if (amount->is(TypeId::float_))
    from_float(out, amount->real(), Strict::yes);
  else
    fire_bad_make_arg(TypeId::money, amount);
  // The fraction's digits are written from the last digit place upward. For [5 250] the places get
  // 0, 5 and 2, giving 5.00250. For [-5 250], f gets the minus sign and the sum is -5.00250. A
  // float amount with a fraction, or a fraction outside 0-99999, is refused.
  if (rest == 2) {
    const Cell* fraction = &v[i + 1];
    if (amount->is(TypeId::float_) || !fraction->is(TypeId::integer) || fraction->integer() < 0 ||
        fraction->integer() > 99999)
      fire_bad_make_arg(TypeId::money, fraction);
    // The fraction counts in units of 0.00001 and takes the amount's sign.
    Cell f;
    make_zero(&f);
    const int32_t units = fraction->integer();
    for (int32_t p = kDigits, u = units; u > 0; --p, u /= 10) set_digit(digits(&f), p, u % 10);
    set_sign(&f, sign_q(out));
    add_values(out, &f);
  }
  // Currency 0 stands for no code.
  set_currency(out, static_cast<uint8_t>(currency));
  return out;
}



// Negates in place the cell in the first argument slot of the stack frame; nothing is returned.
void absolute() { abs(stack::arguments); }

Cell* negate_value(Cell* value) {
  negate(value);
  return value;
}

// Scans the token's text. When build is false the text is only checked and out is left untouched.
bool load_token(const lexer::LateToken& token, bool build, Cell* out) {
  Cell made;
  if (!scan_literal(token.text, token.len, &made)) return false;
  if (build) *out = made;
  return true;
}

}  // namespace

// A word of any of the four kinds names a currency and gives zero in it. A block goes to
// make_from_block, and anything else converts as to does.
Cell* make(Cell* proto, Cell* spec, TypeId type) {
  switch (spec->type()) {
    case TypeId::word:
    case TypeId::lit_word:
    case TypeId::get_word:
    case TypeId::set_word: {
      const int32_t currency = currency_index(spec);
      if (currency < 1) fire_bad_make_arg(TypeId::money, spec);
      make_zero(proto);
      set_currency(proto, static_cast<uint8_t>(currency));
      return proto;
    }
    case TypeId::block: return make_from_block(proto, spec);
    default: return to(proto, spec, type);
  }
}

Cell* to(Cell* proto, Cell* spec, TypeId) {
  switch (spec->type()) {
    // A money! spec is returned itself, not written into proto.
    case TypeId::money: return spec;
    case TypeId::integer: return from_integer(proto, spec->integer());
    case TypeId::float_: return from_float(proto, spec->real(), Strict::yes);
    default: {
      if (!is_any_string(spec->type())) fire_bad_to_arg(TypeId::money, spec);
      const int32_t n = string::rs_length_q(spec);
      const uint8_t* p = string::rs_head(spec);
      int32_t error = 0;
      Cell made;
      // The scanner is given the string's unit width so it can read the characters. Any nonzero
      // error code refuses the whole string.
      scan_money_text(p, n, static_cast<int>(string::buffer(spec)->unit()), &error, &made);
      if (error != 0) fire_bad_to_arg(TypeId::money, spec);
      *proto = made;
      return proto;
    }
  }
}

Cell* random(Cell* value, bool seed, bool, bool) {
  if (seed) {
    // The seed mixes the three data words with the sign bit, and the value becomes unset.
    random::seed(value->data1 ^ value->data2 ^ value->data3 ^ (value->header & kSignFlag));
    set_unset(value);
    return value;
  }
  // Digit by digit from the most significant: a digit equal to its bound is
  // kept only rarely (two further draws must agree in their last three
  // decimal digits); once one digit fell below its bound the rest are free.
  const uint8_t* bound = digits(value);
  uint8_t drawn[kDigitBytes] = {};
  bool free = false;
  // Digits are drawn from the bound's most significant digit down, so the result never exceeds the
  // bound. For bound 35 the first digit is drawn from 0-3. A 3 is redrawn unless two draws mod
  // 1000 agree; once the 3 is kept, the second digit is drawn from 0-5.
  for (int32_t p = kDigits - digit_count(bound) + 1; p <= kDigits; ++p) {
    const int32_t b = get_digit(bound, p);
    int32_t x;
    if (free) {
      x = random::next() % 10;
    } else {
      for (;;) {
        x = random::next() % (b + 1);
        if (x < b) {
          free = true;
          break;
        }
        const int32_t first = random::next() % 1000;
        if (first == random::next() % 1000) break;
      }
    }
    set_digit(drawn, p, x);
  }
  // Only the digit bytes are replaced, so the header's sign and currency stay.
  std::memcpy(digits(value), drawn, kDigitBytes);
  return value;
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  // The digit count is clamped to 0..kFractionDigits, and any value below 1 means no fraction
  // digits.
  int32_t n = money_digits();
  if (n > kFractionDigits) n = kFractionDigits;
  if (n < 1) n = 0;
  return emit(value, buffer, Grouped::yes, n, limit);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell*, int32_t limit, int32_t) {
  int32_t n = money_digits();
  // mold/all always writes every fraction digit. mold writes ungrouped digits, where form groups
  // them.
  if (all || n > kFractionDigits) n = kFractionDigits;
  if (n < 1) n = 0;
  return emit(value, buffer, Grouped::no, n, limit);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, const PathStep& step) {
  const int32_t field = field_of(element);
  // Errors name the whole path when it is known, else just the element.
  if (field == 0) fire(ErrorCode::script_invalid_path, step.path ? step.path : element, element);
  // The fields are read-only: any value to set is refused.
  if (value != nullptr) fire(ErrorCode::script_bad_path_set, step.path ? step.path : element, element);
  Cell* out = stack::push_slot();
  get_field(parent, field, out);
  return out;
}

Cell* pick(Cell* value, int32_t index, Cell* index_cell) {
  // A word index is looked up by name; otherwise the integer position must be 1 or 2.
  const int32_t field = index_cell && is_any_word(index_cell->type()) ? field_of(index_cell)
                        : index == 1 || index == 2                    ? index
                                                                      : 0;
  if (field == 0) {
    Cell i;
    if (index_cell)
      i = *index_cell;
    else
      set_integer(&i, index);
    // The out-of-range error carries the given index cell, or an integer built from index.
    fire(ErrorCode::script_out_of_range, &i);
  }
  Cell* out = stack::push_slot();
  get_field(value, field, out);
  return out;
}

Cell* round(Cell* value, Cell* scale, RoundFlags flags) {
  // Zero is returned unchanged in every mode.
  if (zero_q(value)) return value;
  Cell s;
  if (scale == nullptr) {
    from_integer(&s, 1);
  } else {
    switch (scale->type()) {
      case TypeId::money: s = *scale; break;
      case TypeId::integer: from_integer(&s, scale->integer()); break;
      case TypeId::float_: from_float(&s, scale->real(), Strict::yes); break;
      default:
        fire_not_related(nullptr, scale->type());
    }
  }
  // Rounding works on magnitudes without currency. The scale's sign and currency are dropped, and
  // the value's sign is put back at the end.
  abs(&s);
  set_currency(&s, 0);
  // A scale of zero has no multiples to round to: the value stays, as an
  // integer! or float! rounded to zero does.
  if (int_overflow_q(&s) || zero_q(&s)) return value;
  const bool negative = negative_q(value);
  Cell v = *value;
  abs(&v);
  set_currency(&v, 0);
  Cell r = v;
  // r = v mod s. With v = 7.5 (from -7.5) and s = 2, r = 1.5, down = 6 and gap = 0.5.
  divide_values(&r, &s, Remainder::yes);
  // An exact multiple stays as it is, whatever the mode.
  if (zero_q(&r)) return value;
  Cell down = v;
  subtract_values(&down, &r);
  Cell gap = s;  // s - r: the distance up to the next multiple
  subtract_values(&gap, &r);
  auto up = [&]() {
    Cell u = v;
    add_values(&u, &gap);
    return u;
  };
  // In the example 1.5 against 0.5 is positive, so half-up gives 8, restored as -8. Floor also
  // gives -8 and ceiling gives -6, since up and down swap roles for negatives.
  const int32_t half = compare_amounts(&r, &gap);  // 0 at a tie
  Cell result;
  switch (integer::round_mode(flags)) {
    case integer::RoundMode::down: result = down; break;
    case integer::RoundMode::floor: result = negative ? up() : down; break;
    case integer::RoundMode::ceiling: result = negative ? down : up(); break;
    case integer::RoundMode::even:
      // At a tie such as 5 by 2 (r = gap = 1), down = 4 is two steps of 2. Two is even, so the
      // result is 4.
      if (half == 0) {
        // Down when the multiple below is an even number of steps.
        result = quotient_even_q(&down, &s) ? down : up();
      } else {
        result = half < 0 ? down : up();
      }
      break;
    // half_down sends ties toward zero.
    case integer::RoundMode::half_down: result = half <= 0 ? down : up(); break;
    case integer::RoundMode::half_ceiling:
      // half_ceiling sends ties toward positive infinity: down for a negative value, up for a
      // positive one.
      result = half < 0 ? down : half > 0 ? up() : (negative ? down : up());
      break;
    default: result = half < 0 ? down : up(); break;
  }
  const uint8_t currency = get_currency(value);
  // The header is kept without its sign. The sign is set again only for a nonzero result, so no
  // negative zero appears, and the saved currency is put back.
  const uint32_t keep = value->header & ~kSignFlag;
  std::memcpy(digits(value), digits(&result), kDigitBytes);
  value->header = keep;
  set_sign(value, negative && !zero_q(&result));
  set_currency(value, currency);
  return value;
}

// Only the last integer digit is read, so 3.5 is odd and 4.9 is even.
bool even_q(Cell* value) { return get_digit(digits(value), kIntegerDigits) % 2 == 0; }
bool odd_q(Cell* value) { return !even_q(value); }

void register_() {
  // Not constexpr: compare lives in money.cpp.
  static const ActionRow row{
      .make = make,
      .random = random,
      .to = to,
      .form = form,
      .mold = mold,
      .eval_path = eval_path,
      .compare = compare,
      .absolute = absolute,
      .add = actions::math_action<do_math, MathOp::add>,
      .divide = actions::math_action<do_math, MathOp::divide>,
      .multiply = actions::math_action<do_math, MathOp::multiply>,
      .negate = negate_value,
      .remainder = actions::math_action<do_math, MathOp::remainder>,
      .round = round,
      .subtract = actions::math_action<do_math, MathOp::subtract>,
      .even_q = even_q,
      .odd_q = odd_q,
      .pick = pick,
  };
  datatype::register_type(TypeId::money, TypeId::none_id, "money!", row);
  // Money tokens that the lexer defers come to load_token.
  lexer::register_loader(lexer::LateClass::money, load_token);
}

}  // namespace qel::money
