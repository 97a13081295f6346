// The evaluator's part of the stacks (evaluator/call_stack.h): allocation,
// the frames that carry a function context, inspection and marking, which
// use contexts, words and forms.
#include "evaluator/call_stack.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "memory/collector.h"
#include "memory/series.h"
#include "values/context.h"
#include "datatypes/function.h"
#include "datatypes/logic.h"
#include "datatypes/string.h"
#include "values/symbol.h"
#include "datatypes/word.h"
#include "evaluator/raise.h"
#include "core/sanitizer.h"
#include "core/verify.h"

namespace qel::call_stack {

using namespace stack;

namespace {

bool mark_registered = false;

// The inspection the layers below reach through core/stack.h.
Cell call_word();
void trace_call_words(int32_t depth, Node block, const Frame* end);
int32_t form_call_words(int32_t depth, const Frame* end, Cell* buffer, int32_t limit);

// Both stacks' memory, taken once for the whole run, zeroed, its pages
// coming as they are first written: most programs use a few of its 150
// pages. A zeroed cell has no type, which the collector passes over, so the
// cells need no writing before use. (Sanitized builds take them from the
// heap, whose ends the sanitizer guards, and write them.)
bool take_stack_memory(Cell** cells, Frame** frames) {
#if defined(QEL_ADDRESS_SANITIZER)
  *cells = new Cell[kArgumentCells];
  *frames = new Frame[kCallFrames];
  return false;
#else
  const size_t cell_bytes = size_t{kArgumentCells} * sizeof(Cell);
  uint8_t* p = memory::map_zeroed(cell_bytes + size_t{kCallFrames} * sizeof(Frame));
  *cells = reinterpret_cast<Cell*>(p);
  *frames = reinterpret_cast<Frame*>(p + cell_bytes);
  return true;
#endif
}

}  // namespace

Inspection inspection_routines() { return {call_word, trace_call_words, form_call_words}; }

void init() {
  static Cell* cells = nullptr;
  static Frame* frames = nullptr;
  bool zeroed = false;
  if (!cells) zeroed = take_stack_memory(&cells, &frames);
  bottom = arguments = top = cells;
  limit = bottom + kArgumentCells;
  // Stale cells are always well-formed values (or zeroed, without a type),
  // so the collector can read any cell below the top.
  if (!zeroed)
    for (uint32_t i = 0; i < kArgumentCells; i++) set_unset(bottom + i);
  frame_bottom = frame_top = frames;
  frame_limit = frame_bottom + kCallFrames;
  throw_position = nullptr;
  user_floor = nullptr;
  body_symbol = symbol::make("<body>");
  anon_symbol = symbol::make("<anon>");
  if (!mark_registered) {
    collector::add_mark_callback(mark_gc);
    mark_registered = true;
  }
}

// --- frames

void mark_call_word(const Cell* word, Node function_context) {
  uint32_t saved = function_context ? context::context_cell(function_context)->data2 : 0;
  Frame* f = push_word_frame(word, FrameKind::context);
  f->function_context = function_context;
  f->saved_values = saved;
}
void mark_func(const Cell* word, Node function_context) {
  if (frame_top >= frame_limit) frame_overflow();
  context::context_cell(function_context)->data2 = index_of(arguments) + 1;
  push_word_frame(word, FrameKind::native, true);
}

void restore_context(const Frame* f) {
  if (f->function_context)
    context::context_cell(f->function_context)->data2 = f->saved_values;
}

void unwind_restore() {
  Cell* callee = arguments;
  restore_context(pop_frame());
  top = callee + 1;
}

void unwind_last_restore() {
  Cell* callee = arguments;
  restore_context(pop_frame());
  top = callee + 1;
  copy_cell(callee, arguments);
}

void unwind_func() {
  restore_context(pop_frame());
  top = arguments;
}

void unwind_ctx() {
  Cell* callee = arguments;
  Frame* f = pop_frame();
  if (f->kind == FrameKind::context) restore_context(f);
  top = callee;
  if (f == frame_bottom) arguments = top = bottom;
}

// --- inspection

namespace {
inline bool anonymous(const Frame* f) {
  return f->symbol == body_symbol || f->symbol == anon_symbol;
}

Cell call_word() {
  const Frame* f = (throw_position ? throw_position : frame_top) - 1;
  throw_position = nullptr;
  while (f >= frame_bottom && anonymous(f)) f--;
  if (f < frame_bottom) return word::load("<not-found>");
  return context::resolve_word(f->word_context ? f->word_context : context::global, f->symbol);
}
}  // namespace

Cell get_where(bool function_call) {
  const Frame* top = (throw_position ? throw_position : frame_top) - 1;
  throw_position = nullptr;
  const Frame* f = top;
  if (function_call) {
    while (f >= frame_bottom && (anonymous(f) || f->kind != FrameKind::context)) f--;
    if (f < frame_bottom) f = top;
  }
  while (f >= frame_bottom && (anonymous(f) || f->kind == FrameKind::assign)) f--;
  Cell where;
  if (f < frame_bottom || (user_floor && f < user_floor)) {
    set_none(&where);
    return where;
  }
  return context::resolve_word(f->word_context ? f->word_context : context::global, f->symbol);
}

void collect_calls(Node block) {
  for (const Frame* f = frame_top - 1; f > frame_bottom; f--) {
    if (anonymous(f)) continue;
    Cell w = context::resolve_word(f->word_context ? f->word_context : context::global,
                                   f->symbol);
    *append_slot(block) = w;
    set_integer(append_slot(block), static_cast<int32_t>(f->caller_base));
  }
}

namespace {
// True for a routine made from a library function that keeps its Qel twin
// (a function! with the same spec) under the global word `_twin-<name>`:
// traces list its calls as they listed the function's.
bool routine_with_twin(const Cell* v) {
  const Cell* index = function::extra(v, function::kEntry);
  if (!index->is(TypeId::integer)) return false;
  const char* name = routine::entry_name(index->integer());
  if (!name) return false;
  static std::vector<SymbolId> twin_symbols;
  const auto i = static_cast<size_t>(index->integer());
  if (twin_symbols.size() <= i) twin_symbols.resize(i + 1, 0);
  if (!twin_symbols[i]) twin_symbols[i] = symbol::make(std::string("_twin-") + name);
  const int32_t at = context::find_word(context::global, twin_symbols[i], context::Case::sensitive);
  if (at < 0) return false;
  const Cell* twin = context::values(context::global) + at;
  return twin->is(TypeId::function) && twin->data2 == v->data2;
}

// Calls fn(word) for each frame from the bottom up to `end` that a trace of
// that depth shows.
template <class Fn>
void walk_calls(int32_t depth, const Frame* end, Fn fn) {
  if (!end || end > frame_top) end = frame_top;
  for (const Frame* f = frame_bottom; f < end; f++) {
    if (anonymous(f)) continue;
    Node ctx = f->word_context ? f->word_context : context::global;
    Cell w = context::resolve_word(ctx, f->symbol);
    if (depth <= 1) {
      Cell* v = context::values(w.context()) && w.word_index() >= 0
                    ? context::values(w.context()) + w.word_index()
                    : nullptr;
      if (!v || !(v->is(TypeId::function) ||
                  (v->is(TypeId::routine) && routine_with_twin(v))))
        continue;
    }
    fn(w);
  }
}

void trace_call_words(int32_t depth, Node block, const Frame* end) {
  walk_calls(depth, end, [&](const Cell& w) { *append_slot(block) = w; });
}

int32_t form_call_words(int32_t depth, const Frame* end, Cell* buffer, int32_t limit) {
  walk_calls(depth, end, [&](const Cell& w) {
    Cell copy = w;
    limit = word::form(&copy, buffer, nullptr, limit);
    limit = string::emit(buffer, " ", limit);
  });
  return limit;
}
}  // namespace

#ifdef QEL_DEBUG
namespace {

// Debug builds check the rule that keeps the collector off stale values: a
// cell the top comes up over is written before the next collection can
// read it. Each marking fills the cells above the top with a poison value
// (an unset cell with a payload no value has), and finds any poisoned cell
// below the top: one that code reserved (a frame's locals, a native's
// scratch slots, the top moved back up over cells it had left) and did not
// write since the top was last below it. In a release build such a cell
// holds whatever value was there, which may name a series freed since.
constexpr uint32_t kPoison = 0x9015C0DEu;
constexpr uint32_t kCleanRun = 64;
// Every cell from this index up held the poison at the last marking.
uint32_t poisoned_from = 0;

bool poisoned(const Cell* c) {
  return c->header == static_cast<uint32_t>(TypeId::unset) && c->data1 == kPoison &&
         c->data2 == kPoison && c->data3 == kPoison;
}

void check_and_poison() {
  for (const Cell* c = bottom; c < top; c++) {
    if (poisoned(c)) [[unlikely]] {
      std::fprintf(stderr,
                   "argument stack: cell %u below the top (%u, frame at %u) was not"
                   " written since the top came down past it\n",
                   index_of(c), size(), index_of(arguments));
      VERIFY(!poisoned(c));
    }
  }
  // The cells above the top that may have been written since the last
  // marking: those below where it left the top, and above that the ones
  // the frames pushed and popped since wrote, which end where kCleanRun
  // poisoned cells follow in a row (no frame leaves that many unwritten;
  // a whole pass over the stack at every marking would be most of its cost).
  Cell* end = std::max(top, bottom + poisoned_from);
  uint32_t run = 0;
  for (Cell* c = end; c < limit && run < kCleanRun; c++) {
    if (poisoned(c)) {
      run++;
    } else {
      run = 0;
      end = c + 1;
    }
  }
  const Cell poison{static_cast<uint32_t>(TypeId::unset), kPoison, kPoison, kPoison};
  for (Cell* c = top; c < end; c++) *c = poison;
  poisoned_from = index_of(top);
}

}  // namespace
#endif

void mark_gc() {
#ifdef QEL_DEBUG
  check_and_poison();
#endif
  collector::mark_cells(bottom, top);
  for (const Frame* f = frame_bottom; f < frame_top; f++) {
    if (f->word_context) {
      // A frame named `self` carries its object's series, not a context.
      if (symbol::resolve(f->symbol) == context::self_symbol)
        collector::mark_block(f->word_context);
      else
        collector::mark_context(f->word_context);
    }
    if (f->function_context) {
      collector::mark_context(f->function_context);
      if (f->saved_values && !context::on_stack(context::context_cell(f->function_context)))
        collector::mark_block(f->saved_values);
    }
  }
}

}  // namespace qel::call_stack
