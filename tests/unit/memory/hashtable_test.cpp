// The hash table through its C++ interface, with cells built here: sizing
// and growth, hash! chains and deletion, skip/last/reverse lookups, map
// pairs, integer and ownership tables with the collector, symbols and
// context words, index maintenance, hashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "memory/collector.h"
#include "memory/hashtable.h"
#include "memory/series.h"
#include "runtime/signals.h"

namespace qel {
namespace {

using hashtable::Direction;
using hashtable::Kind;

Cell text(const std::string& s, uint32_t unit = 1) {
  Node n = memory::alloc_units(s.size(), unit);
  SeriesBuffer* b = memory::series(n);
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t cp = static_cast<uint8_t>(s[i]);
    std::memcpy(b->data() + i * unit, &cp, unit);  // little-endian
  }
  b->tail = static_cast<uint32_t>(s.size() * unit);
  Cell c;
  set_series(&c, TypeId::string, n);
  return c;
}

Cell integer(int32_t v) {
  Cell c;
  set_integer(&c, v);
  return c;
}

// A block cell holding the given cells.
Cell block_of(const std::vector<Cell>& cells) {
  Node n = memory::alloc_cells(cells.size());
  for (const Cell& c : cells) *append_slot(n) = c;
  Cell b;
  set_series(&b, TypeId::block, n);
  return b;
}

Cell* cells(Node table) { return memory::series(static_cast<Node>(hashtable::record(table)->blk))->cells(); }
int32_t position(Node table, const Cell* c) { return c ? static_cast<int32_t>(c - cells(table)) : -1; }

// A bucket's tag (0 empty, 1 deleted, else live) and key slot.
uint32_t tag_of(Node table, int32_t bucket) {
  return reinterpret_cast<const uint32_t*>(
      memory::series(static_cast<Node>(hashtable::record(table)->keys))->head_ptr())[2 * bucket];
}
// The state of a bucket: 0 live, 1 deleted, 2 empty.
uint32_t flag_of(Node table, int32_t bucket) {
  uint32_t t = tag_of(table, bucket);
  return t == 0 ? 2 : t == 1 ? 1 : 0;
}
int32_t slot_of(Node table, int32_t bucket) {
  return reinterpret_cast<const int32_t*>(
      memory::series(static_cast<Node>(hashtable::record(table)->keys))->head_ptr())[2 * bucket + 1];
}
// The live buckets of a table.
std::vector<int32_t> live_buckets(Node table) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < hashtable::record(table)->n_buckets; i++)
    if (flag_of(table, i) == 0) out.push_back(i);
  return out;
}

class HashTable : public ::testing::Test {
 protected:
  void SetUp() override {
    memory::init();
    saved_active_ = collector::active;
  }
  void TearDown() override {
    collector::active = saved_active_;
    EXPECT_EQ(memory::verify_heap(), nullptr);
  }
  bool saved_active_ = false;
};

TEST_F(HashTable, SizingFollowsTheLoadBound) {
  struct Case {
    int32_t asked;
    Kind kind;
    int32_t buckets;
    int32_t bound;
  };
  const Case cases[] = {
      {0, Kind::map, 8, 6},         {4, Kind::map, 8, 6},          {1000, Kind::map, 2048, 1576},
      {8000, Kind::integer, 16384, 12615}, {4000, Kind::symbol, 16384, 12615},  // symbols double from 4,000
      {3999, Kind::symbol, 8192, 6307},
  };
  for (const Case& c : cases) {
    hashtable::Record* r = hashtable::record(hashtable::init(c.asked, nullptr, c.kind, 1));
    EXPECT_EQ(r->n_buckets, c.buckets) << c.asked;
    EXPECT_EQ(r->upper_bound, c.bound) << c.asked;
    EXPECT_EQ(r->size, 0);
  }
  EXPECT_EQ(hashtable::next_power_of_2(0), 0);
  EXPECT_EQ(hashtable::next_power_of_2(1), 1);
  EXPECT_EQ(hashtable::next_power_of_2(5), 8);
  EXPECT_EQ(hashtable::next_power_of_2(1024), 1024);
}

TEST_F(HashTable, ASmallTableGrowsAtItsSeventhKey) {
  for (int32_t asked : {0, 1, 2, 3, 4}) {
    Node t = hashtable::init(asked, nullptr, Kind::integer, 1);
    for (int32_t k = 1; k <= 6; k++) hashtable::put_int(t, k);
    EXPECT_EQ(hashtable::record(t)->n_buckets, 8);
    hashtable::put_int(t, 7);
    EXPECT_EQ(hashtable::record(t)->n_buckets, 16);
    for (int32_t k = 1; k <= 7; k++) EXPECT_NE(hashtable::get_int(t, k), nullptr);
  }
  // A map grows the same way, through put.
  Cell blk = block_of({});
  Node m = hashtable::init(0, &blk, Kind::map, 1);
  for (int32_t k = 1; k <= 7; k++) {
    *append_slot(blk.node()) = integer(k);
    Cell* key = memory::series(blk.node())->cell_tail() - 1;
    hashtable::put(m, key);
    set_none(append_slot(blk.node()));
    EXPECT_EQ(hashtable::record(m)->n_buckets, k < 7 ? 8 : 16) << k;
  }
}

// Three equal strings share one bucket whose slot names a chain; deleting
// two leaves the bucket live, the third marks it deleted and frees the
// chain's item.
TEST_F(HashTable, EqualKeysOfAHashChainInOneBucket) {
  Cell blk = block_of({text("abc"), integer(1), text("ABC"), text("Abc")});
  Node t = hashtable::init(4, &blk, Kind::hash, 0);
  hashtable::Record* r = hashtable::record(t);
  Cell key = text("aBc");
  int32_t bucket = -1;
  for (int32_t b : live_buckets(t))
    if (slot_of(t, b) < 0) bucket = b;
  ASSERT_GE(bucket, 0);
  Node list = static_cast<Node>(r->chains);
  Node chain;
  std::memcpy(&chain, memory::series(list)->head_ptr() + 4 * (-slot_of(t, bucket) - 1), 4);
  EXPECT_EQ(memory::series(chain)->used_bytes(), 12u);
  EXPECT_EQ(r->size, 2);  // two distinct keys: the strings and 1

  hashtable::delete_cell(t, cells(t) + 0);
  hashtable::delete_cell(t, cells(t) + 2);
  EXPECT_EQ(flag_of(t, bucket), 0u);
  EXPECT_EQ(position(t, hashtable::get(t, &key, 0, 1, CompareOp::equal)), 3);
  hashtable::delete_cell(t, cells(t) + 3);
  EXPECT_EQ(flag_of(t, bucket), 1u) << "the bucket is marked deleted";
  Node freed;
  std::memcpy(&freed, memory::series(list)->head_ptr(), 4);
  EXPECT_EQ(freed, 0u);
  EXPECT_EQ(hashtable::get(t, &key, 0, 1, CompareOp::equal), nullptr);
  EXPECT_EQ(hashtable::record(t)->size, 1);
}

