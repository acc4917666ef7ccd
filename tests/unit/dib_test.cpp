#include <gtest/gtest.h>

#include <cstring>

#include "internal/imaging/dib.h"

namespace {

TEST(BuildDIB, BottomUpBGRWithPremultipliedAlphaAndPadding) {
  // 2 x 2: top row opaque red, fully transparent white; bottom row
  // half-transparent white, opaque (1, 2, 3).
  imaging::Image image{2, 2, {255, 0, 0, 255, 255, 255, 255, 0, 255, 255, 255, 128, 1, 2, 3, 255}};
  auto dib = imaging::buildDIB(image);

  // Rows of 6 bytes padded to 8; the bottom image row comes first.
  const std::vector<uint8_t> want = {
      128, 128, 128, 3, 2, 1, 0, 0,  // half-transparent white is mid grey
      0,   0,   255, 0, 0, 0, 0, 0,  // red as B, G, R; transparent is black
  };
  EXPECT_EQ(dib.pixels, want);

  const auto& h = dib.header;
  EXPECT_EQ(h.Size, 40u);
  EXPECT_EQ(h.Width, 2);
  EXPECT_EQ(h.Height, 2);
  EXPECT_EQ(h.Planes, 1);
  EXPECT_EQ(h.BitCount, 24);
  EXPECT_EQ(h.Compression, 0u);
  EXPECT_EQ(h.SizeImage, 16u);
  EXPECT_EQ(h.XPelsPerMeter | h.YPelsPerMeter, 0);
  EXPECT_EQ(h.ClrUsed | h.ClrImportant, 0u);

  // The header's bytes are the little-endian BITMAPINFOHEADER.
  uint8_t raw[40];
  std::memcpy(raw, &h, sizeof raw);
  const uint8_t wantRaw[16] = {40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0};
  EXPECT_EQ(0, std::memcmp(raw, wantRaw, sizeof wantRaw));
}

TEST(BuildDIB, RowsAlreadyAligned) {
  imaging::Image image{4, 1, std::vector<uint8_t>(16, 255)};
  auto dib = imaging::buildDIB(image);
  EXPECT_EQ(dib.header.SizeImage, 12u);
  EXPECT_EQ(dib.pixels, std::vector<uint8_t>(12, 255));
}

}  // namespace
