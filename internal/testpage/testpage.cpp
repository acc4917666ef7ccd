#include "internal/testpage/testpage.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/imaging/codec.h"
#include "internal/testpage/font7x13.h"

namespace testpage {

namespace {

constexpr int kDotsPerMM = 8;
constexpr int kMinWidth = 120, kMinHeight = 80;
constexpr int kFrame = 2;
constexpr int kMargin = 4;
constexpr int kLineStep = font::kHeight + 3;
constexpr size_t kLabelLimit = 28;

// dots converts millimetres to whole dots, cut toward zero, never below the
// minimum. NaN and absurd sizes are kept away from the integer conversion;
// TestPagePNG refuses canvases beyond the image limit before drawing.
int dots(double mm, int minimum) {
  double d = mm * kDotsPerMM;
  if (!(d >= minimum)) return minimum;
  return static_cast<int>(std::min(d, 1e9));
}

void fill(imaging::Image& img, int x, int y) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
  uint8_t* p = img.Pixel(x, y);
  p[0] = p[1] = p[2] = 0;
  p[3] = 255;
}

// drawText draws a line with its baseline at y from x on; dots past the
// canvas are cut off.
void drawText(imaging::Image& img, std::string_view text, int x, int baseline) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t cp = base::DecodeUTF8(text, i, len);
    // Invalid bytes decode as U+FFFD, which has the replacement glyph too.
    const font::Glyph& g = font::GlyphFor(cp);
    if (x >= img.width) return;
    for (int r = 0; r < font::kHeight; ++r) {
      uint8_t bits = g[r];
      for (int c = 0; bits && c < font::kAdvance; ++c)
        if (bits & (0x40 >> c)) fill(img, x + c, baseline - font::kAscent + r);
    }
    x += font::kAdvance;
    i += len;
  }
}

int countChars(std::string_view text) {
  int n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    size_t len = 1;
    base::DecodeUTF8(text, i, len);
    i += len;
  }
  return n;
}

}  // namespace

std::string truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n == 0 ? 0 : n - 1)) + "\u2026";
}

std::vector<std::string> TestPageLinesAt(const std::string& printerLabel, const std::tm& t) {
  return {
      "TOVRIN PRINT AGENT",
      "Test page OK",
      "",
      "Printer: " + truncate(printerLabel, kLabelLimit),
      base::DateTimeText(t),
  };
}

std::vector<std::string> TestPageLines(const std::string& printerLabel) {
  return TestPageLinesAt(printerLabel, base::LocalNow());
}

CanvasSize testPageCanvas(double widthMM, double heightMM) {
  return {dots(widthMM, kMinWidth), dots(heightMM, kMinHeight)};
}

imaging::Image RenderTestPage(const std::string& printerLabel, double widthMM, double heightMM) {
  const CanvasSize size = testPageCanvas(widthMM, heightMM);
  imaging::Image img;
  img.width = size.width;
  img.height = size.height;
  img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0xFF);
  const int W = img.width, H = img.height;
  for (int x = 0; x < W; ++x)
    for (int t = 0; t < kFrame; ++t) {
      fill(img, x, t);
      fill(img, x, H - 1 - t);
    }
  for (int y = 0; y < H; ++y)
    for (int t = 0; t < kFrame; ++t) {
      fill(img, t, y);
      fill(img, W - 1 - t, y);
    }

  const auto lines = TestPageLines(printerLabel);
  int y = (H - static_cast<int>(lines.size()) * kLineStep) / 2 + font::kAscent;
  y = std::max(y, font::kAscent + kMargin);
  for (const auto& line : lines) {
    int width = countChars(line) * font::kAdvance;
    int x = std::max((W - width) / 2, kMargin);
    drawText(img, line, x, y);
    y += kLineStep;
  }
  return img;
}

base::Result<std::string> TestPagePNG(double widthMM, double heightMM, const std::string& printerLabel) {
  const CanvasSize size = testPageCanvas(widthMM, heightMM);
  if (static_cast<long long>(size.width) * size.height > imaging::kMaxImagePixels)
    return base::Errorf("render test page: label too large: {}x{} dots", size.width, size.height);
  auto png = imaging::EncodePNG(RenderTestPage(printerLabel, widthMM, heightMM));
  if (!png) return base::Errorf("render test page: {}", png.error().message());
  return png;
}

}  // namespace testpage