TEST_F(HashTable, SkipLastAndReverseLookups) {
  // 7s at 0, 1, 3, 5, 6, 8; other values elsewhere.
  std::vector<Cell> values;
  for (int32_t v : {7, 7, 0, 7, 0, 7, 7, 0, 7}) values.push_back(integer(v));
  Cell mixed = block_of(values);
  Node tm = hashtable::init(9, &mixed, Kind::hash, 0);
  Cell all = block_of(std::vector<Cell>(9, integer(7)));
  Node ta = hashtable::init(9, &all, Kind::hash, 0);
  Cell seven = integer(7);
  struct Case {
    Node table;
    int32_t from, skip;
    Direction dir;
    int32_t expect;
  };
  const Case cases[] = {
      {ta, 3, 2, Direction::forward, 3}, {ta, 3, 2, Direction::last, 8}, {ta, 3, 2, Direction::reverse, 2},
      {tm, 3, 2, Direction::forward, 3}, {tm, 3, 2, Direction::last, 8}, {tm, 3, 2, Direction::reverse, 0},
      {tm, 2, 2, Direction::forward, 6}, {tm, 4, 1, Direction::forward, 5}, {tm, 4, 3, Direction::last, 6},
      {tm, 9, 1, Direction::forward, -1}, {tm, 0, 1, Direction::reverse, -1}, {tm, 8, 4, Direction::reverse, 3},
  };
  for (const Case& c : cases) {
    Cell* found = hashtable::get(c.table, &seven, c.from, c.skip, CompareOp::equal, c.dir);
    EXPECT_EQ(position(c.table, found), c.expect)
        << "from " << c.from << " skip " << c.skip << " direction " << static_cast<int>(c.dir);
  }
}

// A map built from pairs that repeat a key keeps one pair, with the last
// value, at the first occurrence's place.
TEST_F(HashTable, MapPairsWithARepeatedKeyMerge) {
  Cell blk = block_of({text("a"), integer(1), text("b"), integer(2), text("a"), integer(3), text("b"), integer(4),
                       text("c"), integer(5)});
  Node m = hashtable::init(5, &blk, Kind::map, 1);
  SeriesBuffer* s = memory::series(blk.node());
  ASSERT_EQ(s->length(), 6u);
  EXPECT_EQ(s->cell_at(1)->integer(), 3);
  EXPECT_EQ(s->cell_at(3)->integer(), 4);
  EXPECT_EQ(s->cell_at(5)->integer(), 5);
  EXPECT_EQ(hashtable::record(m)->size, 3);
}

TEST_F(HashTable, MapKeysDifferingInCaseAreStrictlyDistinct) {
  Cell blk = block_of({text("abc"), integer(1), text("ABC"), integer(2)});
  Node m = hashtable::init(2, &blk, Kind::map, 1);
  EXPECT_EQ(hashtable::hash_value(&cells(m)[0], false), hashtable::hash_value(&cells(m)[2], false));
  Cell upper = text("ABC");
  EXPECT_EQ(position(m, hashtable::get(m, &upper, 0, 1, CompareOp::strict_equal)), 2);
  EXPECT_EQ(position(m, hashtable::get(m, &upper, 0, 1, CompareOp::equal)), 0);
  // Removing a pair keeps it indexed with its value marked removed.
  hashtable::delete_cell(m, cells(m) + 2);
  EXPECT_EQ(cells(m)[3].header, 0u);
  EXPECT_EQ(hashtable::record(m)->size, 1);
}

// Short text keys of a map are matched through the table's own digest of
// their bytes; a key cell changed behind the index (another node at the
// position) is not taken for the key it replaced, a copy over a block of
// the same keys finds them, and keys the digest cannot hold (longer, wider)
// go the general way.
TEST_F(HashTable, MapDigestsMatchOnlyTheKeyTheyWereMadeFor) {
  std::vector<Cell> pairs{text("abc"), integer(1), text("ABC"), integer(2), text("a key of many bytes"), integer(3),
                          text("wide", 2), integer(4), text(""), integer(5)};
  for (int32_t i = 0; i < 64; i++) pairs.insert(pairs.end(), {text("k" + std::to_string(i)), integer(i)});
  Cell blk = block_of(pairs);
  Node m = hashtable::init(0, &blk, Kind::map, 1);
  ASSERT_NE(hashtable::record(m)->spare, 0) << "a map this large keeps digests";
  // The probe answers alike whether it reads the key's bytes itself or is
  // given them (a text of 1-byte units, as a map lookup gives them).
  auto first = [](Node t, const Cell& key) {
    int32_t cursor = -1, start = 0, step = 0;
    const int32_t read = position(t, hashtable::find_next(t, &key, &cursor, &start, &step));
    SeriesBuffer* s = memory::series(key.node());
    if (s->unit() == 1) {
      cursor = -1;
      const int32_t given = position(t, hashtable::find_next(t, &key, s->head_ptr(), s->used_bytes(),
                                                             hashtable::hash_value(&key, false), &cursor,
                                                             &start, &step));
      EXPECT_EQ(given, read) << "bytes given";
    }
    return read;
  };
  const struct {
    Cell key;
    int32_t pos;
  } cases[] = {{text("abc"), 0}, {text("ABC"), 0}, {text("Abc"), 0}, {text("A KEY OF MANY BYTES"), 4},
               {text("wide"), 6},  {text("WIDE", 4), 6}, {text(""), 8},   {text("abd"), -1},
               {text("K63"), 136}};
  for (const auto& c : cases) EXPECT_EQ(first(m, c.key), c.pos) << c.pos;
  // A small map has no digests: the stored keys' bytes answer.
  Cell small_blk = block_of(std::vector<Cell>(pairs.begin(), pairs.begin() + 10));
  Node small = hashtable::init(0, &small_blk, Kind::map, 1);
  ASSERT_EQ(hashtable::record(small)->spare, 0);
  for (const auto& c : cases) EXPECT_EQ(first(small, c.key), c.pos < 10 ? c.pos : -1) << "small " << c.pos;
  EXPECT_EQ(position(m, hashtable::get(m, &cases[1].key, 0, 1, CompareOp::strict_equal)), 2);

  Node u = hashtable::copy(m, memory::copy_series(memory::series(blk.node())));
  for (const auto& c : cases) EXPECT_EQ(first(u, c.key), c.pos) << "copy " << c.pos;

  // Another text in the key cell of "abc", the index not told.
  cells(m)[0] = text("abc!");
  EXPECT_EQ(first(m, text("abc")), 2) << "the stale digest must not answer";
}

