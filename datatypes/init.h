// Start-up of the value model: the datatype registry (every type, parents
// first), the action entries, the root block, the symbol table, the global
// context, the type words, the argument and call stacks and the cycle guard.
#pragma once

namespace qel::values {

// Brings the value model up, in this order: the memory manager (when not yet
// up), the registry with every datatype registered in the fixed order, the
// action entries, the root block, the symbol table, the global context, the
// type words, the stacks. Runs once; a second call does nothing.
void init();

// Run just before image! registers: start-up sets it to the image codec back
// end's start (services/image_codec.h); null (nothing runs) until then.
extern void (*before_image_type)();

// Tests: true once init ran.
bool initialised();

}  // namespace qel::values
