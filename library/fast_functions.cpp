// The library's hot functions in C++: `first` to `fifth`, `last`, `last?`,
// `empty?`, `pad`, `rejoin`, `attempt`, `mod`, `modulo` (with the operator
// `//` made from it), `split`, `replace` (of text in a string), the
// reflectors (`spec-of`, `body-of`, `words-of`, `class-of`, `values-of`),
// `charset` and the `to-*` shortcuts,
// each a routine! that does what its Qel definition does without evaluating
// that definition.
//
// The Qel sources still define every one of them as a function!; once they
// ran, `install_fast_functions` keeps each such function under a hidden word
// (`_twin-first` ...: the twin) and binds the function's word to a routine
// with the same spec and (shown by `mold` and `source`) the same body;
// another global word holding the function (`single?`) gets the routine too.
// `help` and `spec-of` read the spec, so they answer as before.
//
// The guard. The twin's body calls global words (`pick`, `reduce`,
// `append` ...). A script may set one of them to something else, and the
// function must then behave as its twin would with the new value: each
// routine compares the current global value of every word its twin reads
// with the value saved when it was installed, and runs the twin's body in
// its own frame (the frame's slots are laid out by the same spec) as soon as
// one differs. The saved values live in the root block as well, so that a
// node they name is never reused while they are compared.
//
// Errors. The C++ code calls the natives and actions the twin calls, each in
// a frame named by the word the twin calls it by (the frames a call of the
// twin would push), so that an error raised inside has the same id,
// arguments, `where` and call stack; the routine evaluates no library block,
// so the user's expression stays the error's `near`, as the library mark
// keeps it for the twin. Errors the twin raises in its own body, and every
// case the C++ code does not take, go to the twin.
#include "library/fast_functions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors.h"
#include "core/verify.h"
#include "core/stack.h"
#include "core/unwind.h"
#include "evaluator/unwind.h"
#include "datatypes/block.h"
#include "datatypes/series.h"
#include "datatypes/function.h"
#include "datatypes/integer.h"
#include "datatypes/native.h"
#include "datatypes/string.h"
#include "runtime/signals.h"
#include "datatypes/typeset.h"
#include "datatypes/word.h"
#include "evaluator/interpreter.h"
#include "evaluator/trace.h"
#include "memory/collector.h"
#include "memory/root.h"
#include "values/actions.h"
#include "values/logic_cells.h"
#include "values/context.h"
#include "values/string_cells.h"
#include "values/word_cells.h"
#include "runtime/fatal.h"

namespace qel::library {

namespace {

Cell* arg(int i) { return stack::arguments + i; }

// One function made fast: its word, its routine and the words its twin
// reads (space-separated), in the order the `dep` indexes below name them;
// `twin_only`: the global words the twin reads only for the values the
// routine always hands to it (which its guard need not compare).
struct FastDef {
  const char* name;
  routine::Entry fn;
  const char* deps;
  const char* twin_only = "";
};

// What install_fast_functions keeps for each of them.
struct Fast {
  Cell twin;             // the Qel function (also in the root block)
  Cell word;             // the function's word (names the twin's frame)
  int32_t entry;         // the routine's index in the routine table
  uint32_t first_dep;    // its range in dep_index / dep_saved / dep_word
  uint32_t dep_count;
};

std::vector<Fast> fast;
// Each value install_fast_functions put in a global word, with the value
// it replaced (a routine and its twin; the operator // made from each).
std::vector<std::pair<Cell, Cell>> replaced;
std::vector<uint32_t> dep_index;  // index of the word in the global context
std::vector<Cell> dep_saved;      // its value when the routine was installed
std::vector<Cell> dep_word;       // the word, which names a frame
// The guard's copy of the two: each value's 16 bytes, compared at once,
// beside its word's index.
struct alignas(16) Watched {
  uint64_t lo, hi;
  uint32_t index;
};
std::vector<Watched> watched;

// True while every word the twin of fast function `f` reads holds the
// value it held at installation, and no trace is installed (the trace part
// of interpreter::fast_paths: a trace sees the twin's events). QEL_COMPILE
// leaves the routines on: fast-functions.qel compares each with its twin.
inline bool intact(int f) {
  if (interpreter::trace_q) return false;
  const Fast& x = fast[static_cast<size_t>(f)];
  const Cell* cells = context::global_cells;
  // (The differences gathered without a branch a word: all of them agree
  // on nearly every call.)
  const Watched* w = watched.data() + x.first_dep;
  const Watched* const e = w + x.dep_count;
#if defined(__SSE2__)
  __m128i differ = _mm_setzero_si128();
  for (; w < e; w++)
    differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + w->index)),
                                                 _mm_load_si128(reinterpret_cast<const __m128i*>(w))));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
#else
  uint64_t differ = 0;
  for (; w < e; w++) {
    uint64_t now[2];
    std::memcpy(now, cells + w->index, sizeof now);
    differ |= (now[0] ^ w->lo) | (now[1] ^ w->hi);
  }
  return differ == 0;
#endif
}

// Runs the twin of `f` over the routine's frame (its arguments, refinements
// and locals are where the twin's body reads them); the result is slot 0.
void run_twin(int f) {
  Fast& x = fast[static_cast<size_t>(f)];
  Cell twin = x.twin;
  interpreter::passing::eval_function(&twin, &x.word, interpreter::CallbackKind::none);
}

// Makes the guard's copy from dep_index and dep_saved (after installing,
// and after a snapshot put them back).
void fill_watched() {
  watched.clear();
  for (size_t d = 0; d < dep_index.size(); d++) {
    uint64_t halves[2];
    std::memcpy(halves, &dep_saved[d], sizeof halves);
    watched.push_back(Watched{halves[0], halves[1], dep_index[d]});
  }
}

// The saved value of dependency `d` of `f` and its word.
inline Cell* dep_value(int f, int d) {
  return &dep_saved[fast[static_cast<size_t>(f)].first_dep + static_cast<uint32_t>(d)];
}
inline const Cell* dep_name(int f, int d) {
  return &dep_word[fast[static_cast<size_t>(f)].first_dep + static_cast<uint32_t>(d)];
}

// Calls dependency `d` of `f`, a native or action, in the frame a call of
// its word pushes, on the argument values (then the refinements' arguments)
// with the refinements `refs` (the natives' convention: each one's slot, or
// -1 when off; null: all off). Answers the result, or null when the call
// left an exit pending (the frames stay for the exit to take down).
const Cell* call_builtin(int f, int d, std::initializer_list<const Cell*> args,
                         const int32_t* refs = nullptr) {
  static const std::array<int32_t, 64> kNone = [] {
    std::array<int32_t, 64> a{};
    a.fill(-1);
    return a;
  }();
  Cell* top = stack::top;
  const Cell fn = *dep_value(f, d);
  VERIFY(fn.is(TypeId::native) || fn.is(TypeId::action));
  stack::mark_interp_native(dep_name(f, d));
  for (const Cell* a : args) stack::push(a);
  if (fn.is(TypeId::native))
    native::entry(static_cast<int32_t>(fn.data1))(refs ? refs : kNone.data());
  else
    actions::entries[fn.data1 - 1](refs ? refs : kNone.data());
  if (exits::pending) return nullptr;
  *top = *stack::arguments;
  stack::unwind();
  stack::top = top + 1;
  return top;
}

