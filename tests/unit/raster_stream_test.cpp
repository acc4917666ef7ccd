// The file-to-raster ways on every platform: whatever way a file takes
// (Linux: the fast PNG path, or libpng's and libjpeg's rows; Windows: WIC
// bands), the stream or the error must be the one of the whole-image
// decoder and ImageToESCPOS. One table of ways and one of cases, with a
// column for each platform where they differ; the PNG files are written
// here, so that the same files reach both platforms' decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/escpos/raster_stream.h"
#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"
#include "internal/imaging/rows.h"
#include "internal/printing/image_budget.h"
#include "tests/unit/image_headers.h"
#include "tests/unit/test_dir.h"
#ifndef _WIN32
#include "internal/imaging/pngfast.h"
#endif

namespace {

using escpos::Dither;
using imaging::Route;
using imaging::StreamOptions;
using testing_support::ReadData;

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr bool kFastPathBuiltIn = false;
#else
constexpr bool kWindows = false;
const bool kFastPathBuiltIn = imaging::pngfast::Available();
#endif

const char* routeName(Route r) { return r == Route::Fast ? "fast" : r == Route::Rows ? "rows" : "whole"; }

// The ways a file can be sent, each compared with the whole image. The
// agent's own way is the first; Linux has more to choose from.
enum class Where { Everywhere, Linux };
const struct Way {
  const char* what;
  StreamOptions opt;
  Where where;
} kWays[] = {
    {"as the agent runs", {}, Where::Everywhere},
    {"the fast path inflating row by row", {.maxInflated = 0}, Where::Linux},
    {"the fast path inflating in one call", {.maxInflated = SIZE_MAX}, Where::Linux},
    {"libpng's or libjpeg's rows", {.fast = false}, Where::Linux},
    {"the whole image only", {.fast = false, .rows = false}, Where::Everywhere},
};

// What one platform's agent does with a case's file, beyond matching the
// whole image: the way it takes, or the first words of its refusal.
struct Outcome {
  std::optional<Route> way{};
  std::string refusal{};
};

struct Case {
  std::string what{}, file{};
  int64_t dots = 576;
  Dither dither = Dither::Threshold;
  Outcome onLinux{}, onWindows{};
};

// check sends the case's file every way this platform has and compares
// each with the whole image, then the platform's outcome.
void check(const Case& c) {
  const std::string what = c.what + " at " + std::to_string(c.dots) + " dots, dither " +
                           std::to_string(static_cast<int>(c.dither));
  std::string want = "prefix";
  auto wantStatus = escpos::appendWholeImage(c.file, c.dots, &want, c.dither);
  std::optional<Route> agentWay;
  for (const auto& way : kWays) {
    if (way.where == Where::Linux && kWindows) continue;
    const std::string where = what + ", " + way.what;
    std::string got = "prefix";
    Route r = Route::Whole;
    auto status = escpos::appendImageESCPOS(c.file, c.dots, &got, c.dither, way.opt, &r);
    if (!agentWay) agentWay = r;
    // Row by row or in one call, a file that the fast path takes stays on it.
    if (way.opt.maxInflated == 0 && status && agentWay == Route::Fast) {
      EXPECT_STREQ(routeName(r), routeName(Route::Fast)) << where;
    }
    EXPECT_EQ(status.has_value(), wantStatus.has_value()) << where;
    if (status.has_value() != wantStatus.has_value()) continue;
    if (!status) {
      EXPECT_EQ(status.error().message(), wantStatus.error().message()) << where;
      EXPECT_EQ(got, "prefix") << where << ": output left as it was";
      continue;
    }
    EXPECT_TRUE(got == want) << where << " via " << routeName(r) << ": " << got.size() << " vs " << want.size()
                             << " bytes";
  }
  const Outcome& expected = kWindows ? c.onWindows : c.onLinux;
  if (expected.way) {
    ASSERT_TRUE(wantStatus) << what << ": " << wantStatus.error().message();
    EXPECT_STREQ(routeName(*agentWay), routeName(*expected.way)) << what;
  }
  if (!expected.refusal.empty()) {
    ASSERT_FALSE(wantStatus) << what;
    EXPECT_TRUE(wantStatus.error().message().starts_with(expected.refusal))
        << what << ": " << wantStatus.error().message();
  }
}

// ---- a small PNG writer: any colour type and depth, a colour key or a
// palette's alpha, Adam7, every filter type, the image data in stored
// deflate blocks split over several IDAT chunks ----

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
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

// The way the agent sends such a file on Linux: interlaced files as a
// whole image, 8-bit files without a colour key by the fast path, the rest
// through libpng's rows.
Route linuxWay(const PngShape& s) {
  if (s.interlace) return Route::Whole;
  if (s.depth == 8 && (!s.trns || s.type == Palette) && kFastPathBuiltIn) return Route::Fast;
  return Route::Rows;
}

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

// filtered gives a row with a filter type byte in front and the filter
// applied; prev is the row above (empty for a pass's first row), bpp the
// filter's bytes per pixel.
std::string filtered(int type, const std::string& row, const std::string& prev, size_t bpp) {
  std::string out(1, static_cast<char>(type));
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? static_cast<uint8_t>(row[i - bpp]) : 0;
    const int b = prev.empty() ? 0 : static_cast<uint8_t>(prev[i]);
    const int c = i >= bpp && !prev.empty() ? static_cast<uint8_t>(prev[i - bpp]) : 0;
    int pred = 0;
    if (type == 1) pred = a;
    if (type == 2) pred = b;
    if (type == 3) pred = (a + b) / 2;
    if (type == 4) {
      const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    out.push_back(static_cast<char>(static_cast<uint8_t>(row[i]) - pred));
  }
  return out;
}

// makePNG writes a w x h file of random samples: palette indices and
// depths below 8 take any value (the palette has an entry for each); other
// samples come from four values, so that a colour key matches often. Each
// row takes a random filter type.
std::string makePNG(const PngShape& shape, int w, int h, std::mt19937& rnd) {
  const int bpp = channels(shape.type) * shape.depth;  // bits per pixel
  const size_t filterBpp = std::max(1, bpp / 8);
  const size_t rowBytes = (static_cast<size_t>(w) * bpp + 7) / 8;
  std::vector<std::string> rows(h, std::string(rowBytes, '\0'));
  for (auto& row : rows)
    for (auto& c : row)
      c = static_cast<char>(shape.type == Palette || shape.depth < 8 ? rnd() : (rnd() % 4) * 0x55);

  std::string raw;
  if (!shape.interlace) {
    std::string prev;
    for (const auto& row : rows) {
      raw += filtered(static_cast<int>(rnd() % 5), row, prev, filterBpp);
      prev = row;
    }
  } else {
    static constexpr int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : kPass) {
      int cols = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
      if (cols == 0) continue;
      std::string prev;
      for (int y = p[1]; y < h; y += p[3]) {
        std::string sub((static_cast<size_t>(cols) * bpp + 7) / 8, '\0');
        for (int i = 0; i < cols; ++i)
          putBits(sub, static_cast<size_t>(i) * bpp, bpp,
                  getBits(rows[y], static_cast<size_t>(p[0] + i * p[2]) * bpp, bpp));
        raw += filtered(static_cast<int>(rnd() % 5), sub, prev, filterBpp);
        prev = sub;
      }
    }
  }

