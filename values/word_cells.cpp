// Word cells: making words, access by context and index, get and set by
// word, names.
#include "values/word_cells.h"

#include "core/errors.h"
#include "core/stack.h"
#include "memory/root.h"
#include "memory/series.h"
#include "values/context.h"
#include "values/datatype.h"

namespace qel {

namespace {

// Answers the context's values series; when it has none, fires script `not-defined` naming the
// word bound at that index, so callers index the series only when it exists.
inline Cell* ctx_values_or_fail(Node ctx, int32_t index) {
  Cell* v = context::values(ctx);
  if (!v) {
    Cell w = context::bound_word(ctx, index);
    fire(ErrorCode::script_not_defined, &w);
  }
  return v;
}

}  // namespace

namespace word {

// Rejects empty text and a leading ASCII digit, then each byte: any byte at or below space
// (blanks, controls, NUL) or a listed delimiter gives none_id. Bytes above 127 pass, so UTF-8
// letters are allowed; "foo-bar" is word!, "a/b" and "1st" are none_id.
TypeId plain_scan(std::string_view text) {
  if (text.empty()) return TypeId::none_id;
  const unsigned char first = static_cast<unsigned char>(text[0]);
  if (first >= '0' && first <= '9') return TypeId::none_id;
  for (unsigned char ch : text) {
    if (ch <= ' ') return TypeId::none_id;
    switch (ch) {
      case '[': case ']': case '(': case ')': case '{': case '}': case '"': case ';':
      case '/': case ':': case '\'': case '@': case '#': case '$': case '%': case ',':
      case '<': case '>':
        return TypeId::none_id;
      default:
        break;
    }
  }
  return TypeId::word;
}

ScanFn scan_hook = plain_scan;

namespace {
// Off until start-up turns it on; only `load` reads it here.
bool recording = false;
}  // namespace

void set_recording(bool on) { recording = on; }
bool recording_q() { return recording; }

// --- making

Cell load(std::string_view name) {
  SymbolId sym = symbol::make(name);
  // The exact spelling is interned first; the global lookup then matches case-insensitively, so a
  // case variant reuses the existing slot while the returned cell carries its own symbol.
  Cell w = context::add_global_word(sym, context::Case::insensitive, context::KeepSpelling::yes);
  // While start-up records, a copy stays in the root block (case variants
  // carry their own spelling only in such copies).
  if (recording) root::append(w);
  return w;
}

Cell* make_at_symbol(SymbolId sym, Cell* c) {
  // A temporary unbound word (context 0, index -1) for `add_word`, whose answer is the index
  // written into the bound global word.
  Cell w{static_cast<uint32_t>(TypeId::word), 0, sym, static_cast<uint32_t>(-1)};
  int32_t idx = context::add_word(context::global, &w);
  return set_word_cell(c, TypeId::word, context::global, sym, idx);
}

Cell* push_symbol(SymbolId sym) {
  Cell w;
  make_at_symbol(sym, &w);
  return stack::push(&w);
}

// --- access by (context, index)

Cell* push_copy(const Cell* value) { return stack::push(value); }

Cell* word_at(Node ctx, int32_t index) { return context::word_cell(ctx, index); }

Cell* push_local(Node ctx, int32_t index) {
  Cell w = context::bound_word(ctx, index);
  return stack::push(&w);
}

// Reaches the values through the context cell's data2 with no check, unlike `push_local_value`.
Cell* get_in(Node ctx, int32_t index) {
  return memory::series(context::context_cell(ctx)->data2)->cells() + index;
}

Cell* push_local_value(Node ctx, int32_t index) {
  Cell* v = ctx_values_or_fail(ctx, index);
  Cell value = v[index];
  return stack::push(&value);
}

void assign_local(Node ctx, int32_t index) {
  // The top is copied before anything is pushed, since pushing the old value changes which cell is
  // on top.
  Cell value = *stack::get_top();
  Cell* slot = get_in(ctx, index);
  Cell old = *slot;
  stack::push(&old);
  // The slot is fetched again rather than reusing the pointer taken before the push.
  slot = get_in(ctx, index);
  *slot = value;
  // Only object contexts record the assignment.
  if (context::kind(context::context_cell(ctx)) == context::Kind::object)
    context::mark_assigned(ctx, index);
}

void replace_local(Node ctx, int32_t index) {
  *get_in(ctx, index) = *stack::get_top();
  if (context::kind(context::context_cell(ctx)) == context::Kind::object)
    context::mark_assigned(ctx, index);
}

// --- get and set

Cell* get(const Cell* word) {
  Cell value = *context::get(word);
  // Unlike `get_word::get`, an unset! value fires script `no-value`.
  if (value.is(TypeId::unset)) fire(ErrorCode::script_no_value, word);
  return stack::push(&value);
}

Cell* set_from_stack() {
  // Frame slot 0 holds the word and slot 1 the value.
  Cell* w = stack::arguments;
  Cell* value = stack::arguments + 1;
  if (value->is(TypeId::unset)) fire(ErrorCode::script_need_value, w);
  Cell word = *w;
  context::set(&word, value);
  // The value becomes the frame's result.
  return stack::set_last(value);
}

void set(Cell* word) {
  Cell value = *stack::get_top();
  if (value.is(TypeId::unset)) fire(ErrorCode::script_need_value, word);
  context::set(word, &value);
  // The frame is emptied only after the assignment succeeds.
  stack::reset();
}

void set_in_context(Node ctx, int32_t index) {
  Cell* v = ctx_values_or_fail(ctx, index);
  v[index] = *stack::get_top();
  if (context::kind(context::context_cell(ctx)) == context::Kind::object)
    context::mark_assigned(ctx, index);
  stack::reset();
}

// --- names

Cell* symbol_cell(const Cell* word) { return symbol::get(word->symbol()); }

Cell* push_name(const Cell* word) {
  // The string node is made before the slot is pushed; the new string! shares that node rather
  // than copying the name.
  Node n = symbol::string_node(word->symbol());
  Cell* c = stack::push_slot();
  set_series(c, TypeId::string, n);
  return c;
}

std::string_view spelling(const Cell* word) { return symbol::name(word->symbol()); }

// Goes through `scan_hook`, so the answer depends on whether start-up has installed the lexer's
// scanner.
TypeId scan_type(const Cell* word) { return scan_hook(spelling(word)); }

}  // namespace word

namespace get_word {
Cell* push(const Cell* w) {
  Cell* c = stack::push(w);
  // `set_type` keeps the header flags, while `refinement::push_local` uses `reset_header`, which
  // drops them.
  c->set_type(TypeId::get_word);
  return c;
}
Cell* push_local(Node ctx, int32_t index) {
  Cell w = context::bound_word(ctx, index);
  return push(&w);
}
Cell* get(const Cell* w) {
  Cell value = *context::get(w);
  return stack::push(&value);
}
}  // namespace get_word

namespace refinement {
Cell load(std::string_view name) {
  // Unbound (context 0, index -1); appended to the root block on every call, unlike `word::load`,
  // which appends only while recording.
  Cell r{static_cast<uint32_t>(TypeId::refinement), 0, symbol::make(name),
         static_cast<uint32_t>(-1)};
  root::append(r);
  return r;
}
Cell* push(const Cell* w) {
  Cell* c = stack::push(w);
  c->set_type(TypeId::refinement);
  return c;
}
Cell* push_local(Node ctx, int32_t index) {
  Cell* c = word::push_local(ctx, index);
  c->reset_header(TypeId::refinement);
  return c;
}
}  // namespace refinement

}  // namespace qel
