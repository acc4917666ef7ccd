// Files go to the raster row by row; whatever way a file takes, the stream
// (or the error) must be the one the whole-image decoder and ImageToESCPOS
// give.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/imaging/codec.h"
#include "internal/imaging/pngfast.h"
#include "internal/escpos/raster_stream.h"
#include "tests/unit/image_headers.h"

namespace {

using imaging::codec::Route;
using imaging::codec::StreamOptions;

std::string readData(const std::string& name) {
  std::ifstream in(std::string(TOVRIN_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* routeName(Route r) { return r == Route::Fast ? "fast" : r == Route::Rows ? "rows" : "whole"; }

// expectSame checks every way the file can go against the whole-image
// result and returns the way the default options take.
Route expectSame(const std::string& file, int64_t dots, const std::string& what,
                 escpos::Dither dither = escpos::Dither::Threshold) {
  std::string want = "prefix";
  auto wantStatus = imaging::codec::appendWholeImage(file, dots, &want, dither);
  Route taken = Route::Whole;
  const StreamOptions variants[] = {
      {.dither = dither},                                 // as the agent runs
      {.maxInflated = 0, .dither = dither},               // the fast path inflates row by row
      {.maxInflated = SIZE_MAX, .dither = dither},        // the fast path inflates in one call
      {.fast = false, .dither = dither},                  // libpng / libjpeg row by row
      {.fast = false, .rows = false, .dither = dither},   // whole image only
  };
  for (size_t v = 0; v < std::size(variants); ++v) {
    std::string got = "prefix";
    Route r = Route::Whole;
    auto status = imaging::codec::appendImageESCPOS(file, dots, &got, variants[v], &r);
    if (v == 0) taken = r;
    // Row by row or in one call, a file that the fast path takes stays on it.
    if (v == 1 && status && taken == Route::Fast) {
      EXPECT_EQ(routeName(r), routeName(Route::Fast)) << what << " inflated row by row";
    }
    EXPECT_EQ(status.has_value(), wantStatus.has_value()) << what << " variant " << v;
    if (status.has_value() != wantStatus.has_value()) continue;
    if (!status) {
      EXPECT_EQ(status.error().message(), wantStatus.error().message()) << what << " variant " << v;
      EXPECT_EQ(got, "prefix") << what << " variant " << v << ": output left as it was";
      continue;
    }
    EXPECT_TRUE(got == want) << what << " variant " << v << " via " << routeName(r) << ": " << got.size() << " vs "
                             << want.size() << " bytes";
  }
  return taken;
}

// A PNG made by libpng from random sample bytes (any byte pattern is a
// valid row; the palette has an entry for every index).
struct PngShape {
  int colorType, depth;
  bool interlace = false, trns = false;
};

std::string makePNG(const PngShape& shape, int w, int h, std::mt19937& rnd) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng failed to write the fixture";
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, shape.depth, shape.colorType, shape.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_ALL_FILTERS);
  std::vector<png_color> palette(256);
  std::vector<png_byte> alpha(256);
  for (int i = 0; i < 256; ++i) {
    palette[i] = {static_cast<png_byte>(rnd()), static_cast<png_byte>(rnd()), static_cast<png_byte>(rnd())};
    alpha[i] = static_cast<png_byte>(rnd());
  }
  if (shape.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 1 << shape.depth);
  // Samples are drawn from few values, so that a colour key matches often.
  auto sample = [&] { return static_cast<png_byte>((rnd() % 4) * 0x55); };
  png_color_16 key{};
  key.gray = key.red = static_cast<png_uint_16>(shape.depth == 16 ? 0x5555 : (0x55 & ((1 << shape.depth) - 1)));
  key.green = key.blue = key.red;
  if (shape.trns) {
    if (shape.colorType == PNG_COLOR_TYPE_PALETTE)
      png_set_tRNS(png, info, alpha.data(), 1 << (shape.depth - 1), nullptr);
    else
      png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<std::vector<png_byte>> rows(h, std::vector<png_byte>(rowBytes));
  std::vector<png_bytep> pointers;
  for (auto& row : rows) {
    for (auto& b : row) b = shape.colorType == PNG_COLOR_TYPE_PALETTE || shape.depth < 8 ? static_cast<png_byte>(rnd()) : sample();
    pointers.push_back(row.data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(RasterStream, PNGColourTypesAndDepthsMatchTheWholeImage) {
  std::mt19937 rnd(12);
  const PngShape shapes[] = {
      {PNG_COLOR_TYPE_GRAY, 1},        {PNG_COLOR_TYPE_GRAY, 2},        {PNG_COLOR_TYPE_GRAY, 4},
      {PNG_COLOR_TYPE_GRAY, 8},        {PNG_COLOR_TYPE_GRAY, 16},       {PNG_COLOR_TYPE_GRAY, 8, false, true},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8},  {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB, 8},
      {PNG_COLOR_TYPE_RGB, 16},        {PNG_COLOR_TYPE_RGB, 16, false, true},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8},   {PNG_COLOR_TYPE_RGB_ALPHA, 16},  {PNG_COLOR_TYPE_PALETTE, 1},
      {PNG_COLOR_TYPE_PALETTE, 4},     {PNG_COLOR_TYPE_PALETTE, 8},     {PNG_COLOR_TYPE_PALETTE, 8, false, true},
      {PNG_COLOR_TYPE_PALETTE, 2, false, true},
      {PNG_COLOR_TYPE_RGB, 8, true},   {PNG_COLOR_TYPE_PALETTE, 4, true, true},
  };
  // One size taken one to one, one scaled down to the receipt and one
  // scaled to a narrow raster whose last byte is partly used.
  const struct {
    int w, h;
    int64_t dots;
  } sizes[] = {{45, 31, 576}, {700, 53, 576}, {700, 53, 13}, {1200, 300, 576}};
  for (const auto& shape : shapes) {
    for (const auto& size : sizes) {
      std::string what = "colour type " + std::to_string(shape.colorType) + ", depth " + std::to_string(shape.depth) +
                         (shape.interlace ? ", interlaced" : "") + (shape.trns ? ", tRNS" : "") + ", " +
                         std::to_string(size.w) + "x" + std::to_string(size.h) + " at " + std::to_string(size.dots);
      std::string file = makePNG(shape, size.w, size.h, rnd);
      Route r = expectSame(file, size.dots, what);
      // Interlaced files take the whole-image path; 8-bit files without a
      // colour key the fast one; the rest go row by row through libpng.
      Route want = shape.interlace ? Route::Whole
                   : shape.depth == 8 && (!shape.trns || shape.colorType == PNG_COLOR_TYPE_PALETTE) &&
                           imaging::pngfast::Available()
                       ? Route::Fast
                       : Route::Rows;
      EXPECT_EQ(routeName(r), routeName(want)) << what;
    }
  }
  // Files of another encoder, every filter type in use.
  for (const char* name : {"filters_l.png", "filters_la.png", "filters_rgb.png", "filters_rgba.png", "filters_p.png",
                           "filters_p_trns.png", "rgba_3x2.png", "palette_3x2.png", "grey16_4x1.png", "adam7_11x9.png"})
    expectSame(readData(name), 576, name);
}

std::string makeJPEG(int w, int h, int subsamp, std::mt19937& rnd) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i / 3 % w) * 255 / w + rnd() % 64);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  int rc = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &len, subsamp, 85, 0);
  std::string out = rc == 0 ? std::string(reinterpret_cast<char*>(buf), len) : "";
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

TEST(RasterStream, JPEGGoesRowByRowAndMatchesTheWholeImage) {
  std::mt19937 rnd(5);
  for (int subsamp : {TJSAMP_444, TJSAMP_420, TJSAMP_422, TJSAMP_GRAY}) {
    for (auto [w, h, dots] : {std::tuple{61, 37, 576}, {900, 70, 576}, {900, 70, 100}}) {
      std::string what = "subsampling " + std::to_string(subsamp) + ", " + std::to_string(w) + "x" + std::to_string(h);
      std::string file = makeJPEG(w, h, subsamp, rnd);
      ASSERT_FALSE(file.empty()) << what;
      EXPECT_EQ(routeName(expectSame(file, dots, what)), routeName(Route::Rows)) << what;
    }
  }
  for (const char* name : {"grey_8x8.jpg", "halves_16x8.jpg"}) expectSame(readData(name), 576, name);
}

TEST(RasterStream, DitheredRowsMatchTheDitheredWholeImage) {
  std::mt19937 rnd(21);
  const std::string files[] = {makePNG({PNG_COLOR_TYPE_RGB, 8}, 700, 53, rnd),
                               makePNG({PNG_COLOR_TYPE_RGB_ALPHA, 8}, 45, 31, rnd),
                               makePNG({PNG_COLOR_TYPE_GRAY, 16}, 45, 31, rnd), makeJPEG(300, 40, TJSAMP_420, rnd)};
  for (auto mode : {escpos::Dither::FloydSteinberg, escpos::Dither::Atkinson, escpos::Dither::Bayer}) {
    for (const auto& file : files) {
      expectSame(file, 576, "dither " + std::to_string(static_cast<int>(mode)), mode);
      expectSame(file, 37, "dither " + std::to_string(static_cast<int>(mode)) + " at 37 dots", mode);
    }
  }
  // Dithering changes a grey picture's raster; threshold leaves it as it was.
  std::string plain, dithered;
  ASSERT_TRUE(escpos::AppendImageESCPOS(files[0], 576, &plain));
  ASSERT_TRUE(escpos::AppendImageESCPOS(files[0], 576, &dithered, escpos::Dither::Bayer));
  EXPECT_EQ(plain.size(), dithered.size());
  EXPECT_NE(plain, dithered);
}

TEST(RasterStream, TruncatedAndDamagedFilesGiveTheWholeImageResult) {
  std::mt19937 rnd(9);
  const std::string png = makePNG({PNG_COLOR_TYPE_RGB, 8}, 120, 40, rnd);
  const std::string png16 = makePNG({PNG_COLOR_TYPE_RGB, 16}, 120, 40, rnd);
  const std::string jpeg = makeJPEG(120, 40, TJSAMP_420, rnd);
  for (const std::string* file : {&png, &png16, &jpeg}) {
    for (size_t cut : {size_t{3}, size_t{20}, size_t{40}, file->size() / 3, file->size() / 2, file->size() - 13,
                       file->size() - 1}) {
      std::string what = (file == &jpeg ? "jpeg" : "png") + std::string(" cut at ") + std::to_string(cut);
      expectSame(file->substr(0, cut), 576, what);
    }
    // A flipped byte in the image data.
    std::string damaged = *file;
    damaged[damaged.size() / 2] ^= 0x5a;
    expectSame(damaged, 576, "damaged");
  }
  expectSame("not an image", 576, "text");
  // A stray byte before the frame header is refused by the whole-image
  // decoder (a warning while it reads the headers), not only by the rows.
  std::string stray = jpeg;
  size_t sof = stray.find("\xff\xc0");
  stray.insert(sof, 1, '\x01');
  std::string out;
  EXPECT_FALSE(escpos::AppendImageESCPOS(stray, 576, &out));
  expectSame(stray, 576, "stray byte before the frame header");
  // Sampling factors that libjpeg decodes but the whole-image decoder
  // can't classify: refused both ways.
  std::string odd = jpeg;
  size_t frame = odd.find("\xff\xc0");
  odd[frame + 10 + 3 * 2 + 1] = 0x12;  // the last component's factors
  out.clear();
  EXPECT_FALSE(escpos::AppendImageESCPOS(odd, 576, &out));
  expectSame(odd, 576, "unusual sampling factors");
}

TEST(RasterStream, SizeBoundIsKept) {
  std::mt19937 rnd(3);
  // Headers that announce more than 40 M pixels, and one at the bound.
  std::string png = makePNG({PNG_COLOR_TYPE_GRAY, 8}, 8, 8, rnd);
  std::string jpeg = makeJPEG(16, 16, TJSAMP_444, rnd);
  auto setPNGSize = [&](uint32_t w, uint32_t h) { return testing_images::WithPNGSize(png, w, h); };
  auto setJPEGSize = [&](uint16_t w, uint16_t h) { return testing_images::WithJPEGSize(jpeg, w, h); };
  for (const auto& file : {setPNGSize(8000, 5001), setPNGSize(40'000'001, 1), setJPEGSize(8000, 5001),
                           setJPEGSize(65000, 65000)}) {
    std::string out;
    auto s = escpos::AppendImageESCPOS(file, 576, &out);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("image too large")) << s.error().message();
    expectSame(file, 576, "over the bound");
  }
  // 8000 x 5000 is within the size bound, but the data of a 16 x 16 file
  // cannot fill it: refused either way.
  expectSame(setJPEGSize(8000, 5000), 576, "at the bound");
}