// Runs `body` in a native frame named by dependency `d` of `f`: the frame a
// call of that native would push, for the errors raised inside. (The frame
// moves `stack::arguments`: the body reads the routine's arguments through
// pointers taken before.)
template <typename Body>
inline void in_frame(int f, int d, Body body) {
  Cell* top = stack::top;
  stack::mark_interp_native(dep_name(f, d));
  body();
  stack::unwind();
  stack::top = top;
}

// The same without the frame where `v` is a block! or string!: `pick` and
// `length?` raise no error on them, so no error can read the frame.
template <typename Body>
inline void in_frame_unless_plain(int f, int d, const Cell* v, Body body) {
  if (v->is(TypeId::block) || v->is(TypeId::string)) {
    Cell* top = stack::top;
    body();
    stack::top = top;
    return;
  }
  in_frame(f, d, body);
}

// Runs `body`, which evaluates a script's code, with the routine's frame
// taking `return` and `exit` as the twin's frame would: a `return` in a
// block given to `rejoin` or `attempt` ends that call with its value, not
// the function around it.
template <typename Body>
void as_function_body(Body body) {
  stack::Frame* const me = stack::frame_top - 1;
  Cell* const base = stack::arguments;
  stack::Frame* const frames_above = stack::frame_top;
  struct Flag {
    stack::Frame* f;
    ~Flag() { f->function_body = false; }
  } flag{me};
  me->function_body = true;
  bool returned = false;
  try {
    body();
  } catch (const NonLocalExit& e) {
    if (!exits::ends_body(e.level, me)) throw;
    returned = true;
  }
  if (!exits::finish_body(me, frames_above, base, returned)) return;
}

// --- first, second, last: `pick s 1`, `pick s 2`, `pick s length? s`

enum : int {
  kFirst, kSecond, kThird, kFourth, kFifth, kLast, kLastQ, kEmpty, kPad, kRejoin, kAttempt,
  kModulo, kMod, kSplit, kSpecOf, kBodyOf, kWordsOf, kClassOf, kValuesOf, kCharset, kReplace, kToFirst
};

template <int F, int32_t K>
void pick_n() {
  if (!intact(F)) return run_twin(F);
  Cell index;
  set_integer(&index, K);
  Cell* s = arg(0);
  in_frame_unless_plain(F, 0, s, [&] { *s = *actions::call_pick(s, K, &index); });
}

void last_() {
  if (!intact(kLast)) return run_twin(kLast);
  Cell* s = arg(0);
  if (s->is(TypeId::block) && s->head() >= 0) {
    // What `length?` and `pick` of a block! give: the last cell when the
    // head is before it, else none.
    const int32_t len = series::get_length(s);
    *s = s->head() < len ? block::first_cell(s)[len - 1] : none_value;
    return;
  }
  int32_t n = 0;
  in_frame_unless_plain(kLast, 1, s, [&] { n = actions::call_length_q(s); });
  Cell index;
  set_integer(&index, n);
  in_frame_unless_plain(kLast, 0, s, [&] { *s = *actions::call_pick(s, n, &index); });
}

// --- last?: `1 = length? series`

void last_q() {
  if (!intact(kLastQ)) return run_twin(kLastQ);
  Cell* series = arg(0);
  int32_t n = 0;
  in_frame_unless_plain(kLastQ, 0, series, [&] { n = actions::call_length_q(series); });
  set_logic(series, n == 1);
}

// --- empty?: `either none? data [true][0 = length? data]`

void empty_q() {
  if (!intact(kEmpty)) return run_twin(kEmpty);
  if (arg(0)->is(TypeId::none)) return set_logic(arg(0), true);
  Cell* data = arg(0);
  int32_t n = 0;
  in_frame_unless_plain(kEmpty, 0, data, [&] { n = actions::call_length_q(data); });
  set_logic(data, n == 0);
}

// --- to-*: `to <type> :value` (the type word is dependency 1: a script may
// set it to something else too)

template <int F>
void to_type() {
  if (!intact(F)) return run_twin(F);
  Cell* value = arg(0);
  Cell type = *dep_value(F, 1);
  const Cell* result = call_builtin(F, 0, {&type, value});
  *value = *result;
}

// --- spec-of, body-of, words-of, class-of, values-of: `reflect :value
// '<field>` (the field's word is the one the twin's body holds)

template <int F>
void reflect_of() {
  if (!intact(F)) return run_twin(F);
  Cell* value = arg(0);
  const Cell* body = function::extra(&fast[static_cast<size_t>(F)].twin, function::kBody);
  Cell field = *block::rs_abs_at(body, 2);
  field.set_type(TypeId::word);
  *value = *call_builtin(F, 0, {value, &field});
}

// --- charset: `make bitset! spec` (the type word is dependency 1)

void charset_() {
  if (!intact(kCharset)) return run_twin(kCharset);
  Cell* spec = arg(0);
  Cell type = *dep_value(kCharset, 1);
  *spec = *call_builtin(kCharset, 0, {&type, spec});
}

// --- modulo (and the operator // made from it): for two integers,
// `b: absolute b  r: remainder a b  either r < 0 [r + b][r]`; every other
// case (other types, a zero or smallest divisor and its errors) is the
// twin's

void modulo_() {
  const Cell* a = arg(0);
  const Cell* b = arg(1);
  if (!a->is(TypeId::integer) || !b->is(TypeId::integer) || !intact(kModulo)) return run_twin(kModulo);
  const int32_t d = b->integer();
  if (d == 0 || d == INT32_MIN) return run_twin(kModulo);
  const int32_t m = d < 0 ? -d : d;
  const int32_t r = a->integer() % m;
  set_integer(arg(0), r < 0 ? r + m : r);
}

// --- mod: for two integers, `r: remainder a b  either r < 0 [r + b][r]`;
// the rest (other types, a zero divisor, a result that
// overflows and their errors) is the twin's

void mod_() {
  const Cell* a = arg(0);
  const Cell* b = arg(1);
  if (!a->is(TypeId::integer) || !b->is(TypeId::integer) || !intact(kMod)) return run_twin(kMod);
  const int32_t x = a->integer();
  const int32_t d = b->integer();
  if (d == 0 || (d == -1 && x == INT32_MIN)) return run_twin(kMod);
  int32_t r = x % d;
  if (r < 0 && __builtin_add_overflow(r, d, &r)) return run_twin(kMod);
  set_integer(arg(0), r);
}

// --- split: the pieces of a string between the delimiters, as the Qel
// loop cuts them (`find` from the position, `copy/part` of the piece, `skip`
// past the delimiter, until the tail). No code of the script runs inside,
// and on these arguments none of the calls can fail.

// The byte `find series dlm` looks for alone when the series holds 1-byte
// units and the delimiter is one character (a char! or a text of one) that
// only itself folds to, else -1. A series holds the same unit throughout a
// split: no code runs between its searches.
int32_t single_byte(const Cell* series, const Cell* dlm) {
  if (string::buffer(series)->unit() != 1) return -1;
  uint32_t c;
  if (dlm->is(TypeId::char_)) {
    c = dlm->data3;
  } else if (dlm->is(TypeId::string)) {
    SeriesBuffer* b = string::buffer(dlm);
    if (string::buffer_length(b) - dlm->head() != 1) return -1;
    c = string::get_char(string::char_at(b, dlm->head()), b->unit());
  } else {
    return -1;
  }
  if (c > 0xFF) return -1;
  // The bytes only themselves fold to (the fold table is fixed: made once).
  static const std::array<bool, 256> alone = [] {
    std::array<bool, 256> a{};
    for (uint32_t x = 0; x < 256; x++) {
      const uint32_t folded = string::fold(x);
      bool only = string::fold_table_1[x] == folded;
      for (uint32_t b = 0; b < 256 && only; b++)
        if (b != x && string::fold_table_1[b] == folded) only = false;
      a[x] = only;
    }
    return a;
  }();
  return alone[c] ? static_cast<int32_t>(c) : -1;
}