  using testing_images::PNGChunk;
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += {static_cast<char>(shape.depth), static_cast<char>(shape.type), 0, 0, static_cast<char>(shape.interlace)};
  out += PNGChunk("IHDR", ihdr);
  if (shape.type == Palette) {
    std::string plte, alpha;
    for (int i = 0; i < (1 << shape.depth); ++i) {
      for (int c = 0; c < 3; ++c) plte.push_back(static_cast<char>(rnd()));
      alpha.push_back(static_cast<char>(rnd()));
    }
    out += PNGChunk("PLTE", plte);
    // Alpha for the lower half of the entries; the rest stay opaque.
    if (shape.trns) out += PNGChunk("tRNS", alpha.substr(0, alpha.size() / 2));
  } else if (shape.trns) {
    // The key: the second of the four sample values, at the file's depth.
    const int key = shape.depth == 16 ? 0x5555 : 0x55 & ((1 << shape.depth) - 1);
    std::string k;
    for (int c = 0; c < channels(shape.type); ++c) {
      k.push_back(static_cast<char>(key >> 8));
      k.push_back(static_cast<char>(key));
    }
    out += PNGChunk("tRNS", k);
  }
  // IDAT chunks of 8 KiB, as many encoders write them.
  const std::string z = zlibStored(raw);
  for (size_t at = 0; at < z.size(); at += 8192) out += PNGChunk("IDAT", z.substr(at, 8192));
  out += PNGChunk("IEND", "");
  return out;
}

