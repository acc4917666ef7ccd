// The fast PNG path must give exactly what libpng gives, and hand back
// (rather than decode) every file it does not fully understand.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "internal/printer/codec.h"
#include "internal/printer/codec_internal.h"
#include "internal/printer/pngfast.h"

namespace {

std::string readData(const std::string& name) {
  std::ifstream in(std::string(TOVRIN_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void expectSameAsLibpng(const std::string& png, const std::string& what, bool fastTakesIt) {
  auto slow = printer::codec::decodeWithLibpng(png);
  ASSERT_TRUE(slow) << what << ": " << slow.error().message();
  auto fast = printer::pngfast::Decode(png);
  ASSERT_EQ(fast.has_value(), fastTakesIt) << what;
  if (!fast) return;
  EXPECT_EQ(fast->width, slow->width) << what;
  EXPECT_EQ(fast->height, slow->height) << what;
  EXPECT_TRUE(fast->rgba == slow->rgba) << what;
}

TEST(PNGFastPath, SameAsLibpng) {
  if (!printer::pngfast::Available()) GTEST_SKIP() << "built without libdeflate";
  for (const char* name : {"filters_l.png", "filters_la.png", "filters_rgb.png", "filters_rgba.png", "filters_p.png",
                           "filters_p_trns.png", "rgba_3x2.png"})
    expectSameAsLibpng(readData(name), name, true);
  // 16-bit and 4-bit samples and interlacing stay with libpng.
  for (const char* name : {"grey16_4x1.png", "adam7_11x9.png", "palette_3x2.png"})
    expectSameAsLibpng(readData(name), name, false);

  // Our own encoder's output (libpng's adaptive filters) of noisy images.
  std::mt19937 rnd(7);
  for (int round = 0; round < 6; ++round) {
    printer::Image img;
    img.width = 1 + static_cast<int>(rnd() % 300);
    img.height = 1 + static_cast<int>(rnd() % 40);
    img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
    for (size_t i = 0; i < img.rgba.size(); ++i)
      img.rgba[i] = static_cast<uint8_t>(round % 2 ? rnd() : (i / 4 % 97) * 2 + (rnd() % 3));
    auto png = printer::EncodePNG(img);
    ASSERT_TRUE(png);
    expectSameAsLibpng(*png, "random " + std::to_string(round), true);
    EXPECT_TRUE(printer::pngfast::Decode(*png)->rgba == img.rgba);
  }
}

TEST(PNGFastPath, DamagedFilesGoToLibpng) {
  if (!printer::pngfast::Available()) GTEST_SKIP() << "built without libdeflate";
  std::string good = readData("filters_rgb.png");
  std::string badCRC = good;
  badCRC[40] = static_cast<char>(badCRC[40] ^ 1);  // inside the first IDAT
  std::string cut = good.substr(0, good.size() / 2);
  std::string noIEND = good.substr(0, good.size() - 12);
  for (const auto& [what, png] : {std::pair{"bad crc", badCRC}, {"cut", cut}}) {
    EXPECT_FALSE(printer::pngfast::Decode(png).has_value()) << what;
    auto img = printer::DecodeImage(png);
    ASSERT_FALSE(img) << what;
    EXPECT_EQ(img.error().message().substr(0, 5), "png: ") << what;
  }
  // A file that ends right after its image data still decodes, as with libpng.
  expectSameAsLibpng(noIEND, "no IEND", true);
}

}  // namespace