// Calls hit(i) for each offset i in [0, n) where p holds `byte`, in order:
// sixteen bytes compared at a time where the machine has the instructions.
template <typename Hit>
inline void each_byte(const uint8_t* p, size_t n, uint8_t byte, Hit hit) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(static_cast<char>(byte));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    for (uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))); m; m &= m - 1)
      hit(i + static_cast<size_t>(__builtin_ctz(m)));
  }
  if (i < n && n >= 16) {
    // The rest in one more compare, of the sixteen bytes that end the text
    // (the ones before i left out).
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const uint32_t all = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
    for (uint32_t m = all >> (16 - (n - i)); m; m &= m - 1) hit(i + static_cast<size_t>(__builtin_ctz(m)));
    return;
  }
#endif
  for (; i < n; i++)
    if (p[i] == byte) hit(i);
}

// Copies n bytes (few, as a piece of a short text is): a short piece takes
// two overlapping moves, not a call.
inline void copy_piece(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}

// The pieces of a 1-byte text between the occurrences of byte `byte`: each
// occurrence ends a piece, and the text after the last one (empty when the
// text ends with the byte) is the last piece, as the Qel loop cuts them.
// Each piece is what `copy/part` makes of the text there (its characters,
// the text buffer's flags). One walk finds the occurrences (the first few
// kept, so that a short text is read once), the block is made with room for
// every piece, then the pieces are cut. Allocation never collects nor moves
// another series, and neither the text nor the block grows here: the
// buffers' addresses are read once.
void split_bytes(Cell* args, uint8_t byte) {
  const Cell series = args[0];
  const int32_t from = series.head();
  SeriesBuffer* const b = string::buffer(&series);
  const int32_t len = string::buffer_length(b);
  const size_t n = static_cast<size_t>(len - from);
  const uint8_t* const text = string::char_at(b, from);
  constexpr int32_t kKept = 32;
  int32_t ends[kKept];
  int32_t found = 0;
  each_byte(text, n, byte, [&](size_t i) {
    if (found < kKept) ends[found] = static_cast<int32_t>(i);
    found++;
  });
  Cell* out = arg(4);
  block::make_at(out, found + 1);
  const uint32_t header = static_cast<uint32_t>(series.type()) | (series.header & cell_flag::new_line);
  constexpr uint32_t kNotCopied = series_flag::owned | series_flag::heap | series_flag::big | series_flag::mark |
                                  series_flag::live | series_flag::framed;
  const uint32_t copied = b->flags & ~kNotCopied;
  SeriesBuffer* const ob = memory::series(out->node());
  Cell* slot = ob->cell_tail();
  int32_t at = 0;
  auto piece = [&](int32_t end) {
    const int32_t count = end - at;
    const Node node = memory::alloc_series(count > 0 ? static_cast<uint64_t>(count) : 16u, 1);
    SeriesBuffer* nb = memory::series(node);
    nb->flags = copied | (nb->flags & (series_flag::live | series_flag::framed | series_flag::big));
    copy_piece(nb->data() + nb->offset, text + at, static_cast<size_t>(count));
    nb->tail = nb->offset + static_cast<uint32_t>(count);
    *slot++ = Cell{header, 0, node, 0};
    at = end + 1;
  };
  if (found <= kKept) {
    for (int32_t k = 0; k < found; k++) piece(ends[k]);
  } else {
    // Ctrl-C at the console halts a long split between two stretches of
    // 64K pieces: the block, not yet given its length, is dropped whole.
    int32_t made = 0;
    each_byte(text, n, byte, [&](size_t i) {
      if ((++made & 0xFFFF) == 0) runtime::halt_point();
      piece(static_cast<int32_t>(i));
    });
  }
  piece(static_cast<int32_t>(n));
  ob->tail += static_cast<uint32_t>(found + 1) * sizeof(Cell);
  *args = *out;
  stack::top = args + 1;
}

void split_() {
  if (!intact(kSplit)) return run_twin(kSplit);
  Cell* args = stack::arguments;
  Cell series = args[0];
  Cell dlm = args[1];
  if (const int32_t byte = single_byte(&series, &dlm);
      byte >= 0 && series.head() >= 0 && series.head() <= string::buffer_length(string::buffer(&series)))
    return split_bytes(args, static_cast<uint8_t>(byte));
  const int32_t num = dlm.is(TypeId::string) ? actions::call_length_q(&dlm) : 1;
  Cell* out = arg(4);
  stack::top = arg(5) + 1;
  *out = *block::push_only(8);
  stack::top = arg(5) + 1;
  Cell* const base = stack::top;
  FindArgs plain;
  const int32_t byte = single_byte(&series, &dlm);
  int32_t pieces = 0;
  for (;;) {
    // Everything live is in the frame here (the series and the delimiter
    // in the arguments, the pieces in `out`; buffers are read again through
    // their nodes below): the collector may run, as it would between the
    // expressions of the Qel loop; Ctrl-C at the console halts it there
    // (every 4K pieces), the new block dropped.
    collector::safe_point();
    if ((++pieces & 0xFFF) == 0) runtime::halt_point();
    Cell* piece = stack::push_slot();
    set_unset(piece);
    if (series::rs_tail_q(&series)) {
      Cell none_part;
      set_integer(&none_part, 0);
      actions::call_copy(&series, piece, &none_part, false, nullptr);
      block::rs_append(out, piece);
      break;
    }
    Cell pos;
    if (byte >= 0) {
      // find of a character no other byte folds to, in a 1-byte text.
      SeriesBuffer* b = string::buffer(&series);
      const int32_t len = string::buffer_length(b);
      const uint8_t* from = string::char_at(b, series.head());
      const void* hit = std::memchr(from, byte, static_cast<size_t>(len - series.head()));
      if (hit) {
        pos = series;
        pos.set_head(series.head() + static_cast<int32_t>(static_cast<const uint8_t*>(hit) - from));
      } else {
        set_none(&pos);
      }
    } else {
      pos = *actions::call_find(&series, &dlm, plain);
    }
    if (pos.is(TypeId::none)) {
      pos = series;
      pos.set_head(series::get_length(&series));
    }
    actions::call_copy(&series, piece, &pos, false, nullptr);
    block::rs_append(out, piece);
    stack::top = base;
    if (series::rs_tail_q(&pos)) break;
    // skip pos num (num is at least 1 here: the delimiter was found).
    series = pos;
    series.set_head(static_cast<int32_t>(std::min<int64_t>(int64_t{pos.head()} + num, series::get_length(&pos))));
  }
  *args = *out;
  stack::top = args + 1;
}

// --- replace: in a string!, a string! or char! pattern (the char formed)
// found by `find` (`find/case`) and changed to a string! or char! value: the
// twin's `find` and `change/part` (one match) or its `find`, `append/part`,
// `append` loop into a new string and the one `change/part` of the series
// (/all), the same natives on the same values in the same order, without
// evaluating its body. Every other case (blocks, binaries, other kinds of
// text, rules, function values, an empty pattern) is the twin's.

