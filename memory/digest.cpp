/*
 * Hashes the series memory with 64-bit FNV-1a: first the node count, then for each node either a
 * zero word when it is free or its flags, head offset, tail and head-to-tail bytes.
 */
#include "memory/digest.h"

#include "memory/series_gc.h"

namespace qel::memory {

namespace {

// FNV-1a, 64 bits.
constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

uint64_t mix(uint64_t h, const uint8_t* bytes, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) h = (h ^ bytes[i]) * kPrime;
  return h;
}

uint64_t mix_word(uint64_t h, uint32_t word) {
  // Bytes go in low-to-high order whatever the host's byte order, so the digest does not depend on
  // it.
  const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  return mix(h, bytes, 4);
}

}  // namespace

uint64_t heap_digest() {
  uint64_t h = mix_word(kOffsetBasis, gc::node_high);
  for (Node n = 1; n < gc::node_high; n++) {
    if (!gc::node_in_use(n)) {
      h = mix_word(h, 0);
      continue;
    }
    SeriesBuffer* s = series(n);
    // The mark and compiled bits are masked out, so they play no part in the digest.
    h = mix_word(h, s->flags & ~(series_flag::mark | series_flag::compiled));
    h = mix_word(h, s->offset);
    h = mix_word(h, s->tail);
    if (s->tail > s->offset) h = mix(h, s->head_ptr(), s->tail - s->offset);
  }
  return h;
}

}  // namespace qel::memory
