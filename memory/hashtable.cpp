// The hash table's records: the hooks, making a table, growth and
// rehashing of the bucket array (kinds map and symbol by slot order, hash!
// by the stored hash bits), a map's key digests, rebuilding, clearing and
// copying a table, and the collector's marking and sweeping of tables.
// memory/hashtable_internal.h tells which file holds the rest.
#include "memory/hashtable_internal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "memory/collector.h"
#include "memory/series.h"
#include "runtime/signals.h"

namespace qel::hashtable {

using namespace detail;

// Defaults that a module may replace: fold_case upper-cases only a to z, resolve_symbol returns
// its symbol unchanged, and while hash_other is null hash_value gives 0 for types it has no case
// for. A new fold_case makes folds_of_bytes build its byte table again.
CompareFn compare = default_compare;
FoldFn fold_case = [](uint32_t cp) -> uint32_t { return cp >= 'a' && cp <= 'z' ? cp - 32 : cp; };
ResolveFn resolve_symbol = [](uint32_t symbol) { return symbol; };
HashFn hash_other = nullptr;
PrepareKeyFn prepare_key = nullptr;
// The starting value of each text hash in hash_wide, hash_packed and hash_bytes.
uint32_t seed = 0x51ED270B;

namespace detail {

// The whole array is zeroed and counts as in use (tail at its end), the same state reset_buckets
// leaves.
Node new_buckets(int32_t count) {
  uint32_t bytes = static_cast<uint32_t>(count) * sizeof(Bucket);
  Node n = memory::alloc_bytes_filled(bytes, 0);
  memory::series(n)->tail = bytes;
  return n;
}

// An array over kFillPiece bytes is zeroed in pieces with halt points between them, so a big fill
// can be interrupted; the whole allocation is zeroed, while the tail ends at `count` buckets.
Node new_buckets_halting(int32_t count) {
  uint32_t bytes = static_cast<uint32_t>(count) * sizeof(Bucket);
  if (bytes <= kFillPiece) return new_buckets(count);
  Node n = memory::alloc_bytes(bytes);
  fill_halting(memory::series(n)->data(), 0, memory::series(n)->size);
  memory::series(n)->tail = bytes;
  return n;
}

// Pieces are kFillPiece bytes, the last one shorter; runtime::halt_point runs before every piece
// but the first.
void fill_halting(uint8_t* p, uint8_t byte, uint64_t n) {
  for (uint64_t done = 0; done < n; done += kFillPiece) {
    if (done > 0) runtime::halt_point();
    std::memset(p + done, byte, std::min(n - done, kFillPiece));
  }
}

void reset_buckets(Record* r) {
  SeriesBuffer* s = buf(r->keys);
  std::memset(s->data(), 0, s->size);
}

// All 1 bits make each 4-byte entry read -1, and the tail back at the offset leaves no slot
// indexed (see indexed_count).
void reset_indexes(Record* r) {
  SeriesBuffer* s = buf(r->indexes);
  std::memset(s->data(), 0xFF, s->size);
  s->tail = s->offset;
}

// Entry pos / 2 belongs to the key cell at block position pos (pos 6 writes entry 3). A key past
// the array is left alone; a key read from past its head, or one short_text refuses, gets node 0,
// meaning no digest.
void write_digest(Record* r, int32_t pos) {
  uint32_t count = 0;
  KeyDigest* d = digests(r, &count);
  if (static_cast<uint32_t>(pos) / 2 >= count) return;
  KeyDigest& e = d[pos / 2];
  const Cell* c = block_cells(r) + pos;
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  if (c->head() != 0 || !short_text(c, &p, &n)) {
    e.node = 0;
    return;
  }
  e.node = c->node();
  e.type = static_cast<uint8_t>(c->type());
  e.length = static_cast<uint8_t>(n);
  std::memset(e.bytes, 0, kDigestBytes);
  std::memcpy(e.bytes, p, n);
}

// Only a map's keys at pos 0 or more get digests; the digest array (spare) grows here when pos
// lies past it.
void make_digest(Node table, int32_t pos) {
  Record* r = record(table);
  if (r->kind != static_cast<int32_t>(Kind::map) || pos < 0) return;
  const uint32_t at = static_cast<uint32_t>(pos) / 2;
  uint32_t count = 0;
  digests(r, &count);
  if (at >= count) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    const Cell* c = block_cells(r) + pos;
    if (c->head() != 0 || !short_text(c, &p, &n)) return;  // (a missing entry says no digest)
    // Room for the block's pairs, doubled as it grows.
    const uint64_t pairs = uint64_t{buf(r->blk)->length()} / 2;
    // For example 8 entries, pos 16 (entry 8) and a 40-cell block (20 pairs) give max(9, 16, 20,
    // 8) = 20 entries; the zero fill makes every unwritten entry read as no digest.
    const uint64_t want = std::max<uint64_t>({uint64_t{at} + 1, uint64_t{count} * 2, pairs, 8});
    const uint64_t bytes = want * sizeof(KeyDigest);
    const Node grown = memory::alloc_bytes_filled(bytes, 0);
    r = record(table);
    if (count) std::memcpy(buf(grown)->data(), buf(r->spare)->data(), count * sizeof(KeyDigest));
    buf(grown)->tail = static_cast<uint32_t>(bytes);
    // A table with no array yet has digests for none of its earlier keys, so every whole pair but
    // pos is written now; pos itself is written below.
    const bool first = r->spare == 0;
    r->spare = static_cast<int32_t>(grown);
    if (first)
      for (int32_t k = 0; k + 1 < block_length(r); k += 2)
        if (k != pos) write_digest(r, k);
  }
  write_digest(r, pos);
}

}  // namespace detail