enum : int { kRepFind = 0, kRepAppend = 1, kRepChange = 2, kRepMake = 3, kRepForm = 4 };

void replace_() {
  if (!intact(kReplace)) return run_twin(kReplace);
  Cell* const a = stack::arguments;
  // The frame: series pattern value /all /deep /case, then the locals
  // parse? form? quote? deep? rule many? size seek active? out found.
  Cell* const series = a;
  Cell* const pattern = a + 1;
  Cell* const value = a + 2;
  Cell* const size = a + 12;
  Cell* const seek = a + 13;
  Cell* const out = a + 15;
  Cell* const found = a + 16;
  if (!series->is(TypeId::string) || !(pattern->is(TypeId::string) || pattern->is(TypeId::char_)) ||
      !(value->is(TypeId::string) || value->is(TypeId::char_)))
    return run_twin(kReplace);
  const int32_t len = string::buffer_length(string::buffer(series));
  if (series->head() < 0 || series->head() > len) return run_twin(kReplace);
  if (pattern->is(TypeId::string)) {
    const int32_t plen = string::buffer_length(string::buffer(pattern));
    if (pattern->head() < 0 || pattern->head() >= plen) return run_twin(kReplace);
  }
  const bool all = a[3].is(TypeId::logic) && a[3].logic();
  const bool case_ = a[5].is(TypeId::logic) && a[5].logic();
  Cell* const base = stack::top;
  // `form :pattern` of a char!: its text.
  if (pattern->is(TypeId::char_)) {
    const Cell* formed = call_builtin(kReplace, kRepForm, {pattern});
    if (!formed) return;
    *pattern = *formed;
    stack::top = base;
  }
  set_integer(size, string::buffer_length(string::buffer(pattern)) - pattern->head());
  // find's refinements: /case is its third.
  static const int32_t kFindCase[11] = {-1, -1, 2, -1, -1, -1, -1, -1, -1, -1, -1};
  static const int32_t kPart[3] = {2, -1, -1};
  const int32_t* find_refs = case_ ? kFindCase : nullptr;
  auto skip_past = [&](Cell* to, const Cell* at) {
    *to = *at;
    to->set_head(static_cast<int32_t>(
        std::min<int64_t>(int64_t{at->head()} + size->integer(), series::get_length(at))));
  };
  if (!all) {
    const Cell* r_found = call_builtin(kReplace, kRepFind, {series, pattern}, find_refs);
    if (!r_found) return;
    *found = *r_found;
    stack::top = base;
    if (!found->is(TypeId::none))
      if (!call_builtin(kReplace, kRepChange, {found, value, size}, kPart)) return;
    stack::top = base;
    return;
  }
  // /all: `out: make series length? series`, then each match.
  {
    Cell n;
    set_integer(&n, len - series->head());
    const Cell* r_out = call_builtin(kReplace, kRepMake, {series, &n});
    if (!r_out) return;
    *out = *r_out;
    stack::top = base;
  }
  *seek = *series;
  int32_t matches = 0;
  for (;;) {
    // Everything live is in the frame: the collector may run here, as it
    // would between the twin's expressions; Ctrl-C halts a long one.
    collector::safe_point();
    if ((++matches & 0xFFF) == 0) runtime::halt_point();
    const Cell* r_found = call_builtin(kReplace, kRepFind, {seek, pattern}, find_refs);
    if (!r_found) return;
    *found = *r_found;
    stack::top = base;
    if (found->is(TypeId::none)) break;
    if (!call_builtin(kReplace, kRepAppend, {out, seek, found}, kPart)) return;
    stack::top = base;
    if (!call_builtin(kReplace, kRepAppend, {out, value})) return;
    stack::top = base;
    skip_past(seek, found);
  }
  if (seek->head() != series->head()) {
    if (!call_builtin(kReplace, kRepAppend, {out, seek})) return;
    stack::top = base;
    Cell end = *series;
    end.set_head(series::get_length(series));
    if (!call_builtin(kReplace, kRepChange, {series, out, &end}, kPart)) return;
    stack::top = base;
  }
}

// --- pad: `unless string? str [str: form str]`, then the padding inserted
// with `insert/dup` at the head (/left) or the tail

enum : int { kPadForm = 0, kPadLength = 1, kPadInsert = 2, kPadTail = 3 };

// Paddings up to this many characters are written in place; longer ones
// (which may not fit in memory) take the general `insert`.
constexpr int32_t kPadInPlace = 1 << 16;

// Inserts `count` copies of the ASCII character `c` into string `s` at its
// head (clamped to the tail) or at its tail, as `insert/dup` does there.
// False, with nothing done, when the insert would tell the buffer's owner
// or the interpreter of the change.
bool pad_in_place(const Cell* s, bool at_head, uint32_t c, int32_t count) {
  SeriesBuffer* b = string::buffer(s);
  if (b->flags & (series_flag::owned | series_flag::compiled)) return false;
  const int32_t len = string::buffer_length(b);
  const int32_t at = at_head ? std::clamp(s->head(), 0, len) : len;
  b = string::reserve(b, 1, static_cast<uint64_t>(count));
  const uint32_t unit = b->unit();
  const uint32_t sh = string::unit_shift(unit);
  uint8_t* p = string::char_at(b, at);
  std::memmove(p + (static_cast<size_t>(count) << sh), p, static_cast<size_t>(len - at) << sh);
  if (unit == 1) {
    std::memset(p, static_cast<int>(c), static_cast<size_t>(count));
  } else {
    for (int32_t i = 0; i < count; i++) string::put_char(p + (static_cast<size_t>(i) << sh), unit, c);
  }
  b->tail += static_cast<uint32_t>(count) << sh;
  return true;
}

// True for the values a word evaluates otherwise than to themselves: it
// calls a function (each time it is read), and an op! or unset! raises.
bool evaluated_by_word(const Cell* v) {
  switch (v->type()) {
    case TypeId::function: case TypeId::native: case TypeId::action: case TypeId::routine:
    case TypeId::op: case TypeId::unset:
      return true;
    default:
      return false;
  }
}

void pad_() {
  Cell* str = arg(0);
  // (The twin reads `str` as a word, three times or four: a function there
  // is called each time.)
  if (!intact(kPad) || evaluated_by_word(str)) return run_twin(kPad);
  const int32_t n = arg(1)->integer();
  const bool left = arg(2)->is(TypeId::logic) && arg(2)->logic();
  Cell pad_char;
  if (arg(4)->is(TypeId::char_))
    pad_char = *arg(4);
  else
    set_char(&pad_char, ' ');
  const bool ascii = pad_char.data3 < 0x80;
  if (str->is(TypeId::integer) && ascii && n <= kPadInPlace) {
    // The integer's form and its padding written at once into a new string.
    const integer::Text digits = integer::form_signed(str->integer());
    const int32_t size = digits.size;
    const int32_t count = n > size ? n - size : 0;
    string::rs_make_at(str, static_cast<uint32_t>(std::max(size + count, 16)));
    SeriesBuffer* b = string::buffer(str);
    uint8_t* p = string::char_at(b, 0);
    uint8_t* d = p + (left ? count : 0);
    std::memcpy(d, digits.chars, static_cast<size_t>(size));
    std::memset(left ? p : p + size, static_cast<int>(pad_char.data3), static_cast<size_t>(count));
    b->tail += static_cast<uint32_t>(size + count);
    return;
  }
  if (!str->is(TypeId::string)) *str = *call_builtin(kPad, kPadForm, {str});
  // (string!'s length? is the series one, which raises no error)
  const int32_t length = series::get_rest_length(str, series::Whole::no);
  if (n > length) {
    if (ascii && n - length <= kPadInPlace && pad_in_place(str, left, pad_char.data3, n - length)) return;
    Cell count;
    set_integer(&count, n - length);
    Cell target = left ? *str : *call_builtin(kPad, kPadTail, {str});
    static const int32_t kDup[3] = {-1, -1, 2};
    (void)call_builtin(kPad, kPadInsert, {&target, &pad_char, &count}, kDup);
  }
}