// peakGrowthKiB runs fn and gives how far the process's peak resident size
// rose above its resident size before (the peak is reset first).
template <typename Fn>
long peakGrowthKiB(Fn fn) {
  auto field = [](const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
    return -1L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = field("VmRSS:");
  fn();
  return field("VmHWM:") - before;
}

// A few hundred bytes that announce tens of megapixels take no memory of
// that size on any path (they used to take it twice: once on the fast
// path, once more in libpng, each zeroed, before failing).
TEST(RasterStream, HostileHeadersTakeNoPixelMemory) {
  std::mt19937 rnd(4);
  // The zlib stream of one zero byte.
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  const std::string files[] = {
      testing_images::HostilePNG(6300, 6300, idat),
      testing_images::WithJPEGSize(makeJPEG(16, 16, TJSAMP_444, rnd), 6300, 6300),
      testing_images::WithJPEGSize(readData("rows_progressive_200x90.jpg"), 6300, 6300),
  };
  for (const auto& file : files) {
    ASSERT_LT(file.size(), 8000u);
    const long grew = peakGrowthKiB([&] {
      std::string out;
      EXPECT_FALSE(escpos::AppendImageESCPOS(file, 576, &out));
      EXPECT_FALSE(imaging::DecodeImage(file));
    });
    ASSERT_GE(grew, 0) << "no /proc/self/status";
    EXPECT_LT(grew, 16 * 1024) << "peak resident size grew by this many KiB for a " << file.size() << "-byte file";
  }
}

// The bound never refuses a real file: the most compressible ones there are
// (all zero, zlib at its strongest; flat JPEGs in every layout) decode.
TEST(RasterStream, MostCompressibleFilesStillDecode) {
  // 8000 x 1250 one-bit grey: 1.25 MB of rows in about 1.2 KB.
  const uint32_t w = 8000, h = 1250;
  std::string raw(static_cast<size_t>(h) * (w / 8 + 1), '\0');
  std::string z(compressBound(raw.size()), '\0');
  uLongf zlen = z.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                      9),
            Z_OK);
  z.resize(zlen);
  ASSERT_GT(raw.size() / z.size(), 1000u) << "the fixture is near deflate's limit";
  const std::string png = testing_images::HostilePNG(w, h, z, 1, 0);
  auto img = imaging::DecodeImage(png);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, static_cast<int>(w));
  expectSame(png, 576, "all-zero one-bit png");

  std::vector<unsigned char> flat(static_cast<size_t>(2000) * 1000 * 3, 128);
  for (int flags : {0, TJFLAG_PROGRESSIVE}) {
    for (int subsamp : {TJSAMP_GRAY, TJSAMP_420, TJSAMP_444}) {
      tjhandle tj = tjInitCompress();
      unsigned char* buf = nullptr;
      unsigned long len = 0;
      ASSERT_EQ(tjCompress2(tj, flat.data(), 2000, 0, 1000, TJPF_RGB, &buf, &len, subsamp, 10, flags), 0);
      std::string jpeg(reinterpret_cast<char*>(buf), len);
      tjFree(buf);
      tjDestroy(tj);
      const std::string what = "flat jpeg, subsampling " + std::to_string(subsamp) + ", flags " + std::to_string(flags);
      auto decoded = imaging::DecodeImage(jpeg);
      EXPECT_TRUE(decoded) << what << ": " << (decoded ? "" : decoded.error().message());
      std::string out;
      EXPECT_TRUE(escpos::AppendImageESCPOS(jpeg, 576, &out)) << what;
    }
  }
}

}  // namespace
