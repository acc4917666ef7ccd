#include "internal/printing/image_budget.h"

#include <algorithm>
#include <cstdint>

#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"
#include "internal/escpos/raster.h"
#include "internal/printing/printing.h"

namespace printing {

base::MemoryBudget& ImageBudget() {
  static base::MemoryBudget budget(kImageBudgetBytes);
  return budget;
}

namespace {

// decodeMemory is what decoding the file takes, or 0 for a file that is
// refused before any of it is taken; announced gets its headers.
uint64_t decodeMemory(std::string_view file, bool installed, imaging::codec::Announced* announced) {
  const imaging::codec::Announced a = imaging::codec::announce(file);
  if (a.format.empty() || a.width <= 0 || a.height <= 0 || !imaging::codec::precheck(file)) return 0;
  const auto w = static_cast<uint64_t>(a.width), h = static_cast<uint64_t>(a.height);
  // The decoder's own buffers: libjpeg's band of MCU rows, or every
  // coefficient of a file with several scans; libpng's two rows, as wide as
  // the widest pixel it passes through (at least the RGBA it gives).
  uint64_t decoder = 0, fileRow = 0;
  if (a.format == "jpeg") {
    const auto comps = static_cast<uint64_t>(std::max(a.components, 1));
    decoder = a.buffered ? a.coefficientBytes : (w + 32) * comps * 16 * 3;
    fileRow = w * comps;
  } else {
    fileRow = (w * static_cast<uint64_t>(a.bitsPerPixel ? a.bitsPerPixel : 64) + 7) / 8 + 1;
    decoder = 2 * (std::max(fileRow, w * 4) + 64);
  }
  // The whole image (RGBA, with a row pointer or a filter byte a row),
  // or, where a file goes row by row, two rows as stored and one as RGBA;
  // a file that fails on the rows goes the whole way after them.
  const uint64_t whole = w * h * 4 + h * 8 + decoder;
  const uint64_t rows = 2 * fileRow + w * 4 + decoder;
  // Beside either: the image data copied together, zlib's window and
  // libjpeg's tables.
  uint64_t bytes = std::max(whole, rows) + file.size() + (64 << 10);
  bytes += imaging::codec::platformHeldBytes(a, installed);
  *announced = a;
  return bytes;
}

base::Result<base::MemoryBudget::Reservation> reserve(uint64_t need) {
  auto held = ImageBudget().Acquire(static_cast<size_t>(std::min<uint64_t>(need, SIZE_MAX)), kImageBudgetWait);
  if (!held) return base::Fail(std::string(kImagesBusy));
  return held;
}

}  // namespace

uint64_t PrintMemory(std::string_view file, bool installed, int64_t widthDots) {
  imaging::codec::Announced a;
  uint64_t bytes = decodeMemory(file, installed, &a);
  if (bytes == 0) return 0;
  if (!installed) {
    auto size = escpos::rasterSize(static_cast<int>(a.width), static_cast<int>(a.height), widthDots);
    bytes += static_cast<uint64_t>(escpos::streamLength(size));
  }
  return bytes;
}

base::Result<base::MemoryBudget::Reservation> reserveImages(const std::vector<std::string_view>& files, bool installed,
                                                            int64_t widthDots) {
  uint64_t need = 0;
  for (auto file : files) need += PrintMemory(file, installed, widthDots);
  return reserve(need);
}

uint64_t LabelPrintMemory(std::string_view file, uint64_t streamBytes) {
  imaging::codec::Announced a;
  uint64_t bytes = decodeMemory(file, false, &a);
  return bytes == 0 ? 0 : bytes + streamBytes;
}

base::Result<base::MemoryBudget::Reservation> reserveLabelImages(const std::vector<std::string_view>& files,
                                                                 uint64_t streamBytes) {
  uint64_t need = 0;
  for (auto file : files) need += LabelPrintMemory(file, streamBytes);
  return reserve(need);
}

}  // namespace printing
