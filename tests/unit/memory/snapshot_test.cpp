// The snapshot image's own checks (memory/snapshot.h): an image is taken
// only under the key it was made with, whole, with the rows of the same
// table list; anything else is refused before a byte of the heap changes,
// and start-up boots the slow way. (Mapping itself is checked on whole
// starts: tests/unit/library/startup_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/collector.h"
#include "memory/series.h"
#include "memory/snapshot.h"

namespace qel {
namespace {

void save_number(snapshot::Out& out) { out.value(uint32_t{7}); }
void load_number(snapshot::In& in) { (void)in.value<uint32_t>(); }

TEST(MemorySnapshot, RefusesAnImageMadeFromSomethingElse) {
  memory::init();
  collector::collect();
  const snapshot::Table tables[] = {{"number", save_number, load_number, nullptr},
                                    {"nothing", nullptr, nullptr, nullptr}};
  std::vector<uint8_t> image;
  const char* why = "";
  ASSERT_TRUE(snapshot::write(42, tables, {}, image, &why)) << why;
  ASSERT_EQ(image.size() % 4096, 0u);
  EXPECT_TRUE(snapshot::acceptable(image, 42, tables));

  const snapshot::Table renamed[] = {{"number", save_number, load_number, nullptr},
                                     {"other", nullptr, nullptr, nullptr}};
  const snapshot::Table fewer[] = {{"number", save_number, load_number, nullptr}};
  EXPECT_FALSE(snapshot::acceptable(image, 43, tables)) << "another key";
  EXPECT_FALSE(snapshot::acceptable(image, 42, renamed)) << "another row";
  EXPECT_FALSE(snapshot::acceptable(image, 42, fewer)) << "fewer rows";
  EXPECT_FALSE(snapshot::acceptable(std::span(image).first(image.size() - 4096), 42, tables))
      << "cut short";
  EXPECT_FALSE(snapshot::acceptable(std::span(image).first(16), 42, tables)) << "a header cut short";
  std::vector<uint8_t> damaged = image;
  damaged[0] ^= 1;
  EXPECT_FALSE(snapshot::acceptable(damaged, 42, tables)) << "another magic";
}

// Reads past the end give zeros and mark the reader failed, never reading
// outside the image.
TEST(MemorySnapshot, ReaderStopsAtTheEnd) {
  const uint8_t bytes[6] = {1, 0, 0, 0, 9, 9};
  snapshot::In in(bytes, sizeof bytes);
  EXPECT_EQ(in.value<uint32_t>(), 1u);
  EXPECT_FALSE(in.failed());
  EXPECT_EQ(in.value<uint32_t>(), 0u);
  EXPECT_TRUE(in.failed());
  snapshot::In counted(bytes, sizeof bytes);
  std::vector<uint16_t> v;
  counted.values(v);  // a count of 1, then one element of two bytes
  EXPECT_FALSE(counted.failed());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 0x0909);
  snapshot::In huge(bytes + 4, 2);
  huge.values(v);
  EXPECT_TRUE(huge.failed());
  EXPECT_TRUE(v.empty());
}

}  // namespace
}  // namespace qel
