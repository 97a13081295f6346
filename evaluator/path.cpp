// Path evaluation: walks a path's elements from its head word, asking each
// value's datatype for the next element (the eval-path action) and calling a
// function met on the way with the remaining elements as its refinements.
// A set through a path changes the copy of a scalar the walk holds (time!,
// date!, pair!, tuple!, the points, money!, event!); the walk then stores it
// back into the head word, or through the parent's own eval-path set, so an
// object's `on-change*` (or a block's owner) hears of the change once, from
// the container. The scalar modules notify nobody themselves.
#include <vector>

#include "evaluator/interpreter_internal.h"
#include "core/stack.h"
#include "values/actions.h"
#include "values/context.h"
#include "core/errors.h"
#include "datatypes/block.h"
#include "datatypes/logic.h"
#include "datatypes/map.h"
#include "datatypes/object.h"
#include "values/word_cells.h"

namespace qel::interpreter::passing {

namespace {

inline bool is_function_type(TypeId t) {
  return t == TypeId::function || t == TypeId::native || t == TypeId::action ||
         t == TypeId::routine;
}

inline SeriesBuffer* buf(const Cell& c) { return memory::series(c.node()); }
inline int32_t tail_of(const Cell& c) {
  SeriesBuffer* s = buf(c);
  return static_cast<int32_t>((s->tail - s->offset) >> 4);
}

// Values whose fields live in the cell itself (a set through a path changes
// the copy the walk holds, which must then be stored where it came from).
inline bool held_in_cell(TypeId t) {
  switch (t) {
    case TypeId::time:
    case TypeId::date:
    case TypeId::pair:
    case TypeId::tuple:
    case TypeId::point2d:
    case TypeId::point3d:
    case TypeId::money:
    case TypeId::event:
      return true;
    default:
      return false;
  }
}

// The word naming the call of a method, the field `idx` of the object
// `owner` reached by the word `e`: bound to the object, so that traces,
// `where` and the Stack line find the function in it, as they find one
// called by a word of its own.
inline Cell method_word(const Cell& owner, const Cell& e, int32_t idx) {
  Cell w;
  set_word_cell(&w, TypeId::word, owner.data1, e.symbol(), idx);
  return w;
}
// The same when the field's index is not known yet: the word itself when
// `owner` is no object or has no such field.
[[gnu::noinline]] Cell method_word(const Cell& owner, const Cell& e) {
  if (!owner.is(TypeId::object) || !e.is(TypeId::word)) return e;
  const int32_t idx = object::find_word_index(&owner, &e);
  return idx >= 0 ? method_word(owner, e, idx) : e;
}

// The one step of a path of two elements through the datatype's
// eval-path, as the walk's last step makes it: a read, or a set
// (`to_store`) that tells the container's owner. Its value; its operands
// are kept on the stack meanwhile (left there).
[[gnu::always_inline]] inline Cell short_step(Cell& path, const Cell& value, const Cell& first,
                                              const Cell& e, bool case_, Cell* to_store) {
  Cell* target = stack::push(&value);
  Cell* reached_by = stack::push(&first);
  Cell* applied = stack::push(&e);
  PathStep step;
  step.path = &path;
  step.owner_word = reached_by;
  step.index = 1;
  step.case_ = case_;
  step.notify = to_store != nullptr;
  return *actions::lookup_for_path(target, &path, applied, 1)(target, applied, to_store, step);
}

// The cells the walk pushes before it calls a function it reached (the path
// and its six slots). A call through a path is left to the walk where they
// would not fit, so that the stack-overflow error comes at the depth where
// the walk raises it.
constexpr int32_t kWalkSlots = 7;

// The end of a call a path made, its result at the stack top and the path
// at `start`: the result takes the path's slot and the exit is traced. The
// position after the call's arguments (or after the path evaluated alone,
// `pc` < 0), or the callee's position while an exit is pending.
[[gnu::always_inline]] inline int32_t path_call_end(Cell& path, Cell* start, int32_t npc,
                                                    int32_t pc) {
  if (exits::pending) return npc;
  *start = stack::top[-1];
  stack::top = start + 1;
  if (tracing_q) fire_event(Event::exit, &path, -1, nullptr, start);
  return pc >= 0 ? npc : pc + 1;
}

}  // namespace

namespace {
// The index of the object's field named by the word: the word's own index
// when it is bound to the object, else as table_field_index finds it.
[[gnu::always_inline]] inline int32_t field_index(const Cell& obj, const Cell& word) {
  const Node ctx = obj.data1;
  const int32_t bound = word.word_index();
  if (word.context() == ctx && bound >= 0 &&
      static_cast<uint32_t>(bound) < object::word_count_of(ctx))
    return bound;
  return table_field_index(&obj, &word);
}

// The value a path of two elements reads at once, when the step runs
// nothing and cannot fail: a block's element by an integer, an object's
// field by a word when it holds a value (a get runs no handler). Null for
// any other step (the datatype's eval-path makes it).
[[gnu::always_inline]] inline const Cell* read_in_place(const Cell* held, const Cell* key) {
  if (held->is(TypeId::block) && key->is(TypeId::integer))
    return block::path_pick(held, key->integer());
  if (!held->is(TypeId::object) || !key->is(TypeId::word)) return nullptr;
  const int32_t idx = field_index(*held, *key);
  if (idx < 0) return nullptr;
  const Cell* f = context::values(held->data1) + idx;
  return f->type() != TypeId::unset && f->type() != TypeId::none_id ? f : nullptr;
}

// The steps `from` to `to` (exclusive) of a path (its cells from the head,
// `path` for a map's read) applied to `cur`, when each reads in place as
// read_path_in_place says: true, `cur` the value reached. False otherwise,
// `cur` any value (nothing else done). (`cur` is a copy: the values it
// reaches stay in their containers, and nothing runs meanwhile.)
[[gnu::always_inline]] inline bool steps_in_place(const Cell& path, const Cell* cells,
                                                  int32_t from, int32_t to, Cell* cur) {
  for (int32_t k = from; k < to; k++) {
    const Cell* key = cells + k;
    if (key->is(TypeId::get_word) && !(key = peek_value(key))) return false;
    const TypeId t = cur->type();
    if (t == TypeId::block && key->is(TypeId::integer)) {
      *cur = *block::path_pick(cur, key->integer());
    } else if (t == TypeId::object && key->is(TypeId::word)) {
      const int32_t idx = field_index(*cur, *key);
      if (idx < 0) return false;
      const Cell* f = context::values(cur->data1) + idx;
      // (A field holding none: the object's eval-path decides.)
      if (f->is(TypeId::none_id)) return false;
      *cur = *f;
    } else if (t == TypeId::map && key->is(TypeId::word)) {
      // (The map's own read, which pushes its answer: a word's lookup runs
      // nothing and cannot fail.)
      if (stack::limit - stack::top <= 2) [[unlikely]]
        return false;
      Cell* top = stack::top;
      Cell e = *key;
      PathStep step;
      step.path = const_cast<Cell*>(&path);
      step.index = k;
      *cur = *map::eval_path(cur, &e, nullptr, step);
      stack::top = top;
    } else {
      return false;
    }
    if (word_special(cur)) return false;
  }
  return true;
}

// eval_short_path's steps other than a read in place: the datatype's
// eval-path, which also makes the errors, and the call of a function
// reached (a method of an object), as the walk would call it. The path
// stays on the stack (in the slot of the result) while a called
// function's arguments run.
// (`held`: the head word's value; `key`: the second element's key, read
// since anything last ran.)
[[gnu::always_inline]] inline int32_t short_path_step(const Cell& path_in, const Cell& code, int32_t pc,
                                          int32_t end, const Cell* held, const Cell* key) {
  Cell path = path_in;
  const Cell e = *key;
  if (!e.is(TypeId::integer) && !e.is(TypeId::word) && !e.is(TypeId::string)) return kNotShort;
  const int32_t head = path.head() < 0 ? 0 : path.head();
  const Cell* cells = buf(path)->cells() + head;
  const Cell value = *held;
  const Cell first = cells[0];
  Cell* start = stack::push(&path);
  const Cell* field = read_in_place(&value, &e);
  const Cell next = field ? *field : short_step(path, value, first, e, false, nullptr);
  if (!is_function_type(next.type())) {
    stack::top = start;
    stack::push(&next);
    return pc + 1;
  }
  // A function reached (a method of an object): called at once, as the
  // walk would call it, its owner kept on the stack for the call.
  if (stack::limit - stack::top <= kWalkSlots - 1) [[unlikely]] {
    stack::top = start;
    return kNotShort;
  }
  Cell fn = next;
  const Cell word = e.is(TypeId::word) ? method_word(value, e) : first;
  const Cell& args_code = pc >= 0 ? code : path;
  const int32_t args_pc = pc >= 0 ? pc + 1 : head + 2;
  const int32_t args_end = pc >= 0 ? end : head + 2;
  stack::top = start + 1;
  Cell* keep_owner = stack::push(&value);
  // (A function! is called as through a word holding it: the path has no
  // refinements left, and its word names the frame either way.)
  const int32_t npc = fn.is(TypeId::function)
                          ? call_by_word(&fn, word, args_code, args_pc, args_end)
                          : passing::eval_code(&fn, args_code, args_pc, args_end, &path,
                                               head + 2, &word, keep_owner, mode::normal, false);
  return path_call_end(path, start, npc, pc);
}

}  // namespace

bool read_path_in_place(const Cell& path, const Cell* held, Cell* out) {
  const int32_t head = path.head() < 0 ? 0 : path.head();
  *out = *held;
  return steps_in_place(path, buf(path)->cells() + head, 1, tail_of(path) - head, out);
}

bool pure_path(const Cell& path, Cell* out) {
  // (See pure_path_shape.)
  const Cell* held = nullptr;
  return short_route(path, &held) == ShortRoute::short_path &&
         read_path_in_place(path, held, out);
}

// A path evaluated (not traced) whose head word holds a block, object or
// map. Of more than two elements: read at once when read_path_in_place
// reads it. Of two, the second element an integer, word or string (or
// a get-word giving one): the commonest paths, done at once without the
// slots a longer walk keeps: a read that runs nothing and cannot fail
// (read_in_place) is pushed at once, any other step is short_path_step's.
// kNotShort, nothing done, for any other path (the walk reports a
// get-word that gives no value). Only for the paths short_route sends
// here (interpreter_internal.h).
int32_t eval_short_path(const Cell& path, const Cell& code, int32_t pc, int32_t end) {
  const int32_t head = path.head() < 0 ? 0 : path.head();
  const Cell* cells = buf(path)->cells() + head;
  if (tail_of(path) - head != 2) [[unlikely]] {
    Cell v;
    if (!read_path_in_place(path, peek_value(cells), &v)) return kNotShort;
    stack::push(&v);
    return pc + 1;
  }
  const Cell* key = cells + 1;
  if (key->is(TypeId::get_word) && !(key = peek_value(key))) return kNotShort;
  const Cell* held = peek_value(cells);
  const Cell* r = read_in_place(held, key);
  if (r && !is_function_type(r->type())) [[likely]] {
    stack::push(r);
    return pc + 1;
  }
  if (held->is(TypeId::map) &&
      (key->is(TypeId::word) || key->is(TypeId::integer) || key->is(TypeId::string)) &&
      stack::limit - stack::top > 2) {
    // (A map's value by a word, integer or text key, read by the map's
    // eval-path as short_path_step reads it, without the walk's slots; a
    // function found there is called by short_path_step.)
    Cell* top = stack::top;
    Cell m = *held;
    Cell e = *key;
    PathStep step;
    step.path = const_cast<Cell*>(&path);
    step.index = 1;
    const Cell v = *map::eval_path(&m, &e, nullptr, step);
    stack::top = top;
    if (!is_function_type(v.type())) {
      stack::push(&v);
      return pc + 1;
    }
  }
  return short_path_step(path, code, pc, end, held, key);
}

namespace {

// A flag of a function's cache summary (spec_cache.cpp; beside kPlainCall
// and kPlainHead, below the head count): its body's compiled steps declined
// to run before the call's frame was pushed (run_compiled_unframed), and
// method_in_place leaves its next calls to the framed call at once instead
// of asking again. Only ever a shortcut not taken (the framed call gives
// the same): a cache built again drops it, and the next call asks once more.
constexpr uint32_t kUnframedDeclined = 0x400;
// plain_call, and not marked declined: a method worth the try (as short as
// plain_call: one masked compare).
[[gnu::always_inline]] inline bool plain_call_unframed(const Cell* fn) {
  const Cell* summary = memory::series(fn->data3)->cells() + function::kCache;
  return (summary->header & (0xFFu | kPlainCall | kUnframedDeclined)) ==
         (static_cast<uint32_t>(TypeId::integer) | kPlainCall);
}
[[gnu::noinline]] void note_unframed_declined(const Cell* fn) {
  Cell* summary = memory::series(fn->data3)->cells() + function::kCache;
  if (summary->is(TypeId::integer)) summary->header |= kUnframedDeclined;
}

// The `argc` arguments of method_in_place from `pc` before `lim` in `code`,
// one of them followed by an operator: when each is a pure expression
// (pure_at: it runs nothing and cannot fail) of a type the spec of the
// function `fn` takes,
// their values at `base` (above the stack top) and the position after the
// last; else -1. (The stack top is moved past the values written
// meanwhile: a path read in place may push its answer.)
[[gnu::noinline]] int32_t pure_arguments(const Cell& code, int32_t pc, int32_t lim,
                                         const Cell* fn, int32_t argc, Cell* base) {
  if (!pure_room()) return -1;
  // (The spec's summary read here: the caller keeps its own in registers.)
  const CacheInfo ci = plain_cache(fn, function::kFunctionExtras);
  Cell* const top = stack::top;
  int32_t at = pc;
  for (int32_t i = 0; i < argc && at >= 0; i++) {
    stack::top = base + i;
    Cell v;
    if (at >= lim || (at = pure_at(buf(code)->cells(), at, lim, &v, false, false)) < 0 ||
        !(descriptor(ci, i + 1).types & (uint64_t{1} << static_cast<uint8_t>(v.type()))))
      at = -1;
    else
      base[i] = v;
  }
  stack::top = top;
  return at;
}

// The call of method_in_place once its `argc` values are written at the
// stack top + 3 (not pushed), `body` the function's and `locals` its
// locals' count, its arguments from pc to `next`: the path, the object and
// the function written below them, and the body's compiled steps run before
// the frame is pushed when they can (else the frame, and the call as
// call_plain_function makes it). The position after the arguments.
[[gnu::always_inline]] inline int32_t method_run(const Cell* path, const Cell* object,
                                                 const Cell* field, int32_t idx, const Cell* body,
                                                 int32_t argc, int32_t locals, int32_t pc,
                                                 int32_t next) {
  Cell* const start = stack::top;
  Cell* const fn_slot = start + 2;
  Cell* const base = start + 3;
  // (Written from the cells read: nothing has run, and none of them lies
  // on the stack above its top.)
  start[0] = *path;
  start[1] = *object;
  *fn_slot = *field;
  stack::top = base + argc;
  if (locals > 0) function::init_locals(locals);
  if (!run_compiled_unframed(*body, fn_slot->data1, base)) {
    // The frame the call pushes before its arguments; then its run as
    // call_plain_function makes it (a body whose steps call functions is
    // run by them there; one stuck after a store goes on from there). The
    // word naming it is the path's, bound to the object kept on the stack.
    // (Its next calls push the frame at once.)
    note_unframed_declined(fn_slot);
    Cell* const top = stack::top;
    stack::top = base;
    const Cell held_path = start[0];
    const Cell word = method_word(
        start[1], buf(held_path)->cells()[(held_path.head() < 0 ? 0 : held_path.head()) + 1], idx);
    push_frame(&word, stack::FrameKind::context);
    stack::top = top;
    run_plain_function(fn_slot, base, word);
    Cell kept = held_path;
    return path_call_end(kept, start, next, pc - 1);
  }
  // (As end_call and path_call_end, without a frame to pop.)
  if (exits::pending) return next;
  *start = *base;
  stack::top = start + 1;
  return next;
}

[[gnu::noinline]] int32_t method_pure_args(const Cell* path, const Cell* object,
                                           const Cell* field, int32_t idx, const Cell& code,
                                           int32_t pc, int32_t lim);

// A method (a function! taking only evaluated arguments) called through a
// path from code, its arguments at pc, when each is a pure expression (a
// literal, a word holding a plain value, a path read in place, and the
// integer operators that follow them: pure_at; their evaluation runs
// nothing and cannot fail) and they fit the spec's types: the values are
// read in place and the body's compiled steps run before the call's frame
// is pushed, when they run no other code (nothing they do sees the frames).
// Where the steps do not finish the body, the frame is pushed, and the call
// goes on as call_plain_function makes it. The stack is laid out as
// object_word_path lays it out for the general call: the path (where the
// result goes), the object, the function, its values. Answers the position
// after the arguments; kNotShort, nothing done, when the call does not fit.
// (`path`, `object` and `field`: the path, the head word's value and its
// field `idx` holding the function, read since anything last ran; they are
// copied to the stack before anything runs, and read from there after.)
[[gnu::always_inline]] inline int32_t method_in_place(const Cell* path, const Cell* object,
                                                      const Cell* field, int32_t idx,
                                                      const Cell& code, int32_t pc,
                                                      int32_t end) {
  constexpr int32_t kMaxArgs = 4;
  if (!fast_paths || !plain_call_unframed(field)) return kNotShort;
  const Cell* body = function::extra(field, function::kBody);
  const CacheInfo ci = plain_cache(field, function::kFunctionExtras);
  const int32_t argc = ci.count;
  // (Room for the frame and for the values, as the general call would
  // find it: short of it, that call raises the error. It covers the room
  // run_compiled_unframed's steps need above the values too.)
  if (!body->is(TypeId::block) || argc > kMaxArgs || stack::frame_top >= stack::frame_limit ||
      stack::limit - stack::top <= argc + ci.locals + 19)
    return kNotShort;
  // (The values go where the call puts them; the stack top moves once
  // they all fit.)
  Cell* const base = stack::top + 3;
  if (argc > 0) {
    // (The code's end read only for arguments: the path itself lies
    // before it.)
    const int32_t lim = limit_of(code, end);
    if (pc + argc > lim) return kNotShort;
    // (Arguments that are not all literals or plain words, or one followed
    // by an operator: read again as expressions.)
    if (!args_in_place(ci, argc, buf(code)->cells() + pc, pc, lim, base)) [[unlikely]]
      return method_pure_args(path, object, field, idx, code, pc, lim);
  }
  return method_run(path, object, field, idx, body, argc, ci.locals, pc, pc + argc);
}

// method_in_place's call whose arguments are not all literals or plain
// words (an operator follows one): each read as a pure expression
// (pure_arguments), then the call as method_in_place makes it. kNotShort,
// nothing done, where an argument is not pure or its type is refused.
[[gnu::noinline]] int32_t method_pure_args(const Cell* path, const Cell* object,
                                           const Cell* field, int32_t idx, const Cell& code,
                                           int32_t pc, int32_t lim) {
  const CacheInfo ci = plain_cache(field, function::kFunctionExtras);
  const int32_t next = pure_arguments(code, pc, lim, field, ci.count, stack::top + 3);
  if (next < 0) return kNotShort;
  return method_run(path, object, field, idx, function::extra(field, function::kBody), ci.count,
                    ci.locals, pc, next);
}

}  // namespace


namespace {
// set_short_path of a path of `n` > 2 elements (`cells` from its head, whose
// word holds `held`): the steps before the last read in place, then the
// last a store in place as the two elements' store makes it (a block's
// element by an integer inside it, nobody to be told; an object's field by
// a word, no on-change* to hear of it). kNotShort, nothing done, for any
// other: the walk then sets it from the head.
[[gnu::noinline]] int32_t set_long_path(const Cell& path, const Cell* cells, int32_t n,
                                        const Cell* held, Cell* store) {
  Cell cur = *held;
  if (!steps_in_place(path, cells, 1, n - 1, &cur)) return kNotShort;
  const Cell* key = cells + n - 1;
  if (key->is(TypeId::get_word) && !(key = peek_value(key))) return kNotShort;
  if (cur.is(TypeId::block)) {
    if (!key->is(TypeId::integer) || !block::path_poke_plain(&cur, key->integer(), store))
      return kNotShort;
  } else if (cur.is(TypeId::object) && key->is(TypeId::word) && !object::event_info(&cur)) {
    const int32_t idx = field_index(cur, *key);
    if (idx < 0) return kNotShort;
    context::mark_assigned(cur.data1, idx);
    context::values(cur.data1)[idx] = *store;
  } else {
    return kNotShort;
  }
  stack::push(store);
  return 0;
}
}  // namespace

// A set through a path of two elements from code, no trace running (see
// interpreter_internal.h): made at once as the walk makes it, the stored
// value at `store` and the result pushed.
// A block's element by an integer inside it and an object's field by a word
// are stored at once when nobody is to be told (no owner of the block, no
// compiled form of it, no on-change* of the object); the field is marked
// assigned, as the object's eval-path marks it.
int32_t set_short_path(const Cell& path_in, Cell* store) {
  Cell path = path_in;
  const int32_t head = path.head() < 0 ? 0 : path.head();
  const int32_t n = tail_of(path) - head;
  if (!fast_paths || n < 2) return kNotShort;
  const Cell* cells = buf(path)->cells() + head;
  if (!cells[0].is(TypeId::word)) return kNotShort;
  const Cell* held = peek_value(cells);
  if (!held) return kNotShort;
  if (n > 2) [[unlikely]]
    return set_long_path(path, cells, n, held, store);
  const Cell* key = cells + 1;
  if (key->is(TypeId::get_word) && !(key = peek_value(key))) return kNotShort;
  if (held->is(TypeId::block) && key->is(TypeId::integer)) {
    if (block::path_poke_plain(held, key->integer(), store)) [[likely]] {
      stack::push(store);
      return 0;
    }
  } else if (held->is(TypeId::object) && key->is(TypeId::word) && !object::event_info(held)) {
    const int32_t idx = field_index(*held, *key);
    if (idx >= 0) [[likely]] {
      const Node ctx = held->data1;
      context::mark_assigned(ctx, idx);
      context::values(ctx)[idx] = *store;
      stack::push(store);
      return 0;
    }
  }
  const Cell value = *held;
  const TypeId vt = value.type();
  if (vt != TypeId::block && vt != TypeId::object && vt != TypeId::map) return kNotShort;
  const Cell e = *key;
  if (!e.is(TypeId::integer) && !e.is(TypeId::word) && !e.is(TypeId::string)) return kNotShort;
  const Cell first = cells[0];
  Cell* start = stack::push(&path);
  const Cell result = short_step(path, value, first, e, false, store);
  stack::top = start;
  stack::push(&result);
  return 0;
}

// The method `f`, the field `idx` of the object `held` named by the path's
// word `key`, called by the path at pc from code: in place when
// method_in_place takes it, else through call_by_word with the path and the
// object kept on the stack. kNotShort, nothing done, short of the walk's
// room. (object_word_in and object_word_operand, having found the field.)
[[gnu::always_inline]] inline int32_t method_by_path(const Cell& path_in, const Cell* held,
                                                     const Cell* key, const Cell* f, int32_t idx,
                                                     const Cell& code, int32_t pc, int32_t end) {
  if (const int32_t npc = method_in_place(&path_in, held, f, idx, code, pc + 1, end);
      npc != kNotShort)
    return npc;
  // (method_in_place leaves more room than the walk's slots take.)
  if (stack::limit - stack::top <= kWalkSlots) [[unlikely]]
    return kNotShort;
  Cell path = path_in;
  Cell fn = *f;
  const Cell word = method_word(*held, *key, idx);
  Cell* start = stack::push(&path);
  stack::push(held);
  const int32_t npc = call_by_word(&fn, word, code, pc + 1, end);
  return path_call_end(path, start, npc, pc);
}

// The paths of short_route's in_place (see eval_short_path): an object's
// field by a word, or a block's element by an integer. A value that runs
// nothing is pushed at once; a field holding a function! (a method) is
// called from code at once (in place when method_in_place takes it); any
// other field or case as eval_short_path takes it.
// (The body of object_word_path, inlined into eval_arg_path too: a method
// called by a path from code then makes one call fewer.)
[[gnu::always_inline]] inline int32_t object_word_in(const Cell& path_in, const Cell* held,
                                                     const Cell& code, int32_t pc, int32_t end) {
  const int32_t head = path_in.head() < 0 ? 0 : path_in.head();
  const Cell* key = buf(path_in)->cells() + head + 1;
  if (held->is(TypeId::block)) [[unlikely]] {
    const Cell* r = block::path_pick(held, key->integer());
    if (is_function_type(r->type())) [[unlikely]]
      return eval_short_path(path_in, code, pc, end);
    stack::push(r);
    return pc + 1;
  }
  const int32_t idx = field_index(*held, *key);
  const Cell* values = idx >= 0 ? context::values(held->data1) : nullptr;
  if (!values) return eval_short_path(path_in, code, pc, end);
  const Cell* f = values + idx;
  if (f->is(TypeId::function) && pc >= 0) return method_by_path(path_in, held, key, f, idx, code, pc, end);
  if (word_special(f) || f->is(TypeId::none_id)) return eval_short_path(path_in, code, pc, end);
  stack::push(f);
  return pc + 1;
}

// The method `f` (the field `idx` of the object `held` named by `key`,
// the path's word) called by the path at pc, the right operand of the infix
// operator `opword`: inside the operator's frame, as infix_operand makes it,
// and as object_word_path calls it (the field found by the caller).
int32_t method_operand(const Cell& path_in, const Cell* held, const Cell* key, const Cell* f,
                       int32_t idx, const Cell& code, int32_t pc, int32_t end,
                       const Cell& opword) {
  run_epoch++;
  // (The frame holds no series: the field's cell stays where it was read.)
  push_frame(&opword, stack::FrameKind::native);
  int32_t npc = method_by_path(path_in, held, key, f, idx, code, pc, end);
  if (npc == kNotShort) npc = walk_path(path_in, code, pc, end, PathMode::eval, false);
  if (exits::pending) return npc;
  pop_frame();
  return npc;
}

int32_t object_word_path(const Cell& path_in, const Cell* held, const Cell& code, int32_t pc,
                         int32_t end) {
  return object_word_in(path_in, held, code, pc, end);
}

// A path evaluated from code at pc whose head word holds a function (the
// path not empty, no trace running): called with the path's other elements
// as refinements, as walk_path calls it.
int32_t call_path_head(const Cell& path_in, const Cell& code, int32_t pc, int32_t end) {
  Cell path = path_in;
  Cell* start = stack::push(&path);
  const int32_t head = path.head() < 0 ? 0 : path.head();
  const Cell first = buf(path)->cells()[head];
  Cell value = *peek_value(&first);
  // (A call whose refinements its site has resolved, or can, and whose
  // arguments are all evaluated ones takes the short path.)
  int32_t npc = call_refined(&value, first, path, head + 1, code, pc + 1, end);
  if (npc < 0)
    npc = passing::eval_code(&value, code, pc + 1, end, &path, head + 1, &first, nullptr,
                             mode::normal, false);
  return path_call_end(path, start, npc, pc);
}

// The walk of any path (see eval_path).
int32_t walk_path(const Cell& path_in, const Cell& code, int32_t pc, int32_t end, PathMode mode,
                  bool case_) {
  Cell path = path_in;
  Cell* start = stack::top;
  // The value to store (set mode) is slot 0 of the caller's frame.
  Cell* store = stack::arguments;
  int32_t head = path.head() < 0 ? 0 : path.head();
  if (head >= tail_of(path)) fire(ErrorCode::script_empty_path);
  // The path stays on the stack (in the slot of the result) while its parens,
  // trace events and a called function's arguments run: the code holding it
  // may drop it meanwhile.
  stack::push(&path);
  if (tracing_q) {
    fire_event(Event::enter, &path, head, nullptr, nullptr);
    fire_event(Event::fetch, &path, head, nullptr, buf(path)->cells() + head);
  }
  Cell first = buf(path)->cells()[head];
  if (!first.is(TypeId::word)) fire(ErrorCode::script_word_first, &path);
  // Arguments of a function reached through the path come from the code
  // after the path; a path evaluated on its own has none.
  const Cell& args_code = pc >= 0 ? code : path;
  int32_t args_pc = pc >= 0 ? pc + 1 : tail_of(path);
  int32_t args_end = pc >= 0 ? end : tail_of(path);

  Cell value = *word_value(&first);
  if (is_function_type(value.type())) {
    if (mode == PathMode::set) fire(ErrorCode::script_invalid_path_set, &path);
    if (mode == PathMode::get || mode == PathMode::get_any)
      fire(ErrorCode::script_invalid_path_get, &path);
    // (A call whose refinements its site has resolved, or can, and whose
    // arguments are all evaluated ones takes the short path.)
    int32_t npc = mode == PathMode::eval
                      ? call_refined(&value, first, path, head + 1, args_code, args_pc, args_end)
                      : -1;
    if (npc < 0)
      npc = passing::eval_code(&value, args_code, args_pc, args_end, &path, head + 1, &first,
                               nullptr, mode::normal, false);
    return path_call_end(path, start, npc, pc);
  }
  if (value.is(TypeId::unset)) fire(ErrorCode::script_unset_path, &path, &first);

  // A set through a path of two elements (see eval_short_path) is made at
  // once too. A get-word that gives no value is left to the walk below
  // (which reports it).
  const TypeId vt = value.type();
  const bool short_path = mode == PathMode::set && fast_paths &&
                          head + 2 == tail_of(path) &&
                          (vt == TypeId::block || vt == TypeId::object || vt == TypeId::map);
  Cell e = short_path ? buf(path)->cells()[head + 1] : none_value;
  if (short_path && e.is(TypeId::get_word)) e = *context::get(&e);
  if (short_path && (e.is(TypeId::integer) || e.is(TypeId::word) || e.is(TypeId::string))) {
    const Cell result = short_step(path, value, first, e, case_, store);
    stack::top = start;
    stack::push(&result);
    return pc + 1;
  }
  // Slots: the current value, its parent, the element that reached it, the
  // element being applied (kept on the stack for the collector).
  Cell* cur = stack::push(&value);
  Cell* parent = stack::push(&none_value);
  Cell* parent_word = stack::push(&first);
  // Set mode: a value held in a cell (a date, a time, a pair ...) is changed
  // in a copy, so a change is stored back through the values it was taken
  // from: `held` are those held in cells since the last value that is not
  // (`anchor`, reached by `anchor_field`) or since the head word's value,
  // each with the field applied to it (x/time/hour: 3 stores the time into
  // the date, and the date into x). Their values and fields hold no series,
  // so they need not be on the stack.
  Cell* anchor = stack::push(&none_value);
  Cell* anchor_field = stack::push(&none_value);
  Cell* element = stack::push(&none_value);
  struct Held {
    Cell value, field;
  };
  std::vector<Held> held;
  bool held_from_head = true;
  for (int32_t k = head + 1; k < tail_of(path); k++) {
    Cell e = buf(path)->cells()[k];
    if (tracing_q) fire_event(Event::fetch, &path, k, nullptr, &e);
    if (e.is(TypeId::get_word)) {
      e = *context::get(&e);
    } else if (e.is(TypeId::paren)) {
      passing::eval(&e, Chain::no);
      if (exits::pending) return pc;
      e = stack::top[-1];
      stack::top = element + 1;
    }
    if (e.is(TypeId::unset)) {
      // The report names the element as written (the paren or get-word
      // that gave no value), not the unset value itself.
      Cell written = buf(path)->cells()[k];
      fire(ErrorCode::script_unset_path, &path, &written);
    }
    *element = e;
    bool last = k + 1 >= tail_of(path);
    PathStep step;
    step.path = &path;
    step.owner = parent->is(TypeId::none) ? nullptr : parent;
    step.owner_word = parent_word;
    step.index = k - head;
    step.case_ = case_;
    step.last = last;
    step.notify = mode == PathMode::set;
    step.any = mode == PathMode::get_any;
    Cell* to_store = (mode == PathMode::set && last) ? store : nullptr;
    action_fn::eval_path f = actions::lookup_for_path(cur, &path, element, k - head);
    Cell* r = f(cur, element, to_store, step);
    Cell next = *r;
    if (to_store && held_in_cell(cur->type())) {
      // Store the changed value back: through the values held in cells it
      // was taken from, then into the head word, or through the anchor's own
      // set (which tells the anchor's owner).
      PathStep back;
      back.path = &path;
      back.index = k - 1 - head;
      back.case_ = case_;
      back.notify = true;
      Cell changed = *cur;
      for (size_t i = held.size(); i-- > 0; back.index--) {
        Cell outer = held[i].value;
        actions::call_eval_path(&outer, &held[i].field, &changed, back);
        changed = outer;
      }
      if (held_from_head)
        *context::get(&first) = changed;
      else
        actions::call_eval_path(anchor, anchor_field, &changed, back);
    }
    stack::top = element + 1;
    if (mode == PathMode::eval && is_function_type(next.type())) {
      Cell owner = *cur;
      Cell word = e.is(TypeId::word) ? method_word(owner, e) : *parent_word;
      stack::top = start + 1;
      Cell* keep_owner = stack::push(&owner);
      // (A function! is named by the word that reached it either way: its
      // refinements may take the short path.)
      int32_t npc = next.is(TypeId::function)
                        ? call_refined(&next, word, path, k + 1, args_code, args_pc, args_end)
                        : -1;
      if (npc < 0)
        npc = passing::eval_code(&next, args_code, args_pc, args_end, &path, k + 1, &word,
                                 keep_owner, mode::normal, false);
      // (The result sits above the kept path and owner.)
      return path_call_end(path, start, npc, pc);
    }
    if (mode == PathMode::set) {
      const TypeId t = cur->type();
      if (held_in_cell(t) && t != TypeId::event &&
          (element->is(TypeId::word) || element->is(TypeId::integer))) {
        held.push_back({*cur, *element});
      } else {
        held.clear();
        held_from_head = false;
        *anchor = *cur;
        *anchor_field = *element;
      }
    }
    *parent = *cur;
    *parent_word = *element;
    *cur = next;
  }
  Cell result = *cur;
  stack::top = start;
  stack::push(&result);
  if (tracing_q) fire_event(Event::exit, &path, -1, nullptr, start);
  return pc + 1;
}

int32_t eval_path(const Cell& path, const Cell& code, int32_t pc, int32_t end, PathMode mode,
                  bool case_, PathResume*) {
  if (mode == PathMode::eval && !case_) {
    const ShortRoute route = short_route(path);
    if (route == ShortRoute::short_path || route == ShortRoute::object_word) {
      const int32_t npc = eval_short_path(path, code, pc, end);
      if (npc != kNotShort) return npc;
    }
  }
  return walk_path(path, code, pc, end, mode, case_);
}

}  // namespace qel::interpreter::passing

namespace qel::interpreter {

// (Here, beside object_word_path, which it inlines; see interpreter_internal.h.)
int32_t eval_arg_path(const Cell& code, int32_t pc, int32_t end, bool prefix) {
  run_epoch++;
  Cell* start = stack::top;
  const Cell path = memory::series(code.node())->cells()[pc];
  const Cell* held = nullptr;
  const passing::ShortRoute route = passing::short_route(path, &held);
  // (As path_by_route in evaluate.cpp, an object's field or method at once.)
  int32_t npc = route == passing::ShortRoute::head_call
                    ? passing::call_path_head(path, code, pc, end)
                : route == passing::ShortRoute::in_place
                    ? passing::object_word_in(path, held, code, pc, end)
                : route == passing::ShortRoute::short_path
                    ? passing::eval_short_path(path, code, pc, end)
                    : passing::kNotShort;
  if (npc == passing::kNotShort)
    npc = passing::walk_path(path, code, pc, end, PathMode::eval, false);
  if (exits::pending || prefix) return npc;
  return infix_chain(code, npc, end, start, memory::series(code.node()));
}

}  // namespace qel::interpreter