// --- rejoin: `if empty? block: reduce block [return block]`, then the first
// value copied (a series) or formed, with the rest appended

enum : int { kRejoinReduce, kRejoinCopy, kRejoinForm, kRejoinAppend, kRejoinSeries };

// The characters of an integer's form.
inline uint32_t integer_chars(int32_t v) {
  static constexpr uint32_t kTens[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  const uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  // (bits * 1233 / 4096 is floor(log10(2 ** bits)): the digits, or one less)
  const uint32_t d = ((32 - static_cast<uint32_t>(__builtin_clz(u | 1))) * 1233) >> 12;
  return d + ((u | 1) >= kTens[d]) + (v < 0);
}

// Copies `n` bytes; the short runs of a join (most of its pieces) without a
// call.
inline void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; i++) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// The characters from which a join of integers is made to their exact size.
constexpr uint64_t kExactJoin = 4096;

// The rest of a reduced block as `append` forms it onto a string! of
// `unit` when every value is a string! of that unit, a char! the unit holds
// unchanged, or an integer!: at most how many characters it adds; -1 for
// every other block (`append` then takes it).
int64_t plain_chars(const Cell* items, int32_t n, uint32_t unit) {
  uint64_t chars = 0;
  bool ints = false;
  for (int32_t i = 0; i < n; i++) {
    const Cell& v = items[i];
    if (v.is(TypeId::string)) {
      if (string::buffer(&v)->unit() != unit || v.head() < 0) return -1;
      chars += static_cast<uint64_t>(string::rest_length(&v));
    } else if (v.is(TypeId::char_)) {
      if (string::unit_for_append(v.data3) > unit) return -1;
      chars++;
    } else if (v.is(TypeId::integer)) {
      chars += 11;
      ints = true;
    } else {
      return -1;
    }
  }
  // A short text gets room for each integer's widest form (the slack is a
  // few bytes, and a text appended to next often finds room there); a long
  // one is made to its exact size.
  if (ints && chars >= kExactJoin) {
    for (int32_t i = 0; i < n; i++)
      if (items[i].is(TypeId::integer)) chars -= 11 - integer_chars(items[i].integer());
  }
  // (A join past what a text may hold fails before anything is copied.)
  if ((chars << string::unit_shift(unit)) > memory::kMaxSeriesBytes) fire(ErrorCode::internal_no_memory);
  return static_cast<int64_t>(chars);
}

// Writes the forms of those values at the tail of `d`, which has room.
void write_plain(SeriesBuffer* d, const Cell* items, int32_t n) {
  const uint32_t unit = d->unit();
  const uint32_t sh = string::unit_shift(unit);
  for (int32_t i = 0; i < n; i++) {
    const Cell& v = items[i];
    uint8_t* at = d->data() + d->tail;
    if (v.is(TypeId::string)) {
      const int32_t len = string::rest_length(&v);
      if (len > 0) {
        copy_bytes(at, string::char_at(string::buffer(&v), v.head()), static_cast<size_t>(len) << sh);
        d->tail += static_cast<uint32_t>(len) << sh;
      }
    } else if (v.is(TypeId::char_)) {
      string::put_char(at, unit, v.data3);
      d->tail += unit;
    } else {
      if (unit == 1) {
        // (The room counted for the integer holds its widest form.)
        d->tail += integer::write_form(v.integer(), at);
      } else {
        const integer::Text digits = integer::form_signed(v.integer());
        for (uint32_t k = 0; k < digits.size; k++) string::put_char(at + (k << sh), unit, static_cast<uint8_t>(digits.chars[k]));
        d->tail += static_cast<uint32_t>(digits.size) << sh;
      }
    }
  }
}

// `append copy first rest` when `first` is a string! and the rest plain
// values: the copy made with room for the rest (what `copy` makes of the
// text: its characters from the head, its buffer's flags), then the rest
// written into it. False, with nothing made, otherwise.
[[gnu::always_inline]] inline bool copy_and_append_plain(const Cell* first, const Cell* items, int32_t n, Cell* out) {
  SeriesBuffer* b = string::buffer(first);
  if ((b->flags & (series_flag::owned | series_flag::compiled)) || first->head() < 0) return false;
  const uint32_t unit = b->unit();
  const int64_t more = plain_chars(items, n, unit);
  if (more < 0) return false;
  const int32_t len = string::rest_length(first);
  const Node node = memory::alloc_series(static_cast<uint64_t>(len + more > 0 ? len + more : 1), unit);
  b = string::buffer(first);
  SeriesBuffer* d = memory::series(node);
  d->flags = (b->flags & ~(series_flag::owned | series_flag::heap | series_flag::big | series_flag::mark |
                           series_flag::live | series_flag::framed)) |
             (d->flags & (series_flag::live | series_flag::framed | series_flag::big));
  const uint32_t bytes = static_cast<uint32_t>(len) << string::unit_shift(unit);
  if (bytes) std::memcpy(d->data() + d->offset, string::char_at(b, first->head()), bytes);
  d->tail = d->offset + bytes;
  write_plain(d, items, n);
  *out = Cell{static_cast<uint32_t>(TypeId::string) | (first->header & cell_flag::new_line), 0, node, 0};
  return true;
}

// The same onto a string the rest is appended to.
bool append_plain(Cell* out, const Cell* items, int32_t n) {
  SeriesBuffer* d = string::buffer(out);
  if (d->flags & (series_flag::owned | series_flag::compiled)) return false;
  const int64_t more = plain_chars(items, n, d->unit());
  if (more < 0) return false;
  d = string::reserve(d, d->unit(), static_cast<uint64_t>(more));
  write_plain(d, items, n);
  return true;
}

// The value cell of a bound word as the evaluator reads it (the global
// context's cell, a running function's slot on the stack, an object's
// field), or null when it keeps none there right now.
const Cell* bound_value(const Cell* w) { return context::value_cell<false>(w); }

// Whether a word's value is one the evaluator gives as it is (a word
// holding a function is called, one holding an operator or nothing fails).
inline bool plain_operand(const Cell* v) {
  switch (v->type()) {
    case TypeId::function: case TypeId::native: case TypeId::action: case TypeId::routine:
    case TypeId::op: case TypeId::unset:
      return false;
    default:
      return true;
  }
}

// The value the evaluator gives for the cell at `c` when that needs no
// evaluation: a literal string!, integer! or char! (they evaluate to
// themselves), or a word bound to a plain value, not followed by a word
// holding an operator (`c + 1` is before `end`). Null for every other cell.
inline const Cell* read_plain(const Cell* c, const Cell* end) {
  const Cell* v;
  switch (c->type()) {
    case TypeId::string: case TypeId::integer: case TypeId::char_:
      v = c;
      break;
    case TypeId::word:
      v = bound_value(c);
      if (!v || !plain_operand(v)) return nullptr;
      break;
    default:
      return nullptr;
  }
  if (c + 1 < end && c[1].is(TypeId::word)) {
    const Cell* next = bound_value(c + 1);
    if (!next || next->is(TypeId::op)) return nullptr;
  }
  return v;
}

