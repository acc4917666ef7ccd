// The file-to-raster paths on every platform: whatever way a file takes
// (Linux: the fast PNG path or libpng/libjpeg rows; Windows: WIC bands), the
// stream or the error must be the one of the whole-image decoder and
// ImageToESCPOS. The PNG files are written here, so that the same files
// reach both platforms' decoders.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"
#include "internal/printing/image_budget.h"
#include "internal/escpos/raster_stream.h"
#include "tests/unit/image_headers.h"

namespace {

using escpos::Dither;
using imaging::codec::Route;
using imaging::codec::StreamOptions;

std::string readData(const std::string& name) {
  std::ifstream in(std::string(TOVRIN_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

const char* routeName(Route r) { return r == Route::Fast ? "fast" : r == Route::Rows ? "rows" : "whole"; }

// expectSame converts the file each way the options allow and compares
// with the whole image; it returns the way the agent's options take.
Route expectSame(const std::string& file, int64_t dots, const std::string& what, Dither dither = Dither::Threshold) {
  std::string want = "prefix";
  auto wantStatus = imaging::codec::appendWholeImage(file, dots, &want, dither);
  const StreamOptions variants[] = {
      {.dither = dither},                                // as the agent runs
      {.fast = false, .dither = dither},                 // the platform decoder's rows or bands
      {.fast = false, .rows = false, .dither = dither},  // the whole image only
  };
  Route taken = Route::Whole;
  for (size_t v = 0; v < std::size(variants); ++v) {
    std::string got = "prefix";
    Route r = Route::Whole;
    auto status = imaging::codec::appendImageESCPOS(file, dots, &got, variants[v], &r);
    if (v == 0) taken = r;
    EXPECT_EQ(status.has_value(), wantStatus.has_value()) << what << ", variant " << v;
    if (status.has_value() != wantStatus.has_value()) continue;
    if (!status) {
      EXPECT_EQ(status.error().message(), wantStatus.error().message()) << what << ", variant " << v;
      EXPECT_EQ(got, "prefix") << what << ", variant " << v << ": output left as it was";
      continue;
    }
    EXPECT_TRUE(got == want) << what << ", variant " << v << " via " << routeName(r) << ": " << got.size() << " vs "
                             << want.size() << " bytes";
  }
  return taken;
}

// On Windows every file that WIC decodes goes in bands, interlaced ones too.
void expectBandsOnWindows([[maybe_unused]] Route r, [[maybe_unused]] const std::string& what) {
#ifdef _WIN32
  EXPECT_STREQ(routeName(r), routeName(Route::Rows)) << what;
#endif
}

// ---- a small PNG writer: any colour type and depth, a colour key or a
// palette's alpha, Adam7, the image data in stored deflate blocks ----

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// zlibStored wraps data in a zlib stream of stored blocks.
std::string zlibStored(const std::string& data) {
  std::string z = "\x78\x01";
  size_t at = 0;
  do {
    size_t n = std::min<size_t>(65535, data.size() - at);
    z.push_back(at + n == data.size() ? 1 : 0);
    z.push_back(static_cast<char>(n));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n));
    z.push_back(static_cast<char>(~n >> 8));
    z.append(data, at, n);
    at += n;
  } while (at < data.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  return z;
}

enum ColourType { Grey = 0, RGB = 2, Palette = 3, GreyAlpha = 4, RGBA = 6 };

struct PngShape {
  ColourType type;
  int depth;
  bool interlace = false, trns = false;
};

int channels(ColourType t) { return t == RGB ? 3 : t == GreyAlpha ? 2 : t == RGBA ? 4 : 1; }

// Bits of pixel x of a packed row, and the other way.
uint32_t getBits(const std::string& row, size_t bit, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((static_cast<uint8_t>(row[bit / 8]) >> (7 - bit % 8)) & 1);
  return v;
}
void putBits(std::string& row, size_t bit, int n, uint32_t v) {
  for (int i = n - 1; i >= 0; --i, ++bit)
    if ((v >> i) & 1) row[bit / 8] = static_cast<char>(row[bit / 8] | (0x80 >> (bit % 8)));
}

// makePNG writes a w x h file of random samples: palette indices and
// depths below 8 take any value (the palette has an entry for each); other
// samples come from four values, so that a colour key matches often.
std::string makePNG(const PngShape& shape, int w, int h, std::mt19937& rnd) {
  const int bpp = channels(shape.type) * shape.depth;  // bits per pixel
  const size_t rowBytes = (static_cast<size_t>(w) * bpp + 7) / 8;
  std::vector<std::string> rows(h, std::string(rowBytes, '\0'));
  for (auto& row : rows)
    for (auto& c : row)
      c = static_cast<char>(shape.type == Palette || shape.depth < 8 ? rnd() : (rnd() % 4) * 0x55);

  std::string raw;
  if (!shape.interlace) {
    for (const auto& row : rows) raw += '\0' + row;
  } else {
    static constexpr int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : kPass) {
      int cols = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
      if (cols == 0) continue;
      for (int y = p[1]; y < h; y += p[3]) {
        std::string sub((static_cast<size_t>(cols) * bpp + 7) / 8, '\0');
        for (int i = 0; i < cols; ++i)
          putBits(sub, static_cast<size_t>(i) * bpp, bpp, getBits(rows[y], static_cast<size_t>(p[0] + i * p[2]) * bpp, bpp));
        raw += '\0' + sub;
      }
    }
  }

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += {static_cast<char>(shape.depth), static_cast<char>(shape.type), 0, 0, static_cast<char>(shape.interlace)};
  chunk(out, "IHDR", ihdr);
  if (shape.type == Palette) {
    std::string plte, alpha;
    for (int i = 0; i < (1 << shape.depth); ++i) {
      for (int c = 0; c < 3; ++c) plte.push_back(static_cast<char>(rnd()));
      alpha.push_back(static_cast<char>(rnd()));
    }
    chunk(out, "PLTE", plte);
    // Alpha for the lower half of the entries; the rest stay opaque.
    if (shape.trns) chunk(out, "tRNS", alpha.substr(0, alpha.size() / 2));
  } else if (shape.trns) {
    // The key: the second of the four sample values, at the file's depth.
    const int key = shape.depth == 16 ? 0x5555 : 0x55 & ((1 << shape.depth) - 1);
    std::string k;
    for (int c = 0; c < channels(shape.type); ++c) {
      k.push_back(static_cast<char>(key >> 8));
      k.push_back(static_cast<char>(key));
    }
    chunk(out, "tRNS", k);
  }
  chunk(out, "IDAT", zlibStored(raw));
  chunk(out, "IEND", "");
  return out;
}

std::string describe(const PngShape& s, int w, int h, int64_t dots) {
  return "colour type " + std::to_string(s.type) + ", depth " + std::to_string(s.depth) +
         (s.interlace ? ", interlaced" : "") + (s.trns ? ", tRNS" : "") + ", " + std::to_string(w) + "x" +
         std::to_string(h) + " at " + std::to_string(dots);
}

TEST(RasterStreamEveryPlatform, PNGColourTypesAndDepthsMatchTheWholeImage) {
  std::mt19937 rnd(31);
  const PngShape shapes[] = {
      {Grey, 1},          {Grey, 2},           {Grey, 4},          {Grey, 8},          {Grey, 16},
      {Grey, 8, false, true}, {Grey, 16, false, true}, {GreyAlpha, 8}, {GreyAlpha, 16}, {RGB, 8},
      {RGB, 16},          {RGB, 8, false, true}, {RGB, 16, false, true}, {RGBA, 8},     {RGBA, 16},
      {Palette, 1},       {Palette, 2, false, true}, {Palette, 4}, {Palette, 8},      {Palette, 8, false, true},
      {RGB, 8, true},     {Palette, 4, true, true}, {GreyAlpha, 16, true},
  };
  // One to one; scaled down to the receipt; scaled to a narrow raster whose
  // last byte is partly used; several bands with a short last one.
  const struct {
    int w, h;
    int64_t dots;
  } sizes[] = {{45, 31, 576}, {700, 53, 576}, {700, 53, 13}, {130, 150, 576}};
  for (const auto& shape : shapes) {
    for (const auto& size : sizes) {
      std::string what = describe(shape, size.w, size.h, size.dots);
      expectBandsOnWindows(expectSame(makePNG(shape, size.w, size.h, rnd), size.dots, what), what);
    }
  }
}

TEST(RasterStreamEveryPlatform, WideTallAndLongImages) {
  std::mt19937 rnd(8);
  // Wider than a band's bytes (one row per band); 13 rows per band; taller
  // than one GS v 0 block can carry.
  const struct {
    PngShape shape;
    int w, h;
    int64_t dots;
  } cases[] = {{{Grey, 1}, 70000, 3, 576}, {{RGB, 8}, 5000, 40, 576}, {{Grey, 1}, 3, 70000, 576}};
  for (const auto& c : cases) {
    std::string what = describe(c.shape, c.w, c.h, c.dots);
    expectBandsOnWindows(expectSame(makePNG(c.shape, c.w, c.h, rnd), c.dots, what), what);
  }
}

TEST(RasterStreamEveryPlatform, JPEGMatchesTheWholeImage) {
  for (const char* name : {"rows_444_61x37.jpg", "rows_422_300x70.jpg", "rows_420_900x70.jpg", "rows_grey_130x150.jpg",
                           "rows_progressive_200x90.jpg", "rows_cmyk_40x70.jpg", "grey_8x8.jpg", "halves_16x8.jpg"}) {
    std::string file = readData(name);
    for (int64_t dots : {576, 100}) {
      std::string what = std::string(name) + " at " + std::to_string(dots);
      expectBandsOnWindows(expectSame(file, dots, what), what);
    }
  }
}

TEST(RasterStreamEveryPlatform, DitheredBandsMatchTheDitheredWholeImage) {
  std::mt19937 rnd(4);
  const std::string files[] = {makePNG({RGB, 8}, 700, 53, rnd), makePNG({RGBA, 8}, 45, 130, rnd),
                               makePNG({Grey, 16}, 45, 31, rnd), readData("rows_420_900x70.jpg")};
  for (auto mode : {Dither::FloydSteinberg, Dither::Atkinson, Dither::Bayer}) {
    for (const auto& file : files) {
      for (int64_t dots : {576, 37}) {
        std::string what = "dither " + std::to_string(static_cast<int>(mode)) + " at " + std::to_string(dots);
        expectBandsOnWindows(expectSame(file, dots, what, mode), what);
      }
    }
  }
}

TEST(RasterStreamEveryPlatform, TruncatedAndDamagedFilesGiveTheWholeImageResult) {
  std::mt19937 rnd(17);
  const std::string png = makePNG({RGB, 8}, 120, 140, rnd);
  const std::string png16 = makePNG({RGBA, 16}, 60, 90, rnd);
  const std::string jpeg = readData("rows_grey_130x150.jpg");
  const std::string progressive = readData("rows_progressive_200x90.jpg");
  for (const std::string* file : {&png, &png16, &jpeg, &progressive}) {
    const size_t n = file->size();
    // At full size every row is read; at 37 dots only the sampled ones.
    for (int64_t dots : {576, 37}) {
      const std::string where = " of " + std::to_string(n) + " at " + std::to_string(dots);
      for (size_t cut : {size_t{3}, size_t{20}, size_t{40}, n / 3, n / 2, n - 13, n - 1})
        expectSame(file->substr(0, cut), dots, "cut at " + std::to_string(cut) + where);
      // A flipped byte early, in the middle and near the end of the data.
      for (size_t at : {size_t{60}, n / 2, n - 20}) {
        std::string damaged = *file;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        expectSame(damaged, dots, "byte " + std::to_string(at) + where + " flipped");
      }
    }
  }
  expectSame("not an image", 576, "text");
  expectSame(std::string("\x89PNG\r\n\x1a\n", 8), 576, "a PNG signature alone");
  expectSame("\xff\xd8\xff", 576, "a JPEG start alone");
}

TEST(RasterStreamEveryPlatform, SizeBoundIsKeptBeforeDecoding) {
  std::mt19937 rnd(2);
  const std::string png = makePNG({Grey, 8}, 8, 8, rnd);
  const std::string jpeg = readData("rows_444_61x37.jpg");
  auto setPNGSize = [&](uint32_t w, uint32_t h) { return testing_images::WithPNGSize(png, w, h); };
  auto setJPEGSize = [&](uint16_t w, uint16_t h) { return testing_images::WithJPEGSize(jpeg, w, h); };
  for (const auto& file : {setPNGSize(8000, 5001), setPNGSize(40'000'001, 1), setPNGSize(1, 40'000'001),
                           setJPEGSize(8000, 5001), setJPEGSize(65000, 65000)}) {
    std::string out;
    auto s = escpos::AppendImageESCPOS(file, 576, &out);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("image too large")) << s.error().message();
    EXPECT_TRUE(out.empty());
    expectSame(file, 576, "over the bound");
  }
}

// A header that announces more pixels than the file's data could ever give
// is refused before any decoder takes their memory, with the same words on
// every path and platform.
TEST(RasterStreamEveryPlatform, DataThatCannotFillTheImageIsRefusedFirst) {
  using testing_images::HostilePNG;
  const std::string idat = zlibStored(std::string(100, '\0'));
  const std::string jpeg = readData("rows_444_61x37.jpg");
  const std::string progressive = readData("rows_progressive_200x90.jpg");
  const std::string pngError = "png: Not enough image data", jpegError = "jpeg: Premature end of JPEG file";
  struct Case {
    std::string what, file, error;
  } cases[] = {
      {"png 6300x6300", HostilePNG(6300, 6300, idat), pngError},
      {"png one row at the pixel bound", HostilePNG(40'000'000, 1, idat), pngError},
      {"png one column at the pixel bound", HostilePNG(1, 40'000'000, idat), pngError},
      {"png cut inside its image data", HostilePNG(6300, 6300, idat).substr(0, 60), pngError},
      {"baseline jpeg 8000x5000", testing_images::WithJPEGSize(jpeg, 8000, 5000), jpegError},
      {"progressive jpeg 8000x5000", testing_images::WithJPEGSize(progressive, 8000, 5000), jpegError},
  };
  for (const auto& c : cases) {
    auto img = imaging::DecodeImage(c.file);
    ASSERT_FALSE(img) << c.what;
    EXPECT_EQ(img.error().message(), c.error) << c.what;
    std::string out;
    auto s = escpos::AppendImageESCPOS(c.file, 576, &out);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
    expectSame(c.file, 576, c.what);
    EXPECT_EQ(printing::PrintMemory(c.file, true, 576), 0u) << c.what << ": nothing to reserve";
  }

  // The bound: 16 bytes of image data can give at most 16 x 1032 bytes.
  const std::string sixteen(16, '\0');
  EXPECT_TRUE(imaging::codec::precheck(HostilePNG(4128, 1, sixteen))) << "16512 bytes of RGBA";
  EXPECT_FALSE(imaging::codec::precheck(HostilePNG(4129, 1, sixteen))) << "16516 bytes of RGBA";
}

TEST(RasterStreamEveryPlatform, PrintMemoryCoversTheImage) {
  std::mt19937 rnd(5);
  const std::string png = makePNG({RGBA, 8}, 300, 200, rnd);
  const std::string jpeg = readData("rows_420_900x70.jpg");
  const std::string progressive = readData("rows_progressive_200x90.jpg");
  for (const auto* file : {&png, &jpeg, &progressive}) {
    auto img = imaging::DecodeImage(*file);
    ASSERT_TRUE(img);
    const uint64_t pixels = static_cast<uint64_t>(img->width) * img->height;
    const uint64_t installed = printing::PrintMemory(*file, true, 576), network = printing::PrintMemory(*file, false, 576);
    EXPECT_GE(installed, pixels * 4);
    // The network path adds the ESC/POS stream.
    EXPECT_GT(network, pixels * 4);
#ifdef _WIN32
    EXPECT_GE(installed, pixels * 4 + pixels * 4 + pixels * 3) << "the decoder's frame and the page bitmap too";
#endif
  }
  // A progressive file is decoded through all of its coefficients.
  EXPECT_GE(printing::PrintMemory(progressive, true, 576), 200u * 90 * 4 + 200u * 90 * 2 * 3 / 2);
}

}  // namespace
