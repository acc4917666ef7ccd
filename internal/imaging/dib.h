// Device-independent bitmaps: the 24-bit, bottom-up pixel rows that a label
// page is drawn from, and the 40-byte header that describes them.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/imaging/image.h"

namespace imaging {

// The fields of a BITMAPINFOHEADER, in its order and widths, so that the
// Windows code can copy it into the system's record as it is.
struct BitmapInfoHeader {
  uint32_t Size = 40;
  int32_t Width = 0;
  int32_t Height = 0;  // positive: rows are stored bottom-up
  uint16_t Planes = 1;
  uint16_t BitCount = 24;
  uint32_t Compression = 0;  // BI_RGB
  uint32_t SizeImage = 0;
  int32_t XPelsPerMeter = 0;
  int32_t YPelsPerMeter = 0;
  uint32_t ClrUsed = 0;
  uint32_t ClrImportant = 0;
};
static_assert(sizeof(BitmapInfoHeader) == 40, "BitmapInfoHeader must match BITMAPINFOHEADER");

struct DIB {
  BitmapInfoHeader header;
  std::vector<uint8_t> pixels;  // header.SizeImage bytes
};

// dibStride is the length of one padded row: 3 bytes a pixel, rounded up to
// a multiple of 4.
inline size_t dibStride(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3); }

// premultiply gives a colour component with its alpha applied, rounded the
// way the label path has always done it (16-bit intermediate values): a
// fully transparent pixel becomes black, a half-transparent one darker.
inline uint8_t premultiply(uint8_t component, uint8_t alpha) {
  uint32_t c = component * 0x101u, a = alpha * 0x101u;
  return static_cast<uint8_t>(c * a / 0xffff >> 8);
}

// buildDIB turns an image into blue-green-red rows, last row first, each
// padded with zero bytes to a multiple of four. Alpha is applied to the
// colours and then dropped: nothing is composited onto a white background.
DIB buildDIB(const Image& image);

}  // namespace imaging