// The join of reduced values when the first is a string! (copied) or an
// integer! (formed) and the rest strings, chars and integers: one text made
// to size. False, with nothing made, for any other values.
[[gnu::always_inline]] inline bool join_values(const Cell* items, int32_t n, Cell* out) {
  const Cell* series_types = dep_value(kRejoin, kRejoinSeries);
  if (n <= 0 || !series_types->is(TypeId::typeset)) return false;
  const Cell& first = items[0];
  if (first.is(TypeId::string)) {
    if (!typeset::has(series_types, TypeId::string)) return false;
    return copy_and_append_plain(&first, items + 1, n - 1, out);
  }
  if (!first.is(TypeId::integer) || typeset::has(series_types, TypeId::integer)) return false;
  // (`form` of an integer: its digits in a new text of 1-byte units.)
  const int64_t chars = plain_chars(items, n, 1);
  if (chars < 0) return false;
  const Node node = memory::alloc_series(static_cast<uint64_t>(chars), 1);
  write_plain(memory::series(node), items, n);
  *out = Cell{static_cast<uint32_t>(TypeId::string), 0, node, 0};
  return true;
}

// A short block whose values need no evaluation (read_plain) joined by
// join_values, with no reduced block. False, with nothing made, for every
// other block; `*read` then counts the values read from its head (into
// `values`), which the reducing path takes as they are (nothing has run),
// and `*stopped` is true when the next one needs evaluating.
constexpr int32_t kPlainJoin = 16;
bool join_plain(Cell* block, Cell* values, int32_t* read, bool* stopped) {
  *read = 0;
  *stopped = false;
  if (interpreter::trace_q || block->head() < 0) return false;
  const int32_t n = block::total_cells(block) - block->head();
  if (n <= 0 || n > kPlainJoin) return false;
  const Cell* cells = block::first_cell(block) + block->head();
  const Cell* const end = cells + n;
  for (int32_t i = 0; i < n; i++) {
    const Cell* v = read_plain(cells + i, end);
    if (!v) {
      *stopped = true;
      return false;
    }
    values[i] = *v;
    values[i].clear_flag(cell_flag::new_line);
    *read = i + 1;
  }
  Cell result;
  if (!join_values(values, n, &result)) return false;
  *block = result;
  stack::top = block + 1;
  return true;
}

void rejoin_body(const Cell* read, int32_t read_count, bool stopped);
void rejoin_() {
  if (!intact(kRejoin)) return run_twin(kRejoin);
  Cell values[kPlainJoin];
  int32_t read = 0;
  bool stopped = false;
  if (join_plain(arg(0), values, &read, &stopped)) return;
  as_function_body([&] { rejoin_body(values, read, stopped); });
}

// Values `reduce` leaves on the argument stack before they move to a block
// (`spill`): the stack holds a bounded number whatever the block's size, as
// the native reduce appends each value to its result.
constexpr int32_t kRejoinStackValues = 1024;

// Appends the `n` values at `values` to the block in `spill` (made when it
// holds none yet).
// `room`: the cells the reduced block may still hold (each value takes one
// at least), so that the block is made once at its full size.
void spill_values(Cell* spill, const Cell* values, int32_t n, int32_t room) {
  if (!spill->is(TypeId::block)) block::make_at(spill, std::max(n, room));
  for (int32_t i = 0; i < n; i++) block::rs_append(spill, values + i);
}

// A block of strings, chars and integers alone, joined onto the first
// (a string!): each value evaluates to itself and none is a word, so none
// can be an operator, and `reduce` would copy them as they are (their
// new-line marks aside). The values are read from the block itself, with
// nothing evaluated and no reduced copy made. False, with nothing made,
// for every other block.
constexpr int32_t kLiteralJoin = 8;
[[gnu::noinline]] bool join_literals(Cell* block) {
  if (interpreter::trace_q) return false;
  const int32_t total = block::total_cells(block);
  const int32_t head = std::max(block->head(), 0);
  if (head >= total) return false;
  const Cell* cells = block::first_cell(block) + head;
  Cell first = cells[0];
  if (!first.is(TypeId::string)) return false;
  // (Most blocks given to rejoin hold words: they are told apart here, at
  // the cost of a test per value.)
  for (int32_t i = head + 1; i < total; i++) {
    const TypeId t = cells[i - head].type();
    if (t != TypeId::string && t != TypeId::integer && t != TypeId::char_) return false;
  }
  const Cell* series_types = dep_value(kRejoin, kRejoinSeries);
  if (!series_types->is(TypeId::typeset) || !typeset::has(series_types, TypeId::string)) return false;
  first.clear_flag(cell_flag::new_line);
  Cell result;
  if (!copy_and_append_plain(&first, cells + 1, total - head - 1, &result)) return false;
  *block = result;
  stack::top = block + 1;
  return true;
}

void rejoin_body(const Cell* read, int32_t read_count, bool stopped) {
  Cell* block = arg(0);
  // (A few values are reduced as fast as they are read.)
  if (block::total_cells(block) - block->head() >= kLiteralJoin && block->head() >= 0 &&
      block::first_cell(block)[block->head()].is(TypeId::string) && join_literals(block))
    return;
  // `reduce block`: the values left on the stack, in the frame a call of
  // reduce pushes (what the native does, without its block); past
  // kRejoinStackValues of them they go to `spill`, a block below that frame.
  Cell blk = *block;
  blk.set_head(std::clamp(blk.head(), 0, block::total_cells(&blk)));
  Cell* const spill = stack::push_slot();
  set_none(spill);
  Cell* const values = stack::top;
  stack::mark_interp_native(dep_name(kRejoin, kRejoinReduce));
  stack::push(&blk);
  // (The values join_plain read, then each value that needs no evaluation
  // read as join_plain reads it up to the first that does, the rest
  // evaluated: a block that calls functions pays for one failed read.)
  for (int32_t i = 0; i < read_count; i++) stack::push(read + i);
  auto spill_if_full = [&] {
    if (stack::top - values > kRejoinStackValues) {
      spill_values(spill, values + 1, static_cast<int32_t>(stack::top - values) - 1,
                   block::total_cells(&blk) - blk.head());
      stack::top = values + 1;
    }
  };
  int32_t pc = blk.head() + read_count;
  if (!stopped && !interpreter::trace_q) {
    for (; pc < block::total_cells(&blk); pc++) {
      const Cell* cells = block::first_cell(&blk);
      const Cell* v = read_plain(cells + pc, cells + block::total_cells(&blk));
      if (!v) break;
      stack::push(v)->clear_flag(cell_flag::new_line);
      spill_if_full();
    }
  }
  while (pc < block::total_cells(&blk)) {
    pc = interpreter::passing::eval_next(&blk, pc, block::total_cells(&blk), interpreter::Chain::no);
    if (exits::pending) return;  // (the frames stay for the exit to take down)
    (stack::top - 1)->clear_flag(cell_flag::new_line);
    spill_if_full();
  }
  int32_t n = static_cast<int32_t>(stack::top - values) - 1;
  stack::unwind();
  std::memmove(values, values + 1, static_cast<size_t>(n) * sizeof(Cell));
  stack::top = values + n;
  const bool spilled = spill->is(TypeId::block);
  if (spilled) {
    spill_values(spill, values, n, 0);
    stack::top = values;
    n = block::rs_length_q(spill);
  }
  if (n == 0) {
    block::make_at(block, 0);
    stack::top = block + 1;
    return;
  }
  // (The values stay on the stack or in `spill`, where the collector sees
  // them, until the result is made; their address is read again after a
  // call that may collect.)
  auto items = [&]() -> const Cell* { return spilled ? block::first_cell(spill) + spill->head() : values; };
  const Cell first = items()[0];
  Cell* result = stack::push_slot();
  set_none(result);
  const Cell* series_types = dep_value(kRejoin, kRejoinSeries);
  const bool series = series_types->is(TypeId::typeset) && typeset::has(series_types, first.type());
  if (join_values(items(), n, result)) {
    *block = *result;
    stack::top = block + 1;
    return;
  }
  if (series)
    *result = *call_builtin(kRejoin, kRejoinCopy, {&first});
  else
    *result = *call_builtin(kRejoin, kRejoinForm, {&first});
  if (result->is(TypeId::string) && append_plain(result, items() + 1, n - 1)) {
    result->set_head(0);
    *block = *result;
  } else {
    Cell* rest = stack::push_slot();
    if (spilled) {
      *rest = *spill;
      rest->set_head(spill->head() + 1);
    } else {
      block::make_at(rest, n - 1);
      SeriesBuffer* b = memory::series(rest->node());
      std::memcpy(b->cell_tail(), values + 1, static_cast<size_t>(n - 1) * sizeof(Cell));
      b->tail += static_cast<uint32_t>(n - 1) * sizeof(Cell);
    }
    *block = *call_builtin(kRejoin, kRejoinAppend, {result, rest});
  }
  stack::top = block + 1;
}

