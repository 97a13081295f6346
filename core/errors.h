// Error codes and the one routine that raises a Qel error.
//
// Every script-level failure is raised by `fire` with a catalog code and up
// to three argument cells. `fire` hands them to the raiser the evaluator
// installs at start-up (evaluator/raise.h), which builds the error! value,
// records where it happened and throws it (level::error) to the nearest
// `try`. Until then (memory set-up, its tests) the exit carries the bare
// code. Natives and actions never format a standard message themselves.
#pragma once

#include <cstdint>
#include <string>

#include "core/cell.h"

namespace qel {

enum class ErrorCode : uint16_t {
#define X(category, name, id, code, tmpl) name = code,
#include "core/error_catalog.def"
#undef X
};

enum class ErrorCategory : uint8_t {
  throw_ = 0,
  note = 1,
  syntax = 2,
  script = 3,
  math = 4,
  access = 5,
  reserved1 = 6,
  reserved2 = 7,
  user = 8,
  internal = 9,
};

inline constexpr ErrorCategory category_of(ErrorCode c) {
  return static_cast<ErrorCategory>(static_cast<uint16_t>(c) / 100);
}

// Raises the error with up to three arguments (null for absent ones).
[[noreturn]] void fire(ErrorCode code, const Cell* arg1 = nullptr, const Cell* arg2 = nullptr,
                       const Cell* arg3 = nullptr);
// Raises the error with the datatype `type` as its first argument and
// `arg2` after it ("integer! overflow/underflow").
[[noreturn]] void fire_typed(ErrorCode code, TypeId type, const Cell* arg2 = nullptr);
// Script error `bad-to-arg` ("cannot MAKE/TO time! from: ..."): `make` or
// `to` of `type` cannot take `spec`.
[[noreturn]] void fire_bad_to_arg(TypeId type, const Cell* spec);
// Script error `bad-make-arg`: `make` of `type` cannot take `spec`.
[[noreturn]] void fire_bad_make_arg(TypeId type, const Cell* spec);

// The Qel id word of a code ("no-value"), or nullptr when unknown.
const char* error_id_name(ErrorCode code);
// The catalog template of a code as Qel text.
const char* error_template(ErrorCode code);

namespace errors {
// The raiser: makes the error of a code and throws it; never returns. The
// evaluator's, installed by start-up's set_hooks; until then (and with
// null) `fire` throws the bare code.
using Raiser = void (*)(ErrorCode code, const Cell* arg1, const Cell* arg2, const Cell* arg3);
void install_raiser(Raiser raiser);
bool raiser_installed();
// Throws the bare code (level::error with the code as an integer! in
// unwind::thrown_value): how errors leave while there is no error! to make.
[[noreturn]] void throw_code(ErrorCode code);
}  // namespace errors

}  // namespace qel
