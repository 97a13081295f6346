// Contexts and binding: how words get their values.
//
// A context maps words to values. It is a block series of two cells,
// referred to by its node (the context node):
//   cell 0, the context cell: type context! (14); kind in header bits 11-12
//     (0 global, 1 function, 2 object); flag cell_flag::on_stack when its
//     values live on the argument stack; flag cell_flag::self_ctx when it
//     answers `self`; flag kSharedTable while its word table may be used by
//     other contexts too (see below).
//       data1 = node of the word table: a hash table of the symbol kind
//               (memory/hashtable.h) over a block of word! cells;
//       data2 = node of the values series (value i belongs to word i), or,
//               for an on-stack context, the argument-stack index of the
//               running call's slot 0 plus one (0 while it does not run);
//       data3 = node of the context's own word block, which holds one word!
//               per word in order of addition (context = this context,
//               symbol = the spelling first added, index = its own
//               position, or the position of the case variant whose value
//               it shares), or of the block it borrows (see below).
//   cell 1, the owner: the value that owns the context (object!, function!
//     ...), written by the owner.
//   cell 2, only once a word past the 32nd was marked: the marks cell.
//
// Assigned marks. An object's field is marked assigned when a value is set
// into it (mark_assigned: set-words, paths, `set`, `put`, the compiled
// forms) until the marks are cleared (`make` clears them after its spec
// ran; `reflect 'changed` lists them). The marks are the context's own and
// touch no word cell: those of words 0-31 are the bits of the `spare` word
// of the context series' buffer header (memory/series.h: 0 in a new buffer,
// moved with it), those of later words bits of a byte series named by the
// marks cell (a binary!, made at the first such mark and grown as needed).
// A copy of a context (create with a source) gets a copy of its marks.
//
// Shared word tables. Contexts made with the same words share one word
// table: an object and the objects made or copied from it, a function and
// its copies in those objects, the contexts made again and again from one
// spec block (a `func` or `context` inside a loop). A shared table is never
// changed: its block is a copy of the words that no context owns (unbound
// word cells, so that it keeps no context alive). A context that gains a
// word first takes its own copy of the table, over its own word block.
// Since words are only ever added, a word's index never changes.
//
// Own word blocks. A context made with a shared table borrows the table's
// block (flag kBorrowedWords: data3 names it) until something needs cells
// of its own: a word added, or a caller of word_cell or words_node (which
// make the own block at once). The words are read without it (word_block,
// bound_word), and clearing the marks of a context that still shares its
// table gives its own block back. So the objects of one prototype, assigned
// to or not, and the copies of its methods keep no word cells.
// A word cell is bound by storing the context node and the word's index, so
// reading or writing a bound word is an indexed access. Symbols are compared
// through their canonical id, so binding is case-insensitive and keeps each
// word's own spelling; the global context gives case variants one value
// slot. A word added to a running function's context has no cell in the
// frame: reading or setting it raises `not-defined` / `not-in-context`
// rather than touch another frame's cells, and an unbound word (context 0)
// raises `not-defined` when read or set.
#pragma once

#include <cstdint>

#include "core/stack.h"
#include "memory/hashtable.h"
#include "memory/series.h"
#include "core/cell.h"
#include "values/symbol.h"

