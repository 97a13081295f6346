// The evaluator table, with the answers of an evaluator not yet started
// until the evaluator fills it.
#include "datatypes/evaluator_table.h"

namespace qel {

namespace {

const Cell no_cell{};

bool no_type_word(const Cell&) { return false; }

}  // namespace

EvaluatorTable evaluator{nullptr, nullptr, nullptr, no_type_word, &no_cell, &no_cell};

}  // namespace qel
