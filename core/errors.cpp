// Raising errors (core/errors.h): the catalog lookups, and `fire`, which
// hands the code to the raiser the evaluator installs at start-up.
#include "core/errors.h"

#include "core/unwind.h"

namespace qel {

namespace {
// One catalog row, expanded from core/error_catalog.def by the X macro: the code, its Qel id word
// and its message template.
struct CatalogRow {
  ErrorCode code;
  const char* id;
  const char* tmpl;
};
constexpr CatalogRow kCatalog[] = {
#define X(category, name, id, code, tmpl) {ErrorCode::name, id, tmpl},
#include "core/error_catalog.def"
#undef X
};

// Null until install_raiser is called; fire reads it on every call, so installing null restores
// the bare-code exit.
errors::Raiser raiser = nullptr;
}  // namespace

// A linear scan of the catalog: the first row with the code gives its id, and a code with no row
// gives nullptr.
const char* error_id_name(ErrorCode code) {
  for (const auto& r : kCatalog)
    if (r.code == code) return r.id;
  return nullptr;
}

// The same scan as error_id_name, so an unknown code gives nullptr here too.
const char* error_template(ErrorCode code) {
  for (const auto& r : kCatalog)
    if (r.code == code) return r.tmpl;
  return nullptr;
}

namespace errors {

void install_raiser(Raiser r) { raiser = r; }

bool raiser_installed() { return raiser != nullptr; }

// The code travels as an integer! in thrown_value, not in the exception, and the catching site
// reads it there.
void throw_code(ErrorCode code) {
  set_integer(&unwind::thrown_value, static_cast<int32_t>(code));
  unwind::throw_level(level::error);
}

}  // namespace errors

// An installed raiser never comes back, so throw_code runs only while none is installed; either
// way fire does not return.
void fire(ErrorCode code, const Cell* arg1, const Cell* arg2, const Cell* arg3) {
  if (raiser) raiser(code, arg1, arg2, arg3);  // never returns
  errors::throw_code(code);
}

void fire_typed(ErrorCode code, TypeId type, const Cell* arg2) {
  Cell dt;
  set_datatype(&dt, type);
  fire(code, &dt, arg2);
}

void fire_bad_to_arg(TypeId type, const Cell* spec) {
  fire_typed(ErrorCode::script_bad_to_arg, type, spec);
}

void fire_bad_make_arg(TypeId type, const Cell* spec) {
  fire_typed(ErrorCode::script_bad_make_arg, type, spec);
}

}  // namespace qel