namespace qel::context {

enum class Kind : uint32_t { global = 0, function = 1, object = 2 };
enum class Case : uint8_t { insensitive, sensitive };
enum class OnStack : uint8_t { no, yes };
enum class SelfRef : uint8_t { no, yes };

inline constexpr uint32_t kKindShift = 11;
inline constexpr uint32_t kKindMask = 0x3u << kKindShift;
// Context-cell flags: the word table may be shared with other contexts;
// data3 names the shared table's block, not a block of the context's own.
inline constexpr uint32_t kSharedTable = 0x00040000;
inline constexpr uint32_t kBorrowedWords = 0x00080000;

// The global context (lives for the whole run) and the node of its values
// series (set with it and never replaced: the series grows in place), so
// that a global word's value is one indexed read through the node table.
extern Node global;
extern Node global_values;
// The global values' cells and their number, kept beside the node for the
// interpreter's word reads: refreshed whenever the series grows or moves
// (memory::watched) and after every collection.
extern Cell* global_cells;
extern uint32_t global_count;
void refresh_global_values();

// Start-up: creates the global context with room for 256 words. Needs the
// root block and the symbol table.
void init();
// Room for `words` global words without growing (start-up, before the boot
// values: the library's take about 2,250; the steps before need few, and a
// start that maps the snapshot of the booted heap drops what they made).
void reserve_global(uint32_t words);

// --- the context series

inline Cell* context_cell(Node ctx) { return memory::series(ctx)->cells(); }
inline Cell* owner(Node ctx) { return memory::series(ctx)->cells() + 1; }
inline Kind kind(const Cell* ctx_cell) {
  return static_cast<Kind>((ctx_cell->header & kKindMask) >> kKindShift);
}
inline bool on_stack(const Cell* ctx_cell) { return ctx_cell->has_flag(cell_flag::on_stack); }
inline Node word_table(Node ctx) { return context_cell(ctx)->data1; }
// The value cell of a bound word, or null when its context keeps no values
// right now (a function that is not running), the word is unresolved, or
// its index lies outside the values (the errors are get's then). With
// `kDirectOnly`, also null for an object's field: the cell a set-word may
// write directly is a running function's argument or a global or function
// context's value (object fields go through set for their assigned mark and
// change notices).
template <bool kDirectOnly>
[[gnu::always_inline]] inline Cell* value_cell(const Cell* w) {
  Node ctx = w->context();
  int32_t i = w->word_index();
  if (ctx == global) [[likely]] {
    if (static_cast<uint32_t>(i) >= global_count) [[unlikely]]
      return nullptr;
    return global_cells + i;
  }
  if (!ctx || i < 0) [[unlikely]]
    return nullptr;
  // (Each step spelled out, not through the small readers above: this runs
  // in the evaluator's hottest loops, where they may stay out of line.)
  Cell* cc = memory::series(ctx)->cells();
  if (cc->has_flag(cell_flag::on_stack)) {
    if (!cc->data2) return nullptr;
    Cell* v = stack::bottom + (cc->data2 - 1) + i;
    return v < stack::top ? v : nullptr;
  }
  if constexpr (kDirectOnly)
    if (static_cast<Kind>((cc->header & kKindMask) >> kKindShift) == Kind::object) return nullptr;
  SeriesBuffer* vs = memory::series(cc->data2);
  if (static_cast<uint32_t>(i) >= ((vs->tail - vs->offset) >> 4)) return nullptr;
  return vs->cells() + i;
}
// The block the context's words are read from: their spellings, indexes
// and marks, not their context (a borrowed block's cells are unbound).
inline Node word_block(Node ctx) { return context_cell(ctx)->data3; }
// The context's own word block, made now when it borrows its table's.
Node own_words(Node ctx);
inline Node words_node(Node ctx) {
  const Cell* cc = context_cell(ctx);
  return cc->has_flag(kBorrowedWords) ? own_words(ctx) : cc->data3;
}
// Number of words.
inline uint32_t word_count(Node ctx) { return memory::series(word_block(ctx))->length(); }
// The word cell at an index of the context's own word block (made now when
// the context borrows its table's).
Cell* word_cell(Node ctx, int32_t index);
// The word at an index, as a word! cell bound to the context (spelling,
// index and header flags of its word cell; no assigned mark).
Cell bound_word(Node ctx, int32_t index);

// --- assigned marks (cell 2 of the context series, see the top)

// The words whose marks are the bits of the context buffer's `spare` word.
inline constexpr uint32_t kInlineMarks = 32;
// The marks cell (a binary! of one bit a word), or null while the context
// has none.
inline Cell* marks_cell(Node ctx) {
  SeriesBuffer* s = memory::series(ctx);
  return s->tail - s->offset > 2 * sizeof(Cell) ? s->cells() + 2 : nullptr;
}
void mark_assigned_slow(Node ctx, int32_t index);
// Marks the word at a value index assigned (an object field set since the
// marks were last cleared). Every mark is set here.
inline void mark_assigned(Node ctx, int32_t index) {
  if (static_cast<uint32_t>(index) < kInlineMarks) [[likely]] {
    memory::series(ctx)->spare |= 1u << index;
    return;
  }
  mark_assigned_slow(ctx, index);
}
// Whether the word at a value index carries the assigned mark.
bool assigned(Node ctx, int32_t index);
// Clears the assigned marks of every word (a context that shares its table
// and has an own word block gives the block back).
void clear_assigned(Node ctx);
// The first value cell (on the argument stack or in the values series), or
// null when the context has no values (a function that is not running).
inline Cell* values(Node ctx) {
  const Cell* cc = context_cell(ctx);
  if (on_stack(cc)) return cc->data2 ? stack::bottom + (cc->data2 - 1) : nullptr;
  return cc->data2 ? memory::series(cc->data2)->cells() : nullptr;
}

// --- making contexts

// A new context with room for `slots` words (0 counts as 1). With a source
// context, it has the source's words: it shares the source's word table,
// borrows the table's block and takes a copy of the source's assigned
// marks. Unless on-stack, the values are `slots` unset! cells... for the
// words present (a context with a source gets as many unset! values).
Node create(uint32_t slots, OnStack on_stack, SelfRef self, Node source, Kind kind);
// A context from a spec block: every word!, lit-word!, get-word! and
// refinement! of the block from its head, in order, added case-insensitively.
// A context made from the same block a moment before, which still has
// exactly those words, lends it its word table unless `share` says no (a
// native's context: its table's block is read as its words).
enum class Share : uint8_t { no, yes };
Node make(const Cell* spec, OnStack on_stack, SelfRef self, Kind kind, Share share = Share::yes);
// A context whose words are the set-word!s of the block from its head
// (added case-insensitively, as collect_set_words adds them), with as many
// unset! values; a context made from the same block before lends it its
// table as make does.
Node make_from_set_words(const Cell* block, SelfRef self, Kind kind);
// A new context with the words of the context `source` when it holds
// exactly the words make would take from the spec (sharing its table), else
// make's context. For the copies of a function (its spec, its context).
Node make_like(const Cell* spec, Node source, OnStack on_stack, SelfRef self, Kind kind);
// A new context of `kind` with the same words (and flags) as the context of
// an object-like value (data1 = its context node); every word cell of the
// copy and the value's own context reference point at the new context.
// Values are not copied.
Node clone(Cell* value, Kind kind);

// --- words in a context

// Index of the symbol among the words, or -1.
int32_t find_word(Node ctx, SymbolId sym, Case c);
// Index of an existing word, or -1 after adding it (its index in *added).
int32_t find_or_add_index(Node ctx, SymbolId sym, Case c, int32_t* added);
// Finds or adds the word's symbol (case-insensitive); a new word in a
// context with a values series gets an unset! value. Returns its index.
int32_t add_word(Node ctx, const Cell* word);
// A new word gets a copy of the value; an existing word is left alone.
void add_word_value(Node ctx, const Cell* word, const Cell* value);
// Finds or adds the word, then stores a copy of the value in its slot.
void put_word_value(Node ctx, const Cell* word, const Cell* value);
// Adds every set-word! of the block (from its head); true when the number of
// words grew.
bool collect_set_words(Node ctx, const Cell* block);

// --- the global context

// A word for the symbol bound in the global context (added with an unset!
// value when missing). A new word whose symbol has an alias shares the value
// slot of its case variant. With Case::insensitive and keep-spelling, a word
// found under another spelling is returned with the requested symbol.
enum class KeepSpelling : uint8_t { no, yes };
Cell add_global_word(SymbolId sym, Case c, KeepSpelling keep);
// add_global_word(sym, Case::sensitive, KeepSpelling::yes).
Cell add_global_symbol(SymbolId sym);
// The context's word for the symbol (exact), else the global word for it
// (added when missing).
Cell resolve_word(Node ctx, SymbolId sym);
// The value of the symbol (case-insensitive) in the context, or in the
// global context when the context keeps its values on the stack. The symbol
// must be present.
Cell* lookup_value(SymbolId sym, Node ctx);

// --- get and set

// The value cell of a word in a context (script `not-in-context` when the
// context has no values; `no-value` for an unresolved word other than
// `self`, which answers the owner).
Cell* get_in(const Cell* word, Node ctx);
inline Cell* get(const Cell* word) { return get_in(word, word->context()); }
// Stores a copy of the value (adding the word when it is missing); object
// contexts mark the word assigned and, with `notify`, tell the owner. Script
// `not-defined` when the context has no values. Returns the value cell.
Cell* set_in(Cell* word, const Cell* value, Node ctx, bool notify);
inline Cell* set(Cell* word, const Cell* value) {
  return set_in(word, value, word->context(), true);
}

// True for the types whose values are objects over a context of kind object
// (object!, error!, port!): data1 is the context node.
inline bool object_like(TypeId t) {
  return t == TypeId::object || t == TypeId::error || t == TypeId::port;
}

// Called by set_in on an object context whose owner has event information
// (owner, word, old value, new value): object!'s, set by start-up.
using FireOnSet = void (*)(const Cell* owner, const Cell* word, const Cell* old_value,
                           const Cell* new_value);
extern FireOnSet fire_on_set;
// True when the owner of an object context wants change notices (object!'s,
// set by start-up; null means never). An owner whose data3 is 0 has no
// event information and wants none: notice_wanted answers that at once,
// without the call.
using WantsNotice = bool (*)(const Cell* owner);
extern WantsNotice wants_notice;
inline bool notice_wanted(const Cell* owner) {
  return owner->data3 != 0 && fire_on_set && wants_notice && wants_notice(owner);
}

// --- binding

// Binds the word when the context holds its symbol (case-insensitive);
// returns the index or -1 (the word keeps its binding then).
int32_t bind_word(Node ctx, Cell* word);
// Binds every word of the block to the context, nested blocks, parens, paths
// and hashes included (each series walked once, block::walk_lists). Each
// symbol is looked up once per walk (a memo), which keeps start-up's binding
// of the library cheap. With `self`, a word! spelled `self` is bound with
// index -1 (reading it answers the owner).
Cell* bind(Cell* block, Node ctx, SelfRef self);

// Binds the words of a method's body (an object's function copy) as
// bind(block, obj_ctx, SelfRef::yes) and then bind(block, fn_ctx,
// SelfRef::no) would, in one walk: the function's arguments and locals keep
// the upper hand over fields of the same name.
Cell* bind_method(Cell* block, Node fn_ctx, Node obj_ctx);
// A deep copy of a method body (the block from its head; nested blocks,
// parens and paths copied, as a deep copy of a function body copies them)
// with its words bound as bind_method binds them, in one walk: a method
// copied into a new object. Raises internal `no-cycle` for a body that holds
// itself. Answers the copy, a block!.
Cell copy_method_body(const Cell* body, Node fn_ctx, Node obj_ctx);
// Forgets what bind_method remembered (start-up: a new heap).
void forget_method_binds();

// context! is internal: every action is unsupported.
void register_();

// The symbol of `self` (cached at init).
extern SymbolId self_symbol;

}  // namespace qel::context
