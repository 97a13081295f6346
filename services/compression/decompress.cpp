// The packed-data decompressor.
#include "services/compression/decompress.h"

#include <cstdlib>
#include <memory>

namespace qel::compress {

namespace {

// Each block's declared output length must lie in 1 to this (1,048,576 bytes).
constexpr uint32_t kMaxBlock = 0x100000;
// The most output one input byte can give: the longest match (566 bytes) in
// the fewest bits (22) is about 206 bytes per byte; a declared size above
// this many times the stream cannot be true.
constexpr uint64_t kMaxRatio = 208;

// Byte by byte, so the value is little-endian on any host and the pointer needs no alignment.
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// An LSB-first bit reader over [data + pos, data + end) that reports running
// out instead of reading past the end.
struct Bits {
  const uint8_t* data;
  size_t pos;
  size_t end;
  // Holds `count` unread bits, the next one lowest.
  uint64_t acc = 0;
  int count = 0;
  // Once set it is never cleared; callers test it after each token rather than after each read.
  bool failed = false;

  uint32_t get(int n) {
    while (count < n) {
      if (pos >= end) {
        failed = true;
        return 0;
      }
      acc |= uint64_t{data[pos++]} << count;
      count += 8;
    }
    uint32_t v = static_cast<uint32_t>(acc & ((uint64_t{1} << n) - 1));
    acc >>= n;
    count -= n;
    return v;
  }
};

// A prefix code with six ranges: 1 and 2 bits give 0-3, 01 and 2 bits give 4-7, then 8-11, 12-19,
// 20-51, and 00000 with 9 bits gives 52-563. For example, bits 0, 1, then 3 give 7.
uint32_t length_code(Bits& b) {
  if (b.get(1)) return b.get(2);
  if (b.get(1)) return 4 + b.get(2);
  if (b.get(1)) return 8 + b.get(2);
  if (b.get(1)) return 12 + b.get(3);
  if (b.get(1)) return 20 + b.get(5);
  return 52 + b.get(9);
}

// A 4-bit field f gives n = f + 2. f = 0 reads 3 bits (0-7); otherwise the distance is 2^n plus n
// bits, so f = 1 gives 8-15.
uint32_t distance_code(Bits& b) {
  int n = 2 + static_cast<int>(b.get(4));
  if (n == 2) return b.get(3);
  return (uint32_t{1} << n) + b.get(n);
}

}  // namespace

uint8_t* decompress(const uint8_t* packed, size_t packed_length, uint32_t* out_length, uint32_t max_size) {
  if (!packed || packed_length < 8) return nullptr;
  uint32_t stream_length = le32(packed);
  uint32_t unpacked = le32(packed + 4);
  // packed_length is at least 8 here, so the subtraction cannot wrap.
  if (stream_length > packed_length - 8) return nullptr;
  if (unpacked > max_size || unpacked > uint64_t{stream_length} * kMaxRatio) return nullptr;
  // At least one byte, so an empty result is still a non-null block; every early return frees it.
  std::unique_ptr<uint8_t, decltype(&std::free)> out(static_cast<uint8_t*>(std::malloc(unpacked ? unpacked : 1)),
                                                      &std::free);
  if (!out) return nullptr;
  const uint8_t* stream = packed + 8;
  size_t pos = 0;
  uint64_t produced = 0;
  while (pos < stream_length) {
    if (stream_length - pos < 4) return nullptr;
    uint32_t block_length = le32(stream + pos);
    pos += 4;
    if (block_length < 1 || block_length > kMaxBlock) return nullptr;
    // Keeps every write of the block inside the `unpacked` bytes allocated.
    if (produced + block_length > unpacked) return nullptr;
    uint8_t* block = out.get() + produced;
    // Each block's bits start on a byte boundary; the unused bits of the last byte before it are
    // dropped.
    Bits bits{stream, pos, stream_length};
    uint32_t i = 0;
    while (i < block_length) {
      if (bits.get(1) == 0) {
        uint32_t byte = bits.get(8);
        if (bits.failed) return nullptr;
        block[i++] = static_cast<uint8_t>(byte);
        continue;
      }
      uint32_t n = length_code(bits);
      uint32_t d = distance_code(bits);
      if (bits.failed) return nullptr;
      // With d < i the copy begins inside the block. It goes byte by byte, so an overlap repeats
      // bytes: d = 0 writes the previous byte n + 3 times.
      if (d >= i || uint64_t{i} + n + 3 > block_length) return nullptr;
      uint32_t from = i - d - 1;
      for (uint32_t k = 0; k < n + 3; k++) block[i++] = block[from + k];
    }
    if (bits.failed) return nullptr;
    pos = bits.pos;
    produced += block_length;
  }
  if (produced != unpacked) return nullptr;
  if (out_length) *out_length = static_cast<uint32_t>(produced);
  return out.release();
}

void free_buffer(uint8_t* block) { std::free(block); }

}  // namespace qel::compress