// Keys whose hashes give one tag meet on one probe: integers are told apart
// by their values there without the comparison hook (35,029 and 35,032
// share a tag), under every equality and as the probe resumes.
TEST_F(HashTable, KeysOfOneTagAreToldApartByValue) {
  const Cell a = integer(35029), b = integer(35032);
  ASSERT_EQ(hashtable::hash_value(&a, false) | 0x80000000u, hashtable::hash_value(&b, false) | 0x80000000u);
  const hashtable::CompareFn saved = hashtable::compare;
  // (The value model's key check, when start-up ran, refuses logic! keys of
  // a map!; this is the table's own test.)
  const hashtable::PrepareKeyFn saved_prepare = hashtable::prepare_key;
  hashtable::prepare_key = nullptr;
  static int hook_calls;
  hook_calls = 0;
  hashtable::compare = [](const Cell* a, const Cell* b, CompareOp op) {
    hook_calls++;
    return hashtable::default_compare(a, b, op);
  };
  for (Kind kind : {Kind::map, Kind::hash}) {
    const int32_t step = kind == Kind::map ? 2 : 1;
    std::vector<Cell> keys{a, b, Cell{static_cast<uint32_t>(TypeId::logic), 1, 0, 0},
                           Cell{static_cast<uint32_t>(TypeId::logic), 0, 0, 0}};
    std::vector<Cell> pairs;
    for (size_t i = 0; i < keys.size(); i++) {
      pairs.push_back(keys[i]);
      if (kind == Kind::map) pairs.push_back(integer(static_cast<int32_t>(i)));
    }
    Cell blk = block_of(pairs);
    Node t = hashtable::init(0, &blk, kind, 0);
    for (size_t i = 0; i < keys.size(); i++) {
      for (CompareOp op : {CompareOp::equal, CompareOp::strict_equal, CompareOp::same})
        EXPECT_EQ(position(t, hashtable::get(t, &keys[i], 0, 1, op)), static_cast<int32_t>(i) * step);
      int32_t cursor = -1, start = 0, probe_step = 0;
      EXPECT_EQ(position(t, hashtable::find_next(t, &keys[i], &cursor, &start, &probe_step)),
                static_cast<int32_t>(i) * step);
      EXPECT_EQ(hashtable::find_next(t, &keys[i], &cursor, &start, &probe_step), nullptr);
    }
    Cell missing = integer(35029 + 1);
    EXPECT_EQ(hashtable::get(t, &missing, 0, 1, CompareOp::equal), nullptr);
  }
  EXPECT_EQ(hook_calls, 0);
  hashtable::compare = saved;
  hashtable::prepare_key = saved_prepare;
}

TEST_F(HashTable, AHashOfBlocksSurvivesCompaction) {
  std::vector<Cell> values;
  for (int i = 0; i < 200; i++) {
    memory::alloc_bytes(64);  // garbage between them, so compaction moves them
    values.push_back(block_of({integer(i)}));
  }
  Cell blk = block_of(values);
  Node t = hashtable::init(200, &blk, Kind::hash, 0);
  collector::Root keep(Cell{static_cast<uint32_t>(TypeId::hash), 0, blk.node(), t});
  collector::collect();
  for (int i = 0; i < 200; i++) {
    Cell key = cells(t)[i];
    ASSERT_EQ(position(t, hashtable::get(t, &key, 0, 1, CompareOp::same)), i);
    ASSERT_EQ(memory::series(key.node())->cells()->integer(), i);
  }
}

TEST_F(HashTable, ManyKeysOfEveryIndexedKind) {
  constexpr int kKeys = 20000;
  std::vector<Cell> values;
  for (int i = 0; i < kKeys; i++) values.push_back(text("key" + std::to_string(i), i % 3 == 0 ? 2 : 1));
  Cell hb = block_of(values);
  Node h = hashtable::init(4, &hb, Kind::hash, 0);  // grows by rebuilding
  std::vector<Cell> pairs;
  for (int i = 0; i < kKeys; i++) {
    pairs.push_back(integer(i * 7));
    pairs.push_back(integer(i));
  }
  Cell mb = block_of(pairs);
  Node m = hashtable::init(4, &mb, Kind::map, 1);
  Node ints = hashtable::init(0, nullptr, Kind::integer, 1);
  for (int i = 0; i < kKeys; i++) set_integer(hashtable::put_int(ints, i * 13), i);
  for (int i = 0; i < kKeys; i += 2) hashtable::delete_int(ints, i * 13);
  for (int i = 0; i < kKeys; i++) {
    Cell k = text("KEY" + std::to_string(i), i % 2 ? 4 : 1);
    ASSERT_EQ(position(h, hashtable::get(h, &k, 0, 1, CompareOp::equal)), i);
    Cell mk = integer(i * 7);
    Cell* found = hashtable::get(m, &mk, 0, 1, CompareOp::strict_equal);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found[1].integer(), i);
    Cell* v = hashtable::get_int(ints, i * 13);
    if (i % 2) {
      ASSERT_NE(v, nullptr);
      ASSERT_EQ(v->integer(), i);
    } else {
      ASSERT_EQ(v, nullptr);
    }
  }
  EXPECT_EQ(hashtable::record(h)->size, kKeys);
  EXPECT_EQ(hashtable::record(m)->size, kKeys);
  EXPECT_EQ(hashtable::record(ints)->size, kKeys / 2);
}

TEST_F(HashTable, IntegerKeysPutGetDelete) {
  Node t = hashtable::init(0, nullptr, Kind::integer, 2);
  Cell* v = hashtable::put_int(t, 0);
  set_integer(v, 10);
  set_integer(v + 1, 11);
  EXPECT_EQ(hashtable::get_int(t, 0)->integer(), 10);
  EXPECT_EQ(hashtable::get_int(t, 0)[1].integer(), 11);
  EXPECT_EQ(hashtable::get_int(t, -5), nullptr);
  // Putting again resets the values for the caller to write.
  EXPECT_TRUE(hashtable::put_int(t, 0)->is(TypeId::unset));
  EXPECT_NE(hashtable::delete_int(t, 0), nullptr);
  EXPECT_EQ(hashtable::delete_int(t, 0), nullptr);
  EXPECT_EQ(hashtable::get_int(t, 0), nullptr);
  EXPECT_EQ(hashtable::record(t)->size, 0);
}

// Weak tables: an ownership table keeps neither its keys nor its owners,
// and its sweep drops the entries whose key series or owner died; an
// integer table keeps the series its keys name.
Node swept_table;
void sweep_swept_table() {
  if (swept_table) hashtable::sweep(swept_table);
}

