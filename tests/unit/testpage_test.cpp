#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/imaging/codec.h"
#include "internal/testpage/font7x13.h"
#include "internal/testpage/testpage.h"

namespace {

bool ink(const imaging::Image& img, int x, int y) { return img.Pixel(x, y)[0] == 0; }

// inkInRow tells whether row y has black dots inside the frame.
bool inkInRow(const imaging::Image& img, int y) {
  for (int x = 2; x < img.width - 2; ++x)
    if (ink(img, x, y)) return true;
  return false;
}

TEST(TestPage, CanvasSizes) {
  struct Case {
    double w, h;
    int wantW, wantH;
  } cases[] = {
      {50, 25, 400, 200}, {10, 5, 120, 80}, {0, 0, 120, 80}, {50.99, 25.9, 407, 207}, {-3, 1e300, 120, 1000000000},
  };
  for (const auto& c : cases) {
    auto size = testpage::testPageCanvas(c.w, c.h);
    EXPECT_EQ(size.width, c.wantW) << c.w;
    EXPECT_EQ(size.height, c.wantH) << c.h;
  }
}

TEST(TestPage, LayoutOf50x25) {
  imaging::Image img = testpage::RenderTestPage("Kitchen", 50, 25);
  ASSERT_EQ(img.width, 400);
  ASSERT_EQ(img.height, 200);
  // Opaque white inside, a 2-dot black frame.
  EXPECT_EQ(std::vector<uint8_t>(img.Pixel(200, 20), img.Pixel(200, 20) + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
  for (int y : {0, 1, 100, 198, 199}) {
    EXPECT_TRUE(ink(img, 0, y) && ink(img, 1, y) && ink(img, 398, y) && ink(img, 399, y)) << y;
    EXPECT_FALSE(ink(img, 2, y == 0 || y == 1 || y >= 198 ? 100 : y));
  }
  for (int x : {0, 200, 399}) EXPECT_TRUE(ink(img, x, 0) && ink(img, x, 1) && ink(img, x, 198) && ink(img, x, 199));
  EXPECT_EQ(img.Pixel(0, 0)[3], 255);

  // "TOVRIN PRINT AGENT" is 126 dots wide and starts at column 137; the T's
  // bar is the cap height (7 rows) above the baseline 71.
  for (int x = 138; x <= 142; ++x) EXPECT_TRUE(ink(img, x, 64)) << x;
  EXPECT_FALSE(ink(img, 137, 64));
  EXPECT_FALSE(ink(img, 138, 63));
  EXPECT_TRUE(ink(img, 140, 70));   // the stem stands on the baseline
  EXPECT_FALSE(ink(img, 140, 71));

  // The baselines: ink in the row above each, none in the row under the
  // descenders nor above the cap height; the empty third line has none.
  for (int b : {71, 87, 119, 135}) {
    EXPECT_TRUE(inkInRow(img, b - 1)) << b;
    EXPECT_TRUE(inkInRow(img, b - 7)) << b;
    EXPECT_FALSE(inkInRow(img, b - 8)) << b;
    EXPECT_FALSE(inkInRow(img, b + 2)) << b;
  }
  EXPECT_TRUE(inkInRow(img, 88));  // the descenders of "page"
  for (int y = 103 - 11; y <= 103 + 1; ++y) EXPECT_FALSE(inkInRow(img, y)) << y;
  for (int y = 2; y < 64; ++y) ASSERT_FALSE(inkInRow(img, y)) << y;
  for (int y = 136; y < 198; ++y) ASSERT_FALSE(inkInRow(img, y)) << y;
}

TEST(TestPage, SmallLabelClipsAtTheRightEdge) {
  imaging::Image img = testpage::RenderTestPage("Kitchen", 10, 5);
  ASSERT_EQ(img.width, 120);
  ASSERT_EQ(img.height, 80);
  // First baseline 15, first line from column 4: the T's bar in row 8.
  for (int x = 5; x <= 9; ++x) EXPECT_TRUE(ink(img, x, 8)) << x;
  EXPECT_FALSE(ink(img, 4, 8));
  EXPECT_FALSE(inkInRow(img, 7));
  // The N of "AGENT" begins at column 4 + 16 * 7 = 116 and is cut by the edge.
  EXPECT_TRUE(ink(img, 117, 10));
}

TEST(TestPage, NonASCIIDrawsTheReplacementGlyph) {
  // "Printer: é" has 10 characters (70 dots): x = 165, the é is the 10th.
  imaging::Image img = testpage::RenderTestPage("\xc3\xa9", 50, 25);
  const auto& box = testpage::font::ReplacementGlyph();
  int x0 = 165 + 9 * 7, top = 119 - 11;
  for (int r = 0; r < 13; ++r)
    for (int c = 0; c < 7; ++c) ASSERT_EQ(ink(img, x0 + c, top + r), (box[r] & (0x40 >> c)) != 0) << r << "," << c;
  EXPECT_NE(testpage::font::GlyphFor('A'), box);
  EXPECT_EQ(testpage::font::GlyphFor(0x7F), box);
  EXPECT_EQ(testpage::font::GlyphFor(U'\u2026'), box);
  EXPECT_EQ(testpage::font::GlyphFor(' '), testpage::font::Glyph{});
}

TEST(TestPage, Lines) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 1;
  EXPECT_EQ(testpage::TestPageLinesAt("192.168.1.50:9100", t),
            (std::vector<std::string>{"TOVRIN PRINT AGENT", "Test page OK", "", "Printer: 192.168.1.50:9100",
                                      "2026-03-07 09:05:01"}));
}

TEST(Truncate, CountsBytes) {
  const std::string a26(26, 'a');
  EXPECT_EQ(testpage::truncate(a26 + "bb", 28), a26 + "bb");              // 28 bytes: whole
  EXPECT_EQ(testpage::truncate(a26 + "\xc3\xa9", 28), a26 + "\xc3\xa9");  // 28 bytes with é: whole
  EXPECT_EQ(testpage::truncate(a26 + "bbb", 28), a26 + "b\u2026");         // 29 bytes: 27 + …
  // A cut inside a character keeps its first bytes (drawn as a replacement glyph).
  EXPECT_EQ(testpage::truncate(a26 + "\xe2\x82\xac", 28), a26 + "\xe2\u2026");
  EXPECT_EQ(testpage::truncate("", 28), "");
}

TEST(TestPagePNG, EncodesThePageOrRefusesAHugeOne) {
  auto png = testpage::TestPagePNG(50, 25, "Kitchen");
  ASSERT_TRUE(png) << png.error().message();
  auto img = imaging::DecodeImage(*png);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 400);
  EXPECT_EQ(img->height, 200);
  EXPECT_TRUE(ink(*img, 138, 64));

  auto huge = testpage::TestPagePNG(100000, 100000, "Kitchen");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "render test page: label too large: 800000x800000 dots");
}

}  // namespace
