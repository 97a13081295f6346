// Putting keys into a hash table and taking them out (kinds hash and map):
// indexing one cell or a whole block (a batch of hashes at once, its buckets
// fetched ahead), a hash!'s chains of repeated keys and its position ->
// bucket array, a map's repeated pairs folded into the first, and the
// deletion, shifting and moving of indexed positions.
#include "memory/hashtable_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "memory/series.h"
#include "runtime/signals.h"

namespace qel::hashtable {

using namespace detail;

namespace {

constexpr int32_t kShiftLimit = 30000;

// Records the bucket of a position, growing the array (new items -1).
void set_index(Record* r, int32_t pos, int32_t bucket) {
  SeriesBuffer* s = buf(r->indexes);
  uint64_t need = (static_cast<uint64_t>(pos) + 1) * 4;
  if (need > s->tail) {
    uint32_t old_tail = s->tail;
    if (need > s->size) {
      s = memory::ensure_room(s, need - s->tail);
      old_tail = s->tail;
    }
    std::memset(s->data() + old_tail, 0xFF, need - old_tail);
    s->tail = static_cast<uint32_t>(need);
  }
  reinterpret_cast<int32_t*>(s->head_ptr())[pos] = bucket;
}

// A small map is read from the cache whole: its digests start at
// kDigestsFrom keys, made then for every key its block holds.
inline void note_digest(Node table, int32_t pos) {
  const Record* r = record(table);
  if (r->spare == 0 && r->size < kDigestsFrom) return;
  make_digest(table, pos);
}

void append_int(Node series, int32_t v) {
  std::memcpy(memory::reserve_tail(series, 4), &v, 4);
}

bool identity_keyed(TypeId t) {
  switch (t) {
    case TypeId::block: case TypeId::paren: case TypeId::native: case TypeId::action:
    case TypeId::op: case TypeId::function: case TypeId::path: case TypeId::lit_path:
    case TypeId::set_path: case TypeId::get_path: case TypeId::object: case TypeId::error:
    case TypeId::hash: case TypeId::map: case TypeId::port: case TypeId::image:
    case TypeId::event:
      return true;
    default:
      return false;
  }
}

// --- hash! deletion and position remapping -------------------------------------

// Takes one position out of a hash! index.
void delete_position(Record* r, int32_t pos) {
  int32_t b = index_of(r, pos) - 1;
  if (b < 0) return;
  set_index(r, pos, -1);
  Bucket* bk = buckets(r);
  int32_t slot = bk[b].slot;
  if (slot < 0) {
    SeriesBuffer* c = chain(r, -slot);
    int32_t* items = chain_items(c);
    int32_t n = chain_count(c);
    int32_t at = static_cast<int32_t>(std::find(items, items + n, pos) - items);
    if (at == n) return;
    std::memmove(items + at, items + at + 1, static_cast<size_t>(n - at - 1) * 4);
    c->tail -= 4;
    if (n > 1) return;
    reinterpret_cast<Node*>(buf(r->chains)->head_ptr())[-slot - 1] = 0;
  } else if (slot != pos) {
    return;
  }
  bk[b] = Bucket{kDeleted, 0};
  r->size--;
}

// Renames the positions in [lo, hi) through `to` in the key slots and
// chains, each bucket and chain once; the position -> bucket array is left
// to the caller.
template <typename Map>
void remap_slots(Record* r, int32_t lo, int32_t hi, Map to) {
  Bucket* bk = buckets(r);
  // One flag per chain of the list: each chain is renamed once.
  std::vector<bool> done_chains(buf(r->chains)->used_bytes() / 4);
  for (int32_t p = lo; p < hi; p++) {
    int32_t b = index_of(r, p) - 1;
    if (b < 0) continue;
    int32_t slot = bk[b].slot;
    if (slot >= 0) {
      if (slot == p) bk[b].slot = to(p);
      continue;
    }
    if (done_chains[static_cast<size_t>(-slot - 1)]) continue;
    done_chains[static_cast<size_t>(-slot - 1)] = true;
    SeriesBuffer* c = chain(r, -slot);
    int32_t* items = chain_items(c);
    for (int32_t i = 0, n = chain_count(c); i < n; i++)
      if (items[i] >= lo && items[i] < hi) items[i] = to(items[i]);
  }
}

// The position -> bucket array, made to cover `covered` positions.
int32_t* index_items(Record* r, int32_t covered) {
  if (covered > 0 && static_cast<uint64_t>(covered) * 4 > buf(r->indexes)->tail) set_index(r, covered - 1, -1);
  return reinterpret_cast<int32_t*>(buf(r->indexes)->head_ptr());
}

// index_items for a whole block at once: the new part is filled in pieces,
// Ctrl-C halting between two (the positions covered are those filled).
void extend_indexes(Record* r, int32_t covered) {
  SeriesBuffer* s = buf(r->indexes);
  const uint64_t need = static_cast<uint64_t>(covered) * 4;
  if (need <= s->tail) return;
  if (need > s->size) s = memory::ensure_room(s, need - s->tail);
  fill_halting(s->data() + s->tail, 0xFF, need - s->tail);
  s->tail = static_cast<uint32_t>(need);
}

// Indexes one cell of the backing block whose hash is `h` (kinds hash and
// map; the table has room). With kDistinct (kind hash), a cell equal under
// `distinct` to one indexed already is left out.
template <bool kDistinct = false>
Cell* insert_hashed(Node table, Cell* cell, uint32_t h, CompareOp distinct = CompareOp::equal) {
  Record* r = record(table);
  Kind kind = static_cast<Kind>(r->kind);
  if (kind == Kind::hash && r->node_stamp == 0 && identity_keyed(cell->type())) r->node_stamp = 1;
  int32_t pos = static_cast<int32_t>(cell - block_cells(r));
  uint32_t tag = tag_of(h);
  uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
  uint32_t i = h & mask, i0 = i;
  int32_t deleted = -1, target = -1;
  bool match = false;
  for (uint32_t step = 1;; step++) {
    uint32_t t = buckets(r)[i].tag;
    if (t == kEmpty) {
      target = deleted >= 0 ? deleted : static_cast<int32_t>(i);
      break;
    }
    if (t == kDeleted) {
      if (deleted < 0) deleted = static_cast<int32_t>(i);
    } else if (t == tag && kind == Kind::hash) {
      int32_t slot = buckets(r)[i].slot;
      const Cell* first = block_cells(r) + first_position(r, slot);
      if (first->type() == cell->type() && keys_equal(first, cell, CompareOp::equal)) {
        r = record(table);  // the comparison may have run Qel code
        slot = buckets(r)[i].slot;
        if constexpr (kDistinct) {
          if (distinct == CompareOp::equal || bucket_holds(table, i, cell, 0, distinct)) return cell;
          r = record(table);
          slot = buckets(r)[i].slot;
        }
        if (slot >= 0) {
          Node c = memory::alloc_bytes(16);
          append_int(c, slot);
          std::memcpy(memory::reserve_tail(static_cast<Node>(r->chains), 4), &c, 4);
          slot = -static_cast<int32_t>(buf(r->chains)->used_bytes() / 4);
          buckets(r)[i].slot = slot;
        }
        Node c = reinterpret_cast<Node*>(buf(r->chains)->head_ptr())[-slot - 1];
        append_int(c, pos);
        set_index(r, pos, static_cast<int32_t>(i));
        return cell;
      }
    } else if (t == tag && kind == Kind::map) {
      const Cell* stored = block_cells(r) + buckets(r)[i].slot;
      if (stored->type() == cell->type() && keys_equal(stored, cell, CompareOp::strict_equal)) {
        target = static_cast<int32_t>(i);
        match = true;
        break;
      }
    }
    r = record(table);
    i = (i + step) & mask;
    if (i == i0) {
      target = deleted;
      break;
    }
  }
  r = record(table);
  if (target < 0) {
    // A full circle without a free bucket cannot happen below the load
    // bound; grow and try again rather than lose the key.
    if (kind == Kind::hash)
      grow_hash(r, r->n_buckets + 1);
    else
      resize(r, r->n_buckets + 1);
    return insert_hashed<kDistinct>(table, cell, h, distinct);
  }
  if (!match) {
    Bucket& b = buckets(r)[target];
    if (b.tag == kEmpty) r->n_occupied++;
    b = Bucket{tag, pos};
    r->size++;
    // (Making digests allocates, which moves no other series: `cell` holds.)
    if (kind == Kind::map && (r->spare != 0 || r->size >= kDigestsFrom)) [[unlikely]]
      make_digest(table, pos);
  }
  if (kind == Kind::hash) set_index(r, pos, target);
  return cell;
}

}  // namespace

void put_distinct(Node table, int32_t from, CompareOp op) {
  const int32_t first = std::max(from, 0);
  if (first >= block_length(record(table))) return;
  extend_indexes(record(table), block_length(record(table)));
  // Hashes taken and buckets fetched a batch ahead, as put_all does.
  constexpr int32_t kBatch = 16;
  uint32_t hashes[kBatch];
  int32_t batches = 0;
  bool sized = false;
  for (int32_t p = first; p < block_length(record(table)); p += kBatch) {
    if ((++batches & 0xFFF) == 0) runtime::halt_point();
    Record* r = record(table);
    if (!sized && p - first >= (1 << 16)) {
      // The share of distinct keys among the first 64K sizes the table for
      // the rest at once: growing by doubling all the way to the keys of a
      // block of distinct values moved each key about twice more.
      sized = true;
      const double want = static_cast<double>(r->size) * (block_length(r) - first) / (p - first);
      if (want > r->upper_bound) {
        grow_hash(r, next_power_of_2(static_cast<int32_t>(std::min<double>(want / kLoad + 1, 1 << 30))), true);
        r = record(table);
      }
    }
    int32_t n = 0;
    const uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
    const Cell* cells = block_cells(r);
    for (int32_t q = p; n < kBatch && q < block_length(r); q++, n++) {
      hashes[n] = hash_value(cells + q, false);
      prefetch(buckets(r) + (hashes[n] & mask));
    }
    for (int32_t k = 0; k < n; k++) {
      r = record(table);
      if (p + k >= block_length(r)) return;
      if (r->n_occupied >= r->upper_bound) grow_hash(r, grow_request(r));
      insert_hashed<true>(table, block_cells(record(table)) + p + k, hashes[k], op);
    }
  }
}

Cell* put(Node table, Cell* cell) { return put(table, cell, hash_value(cell, false)); }

Cell* put(Node table, Cell* cell, uint32_t hash) {
  Record* r = record(table);
  Kind kind = static_cast<Kind>(r->kind);
  if (r->n_occupied >= r->upper_bound) {
    if (kind == Kind::hash)
      grow_hash(r, grow_request(r));
    else
      resize(r, kind == Kind::map ? r->n_buckets + 1 : grow_request(r));
  }
  return insert_hashed(table, cell, hash);
}

void put_all(Node table, int32_t from, int32_t step) {
  if (step < 1) step = 1;
  Kind kind = static_cast<Kind>(record(table)->kind);
  if (kind != Kind::map) {
    int32_t first = std::max(from, 0);
    int32_t len = block_length(record(table));
    if (first >= len) return;
    // Room for every key at once, so the table grows once, not at every
    // doubling on the way.
    Record* r = record(table);
    int32_t want = r->n_occupied + (len - first + step - 1) / step;
    if (want > r->upper_bound) {
      int32_t count = next_power_of_2(static_cast<int32_t>(std::min<double>(want / kLoad + 1, 1 << 30)));
      // (A hash!'s new buckets are filled in pieces Ctrl-C halts between:
      // nothing is indexed yet.)
      if (kind == Kind::hash)
        grow_hash(r, count, true);
      else
        resize(r, count);
    }
    // The position -> bucket array made long enough at once, too.
    if (kind == Kind::hash) extend_indexes(record(table), len);
    // The hashes of a batch of cells are taken first and their buckets
    // fetched ahead: a large table is out of the cache, and waiting on one
    // bucket at a time was most of the cost.
    constexpr int32_t kBatch = 16;
    uint32_t hashes[kBatch];
    int32_t batches = 0;
    for (int32_t p = first; p < block_length(record(table)); p += kBatch * step) {
      // Ctrl-C at the console halts a long indexing of a hash! between two
      // stretches of 64K cells. The cells before `p` are indexed: the
      // position list is cut there, so the index is the prefix a later
      // lookup indexes on from (see indexed_count).
      if (kind == Kind::hash && (++batches & 0xFFF) == 0 && runtime::interrupt_pending) [[unlikely]] {
        SeriesBuffer* ix = buf(record(table)->indexes);
        ix->tail = std::min(ix->tail, ix->offset + static_cast<uint32_t>(p) * 4);
        runtime::take_interrupt();
      }
      r = record(table);
      int32_t n = 0;
      uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
      const Cell* cells = block_cells(r);
      for (int32_t q = p; n < kBatch && q < block_length(r); q += step, n++) {
        hashes[n] = hash_value(cells + q, false);
        prefetch(buckets(r) + (hashes[n] & mask));
      }
      for (int32_t k = 0; k < n; k++) {
        r = record(table);
        int32_t q = p + k * step;
        if (q >= block_length(r)) return;
        if (r->n_occupied >= r->upper_bound) {
          if (kind == Kind::hash)
            grow_hash(r, grow_request(r));
          else
            resize(r, grow_request(r));
        }
        insert_hashed(table, block_cells(r) + q, hashes[k]);
      }
    }
    return;
  }
  // Map pairs: a repeated key gives its value to the first pair and its own
  // pair leaves the block. The pairs kept move down over the ones left out
  // (`w`, the next place to keep one), and the block is cut once at the end:
  // taking each repeated pair out at once moved the rest of the block every
  // time, quadratic in the number of repeats.
  // Each key is hashed once and probed once: the probe that looks for an
  // equal key (strict-equal, a word as a set-word) ends at the bucket the
  // key goes to when there is none.
  // Ctrl-C at the console halts a long indexing between two stretches of
  // 64K pairs: every caller indexes the block of a map it is making, which
  // is then not made.
  const int32_t len = block_length(record(table));
  const int32_t start = std::max(from, 0);
  int32_t w = start;
  for (int32_t p = start; p < len;) {
    if (((p - start) & 0x1FFFF) == 0 && p != start) runtime::halt_point();
    Record* r = record(table);
    if (r->n_occupied >= r->upper_bound) resize(r, r->n_buckets + 1);
    Cell key = block_cells(record(table))[p];
    if (key.type() >= TypeId::word && key.type() <= TypeId::get_word) key.set_type(TypeId::set_word);
    const uint32_t h = hash_value(&key, false), tag = tag_of(h);
    r = record(table);
    const uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
    uint32_t i = h & mask;
    const uint32_t i0 = i;
    int32_t deleted = -1, target = -1, found = -1;
    for (uint32_t step = 1;; step++) {
      const Bucket bucket = buckets(record(table))[i];
      if (bucket.tag == kEmpty) {
        target = deleted >= 0 ? deleted : static_cast<int32_t>(i);
        break;
      }
      if (bucket.tag == kDeleted) {
        if (deleted < 0) deleted = static_cast<int32_t>(i);
      } else if (bucket.tag == tag) {
        const Cell* stored = block_cells(record(table)) + bucket.slot;
        if (stored->type() == key.type() && keys_equal(stored, &key, CompareOp::strict_equal)) {
          found = bucket.slot;
          break;
        }
      }
      i = (i + step) & mask;
      if (i == i0) {
        target = deleted;
        break;
      }
    }
    const int32_t n = std::min(2, len - p);
    if (found >= 0) {
      Cell* c = block_cells(record(table));
      if (n == 2) c[found + 1] = c[p + 1];
      p += 2;
      continue;
    }
    r = record(table);
    if (target < 0) {
      // A full circle without a free bucket cannot happen below the load
      // bound; grow and look again rather than lose the key.
      resize(r, r->n_buckets + 1);
      continue;
    }
    Cell* c = block_cells(r);
    if (w != p) std::memmove(c + w, c + p, static_cast<size_t>(n) * sizeof(Cell));
    Bucket& b = buckets(r)[target];
    if (b.tag == kEmpty) r->n_occupied++;
    b = Bucket{tag, w};
    r->size++;
    if (prepare_key) prepare_key(block_cells(record(table)) + w);
    note_digest(table, w);  // (the key is now the map's own copy)
    w += n;
    p += 2;
  }
  if (w < len) buf(record(table)->blk)->tail -= static_cast<uint32_t>(len - w) * sizeof(Cell);
}

void delete_cell(Node table, Cell* cell) {
  Record* r = record(table);
  int32_t pos = static_cast<int32_t>(cell - block_cells(r));
  if (r->kind == static_cast<int32_t>(Kind::hash)) {
    delete_position(r, pos);
  } else if (r->kind == static_cast<int32_t>(Kind::map)) {
    if (pos + 1 < block_length(r) && cell[1].header != 0) {
      cell[1].header = 0;
      r->size--;
    }
  }
}

void delete_range(Node table, int32_t position, int32_t count) {
  Record* r = record(table);
  int32_t len = block_length(r);
  if (position < 0) position = 0;
  count = std::min(count, len - position);
  if (count <= 0) return;
  if (position == 0 && count == len) {
    r->size = r->n_occupied = 0;
    reset_buckets(r);
    reset_indexes(r);
    buf(r->chains)->tail = buf(r->chains)->offset;
    return;
  }
  for (int32_t p = position; p < position + count; p++) delete_position(r, p);
}

int32_t shift_entries(Node table, int32_t offset, int32_t position, int32_t count, IndexMove move) {
  if (count > kShiftLimit) return 1;
  Record* r = record(table);
  if (offset == 0 || count <= 0 || position < 0 || position + offset < 0) return 0;
  if (move == IndexMove::move && offset < 0)
    for (int32_t p = std::max(position + offset, 0); p < position; p++) delete_position(r, p);
  remap_slots(r, position, position + count, [offset](int32_t p) { return p + offset; });
  if (move == IndexMove::move) {
    int32_t end = position + count;
    int32_t* items = index_items(r, std::max(end, end + offset));
    std::memmove(items + position + offset, items + position, static_cast<size_t>(count) * 4);
    if (offset > 0)
      std::memset(items + position, 0xFF, static_cast<size_t>(offset) * 4);
    else
      std::memset(items + end + offset, 0xFF, static_cast<size_t>(-offset) * 4);
  }
  return 0;
}

void move_entries(Node table, int32_t dest, int32_t src, int32_t count) {
  if (count <= 0 || dest == src || (dest > src && dest < src + count)) return;
  Record* r = record(table);
  int32_t lo = std::min(dest, src), hi = std::max(dest, src) + count;
  auto to = [=](int32_t p) {
    if (p >= src && p < src + count) return p - src + dest;
    return dest < src ? p + count : p - count;
  };
  remap_slots(r, lo, hi, to);
  int32_t* items = index_items(r, hi);
  std::vector<int32_t> old(items + lo, items + hi);
  for (int32_t p = lo; p < hi; p++) items[to(p)] = old[static_cast<size_t>(p - lo)];
}

}  // namespace qel::hashtable
