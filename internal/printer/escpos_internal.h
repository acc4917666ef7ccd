// Sizes of the ESC/POS raster, shared by the converter and its tests.
#pragma once

#include <cstdint>

namespace printer::escpos {

// GS v 0 carries bytes per row and rows in 16 bits each. Taller rasters are
// sent as several GS v 0 blocks of at most kMaxBlockRows rows, one after
// the other; wider ones are scaled down to kMaxRasterWidth dots.
inline constexpr int64_t kMaxBlockRows = 65535;
inline constexpr int64_t kMaxRasterWidth = 65535 * 8;

struct RasterSize {
  int64_t width = 0;        // W, dots; 0 for an image without pixels
  int64_t height = 0;       // H, rows
  int64_t bytesPerRow = 0;  // B
};

// rasterSize gives W, H and B for an image at a receipt width (below 1: 576).
RasterSize rasterSize(int imageWidth, int imageHeight, int64_t widthDots);
// streamLength is the length of the whole stream for that raster: 16 + B*H,
// plus 8 for every GS v 0 block after the first.
int64_t streamLength(const RasterSize& s);

}  // namespace printer::escpos
