// The collector: marking from the roots through the type markers with an
// explicit mark stack, the sweep callbacks for weak tables, then compaction
// of the series frames, the big-buffer sweep and the return of dead nodes
// (memory/series_gc.cpp does those three). A young collection leaves the
// booted heap's image as it is and marks from what may name a younger
// series: the roots, the image's written pages, the image's series that
// grew out of it and the heap-backed series (memory/collector.h).
#include "memory/collector.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "memory/hashtable.h"
#include "memory/series.h"
#include "memory/series_gc.h"
#include "core/unwind.h"
#include "core/errors.h"
#include "core/verify.h"

namespace qel::collector {

bool active = false;
bool requested = false;
uint64_t cycles = 0;
Root* root_chain = nullptr;
LastCollection last{};

namespace {

constexpr int kMaxCallbacks = 100;
MarkCallback callbacks[kMaxCallbacks];
int callback_count = 0;
constexpr int kMaxSweeps = 16;
SweepCallback sweeps[kMaxSweeps];
int sweep_count = 0;

bool in_collection = false;
uint64_t made_at_collection = 0;  // memory::buffers_made() when the last collection ended

// A young collection is running: the image's buffers count as marked and
// are not followed.
bool young_mode = false;
// Counts the references mark_series met to series outside the image.
uint64_t young_refs = 0;
// The buffers outside the image a young collection marked, in the order it
// marked them (memory::gc::compact_listed compacts from them when they are
// few); `listed_whole` turns false when the list could not grow or passed
// `listed_limit`, the most that compaction takes (set as a young collection
// starts).
std::vector<SeriesBuffer*> listed;
bool listed_whole = true;
uint64_t listed_limit = 0;
// A full collection's marks of the image's buffers, a bit for each 16 bytes
// (their headers stay unwritten).
std::vector<uint64_t> old_marks;
// Live bytes after the last full collection: a young collection that leaves
// much more asks for a full one (what only a full one frees, values named by
// the image's dead series, cannot grow past what it doubles).
uint64_t live_at_full = 0;
bool full_due = false;
#ifdef QEL_DEBUG
// Debug builds check every young collection against a full marking run right
// after it (`check_young`): nodes in use before it, and the first node a
// value reached that it had freed.
bool check_young_collections = true;
std::vector<bool> in_use_before;
bool checking = false;
Node freed_but_reached = 0;
#endif

// Block nodes whose cells are still to be marked.
std::vector<Node> mark_stack;
// Set when the mark stack could not grow (memory refused while marking): a
// block was marked without being pushed and carries series_flag::unfollowed
// instead. A collection cannot stop half way (live values would be left
// unmarked), so `drain` then finds and follows those blocks.
bool mark_overflow = false;

TypeMarker markers[256];

inline SeriesBuffer* buffer_of(Node n) { return memory::node_table[n]; }

// Marks an image buffer: nothing in a young collection (all of them count
// as live), else its bit.
bool mark_old(const SeriesBuffer* s) {
  if (young_mode) return false;
  const uintptr_t bit = (reinterpret_cast<uintptr_t>(s) - memory::gc::image_lo) >> 4;
  uint64_t& w = old_marks[bit >> 6];
  const uint64_t m = uint64_t{1} << (bit & 63);
  if (w & m) return false;
  w |= m;
  return true;
}

bool old_marked(const SeriesBuffer* s) {
  if (young_mode) return true;
  const uintptr_t bit = (reinterpret_cast<uintptr_t>(s) - memory::gc::image_lo) >> 4;
  return (old_marks[bit >> 6] >> (bit & 63)) & 1;
}

// The words of a body are bound to few contexts (a method's: its own, its
// object's, the global one), most often one of the last two a word of the
// same block named: while `follow` walks a block, those two are kept here,
// marked already, and not marked again. Outside `follow` both are 0 (no
// context) and nothing is kept: a written page's cells are each marked, so
// that every one naming a young series is counted (mark_written).
bool following = false;
Node word_context[2] = {0, 0};
void mark_word(const Cell* c) {
  const Node ctx = c->data1;
  if (ctx == word_context[0] || ctx == word_context[1]) return;
  if (following) {
    word_context[1] = word_context[0];
    word_context[0] = ctx;
  }
  mark_context(ctx);
}
void mark_block_value(const Cell* c) { mark_block(c->data2); }
void mark_text(const Cell* c) {
  mark_series(c->data2);
  mark_series(c->data3);
}
void mark_buffer(const Cell* c) { mark_series(c->data2); }
void mark_symbol(const Cell* c) {
  mark_series(c->data3);
  mark_series(c->data2);
}
void mark_object(const Cell* c) {
  mark_context(c->data1);
  mark_series(c->data3);
}
void mark_context_cell(const Cell* c) {
  hashtable::mark(c->data1);
  if (!c->has_flag(cell_flag::on_stack)) mark_block(c->data2);
  mark_block(c->data3);  // its own word block, when not the table's
}
void mark_keyed(const Cell* c) {
  mark_block(c->data2);
  hashtable::mark(c->data3);
}
void mark_function(const Cell* c) {
  mark_context(c->data1);
  mark_block(c->data2);
  mark_block(c->data3);
}
void mark_native(const Cell* c) {
  mark_block(c->data2);
  mark_block(c->data3);
}
void mark_op(const Cell* c) {
  mark_native(c);
  uint32_t wrapped = (c->header >> 16) & 0xFF;
  if (wrapped == static_cast<uint32_t>(TypeId::function) || wrapped == static_cast<uint32_t>(TypeId::routine))
    mark_context(c->data1);
}
void mark_event(const Cell* c) {
  if (c->has_flag(0x1000)) mark_block(c->data2);
}

struct DefaultMarkers {
  DefaultMarkers() {
    auto set = [](TypeId t, TypeMarker m) { markers[static_cast<uint8_t>(t)] = m; };
    for (TypeId t : {TypeId::word, TypeId::set_word, TypeId::lit_word, TypeId::get_word,
                     TypeId::refinement, TypeId::issue})
      set(t, mark_word);
    for (TypeId t : {TypeId::block, TypeId::paren, TypeId::path, TypeId::lit_path, TypeId::set_path,
                     TypeId::get_path})
      set(t, mark_block_value);
    for (TypeId t : {TypeId::string, TypeId::file, TypeId::url, TypeId::tag, TypeId::email, TypeId::ref})
      set(t, mark_text);
    for (TypeId t : {TypeId::bitset, TypeId::vector, TypeId::binary, TypeId::image}) set(t, mark_buffer);
    set(TypeId::symbol, mark_symbol);
    for (TypeId t : {TypeId::object, TypeId::error, TypeId::port}) set(t, mark_object);
    set(TypeId::context, mark_context_cell);
    set(TypeId::hash, mark_keyed);
    set(TypeId::map, mark_keyed);
    set(TypeId::function, mark_function);
    set(TypeId::routine, mark_function);
    set(TypeId::native, mark_native);
    set(TypeId::action, mark_native);
    set(TypeId::op, mark_op);
    set(TypeId::event, mark_event);
  }
};
const DefaultMarkers default_markers;

inline void mark_one(const Cell* c) {
  if (TypeMarker m = markers[c->header & 0xFF]) m(c);
}

void follow(Node n) {
  SeriesBuffer* s = buffer_of(n);
  const Cell* c = s->cells();
  const Cell* end = s->cell_tail();
  following = true;
  for (; c < end; ++c) mark_one(c);
  following = false;
  word_context[0] = word_context[1] = 0;
}

void drain_stack() {
  while (!mark_stack.empty()) {
    Node n = mark_stack.back();
    mark_stack.pop_back();
    follow(n);
  }
}

void drain() {
  drain_stack();
  // After an overflow, passes over the node table follow the blocks left
  // unfollowed until one pass leaves none.
  while (mark_overflow) {
    mark_overflow = false;
    for (Node n = 1; n < memory::gc::node_high; n++) {
      if (!memory::gc::node_in_use(n)) continue;
      SeriesBuffer* s = buffer_of(n);
      if (s->flags & series_flag::unfollowed) {
        s->flags &= ~series_flag::unfollowed;
        follow(n);
        drain_stack();
      }
    }
  }
}

void mark_any(Node n) {
  if (!memory::gc::node_in_use(n)) return;
  const uint32_t flags = buffer_of(n)->flags;
  if (flags & series_flag::table)
    hashtable::mark(n);
  else if (flags & series_flag::node_list)
    mark_list(n);
  else
    mark_block(n);
}

// What names a series of an image page the program wrote: cells, a table's
// record, a list of nodes (the part of them in [lo, hi)). Answers whether
// it named a series outside the image, and where: the cells that did are
// added to `cells` (offsets from lo).
memory::gc::Named mark_written(SeriesBuffer* b, const uint8_t* lo, const uint8_t* hi, std::vector<int32_t>* cells) {
  using memory::gc::Named;
  const uint64_t before = young_refs;
  if (b->unit() == sizeof(Cell)) {
    const auto* first = reinterpret_cast<const uint8_t*>(b->cells());
    const auto* end = reinterpret_cast<const uint8_t*>(b->cell_tail());
    const auto* from = lo > first ? first + (lo - first) / sizeof(Cell) * sizeof(Cell) : first;
    const auto* to = hi < end ? first + (hi - first + sizeof(Cell) - 1) / sizeof(Cell) * sizeof(Cell) : end;
    for (const uint8_t* c = from; c < to; c += sizeof(Cell)) {
      const uint64_t was = young_refs;
      mark_one(reinterpret_cast<const Cell*>(c));
      // (A cell may begin before lo, on the page before: a negative offset.)
      if (young_refs != was) cells->push_back(static_cast<int32_t>(c - lo));
    }
    return young_refs != before ? Named::cells : Named::nothing;
  }
  if (b->flags & series_flag::table) {
    hashtable::mark_parts(b->node);
  } else if (b->flags & series_flag::node_list) {
    const uint8_t* p = b->head_ptr();
    const uint8_t* end = b->tail_ptr();
    if (lo > p) p += (lo - p) / 4 * 4;
    for (; p + 4 <= end && p < hi; p += 4) {
      Node n;
      std::memcpy(&n, p, 4);
      mark_series(n);
    }
  }
  return young_refs != before ? Named::elsewhere : Named::nothing;
}

// The roots a young collection adds: whatever may name a young series from
// the image.
void mark_young_roots() {
  for (Node n : memory::gc::grown_out()) mark_any(n);
  drain();
  memory::gc::visit_heap_series(mark_block);
  drain();
  memory::gc::visit_written_image(mark_written, mark_cell);
  drain();
}

void mark_roots() {
  mark_block(memory::root_block);
  drain();
  for (Root* r = root_chain; r; r = r->prev()) {
    mark_one(r->get());
    drain();
  }
  mark_one(&unwind::thrown_value);
  drain();
  for (int i = 0; i < callback_count; i++) {
    if (!callbacks[i]) continue;
    callbacks[i]();
    drain();
  }
}

struct InCollection {
  InCollection() { in_collection = true; }
  ~InCollection() {
    in_collection = false;
    mark_stack.clear();
    mark_overflow = false;
    listed.clear();
    listed_whole = true;
  }
};

}  // namespace

bool mark_series(Node n) {
  if (!memory::gc::node_in_use(n)) {
#ifdef QEL_DEBUG
    if (checking && n < in_use_before.size() && in_use_before[n] && !freed_but_reached) freed_but_reached = n;
#endif
    return false;
  }
  SeriesBuffer* s = buffer_of(n);
  if (memory::gc::is_old(s)) [[unlikely]]
    return mark_old(s);
  young_refs++;
  if (s->flags & series_flag::mark) return false;
  s->flags |= series_flag::mark;
  if (young_mode && listed_whole) {
    if (listed.size() >= listed_limit) {
      listed_whole = false;
    } else {
      try {
        listed.push_back(s);
      } catch (const std::bad_alloc&) {
        listed_whole = false;
      }
    }
  }
  return true;
}

void mark_list_parts(Node n);

void mark_block(Node n) {
  if (!mark_series(n)) return;
  // (A node named as a block may hold a table or a list of nodes: a stale
  // cell's node given since to another series. Its parts are kept as the
  // series' own marker keeps them, else the table would stay, marked, over
  // freed parts.)
  if (const uint32_t flags = buffer_of(n)->flags; flags & (series_flag::table | series_flag::node_list)) [[unlikely]] {
    if (flags & series_flag::table)
      hashtable::mark_parts(n);
    else
      mark_list_parts(n);
    return;
  }
  if (buffer_of(n)->unit() == sizeof(Cell)) {
    try {
      mark_stack.push_back(n);
    } catch (const std::bad_alloc&) {
      buffer_of(n)->flags |= series_flag::unfollowed;  // followed by drain's passes
      mark_overflow = true;
    }
  }
}

void mark_list(Node n) {
  if (mark_series(n)) mark_list_parts(n);
}

void mark_list_parts(Node n) {
  SeriesBuffer* l = buffer_of(n);
  for (uint32_t at = l->offset; at + 4 <= l->tail; at += 4) {
    Node c;
    std::memcpy(&c, l->data() + at, 4);
    mark_series(c);
  }
}

void mark_context(Node n) { mark_block(n); }
void mark_node(Node n) { mark_block(n); }

void mark_cells(const Cell* first, const Cell* end) {
  for (; first < end; ++first) mark_one(first);
}

void mark_cell(const Cell* c) { mark_one(c); }

bool is_marked(Node n) {
  if (!memory::gc::node_in_use(n)) return false;
  const SeriesBuffer* s = buffer_of(n);
  if (memory::gc::is_old(s)) return old_marked(s);
  return (s->flags & series_flag::mark) != 0;
}

bool young() { return young_mode; }

bool is_old(Node n) { return memory::gc::node_in_use(n) && memory::gc::is_old(buffer_of(n)); }

void set_type_marker(TypeId type, TypeMarker marker) { markers[static_cast<uint8_t>(type)] = marker; }
TypeMarker type_marker(TypeId type) { return markers[static_cast<uint8_t>(type)]; }

namespace {

#ifdef QEL_DEBUG
// Right after a young collection: a full marking (that frees nothing) must
// reach no node the young one freed.
void check_young() {
  {
    InCollection guard;
    checking = true;
    freed_but_reached = 0;
    std::fill(old_marks.begin(), old_marks.end(), 0);
    mark_roots();
    checking = false;
    memory::gc::clear_marks();
  }
  VERIFY(freed_but_reached == 0);
}
#endif

void run(bool full) {
  if (in_collection) return;
  memory::init();
  auto started = std::chrono::steady_clock::now();
  uint64_t nodes_before = memory::stats().live_nodes;
  const bool image = memory::gc::image_bytes != 0;
  if (image) {
    // (A full collection marks the image in a table of its own: where there
    // is no room for it, the collection is a young one.)
    try {
      old_marks.resize((memory::gc::image_bytes / 16 + 63) / 64);
    } catch (const std::bad_alloc&) {
      full = false;
    }
  }
  const bool young_run = image && !full;
#ifdef QEL_DEBUG
  const bool check = young_run && check_young_collections;
  if (check) {
    in_use_before.assign(memory::gc::node_high, false);
    for (Node n = 1; n < memory::gc::node_high; n++) in_use_before[n] = memory::gc::node_in_use(n);
  }
#endif
  {
    InCollection guard;
    young_mode = young_run;
    listed_limit = young_run ? memory::gc::listed_limit() : 0;
    if (image && !young_run) std::fill(old_marks.begin(), old_marks.end(), 0);
    mark_roots();
    if (young_run) mark_young_roots();
    for (int i = 0; i < sweep_count; i++) sweeps[i]();
    if (image && !young_run) {
      memory::gc::keep_grown_out(is_marked);
      memory::gc::sweep_image(old_marked);
    }
    uint64_t live = 0;
    if (!young_run || !listed_whole || !memory::gc::compact_listed(listed, &live))
      live = memory::gc::compact_frames();
    live += memory::gc::sweep_big_buffers();
    memory::gc::finish(live);
    last.live_bytes = live;
    young_mode = false;
  }
  if (!young_run) live_at_full = last.live_bytes;
  full_due = young_run && last.live_bytes > 2 * live_at_full + (8 << 20);
  last.young = young_run;
  requested = false;
  made_at_collection = memory::buffers_made();
  cycles++;
  last.freed_nodes = nodes_before - memory::stats().live_nodes;
  last.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
#ifdef QEL_DEBUG
  if (check) check_young();
#endif
}

}  // namespace

void collect() { run(true); }

void collect_due() {
  // (The stress build runs a full collection now and then, so that both
  // kinds run at its safe points.)
  run(full_due || (kStress && cycles % 16 == 0));
}

bool collecting() { return in_collection; }

bool stress_entry_due() { return memory::buffers_made() != made_at_collection; }

void init() {
  memory::init();
  cycles = 0;
  requested = false;
  active = true;
}

void add_mark_callback(MarkCallback cb) {
  for (int i = 0; i < callback_count; i++) {
    if (!callbacks[i]) {
      callbacks[i] = cb;
      return;
    }
  }
  // A callback that found no slot would leave its values unmarked and let
  // them be freed under it: refuse loudly instead.
  if (callback_count == kMaxCallbacks) fire(ErrorCode::internal_limit_hit);
  callbacks[callback_count++] = cb;
}

void remove_mark_callback(MarkCallback cb) {
  for (int i = 0; i < callback_count; i++)
    if (callbacks[i] == cb) callbacks[i] = nullptr;
}

void add_sweep_callback(SweepCallback cb) {
  if (sweep_count == kMaxSweeps) fire(ErrorCode::internal_limit_hit);
  sweeps[sweep_count++] = cb;
}

Root::Root(const Cell& c) : cell_(c), prev_(root_chain) { root_chain = this; }
Root::Root(Node n)
    : cell_{static_cast<uint32_t>(TypeId::block), 0, n, 0}, prev_(root_chain) {
  root_chain = this;
}
Root::Root() : cell_{static_cast<uint32_t>(TypeId::unset), 0, 0, 0}, prev_(root_chain) { root_chain = this; }
Root::~Root() { root_chain = prev_; }

}  // namespace qel::collector
