// The packed-data decompressor: tokens, block rules, and inputs that are
// truncated, lying or random (run under ASan: nothing may be read past the
// input).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "services/compression/decompress.h"

namespace qel {
namespace {

// Writes packed data token by token, the way the packer does.
class Packer {
 public:
  // A literal is a 0 flag bit followed by the byte in 8 bits, lowest bit first, and adds one byte
  // to the block's output.
  void literal(uint8_t b) {
    put(0, 1);
    put(b, 8);
    produced_++;
  }
  void literals(const std::string& s) {
    for (char c : s) literal(static_cast<uint8_t>(c));
  }
  // A match of n + 3 bytes starting d + 1 bytes back.
  void match(uint32_t n, uint32_t d) {
    // A 1 flag bit marks a match. Then a run of zeros ended by a 1 picks the length field's width.
    // For example, n = 5 writes 0, 1, then 1 in 2 bits. From 52 up, five zeros are followed by 9
    // bits with no closing 1, which reaches 52 + 511 = 563, the longest match used here.
    put(1, 1);
    if (n < 4) { put(1, 1); put(n, 2); }
    else if (n < 8) { put(0, 1); put(1, 1); put(n - 4, 2); }
    else if (n < 12) { put(0, 2); put(1, 1); put(n - 8, 2); }
    else if (n < 20) { put(0, 3); put(1, 1); put(n - 12, 3); }
    else if (n < 52) { put(0, 4); put(1, 1); put(n - 20, 5); }
    else { put(0, 5); put(n - 52, 9); }
    // Distances below 8 write four zero bits, then 3 bits. Otherwise, bits is the index of d's
    // highest set bit. bits - 2 goes in 4 bits, which is at least 1 here and so never confused
    // with the short form, and then the bits below the top one follow. For d = 259: bits is 8, so
    // 6 is written, then 3 in 8 bits.
    if (d < 8) {
      put(0, 4);
      put(d, 3);
    } else {
      int bits = 31 - __builtin_clz(d);
      put(static_cast<uint32_t>(bits - 2), 4);
      put(d - (1u << bits), bits);
    }
    // The match adds n + 3 bytes to the block's declared length.
    produced_ += n + 3;
  }
  // Closes the block, declaring `length` (by default what it produced).
  void end_block(int64_t length = -1) {
    // The partial byte is flushed with zero padding, so the next block starts on a byte boundary.
    if (count_) bits_.push_back(static_cast<uint8_t>(acc_));
    // Each block is a 4-byte little-endian length followed by its bit bytes. A negative argument
    // declares what was really produced.
    le32(stream_, static_cast<uint32_t>(length < 0 ? produced_ : length));
    stream_.insert(stream_.end(), bits_.begin(), bits_.end());
    // The running total feeds the header's unpacked size in packed(). It counts what was produced,
    // not what was declared.
    total_ += produced_;
    bits_.clear();
    acc_ = 0;
    count_ = 0;
    produced_ = 0;
  }
  // The 8-byte header holds the byte count of the blocks after it and the total unpacked size.
  // Passing a value overrides the total, so a test can lie about it.
  std::vector<uint8_t> packed(int64_t unpacked = -1) const {
    std::vector<uint8_t> out;
    le32(out, static_cast<uint32_t>(stream_.size()));
    le32(out, static_cast<uint32_t>(unpacked < 0 ? total_ : unpacked));
    out.insert(out.end(), stream_.begin(), stream_.end());
    return out;
  }

