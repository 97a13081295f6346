// Text keys and names: the MurmurHash3 of bytes (lowered or not), symbols
// (interning a name, with an alias to the first variant of its case) and
// the word tables of contexts.
#include "memory/hashtable_internal.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "memory/series.h"

namespace qel::hashtable {

using namespace detail;

namespace {

inline uint8_t ascii_lower(uint8_t b) { return b >= 'A' && b <= 'Z' ? b | 0x60 : b; }

// Four bytes read as the little-endian word MurmurHash3 takes as a block.
inline uint32_t load4(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

// ASCII lower case of the four bytes of a word at once: each byte from 'A'
// to 'Z' gains 0x20, every other byte (those of 0x80 and up included) is
// left as it is, as ascii_lower does one byte at a time.
inline uint32_t lower4(uint32_t w) {
  const uint32_t low7 = w & 0x7F7F7F7Fu;
  const uint32_t ge_a = low7 + 0x3F3F3F3Fu;  // high bit where the low 7 bits are >= 'A'
  const uint32_t gt_z = low7 + 0x25252525u;  // high bit where they are > 'Z'
  return w | ((ge_a & ~gt_z & ~w & 0x80808080u) >> 2);
}

// Whether n bytes at a and b are equal but for ASCII case (as ascii_lower
// tells), four at a time.
inline bool same_bytes_nocase(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint32_t k = 0;
  for (; k + 4 <= n; k += 4)
    if (lower4(load4(a + k)) != lower4(load4(b + k))) return false;
  for (; k < n; k++)
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  return true;
}

}  // namespace

// --- MurmurHash3 x86_32 -------------------------------------------------------

uint32_t murmur3_bytes(const uint8_t* p, size_t len, bool lower) {
  uint32_t h = seed;
  const size_t blocks = len / 4;
  const uint32_t fold = lower ? 0xFFFFFFFFu : 0;
  for (size_t i = 0; i < blocks; i++) {
    const uint32_t w = load4(p + 4 * i);
    h = mix_block(h, fold ? lower4(w) : w);
  }
  const uint8_t* tail = p + blocks * 4;
  uint32_t k = 0;
  switch (len & 3) {
    case 3: k ^= uint32_t{tail[2]} << 16; [[fallthrough]];
    case 2: k ^= uint32_t{tail[1]} << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      if (fold) k = lower4(k);
      k *= 0xcc9e2d51;
      k = rotl(k, 15);
      k *= 0x1b873593;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(len);
  return mix_int(h);
}

// A symbol's name: the bytes of its name series (data3).
bool symbol_name(const Cell* sym, const uint8_t** bytes, uint32_t* len) {
  if (!memory::is_live_node(sym->data3)) return false;
  SeriesBuffer* s = memory::series(sym->data3);
  *bytes = s->head_ptr();
  *len = s->used_bytes();
  return true;
}

uint32_t resolve_in(Node symbol_table, uint32_t symbol) {
  if (!symbol) return symbol;
  Record* r = record(symbol_table);
  if (static_cast<int32_t>(symbol) > block_length(r)) return symbol;
  int32_t alias = static_cast<int32_t>(block_cells(r)[symbol - 1].data1);
  return alias > 0 ? static_cast<uint32_t>(alias) : symbol;
}

uint32_t murmur3(const void* bytes, size_t length) {
  return murmur3_bytes(static_cast<const uint8_t*>(bytes), length, false);
}

// The symbol table and the word tables of contexts grow fourfold while small
// (few rebuilds while a program's first words come in) and double from 64K
// buckets on, so that a table of many words keeps near its live size: a
// larger factor zeroes tens of megabytes at once for a few thousand words
// more. A table mostly of deleted buckets is cleaned at its size.
namespace {
inline int32_t names_request(const Record* r) {
  const int32_t request = grow_request(r);
  return request > r->n_buckets && r->n_buckets < (1 << 16) ? 2 * request : request;
}
}  // namespace

// Both interning routines walk the probe before they grow the table: a name
// that is there is found without asking for memory, so once memory is
// refused the words a program has (and the code made of them) still work.
int32_t find_or_add_symbol(Node table, const uint8_t* bytes, int32_t length, Case c) {
  Record* r = record(table);
  const uint32_t len = static_cast<uint32_t>(std::max(length, 0));
  // Names hash lowered, so every case variant of a name has this hash and
  // tag: a probe compares names only at buckets of the name's tag, and a
  // probe that met none has no variant to look for either.
  const uint32_t h = murmur3_bytes(bytes, len, true), tag = tag_of(h);
  // Walks the probe; returns the id of a match (or 0), the empty bucket that
  // ended the walk, and whether a bucket of the name's tag was met.
  auto walk = [&](bool nocase, int32_t* empty, bool* tagged) -> int32_t {
    const uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
    uint32_t i = h & mask;
    const uint32_t i0 = i;
    const Bucket* bk = buckets(r);
    const Cell* cells = block_cells(r);
    for (uint32_t step = 1;; step++) {
      const Bucket bucket = bk[i];
      if (bucket.tag == kEmpty) {
        *empty = static_cast<int32_t>(i);
        return 0;
      }
      if (bucket.tag == tag) {
        *tagged = true;
        const uint8_t* name;
        uint32_t n;
        if (symbol_name(cells + bucket.slot, &name, &n) && n == len &&
            (nocase ? same_bytes_nocase(name, bytes, len) : same_bytes(name, bytes, len)))
          return bucket.slot + 1;
      }
      i = (i + step) & mask;
      if (i == i0) return 0;
    }
  };
  int32_t empty = -1;
  bool tagged = false;
  if (int32_t id = walk(c == Case::insensitive, &empty, &tagged)) return id;
  if (empty < 0 || r->n_occupied >= r->upper_bound) {
    resize(r, empty < 0 ? r->n_buckets + 1 : names_request(r));
    return find_or_add_symbol(table, bytes, length, c);
  }
  int32_t alias = -1;
  if (c == Case::sensitive && tagged) {
    int32_t unused;
    if (int32_t id = walk(true, &unused, &tagged)) {
      // The alias is always the canonical id: a variant met first may itself
      // be an alias (after a resize the probe order changes).
      int32_t its = static_cast<int32_t>(block_cells(r)[id - 1].data1);
      alias = its > 0 ? its : id;
    }
  }
  Node name = memory::alloc_bytes(uint64_t{len} + 1);
  SeriesBuffer* ns = memory::series(name);
  if (len) std::memcpy(ns->data(), bytes, len);
  ns->data()[len] = 0;
  ns->tail = len;
  Cell* cell = append_slot(static_cast<Node>(r->blk));
  int32_t pos = static_cast<int32_t>(cell - block_cells(r));
  cell->data1 = static_cast<uint32_t>(alias);
  cell->data2 = 0;
  cell->data3 = name;
  cell->header = static_cast<uint32_t>(TypeId::symbol);
  buckets(r)[empty] = Bucket{tag, pos};
  r->size++;
  r->n_occupied++;
  return pos + 1;
}

void reserve_symbols(Node table, int32_t keys) {
  Record* r = record(table);
  const int32_t want = next_power_of_2(static_cast<int32_t>(std::min<double>(keys / kLoad, 1 << 30)));
  if (want > r->n_buckets) resize(r, want);
  SeriesBuffer* blk = buf(r->blk);
  if (blk->size < static_cast<uint64_t>(keys) * sizeof(Cell))
    memory::expand_series(blk, static_cast<uint64_t>(keys) * sizeof(Cell));
}

int32_t find_or_add_word(Node table, uint32_t symbol, Case c, Node context, int32_t* out_index) {
  Record* r = record(table);
  uint32_t canonical = resolve_symbol(symbol);
  uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
  uint32_t h = mix_int(canonical), tag = tag_of(h);
  uint32_t i = h & mask, i0 = i;
  const Bucket* bk = buckets(r);
  const Cell* words = block_cells(r);
  int32_t empty = -1, found = -1;
  for (uint32_t step = 1;; step++) {
    uint32_t t = bk[i].tag;
    if (t == kEmpty) {
      empty = static_cast<int32_t>(i);
      break;
    }
    if (t == tag) {
      uint32_t s = words[bk[i].slot].symbol();
      if (s == symbol || (c == Case::insensitive && resolve_symbol(s) == canonical)) {
        found = bk[i].slot;
        break;
      }
    }
    i = (i + step) & mask;
    if (i == i0) break;
  }
  if (!context) return found;
  if (found >= 0) {
    if (out_index) *out_index = found;
    return found;
  }
  if (empty < 0 || r->n_occupied >= r->upper_bound) {
    resize(r, empty < 0 ? r->n_buckets + 1 : names_request(r));
    return find_or_add_word(table, symbol, c, context, out_index);
  }
  int32_t n = block_length(r);
  Cell* w = append_slot(static_cast<Node>(r->blk));
  *w = Cell{static_cast<uint32_t>(TypeId::word), context, symbol, static_cast<uint32_t>(n)};
  buckets(r)[empty] = Bucket{tag, n};
  r->size++;
  r->n_occupied++;
  if (out_index) *out_index = n;
  return -1;
}

}  // namespace qel::hashtable