TEST_F(HashTable, OwnershipEntriesDieWithTheirSeriesOrOwner) {
  static bool registered = false;
  if (!registered) collector::add_sweep_callback(sweep_swept_table);
  registered = true;
  Node own = hashtable::init(0, nullptr, Kind::ownership, 3);
  collector::Root keep(Cell{static_cast<uint32_t>(TypeId::map), 0, 0, own});
  Node kept_series = memory::alloc_bytes(4), dead_series = memory::alloc_bytes(4), orphan = memory::alloc_bytes(4);
  Node live_owner = memory::alloc_cells(2), dead_owner = memory::alloc_cells(2);
  collector::Root hold_series(kept_series), hold_orphan(orphan), hold_owner(live_owner);
  auto add = [&](Node key, Node owner) {
    Cell* v = hashtable::put_int(own, static_cast<int32_t>(key));
    v[1] = Cell{static_cast<uint32_t>(TypeId::object), owner, 0, 0};
  };
  add(kept_series, live_owner);
  add(dead_series, live_owner);
  add(orphan, dead_owner);
  swept_table = own;
  collector::collect();
  swept_table = 0;
  EXPECT_NE(hashtable::get_int(own, static_cast<int32_t>(kept_series)), nullptr);
  EXPECT_EQ(hashtable::get_int(own, static_cast<int32_t>(dead_series)), nullptr);
  EXPECT_EQ(hashtable::get_int(own, static_cast<int32_t>(orphan)), nullptr);
  EXPECT_FALSE(memory::is_live_node(dead_owner));
  EXPECT_EQ(hashtable::record(own)->size, 1);

  Node ints = hashtable::init(0, nullptr, Kind::integer, 1);
  collector::Root keep_ints(Cell{static_cast<uint32_t>(TypeId::map), 0, 0, ints});
  Node held = memory::alloc_bytes(4);
  hashtable::put_int(ints, static_cast<int32_t>(held));
  collector::collect();
  EXPECT_TRUE(memory::is_live_node(held));
}

TEST_F(HashTable, SymbolsInternWithCanonicalAliases) {
  Cell blk = block_of({});
  Node syms = hashtable::init(4, &blk, Kind::symbol, 0);
  auto intern = [&](const std::string& s, hashtable::Case c = hashtable::Case::sensitive) {
    return hashtable::find_or_add_symbol(syms, reinterpret_cast<const uint8_t*>(s.data()),
                                         static_cast<int32_t>(s.size()), c);
  };
  auto alias = [&](int32_t id) { return static_cast<int32_t>(cells(syms)[id - 1].data1); };
  int32_t print = intern("print");
  EXPECT_EQ(print, 1);
  EXPECT_EQ(intern("print"), print);
  int32_t Print = intern("Print");
  EXPECT_NE(Print, print);
  EXPECT_EQ(alias(Print), print);
  EXPECT_EQ(alias(print), -1);
  size_t before = memory::series(blk.node())->length();
  int32_t nocase = intern("PRINT", hashtable::Case::insensitive);
  EXPECT_TRUE(nocase == print || nocase == Print);
  EXPECT_EQ(memory::series(blk.node())->length(), before) << "a case-insensitive find adds nothing";
  EXPECT_EQ(intern(""), intern(""));
  // Names that differ in a non-ASCII letter's case are unrelated.
  int32_t a1 = intern("\xC3\xA4x"), a2 = intern("\xC3\x84x");
  EXPECT_EQ(alias(a1), -1);
  EXPECT_EQ(alias(a2), -1);
  // Every case variant, interned among many other names (the table grows
  // and reorders its probes), aliases the first spelling, never a variant.
  const char* variants[] = {"pRint", "PRint", "PRINT", "priNT", "PrInT"};
  int v = 0;
  std::vector<int32_t> ids;
  for (int i = 0; i < 30000; i++) {
    ids.push_back(intern("name" + std::to_string(i)));
    if (i % 6000 == 5999) {
      int32_t id = intern(variants[v++]);
      EXPECT_EQ(alias(id), print) << variants[v - 1];
    }
  }
  // The table stays consistent while it grows: every name is found again.
  for (int i = 0; i < 30000; i += 97) ASSERT_EQ(intern("name" + std::to_string(i)), ids[static_cast<size_t>(i)]);
  EXPECT_EQ(hashtable::resolve_in(syms, static_cast<uint32_t>(Print)), static_cast<uint32_t>(print));
}

// Names hash ASCII-lowered and match without regard to case only where
// they differ in the case of ASCII letters: bytes next to the letters ('@',
// '[', '`', '{') and bytes from 0x80 (whose low bits may look like a
// letter's) are themselves. Lengths cover whole blocks of four and tails.
TEST_F(HashTable, SymbolNamesFoldOnlyAsciiLetters) {
  auto reference = [](const std::string& s, bool lower) {
    // MurmurHash3 x86_32 from the seed, a byte at a time.
    auto low = [lower](uint8_t b) { return lower && b >= 'A' && b <= 'Z' ? b | 0x20 : b; };
    uint32_t h = hashtable::seed;
    const size_t n = s.size(), blocks = n / 4;
    for (size_t i = 0; i < blocks; i++) {
      uint32_t k = 0;
      for (int j = 3; j >= 0; j--) k = k << 8 | low(static_cast<uint8_t>(s[4 * i + j]));
      h = hashtable::mix_block(h, k);
    }
    uint32_t k = 0;
    for (size_t j = n; j > blocks * 4; j--) k = k << 8 | low(static_cast<uint8_t>(s[j - 1]));
    if (n % 4) {
      k *= 0xcc9e2d51;
      k = hashtable::rotl(k, 15);
      h ^= k * 0x1b873593;
    }
    return hashtable::mix_int(h ^ static_cast<uint32_t>(n));
  };
  const std::string alphabet = "@AMZ[`amz{0\x80\xC1\xDA\xE1\xFA\xFF";
  uint32_t x = 12345;
  for (size_t n = 0; n <= 13; n++)
    for (int trial = 0; trial < 40; trial++) {
      std::string s;
      for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        s += alphabet[(x >> 16) % alphabet.size()];
      }
      const auto* p = reinterpret_cast<const uint8_t*>(s.data());
      ASSERT_EQ(hashtable::murmur3_bytes(p, n, true), reference(s, true)) << n << " " << trial;
      ASSERT_EQ(hashtable::murmur3_bytes(p, n, false), reference(s, false)) << n << " " << trial;
    }

  Cell blk = block_of({});
  Node syms = hashtable::init(4, &blk, Kind::symbol, 0);
  auto intern = [&](const std::string& s, hashtable::Case c) {
    return hashtable::find_or_add_symbol(syms, reinterpret_cast<const uint8_t*>(s.data()),
                                         static_cast<int32_t>(s.size()), c);
  };
  auto alias = [&](int32_t id) { return static_cast<int32_t>(cells(syms)[id - 1].data1); };
  const struct {
    const char* name;
    const char* other;
    bool variant;
  } cases[] = {
      {"Name", "nAME", true},           {"abcdefgh-XYZ", "ABCDEFGH-xyz", true}, {"q", "Q", true},
      {"a@b", "A`B", false},            {"k[1]", "K{1]", false},                {"x\xC1y", "x\xE1y", false},
      {"long\xDAname", "LONG\xFAname", false}, {"end-z", "END-Z", true},
  };
  for (const auto& c : cases) {
    const int32_t id = intern(c.name, hashtable::Case::sensitive);
    const size_t before = memory::series(blk.node())->length();
    const int32_t found = intern(c.other, hashtable::Case::insensitive);
    EXPECT_EQ(found == id, c.variant) << c.name << " / " << c.other;
    EXPECT_EQ(memory::series(blk.node())->length(), before + (c.variant ? 0 : 1)) << c.other;
    const int32_t other = intern(std::string(c.other) + "!", hashtable::Case::sensitive);
    const int32_t later = intern(std::string(c.name) + "!", hashtable::Case::sensitive);
    EXPECT_EQ(alias(later) == other, c.variant) << "alias of " << c.name;
  }
}