std::string describe(const PngShape& s, int w, int h) {
  return "colour type " + std::to_string(s.type) + ", depth " + std::to_string(s.depth) +
         (s.interlace ? ", interlaced" : "") + (s.trns ? ", tRNS" : "") + ", " + std::to_string(w) + "x" +
         std::to_string(h);
}

// pngCase is a written file with the ways the agent takes for it: on
// Windows every file that WIC decodes goes in bands, interlaced ones too.
Case pngCase(const PngShape& shape, int w, int h, int64_t dots, std::mt19937& rnd) {
  return {.what = describe(shape, w, h),
          .file = makePNG(shape, w, h, rnd),
          .dots = dots,
          .onLinux = {.way = linuxWay(shape)},
          .onWindows = {.way = Route::Rows}};
}

TEST(RasterStream, PNGColourTypesAndDepthsMatchTheWholeImage) {
  std::mt19937 rnd(31);
  const PngShape shapes[] = {
      {Grey, 1},          {Grey, 2},           {Grey, 4},          {Grey, 8},          {Grey, 16},
      {Grey, 8, false, true}, {Grey, 16, false, true}, {GreyAlpha, 8}, {GreyAlpha, 16}, {RGB, 8},
      {RGB, 16},          {RGB, 8, false, true}, {RGB, 16, false, true}, {RGBA, 8},     {RGBA, 16},
      {Palette, 1},       {Palette, 2, false, true}, {Palette, 4}, {Palette, 8},      {Palette, 8, false, true},
      {RGB, 8, true},     {Palette, 4, true, true}, {GreyAlpha, 16, true},
  };
  // One to one; scaled down to the receipt (every row, rows passed over);
  // scaled to a narrow raster whose last byte is partly used; several bands
  // with a short last one.
  const struct {
    int w, h;
    int64_t dots;
  } sizes[] = {{45, 31, 576}, {700, 53, 576}, {1200, 300, 576}, {700, 53, 13}, {130, 150, 576}};
  for (const auto& shape : shapes)
    for (const auto& size : sizes) check(pngCase(shape, size.w, size.h, size.dots, rnd));
  // Files of another encoder, every filter type in use.
  for (const char* name : {"filters_l.png", "filters_la.png", "filters_rgb.png", "filters_rgba.png", "filters_p.png",
                           "filters_p_trns.png", "rgba_3x2.png", "palette_3x2.png", "grey16_4x1.png", "adam7_11x9.png"})
    check({.what = name, .file = ReadData(name), .onWindows = {.way = Route::Rows}});
}

TEST(RasterStream, WideTallAndLongImages) {
  std::mt19937 rnd(8);
  // Wider than a band's bytes (one row per band); 13 rows per band; taller
  // than one GS v 0 block can carry.
  check(pngCase({Grey, 1}, 70000, 3, 576, rnd));
  check(pngCase({RGB, 8}, 5000, 40, 576, rnd));
  check(pngCase({Grey, 1}, 3, 70000, 576, rnd));
}

TEST(RasterStream, JPEGMatchesTheWholeImage) {
  // Linux reads every layout row by row but CMYK, which neither of its
  // decoders converts; WIC converts it.
  const Outcome rows = {.way = Route::Rows};
  const struct {
    const char* name;
    Outcome onLinux;
  } files[] = {{"rows_444_61x37.jpg", rows},
               {"rows_422_300x70.jpg", rows},
               {"rows_420_900x70.jpg", rows},
               {"rows_grey_130x150.jpg", rows},
               {"rows_progressive_200x90.jpg", rows},
               {"rows_cmyk_40x70.jpg", {.refusal = "jpeg: Unsupported color conversion request"}},
               {"grey_8x8.jpg", rows},
               {"halves_16x8.jpg", rows}};
  for (const auto& f : files) {
    const std::string file = ReadData(f.name);
    for (int64_t dots : {576, 100})
      check({.what = f.name, .file = file, .dots = dots, .onLinux = f.onLinux, .onWindows = rows});
  }
}

