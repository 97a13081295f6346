// Looking keys up in a hash table: get (every kind but the integer ones, with
// a hash!'s chains of repeated keys and the range and skip of a find),
// find_next (probe by probe, a text key compared with a map's digests or its
// bytes in place before the comparison hook), and find_plain (keys whose
// payload alone tells equality).
#include "memory/hashtable_internal.h"

#include <cstdint>
#include <cstring>

#include "memory/series.h"

namespace qel::hashtable {

using namespace detail;

Cell* get(Node table, const Cell* key_in, int32_t from, int32_t skip, CompareOp op, Direction direction) {
  refresh(table);
  Record* r = record(table);
  Kind kind = static_cast<Kind>(r->kind);
  Cell key = *key_in;
  // Map keys of the word family are stored as set-words.
  if (kind == Kind::map && key.type() >= TypeId::word && key.type() <= TypeId::get_word)
    key.set_type(TypeId::set_word);
  bool limited = (key.header & 0xFF) == kLimitedKey;
  if (skip == 0) skip = 1;
  bool forward = direction == Direction::forward;
  uint32_t h = hash_value(&key, false), tag = tag_of(h);
  uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
  uint32_t i = h & mask, i0 = i;
  for (uint32_t step = 1;; step++) {
    r = record(table);
    Bucket bucket = buckets(r)[i];
    if (bucket.tag == kEmpty) return nullptr;
    if (bucket.tag == tag) {
      int32_t slot = bucket.slot;
      if (kind != Kind::hash) {
        Cell* stored = block_cells(r) + slot;
        if ((limited || stored->type() == key.type()) && keys_equal(stored, &key, op))
          return block_cells(record(table)) + slot;
      } else {
        Cell* first = block_cells(r) + first_position(r, slot);
        if (first->type() == key.type() && keys_equal(first, &key, CompareOp::equal)) {
          // The bucket's positions are re-read at each step: comparing may
          // run code that moves series.
          auto position_at = [&](int32_t k) { return bucket_position(record(table), i, k); };
          int32_t best = forward ? INT32_MAX : -1;
          for (int32_t k = 0, p; (p = position_at(k)) >= 0; k++) {
            bool in_range = direction == Direction::reverse ? p < from : p >= from;
            if (!in_range) continue;
            int32_t d = forward ? p - from : from - p - 1;
            int64_t rem = int64_t{d} % skip;
            if (rem < 0) rem += skip < 0 ? -int64_t{skip} : skip;
            if (rem != 0) continue;
            if (forward ? p >= best : p <= best) continue;
            if (!keys_equal(block_cells(record(table)) + p, &key, op)) continue;
            best = p;
          }
          if (best != INT32_MAX && best >= 0) return block_cells(record(table)) + best;
        }
      }
    }
    i = (i + step) & mask;
    if (i == i0) return nullptr;
  }
}

bool contains(Node table, const Cell* key_in, int32_t from, CompareOp op) {
  refresh(table);
  Record* r = record(table);
  if (static_cast<Kind>(r->kind) != Kind::hash) return get(table, key_in, from, 1, op, Direction::forward) != nullptr;
  Cell key = *key_in;
  uint32_t h = hash_value(&key, false), tag = tag_of(h);
  uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
  uint32_t i = h & mask, i0 = i;
  for (uint32_t step = 1;; step++) {
    r = record(table);
    Bucket bucket = buckets(r)[i];
    if (bucket.tag == kEmpty) return false;
    if (bucket.tag == tag) {
      const Cell* first = block_cells(r) + first_position(r, bucket.slot);
      if (first->type() == key.type() && keys_equal(first, &key, CompareOp::equal))
        return bucket_holds(table, i, &key, from, op);
    }
    i = (i + step) & mask;
    if (i == i0) return false;
  }
}

namespace {

// Whether two keys of one type are plainly equal: words of the same symbol,
// or texts holding the same bytes from their heads in buffers of 1-byte
// units (equal under either equality; anything else is left to the
// comparison hook). Text buffers are read as the hook reads them.
inline bool same_key(const Cell* a, const Cell* b) {
  if (is_any_word(a->type())) return a->symbol() == b->symbol();
  if (!is_any_string(a->type()) || a->head() < 0 || b->head() < 0) return false;
  const SeriesBuffer* x = memory::series(a->node());
  const SeriesBuffer* y = memory::series(b->node());
  if (x->unit() != 1 || y->unit() != 1) return false;
  const uint32_t xa = x->offset + static_cast<uint32_t>(a->head());
  const uint32_t ya = y->offset + static_cast<uint32_t>(b->head());
  if (xa > x->tail || ya > y->tail) return false;
  const uint32_t n = x->tail - xa;
  if (n != y->tail - ya) return false;
  return same_bytes(x->data() + xa, y->data() + ya, n);
}

// Whether two text keys of one type are equal without regard to case, read
// as the comparison hook reads them, when both hold 1-byte units from a head
// in their buffers: 1 equal, 0 not, -1 when the hook must tell.
inline int folded_text_match(const Cell* a, const Cell* b) {
  if (!is_any_string(a->type()) || a->head() < 0 || b->head() < 0) return -1;
  const SeriesBuffer* x = memory::series(a->node());
  const SeriesBuffer* y = memory::series(b->node());
  if (x->unit() != 1 || y->unit() != 1) return -1;
  const uint32_t xa = x->offset + static_cast<uint32_t>(a->head());
  const uint32_t ya = y->offset + static_cast<uint32_t>(b->head());
  if (xa > x->tail || ya > y->tail) return -1;
  const uint32_t n = x->tail - xa;
  if (n != y->tail - ya) return 0;
  return same_folded_1(x->data() + xa, y->data() + ya, n) ? 1 : 0;
}

}  // namespace

Cell* find_next(Node table, const Cell* key, int32_t* cursor, int32_t* start, int32_t* step) {
  return find_next(table, key, hash_value(key, false), cursor, start, step);
}

namespace {

// Whether a stored text cell of the key's type equals, without regard to
// case, the `length` bytes at `text` (a text of 1-byte units), read as
// folded_text_match reads it: 1 equal, 0 not, -1 when the comparison hook
// must tell (a buffer of wider units, a byte of 0x80 or more that differs).
inline int text_matches(const Cell* c, const uint8_t* text, uint32_t length) {
  if (!is_any_string(c->type()) || c->head() < 0) return -1;
  const SeriesBuffer* s = memory::series(c->node());
  const uint32_t from = s->offset + static_cast<uint32_t>(c->head());
  if (s->unit() != 1 || from > s->tail) return -1;
  if (s->tail - from != length) return 0;
  const uint8_t* stored = s->data() + from;
  if (same_bytes(stored, text, length)) return 1;
  return ascii_folded_equal(stored, text, length);
}

// Whether the key cell at `pos` of the backing block equals `key` under
// `equal`, the way a probe tells it once the digests had no answer: by
// payload, by symbol or bytes in place (same_key), else through the
// comparison hook. Out of line, so that the probe around it keeps its values
// in registers; the hook may move series, so the caller reads the table's
// arrays again after a false answer.
[[gnu::noinline]] bool key_cell_matches(Node table, const Cell* key, int32_t pos) {
  const Cell* c = block_cells(record(table)) + pos;
  if (c->type() != key->type()) return false;
  const Plain plain = plain_compare(c, key);
  if (plain != Plain::unknown) return plain == Plain::equal;
  if (same_key(c, key)) return true;
  // (Texts of 1-byte units equal but for case, or not equal, told without
  // the hook.)
  const int folded = folded_text_match(c, key);
  if (folded >= 0) return folded == 1;
  return compare(c, key, CompareOp::equal);
}

}  // namespace

namespace {

// The probe of find_next for a text key whose bytes the caller read (`text`
// and `length`, a text of 1-byte units): they are compared with the digests
// or with a stored key's bytes in place, and read again from the key (null
// text) only after the comparison hook, which may move the key's buffer.
// (Other keys take the general probe of find_next above.)
inline Cell* probe_next(Node table, const Cell* key, const uint8_t* text, uint32_t length, uint32_t h,
                        int32_t* cursor, int32_t* start, int32_t* step) {
  const Record* r = record(table);
  const uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
  const uint32_t tag = tag_of(h);
  uint32_t i, probe_step;
  if (*cursor < 0) {
    i = h & mask;
    *start = static_cast<int32_t>(i);
    probe_step = 0;
  } else {
    probe_step = static_cast<uint32_t>(*step) + 1;
    i = (static_cast<uint32_t>(*cursor) + probe_step) & mask;
    if (i == static_cast<uint32_t>(*start)) {
      *step = static_cast<int32_t>(probe_step);
      return nullptr;
    }
  }
  const uint32_t first = static_cast<uint32_t>(*start);
  const Bucket* bk;
  const Cell* cells;
  const KeyDigest* dg;
  uint32_t n_digests = 0;
  auto read_arrays = [&] {
    r = record(table);
    bk = buckets(r);
    cells = block_cells(r);
    // A short text key is compared with the digests first (see KeyDigest).
    dg = digests(r, &n_digests);
    if (dg && !(text ? length <= kDigestBytes : short_text(key, &text, &length))) dg = nullptr;
  };
  read_arrays();
  for (;;) {
    const Bucket bucket = bk[i];
    if (bucket.tag == kEmpty) break;
    if (bucket.tag == tag) {
      const int32_t pos = first_position(r, bucket.slot);
      const Cell* c = cells + pos;
      // 1 equal, 0 not, -1 left to key_cell_matches (and so to the hook).
      int match = -1;
      if (dg && static_cast<uint32_t>(pos) / 2 < n_digests) {
        __builtin_prefetch(c);
        const KeyDigest& d = dg[pos / 2];
        if (d.node != 0) {
          // (The stored key holds the digest's bytes while it names the
          // digest's node from head 0 with the digest's type.)
          const int m = d.type != static_cast<uint8_t>(key->type()) || d.length != length ? 0
                        : same_bytes(d.bytes, text, length)                                ? 1
                                                                   : ascii_folded_equal(d.bytes, text, length);
          if (m >= 0 && c->node() == d.node && c->head() == 0 && static_cast<uint8_t>(c->type()) == d.type)
            match = m;
        }
      } else if (text) {
        match = c->type() != key->type() ? 0 : text_matches(c, text, length);
      }
      if (match < 0) {
        const bool equal = key_cell_matches(table, key, pos);
        text = nullptr;  // (the hook may have moved the key's bytes)
        if (!equal) read_arrays();
        match = equal ? 1 : 0;
      }
      if (match == 1) {
        *cursor = static_cast<int32_t>(i);
        *step = static_cast<int32_t>(probe_step);
        return block_cells(record(table)) + pos;
      }
    }
    probe_step++;
    i = (i + probe_step) & mask;
    if (i == first) break;
  }
  *step = static_cast<int32_t>(probe_step);
  return nullptr;
}

}  // namespace

// The general probe: any key, its bytes read here.
Cell* find_next(Node table, const Cell* key, uint32_t h, int32_t* cursor, int32_t* start,
                int32_t* step) {
  Record* r = record(table);
  uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
  const uint32_t tag = tag_of(h);
  uint32_t i;
  if (*cursor < 0) {
    i = h & mask;
    *start = static_cast<int32_t>(i);
    *step = 0;
  } else {
    (*step)++;
    i = (static_cast<uint32_t>(*cursor) + static_cast<uint32_t>(*step)) & mask;
    if (i == static_cast<uint32_t>(*start)) return nullptr;
  }
  // The arrays are read again only after the comparison hook (which may
  // run code that moves series).
  const Bucket* bk = buckets(r);
  Cell* cells = block_cells(r);
  // A short text key is compared with the digests first (see KeyDigest).
  uint32_t n_digests = 0;
  const KeyDigest* dg = digests(r, &n_digests);
  const uint8_t* text = nullptr;
  uint32_t length = 0;
  if (dg && !short_text(key, &text, &length)) dg = nullptr;
  const uint8_t key_type = static_cast<uint8_t>(key->type());
  for (;;) {
    const Bucket bucket = bk[i];
    if (bucket.tag == kEmpty) return nullptr;
    if (bucket.tag == tag) {
      const int32_t pos = first_position(r, bucket.slot);
      Cell* c = cells + pos;
      if (dg && static_cast<uint32_t>(pos) / 2 < n_digests) {
        __builtin_prefetch(c);
        const KeyDigest& d = dg[pos / 2];
        if (d.node != 0 && d.type == key_type && d.length == length && same_bytes(d.bytes, text, length) &&
            c->node() == d.node && c->head() == 0 && c->type() == key->type()) {
          *cursor = static_cast<int32_t>(i);
          return c;
        }
      }
      if (c->type() == key->type()) {
        const Plain plain = plain_compare(c, key);
        if (plain == Plain::equal || (plain == Plain::unknown && same_key(c, key))) {
          *cursor = static_cast<int32_t>(i);
          return c;
        }
        const int folded = plain == Plain::unknown ? folded_text_match(c, key) : 0;
        if (folded == 1) {
          *cursor = static_cast<int32_t>(i);
          return c;
        }
        const bool equal = folded < 0 && compare(c, key, CompareOp::equal);
        r = record(table);
        bk = buckets(r);
        cells = block_cells(r);
        if (equal) {
          *cursor = static_cast<int32_t>(i);
          return cells + pos;
        }
      }
    }
    (*step)++;
    i = (i + static_cast<uint32_t>(*step)) & mask;
    if (i == static_cast<uint32_t>(*start)) return nullptr;
  }
}

Cell* find_next(Node table, const Cell* key, const uint8_t* bytes, uint32_t length, uint32_t h,
                int32_t* cursor, int32_t* start, int32_t* step) {
  return probe_next(table, key, bytes, length, h, cursor, start, step);
}

namespace {

constexpr int32_t kUndecided = -2;

// find_map_key for a text key whose bytes the caller read, in one loop:
// each stored key whose hash bits agree is told equal or not by its digest
// or its bytes in place (see probe_next), and its pair's liveness read at
// once. kUndecided when a key needs the comparison hook (wider units, bytes
// of 0x80 or more that differ): the caller then looks the key up the
// general way, from the start of the probe.
inline int32_t find_map_text(Node table, const Cell* key, const uint8_t* text, uint32_t length, uint32_t h) {
  const Record* r = record(table);
  const uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
  const uint32_t tag = tag_of(h);
  const Bucket* bk = buckets(r);
  SeriesBuffer* blk = buf(r->blk);
  const Cell* cells = blk->cells();
  const uint32_t count = (blk->tail - blk->offset) / sizeof(Cell);
  uint32_t n_digests = 0;
  const KeyDigest* dg = length <= kDigestBytes ? digests(r, &n_digests) : nullptr;
  const uint8_t key_type = static_cast<uint8_t>(key->type());
  int32_t removed = -1;
  uint32_t i = h & mask;
  const uint32_t first = i;
  for (uint32_t step = 1;; step++) {
    const Bucket bucket = bk[i];
    if (bucket.tag == kEmpty) break;
    if (bucket.tag == tag) {
      const int32_t pos = first_position(r, bucket.slot);
      const Cell* c = cells + pos;
      int match = -1;
      if (static_cast<uint32_t>(pos) / 2 < n_digests) {
        __builtin_prefetch(c);
        const KeyDigest& d = dg[pos / 2];
        if (d.node != 0) {
          const int m = d.type != key_type || d.length != length ? 0
                        : same_bytes(d.bytes, text, length)      ? 1
                                                                 : ascii_folded_equal(d.bytes, text, length);
          if (m >= 0 && c->node() == d.node && c->head() == 0 && static_cast<uint8_t>(c->type()) == d.type)
            match = m;
        }
      }
      if (match < 0) match = static_cast<uint8_t>(c->type()) != key_type ? 0 : text_matches(c, text, length);
      if (match < 0) return kUndecided;
      if (match == 1) {
        if (static_cast<uint32_t>(pos) + 1 < count && c[1].header != 0) return pos;
        if (removed < 0) removed = pos;
      }
    }
    i = (i + step) & mask;
    if (i == first) break;
  }
  return removed;
}

}  // namespace

int32_t find_map_key(Node table, const Cell* key, const uint8_t* bytes, uint32_t length, uint32_t h) {
  if (bytes) {
    const int32_t found = find_map_text(table, key, bytes, length, h);
    if (found != kUndecided) return found;
  }
  int32_t cursor = -1, start = 0, step = 0, removed = -1;
  while (const Cell* c = find_next(table, key, h, &cursor, &start, &step)) {
    const Record* r = record(table);
    const Cell* cells = block_cells(r);
    const int32_t pos = static_cast<int32_t>(c - cells);
    const int32_t count = static_cast<int32_t>((buf(r->blk)->tail - buf(r->blk)->offset) / sizeof(Cell));
    if (pos + 1 < count && cells[pos + 1].header != 0) return pos;
    if (removed < 0) removed = pos;
  }
  return removed;
}

int32_t find_plain(Node table, const Cell* key, uint32_t h) {
  const Record* r = record(table);
  const uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
  const uint32_t tag = tag_of(h);
  const Bucket* bk = buckets(r);
  const Cell* cells = block_cells(r);
  uint32_t i = h & mask;
  const uint32_t i0 = i;
  for (uint32_t step = 1;; step++) {
    const Bucket bucket = bk[i];
    if (bucket.tag == kEmpty) return -1;
    if (bucket.tag == tag) {
      const int32_t pos = first_position(r, bucket.slot);
      const Cell* c = cells + pos;
      if (c->type() == key->type() && plain_compare(c, key) == Plain::equal) return pos;
    }
    i = (i + step) & mask;
    if (i == i0) return -1;
  }
}

}  // namespace qel::hashtable
