/*
 * Builds the DIB a label page is drawn from: each image row, stored bottom-up, becomes
 * blue-green-red bytes with alpha premultiplied, in a zero-padded buffer sized from dibStride.
 */
#include "internal/imaging/dib.h"

namespace imaging {

DIB buildDIB(const Image& image) {
  DIB dib;
  const int width = image.width, height = image.height;
  const size_t stride = dibStride(width);
  dib.header.Width = width;
  dib.header.Height = height;
  dib.header.SizeImage = static_cast<uint32_t>(stride * static_cast<size_t>(height));
  dib.pixels.assign(stride * static_cast<size_t>(height), 0);
  for (int y = 0; y < height; ++y) {
    // Image row y is stored at row height-1-y: with height 3, row 0 starts at 2*stride.
    uint8_t* row = dib.pixels.data() + static_cast<size_t>(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = image.Pixel(x, y);
      const uint8_t alpha = px[3];
      row[3 * x + 0] = premultiply(px[2], alpha);
      row[3 * x + 1] = premultiply(px[1], alpha);
      row[3 * x + 2] = premultiply(px[0], alpha);
    }
  }
  return dib;
}

}  // namespace imaging