namespace {

// Moves every live bucket to a fresh array of `count` buckets by its hash
// bits (no key is read); calls moved(slot, new bucket) for each.
template <typename Moved>
void move_buckets(Record* r, int32_t count, Moved moved, bool halt = false) {
  // Each live bucket goes to the first empty bucket of its tag's probe, in old bucket order;
  // buckets whose tag is not live are dropped, so n_occupied ends as the count placed.
  Node nk = halt ? new_buckets_halting(count) : new_buckets(count);
  const Bucket* old = buckets(r);
  Bucket* bk = reinterpret_cast<Bucket*>(memory::series(nk)->head_ptr());
  uint32_t mask = static_cast<uint32_t>(count) - 1;
  int32_t placed = 0;
  for (int32_t j = 0; j < r->n_buckets; j++) {
    if (!is_live(old[j].tag)) continue;
    uint32_t i = first_empty(bk, mask, old[j].tag);
    bk[i] = old[j];
    moved(old[j].slot, static_cast<int32_t>(i));
    placed++;
  }
  r->keys = static_cast<int32_t>(nk);
  r->n_buckets = count;
  r->upper_bound = static_cast<int32_t>(count * kLoad + 0.5);
  r->n_occupied = placed;
}

}  // namespace

namespace detail {

// Rebuilds the buckets at max(next_power_of_2(request), 4), placing tags in slot order rather than
// old bucket order, so the layout depends only on each slot's tag. A count whose bound the live
// size already reaches is refused, leaving the array as it is.
void resize(Record* r, int32_t request) {
  int32_t b = std::max(next_power_of_2(request), 4);
  int32_t bound = static_cast<int32_t>(b * kLoad + 0.5);
  if (r->size >= bound) return;
  const Bucket* old = buckets(r);
  int32_t slots = block_length(r);
  // Slots may lie past the block's length, so the tag table also covers the highest live slot + 1;
  // its allocation failing is handed to memory::refused.
  for (int32_t j = 0; j < r->n_buckets; j++)
    if (is_live(old[j].tag)) slots = std::max(slots, old[j].slot + 1);
  std::vector<uint32_t> tag_at;
  try {
    tag_at.assign(static_cast<size_t>(slots), kEmpty);
  } catch (const std::bad_alloc&) {
    memory::refused();
  }
  for (int32_t j = 0; j < r->n_buckets; j++)
    if (is_live(old[j].tag)) tag_at[static_cast<size_t>(old[j].slot)] = old[j].tag;
  Node nk = new_buckets(b);
  Bucket* bk = reinterpret_cast<Bucket*>(memory::series(nk)->head_ptr());
  const uint32_t mask = static_cast<uint32_t>(b) - 1;
  int32_t placed = 0;
  for (int32_t slot = 0; slot < slots; slot++) {
    const uint32_t tag = tag_at[static_cast<size_t>(slot)];
    if (tag == kEmpty) continue;
    bk[first_empty(bk, mask, tag)] = Bucket{tag, slot};
    placed++;
  }
  r->keys = static_cast<int32_t>(nk);
  r->n_buckets = b;
  r->upper_bound = static_cast<int32_t>(b * kLoad + 0.5);
  r->n_occupied = placed;
}

// For hash! tables: moves the buckets to a larger array and points each indexed slot's entry at
// its bucket's new position.
void grow_hash(Record* r, int32_t request, bool halt) {
  int32_t count = std::max(next_power_of_2(request), 4);
  // A request of 100 gives 128 buckets, or 256 when size already reaches 128 times kLoad rounded.
  if (r->size >= static_cast<int32_t>(count * kLoad + 0.5)) count *= 2;
  int32_t* index = reinterpret_cast<int32_t*>(buf(r->indexes)->head_ptr());
  int32_t indexed = static_cast<int32_t>(buf(r->indexes)->used_bytes() / 4);
  const Record* rr = r;
  move_buckets(r, count, [&](int32_t slot, int32_t to) {
    if (slot >= 0) {
      if (slot < indexed) index[slot] = to;
      return;
    }
    // A negative slot names chain -slot, a list of slots sharing this bucket; each listed slot
    // with an index entry is pointed at it.
    SeriesBuffer* c = chain(rr, -slot);
    const int32_t* items = chain_items(c);
    for (int32_t k = 0, n = chain_count(c); k < n; k++)
      if (items[k] >= 0 && items[k] < indexed) index[items[k]] = to;
  }, halt);
}

Node new_record() {
  Node n = memory::alloc_bytes(sizeof(Record));
  memory::set_series_flags(n, series_flag::table);
  return n;
}

}  // namespace detail

