// Errors above the core, namespace `raise` (the bodies are in
// evaluator/fire.cpp): the raiser `fire` (core/errors.h) hands its codes to,
// and what the unwinder needs of error! values (datatypes/error.h, namespace
// `error`, has the rest).
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.h"

namespace qel::raise {

// Makes the error! of the code and its arguments, runs the trace callback
// and throws it (exits::throw_error); below the value model, throws the bare
// code. Start-up's set_hooks installs it as fire's raiser.
[[noreturn]] void raise(ErrorCode code, const Cell* arg1, const Cell* arg2, const Cell* arg3);

// Stores the word into the error's `where` field when that is still none.
void set_where(Cell* err, const Cell* word);
// Stores the call-stack position (an integer!) into the `stack` field unless
// that holds a block of calls already.
void set_stack_position(Cell* err, int32_t position);
// The report of the error as `form` gives it: "*** Script Error: ...",
// then the Where and Near lines (error::form_report).
std::string report(const Cell* err);
// Start-up (once the catalog exists): makes the no-memory error that is
// raised when memory is refused again while a new one is being made.
void prepare_no_memory();
// The root-block index of that error (kNoReadyError: none yet), for the
// snapshot of the booted heap.
uint32_t ready_no_memory_index();
void set_ready_no_memory_index(uint32_t index);

// Start-up: installs operator new's handler, which notes the expression
// being evaluated when C++ code is refused memory (a std::bad_alloc follows,
// as without it).
void watch_refusals();
// Raises no-memory for a std::bad_alloc caught (by `try`): near the
// expression that was evaluated when the memory was refused.
[[noreturn]] void raise_refused();

}  // namespace qel::raise