TEST_F(HashTable, NamesAtTheBoundAreFoundWithoutGrowing) {
  // A table at its bound finds what it holds without asking for memory (once
  // memory is refused, the words a program has must still be found); it
  // grows when a new name or word is added.
  Cell blk = block_of({});
  Node syms = hashtable::init(4, &blk, Kind::symbol, 0);
  auto intern = [&](const std::string& s) {
    return hashtable::find_or_add_symbol(syms, reinterpret_cast<const uint8_t*>(s.data()),
                                         static_cast<int32_t>(s.size()), hashtable::Case::sensitive);
  };
  Node ctx = memory::alloc_cells(2);
  Node words = hashtable::init(2, nullptr, Kind::symbol, 0);
  int32_t index;
  int i = 0;
  while (hashtable::record(syms)->n_occupied < hashtable::record(syms)->upper_bound) intern("n" + std::to_string(i++));
  uint32_t s = 1;
  while (hashtable::record(words)->n_occupied < hashtable::record(words)->upper_bound)
    hashtable::find_or_add_word(words, s++, hashtable::Case::insensitive, ctx, &index);
  const hashtable::Record sym_before = *hashtable::record(syms), word_before = *hashtable::record(words);
  EXPECT_EQ(intern("n0"), 1);
  EXPECT_EQ(intern("n" + std::to_string(i - 1)), i);
  EXPECT_EQ(hashtable::record(syms)->keys, sym_before.keys);
  EXPECT_EQ(intern("N0"), i + 1) << "a case variant is a new name";
  EXPECT_GT(hashtable::record(syms)->n_buckets, sym_before.n_buckets);
  EXPECT_EQ(hashtable::find_or_add_word(words, 1, hashtable::Case::insensitive, ctx, &index), 0);
  EXPECT_EQ(hashtable::record(words)->keys, word_before.keys);
  EXPECT_EQ(hashtable::find_or_add_word(words, s, hashtable::Case::insensitive, ctx, &index), -1);
  EXPECT_GT(hashtable::record(words)->n_buckets, word_before.n_buckets);
  EXPECT_EQ(intern("n0"), 1);
}

