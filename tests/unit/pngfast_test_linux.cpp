// The fast PNG path must give exactly what libpng gives, and hand back
// (rather than decode) every file it does not fully understand.
#include <gtest/gtest.h>
#include <png.h>

#include <random>
#include <string>

#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"
#include "internal/imaging/pngfast.h"
#include "tests/unit/test_dir.h"

namespace {

using testing_support::ReadData;

void expectSameAsLibpng(const std::string& png, const std::string& what, bool fastTakesIt) {
  auto slow = imaging::codec::decodeWithLibpng(png);
  ASSERT_TRUE(slow) << what << ": " << slow.error().message();
  auto fast = imaging::pngfast::Decode(png);
  ASSERT_EQ(fast.has_value(), fastTakesIt) << what;
  if (!fast) return;
  EXPECT_EQ(fast->width, slow->width) << what;
  EXPECT_EQ(fast->height, slow->height) << what;
  EXPECT_TRUE(fast->rgba == slow->rgba) << what;
}

TEST(PNGFastPath, SameAsLibpng) {
  if (!imaging::pngfast::Available()) GTEST_SKIP() << "built without libdeflate";
  for (const char* name : {"filters_l.png", "filters_la.png", "filters_rgb.png", "filters_rgba.png", "filters_p.png",
                           "filters_p_trns.png", "rgba_3x2.png"})
    expectSameAsLibpng(ReadData(name), name, true);
  // 16-bit and 4-bit samples and interlacing stay with libpng.
  for (const char* name : {"grey16_4x1.png", "adam7_11x9.png", "palette_3x2.png"})
    expectSameAsLibpng(ReadData(name), name, false);

  // Our own encoder's output (libpng's adaptive filters) of noisy images.
  std::mt19937 rnd(7);
  for (int round = 0; round < 6; ++round) {
    imaging::Image img;
    img.width = 1 + static_cast<int>(rnd() % 300);
    img.height = 1 + static_cast<int>(rnd() % 40);
    img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
    for (size_t i = 0; i < img.rgba.size(); ++i)
      img.rgba[i] = static_cast<uint8_t>(round % 2 ? rnd() : (i / 4 % 97) * 2 + (rnd() % 3));
    auto png = imaging::EncodePNG(img);
    ASSERT_TRUE(png);
    expectSameAsLibpng(*png, "random " + std::to_string(round), true);
    EXPECT_TRUE(imaging::pngfast::Decode(*png)->rgba == img.rgba);
  }
}

// encodeWithFilter writes random rows through libpng with one filter type
// on every row (after the first, which libpng may filter as it likes).
std::string encodeWithFilter(int colorType, int width, int filter, std::mt19937& rnd) {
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
  const int height = 5;
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, filter);
  png_write_info(png, info);
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  for (int y = 0; y < height; ++y) {
    for (auto& b : row) b = static_cast<png_byte>(rnd());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Every filter on its own, on rows of one to four bytes per pixel and of
// widths around the 16-byte blocks that rows are unfiltered in.
TEST(PNGFastPath, EachFilterOnEachPixelSize) {
  if (!imaging::pngfast::Available()) GTEST_SKIP() << "built without libdeflate";
  std::mt19937 rnd(3);
  const std::pair<int, const char*> filters[] = {{PNG_FILTER_NONE, "none"},
                                                 {PNG_FILTER_SUB, "sub"},
                                                 {PNG_FILTER_UP, "up"},
                                                 {PNG_FILTER_AVG, "average"},
                                                 {PNG_FILTER_PAETH, "paeth"}};
  const std::pair<int, const char*> types[] = {{PNG_COLOR_TYPE_GRAY, "grey"},
                                               {PNG_COLOR_TYPE_GRAY_ALPHA, "grey+alpha"},
                                               {PNG_COLOR_TYPE_RGB, "rgb"},
                                               {PNG_COLOR_TYPE_RGB_ALPHA, "rgba"}};
  for (auto [filter, filterName] : filters)
    for (auto [type, typeName] : types)
      for (int width : {1, 5, 6, 17, 64})
        expectSameAsLibpng(encodeWithFilter(type, width, filter, rnd),
                           std::string(filterName) + " " + typeName + " width " + std::to_string(width), true);
}

TEST(PNGFastPath, DamagedFilesGoToLibpng) {
  if (!imaging::pngfast::Available()) GTEST_SKIP() << "built without libdeflate";
  std::string good = ReadData("filters_rgb.png");
  std::string badCRC = good;
  badCRC[40] = static_cast<char>(badCRC[40] ^ 1);  // inside the first IDAT
  std::string cut = good.substr(0, good.size() / 2);
  std::string noIEND = good.substr(0, good.size() - 12);
  for (const auto& [what, png] : {std::pair{"bad crc", badCRC}, {"cut", cut}}) {
    EXPECT_FALSE(imaging::pngfast::Decode(png).has_value()) << what;
    auto img = imaging::DecodeImage(png);
    ASSERT_FALSE(img) << what;
    EXPECT_EQ(img.error().message().substr(0, 5), "png: ") << what;
  }
  // A file that ends right after its image data still decodes, as with libpng.
  expectSameAsLibpng(noIEND, "no IEND", true);
}

}  // namespace
