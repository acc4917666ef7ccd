#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tray/icons.h"
#include "internal/imaging/codec.h"

namespace {

uint32_t le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::vector<int> px(const imaging::Image& img, int x, int y) {
  const uint8_t* p = img.Pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

struct IconCase {
  const char* name;
  std::string_view (*bytes)();
  std::vector<int> colour;  // the square's colour, opaque
};

const IconCase kIcons[] = {
    {"blue", tray::BlueIcon, {0x1D, 0x4E, 0xD8, 255}},
    {"red", tray::RedIcon, {0xDC, 0x26, 0x26, 255}},
    {"grey", tray::GreyIcon, {0x64, 0x74, 0x8B, 255}},
};

// Each icon is an ICO of six 32-bit PNG images, 16 to 256 px, each a white
// printer on a rounded square of the icon's colour with soft edges.
TEST(TrayIcons, SixPNGImagesOfAWhitePrinterOnTheStateColour) {
  const std::vector<int> white = {255, 255, 255, 255};
  const int sizes[] = {16, 32, 48, 64, 128, 256};
  for (const IconCase& icon : kIcons) {
    SCOPED_TRACE(icon.name);
    std::string_view ico = icon.bytes();
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    EXPECT_EQ(le(ico, 0, 2), 0u);  // reserved
    EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
    ASSERT_EQ(le(ico, 4, 2), 6u);

    uint32_t nextOffset = 6 + 6 * 16;  // images follow the directory, in order, without gaps or overlap
    for (int i = 0; i < 6; ++i) {
      const int size = sizes[i];
      SCOPED_TRACE(size);
      const size_t e = 6 + 16 * i;
      EXPECT_EQ(le(ico, e + 0, 1), size == 256 ? 0u : uint32_t(size));  // width
      EXPECT_EQ(le(ico, e + 1, 1), size == 256 ? 0u : uint32_t(size));  // height
      EXPECT_EQ(le(ico, e + 2, 1), 0u);                                 // no palette
      EXPECT_EQ(le(ico, e + 4, 2), 1u);                                 // planes
      EXPECT_EQ(le(ico, e + 6, 2), 32u);                                // bits per pixel
      const uint32_t length = le(ico, e + 8, 4), offset = le(ico, e + 12, 4);
      ASSERT_EQ(offset, nextOffset);
      ASSERT_LE(size_t(offset) + length, ico.size());
      nextOffset = offset + length;

      std::string_view png = ico.substr(offset, length);
      ASSERT_EQ(imaging::ImageFormat(png), "png");
      ASSERT_GE(png.size(), 33u);
      EXPECT_EQ(png.substr(12, 4), "IHDR");
      EXPECT_EQ(le(png, 24, 1), 8u);  // 8 bits per channel
      EXPECT_EQ(le(png, 25, 1), 6u);  // RGBA
      auto img = imaging::DecodeImage(png);
      ASSERT_TRUE(img) << img.error().message();
      ASSERT_EQ(img->width, size);
      ASSERT_EQ(img->height, size);

      // Transparent outside the rounded corners.
      for (int x : {0, size - 1}) {
        for (int y : {0, size - 1}) EXPECT_EQ(px(*img, x, y)[3], 0) << x << "," << y;
      }
      // The square's rim above and below the printer, and the middle of its
      // sides, in the exact colour.
      EXPECT_EQ(px(*img, size / 2, 1), icon.colour);
      EXPECT_EQ(px(*img, size / 2, size - 2), icon.colour);
      EXPECT_EQ(px(*img, 0, size / 2), icon.colour);
      EXPECT_EQ(px(*img, size - 1, size / 2), icon.colour);
      // The printer: the paper on top and the body, in white.
      EXPECT_EQ(px(*img, size / 2, size * 7 / 32), white);
      EXPECT_EQ(px(*img, size / 2, size * 15 / 32), white);

      // Edges are anti-aliased: partly transparent pixels at the corners,
      // and blends of white and the colour where the printer's curves are.
      std::set<int> alphas;
      int blends = 0;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          auto p = px(*img, x, y);
          alphas.insert(p[3]);
          if (p[3] == 255 && p != white && p != icon.colour) ++blends;
        }
      }
      EXPECT_GT(alphas.size(), 2u);
      EXPECT_GT(blends, 0);
    }
    EXPECT_EQ(nextOffset, ico.size());
  }
}

}  // namespace