TEST_F(HashTable, ContextWordsAreFoundByCanonicalSymbol) {
  // Symbols 1 and 2 are case variants (2 aliases 1); 3 is another word.
  static Node syms;
  Cell sb = block_of({});
  syms = hashtable::init(4, &sb, Kind::symbol, 0);
  for (const char* s : {"value", "Value", "other"})
    hashtable::find_or_add_symbol(syms, reinterpret_cast<const uint8_t*>(s), static_cast<int32_t>(std::strlen(s)),
                                  hashtable::Case::sensitive);
  hashtable::ResolveFn saved = hashtable::resolve_symbol;
  hashtable::resolve_symbol = [](uint32_t id) { return hashtable::resolve_in(syms, id); };
  Node ctx = memory::alloc_cells(2);
  Node words = hashtable::init(2, nullptr, Kind::symbol, 0);
  int32_t index = -9;
  EXPECT_EQ(hashtable::find_or_add_word(words, 1, hashtable::Case::insensitive, ctx, &index), -1);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(hashtable::find_or_add_word(words, 3, hashtable::Case::insensitive, ctx, &index), -1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(hashtable::find_or_add_word(words, 2, hashtable::Case::insensitive, 0, nullptr), 0);
  EXPECT_EQ(hashtable::find_or_add_word(words, 2, hashtable::Case::sensitive, 0, nullptr), -1);
  EXPECT_EQ(hashtable::find_or_add_word(words, 3, hashtable::Case::insensitive, ctx, &index), 1);
  const Cell* w = cells(words) + 1;
  EXPECT_TRUE(w->is(TypeId::word));
  EXPECT_EQ(w->context(), ctx);
  EXPECT_EQ(w->symbol(), 3u);
  EXPECT_EQ(w->word_index(), 1);
  // Many words: the table grows and keeps every index.
  for (uint32_t s = 10; s < 500; s++) hashtable::find_or_add_word(words, s, hashtable::Case::insensitive, ctx, &index);
  for (uint32_t s = 10; s < 500; s++)
    ASSERT_EQ(hashtable::find_or_add_word(words, s, hashtable::Case::insensitive, 0, nullptr), static_cast<int32_t>(s - 8));
  // A cloned word table is independent of its source.
  Cell context_cell{static_cast<uint32_t>(TypeId::context), words, 0, 0};
  Node clone = hashtable::init(0, &context_cell, Kind::symbol, 2);
  hashtable::find_or_add_word(clone, 777, hashtable::Case::insensitive, ctx, &index);
  EXPECT_EQ(hashtable::find_or_add_word(words, 777, hashtable::Case::insensitive, 0, nullptr), -1);
  EXPECT_EQ(hashtable::find_or_add_word(clone, 3, hashtable::Case::insensitive, 0, nullptr), 1);
  hashtable::resolve_symbol = saved;
}

// Moves the block's cells as a hash! modifier would, tells the index, and
// checks that every value is found at its new place.
TEST_F(HashTable, IndexFollowsCellsThatMove) {
  std::vector<int32_t> model = {10, 20, 30, 20, 40, 50, 20, 60};
  std::vector<Cell> values;
  for (int32_t v : model) values.push_back(integer(v));
  Cell blk = block_of(values);
  Node t = hashtable::init(8, &blk, Kind::hash, 0);
  auto check = [&](const char* step) {
    ASSERT_EQ(memory::series(blk.node())->length(), model.size()) << step;
    for (size_t p = 0; p < model.size(); p++) {
      Cell key = integer(model[p]);
      Cell* found = hashtable::get(t, &key, static_cast<int32_t>(p), 1, CompareOp::equal);
      ASSERT_EQ(position(t, found), static_cast<int32_t>(p)) << step << " value " << model[p];
    }
  };
  check("built");
  // Insert 15 at 1.
  append_slot(blk.node());
  Cell* c = cells(t);
  std::memmove(c + 2, c + 1, (model.size() - 1) * sizeof(Cell));
  hashtable::shift_entries(t, 1, 1, static_cast<int32_t>(model.size() - 1), hashtable::IndexMove::move);
  c[1] = integer(15);
  hashtable::put(t, c + 1);
  model.insert(model.begin() + 1, 15);
  check("insert");
  // Remove the two cells at 2 and 3 (30 and a 20).
  c = cells(t);
  std::memmove(c + 2, c + 4, (model.size() - 4) * sizeof(Cell));
  memory::series(blk.node())->tail -= 2 * sizeof(Cell);
  hashtable::shift_entries(t, -2, 4, static_cast<int32_t>(model.size() - 4), hashtable::IndexMove::move);
  model.erase(model.begin() + 2, model.begin() + 4);
  check("remove");
  // Move the first two cells so that they start at 4, then back to 0.
  auto move = [&](int32_t dest, int32_t src, int32_t count) {
    std::vector<int32_t> run(model.begin() + src, model.begin() + src + count);
    model.erase(model.begin() + src, model.begin() + src + count);
    model.insert(model.begin() + dest, run.begin(), run.end());
    for (size_t p = 0; p < model.size(); p++) cells(t)[p] = integer(model[p]);
    hashtable::move_entries(t, dest, src, count);
  };
  move(4, 0, 2);
  check("move forward");
  move(0, 3, 3);
  check("move backward");
  EXPECT_EQ(hashtable::shift_entries(t, 1, 0, 30001, hashtable::IndexMove::move), 1);
}

// A hash! index caught up piece by piece as its block grows (the table
// growing many times on the way, equal values chained across the growths)
// finds every position, and each position's bucket is right: deleting a
// cell takes exactly that position out.
TEST_F(HashTable, AHashIndexCaughtUpInPiecesStaysExact) {
  Cell blk = block_of({});
  Node t = hashtable::init(1, &blk, Kind::hash, 0);
  collector::Root keep(Cell{static_cast<uint32_t>(TypeId::hash), 0, blk.node(), t});
  constexpr int32_t kCells = 30000;
  auto value_at = [](int32_t p) { return p % 3 == 0 ? p / 3 % 1000 : p; };  // a third repeat
  int32_t done = 0, piece = 1;
  while (done < kCells) {
    int32_t upto = std::min(kCells, done + piece);
    for (int32_t p = done; p < upto; p++) *append_slot(blk.node()) = integer(value_at(p));
    hashtable::put_all(t, done, 1);
    done = upto;
    piece = piece * 3 + 1;
  }
  ASSERT_EQ(hashtable::indexed_count(t), kCells);
  for (int32_t p = 0; p < kCells; p++) {
    Cell key = integer(value_at(p));
    ASSERT_EQ(position(t, hashtable::get(t, &key, p, 1, CompareOp::equal)), p) << p;
  }
  // 301 is at 301, 903, 3903 ... 27903; 1001 only at 1001.
  for (int32_t p : {301, 3903, 27903, 1001}) hashtable::delete_cell(t, cells(t) + p);
  Cell k301 = integer(301), k1001 = integer(1001);
  EXPECT_EQ(position(t, hashtable::get(t, &k301, 0, 1, CompareOp::equal)), 903);
  EXPECT_EQ(position(t, hashtable::get(t, &k301, 904, 1, CompareOp::equal)), 6903);
  EXPECT_EQ(position(t, hashtable::get(t, &k301, kCells, 1, CompareOp::equal, Direction::reverse)), 24903);
  EXPECT_EQ(hashtable::get(t, &k1001, 0, 1, CompareOp::equal), nullptr);
}

// Ctrl-C at the console while a large hash! block is indexed halts the
// indexing part-way: the index is then the prefix indexed (its position
// list cut there), exact for each position in it, and a later catch-up
// from there makes it whole.
TEST_F(HashTable, AHaltedIndexingKeepsTheIndexedPrefix) {
  struct Halted {};
  runtime::set_interrupt_halt([] { throw Halted{}; });
  Cell blk = block_of({});
  constexpr int32_t kCells = 200000;
  auto value_at = [](int32_t p) { return p % 3 == 0 ? p / 3 % 1000 : p; };
  for (int32_t p = 0; p < kCells; p++) *append_slot(blk.node()) = integer(value_at(p));
  Node t = hashtable::init(1, &blk, Kind::hash, 0);
  collector::Root keep(Cell{static_cast<uint32_t>(TypeId::hash), 0, blk.node(), t});
  hashtable::reset_index(t, kCells);
  runtime::interrupt_pending = 1;
  EXPECT_THROW(hashtable::put_all(t, 0, 1), Halted);
  runtime::set_interrupt_halt(nullptr);
  const int32_t done = hashtable::indexed_count(t);
  ASSERT_GT(done, 0);
  ASSERT_LT(done, kCells);
  for (int32_t p = 0; p < done; p++) {
    Cell key = integer(value_at(p));
    ASSERT_EQ(position(t, hashtable::get(t, &key, p, 1, CompareOp::equal)), p) << p;
  }
  hashtable::put_all(t, done, 1);
  ASSERT_EQ(hashtable::indexed_count(t), kCells);
  for (int32_t p = 0; p < kCells; p++) {
    Cell key = integer(value_at(p));
    ASSERT_EQ(position(t, hashtable::get(t, &key, p, 1, CompareOp::equal)), p) << p;
  }
}

// A membership table (the set operations') indexes one position of each
// value: the first of the equal ones, or of the strictly equal ones with
// /case. Its buckets are sized for the distinct values, not for the block
// (a block of a million cells repeating a thousand values makes a small
// table), and Ctrl-C halts the making of a large one.
TEST_F(HashTable, AMembershipTableHoldsEachValueOnce) {
  Cell blk = block_of({text("abc"), integer(1), text("ABC"), integer(1), text("abc"), text("Abc"), integer(2)});
  blk.set_head(1);
  for (CompareOp op : {CompareOp::equal, CompareOp::strict_equal}) {
    Node t = hashtable::init_members(&blk, op);
    collector::Root keep(Cell{static_cast<uint32_t>(TypeId::hash), 0, blk.node(), t});
    EXPECT_EQ(hashtable::record(t)->size, 3);  // 1, the texts, 2
    // From the head on: "abc" (position 0) is not in it, "ABC", "Abc" and
    // with plain equality "abc" as their equal are.
    for (const char* s : {"abc", "ABC", "Abc", "aBC"}) {
      Cell key = text(s);
      const bool want = op == CompareOp::equal || std::string(s) != "aBC";
      EXPECT_EQ(hashtable::contains(t, &key, 1, op), want) << s << " op " << static_cast<int>(op);
    }
    Cell two = integer(2), three = integer(3);
    EXPECT_TRUE(hashtable::contains(t, &two, 1, op));
    EXPECT_FALSE(hashtable::contains(t, &three, 1, op));
    // Only the first of the equal cells has a position: 1 (the integer),
    // 2 ("ABC"), 6 (2); with /case also 4 ("abc") and 5 ("Abc").
    std::vector<int32_t> indexed;
    const hashtable::Record* r = hashtable::record(t);
    const auto* ix = reinterpret_cast<const int32_t*>(memory::series(static_cast<Node>(r->indexes))->head_ptr());
    for (int32_t p = 0; p < 7; p++)
      if (ix[p] >= 0) indexed.push_back(p);
    const std::vector<int32_t> want = op == CompareOp::equal ? std::vector<int32_t>{1, 2, 6}
                                                             : std::vector<int32_t>{1, 2, 4, 5, 6};
    EXPECT_EQ(indexed, want);
  }

  Cell big = block_of({});
  constexpr int32_t kCells = 1 << 20;
  for (int32_t p = 0; p < kCells; p++) *append_slot(big.node()) = integer(p % 1000);
  collector::Root keep_big(big);
  Node t = hashtable::init_members(&big, CompareOp::equal);
  EXPECT_EQ(hashtable::record(t)->size, 1000);
  EXPECT_LE(hashtable::record(t)->n_buckets, 1 << 15);  // (the block: 1 << 20)
  struct Halted {};
  runtime::set_interrupt_halt([] { throw Halted{}; });
  runtime::interrupt_pending = 1;
  EXPECT_THROW(hashtable::init_members(&big, CompareOp::equal), Halted);
  runtime::set_interrupt_halt(nullptr);
}

// Integer keys in runs and in strides of powers of two spread over the
// buckets: the probe from a key's home bucket to where it lies stays short
// (a hash that kept the key's low bits would pile strided keys into a few
// buckets). A run of integer keys of a map fills whole groups of eight
// buckets (one cache line), by design: a group that meets another spills
// into the next lines, so its probes are a little longer.
TEST_F(HashTable, IntegerKeysDoNotCluster) {
  auto probe_lengths = [](Node t, double* mean, int32_t* longest) {
    const hashtable::Record* r = hashtable::record(t);
    const auto* b = reinterpret_cast<const uint32_t*>(memory::series(static_cast<Node>(r->keys))->head_ptr());
    uint32_t mask = static_cast<uint32_t>(r->n_buckets) - 1;
    int64_t total = 0;
    int32_t live = 0;
    *longest = 0;
    for (uint32_t i = 0; i <= mask; i++) {
      uint32_t tag = b[2 * i];
      if (tag < 0x80000000u) continue;
      uint32_t at = tag & mask;
      int32_t steps = 1;
      for (uint32_t step = 1; at != i; step++, steps++) at = (at + step) & mask;
      total += steps;
      live++;
      *longest = std::max(*longest, steps);
    }
    *mean = static_cast<double>(total) / live;
  };
  struct Case {
    const char* name;
    int32_t first, stride;
    double map_mean;  // the bound of a map's mean probe
  };
  for (const Case& c : {Case{"run", 1, 1, 3.0}, Case{"negative run", -50000, 1, 3.0},
                        Case{"stride 1024", 0, 1024, 2.0}, Case{"stride 65536", 7, 65536, 2.0},
                        Case{"stride 3", 0, 3, 2.2}, Case{"stride 9", 5, 9, 2.0}}) {
    // Keys wrap around 32 bits (the largest stride passes it).
    auto key = [&](int32_t i) {
      return static_cast<int32_t>(static_cast<uint32_t>(c.first) + static_cast<uint32_t>(i * int64_t{c.stride}));
    };
    std::vector<Cell> pairs;
    for (int32_t i = 0; i < 40000; i++) {
      pairs.push_back(integer(key(i)));
      pairs.push_back(integer(i));
    }
    Cell blk = block_of(pairs);
    Node m = hashtable::init(0, &blk, Kind::map, 1);  // grown key by key
    Node ints = hashtable::init(0, nullptr, Kind::integer, 1);
    for (int32_t i = 0; i < 40000; i++) hashtable::put_int(ints, key(i));
    for (Node t : {m, ints}) {
      double mean;
      int32_t longest;
      probe_lengths(t, &mean, &longest);
      EXPECT_LT(mean, t == m ? c.map_mean : 2.0) << c.name << " mean " << mean << " longest " << longest;
      EXPECT_LT(longest, 40) << c.name;
      EXPECT_EQ(hashtable::record(t)->size, 40000) << c.name;
    }
  }
}

TEST_F(HashTable, CopiesAndClears) {
  Cell blk = block_of({text("x"), text("X"), integer(3)});
  Node t = hashtable::init(3, &blk, Kind::hash, 0);
  Node copy_blk = memory::copy_series(memory::series(blk.node()));
  Node u = hashtable::copy(t, copy_blk);
  Cell key = text("x");
  hashtable::delete_cell(t, cells(t) + 0);
  hashtable::delete_cell(t, cells(t) + 1);
  EXPECT_EQ(hashtable::get(t, &key, 0, 1, CompareOp::equal), nullptr);
  EXPECT_EQ(position(u, hashtable::get(u, &key, 0, 1, CompareOp::equal)), 0) << "the copy has its own chains";
  hashtable::clear(u);
  EXPECT_EQ(memory::series(copy_blk)->length(), 0u);
  EXPECT_EQ(hashtable::record(u)->size, 0);
  EXPECT_EQ(hashtable::get(u, &key, 0, 1, CompareOp::equal), nullptr);
}

TEST_F(HashTable, Hashing) {
  uint32_t saved = hashtable::seed;
  hashtable::seed = 0;
  EXPECT_EQ(hashtable::murmur3("", 0), 0u);
  EXPECT_EQ(hashtable::murmur3("hello", 5), 0x248BFA47u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(hashtable::murmur3(fox, std::strlen(fox)), 0x2E4FF723u);
  hashtable::seed = 1;
  EXPECT_EQ(hashtable::murmur3("", 0), 0x514E28B7u);
  hashtable::seed = saved;
  EXPECT_EQ(hashtable::mix_int(0), 0u);
  // A text hashes the same in 1-, 2- and 4-byte storage, and folds case
  // unless asked not to.
  Cell a = text("Hello"), b = text("hello", 2), c = text("HELLO", 4);
  EXPECT_EQ(hashtable::hash_value(&a, false), hashtable::hash_value(&b, false));
  EXPECT_EQ(hashtable::hash_value(&a, false), hashtable::hash_value(&c, false));
  EXPECT_NE(hashtable::hash_value(&a, true), hashtable::hash_value(&b, true));
  Cell d = text("hello", 4);
  EXPECT_EQ(hashtable::hash_value(&b, true), hashtable::hash_value(&d, true));
  // A string key limited to a count hashes its first characters only.
  Cell limited = text("hello world");
  limited.header = 56;
  limited.data3 = 5;
  EXPECT_EQ(hashtable::hash_value(&limited, false), hashtable::hash_value(&a, false));
  Cell none, unset;
  set_none(&none);
  set_unset(&unset);
  EXPECT_EQ(hashtable::hash_value(&none, false), 0xFFFFFFFFu);
  EXPECT_EQ(hashtable::hash_value(&unset, false), 0xFFFFFFFEu);
  // Short ASCII texts take the inline hash (its last block read as one
  // word where there are four bytes); it agrees with the hash of the same
  // characters in 2-byte units, at every length around the block sizes.
  const std::string letters = "aBcDeFgHiJkLmNoPqRsTu";
  for (size_t n = 0; n <= letters.size(); n++) {
    Cell narrow = text(letters.substr(0, n)), wide = text(letters.substr(0, n), 2);
    EXPECT_EQ(hashtable::hash_value(&narrow, false), hashtable::hash_value(&wide, false)) << n;
    uint32_t inline_hash = 0;
    if (hashtable::hash_ascii_folded(reinterpret_cast<const uint8_t*>(letters.data()), static_cast<uint32_t>(n),
                                     &inline_hash))
      EXPECT_EQ(inline_hash, hashtable::hash_value(&narrow, false)) << n;
    else
      EXPECT_GT(n, 16u);
    ASSERT_TRUE(hashtable::hash_ascii_folded_any(reinterpret_cast<const uint8_t*>(letters.data()),
                                                 static_cast<uint32_t>(n), &inline_hash));
    EXPECT_EQ(inline_hash, hashtable::hash_value(&narrow, false)) << n;
  }
  uint32_t unused;
  EXPECT_FALSE(hashtable::hash_ascii_folded(reinterpret_cast<const uint8_t*>("ab\xE9"), 3, &unused));
}

// Texts of 1-byte units are compared without regard to case in the probe,
// as the comparison of texts does (the hook here folds ASCII only).
TEST_F(HashTable, FoldedTextsCompareAsTheHookDoes) {
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""}, {"a", "A"}, {"abcd", "ABCD"}, {"abcde", "ABCDf"}, {"@[`{", "@[`{"}, {"@", "`"}, {"[", "{"},
      {"z\xE9", "Z\xE9"}, {"\xE9t\xE9", "\xC9T\xC9"}, {"0123456789abcdefg", "0123456789ABCDEFG"},
      {"0123456789abcdefg", "0123456789ABCDEFH"}};
  for (const auto& [x, y] : pairs) {
    Cell a = text(x), b = text(y);
    ASSERT_EQ(x.size(), y.size());
    EXPECT_EQ(hashtable::same_folded_1(reinterpret_cast<const uint8_t*>(x.data()),
                                       reinterpret_cast<const uint8_t*>(y.data()), static_cast<uint32_t>(x.size())),
              hashtable::default_compare(&a, &b, CompareOp::equal))
        << x << " " << y;
  }
  // The probe's eight-bytes-at-a-time fold answers as same_folded_1 or
  // leaves the pair to it (-1, a byte of 0x80 or more), at every length
  // around the word sizes: a letter of another case, another byte, a byte
  // beyond ASCII, at each place.
  const std::string base = "aZ@[`{0123456789abcdefghijklmnopqrstuvwxy";
  for (size_t n = 0; n <= base.size(); n++) {
    const std::string x = base.substr(0, n);
    for (size_t at = 0; at < n; at++) {
      for (const auto change : {0, 1, 2}) {
        std::string y = x;
        unsigned char& ch = reinterpret_cast<unsigned char&>(y[at]);
        ch = change == 0 ? static_cast<unsigned char>(ch ^ 0x20) : change == 1 ? static_cast<unsigned char>(ch + 1) : 0xE9;
        const auto* a = reinterpret_cast<const uint8_t*>(x.data());
        const auto* b = reinterpret_cast<const uint8_t*>(y.data());
        const int fast = hashtable::ascii_folded_equal(a, b, n);
        if (change == 2) {
          EXPECT_EQ(fast, -1) << n << " " << at;
        }
        if (fast >= 0) {
          EXPECT_EQ(fast == 1, hashtable::same_folded_1(a, b, static_cast<uint32_t>(n))) << y;
        }
      }
    }
  }
}

