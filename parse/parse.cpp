// The `parse` entry point: the registers and stacks of a call, and the
// choice of engine. A traced parse, and every parse when the environment
// sets QEL_PARSE_PREPARED=0, is run by the walker (parse/walker.cpp), which
// walks the rules as written; the others by the prepared engine
// (parse/compiled.cpp), which runs each rules block prepared into steps and
// hands the call over to the walker where the walker's own reading of the
// rules is needed (see engine.h).
#include "parse/parse.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/stack.h"
#include "core/verify.h"
#include "datatypes/word.h"
#include "evaluator/unwind.h"
#include "memory/collector.h"
#include "parse/engine.h"

namespace qel::parse {

namespace {

constexpr const char* kKeywordNames[] = {
    "",     "skip",  "end",    "none",   "any",    "some",    "opt",    "while",
    "to",   "thru",  "ahead",  "not",    "fail",   "reject",  "break",  "quote",
    "if",   "case",  "set",    "copy",   "into",   "remove",  "insert", "change",
    "collect", "keep", "|",    "pick",   "only",   "after"};
static_assert(std::size(kKeywordNames) == static_cast<size_t>(Kw::count_));

// The prepared engine is used (not QEL_PARSE_PREPARED=0).
bool prepared_enabled = true;

// Puts every stack back to the depth a call found, on every way out.
struct StackGuard {
  uint32_t rules = depth(rules_stack);
  uint32_t series = depth(series_stack);
  uint32_t collect = depth(collect_stack);
  ~StackGuard() {
    cut(rules_stack, rules);
    cut(series_stack, series);
    cut(collect_stack, collect);
  }
};

// Closes the gap an edit of the input left, on every way out: nothing but
// the engine reads the text while it is open.
struct GapGuard {
  ~GapGuard() { close_gap(); }
};

}  // namespace

void process(Cell* result, const Cell* input, const Cell* rules, int32_t mode, int32_t limit,
             const Cell* callback) {
  Cell* regs = stack::top;
  for (int i = 0; i < kRegCount; i++) set_none(stack::push_slot());
  regs[kInput] = *input;
  regs[kInput].set_head(std::clamp(input->head(), 0, input_length(input)));
  regs[kRules] = *rules;
  if (callback) regs[kCallback] = *callback;
  StackGuard guard;
  GapGuard gap_guard;
  EngineState state(regs, mode, limit);
  state.may_gap = callback == nullptr;
  if (callback || !prepared_enabled)
    walk(state, callback);
  else
    run_prepared(state);
  if (exits::pending) return;
  *result = regs[kResult];
  stack::top = regs;
}

uint32_t rules_depth() { return depth(rules_stack); }
uint32_t series_depth() { return depth(series_stack); }
uint32_t collect_depth() { return depth(collect_stack); }

void init() {
  const char* prepared = std::getenv("QEL_PARSE_PREPARED");
  prepared_enabled = !(prepared && std::strcmp(prepared, "0") == 0);
  if (!rules_stack) {
    rules_stack = block::make_in(nullptr, 100)->node();
    series_stack = block::make_in(nullptr, 8)->node();
    collect_stack = block::make_in(nullptr, 8)->node();
  }
  std::memset(keyword_table, 0, sizeof keyword_table);
  for (size_t k = 1; k < std::size(kKeywordNames); k++) {
    Cell w = word::load(kKeywordNames[k]);
    keyword_words[k] = w;
    SymbolId s = symbol::resolve(w.symbol());
    // Start-up interns the keywords among the first few hundred symbols.
    VERIFY(s < kKeywordTableSize);
    if (s < kKeywordTableSize) keyword_table[s] = static_cast<uint8_t>(k);
  }
  init_walker();
  init_prepared();
  // (Once, however often start-up runs.)
  collector::remove_mark_callback(mark_gap);
  collector::add_mark_callback(mark_gap);
}

}  // namespace qel::parse
