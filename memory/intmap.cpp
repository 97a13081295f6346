// The integer-keyed map over C heap blocks.
#include "memory/intmap.h"

#include <cstdlib>
#include <cstring>

#include "memory/hashtable.h"
#include "memory/series.h"

namespace qel::int_map {

namespace {

// Live and deleted buckets together may fill this share of the buckets before put rebuilds. For
// example, 64 buckets allow 49.
constexpr double kLoad = 0.77;
// Each bucket has a two-bit flag: 0 marks a live pair, 1 a deleted one and 2 an empty one. Bytes
// of 0xAA therefore start every bucket empty.
constexpr uint32_t kEmpty = 2;
constexpr uint32_t kDeleted = 1;

// At least one byte is asked for, so a zero-size request still yields a block; a null result goes
// to memory::refused.
void* heap_alloc(size_t bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) memory::refused();
  return p;
}

// Sixteen two-bit flags fit in each word: bucket 19 reads word 1, bits 6 and 7.
inline uint32_t flag_at(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15) * 2)) & 3; }
inline void set_flag(uint32_t* f, uint32_t i, uint32_t v) {
  uint32_t shift = (i & 15) * 2;
  f[i >> 4] = (f[i >> 4] & ~(3u << shift)) | (v << shift);
}

uint32_t* new_flags(int32_t buckets) {
  // Two bits per bucket is a quarter byte, and room for at least 16 buckets keeps the array at one
  // word or more.
  size_t bytes = static_cast<size_t>(buckets < 16 ? 16 : buckets) / 4;
  auto* f = static_cast<uint32_t*>(heap_alloc(bytes));
  std::memset(f, 0xAA, bytes);
  return f;
}

// Moves every live pair to fresh arrays of `request` buckets (rounded up to
// a power of two); nothing happens when they would not hold the live keys.
void resize(IntMap* m, int32_t request) {
  int32_t b = hashtable::next_power_of_2(request);
  if (b < 4) b = 4;
  int32_t bound = static_cast<int32_t>(b * kLoad + 0.5);
  if (m->size >= bound) return;
  uint32_t* flags = new_flags(b);
  auto* pairs = static_cast<uint32_t*>(heap_alloc(static_cast<size_t>(b) * 8));
  uint32_t mask = static_cast<uint32_t>(b) - 1;
  for (int32_t j = 0; j < m->n_buckets; j++) {
    if (flag_at(m->flags, j) != 0) continue;
    uint32_t key = m->pairs[2 * j];
    uint32_t i = hashtable::mix_int(key) & mask;
    // Only live pairs are carried over, each to the first empty bucket of its probe. Deleted
    // markers vanish, so n_occupied falls back to size.
    for (uint32_t step = 1; flag_at(flags, i) != kEmpty; step++) i = (i + step) & mask;
    set_flag(flags, i, 0);
    pairs[2 * i] = key;
    pairs[2 * i + 1] = m->pairs[2 * j + 1];
  }
  std::free(m->flags);
  std::free(m->pairs);
  m->flags = flags;
  m->pairs = pairs;
  m->n_buckets = b;
  m->upper_bound = bound;
  m->n_occupied = m->size;
}

}  // namespace

IntMap* init(int32_t expected) {
  int32_t n = expected < 4 ? 4 : expected;
  auto* m = static_cast<IntMap*>(heap_alloc(sizeof(IntMap)));
  // Zeroing the header starts size and n_occupied at 0. The pair array is left unset, because the
  // flags alone tell which pairs are live.
  std::memset(m, 0, sizeof *m);
  // Expected 100 asks for 129 buckets (100 / 0.77, truncated) before the power-of-two rounding.
  m->n_buckets = hashtable::next_power_of_2(static_cast<int32_t>(n / kLoad));
  m->upper_bound = static_cast<int32_t>(m->n_buckets * kLoad);
  m->flags = new_flags(m->n_buckets);
  m->pairs = static_cast<uint32_t*>(heap_alloc(static_cast<size_t>(m->n_buckets) * 8));
  return m;
}

namespace {

// The key's bucket, or where it goes (hashtable::probe_int).
hashtable::IntProbe probe(const IntMap* m, uint32_t key) {
  return hashtable::probe_int(hashtable::mix_int(key), static_cast<uint32_t>(m->n_buckets) - 1, [&](uint32_t i) {
    const uint32_t fl = flag_at(m->flags, i);
    if (fl == kEmpty) return hashtable::BucketHolds::empty;
    if (fl == kDeleted) return hashtable::BucketHolds::deleted;
    return m->pairs[2 * i] == key ? hashtable::BucketHolds::key : hashtable::BucketHolds::other;
  });
}

}  // namespace

int32_t put(IntMap* m, uint32_t key, uint32_t value) {
  if (m->n_occupied >= m->upper_bound)
    resize(m, m->size * 2 < m->n_buckets ? m->n_buckets - 1 : m->n_buckets + 1);
  const hashtable::IntProbe p = probe(m, key);
  const int32_t target = p.bucket;
  const bool present = p.found;
  // A negative bucket means the probe circled without a free bucket; growing and retrying keeps
  // the key.
  if (target < 0) {
    resize(m, m->n_buckets + 1);
    return put(m, key, value);
  }
  // The value is written first, so an existing key has its value replaced and 1 is returned; a new
  // key returns 0.
  m->pairs[2 * target + 1] = value;
  if (present) return 1;
  // A reused deleted bucket was already counted in n_occupied.
  if (flag_at(m->flags, target) == kEmpty) m->n_occupied++;
  set_flag(m->flags, target, 0);
  m->pairs[2 * target] = key;
  m->size++;
  return 0;
}

int32_t find(const IntMap* m, uint32_t key) {
  const hashtable::IntProbe p = probe(m, key);
  return p.found ? p.bucket : -1;
}

uint32_t* get(IntMap* m, uint32_t key) {
  int32_t b = find(m, key);
  // The pointer is into the pair array, which a later put that resizes frees.
  return b < 0 ? nullptr : &m->pairs[2 * b + 1];
}

void free(IntMap* m) {
  if (!m) return;
  std::free(m->flags);
  std::free(m->pairs);
  std::free(m);
}

}  // namespace qel::int_map
