// The tables of the DEFLATE format that the compressor (deflate.cpp) and
// the decompressor (inflate.cpp) share: what each length and distance code
// stands for, and the order in which a dynamic block's header lists the
// lengths of the code-length code; and the gzip trailer that both files'
// gzip readers take apart (one member: deflate.cpp; several: inflate.cpp).
//
// Length code c (symbol 257 + c) is a match of kLengthBase[c] plus the
// value of its kLengthExtra[c] extra bits; distance code c is
// kDistanceBase[c] plus its kDistanceExtra[c] extra bits. Length code 28 is
// 258 alone, though 227 + 5 extra bits could reach further.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::deflate {

inline constexpr int kMaxBits = 15;           // the longest Huffman code
inline constexpr int kLengthCodes = 29;       // length symbols 257-285
inline constexpr int kDistanceCodes = 30;     // the distance codes that mean a distance
inline constexpr int kCodeLengthSymbols = 19; // the code of the code lengths

inline constexpr uint16_t kLengthBase[kLengthCodes] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistanceBase[kDistanceCodes] = {
    1,    2,    3,    4,    5,    7,    9,    13,   17,    25,    33,    49,   65,   97,  129,
    193,  257,  385,  513,  769,  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistanceExtra[kDistanceCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,
                                                           4, 4, 5, 5, 6, 6, 7, 7,  8,  8,
                                                           9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

// A gzip member ends in 8 bytes: the CRC-32 of its data, then their size
// modulo 2^32, both little-endian words.
inline constexpr size_t kGzipTrailer = 8;

inline uint32_t get_le32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace qel::deflate