// Copies the highest set bit of n - 1 into every lower bit and adds one: 100 gives 99, then 127,
// then 128; 64 stays 64. resize, grow_hash and rebuild raise the result to 4.
int32_t next_power_of_2(int32_t n) {
  int32_t v = n - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}


namespace {

// Makes the record, buckets and, as the kind needs, block, indexes and chains, but puts no key;
// init and init_members do that.
[[gnu::always_inline]] inline Node new_table(int32_t size, const Cell* block, Kind kind, int32_t value_cells) {
  // A symbol table with two value cells and a block clones the table the block cell names in
  // data1: its record's fields are copied whole, then blk and keys point at copies of the source's
  // block and buckets.
  if (kind == Kind::symbol && value_cells == 2 && block) {
    // A clone of a context's word table: the record whole, and its own word
    // block and buckets.
    Record* src = record(block->data1);
    Node table = new_record();
    Node nb = memory::copy_series(buf(src->blk));
    Node nk = memory::copy_series(buf(src->keys));
    memory::series(table)->tail = sizeof(Record);
    Record* r = record(table);
    *r = *record(block->data1);
    r->blk = static_cast<int32_t>(nb);
    r->keys = static_cast<int32_t>(nk);
    return table;
  }
  int64_t n = std::max(size, 0);
  if (kind == Kind::symbol && n >= 4000) n *= 2;
  if (n < 4) n = 4;
  // Enough buckets for n entries within kLoad, rounded up to a power of two and held to 1 << 30;
  // symbol tables of 4000 entries or more get room for twice as many.
  int32_t buckets = next_power_of_2(static_cast<int32_t>(std::min<double>(n / kLoad, 1 << 30)));
  Node table = new_record();
  memory::series(table)->tail = sizeof(Record);
  Record fields{};
  fields.keys = static_cast<int32_t>(new_buckets(buckets));
  if (kind == Kind::hash) {
    // hash! keeps one 4-byte index entry per slot, all -1, and a 16-byte node list of chains that
    // the collector follows through mark_list.
    fields.indexes = static_cast<int32_t>(memory::alloc_bytes_filled(static_cast<uint64_t>(n) * 4, 0xFF));
    fields.chains = static_cast<int32_t>(memory::alloc_bytes(16));
    memory::set_series_flags(static_cast<Node>(fields.chains), series_flag::node_list);
  } else if (kind == Kind::integer || kind == Kind::ownership) {
    // Here the field holds a byte count, not a node: 16 per cell of an entry, its key and
    // value_cells, so 2 value cells give 48, the size at which sweep reads an ownership entry's
    // third cell.
    fields.indexes = 16 * (std::max(value_cells, 0) + 1);
  }
  bool integer_kind = kind == Kind::integer || kind == Kind::ownership;
  if (block && !integer_kind) {
    fields.blk = static_cast<int32_t>(block->node());
  } else {
    // Integer kinds always get a block of their own, n entries of value_cells + 1 cells; other
    // kinds use the given block in place, or a new one of n cells.
    uint64_t cells = integer_kind ? static_cast<uint64_t>(n) * (std::max(value_cells, 0) + 1) : n;
    fields.blk = static_cast<int32_t>(memory::alloc_cells(cells));
  }
  fields.n_buckets = buckets;
  fields.upper_bound = bound_for(buckets);
  fields.kind = static_cast<int32_t>(kind);
  *record(table) = fields;
  return table;
}

}  // namespace

