// image!'s pixel storage: the colour and data forms of a new bitmap, and
// bitmaps released once no value refers to their record.
#include <gtest/gtest.h>

#include "datatypes/binary.h"
#include "datatypes/image.h"
#include "datatypes/image_bitmap.h"
#include "datatypes/tuple.h"
#include "memory/collector.h"
#include "memory/series.h"
#include "runtime/ext_resource.h"
#include "tests/unit/values_support.h"

namespace qel::image_bitmap {
namespace {

class ImageRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_values::setup();
    // Another test may have started the table over: begin with a table of
    // our own, once the bitmaps of earlier dead records are released.
    collector::collect();
    ext_resource::init();
    init();
  }
};

TEST_F(ImageRecords, NewBitmapsFromColoursAndData) {
  Cell red, clear;
  const uint8_t r[3] = {255, 0, 0}, c[4] = {255, 0, 0, 255};
  tuple::make_at(&red, r, 3);
  tuple::make_at(&clear, c, 4);
  Node a = make_bitmap(2, 1, nullptr, nullptr, &red);
  Node b = make_bitmap(2, 1, nullptr, nullptr, &clear);
  EXPECT_EQ(get_pixel(a, 1), 0xFFFF0000u);
  EXPECT_EQ(get_pixel(b, 0), 0x00FF0000u);
  EXPECT_EQ(make_bitmap(0, 5, nullptr, nullptr, &red), 0u);

  Cell rgb;
  const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  binary::make_from(&rgb, seven, 7);
  Node d = make_bitmap(3, 1, &rgb, nullptr, nullptr);
  EXPECT_EQ(get_pixel(d, 0), 0xFF010203u);
  EXPECT_EQ(get_pixel(d, 1), 0xFF040506u);
  EXPECT_EQ(get_pixel(d, 2), 0xFFFFFFFFu) << "a pixel the data does not reach is opaque white";

  EXPECT_EQ(testing_values::raised([&] { make_bitmap(70000, 1, nullptr, nullptr, &red); }),
            testing_values::code(ErrorCode::internal_no_memory));
}

TEST_F(ImageRecords, ARecordRefusedMemoryFreesThePixels) {
  // No node left for the record: the pixels handed over are freed (the
  // sanitizer build reports them as leaked otherwise) and no bitmap counts.
  uint32_t* px = allocate_pixels(4, 4);
  const int64_t before = live_bitmaps();
  memory::detail::AllocState& a = memory::detail::alloc;
  const uint64_t limit = a.node_limit;
  a.node_limit = a.live_nodes + a.lost_nodes;
  EXPECT_EQ(testing_values::raised([&] { make_record(4, 4, px); }),
            testing_values::code(ErrorCode::internal_no_memory));
  a.node_limit = limit;
  EXPECT_EQ(live_bitmaps(), before);
}

TEST_F(ImageRecords, TheCollectorReleasesTheBitmapsOfDeadImages) {
  const int64_t before = live_bitmaps();
  Cell kept;
  image::make_at(&kept, make_bitmap(4, 4, nullptr, nullptr, nullptr));
  collector::Root root(kept);
  for (int i = 0; i < 10; i++) make_bitmap(8, 8, nullptr, nullptr, nullptr);
  EXPECT_EQ(live_bitmaps(), before + 11);
  collector::collect();
  EXPECT_EQ(live_bitmaps(), before + 1) << "the rooted image keeps its bitmap";
  collector::collect();
  EXPECT_EQ(live_bitmaps(), before + 1) << "marked again on every collection";
  EXPECT_EQ(get_pixel(kept.node(), 15), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qel::image_bitmap
