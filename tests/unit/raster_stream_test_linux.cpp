// Memory bounds of the file-to-raster ways that only Linux shows: the
// process's peak resident size, and files made by zlib's and TurboJPEG's
// strongest compression. (What every platform shares is in
// raster_stream_test.cpp.)
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "internal/escpos/escpos.h"
#include "internal/escpos/raster_stream.h"
#include "internal/imaging/codec.h"
#include "tests/unit/image_headers.h"
#include "tests/unit/test_dir.h"

namespace {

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
  // The zlib stream of one zero byte.
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  const std::string files[] = {
      testing_images::HostilePNG(6300, 6300, idat),
      testing_images::WithJPEGSize(testing_support::ReadData("rows_444_61x37.jpg"), 6300, 6300),
      testing_images::WithJPEGSize(testing_support::ReadData("rows_progressive_200x90.jpg"), 6300, 6300),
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
  std::string out, whole;
  EXPECT_TRUE(escpos::AppendImageESCPOS(png, 576, &out));
  ASSERT_TRUE(escpos::appendWholeImage(png, 576, &whole));
  EXPECT_TRUE(out == whole) << "all-zero one-bit png: the rows differ from the whole image's";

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
      out.clear();
      EXPECT_TRUE(escpos::AppendImageESCPOS(jpeg, 576, &out)) << what;
    }
  }
}

}  // namespace
