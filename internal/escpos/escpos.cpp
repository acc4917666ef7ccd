// The ESC/POS raster stream for an image: ESC @, one or more GS v 0 raster
// blocks, ESC d 3 (feed) and GS V 0 (cut).
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "internal/logx/logx.h"
#include "internal/escpos/escpos.h"
#include "internal/escpos/raster.h"

namespace escpos {

namespace {

void put16(std::string& out, int64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

}  // namespace


RasterSize rasterSize(int imageWidth, int imageHeight, int64_t widthDots) {
  RasterSize s;
  if (imageWidth <= 0 || imageHeight <= 0) return s;
  int64_t w = widthDots < 1 ? kDefaultReceiptWidth : widthDots;
  w = std::min<int64_t>(w, imageWidth);
  // The header carries bytes per row in 16 bits: wider rasters are scaled
  // down to the widest it can describe.
  w = std::min<int64_t>(w, kMaxRasterWidth);
  int64_t h = w * imageHeight / imageWidth;
  s.width = w;
  s.height = std::max<int64_t>(h, 1);
  s.bytesPerRow = (w + 7) / 8;
  return s;
}

int64_t streamLength(const RasterSize& s) {
  if (s.width == 0) return 0;
  int64_t blocks = (s.height + kMaxBlockRows - 1) / kMaxBlockRows;
  return 16 + s.bytesPerRow * s.height + 8 * (blocks - 1);
}



bool RasterBuilder::Begin(int imageWidth, int imageHeight, int64_t widthDots, std::string* out, Dither dither) {
  size_ = rasterSize(imageWidth, imageHeight, widthDots);
  if (size_.width == 0) return false;
  iw_ = imageWidth;
  ih_ = imageHeight;
  next_ = 0;
  out_ = out;
  start_ = out->size();
  // Nearest neighbour anchored at the top-left: dot x samples column
  // x * iw / W, row y samples y * ih / H.
  packer_.Begin(iw_, size_.width, dither);
  out->reserve(start_ + static_cast<size_t>(streamLength(size_)));
  out->append("\x1b\x40", 2);
  return true;
}

void RasterBuilder::Put(const uint8_t* rgba) {
  std::string& out = *out_;
  if (next_ % kMaxBlockRows == 0) {
    out.append("\x1d\x76\x30\x00", 4);
    put16(out, size_.bytesPerRow);
    put16(out, std::min<int64_t>(kMaxBlockRows, size_.height - next_));
  }
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(size_.bytesPerRow));
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
  packer_.Pack(rgba, dst);
  ++next_;
}

void RasterBuilder::Finish() {
  out_->append("\x1b\x64\x03\x1d\x56\x00", 6);
  logx::Logf("ESC/POS raster built: {}x{} dots ({} bytes)", size_.width, size_.height, out_->size() - start_);
}


bool ParseDither(std::string_view name, Dither* out) { return dots::ParseDither(name, out); }

std::string ImageToESCPOS(const imaging::Image& image, int64_t widthDots, Dither dither) {
  // A record whose buffer does not hold its pixels has nothing to read.
  if (image.width > 0 && image.height > 0 &&
      image.rgba.size() < static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
    return {};
  std::string out;
  escpos::RasterBuilder raster;
  if (!raster.Begin(image.width, image.height, widthDots, &out, dither)) return {};
  for (int64_t row; (row = raster.NextSourceRow()) >= 0;) raster.Put(image.Pixel(0, static_cast<int>(row)));
  raster.Finish();
  return out;
}

}  // namespace escpos
