// The integer kinds of hash table (integer and ownership): entries of a
// fixed size keyed by a 32-bit integer, probed by the integer's mix, and
// rebuilt into a fresh block when the buckets fill.
#include "memory/hashtable_internal.h"

#include <algorithm>
#include <cstring>

#include "memory/collector.h"
#include "memory/series.h"

namespace qel::hashtable {

using namespace detail;

namespace {

// The key's bucket, or where it goes (probe_int).
IntProbe probe_key(const Record* r, int32_t key) {
  const Bucket* bk = buckets(r);
  const uint32_t h = mix_int(static_cast<uint32_t>(key)), tag = tag_of(h);
  return probe_int(h, static_cast<uint32_t>(r->n_buckets) - 1, [&](uint32_t i) {
    const uint32_t t = bk[i].tag;
    if (t == kEmpty) return BucketHolds::empty;
    if (t == kDeleted) return BucketHolds::deleted;
    return t == tag && static_cast<int32_t>(entry_at(r, bk[i].slot)->data1) == key ? BucketHolds::key
                                                                                     : BucketHolds::other;
  });
}

// The bucket of a live key, or -1.
int32_t find_int(const Record* r, int32_t key) {
  const IntProbe p = probe_key(r, key);
  return p.found ? p.bucket : -1;
}

// Copies every entry whose first cell still reads as unset into a fresh block and bucket array, so
// deleted entries, whose header delete_int zeroed, are dropped and every bucket is empty or live
// afterwards. The collector is held off while the new series are made.
void rebuild_int(Node table, int32_t request) {
  collector::Hold hold;
  Record* r = record(table);
  // Rounded to a power of two, at least 4: a request of 5 gives 8 buckets, a request of 1 gives 4.
  int32_t b = std::max(next_power_of_2(request), 4);
  int32_t esize = entry_size(r);
  Node old_blk = static_cast<Node>(r->blk);
  Node nk = new_buckets(b);
  Node nb = memory::alloc_cells(static_cast<uint64_t>(std::max(r->size, 1)) * (esize / sizeof(Cell)));
  Bucket* bk = reinterpret_cast<Bucket*>(memory::series(nk)->head_ptr());
  SeriesBuffer* ob = memory::series(old_blk);
  uint32_t mask = static_cast<uint32_t>(b) - 1;
  int32_t count = 0;
  for (uint32_t off = ob->offset; off + esize <= ob->tail; off += esize) {
    const Cell* e = reinterpret_cast<const Cell*>(ob->data() + off);
    if (!e->is(TypeId::unset)) continue;
    uint8_t* dst = memory::reserve_tail(nb, static_cast<uint64_t>(esize));
    std::memcpy(dst, e, esize);
    // Bucket placement needs only the key in data1, re-mixed, not the old bucket array.
    uint32_t h = mix_int(e->data1);
    uint32_t i = first_empty(bk, mask, h);
    bk[i] = Bucket{tag_of(h), static_cast<int32_t>(dst - memory::series(nb)->head_ptr())};
    count++;
  }
  r->keys = static_cast<int32_t>(nk);
  r->blk = static_cast<int32_t>(nb);
  r->n_buckets = b;
  // Rounded to nearest: 8 buckets give 8 * 0.77 + 0.5 = 6.66, so a bound of 6.
  r->upper_bound = static_cast<int32_t>(b * kLoad + 0.5);
  r->size = r->n_occupied = count;
}

}  // namespace

Cell* put_int(Node table, int32_t key) {
  refresh(table);
  Record* r = record(table);
  // n_occupied counts live and deleted buckets, so tombstones also force a rebuild. grow_request
  // keeps the size when under half the buckets are live, otherwise grows it.
  if (r->n_occupied >= r->upper_bound) {
    rebuild_int(table, grow_request(r));
    r = record(table);
  }
  const IntProbe p = probe_key(r, key);
  const uint32_t tag = tag_of(mix_int(static_cast<uint32_t>(key)));
  const int32_t target = p.bucket;
  const bool found = p.found;
  // No usable bucket was found on the probe, so the table grows by at least one bucket and the put
  // is retried.
  if (target < 0) {
    rebuild_int(table, r->n_buckets + 1);
    return put_int(table, key);
  }
  int32_t esize = entry_size(r);
  if (!found) {
    // A deleted bucket reuses its old entry space; only an empty one reserves new space and counts
    // as newly occupied.
    if (buckets(r)[target].tag == kEmpty) {
      uint8_t* e = memory::reserve_tail(static_cast<Node>(r->blk), static_cast<uint64_t>(esize));
      buckets(r)[target].slot = static_cast<int32_t>(e - buf(r->blk)->head_ptr());
      r->n_occupied++;
    }
    buckets(r)[target].tag = tag;
    r->size++;
  }
  Cell* e = entry_at(r, buckets(r)[target].slot);
  // The entry is reset even when the key was already present, so an existing value is cleared. The
  // caller gets the value cells after the key cell.
  for (int32_t c = 0; c < esize / 16; c++) set_unset(e + c);
  e->data1 = static_cast<uint32_t>(key);
  return e + 1;
}

Cell* get_int(Node table, int32_t key) {
  refresh(table);
  Record* r = record(table);
  int32_t b = find_int(r, key);
  return b < 0 ? nullptr : entry_at(r, buckets(r)[b].slot) + 1;
}

Cell* delete_int(Node table, int32_t key) {
  refresh(table);
  Record* r = record(table);
  int32_t b = find_int(r, key);
  if (b < 0) return nullptr;
  // The deleted tag keeps later keys on this probe reachable, and the zeroed header makes
  // rebuild_int skip the entry.
  buckets(r)[b].tag = kDeleted;
  r->size--;
  Cell* e = entry_at(r, buckets(r)[b].slot);
  e->header = 0;
  return e + 1;
}

}  // namespace qel::hashtable
