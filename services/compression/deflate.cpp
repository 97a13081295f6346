// The DEFLATE compressor, the zlib and gzip containers and the method words
// (see deflate.h; the decompressor is in inflate.cpp).
//
// The compressor finds matches with hash chains: every position's next 4
// bytes are hashed, and the positions with the same hash form a chain,
// newest first, over the last 32 KB. Matching is lazy: a match found at one
// position is written only if the next position does not start a longer
// one; otherwise its first byte goes out as a literal and the longer match
// is kept instead. The limits (128 links followed, a quarter of that once a
// match of 8 is pending, no search past 128 bytes or once a match of 16 is
// pending, a 3-byte match more than 4 KB back dropped) trade a little size
// for a lot of speed. Hashing 4 bytes rather than 3 keeps the chains free
// of candidates that can give 3 bytes at most: on source text the output
// is a little smaller and compressing takes 20% less time, though most
// 3-byte matches are no longer found.
//
// Symbols collect in a buffer; each full buffer (and the rest at the end)
// becomes one block, written whichever way is smallest: with Huffman codes
// made for it (lengths limited to 15 bits, 7 for the code of the code
// lengths), with the fixed codes, or stored as it is. So data that do not
// compress grow by 5 bytes per stored block only.
#include "services/compression/deflate.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/signals.h"
#include "services/checksum/checksum.h"
#include "services/compression/deflate_tables.h"

