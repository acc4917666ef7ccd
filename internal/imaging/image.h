// A decoded image as every printing path sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// Image: 8-bit RGBA with straight (not premultiplied) alpha, rows from top
// to bottom, 4 bytes per pixel, no padding between rows.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  const uint8_t* Pixel(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
  uint8_t* Pixel(int x, int y) { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

}  // namespace imaging
