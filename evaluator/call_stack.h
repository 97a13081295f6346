// The evaluator's part of the argument stack and the call stack (the rest is
// core/stack.h, namespace `stack`): taking and starting both stacks, the
// frames that carry a function context, whose values move to the argument
// stack while it runs, and the inspection of the calls, which resolves each
// frame's word in its context.
#pragma once

#include <cstdint>

#include "core/stack.h"

namespace qel::call_stack {

// Start-up: allocates both stacks (once), empties them, caches the symbols
// of `<body>` and `<anon>` and registers the collector's mark callback.
// Needs the symbol table.
void init();

// The inspection of the calls the layers below reach through core/stack.h
// (start-up installs it).
stack::Inspection inspection_routines();

// Pushes a context frame named by `word` (as stack::mark_native) that
// records `function_context`, 0 for none, and its values word, given back
// when the frame is popped.
void mark_call_word(const Cell* word, Node function_context);

// Points the function context's values at the current `arguments`, then
// pushes a native frame flagged as a function body.
void mark_func(const Cell* word, Node function_context);

// Pops that give the frame's function context its values back (the others
// are core/stack.h).
void unwind_restore();      // as stack::unwind
void unwind_last_restore(); // as stack::unwind_last
void unwind_func();         // the caller's frame is emptied
void unwind_ctx();          // context frames only; the callee's values dropped

// Restores a frame's function context values word (when it names one).
void restore_context(const stack::Frame* f);

// The `where` of an error raised now: the word of the innermost call, as
// stack::get_call (throw position included), passing over the frames of
// set-words and set-paths, which are assignments, not calls. None when that
// call lies below `stack::user_floor`: the error was raised directly in the
// user's top-level code, in no call of the user's. With `function_call`
// (a stack overflow) the innermost function call named by a word is taken
// instead where there is one: which operator or native happened to be
// innermost when a stack ran out depends on how many cells each way of
// evaluating takes, while the function that recursed does not.
Cell get_where(bool function_call = false);
// Appends, for every named frame from the top down, its word and its caller
// base as an integer! (the frame's position) to the block.
void collect_calls(Node block);

// Collector mark callback: the stack cells from bottom to top, and the
// contexts the frames refer to.
void mark_gc();

}  // namespace qel::call_stack