TEST(RasterStream, DitheredRowsMatchTheDitheredWholeImage) {
  std::mt19937 rnd(4);
  std::vector<Case> files = {pngCase({RGB, 8}, 700, 53, 576, rnd), pngCase({RGBA, 8}, 45, 130, 576, rnd),
                             pngCase({Grey, 16}, 45, 31, 576, rnd),
                             {.what = "jpeg 4:2:0",
                              .file = ReadData("rows_420_900x70.jpg"),
                              .onLinux = {.way = Route::Rows},
                              .onWindows = {.way = Route::Rows}}};
  for (auto mode : {Dither::FloydSteinberg, Dither::Atkinson, Dither::Bayer}) {
    for (auto c : files) {
      c.dither = mode;
      for (int64_t dots : {576, 37}) {
        c.dots = dots;
        check(c);
      }
    }
  }
  // Dithering changes a picture's raster; threshold leaves it as it was.
  std::string plain, dithered;
  ASSERT_TRUE(escpos::AppendImageESCPOS(files[0].file, 576, &plain));
  ASSERT_TRUE(escpos::AppendImageESCPOS(files[0].file, 576, &dithered, Dither::Bayer));
  EXPECT_EQ(plain.size(), dithered.size());
  EXPECT_NE(plain, dithered);
}

TEST(RasterStream, TruncatedAndDamagedFilesGiveTheWholeImageResult) {
  std::mt19937 rnd(17);
  const std::string png = makePNG({RGB, 8}, 120, 140, rnd);
  const std::string png16 = makePNG({RGBA, 16}, 60, 90, rnd);
  const std::string jpeg = ReadData("rows_420_900x70.jpg");
  const std::string grey = ReadData("rows_grey_130x150.jpg");
  const std::string progressive = ReadData("rows_progressive_200x90.jpg");
  for (const std::string* file : {&png, &png16, &jpeg, &grey, &progressive}) {
    const size_t n = file->size();
    // At full size every row is read; at 37 dots only the sampled ones.
    for (int64_t dots : {576, 37}) {
      const std::string of = " of " + std::to_string(n);
      for (size_t cut : {size_t{3}, size_t{20}, size_t{40}, n / 3, n / 2, n - 13, n - 1})
        check({.what = "cut at " + std::to_string(cut) + of, .file = file->substr(0, cut), .dots = dots});
      // A flipped byte early, in the middle and near the end of the data.
      for (size_t at : {size_t{60}, n / 2, n - 20}) {
        std::string damaged = *file;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        check({.what = "byte " + std::to_string(at) + of + " flipped", .file = damaged, .dots = dots});
      }
    }
  }
  check({.what = "text", .file = "not an image", .onLinux = {.refusal = "image: unknown format"},
         .onWindows = {.refusal = "image: unknown format"}});
  check({.what = "a PNG signature alone", .file = std::string("\x89PNG\r\n\x1a\n", 8)});
  check({.what = "a JPEG start alone", .file = "\xff\xd8\xff"});

  // A wrong Adler-32 under a right chunk CRC: the fast path gives up after
  // it has started (at the end of the data when it inflates row by row),
  // and libpng, which leaves that checksum to the CRCs, starts over.
  std::string rows;
  for (int y = 0; y < 140; ++y) {
    rows += '\0';
    for (int x = 0; x < 120 * 3; ++x) rows += static_cast<char>(rnd());
  }
  std::string zlib = zlibStored(rows);
  zlib.back() = static_cast<char>(zlib.back() ^ 1);
  check({.what = "a wrong Adler-32",
         .file = testing_images::HostilePNG(120, 140, zlib, 8, RGB),
         .onLinux = {.way = Route::Rows}});

  // A stray byte before the frame header: libjpeg's rows would pass over
  // it with a warning, but the whole-image decoder refuses the file, and so
  // must the rows.
  std::string stray = jpeg;
  stray.insert(stray.find("\xff\xc0"), 1, '\x01');
  check({.what = "stray byte before the frame header", .file = stray, .onLinux = {.refusal = "jpeg: "}});
  // Sampling factors that libjpeg decodes but the whole-image decoder
  // can't classify: refused both ways.
  std::string odd = jpeg;
  odd[odd.find("\xff\xc0") + 10 + 3 * 2 + 1] = 0x12;  // the last component's factors
  check({.what = "unusual sampling factors", .file = odd, .onLinux = {.refusal = "jpeg: "}});
}

