// string!: the checked UTF-8 loader and the action row.
#include "datatypes/string.h"

#include <algorithm>

#include "core/errors.h"
#include "core/stack.h"
#include "datatypes/binary.h"
#include "text/unicode.h"

namespace qel::string {

Cell* load_utf8_checked(const uint8_t* text, size_t n) {
  Cell* out = stack::push_slot();
  // The request is never below 1, so empty text still asks for a buffer of one unit.
  rs_make_at(out, static_cast<uint32_t>(std::max<size_t>(n, 1)));
  uint32_t unconsumed = 0;
  // The decoder reports in `unconsumed` how many trailing bytes it could not decode.
  unicode::load_utf8_into(text, static_cast<uint32_t>(n), out, &unconsumed);
  if (unconsumed > 0) {
    Cell rest;
    // The undecoded bytes are the last `unconsumed` of the input: with n = 10 and unconsumed = 2,
    // bytes 8 and 9 go into the binary.
    binary::make_from(&rest, text + (n - unconsumed), unconsumed);
    fire(ErrorCode::access_invalid_utf8, &rest);
  }
  return out;
}

// --- the action row

void register_() {
  // insert shares append, which tells the two apart by its at_tail argument.
  static const ActionRow row{
      .make = make,
      .to = to,
      .form = form,
      .mold = mold,
      .eval_path = eval_path,
      .compare = compare,
      .append = append,
      .change = change,
      .find = find,
      .insert = append,
      .select = select,
      .sort = sort,
      .swap = swap,
      .take = take,
      .trim = trim,
  };
  // series! is named as the parent, so series::register_ must run before this.
  datatype::register_type(TypeId::string, TypeId::series, "string!", row);
}

}  // namespace qel::string