// When a non-integer kind is given a block with cells past its head, its keys are put from the
// head on: every other cell for a map (key and value pairs), every cell otherwise.
Node init(int32_t size, const Cell* block, Kind kind, int32_t value_cells) {
  Node table = new_table(size, block, kind, value_cells);
  if (kind == Kind::symbol && value_cells == 2 && block) return table;  // (a clone)
  const bool integer_kind = kind == Kind::integer || kind == Kind::ownership;
  if (block && !integer_kind && block_length(record(table)) > block->head()) {
    // Keep the new table alive while indexing may compare (and one day run
    // Qel code), as a hash! over its block.
    collector::Root keep(Cell{static_cast<uint32_t>(TypeId::hash), 0, static_cast<uint32_t>(record(table)->blk), table});
    put_all(table, block->head(), kind == Kind::map ? 2 : 1);
  }
  return table;
}

Node init_members(const Cell* block, CompareOp op) {
  // Sized for a part of the block: the table grows to its distinct keys.
  const int32_t length = std::max<int32_t>(
      static_cast<int32_t>(memory::series(block->node())->length()) - std::max(block->head(), 0), 0);
  // Sized for the cells past the head (a negative head counts as 0), at most 4096 entries; the
  // table grows to cover the rest.
  Node table = new_table(std::min(length, int32_t{1} << 12), block, Kind::hash, 0);
  collector::Root keep(Cell{static_cast<uint32_t>(TypeId::hash), 0, static_cast<uint32_t>(record(table)->blk), table});
  put_distinct(table, block->head(), op);
  return table;
}


// Re-indexes every cell of the block from its first into next_power_of_2(1.5 n) buckets, clamped
// to [4, 1 << 30]: n = 100 gives 150, then 256. Counts, indexes and chains start empty, and
// automatic collections stay off until it returns.
void rebuild(Node table, int32_t n) {
  collector::Hold hold;
  Record* r = record(table);
  int32_t b = next_power_of_2(static_cast<int32_t>(std::min(n * 1.5, double{1 << 30})));
  b = std::max(b, 4);
  Node nk = new_buckets(b);
  r = record(table);
  r->keys = static_cast<int32_t>(nk);
  r->n_buckets = b;
  r->upper_bound = bound_for(b);
  r->size = r->n_occupied = r->node_stamp = 0;
  buf(r->chains)->tail = buf(r->chains)->offset;
  reset_indexes(r);
  put_all(table, 0, 1);
}

// An array more than four times what `expected` needs is replaced: with want 16, 128 buckets give
// a new 16-bucket array while 64 buckets are only zeroed.
void reset_index(Node table, int32_t expected) {
  Record* r = record(table);
  int64_t n = std::max(expected, 4);
  int32_t want = next_power_of_2(static_cast<int32_t>(std::min<double>(n / kLoad, 1 << 30)));
  if (r->n_buckets > 4 * want) {
    Node nk = new_buckets(want);
    r = record(table);
    r->keys = static_cast<int32_t>(nk);
    r->n_buckets = want;
    r->upper_bound = bound_for(want);
  } else {
    reset_buckets(r);
  }
  r->size = r->n_occupied = r->node_stamp = 0;
  // A map's digests are made again as its keys are put (from kDigestsFrom
  // keys, sized to the block then), so they shrink with the index.
  if (r->kind == static_cast<int32_t>(Kind::map)) r->spare = 0;
  if (r->kind != static_cast<int32_t>(Kind::hash)) return;
  // Items past the tail are never read, so emptying is moving the tail.
  buf(r->indexes)->tail = buf(r->indexes)->offset;
  buf(r->chains)->tail = buf(r->chains)->offset;
}

int32_t indexed_count(Node table) {
  const SeriesBuffer* s = buf(record(table)->indexes);
  return static_cast<int32_t>((s->tail - s->offset) / 4);
}

void clear(Node table) {
  Record* r = record(table);
  r->size = r->n_occupied = 0;
  SeriesBuffer* b = buf(r->blk);
  b->tail = b->offset;
  if (r->kind == static_cast<int32_t>(Kind::map)) {
    // An emptied map gives back what its keys took: the digests go (made
    // again from kDigestsFrom keys), and a large block and bucket array are
    // made small, as a new map's.
    r->spare = 0;
    if (b->size > 1024) memory::expand_series(b, 64);
    r = record(table);
    // A fresh 8-bucket array is already zeroed, so the early return below skips reset_buckets; the
    // counts were reset above.
    if (r->n_buckets > 64) {
      const Node nk = new_buckets(8);
      r = record(table);
      r->keys = static_cast<int32_t>(nk);
      r->n_buckets = 8;
      r->upper_bound = bound_for(8);
      return;
    }
  }
  reset_buckets(r);
  if (r->kind == static_cast<int32_t>(Kind::hash)) {
    reset_indexes(r);
    buf(r->chains)->tail = buf(r->chains)->offset;
  }
}

