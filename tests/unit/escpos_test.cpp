/*
 * Tests escpos::ImageToESCPOS, which turns an RGBA image into a printer byte stream holding a
 * 1-bit raster inside a fixed frame. Helpers build images pixel by pixel, and rasterOf checks the
 * frame and strips it, so the cases compare only dot bytes. The cases cover scaling to the paper
 * width, the black/white threshold on premultiplied colour, and empty input. They also cover
 * splitting rasters whose row count or row width exceeds the 16-bit fields of the block header.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "internal/escpos/raster.h"
#include "internal/netprinter/netprint.h"

namespace {

using Pixel = std::array<uint8_t, 4>;
constexpr Pixel kBlack{0, 0, 0, 255};
constexpr Pixel kWhite{255, 255, 255, 255};

// Fills each pixel from at(x, y) row by row; rgba is sized first so that img.Pixel can write in
// place.
imaging::Image makeImage(int w, int h, const std::function<Pixel(int, int)>& at) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Pixel p = at(x, y);
      std::copy(p.begin(), p.end(), img.Pixel(x, y));
    }
  return img;
}

imaging::Image solid(int w, int h, Pixel p) {
  return makeImage(w, h, [p](int, int) { return p; });
}

// The raster bytes of a single-block stream, checked for its frame first.
std::string rasterOf(const std::string& s, int bytesPerRow, int rows) {
  // The frame is 10 head bytes and 6 tail bytes; in the head, the row width in bytes and the row
  // count each follow the fixed bytes as two bytes, low byte first.
  EXPECT_EQ(s.size(), 16u + static_cast<size_t>(bytesPerRow) * rows);
  std::string head = std::string("\x1b\x40\x1d\x76\x30\x00", 6) + static_cast<char>(bytesPerRow & 0xFF) +
                     static_cast<char>(bytesPerRow >> 8) + static_cast<char>(rows & 0xFF) +
                     static_cast<char>(rows >> 8);
  EXPECT_EQ(s.substr(0, 10), head);
  EXPECT_EQ(s.substr(s.size() - 6), std::string("\x1b\x64\x03\x1d\x56\x00", 6));
  return s.substr(10, s.size() - 16);
}

std::string repeatRow(const std::string& row, int rows) {
  std::string out;
  for (int i = 0; i < rows; ++i) out += row;
  return out;
}

TEST(ImageToESCPOS, Cases) {
  struct Case {
    const char* name;
    imaging::Image image;
    int64_t width;
    int wantB, wantH;
    std::string wantRaster;
  };
  const std::string ff72(72, '\xff');
  // Heights scale with the width: 600 x 10 at 576 dots gives 10 * 576 / 600 = 9.6, kept as 9 rows.
  // At 8 dots, 16 x 2 gives 1 row; dots 0 to 3 sample the black columns 0 to 6 and dots 4 to 7
  // sample white ones, hence 0xf0. A 300-dot row takes 38 bytes, with 4 dots in the last byte, so
  // that byte is 0xf0 too.
  Case cases[] = {
      {"576x200 black", solid(576, 200, kBlack), 576, 72, 200, std::string(72 * 200, '\xff')},
      // Only the even columns of even rows are black: dot x must sample
      // column 2x, row y row 2y (anchored at the top-left), so every dot is black.
      {"1152x400 halves",
       makeImage(1152, 400, [](int x, int y) { return x % 2 == 0 && y % 2 == 0 ? kBlack : kWhite; }), 576, 72, 200,
       repeatRow(ff72, 200)},
      {"300 wide keeps its width", solid(300, 100, kBlack), 576, 38, 100,
       repeatRow(std::string(37, '\xff') + "\xf0", 100)},
      {"1000x1 gives one row", solid(1000, 1, kBlack), 576, 72, 1, ff72},
      {"transparent is white", solid(40, 3, Pixel{0, 0, 0, 0}), 576, 5, 3, std::string(15, '\0')},
      {"width 0 means 576", solid(600, 10, kBlack), 0, 72, 9, repeatRow(ff72, 9)},
      {"width -5 means 576", solid(600, 10, kBlack), -5, 72, 9, repeatRow(ff72, 9)},
      {"narrow receipt scales down", makeImage(16, 2, [](int x, int) { return x < 8 ? kBlack : kWhite; }), 8, 1, 1,
       "\xf0"},
  };
  for (auto& c : cases) {
    std::string s = escpos::ImageToESCPOS(c.image, c.width);
    EXPECT_EQ(rasterOf(s, c.wantB, c.wantH), c.wantRaster) << c.name;
  }
}

TEST(ImageToESCPOS, ExactStreamForFullWidthBlack) {
  // 0x48 and 0xc8 are the 72 bytes per row and the 200 rows; 72 * 200 = 14400 raster bytes plus 16
  // frame bytes gives 14416.
  std::string s = escpos::ImageToESCPOS(solid(576, 200, kBlack), 576);
  std::string want = std::string("\x1b\x40\x1d\x76\x30\x00\x48\x00\xc8\x00", 10) + std::string(14400, '\xff') +
                     std::string("\x1b\x64\x03\x1d\x56\x00", 6);
  EXPECT_EQ(s.size(), 14416u);
  EXPECT_EQ(s, want);
}

// Thresholds on 16-bit premultiplied components, one pixel per dot.
TEST(ImageToESCPOS, Thresholds) {
  struct Case {
    Pixel p;
    bool black;
  } cases[] = {
      {{128, 128, 128, 255}, false},  // luminance 128 is not below 128
      {{127, 127, 127, 255}, true},
      {{0, 0, 0, 0x80}, true},  // alpha 0x8080 >= 0x8000
      {{0, 0, 0, 0x7f}, false},  // alpha 0x7f7f: always white
      {{255, 255, 255, 0x80}, false},  // 0xffff * 0x8080 / 0xffff = 0x8080 -> 128
      {{254, 254, 254, 0x80}, true},  // 0xfefe * 0x8080 / 0xffff = 0x7fff -> 127
      {{200, 200, 200, 160}, true},  // 51400 * 41120 / 65535 = 32251 -> 125
      {{210, 210, 210, 160}, false},  // 53970 * 41120 / 65535 = 33863 -> 132
      {{255, 0, 0, 255}, true},  // 299 * 255 / 1000 = 76
      {{0, 255, 0, 255}, false},  // 587 * 255 / 1000 = 149
      {{0, 0, 255, 255}, true},  // 29
      {{0, 219, 0, 255}, false},  // 128553 / 1000 = 128
      {{0, 218, 0, 255}, true},  // 127966 / 1000 = 127
  };
  // Each 1x1 image yields one raster byte, whose top bit 0x80 is the single dot.
  for (const auto& c : cases) {
    std::string s = escpos::ImageToESCPOS(solid(1, 1, c.p), 576);
    EXPECT_EQ(rasterOf(s, 1, 1), c.black ? "\x80" : std::string(1, '\0'))
        << int(c.p[0]) << "," << int(c.p[1]) << "," << int(c.p[2]) << "," << int(c.p[3]);
  }
}

// Every pixel against the rule written out once more, on images wide enough
// for the whole-byte paths: opaque runs, translucent pixels among them, and
// colours on both sides of the threshold.
TEST(ImageToESCPOS, RuleHoldsForEveryPixel) {
  auto rule = [](Pixel p) {
    // Alpha and each channel are widened by * 0x101, and each channel is premultiplied and
    // narrowed by >> 8; a pixel is black when alpha is at least half and its weighted luminance in
    // thousandths is below 128.
    uint32_t a16 = p[3] * 0x101u;
    auto pre = [&](uint8_t c) { return ((c * 0x101u) * a16 / 0xffffu) >> 8; };
    return a16 >= 0x8000 && (299 * pre(p[0]) + 587 * pre(p[1]) + 114 * pre(p[2])) / 1000 < 128;
  };
  // A fixed-seed linear congruential generator, so every run checks the same pixels.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  // 203 is not a multiple of 8, so the last byte of each row holds 3 dots and 5 padding bits.
  for (int width : {576, 203}) {
    auto img = makeImage(width, 9, [&](int x, int y) {
      Pixel p{static_cast<uint8_t>(next()), static_cast<uint8_t>(next()), static_cast<uint8_t>(next()), 255};
      // Every third row stays at 118 to 137 per channel, near the threshold.
      if (y % 3 == 1) p = {static_cast<uint8_t>(118 + next() % 20), static_cast<uint8_t>(118 + next() % 20),
                           static_cast<uint8_t>(118 + next() % 20), 255};
      if (y % 3 == 2 && x % 11 == 0) p[3] = static_cast<uint8_t>(next());
      return p;
    });
    std::string s = escpos::ImageToESCPOS(img, 576);
    int B = (width + 7) / 8;
    std::string raster = rasterOf(s, B, 9);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = img.Pixel(x, y);
        // Dot x is bit 7 - x % 8 of byte x / 8 in its row, most significant bit first.
        bool black = (static_cast<uint8_t>(raster[y * B + x / 8]) >> (7 - x % 8)) & 1;
        ASSERT_EQ(black, rule(Pixel{p[0], p[1], p[2], p[3]})) << width << ": " << x << "," << y;
      }
  }
}

TEST(ImageToESCPOS, NoPixelsGiveNoBytes) {
  imaging::Image empty;
  EXPECT_EQ(escpos::ImageToESCPOS(empty, 576), "");
  imaging::Image zeroHigh;
  zeroHigh.width = 10;
  EXPECT_EQ(escpos::ImageToESCPOS(zeroHigh, 576), "");
  imaging::Image shortBuffer;
  shortBuffer.width = 2;
  shortBuffer.height = 2;
  shortBuffer.rgba.resize(15);
  // 15 bytes cannot hold 2 x 2 x 4 = 16, so the image yields an empty stream.
  EXPECT_EQ(escpos::ImageToESCPOS(shortBuffer, 576), "");
}

// More than 65535 rows: consecutive GS v 0 blocks of at most 65535 rows,
// one initialise before and one feed and cut after them all.
TEST(ImageToESCPOS, TallRasterIsSplitIntoBlocks) {
  const int H = 65535 + 4465;
  auto img = makeImage(1, H, [](int, int y) { return y % 3 == 0 ? kBlack : kWhite; });
  std::string s = escpos::ImageToESCPOS(img, 576);
  // Each 1-dot row is one byte, and the second block adds an 8-byte header without the initialise
  // bytes: 16 + H + 8.
  ASSERT_EQ(s.size(), 16u + H + 8);
  EXPECT_EQ(s.substr(0, 10), std::string("\x1b\x40\x1d\x76\x30\x00\x01\x00\xff\xff", 10));
  size_t second = 10 + 65535;
  EXPECT_EQ(s.substr(second, 8), std::string("\x1d\x76\x30\x00\x01\x00\x71\x11", 8));  // 4465 = 0x1171
  EXPECT_EQ(s.substr(s.size() - 6), std::string("\x1b\x64\x03\x1d\x56\x00", 6));
  std::string rows = s.substr(10, 65535) + s.substr(second + 8, 4465);
  for (int y = 0; y < H; ++y) ASSERT_EQ(rows[y], y % 3 == 0 ? '\x80' : '\0') << y;
  // streamLength over rasterSize predicts the stream's length without building it.
  EXPECT_EQ(static_cast<int64_t>(s.size()), escpos::streamLength(escpos::rasterSize(1, H, 576)));
}

// Wider than 65535 bytes per row: scaled down to the widest raster the
// header can describe.
TEST(ImageToESCPOS, WideRasterIsClampedToHeaderLimit) {
  auto size = escpos::rasterSize(600000, 2, 1'000'000);
  // 524280 = 65535 * 8 dots, the widest row the two-byte width field allows.
  EXPECT_EQ(size.width, 524280);
  EXPECT_EQ(size.bytesPerRow, 65535);
  // 2 * 524280 / 600000 is about 1.75, giving 1 row.
  EXPECT_EQ(size.height, 1);
  std::string s = escpos::ImageToESCPOS(solid(600000, 2, kBlack), 1'000'000);
  EXPECT_EQ(rasterOf(s, 65535, 1), std::string(65535, '\xff'));
}

}  // namespace