// --- attempt: the code's value, or none when it raised an error (with
// /safer, also when any other exit left it)

void attempt_body();
void attempt_() {
  if (!intact(kAttempt)) return run_twin(kAttempt);
  as_function_body(attempt_body);
}

void attempt_body() {
  Cell* args = stack::arguments;
  const bool all = args[1].is(TypeId::logic) && args[1].logic();
  Cell code = args[0];
  const Cell* try_word = dep_name(kAttempt, 0);
  if (all)
    stack::mark_try_all(try_word);
  else
    stack::mark_try(try_word);
  exits::Mark mark;
  stack::Frame* frame = mark.frame_top - 1;
  const Cell* result = nullptr;
  try {
    try {
      result = call_builtin(kAttempt, 1, {&code});
    } catch (const std::bad_alloc&) {
      fire(ErrorCode::internal_no_memory);
    }
  } catch (const NonLocalExit& e) {
    const bool stop = all ? e.level <= level::error : e.level == level::error;
    if (!stop) throw;
    mark.restore();
    exits::pop_frames_to(frame);
    stack::arguments = args;
    set_none(args);
    stack::top = args + 1;
    return;
  }
  if (!result) return;
  Cell value = *result;
  exits::pop_frames_to(frame);
  stack::arguments = args;
  *args = value;
  stack::top = args + 1;
}

}  // namespace

namespace {

const FastDef kFixed[] = {
    {"first", pick_n<kFirst, 1>, "pick"},
    {"second", pick_n<kSecond, 2>, "pick"},
    {"third", pick_n<kThird, 3>, "pick"},
    {"fourth", pick_n<kFourth, 4>, "pick"},
    {"fifth", pick_n<kFifth, 5>, "pick"},
    {"last", last_, "pick length?"},
    {"last?", last_q, "length? ="},
    {"empty?", empty_q, "length? either none? = true"},
    {"pad", pad_, "form length? insert tail unless string? if > either any -"},
    {"rejoin", rejoin_, "reduce copy form append series! if empty? return either series? first next"},
    {"attempt", attempt_, "try do either set get"},
    // (mod and modulo take two integers: their twins' other types start
    // after the integers' `return`.)
    {"modulo", modulo_, "if all integer? absolute remainder return either < +",
     "any pair? tuple? vector? mod - ="},
    {"mod", mod_, "if all integer? remainder return either < +", "any pair? tuple? vector?"},
    {"split", split_, "find copy append skip tail tail? make block! either string? length? forever if any break"},
    {"spec-of", reflect_of<kSpecOf>, "reflect"},
    {"body-of", reflect_of<kBodyOf>, "reflect"},
    {"words-of", reflect_of<kWordsOf>, "reflect"},
    {"class-of", reflect_of<kClassOf>, "reflect"},
    {"values-of", reflect_of<kValuesOf>, "reflect"},
    {"charset", charset_, "make bitset!"},
    {"replace", replace_,
     "find append change make form length? skip tail system all any not while either unless if return "
     "break same? deep any-list? binary? any-string? block? bitset? tag? to string! series? any-function? "
     "vector? reduce parse index? <",
     // (the rule's words: the routine hands every parse case to the twin)
     "| ahead any-list! into"},
};

static_assert(std::size(kFixed) == kToFirst);

// The `to-*` shortcuts, in the order of library/conversions.qel.
constexpr const char* kToTypes[] = {
    "bitset", "binary", "block", "char", "email", "file", "float", "get-path", "get-word",
    "hash", "integer", "issue", "lit-path", "lit-word", "logic", "map", "none", "pair",
    "paren", "path", "percent", "refinement", "set-path", "set-word", "string", "tag",
    "time", "typeset", "tuple", "unset", "url", "word", "image", "date", "money", "ref",
    "point2D", "point3D"};

template <size_t... I>
constexpr std::array<routine::Entry, sizeof...(I)> to_entries(std::index_sequence<I...>) {
  return {to_type<kToFirst + static_cast<int>(I)>...};
}
constexpr auto kToEntries = to_entries(std::make_index_sequence<std::size(kToTypes)>());

// Every fast function: kFixed, then the `to-*` ones (start-up asks once:
// the routine table keeps the names).
std::vector<FastDef> definitions() {
  static std::vector<std::string> texts;
  std::vector<FastDef> defs(std::begin(kFixed), std::end(kFixed));
  texts.reserve(2 * std::size(kToTypes));
  for (size_t i = 0; i < std::size(kToTypes); i++) {
    texts.push_back(std::string("to-") + kToTypes[i]);
    const char* name = texts.back().c_str();
    texts.push_back(std::string("to ") + kToTypes[i] + "!");
    defs.push_back({name, kToEntries[i], texts.back().c_str()});
  }
  return defs;
}


// Tells the evaluator which op! is the `//` made from modulo's routine and
// what modulo's guard compares, so that it computes `//` on two integers in
// place (none when the library's `//` was not replaced).
void publish_modulo_op() {
  const Cell* made = nullptr;
  for (const auto& [m, old] : replaced)
    if (m.is(TypeId::op) && op::wrapped(&m) == TypeId::routine) made = &m;
  if (!made) return interpreter::set_modulo_op(nullptr, nullptr, nullptr, 0);
  const Cell routine = op::unwrap(made);
  const Fast& x = fast[kModulo];
  interpreter::set_modulo_op(&routine, dep_index.data() + x.first_dep,
                             dep_saved.data() + x.first_dep, x.dep_count);
}

// Tells the evaluator what empty?'s guard compares, so that conditions
// compute `empty?` in place while its routine would not run the twin.
// (After a snapshot the interpreter's notes of start-up values take the
// routines again; at start-up they are taken here, once they exist.)
void publish_empty_guard() {
  const Fast& x = fast[kEmpty];
  interpreter::set_empty_guard(dep_index.data() + x.first_dep, dep_saved.data() + x.first_dep,
                               x.dep_count);
}

#ifdef QEL_DEBUG
// The global words a twin's body reads, by their index in the global
// context: its words and get-words bound there, in its blocks and parens at
// any depth, and in its paths the head word and the get-words and parens
// after it (a path's other words select; they read nothing).
void global_reads(const Cell& block, std::vector<Cell>& out, int depth) {
  if (depth > 32) return;
  SeriesBuffer* s = memory::series(block.node());
  const bool path = is_any_path(block.type());
  const uint32_t head = static_cast<uint32_t>(block.head() < 0 ? 0 : block.head());
  for (uint32_t i = head; i < s->length(); i++) {
    const Cell c = s->cells()[i];
    const TypeId t = c.type();
    if (is_any_block(t)) {
      if (!path || t == TypeId::paren) global_reads(c, out, depth + 1);
      continue;
    }
    const bool read = t == TypeId::get_word || (t == TypeId::word && (!path || i == head));
    if (read && c.data1 == context::global) out.push_back(c);
  }
}

// Start-up of debug builds: every global word a twin reads is one its
// routine's guard compares, or one of its `twin_only` words (a word missing
// from the lists could be given another value, and the routine would go on
// doing what the twin did with the old one). A fault of the table ends the
// process, naming the words.
void check_guard_lists(const std::vector<FastDef>& defs) {
  bool short_list = false;
  for (size_t i = 0; i < fast.size(); i++) {
    std::vector<Cell> reads;
    global_reads(*function::extra(&fast[i].twin, function::kBody), reads, 0);
    const std::string twin_only = std::string(" ") + defs[i].twin_only + " ";
    for (const Cell& w : reads) {
      const auto first = dep_index.begin() + fast[i].first_dep;
      if (std::find(first, first + fast[i].dep_count, w.data3) != first + fast[i].dep_count ||
          twin_only.find(" " + std::string(word::spelling(&w)) + " ") != std::string::npos)
        continue;
      std::fprintf(stderr, "fast function %.*s: its twin reads `%.*s`, which its guard list lacks\n",
                   static_cast<int>(word::spelling(&fast[i].word).size()),
                   word::spelling(&fast[i].word).data(), static_cast<int>(word::spelling(&w).size()),
                   word::spelling(&w).data());
      short_list = true;
    }
  }
  VERIFY(!short_list);
}
#endif

}  // namespace