// A copy over the caller's `blk`, with its own bucket array, indexes, chain list and digest array.
Node copy(Node table, Node blk) {
  Record* src = record(table);
  Record fields = *src;
  fields.blk = static_cast<int32_t>(blk);
  fields.keys = static_cast<int32_t>(memory::copy_series(buf(src->keys)));
  if (src->kind == static_cast<int32_t>(Kind::hash)) {
    fields.indexes = static_cast<int32_t>(memory::copy_series(buf(src->indexes)));
    // Each chain is duplicated so later changes to either index leave the
    // other alone.
    Node list = memory::copy_series(buf(src->chains));
    SeriesBuffer* l = memory::series(list);
    for (uint32_t at = l->offset; at < l->tail; at += 4) {
      Node c;
      std::memcpy(&c, memory::series(list)->data() + at, 4);
      // A zero entry names no chain.
      if (!c) continue;
      Node dup = memory::copy_series(memory::series(c));
      std::memcpy(memory::series(list)->data() + at, &dup, 4);
    }
    fields.chains = static_cast<int32_t>(list);
  }
  if (src->spare) fields.spare = static_cast<int32_t>(memory::copy_series(buf(src->spare)));
  Node out = new_record();
  memory::series(out)->tail = sizeof(Record);
  *record(out) = fields;
  // The copy's keys may be other nodes than the ones the digests were made
  // for (copies of the keys): each digest is made again from its key cell.
  if (fields.spare) {
    Record* r = record(out);
    for (int32_t k = 0; k + 1 < block_length(r); k += 2) write_digest(r, k);
  }
  return out;
}

// mark_series is true only the first time a table is reached in a collection, so its parts are
// followed once however many cells name it.
void mark(Node table) {
  if (collector::mark_series(table)) mark_parts(table);
}

// Buckets are always marked; hash! adds indexes, chain list and block, a map its digest array and
// block, a symbol table its block. An ownership table's entry block is marked as bytes, so the
// nodes its entries name stay unmarked unless reached otherwise, and sweep decides on them.
void mark_parts(Node table) {
  Record* r = record(table);
  collector::mark_series(static_cast<Node>(r->keys));
  switch (static_cast<Kind>(r->kind)) {
    case Kind::hash: {
      collector::mark_series(static_cast<Node>(r->indexes));
      collector::mark_list(static_cast<Node>(r->chains));
      collector::mark_block(static_cast<Node>(r->blk));
      break;
    }
    case Kind::map:
      if (r->spare) collector::mark_series(static_cast<Node>(r->spare));
      collector::mark_block(static_cast<Node>(r->blk));
      break;
    case Kind::symbol:
      collector::mark_block(static_cast<Node>(r->blk));
      break;
    case Kind::integer: {
      SeriesBuffer* e = buf(r->blk);
      int32_t esize = entry_size(r);
      for (uint32_t off = e->offset; off + esize <= e->tail; off += esize) {
        const Cell* k = reinterpret_cast<const Cell*>(e->data() + off);
        // Key cells of type unset carry a node in data1, marked here as a block with what it
        // holds.
        if (k->is(TypeId::unset)) collector::mark_block(k->data1);
      }
      collector::mark_block(static_cast<Node>(r->blk));
      break;
    }
    case Kind::ownership:
      collector::mark_series(static_cast<Node>(r->blk));
      break;
  }
}

// Tables of the integer kind and after drop each entry whose unset key names an unmarked node;
// delete_int gets that node before the key cell is cleared.
void sweep(Node table) {
  Record* r = record(table);
  if (r->kind < static_cast<int32_t>(Kind::integer)) return;
  SeriesBuffer* e = buf(r->blk);
  int32_t esize = entry_size(r);
  bool ownership = r->kind == static_cast<int32_t>(Kind::ownership);
  for (uint32_t off = e->offset; off + esize <= e->tail; off += esize) {
    Cell* k = reinterpret_cast<Cell*>(e->data() + off);
    if (!k->is(TypeId::unset)) continue;
    bool dead = !collector::is_marked(k->data1);
    // An ownership entry of 48 bytes or more also dies when the node in its third cell's data1 is
    // unmarked.
    if (!dead && ownership && esize >= 48) dead = !collector::is_marked(k[2].data1);
    if (!dead) continue;
    delete_int(table, static_cast<int32_t>(k->data1));
    k->header = 0;
    k->data1 = 0;
  }
}

}  // namespace qel::hashtable
