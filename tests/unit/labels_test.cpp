#include <gtest/gtest.h>

#include "internal/printer/labels.h"

namespace {

TEST(LabelSize, TenthsOfAMillimetreCutTowardZero) {
  EXPECT_EQ(printer::labelTenths(50.05), 500);
  EXPECT_EQ(printer::labelTenths(25), 250);
  EXPECT_EQ(printer::labelTenths(62.99), 629);
  EXPECT_EQ(printer::labelTenths(3276.7), 32767);
}

TEST(LabelSize, SidesThePaperFieldsCanHold) {
  EXPECT_TRUE(printer::checkLabelSize(3276.7, 0.1).has_value());
  // Beyond 16-bit tenths the size would wrap around to a negative paper width.
  auto tooWide = printer::checkLabelSize(3276.8, 25);
  ASSERT_FALSE(tooWide.has_value());
  EXPECT_EQ(tooWide.error().message(), "label size 3276.8x25.0mm is out of range (0.1 to 3276.7 mm a side)");
  EXPECT_FALSE(printer::checkLabelSize(50, 0.05).has_value());
}

TEST(DecodeLabelImages, NamesTheFirstImageThatFails) {
  auto got = printer::decodeLabelImages({"not an image"}, "test");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("image 0: decode failed: ")) << got.error().message();
}

}  // namespace