 private:
  // Writes the lowest byte first.
  static void le32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  // Adds the n low bits of v, lowest first, to acc_ at bit count_. Each full byte moves to bits_.
  void put(uint32_t v, int n) {
    for (int i = 0; i < n; i++) {
      acc_ |= ((v >> i) & 1u) << count_;
      if (++count_ == 8) {
        bits_.push_back(static_cast<uint8_t>(acc_));
        acc_ = 0;
        count_ = 0;
      }
    }
  }
  // stream_ holds the finished blocks, and bits_ the current block's full bytes. acc_ and count_
  // hold its unfinished byte. produced_ counts this block's output, and total_ counts the output
  // of every block.
  std::vector<uint8_t> stream_, bits_;
  uint32_t acc_ = 0;
  int count_ = 0;
  uint32_t produced_ = 0;
  uint64_t total_ = 0;
};

// Decompresses from a heap copy of exactly the input's size, so a read
// past it is caught; null becomes "<null>".
std::string unpack(const std::vector<uint8_t>& in) {
  // The copy gives the input a heap allocation of its own with exactly in.size() bytes.
  std::vector<uint8_t> exact(in.begin(), in.end());
  uint32_t len = 0xDEAD;
  // On success the output belongs to the caller until it is released with compress::free_buffer.
  uint8_t* out = compress::decompress(exact.data(), exact.size(), &len);
  if (!out) return "<null>";
  std::string s(reinterpret_cast<char*>(out), len);
  compress::free_buffer(out);
  return s;
}

TEST(Decompress, Tokens) {
  struct Case {
    const char* what;
    std::function<void(Packer&)> write;
    std::string expect;
  };
  const Case cases[] = {
      {"literals only", [](Packer& p) { p.literals("hello"); }, "hello"},
      {"N = 0 copies 3 bytes", [](Packer& p) { p.literals("ab"); p.match(0, 1); }, "ababa"},
      {"distance 0 repeats the previous byte", [](Packer& p) { p.literals("x"); p.match(2, 0); }, "xxxxxx"},
      {"long match and far distance",
       [](Packer& p) {
         // Three hundred literals cycle through the alphabet. The match then copies 566 bytes
         // starting 260 back.
         for (int i = 0; i < 300; i++) p.literal(static_cast<uint8_t>('a' + i % 26));
         p.match(563, 259);
       },
       [] {
         std::string s;
         for (int i = 0; i < 300; i++) s.push_back(static_cast<char>('a' + i % 26));
         // The expected text is built by the same rule, one byte at a time.
         for (int i = 0; i < 566; i++) s.push_back(s[s.size() - 260]);
         return s;
       }()},
  };
  for (const Case& c : cases) {
    Packer p;
    c.write(p);
    p.end_block();
    EXPECT_EQ(unpack(p.packed()), c.expect) << c.what;
  }
  // Every length code width round-trips.
  for (uint32_t n : {0u, 3u, 4u, 7u, 8u, 11u, 12u, 19u, 20u, 51u, 52u, 563u}) {
    Packer p;
    p.literals("0123456789");
    // Distance 9 reaches the first of the ten digits. Once n + 3 passes 10, the copy reads bytes
    // it has just written, so the expected text is extended one byte at a time from its own start.
    p.match(n, 9);
    p.end_block();
    std::string expect = "0123456789";
    for (uint32_t i = 0; i < n + 3; i++) expect.push_back(expect[i]);
    EXPECT_EQ(unpack(p.packed()), expect) << "N = " << n;
  }
}

TEST(Decompress, BlocksStartOnByteBoundariesAndStandAlone) {
  Packer p;
  p.literals("abc");  // 27 bits: the last byte's spare bits are dropped
  p.end_block();
  p.literals("de");
  p.match(0, 1);
  p.end_block();
  // The second block's match, distance 1 after "de", copies "ded", which gives "abcdeded".
  EXPECT_EQ(unpack(p.packed()), "abcdeded");
  Packer q;
  q.literals("abc");
  q.end_block();
  q.match(0, 0);  // would reach into the previous block
  q.end_block();
  EXPECT_EQ(unpack(q.packed()), "<null>");
}

TEST(Decompress, BadBlocksGiveNull) {
  // The same length is declared in the block and in the header, so the totals agree and only the
  // block rule can refuse.
  auto with_length = [](int64_t declared) {
    Packer p;
    p.literals("a");
    p.end_block(declared);
    return unpack(p.packed(declared));
  };
  EXPECT_EQ(with_length(0), "<null>");
  // This length is one past 1048576, the block size that FullSizeBlocks fills.
  EXPECT_EQ(with_length(1048577), "<null>");
  Packer run_past;
  run_past.literals("ab");
  // Two literals and an 8-byte match make 10 bytes, but the block declares 4.
  run_past.match(5, 0);
  run_past.end_block(4);
  EXPECT_EQ(unpack(run_past.packed(4)), "<null>") << "a match past the block's end";
  Packer before;
  before.literals("a");
  // A match from 4 bytes back, after a single byte, reaches before the block's start.
  before.match(0, 3);
  before.end_block();
  EXPECT_EQ(unpack(before.packed()), "<null>") << "a match before the block's start";
}

TEST(Decompress, LyingOrTruncatedInputsGiveNull) {
  Packer p;
  for (int i = 0; i < 200; i++) p.literal(static_cast<uint8_t>(i));
  p.match(40, 17);
  p.end_block();
  p.literals("tail");
  p.end_block();
  // The first block holds 200 literals plus a 43-byte match, 243 bytes, and the second holds 4,
  // 247 in all. The declared 246 and 248 are each off by one.
  std::vector<uint8_t> good = p.packed();
  ASSERT_NE(unpack(good), "<null>");
  // Declared sizes that differ from what the blocks give.
  for (int64_t declared : {int64_t{0}, int64_t{246}, int64_t{248}, int64_t{0xFFFFFFFF}}) {
    std::vector<uint8_t> bad = good;
    // Bytes 4 to 7 of the header hold the total unpacked size.
    for (int i = 0; i < 4; i++) bad[4 + i] = static_cast<uint8_t>(declared >> (8 * i));
    EXPECT_EQ(unpack(bad), "<null>") << declared;
  }
  // Every truncation, with the stream length told the truth or not.
  for (size_t cut = 0; cut < good.size(); cut++) {
    std::vector<uint8_t> t(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_EQ(unpack(t), "<null>") << cut;
    // When the whole header survives, its stream length is rewritten to match what is left. The
    // header then agrees with the input, and only the blocks are short.
    if (cut >= 8) {
      uint32_t stream = static_cast<uint32_t>(cut - 8);
      for (int i = 0; i < 4; i++) t[static_cast<size_t>(i)] = static_cast<uint8_t>(stream >> (8 * i));
      EXPECT_EQ(unpack(t), "<null>") << cut;
    }
  }
  // A null input of length 0 with a null length pointer gives null.
  EXPECT_EQ(compress::decompress(nullptr, 0, nullptr), nullptr);
}

TEST(Decompress, RandomInputsNeverReadPastTheEnd) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; i++) {
    std::vector<uint8_t> in(8 + rng() % 64);
    for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
    // The stream length is set to match the input, so random data gets past the header and into
    // the token decoding.
    uint32_t stream = static_cast<uint32_t>(in.size() - 8);
    for (int k = 0; k < 4; k++) in[static_cast<size_t>(k)] = static_cast<uint8_t>(stream >> (8 * k));
    // The result is ignored; what matters is that no read goes past the input.
    unpack(in);
  }
}

TEST(Decompress, FullSizeBlocks) {
  Packer p;
  for (int b = 0; b < 2; b++) {
    p.literals("seed");
    uint32_t made = 4;
    // Each block is "seed" plus as many 566-byte matches as fit: 1852 of them reach 1048236 bytes,
    // and 340 'z' literals fill the block to exactly 1048576.
    while (made + 566 <= 1048576) {
      // A match from 4 bytes back repeats "seed" 141 times and then "se".
      p.match(563, 3);
      made += 566;
    }
    while (made < 1048576) {
      p.literal('z');
      made++;
    }
    p.end_block();
  }
  std::string out = unpack(p.packed());
  ASSERT_EQ(out.size(), 2u * 1048576);
  // Each block stands alone, so the second block also begins with "seed".
  EXPECT_EQ(out.substr(0, 8), "seedseed");
  EXPECT_EQ(out.back(), 'z');
}

}  // namespace
}  // namespace qel
