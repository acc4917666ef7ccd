#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/imaging/codec.h"
#include "tests/unit/test_dir.h"

namespace {

using testing_support::ReadData;

std::vector<int> px(const imaging::Image& img, int x, int y) {
  const uint8_t* p = img.Pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Files written by another encoder (Pillow): straight alpha must come back
// unchanged, whatever the PNG colour type.
TEST(DecodeImage, PNGColourTypesGiveStraightRGBA) {
  const std::vector<std::vector<int>> want = {
      {255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {255, 255, 255, 255}, {0, 0, 0, 255}, {64, 64, 64, 200},
  };
  for (const char* name : {"rgba_3x2.png", "palette_3x2.png"}) {
    auto img = imaging::DecodeImage(ReadData(name));
    ASSERT_TRUE(img) << name << ": " << img.error().message();
    ASSERT_EQ(img->width, 3);
    ASSERT_EQ(img->height, 2);
    ASSERT_EQ(img->rgba.size(), 24u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(px(*img, i % 3, i / 3), want[i]) << name << " pixel " << i;
  }

  // 16-bit grey keeps the high byte; no alpha channel means opaque.
  auto grey = imaging::DecodeImage(ReadData("grey16_4x1.png"));
  ASSERT_TRUE(grey) << grey.error().message();
  EXPECT_EQ(px(*grey, 0, 0), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(px(*grey, 1, 0), (std::vector<int>{0x7f, 0x7f, 0x7f, 255}));
  EXPECT_EQ(px(*grey, 2, 0), (std::vector<int>{0x80, 0x80, 0x80, 255}));
  EXPECT_EQ(px(*grey, 3, 0), (std::vector<int>{255, 255, 255, 255}));

  // Interlaced rows land where they belong.
  auto adam7 = imaging::DecodeImage(ReadData("adam7_11x9.png"));
  ASSERT_TRUE(adam7) << adam7.error().message();
  ASSERT_EQ(adam7->width, 11);
  ASSERT_EQ(adam7->height, 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 11; ++x) ASSERT_EQ(adam7->Pixel(x, y)[0], 10 * x + y) << x << "," << y;
}

TEST(DecodeImage, JPEG) {
  auto img = imaging::DecodeImage(ReadData("halves_16x8.jpg"));
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_EQ(img->width, 16);
  ASSERT_EQ(img->height, 8);
  // Decoders differ by a few levels on JPEG; compare with a tolerance.
  for (int y = 0; y < 8; ++y) {
    for (int x : {0, 3, 12, 15}) {
      const uint8_t* p = img->Pixel(x, y);
      int want = x < 8 ? 0 : 255;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], want, 6) << x << "," << y;
      EXPECT_EQ(p[3], 255);
    }
  }
  auto grey = imaging::DecodeImage(ReadData("grey_8x8.jpg"));
  ASSERT_TRUE(grey) << grey.error().message();
  EXPECT_NEAR(grey->Pixel(4, 4)[0], 100, 3);
  EXPECT_EQ(grey->Pixel(4, 4)[0], grey->Pixel(4, 4)[2]);
}

TEST(DecodeImage, RefusesWhatIsNotAnImage) {
  std::string png = ReadData("rgba_3x2.png");
  std::string jpg = ReadData("halves_16x8.jpg");
  std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  for (const std::string& bad : {std::string(), std::string("hello"), gif, std::string("\xff\xd8", 2)}) {
    auto img = imaging::DecodeImage(bad);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), "image: unknown format");
  }
  // Recognised by content, then refused by the decoder with its own words.
  for (const std::string& bad : {png.substr(0, 40), png.substr(0, 8) + std::string(60, 'x'),
                                 jpg.substr(0, 30)}) {
    auto img = imaging::DecodeImage(bad);
    ASSERT_FALSE(img);
    const std::string& m = img.error().message();
    EXPECT_TRUE(m.rfind(imaging::ImageFormat(bad).data() + std::string(": "), 0) == 0) << m;
    EXPECT_GT(m.size(), 6u) << m;
  }
}

// A PNG header with the given size and nothing after it: the size check
// must refuse it before any pixel memory is taken.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  // CRC-32 of the chunk type and data, as libpng checks it.
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : ihdr) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(~crc);
}

TEST(DecodeImage, RefusesOversizeBeforeDecoding) {
  auto big = imaging::DecodeImage(pngHeaderOnly(100000, 100000));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "image too large: 100000x100000 pixels (at most 40000000 pixels)");
  // Just under the limit is accepted by the size check and then fails for
  // lack of data, not for its size.
  auto cut = imaging::DecodeImage(pngHeaderOnly(8000, 5000));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().find("too large"), std::string::npos) << cut.error().message();
}

#ifndef _WIN32
// A chunk header may claim up to 2 GiB in a file of a few hundred bytes:
// the decoder must find the file cut short without taking that memory
// first (libpng buffers and zeroes each text chunk it reads).
TEST(DecodeImage, ClaimedChunkLengthTakesNoMemory) {
  std::string file = ReadData("rgba_3x2.png");
  // After the signature (8 bytes) and IHDR (25): a text chunk claiming
  // 0x7fffff00 bytes, followed by the rest of the file.
  file.insert(33, std::string("\x7f\xff\xff\x00tEXt", 8));
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto img = imaging::DecodeImage(file);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_FALSE(img);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "peak resident size grew by this many KiB";
}
#endif

TEST(EncodePNG, RoundTripsEveryByte) {
  imaging::Image img;
  img.width = 37;
  img.height = 5;
  img.rgba.resize(37 * 5 * 4);
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>(i * 7 + i / 3);
  auto png = imaging::EncodePNG(img);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(imaging::ImageFormat(*png), "png");
  auto back = imaging::DecodeImage(*png);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->width, 37);
  EXPECT_EQ(back->height, 5);
  EXPECT_EQ(back->rgba, img.rgba);
}

TEST(EncodePNG, RefusesEmptyOrInconsistentImages) {
  imaging::Image none;
  auto a = imaging::EncodePNG(none);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "image has no pixels (0x0)");
  imaging::Image shortBuf;
  shortBuf.width = 2;
  shortBuf.height = 2;
  shortBuf.rgba.resize(15);
  EXPECT_FALSE(imaging::EncodePNG(shortBuf));
}

// Handler threads are fresh threads: the codec must work on each of them.
TEST(DecodeImage, WorksOnFreshThreads) {
  std::string png = ReadData("rgba_3x2.png");
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto img = imaging::DecodeImage(png);
      auto again = img ? imaging::EncodePNG(*img) : base::Result<std::string>(base::Fail("decode"));
      ok[i] = img && again && imaging::DecodeImage(*again).has_value();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST(ImageFormat, ByContent) {
  EXPECT_EQ(imaging::ImageFormat(std::string("\x89PNG\r\n\x1a\nrest", 12)), "png");
  EXPECT_EQ(imaging::ImageFormat(std::string("\xff\xd8\xff\xdb", 4)), "jpeg");
  EXPECT_EQ(imaging::ImageFormat("GIF89a"), "");
  EXPECT_EQ(imaging::ImageFormat(""), "");
}

}  // namespace
