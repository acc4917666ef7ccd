// Test files whose headers announce another size than their data holds:
// the size bound must be kept before any decoder reads further.
#pragma once

#include <cstdint>
#include <string>

namespace testing_images {

// WithPNGSize rewrites the IHDR width and height (the header's CRC is then
// wrong; the bound is checked first).
inline std::string WithPNGSize(std::string png, uint32_t w, uint32_t h) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  return png;
}

// WithJPEGSize rewrites the baseline frame header (SOF0) of a JPEG.
inline std::string WithJPEGSize(std::string jpeg, uint16_t w, uint16_t h) {
  size_t sof = jpeg.find("\xff\xc0");
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w);
  return jpeg;
}

}  // namespace testing_images