void install_fast_functions() {
  const std::vector<FastDef> defs = definitions();
  fast.resize(defs.size());
  for (size_t i = 0; i < fast.size(); i++) {
    const FastDef& def = defs[i];
    Cell w = word::load(def.name);
    Cell twin = *context::get(&w);
    // (Every one is a function! of the sources: a missing one is a fault
    // of the table.)
    if (!twin.is(TypeId::function)) runtime::quit(runtime::fatal_code::assertion_failed);
    fast[i].twin = twin;
    fast[i].word = w;
    root::append(twin);
    Cell hidden = word::load(std::string("_twin-") + def.name);
    context::set(&hidden, &twin);
  }
  // Every routine first, then the saved values: a twin may read another
  // fast function's word (`rejoin` reads `first`).
  for (size_t i = 0; i < fast.size(); i++) {
    const FastDef& def = defs[i];
    Cell* base = stack::top;
    Cell* spec = stack::push_slot();
    set_series(spec, TypeId::block, fast[i].twin.data2, 0);
    Cell* body = stack::push(function::extra(&fast[i].twin, function::kBody));
    fast[i].entry = routine::add_entry(def.fn, def.name);
    Cell* value = routine::push(spec, body, fast[i].entry, -1);
    context::set(&fast[i].word, value);
    replaced.emplace_back(*value, fast[i].twin);
    root::append(*value);
    // An operator made from the function is made from the routine.
    if (i == kModulo) {
      Cell ow = word::load("//");
      Cell old = *context::get(&ow);
      if (old.is(TypeId::op) && op::unwrap(&old).data1 == fast[i].twin.data1) {
        Cell* made = op::make(nullptr, value, TypeId::op);
        context::set(&ow, made);
        replaced.emplace_back(*made, old);
        root::append(*made);
      }
    }
    stack::top = base;
  }
  // Other global words holding a twin (`single?: :last?`) get its routine.
  std::unordered_map<uint64_t, const Cell*> routine_of;
  for (const auto& [made, old] : replaced)
    if (old.is(TypeId::function)) routine_of[uint64_t{old.data1} << 32 | old.data3] = &made;
  for (uint32_t g = 0; g < context::global_count; g++) {
    Cell* v = context::global_cells + g;
    if (!v->is(TypeId::function)) continue;
    auto it = routine_of.find(uint64_t{v->data1} << 32 | v->data3);
    if (it == routine_of.end()) continue;
    const std::string_view name = word::spelling(word::word_at(context::global, static_cast<int32_t>(g)));
    if (name.substr(0, 6) != "_twin-") *v = *it->second;
  }
  for (size_t i = 0; i < fast.size(); i++) {
    fast[i].first_dep = static_cast<uint32_t>(dep_index.size());
    std::string deps = defs[i].deps;
    size_t at = 0;
    while (at < deps.size()) {
      size_t end = deps.find(' ', at);
      if (end == std::string::npos) end = deps.size();
      Cell w = word::load(std::string_view(deps).substr(at, end - at));
      dep_index.push_back(w.data3);
      dep_saved.push_back(*context::get(&w));
      dep_word.push_back(w);
      root::append(dep_saved.back());
      at = end + 1;
    }
    fast[i].dep_count = static_cast<uint32_t>(dep_index.size()) - fast[i].first_dep;
  }
  fill_watched();
  publish_modulo_op();
  publish_empty_guard();
  interpreter::note_condition_routines();
#ifdef QEL_DEBUG
  check_guard_lists(defs);
#endif
}

void save_fast_functions(snapshot::Out& out) {
  out.values(fast);
  std::vector<Cell> pairs;
  for (const auto& [made, old] : replaced) {
    pairs.push_back(made);
    pairs.push_back(old);
  }
  out.values(pairs);
  out.values(dep_index);
  out.values(dep_saved);
  out.values(dep_word);
}

void load_fast_functions(snapshot::In& in) {
  in.values(fast);
  std::vector<Cell> pairs;
  in.values(pairs);
  replaced.clear();
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) replaced.emplace_back(pairs[i], pairs[i + 1]);
  in.values(dep_index);
  in.values(dep_saved);
  in.values(dep_word);
  fill_watched();
  publish_modulo_op();
  publish_empty_guard();
}

void (*fast_routine_at(uint32_t row))() {
  if (row < std::size(kFixed)) return kFixed[row].fn;
  row -= static_cast<uint32_t>(std::size(kFixed));
  return row < kToEntries.size() ? kToEntries[row] : nullptr;
}

const Cell* twin_of(const Cell* value) {
  if (!value->is(TypeId::routine) && !value->is(TypeId::op)) return nullptr;
  for (const auto& [made, old] : replaced)
    if (made.header == value->header && made.data1 == value->data1 && made.data2 == value->data2 &&
        made.data3 == value->data3)
      return &old;
  return nullptr;
}

}  // namespace qel::library
