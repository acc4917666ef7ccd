// Sizes of the ESC/POS raster, shared by the converter and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/dots/dots.h"
#include "internal/escpos/escpos.h"

namespace escpos {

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

// RasterBuilder writes the ESC/POS stream of one image from its rows, read
// from top to bottom, without the whole image in memory. Each raster row
// samples one source row (nearest neighbour, anchored at the top-left), and
// no source row is sampled twice: the rows that NextSourceRow names go, as
// 8-bit RGBA with straight alpha, to Put.
class RasterBuilder {
 public:
  // Begin starts the stream in out (appended to what is there). Returns
  // false for an image without pixels, which gives no bytes at all.
  bool Begin(int imageWidth, int imageHeight, int64_t widthDots, std::string* out, Dither dither = Dither::Threshold);
  // The source row that the next raster row samples, or -1 when all rows
  // are there.
  int64_t NextSourceRow() const { return next_ < size_.height ? next_ * ih_ / size_.height : -1; }
  // Put packs the row that NextSourceRow names: width pixels of RGBA.
  void Put(const uint8_t* rgba);
  // Finish ends the stream (every row must have been put) and logs its size.
  void Finish();
  const RasterSize& Size() const { return size_; }

 private:
  RasterSize size_;
  int64_t iw_ = 0, ih_ = 0;
  int64_t next_ = 0;
  size_t start_ = 0;
  std::string* out_ = nullptr;
  dots::RowPacker packer_;
};

}  // namespace escpos