namespace qel::deflate {

namespace {

constexpr const char* kMethodNames[] = {"zlib", "deflate", "gzip"};
SymbolId method_symbols[3] = {};

constexpr int kLiteralSymbols = 286;  // 0-255, end of block 256, lengths 257-285
constexpr int kEndOfBlock = 256;
constexpr int kMaxLengthBits = 7;

// The low `length` bits of a code (1-15) in reverse order.
constexpr uint32_t reverse_bits(uint32_t code, int length) {
  uint32_t v = code;
  v = (v >> 1 & 0x5555) | (v & 0x5555) << 1;
  v = (v >> 2 & 0x3333) | (v & 0x3333) << 2;
  v = (v >> 4 & 0x0F0F) | (v & 0x0F0F) << 4;
  v = (v >> 8 & 0x00FF) | (v & 0x00FF) << 8;
  return v >> (16 - length);
}

// Each match length 3-258 as its length code (0-28, symbol 257 + code).
struct LengthCodes {
  uint8_t code[259];
};
constexpr LengthCodes make_length_codes() {
  LengthCodes t{};
  for (int code = 0; code < kLengthCodes; code++) {
    const int last = code == 27 ? 257 : code == 28 ? 258 : kLengthBase[code] + (1 << kLengthExtra[code]) - 1;
    for (int len = kLengthBase[code]; len <= last; len++) t.code[len] = static_cast<uint8_t>(code);
  }
  return t;
}
constexpr LengthCodes kLengths = make_length_codes();

// The distance code of a distance: distances 1-256 by d - 1, larger ones by
// 256 + ((d - 1) >> 7).
struct DistanceCodes {
  uint8_t code[512];
};
constexpr DistanceCodes make_distance_codes() {
  DistanceCodes t{};
  for (int code = 0; code < kDistanceCodes; code++) {
    const int first = kDistanceBase[code];
    const int last = first + (1 << kDistanceExtra[code]) - 1;
    for (int d = first; d <= last; d++) {
      if (d <= 256) t.code[d - 1] = static_cast<uint8_t>(code);
      else t.code[256 + ((d - 1) >> 7)] = static_cast<uint8_t>(code);
    }
  }
  return t;
}
constexpr DistanceCodes kDistances = make_distance_codes();

inline int distance_code(uint32_t d) { return kDistances.code[d <= 256 ? d - 1 : 256 + ((d - 1) >> 7)]; }

// The fixed codes' lengths: literal/length 0-143 8 bits, 144-255 9, 256-279
// 7, 280-287 8; every distance 5 bits.
struct FixedLengths {
  uint8_t literal[288];
  uint8_t distance[kDistanceCodes];
};
constexpr FixedLengths make_fixed_lengths() {
  FixedLengths t{};
  for (int s = 0; s < 288; s++) t.literal[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  for (int s = 0; s < kDistanceCodes; s++) t.distance[s] = 5;
  return t;
}
constexpr FixedLengths kFixed = make_fixed_lengths();

// --- the bit writer

// Bits are appended least significant first; whole bytes go out four at a
// time. A byte is stored only below the output's end, but the position
// always advances, so it ends at the size the output needed.
struct BitWriter {
  uint8_t* out;
  size_t capacity;
  size_t position = 0;
  uint64_t buffer = 0;
  int count = 0;

  // At most 32 bits at a time.
  void put(uint32_t bits, int n) {
    buffer |= static_cast<uint64_t>(bits) << count;
    count += n;
    if (count >= 32) {
      if (position + 4 <= capacity) {
        const uint32_t word = static_cast<uint32_t>(buffer);
        const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                  static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
        std::memcpy(out + position, bytes, 4);
      } else {
        for (int i = 0; i < 4; i++)
          if (position + i < capacity) out[position + i] = static_cast<uint8_t>(buffer >> (8 * i));
      }
      position += 4;
      buffer >>= 32;
      count -= 32;
    }
  }
  // Pads the last byte with zero bits and writes what is left: the output
  // is then at a byte boundary.
  void finish() {
    while (count > 0) {
      if (position < capacity) out[position] = static_cast<uint8_t>(buffer);
      position++;
      buffer >>= 8;
      count -= 8;
    }
    buffer = 0;
    count = 0;
  }
  // Bytes as they are, at a byte boundary (after finish).
  void copy(const uint8_t* from, size_t n) {
    if (position < capacity) std::memcpy(out + position, from, std::min(n, capacity - position));
    position += n;
  }
};

// Bytes as stored blocks of at most 65,535 bytes each (one, empty, for no
// bytes); the last one final when `last`.
void write_stored(BitWriter& w, const uint8_t* in, size_t n, bool last) {
  size_t at = 0;
  do {
    const size_t piece = std::min<size_t>(n - at, 65535);
    w.put(last && at + piece == n ? 1 : 0, 3);  // BTYPE 00
    w.finish();
    const uint8_t lengths[4] = {static_cast<uint8_t>(piece), static_cast<uint8_t>(piece >> 8),
                                static_cast<uint8_t>(~piece), static_cast<uint8_t>(~piece >> 8)};
    w.copy(lengths, 4);
    w.copy(in + at, piece);
    at += piece;
  } while (at < n);
}

// --- codes

struct Code {
  uint16_t bits;  // the code, bit-reversed for the LSB-first writer
  uint8_t length;
};

// The canonical codes of the given lengths (RFC 1951, 3.2.2).
constexpr void make_codes(const uint8_t* lengths, int n, Code* codes) {
  uint32_t count[kMaxBits + 1] = {};
  for (int s = 0; s < n; s++) count[lengths[s]]++;
  count[0] = 0;
  uint32_t next[kMaxBits + 1] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= kMaxBits; bits++) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < n; s++) {
    const int len = lengths[s];
    codes[s] = {static_cast<uint16_t>(len ? reverse_bits(next[len]++, len) : 0), static_cast<uint8_t>(len)};
  }
}

struct FixedCodes {
  Code literal[288];
  Code distance[kDistanceCodes];
};
constexpr FixedCodes make_fixed_codes() {
  FixedCodes t{};
  make_codes(kFixed.literal, 288, t.literal);
  make_codes(kFixed.distance, kDistanceCodes, t.distance);
  return t;
}
constexpr FixedCodes kFixedCodes = make_fixed_codes();

// Frequencies with at least two symbols used: a code of one symbol would be
// incomplete, which some inflaters refuse. The extra symbols are never
// written.
void use_two(uint32_t* freq, int n) {
  int used = 0;
  for (int s = 0; s < n && used < 2; s++) used += freq[s] != 0;
  for (int s = 0; s < n && used < 2; s++)
    if (freq[s] == 0) freq[s] = 1, used++;
}

// --- matching

constexpr size_t kWindow = 32768;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr int kMaxHashBits = 15;
constexpr size_t kHashed = 4;       // bytes hashed
constexpr int kMaxChain = 128;      // links followed at most
constexpr size_t kGoodMatch = 8;    // a pending match this long: a quarter of the links
constexpr size_t kLazyMatch = 16;   // a pending match this long: no search at the next position
constexpr size_t kNiceMatch = 128;  // a match this long ends the search
constexpr size_t kTooFar = 4096;    // a 3-byte match farther back is not worth its distance
constexpr size_t kBlockSymbols = 32767;

// How far the bytes at a and b agree, at most `limit` (a < b).
inline size_t match_length(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

// The compressor's working memory: the hash chains and one block's symbols.
// The lists code_lengths works in (19 KB: kept off the machine stack, which
// a compression on a small stack ran off the end of).
struct LengthLists {
  int order[kLiteralSymbols];
  uint8_t is_coin[kMaxBits][2 * kLiteralSymbols];
  uint64_t below[2 * kLiteralSymbols], list[2 * kLiteralSymbols];
};
void code_lengths_in(const uint32_t* freq, int n, int limit, uint8_t* lengths, LengthLists& lists);

struct Work {
  LengthLists lists;
  uint32_t head[1 << kMaxHashBits];  // per hash, its newest position (0 also when none)
  uint32_t prev[kWindow];            // per position mod 32 KB, the one before in its chain
  // A literal is its byte; a match is its length | distance << 16.
  uint32_t symbols[kBlockSymbols];
};

class Encoder {
 public:
  Encoder(Work* work, uint8_t* out, size_t capacity, const uint8_t* in, size_t n)
      : work_(work), w_{out, capacity}, in_(in), n_(n) {
    int bits = 8;
    while (bits < kMaxHashBits && (size_t{1} << bits) < n) bits++;
    hash_shift_ = 32 - bits;
    std::memset(work_->head, 0, sizeof(uint32_t) << bits);
  }

  void run();
  size_t size() const { return w_.position; }

 private:
  uint32_t hash(size_t p) const {
    uint32_t v;
    std::memcpy(&v, in_ + p, 4);
    return (v * 0x9E3779B1u) >> hash_shift_;
  }
  // Adds p (with 4 bytes from it) to its chain.
  void insert(size_t p) {
    const uint32_t h = hash(p);
    work_->prev[p & (kWindow - 1)] = work_->head[h];
    work_->head[h] = static_cast<uint32_t>(p);
  }
  size_t longest_match(size_t p, size_t better_than, size_t* distance) const;
  void literal(uint8_t byte) {
    work_->symbols[count_++] = byte;
    literal_freq_[byte]++;
    block_end_++;
    if (count_ == kBlockSymbols) flush(false);
  }
  void match(size_t length, size_t distance) {
    work_->symbols[count_++] = static_cast<uint32_t>(length | distance << 16);
    literal_freq_[257 + kLengths.code[length]]++;
    distance_freq_[distance_code(static_cast<uint32_t>(distance))]++;
    block_end_ += length;
    if (count_ == kBlockSymbols) flush(false);
  }
  void flush(bool last);
  void write_symbols(const Code* literals, const Code* distances);

  Work* work_;
  BitWriter w_;
  const uint8_t* in_;
  size_t n_;
  int hash_shift_;
  size_t count_ = 0;                      // symbols in the block
  size_t block_start_ = 0, block_end_ = 0;  // the input the block covers
  uint32_t literal_freq_[kLiteralSymbols] = {};
  uint32_t distance_freq_[kDistanceCodes] = {};
};

// The longest match for p longer than `better_than` (0 if none), following
// p's chain (p already inserted) back at most 32 KB.
size_t Encoder::longest_match(size_t p, size_t better_than, size_t* distance) const {
  const size_t limit = std::min<size_t>(kMaxMatch, n_ - p);
  if (better_than >= limit) return 0;
  const size_t nice = std::min(kNiceMatch, limit);
  const size_t lowest = p > kWindow ? p - kWindow : 0;
  int chain = better_than >= kGoodMatch ? kMaxChain / 4 : kMaxChain;
  const uint8_t* here = in_ + p;
  size_t best = better_than;
  size_t q = work_->prev[p & (kWindow - 1)];
  // An empty head reads as position 0, whose bytes are compared like any
  // other's. Chains run strictly backwards: a link that does not (position
  // 0's, a slot reused by a newer position) ends them.
  while (q < p && q >= lowest) {
    const uint8_t* there = in_ + q;
    if (there[best] == here[best] && there[0] == here[0] && there[1] == here[1]) {
      const size_t len = match_length(there, here, limit);
      if (len > best) {
        best = len;
        *distance = p - q;
        if (len >= nice) break;
      }
    }
    if (--chain == 0) break;
    const size_t next = work_->prev[q & (kWindow - 1)];
    if (next >= q) break;
    q = next;
  }
  return best > better_than ? best : 0;
}

void Encoder::run() {
  size_t p = 0;
  // The step at p - 1 not written yet: a literal, or a match when
  // pending_length is at least 3.
  bool pending = false;
  size_t pending_length = 0, pending_distance = 0;
  while (p < n_) {
    const bool hashable = p + kHashed <= n_;
    if (hashable) insert(p);
    size_t length = 0, distance = 0;
    if (hashable && pending_length < kLazyMatch) {
      length = longest_match(p, std::max<size_t>(pending_length, kMinMatch - 1), &distance);
      if (length == kMinMatch && distance > kTooFar) length = 0;
    }
    if (pending && pending_length >= kMinMatch && length <= pending_length) {
      match(pending_length, pending_distance);
      const size_t end = p - 1 + pending_length;
      for (size_t q = p + 1; q < end && q + kHashed <= n_; q++) insert(q);
      p = end;
      pending = false;
      pending_length = 0;
      continue;
    }
    if (pending) literal(in_[p - 1]);
    pending = true;
    pending_length = length;
    pending_distance = distance;
    p++;
  }
  if (pending) literal(in_[p - 1]);
  flush(true);
  w_.finish();
}

void Encoder::write_symbols(const Code* literals, const Code* distances) {
  for (size_t i = 0; i < count_; i++) {
    const uint32_t s = work_->symbols[i];
    if (s < 256) {
      w_.put(literals[s].bits, literals[s].length);
      continue;
    }
    const uint32_t length = s & 0xFFFF, distance = s >> 16;
    const int lc = kLengths.code[length];
    const Code& l = literals[257 + lc];
    w_.put(l.bits | (length - kLengthBase[lc]) << l.length, l.length + kLengthExtra[lc]);
    const int dc = distance_code(distance);
    const Code& d = distances[dc];
    w_.put(d.bits | (distance - kDistanceBase[dc]) << d.length, d.length + kDistanceExtra[dc]);
  }
  w_.put(literals[kEndOfBlock].bits, literals[kEndOfBlock].length);
}

// Writes the block in hand, the smallest of the three ways, and starts the
// next one.
void Encoder::flush(bool last) {
  // Ctrl-C at the console halts a long compression between two blocks.
  if (runtime::interrupt_pending) [[unlikely]] runtime::take_interrupt();
  literal_freq_[kEndOfBlock] = 1;
  // Bits every coded form spends on the extra bits of lengths and distances.
  uint64_t extra = 0;
  for (int c = 0; c < kLengthCodes; c++) extra += uint64_t{literal_freq_[257 + c]} * kLengthExtra[c];
  for (int c = 0; c < kDistanceCodes; c++) extra += uint64_t{distance_freq_[c]} * kDistanceExtra[c];

  uint64_t fixed_bits = 3 + extra;
  for (int s = 0; s < kLiteralSymbols; s++) fixed_bits += uint64_t{literal_freq_[s]} * kFixed.literal[s];
  for (int s = 0; s < kDistanceCodes; s++) fixed_bits += uint64_t{distance_freq_[s]} * 5;

  // The block's own codes.
  uint32_t lf[kLiteralSymbols], df[kDistanceCodes];
  std::memcpy(lf, literal_freq_, sizeof lf);
  std::memcpy(df, distance_freq_, sizeof df);
  use_two(lf, kLiteralSymbols);
  use_two(df, kDistanceCodes);
  uint8_t lengths[kLiteralSymbols + kDistanceCodes];
  code_lengths_in(lf, kLiteralSymbols, kMaxBits, lengths, work_->lists);
  code_lengths_in(df, kDistanceCodes, kMaxBits, lengths + kLiteralSymbols, work_->lists);
  int hlit = kLiteralSymbols, hdist = kDistanceCodes;
  while (lengths[hlit - 1] == 0) hlit--;
  while (lengths[kLiteralSymbols + hdist - 1] == 0) hdist--;
  // The literal/length and distance lengths as one sequence, run-length
  // coded: 16 repeats the previous length 3-6 times, 17 and 18 give 3-10
  // and 11-138 zeros.
  uint8_t all[kLiteralSymbols + kDistanceCodes];
  std::memcpy(all, lengths, hlit);
  std::memcpy(all + hlit, lengths + kLiteralSymbols, hdist);
  const int total = hlit + hdist;
  uint8_t runs[kLiteralSymbols + kDistanceCodes], run_extra[kLiteralSymbols + kDistanceCodes];
  int nruns = 0;
  uint32_t cf[kCodeLengthSymbols] = {};
  auto emit = [&](int symbol, int extra_value) {
    runs[nruns] = static_cast<uint8_t>(symbol);
    run_extra[nruns++] = static_cast<uint8_t>(extra_value);
    cf[symbol]++;
  };
  for (int i = 0; i < total;) {
    const uint8_t v = all[i];
    int run = 1;
    while (i + run < total && all[i + run] == v) run++;
    i += run;
    if (v == 0) {
      for (; run >= 11; run -= std::min(run, 138)) emit(18, std::min(run, 138) - 11);
      if (run >= 3) emit(17, run - 3), run = 0;
    } else {
      emit(v, 0);
      for (run--; run >= 3; run -= std::min(run, 6)) emit(16, std::min(run, 6) - 3);
    }
    for (; run > 0; run--) emit(v, 0);
  }
  uint32_t cf_used[kCodeLengthSymbols];
  std::memcpy(cf_used, cf, sizeof cf);
  use_two(cf_used, kCodeLengthSymbols);
  uint8_t clen[kCodeLengthSymbols];
  code_lengths_in(cf_used, kCodeLengthSymbols, kMaxLengthBits, clen, work_->lists);
  int hclen = kCodeLengthSymbols;
  while (hclen > 4 && clen[kCodeLengthOrder[hclen - 1]] == 0) hclen--;
  uint64_t dynamic_bits = 3 + 5 + 5 + 4 + 3 * uint64_t(hclen) + extra;
  for (int s = 0; s < kCodeLengthSymbols; s++) dynamic_bits += uint64_t{cf[s]} * clen[s];
  dynamic_bits += uint64_t{cf[16]} * 2 + uint64_t{cf[17]} * 3 + uint64_t{cf[18]} * 7;
  for (int s = 0; s < kLiteralSymbols; s++) dynamic_bits += uint64_t{literal_freq_[s]} * lengths[s];
  for (int s = 0; s < kDistanceCodes; s++)
    dynamic_bits += uint64_t{distance_freq_[s]} * lengths[kLiteralSymbols + s];

  // Stored: per piece of at most 65,535 bytes, 3 bits, the padding to a
  // byte (at most 7 bits, exact for the first piece), the 4 bytes of its
  // length, the bytes.
  const size_t bytes = block_end_ - block_start_;
  const uint64_t pieces = bytes == 0 ? 1 : (bytes + 65534) / 65535;
  const uint64_t first_pad = (8 - (w_.count + 3) % 8) % 8;
  const uint64_t stored_bits = pieces * (3 + 32) + first_pad + (pieces - 1) * 5 + 8 * uint64_t{bytes};

  if (stored_bits <= fixed_bits && stored_bits <= dynamic_bits) {
    write_stored(w_, in_ + block_start_, block_end_ - block_start_, last);
  } else if (fixed_bits <= dynamic_bits) {
    w_.put(last ? 1 | 1 << 1 : 1 << 1, 3);  // BTYPE 01
    write_symbols(kFixedCodes.literal, kFixedCodes.distance);
  } else {
    Code literals[kLiteralSymbols], distances[kDistanceCodes], lengths_code[kCodeLengthSymbols];
    make_codes(lengths, kLiteralSymbols, literals);
    make_codes(lengths + kLiteralSymbols, kDistanceCodes, distances);
    make_codes(clen, kCodeLengthSymbols, lengths_code);
    w_.put(last ? 1 | 2 << 1 : 2 << 1, 3);  // BTYPE 10
    w_.put(static_cast<uint32_t>(hlit - 257), 5);
    w_.put(static_cast<uint32_t>(hdist - 1), 5);
    w_.put(static_cast<uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; i++) w_.put(clen[kCodeLengthOrder[i]], 3);
    static constexpr uint8_t kRunExtraBits[3] = {2, 3, 7};
    for (int i = 0; i < nruns; i++) {
      const Code& c = lengths_code[runs[i]];
      w_.put(c.bits, c.length);
      if (runs[i] >= 16) w_.put(run_extra[i], kRunExtraBits[runs[i] - 16]);
    }
    write_symbols(literals, distances);
  }
  count_ = 0;
  block_start_ = block_end_;
  std::memset(literal_freq_, 0, sizeof literal_freq_);
  std::memset(distance_freq_, 0, sizeof distance_freq_);
}

inline void put_be32(uint8_t* out, size_t capacity, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    if (at + i < capacity) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline void put_le32(uint8_t* out, size_t capacity, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    if (at + i < capacity) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Package-merge: the symbols used, lightest first, are coins of their
// weight at every depth 1..limit; a list per depth holds the coins of that
// depth merged with the packages of two made from the list below it. The
// 2m - 2 lightest items of the top list (m symbols used) give each symbol
// its length: the number of times it is among the items taken, counting
// within the packages taken at each depth. Since every list keeps the
// symbols in order, the coins taken at a depth are always the lightest k.
void code_lengths_in(const uint32_t* freq, int n, int limit, uint8_t* lengths, LengthLists& lists) {
  constexpr int kMaxSymbols = kLiteralSymbols;
  std::memset(lengths, 0, static_cast<size_t>(n));
  if (n > kMaxSymbols || limit > kMaxBits) return;
  int* const order = lists.order;
  int m = 0;
  for (int s = 0; s < n; s++)
    if (freq[s]) order[m++] = s;
  if (m == 0) return;
  if (m == 1) {
    lengths[order[0]] = 1;
    return;
  }
  std::sort(order, order + m, [&](int a, int b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
  const int keep = 2 * m - 2;  // items any list needs at most
  limit = std::min(limit, m - 1);  // no code of m symbols needs more
  // is_coin[d][i]: whether item i of depth d's list is a coin (d = 0 the
  // deepest list, which is all coins).
  auto& is_coin = lists.is_coin;
  uint64_t* const below = lists.below;
  uint64_t* const list = lists.list;
  int below_size = m;
  for (int i = 0; i < m; i++) below[i] = freq[order[i]];
  for (int d = 1; d < limit; d++) {
    // Merge the coins with the packages of the list below.
    const int packages = below_size / 2;
    int size = 0, c = 0, k = 0;
    while (size < keep && (c < m || k < packages)) {
      const uint64_t package = k < packages ? below[2 * k] + below[2 * k + 1] : 0;
      const bool coin = k == packages || (c < m && freq[order[c]] <= package);
      is_coin[d][size] = coin;
      if (coin) {
        list[size++] = freq[order[c++]];
      } else {
        list[size++] = package;
        k++;
      }
    }
    std::memcpy(below, list, sizeof(uint64_t) * size);
    below_size = size;
  }
  // Walk down from the top list, taking 2m - 2 items there.
  int take = keep;
  for (int d = limit - 1; d >= 0 && take > 0; d--) {
    int coins = take;
    if (d > 0) {
      coins = 0;
      for (int i = 0; i < take; i++) coins += is_coin[d][i];
    }
    for (int i = 0; i < coins; i++) lengths[order[i]]++;
    take = 2 * (take - coins);
  }
}

}  // namespace

void code_lengths(const uint32_t* freq, int n, int limit, uint8_t* lengths) {
  const auto lists = std::make_unique_for_overwrite<LengthLists>();
  code_lengths_in(freq, n, limit, lengths, *lists);
}

void init() {
  for (int i = 0; i < 3; i++) method_symbols[i] = symbol::resolve(symbol::make(kMethodNames[i]));
}

bool method_of(SymbolId sym, Method* method) {
  if (sym == 0) return false;
  const SymbolId canonical = symbol::resolve(sym);
  for (int i = 0; i < 3; i++)
    if (method_symbols[i] == canonical) {
      *method = static_cast<Method>(i);
      return true;
    }
  return false;
}

int32_t compress(uint8_t* out, size_t* capacity, const uint8_t* in, size_t n) {
  const size_t room = *capacity;
  size_t size;
  std::unique_ptr<Work> work(new (std::nothrow) Work);
  if (work) {
    Encoder e(work.get(), out, room, in, n);
    e.run();
    size = e.size();
  } else {
    // No memory for the matcher: the input as it is.
    BitWriter w{out, room};
    write_stored(w, in, n, true);
    size = w.position;
  }
  *capacity = size;
  return size > room ? kTooSmall : kDone;
}

// --- zlib

int32_t zlib_encode(uint8_t* out, size_t* capacity, const uint8_t* in, size_t n) {
  const size_t room = *capacity;
  if (room < 6) {
    *capacity = n + 6;
    return kBadContainer;
  }
  out[0] = 0x78;  // deflate with a 32 KB window
  out[1] = 0x9C;  // the default level; (0x78 << 8 | 0x9C) is a multiple of 31
  size_t data = room - 6;
  const int32_t status = compress(out + 2, &data, in, n);
  const size_t size = data + 6;
  put_be32(out, room, 2 + data, crypto::adler32(in, n));
  *capacity = size;
  return status == kDone ? kDone : kTooSmall;
}

int32_t zlib_decode(uint8_t* out, size_t* capacity, const uint8_t* in, size_t n) {
  if (n < 6) return kBadContainer;
  const uint32_t cmf = in[0], flg = in[1];
  if ((cmf << 8 | flg) % 31 != 0 || (cmf & 0x0F) != 8 || (cmf >> 4) >= 8 || (flg & 0x20))
    return kBadContainer;
  const int32_t status = decompress(out, capacity, in + 2, n - 6);
  if (status != kDone) return status;
  const uint8_t* t = in + n - 4;
  const uint32_t stored = uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
  return crypto::adler32(out, *capacity) == stored ? kDone : kBadContainer;
}

// --- gzip

namespace {
constexpr uint8_t kGzipId1 = 0x1F, kGzipId2 = 0x8B, kGzipDeflate = 8;
constexpr uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr size_t kGzipHeader = 10;
}  // namespace

size_t gzip_data_start(const uint8_t* in, size_t n) {
  if (n <= kGzipHeader + kGzipTrailer - 1) return 0;
  const uint8_t flags = in[3];
  if (in[0] != kGzipId1 || in[1] != kGzipId2 || in[2] != kGzipDeflate || flags >= 32) return 0;
  const size_t end = n - kGzipTrailer;  // where the header and data must end
  size_t p = kGzipHeader;
  if (flags & kFlagExtra) {
    if (p + 2 > end) return 0;
    const size_t extra = in[p] | size_t{in[p + 1]} << 8;
    p += 2;
    if (extra > end - p) return 0;
    p += extra;
  }
  for (uint8_t field : {kFlagName, kFlagComment}) {
    if (!(flags & field)) continue;
    const void* nul = p < end ? std::memchr(in + p, 0, end - p) : nullptr;
    if (!nul) return 0;
    p = static_cast<size_t>(static_cast<const uint8_t*>(nul) - in) + 1;
  }
  if (flags & kFlagHcrc) {
    if (p + 2 > end) return 0;
    const uint32_t stored = in[p] | uint32_t{in[p + 1]} << 8;
    if ((crypto::crc32(in, p) & 0xFFFF) != stored) return 0;
    p += 2;
  }
  return p;
}

int32_t gzip_encode(uint8_t* out, size_t* capacity, const uint8_t* in, size_t n) {
  const size_t room = *capacity;
  if (const size_t p = gzip_data_start(in, n)) {
    // Possibly one whole gzip member, handed back as it is if so: its data
    // must expand to the stored size (measured first, so that a false size
    // asks for no room) and end at the trailer, and their CRC-32, which
    // needs the output, must match. Anything else is data to compress.
    const size_t end = n - kGzipTrailer;
    const uint32_t size = get_le32(in + end + 4);
    size_t measured = 0;
    const int32_t status = decompress(nullptr, &measured, in + p, end - p);
    if ((status == kDone || status == kTooSmall) && measured == size) {
      const size_t need = std::max({size_t{size}, n, static_cast<size_t>(compress_bound(n))});
      if (room < need) {
        *capacity = need;
        return kTooSmall;
      }
      size_t produced = room;
      if (gzip_decode(out, &produced, in, n) == kDone) {
        std::memmove(out, in, n);
        *capacity = n;
        return kDone;
      }
    }
  }
  if (room < kGzipHeader + kGzipTrailer) {
    *capacity = n + kGzipHeader + kGzipTrailer;
    return kBadContainer;
  }
  // ID1 ID2 CM FLG, MTIME 0, XFL 0 (neither fastest nor smallest), OS 4.
  const uint8_t header[kGzipHeader] = {kGzipId1, kGzipId2, kGzipDeflate, 0, 0, 0, 0, 0, 0, 4};
  std::memcpy(out, header, kGzipHeader);
  size_t data = room - kGzipHeader - kGzipTrailer;
  const int32_t status = compress(out + kGzipHeader, &data, in, n);
  const size_t at = kGzipHeader + data;
  put_le32(out, room, at, crypto::crc32(in, n));
  put_le32(out, room, at + 4, static_cast<uint32_t>(n));
  *capacity = at + kGzipTrailer;
  return status == kDone ? kDone : kTooSmall;
}

int32_t gzip_decode(uint8_t* out, size_t* capacity, const uint8_t* in, size_t n) {
  const size_t p = gzip_data_start(in, n);
  if (!p) return kBadContainer;
  const size_t end = n - kGzipTrailer;
  const uint32_t crc = get_le32(in + end);
  const uint32_t size = get_le32(in + end + 4);
  // A stored size that the data could never produce is refused before
  // anyone makes room for it.
  if (size > expansion_bound(end - p)) return kBadContainer;
  if (size > *capacity) {
    *capacity = size;
    return kTooSmall;
  }
  size_t produced = *capacity;
  const int32_t status = decompress(out, &produced, in + p, end - p);
  if (status != kDone || produced != size || crypto::crc32(out, produced) != crc)
    return kBadContainer;
  *capacity = size;
  return kDone;
}

}  // namespace qel::deflate
