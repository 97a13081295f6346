// What the hash table's files share: a record's arrays (the buckets, the
// hash! positions and chains, a map's key digests, the entries of the
// integer kinds), the plain comparison of keys, and the growth routines the
// put and look-up sides call. Only memory/hashtable*.cpp include this
// header; the rest of the program uses memory/hashtable.h.
//
// Which file holds what:
//   - hashtable.cpp: the hooks, a record's making, growth and rehashing,
//     clearing and copying, key digests, the collector's marking and sweeping;
//   - hashtable_find.cpp: look-up and probing (get, find_next, find_plain);
//   - hashtable_put.cpp: insertion and deletion of keys (kinds hash and
//     map), hash! positions and their remapping;
//   - hashtable_int.cpp: the integer kinds (integer, ownership);
//   - hashtable_symbols.cpp: text hashing, symbols and context words.
//
// Allocation never collects, so a Record* or array pointer stays valid while
// other series are allocated; only the series that grows moves. Anything that
// calls the comparison hook (which may one day run Qel code) re-reads the
// backing block afterwards, and rebuilds hold the collector off.
#pragma once

#include <cstdint>
#include <cstring>

#include "memory/hashtable.h"
#include "memory/series.h"

namespace qel::hashtable::detail {

constexpr double kLoad = 0.77;

// --- arrays of a record ----------------------------------------------------

// A bucket: its state and hash bits, and its key slot, side by side, so a
// probe reads one array and compares the cell of a key only when the hash
// bits agree. tag 0 is empty, 1 deleted; a live bucket holds the key's
// hash with the top bit set (the low 31 bits of the hash: every bucket
// index fits in them, so a table grows without reading a key).
struct Bucket {
  uint32_t tag;
  int32_t slot;
};
static_assert(sizeof(Bucket) == 8, "a bucket is 8 bytes");
constexpr uint32_t kEmpty = 0;
constexpr uint32_t kDeleted = 1;
constexpr uint32_t kLive = 0x80000000u;
inline uint32_t tag_of(uint32_t hash) { return hash | kLive; }
inline bool is_live(uint32_t tag) { return tag >= kLive; }

inline SeriesBuffer* buf(int32_t node) { return memory::series(static_cast<Node>(node)); }
inline Bucket* buckets(const Record* r) { return reinterpret_cast<Bucket*>(buf(r->keys)->head_ptr()); }
inline Cell* block_cells(const Record* r) { return buf(r->blk)->cells(); }
inline int32_t block_length(const Record* r) { return static_cast<int32_t>(buf(r->blk)->length()); }

// A bucket array of `count` buckets, all empty.
Node new_buckets(int32_t count);
// The same, a large one filled in pieces, Ctrl-C at the console halting
// between two (for a caller that has changed nothing yet: the array is
// then dropped).
Node new_buckets_halting(int32_t count);
// Fills `n` bytes at `p` with `byte` in pieces of kFillPiece, Ctrl-C at the
// console halting between two.
constexpr uint64_t kFillPiece = uint64_t{16} << 20;
void fill_halting(uint8_t* p, uint8_t byte, uint64_t n);
void reset_buckets(Record* r);
void reset_indexes(Record* r);

// Starts the probes of the next few hashes' buckets on their way into the
// cache (bulk indexing works on several keys at once).
inline void prefetch(const Bucket* b) { __builtin_prefetch(b, 1); }

inline int32_t bound_for(int32_t buckets) { return static_cast<int32_t>(buckets * kLoad); }


// --- hash! positions --------------------------------------------------------

// The bucket + 1 of a position (0: not indexed).
inline int32_t index_of(const Record* r, int32_t pos) {
  SeriesBuffer* s = buf(r->indexes);
  if (pos < 0 || static_cast<uint64_t>(pos) * 4 >= s->tail) return 0;
  return reinterpret_cast<int32_t*>(s->head_ptr())[pos] + 1;
}

// Chain k (1-based) of the chains list.
inline SeriesBuffer* chain(const Record* r, int32_t k) {
  Node n = reinterpret_cast<Node*>(buf(r->chains)->head_ptr())[k - 1];
  return memory::series(n);
}
inline int32_t* chain_items(SeriesBuffer* c) { return reinterpret_cast<int32_t*>(c->head_ptr()); }
inline int32_t chain_count(SeriesBuffer* c) { return static_cast<int32_t>(c->used_bytes() / 4); }

// The position of the first cell of a bucket's slot.
inline int32_t first_position(const Record* r, int32_t slot) {
  if (slot >= 0) return slot;
  return chain_items(chain(r, -slot))[0];
}

// --- key digests (map kind) ---------------------------------------------------
//
// A map keeps, beside its buckets, a digest of each short text key: its
// node, type and bytes (at most kDigestBytes of 1-byte units from head 0),
// at index position / 2 of a series named by the record's `spare` field (0
// while the map is small, see note_digest). A probe whose hash bits agree compares the
// looked-up text with the digest instead of following the key cell to its
// buffer: the stored key's bytes would cost two more dependent cache misses
// (the node table, then the buffer), where the digest costs one, taken
// while the key cell (whose value the caller reads next) is fetched. A
// digest holds only while the cell at its position names the same node
// from head 0 with the same type: map keys are the map's own copies, never
// changed in place, so the bytes of that node stay what they were. A digest
// that does not hold, or an entry of 0, sends the probe the general way.
struct KeyDigest {
  Node node;  // 0: no digest
  uint8_t type;
  uint8_t length;
  uint8_t bytes[10];
};
static_assert(sizeof(KeyDigest) == 16, "a key digest is 16 bytes");
constexpr uint32_t kDigestBytes = sizeof(KeyDigest::bytes);
constexpr int32_t kDigestsFrom = 64;

// The bytes of a text cell of 1-byte units from its head, when there are at
// most kDigestBytes of them.
inline bool short_text(const Cell* c, const uint8_t** p, uint32_t* n) {
  if (!is_any_string(c->type()) || c->head() < 0 || !memory::is_live_node(c->node())) return false;
  const SeriesBuffer* s = memory::series(c->node());
  const uint32_t from = s->offset + static_cast<uint32_t>(c->head());
  if (s->unit() != 1 || from > s->tail || s->tail - from > kDigestBytes) return false;
  *p = s->data() + from;
  *n = s->tail - from;
  return true;
}

inline KeyDigest* digests(const Record* r, uint32_t* count) {
  if (r->spare == 0) return nullptr;
  SeriesBuffer* s = buf(r->spare);
  *count = s->tail / sizeof(KeyDigest);
  return reinterpret_cast<KeyDigest*>(s->data());
}

// Writes (or clears) the digest of the key cell at `pos` of a map's block,
// its entry there.
void write_digest(Record* r, int32_t pos);

// The same, the digests made or grown first where the entry is missing.
void make_digest(Node table, int32_t pos);

// --- types ----------------------------------------------------------------

// What two keys of one type tell by their payload alone: integers, logic
// values and none are equal exactly when their payloads are, under every
// equality; the rest is left to the comparison hook.
enum class Plain { equal, unequal, unknown };
inline Plain plain_compare(const Cell* a, const Cell* b) {
  switch (a->type()) {
    case TypeId::integer: return a->data3 == b->data3 ? Plain::equal : Plain::unequal;
    case TypeId::logic: return a->data1 == b->data1 ? Plain::equal : Plain::unequal;
    case TypeId::none: return Plain::equal;
    default: return Plain::unknown;
  }
}

// Whether a stored key equals a looked-up one under `op` (an equality):
// the payload answers for the types plain_compare knows, the comparison
// hook for the rest.
inline bool keys_equal(const Cell* stored, const Cell* key, CompareOp op) {
  const bool equality = op == CompareOp::equal || op == CompareOp::strict_equal || op == CompareOp::same ||
                        op == CompareOp::find || op == CompareOp::parse_equal ||
                        op == CompareOp::parse_strict_equal;
  if (equality && stored->type() == key->type()) {
    const Plain p = plain_compare(stored, key);
    if (p != Plain::unknown) return p == Plain::equal;
  }
  return compare(stored, key, op);
}

// Position k (from 0) of bucket i of a hash!'s record r: its slot, or the
// items of its chain; -1 past them. (Comparing keys may run code that moves
// series: a walk reads the record again at each step.)
[[gnu::always_inline]] inline int32_t bucket_position(const Record* r, uint32_t i, int32_t k) {
  const int32_t slot = buckets(r)[i].slot;
  if (slot >= 0) [[likely]]
    return k == 0 ? slot : -1;
  SeriesBuffer* c = chain(r, -slot);
  return k < chain_count(c) ? chain_items(c)[k] : -1;
}

// Whether bucket i of a hash! (whose keys are equal to `key`) holds a
// position at or after `from` whose cell is equal to `key` under `op`:
// contains, and a distinct insertion (from 0).
// (Inlined where it is used: as a call, or inlined late, the look-up in
// contains runs more instructions.)
[[gnu::always_inline]] inline bool bucket_holds(Node table, uint32_t i, const Cell* key,
                                                int32_t from, CompareOp op) {
  for (int32_t k = 0;; k++) {
    const Record* r = record(table);
    const int32_t p = bucket_position(r, i, k);
    if (p < 0) return false;
    if (p >= from && keys_equal(block_cells(r) + p, key, op)) return true;
  }
}

// --- growth ----------------------------------------------------------------

// The first empty bucket of a hash's probe (for placing into fresh arrays).
inline uint32_t first_empty(const Bucket* bk, uint32_t mask, uint32_t h) {
  uint32_t i = h & mask;
  for (uint32_t step = 1; bk[i].tag != kEmpty; step++) i = (i + step) & mask;
  return i;
}

// Moves every live key to a fresh array of `request` buckets (rounded to a
// power of two), reading no key. Kinds map and symbol; hash! uses grow_hash.
// The keys go back in the order of their slots, their positions in the
// backing block, which is the order they were added in: keys one lookup
// may find several of (texts equal but for case, put with /case) hash
// alike, so they share one probe, and the one added first is met first on
// it at every size. (Placed in bucket order, two of them could swap.)
void resize(Record* r, int32_t request);

// Moves a hash! index to a fresh array of `request` buckets (rounded to a
// power of two) by the stored hash bits, and points the positions of each
// moved bucket at its new place: linear in the table, reading no cell.
// `halt`: Ctrl-C may halt the filling of the new array (see new_buckets),
// the index left as it was.
void grow_hash(Record* r, int32_t request, bool halt = false);

inline int32_t grow_request(const Record* r) {
  return r->size * 2 < r->n_buckets ? r->n_buckets - 1 : r->n_buckets + 1;
}

// A record series: the collector follows the series it names where it lies
// in the booted heap's image (series_flag::table).
Node new_record();

// --- integer kinds ------------------------------------------------------------

inline int32_t entry_size(const Record* r) { return r->indexes; }
inline Cell* entry_at(const Record* r, int32_t offset) {
  return reinterpret_cast<Cell*>(buf(r->blk)->head_ptr() + offset);
}

}  // namespace qel::hashtable::detail
