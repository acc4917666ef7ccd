#include <gtest/gtest.h>

#include <cmath>

#include "internal/spooler/labels.h"

namespace {

TEST(LabelSize, TenthsOfAMillimetreCutTowardZero) {
  EXPECT_EQ(spooler::labelTenths(50.05), 500);
  EXPECT_EQ(spooler::labelTenths(25), 250);
  EXPECT_EQ(spooler::labelTenths(62.99), 629);
  EXPECT_EQ(spooler::labelTenths(3276.7), 32767);
}

TEST(LabelSize, SidesThePaperFieldsCanHold) {
  EXPECT_TRUE(spooler::checkLabelSize(3276.7, 0.1).has_value());
  // Beyond 16-bit tenths the size would wrap around to a negative paper width.
  auto tooWide = spooler::checkLabelSize(3276.8, 25);
  ASSERT_FALSE(tooWide.has_value());
  EXPECT_EQ(tooWide.error().message(), "label size 3276.8x25.0mm is out of range (0.1 to 3276.7 mm a side)");
  EXPECT_FALSE(spooler::checkLabelSize(50, 0.05).has_value());
}

TEST(LabelSize, RefusalShowsTheSizeAsReceived) {
  struct Case {
    double width, height;
    const char* text;
  } cases[] = {
      {0.09, 25, "0.09x25.0"},           {50, 0.099, "50.0x0.099"},  {3276.85, 25, "3276.85x25.0"},
      {-5, 25, "-5.0x25.0"},             {1e-5, 25, "0.00001x25.0"}, {50, 3276.8, "50.0x3276.8"},
      {50, std::nan(""), "50.0xnan"},
  };
  for (const auto& c : cases) {
    auto got = spooler::checkLabelSize(c.width, c.height);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(),
              std::string("label size ") + c.text + "mm is out of range (0.1 to 3276.7 mm a side)");
  }
}

TEST(DecodeLabelImages, NamesTheFirstImageThatFails) {
  auto got = spooler::decodeLabelImages({"not an image"}, "test");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("image 0: decode failed: ")) << got.error().message();
}

}  // namespace