TEST(RasterStream, SizeBoundIsKeptBeforeDecoding) {
  std::mt19937 rnd(2);
  const std::string png = makePNG({Grey, 8}, 8, 8, rnd);
  const std::string jpeg = ReadData("rows_444_61x37.jpg");
  const Outcome tooLarge = {.refusal = "image too large"};
  for (const auto& [what, file] : {std::pair{"png 8000x5001", testing_images::WithPNGSize(png, 8000, 5001)},
                                   {"png 40000001x1", testing_images::WithPNGSize(png, 40'000'001, 1)},
                                   {"png 1x40000001", testing_images::WithPNGSize(png, 1, 40'000'001)},
                                   {"jpeg 8000x5001", testing_images::WithJPEGSize(jpeg, 8000, 5001)},
                                   {"jpeg 65000x65000", testing_images::WithJPEGSize(jpeg, 65000, 65000)}})
    check({.what = what, .file = file, .onLinux = tooLarge, .onWindows = tooLarge});
}

// A header that announces more pixels than the file's data could ever give
// is refused before any decoder takes their memory, with the same words on
// every path and platform.
TEST(RasterStream, DataThatCannotFillTheImageIsRefusedFirst) {
  using testing_images::HostilePNG;
  const std::string idat = zlibStored(std::string(100, '\0'));
  const std::string jpeg = ReadData("rows_444_61x37.jpg");
  const std::string progressive = ReadData("rows_progressive_200x90.jpg");
  const std::string pngError = "png: Not enough image data", jpegError = "jpeg: Premature end of JPEG file";
  struct {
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
    const Outcome refused = {.refusal = c.error};
    check({.what = c.what, .file = c.file, .onLinux = refused, .onWindows = refused});
    EXPECT_EQ(printing::PrintMemory(c.file, true, 576), 0u) << c.what << ": nothing to reserve";
  }

  // The bound: 16 bytes of image data can give at most 16 x 1032 bytes.
  const std::string sixteen(16, '\0');
  EXPECT_TRUE(imaging::codec::precheck(HostilePNG(4128, 1, sixteen))) << "16512 bytes of RGBA";
  EXPECT_FALSE(imaging::codec::precheck(HostilePNG(4129, 1, sixteen))) << "16516 bytes of RGBA";
}

TEST(RasterStream, PrintMemoryCoversTheImage) {
  std::mt19937 rnd(5);
  const std::string png = makePNG({RGBA, 8}, 300, 200, rnd);
  const std::string jpeg = ReadData("rows_420_900x70.jpg");
  const std::string progressive = ReadData("rows_progressive_200x90.jpg");
  for (const auto* file : {&png, &jpeg, &progressive}) {
    auto img = imaging::DecodeImage(*file);
    ASSERT_TRUE(img);
    const uint64_t pixels = static_cast<uint64_t>(img->width) * img->height;
    const uint64_t installed = printing::PrintMemory(*file, true, 576);
    const uint64_t network = printing::PrintMemory(*file, false, 576);
    EXPECT_GE(installed, pixels * 4);
    // The network path adds the ESC/POS stream.
    EXPECT_GT(network, pixels * 4);
    if (kWindows) {
      EXPECT_GE(installed, pixels * 4 + pixels * 4 + pixels * 3) << "the decoder's frame and the page bitmap too";
    }
  }
  // A progressive file is decoded through all of its coefficients.
  EXPECT_GE(printing::PrintMemory(progressive, true, 576), 200u * 90 * 4 + 200u * 90 * 2 * 3 / 2);
}

}  // namespace