// A map look-up prefers a live entry among keys equal but for case, and
// answers a removed one when no live one is left.
TEST_F(HashTable, MapKeyLookUpPrefersALiveEntry) {
  for (const std::string& k : {std::string("ab"), std::string("a key of many more bytes")}) {
    std::string upper = k;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Cell blk = block_of({text(k), integer(1), text(upper), integer(2)});
    Node m = hashtable::init(2, &blk, Kind::map, 1);
    Cell key = text(k);
    const uint32_t h = hashtable::hash_value(&key, false);
    SeriesBuffer* s = memory::series(key.node());
    EXPECT_EQ(hashtable::find_map_key(m, &key, s->head_ptr(), s->used_bytes(), h), 0) << k;
    hashtable::delete_cell(m, cells(m));
    EXPECT_EQ(hashtable::find_map_key(m, &key, s->head_ptr(), s->used_bytes(), h), 2) << k;
    EXPECT_EQ(hashtable::find_map_key(m, &key, nullptr, 0, h), 2) << k;
    hashtable::delete_cell(m, cells(m) + 2);
    EXPECT_EQ(hashtable::find_map_key(m, &key, s->head_ptr(), s->used_bytes(), h), 0) << k;
    Cell other = text(k + "!");
    EXPECT_EQ(hashtable::find_map_key(m, &other, nullptr, 0, hashtable::hash_value(&other, false)), -1) << k;
  }
}

}  // namespace
}  // namespace qel
